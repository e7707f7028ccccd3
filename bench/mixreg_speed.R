# The default search of tv_mixreg (modelled covariates, the fourteen
# covariate structures x G = 1:5) on three regimes with p = 3 covariates and
# one response: seconds, cells at the iteration cap, cells by status, and the
# selected cell, with one BLAS thread.  Run it once with the library under
# test and once with an older build (TAVOLIN_LIB=<its library>) to compare.
#
# Usage: Rscript bench/mixreg_speed.R [n] [profile] [paired]   (default
# n = 1e5; "profile" adds an Rprof summary; "paired" also runs the search
# with every cell continued to the final tolerance, in the same process)
local({
  args <- commandArgs(FALSE)
  here <- dirname(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
attach_tavolin()

args <- commandArgs(TRUE)
n <- if (length(args) && !is.na(as.numeric(args[1]))) as.numeric(args[1]) else 1e5
profile <- "profile" %in% args
d <- simulate_regimes(n)
invisible(suppressWarnings(tv_mixreg(y ~ ., simulate_regimes(300), G = 1:2, verbose = FALSE)))
# "paired": the same search run again in this process with every cell
# continued to the final tolerance (search_tol = rel_tol), the old stopping.
runs <- list(default = tv_control())
if ("paired" %in% args) runs$all_to_final <- tv_control(search_tol = tv_control()$rel_tol)
rows <- list()
for (nm in names(runs)) {
  if (profile) Rprof(tf <- tempfile(), interval = 0.05)
  set.seed(10)
  secs <- system.time(fit <- suppressWarnings(tv_mixreg(y ~ ., d, verbose = FALSE,
                                                        control = runs[[nm]])))[["elapsed"]]
  if (profile) Rprof(NULL)
  s <- fit$search
  cat(sprintf("\n%s: library %s, n = %g\n", nm, find.package("tavolin"), n))
  print(table(s$status))
  if (!is.null(s$tolerance)) print(table(tolerance = s$tolerance, useNA = "ifany"))
  best <- order(s$bic)[1:5]
  print(s[best, intersect(c("G", "model", "loglik", "bic", "iterations", "status", "seconds"),
                          names(s))], row.names = FALSE)
  if (profile) print(utils::head(summaryRprof(tf)$by.total, 25))
  rows[[nm]] <- data.frame(run = nm, seconds = secs, cells = nrow(s),
                           at_cap = sum(s$status == "iteration limit"),
                           iterations = sum(s$iterations, na.rm = TRUE), G = fit$G,
                           model = fit$model, loglik = fit$loglik, bic = fit$bic)
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
