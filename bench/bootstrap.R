# Bootstrap standard errors against the sampling spread: a two-regime
# mixture of regressions (fixed covariates, n = 300) is simulated 200 times;
# the standard deviations of the fitted coefficients over those data sets
# are compared with the nonparametric bootstrap standard errors (B = 200) of
# fits to 10 of the data sets (their mean, and the range of the ratios).
# Components are matched to the true ones by their intercepts.
#
# Usage: Rscript bench/bootstrap.R [cores]     (default: 4)
local({
  args <- commandArgs(FALSE)
  here <- dirname(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
attach_tavolin()
cores <- as.integer(commandArgs(TRUE)[1])
if (is.na(cores)) cores <- 4L

n <- 300
truth <- rbind(c(1, 2), c(8, -1))    # intercept and slope of each regime
draw <- function() {
  x <- runif(n, 0, 5)
  g <- sample(2, n, TRUE, prob = c(0.6, 0.4))
  data.frame(x = x, y = truth[g, 1] + truth[g, 2] * x + rnorm(n, sd = 1))
}
# Coefficients in the order of the true regimes (by intercept).
ordered <- function(fit) {
  b <- coef(fit)
  b[, order(b[1, ])]
}
set.seed(1)
t0 <- proc.time()[["elapsed"]]
fits <- lapply(1:200, function(i) tv_mixreg(y ~ x, draw(), G = 2, covariates = "fixed",
                                            verbose = FALSE))
est <- t(vapply(fits, function(f) as.numeric(ordered(f)), numeric(4)))
colnames(est) <- c("intercept 1", "slope 1", "intercept 2", "slope 2")
sd_mc <- apply(est, 2, sd)
boot_se <- t(vapply(fits[1:10], function(f) {
  b <- tv_bootstrap(f, B = 200, cores = cores)
  s <- b$se$coefficients[, 1, ]
  as.numeric(s[, order(coef(f)[1, ])])
}, numeric(4)))
colnames(boot_se) <- colnames(est)
ratio <- sweep(boot_se, 2, sd_mc, "/")
cat(sprintf("%d simulated data sets, n = %d; %.1f s\n", 200, n, proc.time()[["elapsed"]] - t0))
print(round(rbind(`sd over 200 data sets` = sd_mc,
                  `mean bootstrap se (10 fits, B = 200)` = colMeans(boot_se),
                  `mean ratio` = colMeans(ratio),
                  `min ratio` = apply(ratio, 2, min),
                  `max ratio` = apply(ratio, 2, max)), 4))
cat(sprintf("largest |mean ratio - 1|: %.3f\n", max(abs(colMeans(ratio) - 1))))
