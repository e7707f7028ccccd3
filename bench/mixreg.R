# Regression mixtures: tv_mixreg(y ~ ., G = 1:5, covariates = "fixed") against
# flexmix::stepFlexmix(y ~ ., k = 1:5, nrep = <the same number of starts>) on
# simulated data with three regimes, p = 3 covariates and one response, at
# n = 1e4 and 1e5: total seconds and the best BIC of each (-2 loglik + df log n,
# smaller is better), in one R process with one BLAS thread.
#
# tv_mixreg starts every G from a portfolio of short runs (3 k-means starts,
# 4 em_starts random soft and as many random hard memberships, on at most
# 5000 rows), then one full run from the best; stepFlexmix gets
# nrep = em_starts + 1 full runs per k (bench/mixreg_quality.R compares the
# maxima reached).
#
# Usage: Rscript bench/mixreg.R [n ...]     (default: 1e4 1e5)
local({
  args <- commandArgs(FALSE)
  here <- dirname(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(flexmix))

sizes <- as.numeric(commandArgs(TRUE))
if (!length(sizes)) sizes <- c(1e4, 1e5)
ctl <- tv_control()
nrep <- ctl$em_starts + 1L
rows <- list()
# Warm-up: both functions once on small data, so that no timing below pays
# for loading code.
invisible(suppressWarnings(tv_mixreg(y ~ ., simulate_regimes(500), G = 1:2,
                                     covariates = "fixed", verbose = FALSE)))
invisible(stepFlexmix(y ~ ., data = simulate_regimes(500), k = 1:2, nrep = 1, verbose = FALSE))
for (n in sizes) {
  d <- simulate_regimes(n)
  set.seed(10)
  t_tv <- system.time(fit <- tv_mixreg(y ~ ., d, G = 1:5, covariates = "fixed",
                                       verbose = FALSE, control = ctl))[["elapsed"]]
  set.seed(10)
  t_fm <- system.time(sf <- stepFlexmix(y ~ ., data = d, k = 1:5, nrep = nrep,
                                        verbose = FALSE))[["elapsed"]]
  b_fm <- BIC(sf)
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, tv_seconds = t_tv, flexmix_seconds = t_fm, ratio = t_tv / t_fm,
    tv_G = fit$G, tv_bic = fit$bic, flexmix_G = as.integer(names(which.min(b_fm))),
    flexmix_bic = min(b_fm), tv_iterations = sum(fit$search$iterations, na.rm = TRUE))
  cat(sprintf("n = %g: tv_mixreg %.2f s (G = %d, BIC %.2f), stepFlexmix %.2f s (G = %s, BIC %.2f), ratio %.3f\n",
              n, t_tv, fit$G, fit$bic, t_fm, names(which.min(b_fm)), min(b_fm), t_tv / t_fm))
  cat("  tv_mixreg search:\n")
  print(fit$search[, c("G", "loglik", "df", "bic", "iterations", "status", "seconds")],
        row.names = FALSE)
  cat("  stepFlexmix BIC by k: ", paste(sprintf("%d: %.2f", seq_along(b_fm), b_fm), collapse = ", "),
      "\n", sep = "")
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
