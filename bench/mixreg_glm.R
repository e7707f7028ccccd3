# Mixtures of Poisson and binomial regressions:
# tv_mixreg(..., family =, covariates = "fixed", G = 1:4) against
# flexmix::stepFlexmix(..., k = 1:4, nrep = <the same number of starts>,
# model = FLXMRglm(family =)) on simulated data with three regimes and two
# covariates (the Poisson counts with an exposure offset, the binomial
# responses with 1-20 trials), at n = 1e4 by default: seconds and the best
# BIC and G of each, and each G's log-likelihood, in one R process with one
# BLAS thread.
#
# tv_mixreg starts every G from control$em_starts random memberships and one
# k-means start (short runs, then full runs from the best); stepFlexmix gets
# nrep = em_starts + 1 full runs per k.
#
# Usage: Rscript bench/mixreg_glm.R [n ...]     (default: 1e4)
local({
  args <- commandArgs(FALSE)
  here <- dirname(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(flexmix))

simulate_glm <- function(n, family, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * 2), n, 2, dimnames = list(NULL, c("x1", "x2")))
  B <- rbind(c(1, 0.5, -0.5), c(2, -0.5, 0), c(-0.5, 0, 1))
  g <- sample(3, n, TRUE, prob = c(0.5, 0.3, 0.2))
  eta <- rowSums(cbind(1, X) * B[g, ])
  d <- data.frame(X)
  if (family == "poisson") {
    d$exposure <- runif(n, 0.5, 2)
    d$y <- rpois(n, d$exposure * exp(eta))
  } else {
    d$trials <- sample(1:20, n, TRUE)
    d$y <- rbinom(n, d$trials, plogis(eta))
  }
  d
}

sizes <- as.numeric(commandArgs(TRUE))
if (!length(sizes)) sizes <- 1e4
ctl <- tv_control()
nrep <- ctl$em_starts + 1L
forms <- list(poisson = list(tv = y ~ x1 + x2 + offset(log(exposure)), fm = y ~ x1 + x2),
              binomial = list(tv = cbind(y, trials - y) ~ x1 + x2,
                              fm = cbind(y, trials - y) ~ x1 + x2))
run_tv <- function(d, family, G) tv_mixreg(forms[[family]]$tv, d, G = G, covariates = "fixed",
                                          family = get(family), verbose = FALSE, control = ctl)
run_fm <- function(d, family, k, nrep)
  stepFlexmix(forms[[family]]$fm, data = d, k = k, nrep = nrep, verbose = FALSE,
              model = FLXMRglm(family = family,
                               offset = if (family == "poisson") log(d$exposure)),
              control = list(minprior = 0))
# Warm-up: both functions once on small data.
for (family in names(forms)) {
  d <- simulate_glm(500, family)
  invisible(suppressWarnings(run_tv(d, family, 1:2)))
  invisible(suppressWarnings(run_fm(d, family, 1:2, 1L)))
}
rows <- list()
for (n in sizes) for (family in names(forms)) {
  d <- simulate_glm(n, family)
  set.seed(10)
  t_tv <- system.time(fit <- suppressWarnings(run_tv(d, family, 1:4)))[["elapsed"]]
  set.seed(10)
  t_fm <- system.time(sf <- suppressWarnings(run_fm(d, family, 1:4, nrep)))[["elapsed"]]
  b_fm <- BIC(sf)
  ll_fm <- vapply(sf@models, function(m) m@logLik, 0)
  rows[[length(rows) + 1L]] <- data.frame(
    family = family, n = n, tv_seconds = t_tv, flexmix_seconds = t_fm, ratio = t_tv / t_fm,
    tv_G = fit$G, flexmix_G = sf@models[[which.min(b_fm)]]@k,
    tv_bic = fit$bic, flexmix_bic = min(b_fm))
  cat(sprintf("%s, n = %g: tv_mixreg %.2f s (G = %d), stepFlexmix %.2f s (G = %d), ratio %.3f\n",
              family, n, t_tv, fit$G, t_fm, sf@models[[which.min(b_fm)]]@k, t_tv / t_fm))
  cat("  log-likelihood by G: tv_mixreg ",
      paste(sprintf("%.3f", fit$search$loglik), collapse = ", "), "; stepFlexmix ",
      paste(sprintf("%.3f", ll_fm), collapse = ", "), "\n", sep = "")
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)

# The M-step of one component: tavolin's Newton fit from the previous
# coefficients against stats::glm.fit (as flexmix calls it, from scratch and
# from the same coefficients), with posterior weights near convergence.
cat("\nOne component's weighted GLM fit (ms per fit, n = 1e4):\n")
for (family in names(forms)) {
  d <- simulate_glm(1e4, family)
  X1 <- cbind(1, as.matrix(d[c("x1", "x2")]))
  w <- runif(1e4)
  if (family == "poisson") {
    y <- d$y; m <- rep(1, 1e4); off <- log(d$exposure); fam <- poisson()
    yy <- y; ww <- w
  } else {
    m <- d$trials; y <- d$y / m; off <- rep(0, 1e4); fam <- binomial()
    yy <- y; ww <- w * m
  }
  b0 <- suppressWarnings(stats::glm.fit(X1, yy, weights = ww, offset = off,
                                        family = fam))$coefficients
  b1 <- b0 * (1 + 1e-3)
  reps <- 50L
  t_tv <- system.time(for (i in seq_len(reps))
    tavolin:::tv_glm_irls(family, X1, y, m, w, off, b1))[["elapsed"]]
  t_glm <- system.time(for (i in seq_len(reps)) suppressWarnings(
    stats::glm.fit(X1, yy, weights = ww, offset = off, family = fam)))[["elapsed"]]
  t_glm_start <- system.time(for (i in seq_len(reps)) suppressWarnings(
    stats::glm.fit(X1, yy, weights = ww, offset = off, family = fam, start = b1)))[["elapsed"]]
  cat(sprintf("  %-8s tavolin Newton (warm) %.2f, glm.fit %.2f, glm.fit (warm) %.2f\n",
              family, 1e3 * t_tv / reps, 1e3 * t_glm / reps, 1e3 * t_glm_start / reps))
}
