# Quality of tv_mixreg(covariates = "fixed")'s starts: each G's log-likelihood
# against the best of flexmix::stepFlexmix(nrep = 5) over 5 seeds, on MASS's
# Boston (medv ~ lstat), flexmix's NPreg (yn ~ x + I(x^2)), faithful
# (waiting ~ eruptions) and two crossing lines, G = 1:4.  flexmix runs with a
# driver whose error variance is the maximum-likelihood one (weighted mean
# squared residual), the variance tv_mixreg fits, so that the log-likelihoods
# compare like with like.  tv_mixreg's column is the worst of its 5 seeds,
# each G fitted alone.
#
# Usage: Rscript bench/mixreg_quality.R [seeds]     (default 5)
local({
  args <- commandArgs(FALSE)
  here <- dirname(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
  source(file.path(here, "common.R"))
  # ml_regression(): flexmix's driver with the maximum-likelihood variance.
  source(file.path(here, "..", "tests", "testthat", "helper-tavolin.R"), local = globalenv())
})
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(flexmix))

two_lines <- function(n = 200, seed = 3) {
  set.seed(seed)
  x <- runif(n, 0, 10)
  g <- rep(1:2, length.out = n)
  data.frame(x = x, y = ifelse(g == 1, 1 + 0.8 * x, 9 - 0.7 * x) + rnorm(n, sd = 0.5))
}

seeds <- as.integer(commandArgs(TRUE)[1])
if (is.na(seeds)) seeds <- 5L
data("NPreg", package = "flexmix")
sets <- list(
  Boston = list(f = medv ~ lstat, d = MASS::Boston),
  NPreg = list(f = yn ~ x + I(x^2), d = NPreg),
  faithful = list(f = waiting ~ eruptions, d = datasets::faithful),
  two_lines = list(f = y ~ x, d = two_lines()))
Gs <- 1:4
rows <- list()
for (nm in names(sets)) {
  s <- sets[[nm]]
  fm <- matrix(-Inf, seeds, length(Gs)); tv <- fm
  t_fm <- t_tv <- 0
  for (k in seq_len(seeds)) {
    set.seed(k)
    t_fm <- t_fm + system.time(sf <- stepFlexmix(s$f, data = s$d, k = Gs, nrep = 5,
                                                 model = ml_regression(), verbose = FALSE))[[3]]
    for (m in sf@models) {
      g <- m@k
      if (g %in% Gs) fm[k, g] <- max(fm[k, g], m@logLik)
    }
    # Each G alone: its cell is then the selected one, fitted to the final
    # tolerance (a search leaves the cells out of reach of the selection at
    # its own tolerance).
    set.seed(k)
    t_tv <- t_tv + system.time(tv[k, ] <- vapply(Gs, function(g) suppressWarnings(
      tv_mixreg(s$f, s$d, G = g, covariates = "fixed", verbose = FALSE))$loglik, 0))[[3]]
  }
  rows[[nm]] <- data.frame(data = nm, G = Gs, flexmix_best = apply(fm, 2, max),
                           tv_worst = apply(tv, 2, min), tv_best = apply(tv, 2, max),
                           flexmix_s = t_fm, tv_s = t_tv)
}
out <- do.call(rbind, rows)
out$shortfall <- pmax(0, out$flexmix_best - out$tv_worst)
print(out, row.names = FALSE, digits = 6)
cat("cells where tv_mixreg's worst seed is below flexmix's best by more than 1e-6 relative: ",
    sum(out$shortfall > 1e-6 * abs(out$flexmix_best)), "\n", sep = "")
