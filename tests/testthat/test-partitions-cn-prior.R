# Partitioned contaminated clustering under the conjugate prior, against the
# prior fits of one process.

skip_if_not_installed("parallel")

rel <- function(a, b) max(abs(a - b)) / max(abs(b))

cl <- parallel::makeCluster(2L, type = "PSOCK")

# iris with a few far rows, the bad points the contaminated cells find
x <- as.matrix(iris[, 1:4])
colnames(x) <- c("a", "b", "c", "d")
set.seed(3)
far <- sample(nrow(x), 6L)
x[far, ] <- x[far, ] + matrix(rnorm(24L, 0, 4), 6L)
g <- as.integer(iris$Species)
z0 <- 0.8 * diag(3)[g, ] + 0.2 / 3
parts <- tv_partitions(cl, list(as.data.frame(x[1:70, ]), as.data.frame(x[71:150, ])))

test_that("the partitioned contaminated prior fit is the one-process one, iteration by iteration", {
  k <- 8L
  for (m in c("VVV", "EEE", "VII", "VVI")) {
    f <- suppressWarnings(tv_fit_partitioned_cluster(
      parts, G = 3L, models = m, contamination = TRUE, start = z0, prior = tv_prior(),
      control = tv_control(itmax = k, rel_tol = 1e-300), memberships = "driver"))
    r <- tv_cn_fit(x, NULL, z0, m, itmax = k, eps = 1e-300, quiet = TRUE, prior = tv_prior())
    expect_equal(f$iterations, r$iterations, info = m)
    expect_lt(abs(f$loglik / r$loglik - 1), 1e-10, label = m)
    expect_lt(rel(f$parameters$mean, t(r$mean)), 1e-10, label = m)
    expect_lt(rel(f$parameters$sigma, r$sigma), 1e-10, label = m)
    expect_lt(rel(f$parameters$alpha, r$alpha_x), 1e-10, label = m)
    expect_lt(rel(f$parameters$eta, r$eta_x), 1e-10, label = m)
    expect_lt(rel(f$parameters$pro, r$pro), 1e-10, label = m)
    expect_lt(max(abs(f$v - r$v_x)), 1e-10, label = m)
    # the prior moves the fit (without it one component of some cells
    # collapses onto a few rows)
    r0 <- tv_cn_fit(x, NULL, z0, m, itmax = k, eps = 1e-300, quiet = TRUE)
    expect_gt(rel(f$parameters$sigma, r0$sigma), 1e-4, label = m)
  }
})

parallel::stopCluster(cl)
