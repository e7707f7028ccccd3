# Speed of the default search against mclust::Mclust, paired in one R
# process with one BLAS thread: seconds, their ratio, the selected BIC of
# each (tavolin's sign: smaller is better), the EM iterations of the whole
# grid (tavolin: every start's, on whatever rows it ran; mclust: every me()
# call's) and the statuses of tavolin's cells.
#
#   Rscript bench/speed.R                  # n = 1e4 and 1e5 default grids, VVV at 1e5
#   Rscript bench/speed.R n=1e4 vvv=no     # chosen parts
#   Rscript bench/speed.R big=yes          # also n = 1e6, d = 5, G = 1:6
#
# The targets: a ratio of at most 0.1 for the default grids at n = 1e4 and
# 1e5 (d = 10) and for models = "VVV" at n = 1e5; 0.2 at n = 1e6, d = 5,
# G = 1:6; a BIC at least as good as Mclust's.  bench/large.R has the
# comparison with scikit-learn's GaussianMixture.
local({
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
suppressPackageStartupMessages({
  attach_tavolin()
  library(mclust)
})
sizes <- as.numeric(strsplit(arg("n", "1e4,1e5"), ",")[[1]])

.me_counter <- new.env()
.me_counter$total <- 0
local({
  me0 <- mclust::me
  utils::assignInNamespace("me", function(...) {
    out <- me0(...)
    it <- as.numeric(attr(out, "info")[1])
    if (length(it) == 1L && is.finite(it)) .me_counter$total <- .me_counter$total + it
    out
  }, "mclust")
})
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

one_case <- function(label, x, ...) {
  set.seed(1)
  t_tv <- elapsed(fit <- suppressWarnings(tv_cluster(x, verbose = FALSE, ...)))
  .me_counter$total <- 0
  args <- list(...)
  t_m <- elapsed(m <- Mclust(x, G = if (is.null(args$G)) 1:9 else args$G,
                             modelNames = args$models, verbose = FALSE))
  st <- table(fit$search$status)
  data.frame(case = label, tavolin_s = round(t_tv, 2), mclust_s = round(t_m, 2),
             ratio = round(t_tv / t_m, 3),
             tavolin = paste0(fit$model, fit$G), tavolin_bic = round(fit$bic, 2),
             mclust = paste0(m$modelName, m$G), mclust_bic = round(-max(m$BIC, na.rm = TRUE), 2),
             it_tavolin = sum(fit$search$iterations, na.rm = TRUE),
             it_mclust = .me_counter$total,
             cells = paste(names(st), st, sep = ": ", collapse = ", "),
             stringsAsFactors = FALSE)
}

rows <- list()
show <- function(r) {
  rows[[length(rows) + 1L]] <<- r
  print(do.call(rbind, rows), row.names = FALSE)
  cat("\n")
}
for (n in sizes) show(one_case(sprintf("default, n = %g, d = 10", n), simulate_groups(n, 10)))
if (arg("vvv", "yes") == "yes")
  show(one_case("VVV, n = 1e5, d = 10", simulate_groups(1e5, 10), models = "VVV"))
if (arg("big", "no") == "yes")
  show(one_case("G = 1:6, n = 1e6, d = 5", simulate_groups(1e6, 5), G = 1:6))
