# The inner settings (tol, maxit) of the iterated covariance structures
# ("VEI", "VEE", "VEV", "EVE", "VVE") in tv_cluster's default search:
# seconds of the whole search, the selected cell, the log-likelihoods of the
# five best cells against those of the search run with tight settings
# throughout, and the gaps of the G = 1 ellipsoidal cells to the
# closed-form maximum of "VVV", which they share at one component (the G = 1
# cells stop at the search's tolerance unless they are among the best).
#
#   TAVOLIN_LIB=.Rlib Rscript bench/cluster_inner.R
#
# One R process, one BLAS thread; seconds on a shared machine are noisy.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(mclust))
data(diabetes, package = "mclust"); data(banknote, package = "mclust")
sets <- list(iris = as.matrix(iris[, 1:4]), faithful = as.matrix(faithful),
             diabetes = as.matrix(diabetes[, -1]), banknote = as.matrix(banknote[, -1]))
if (requireNamespace("MASS", quietly = TRUE))
  sets$crabs <- as.matrix(MASS::crabs[, 4:8])
settings <- list(
  "loose (1e-7, 1000)" = tv_control(inner_tol = 1e-7, inner_maxit = 1000L),
  "default" = tv_control(),
  "tight (1e-14, 10000)" = tv_control(inner_tol = 1e-14, inner_maxit = 10000L,
                                      search_inner_tol = 1e-14,
                                      search_inner_maxit = 10000L))
iterated <- c("VEI", "VEE", "VEV", "EVE", "VVE")
closed_form <- function(X) {
  n <- nrow(X); d <- ncol(X)
  S <- crossprod(sweep(X, 2, colMeans(X))) / n
  -n / 2 * (d * log(2 * pi) + as.numeric(determinant(S)$modulus) + d)
}
for (nm in names(sets)) {
  x <- sets[[nm]]
  fits <- lapply(settings, function(ctl) {
    set.seed(1)
    t0 <- proc.time()[["elapsed"]]
    f <- suppressWarnings(tv_cluster(x, verbose = FALSE, control = ctl))
    list(fit = f, seconds = proc.time()[["elapsed"]] - t0)
  })
  ref <- fits[[length(fits)]]$fit$search
  top <- order(ref$bic)[1:5]
  ell <- c("VEE", "VEV", "EVE", "VVE")
  cat(sprintf("\n%s (n = %d, d = %d): the tight search's best cells %s\n", nm, nrow(x), ncol(x),
              paste0(ref$model[top], ref$G[top], collapse = " ")))
  for (k in names(fits)) {
    f <- fits[[k]]$fit; s <- f$search
    g1 <- s$model %in% ell & s$G == 1L & !s$contamination
    cat(sprintf("  %-22s %6.2f s  selected %s%d loglik %.6f; best cells' loglik - tight: %s; G = 1 %s gap to closed form: %s\n",
                k, fits[[k]]$seconds, f$model, f$G, f$loglik,
                paste(sprintf("%.1e", s$loglik[top] - ref$loglik[top]), collapse = " "),
                paste(s$model[g1], collapse = "/"),
                paste(sprintf("%.1e", closed_form(x) - s$loglik[g1]), collapse = " ")))
  }
}
