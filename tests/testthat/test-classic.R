# The classic EM driver main_loop: three start-up M-steps, the stored trace of
# log-likelihoods, the Aitken-distance rule and the MAP classification.

# The Aitken distance of the trace up to its (k + 1)-th entry, as main_loop
# computes it.
aitken_distance <- function(L, k) {
  d1 <- L[k + 1] - L[k]
  d0 <- L[k] - L[k - 1]
  a <- d1 / d0
  abs((d1 / (1 - a) + L[k]) - L[k])
}

for (model in gaussian_models) {
  test_that(paste("main_loop's trace ends where mclust::me ends:", model), {
    skip_if_not_installed("mclust")
    skip_if_not_dispatched(model)
    compared <- 0
    for (ds in gaussian_data()) {
      z0 <- kmeans_z(ds$X, ds$G)
      fit <- fit_main_loop(ds$X, z0, model, cap = 5000L, eps = 1e-9)
      ref <- mclust_me(ds$X, model, z0)
      if (!me_converged(ref) || fit$count >= 5000) next
      expect_lt(abs(fit$trace[fit$count] - ref$loglik) / abs(ref$loglik), 1e-6)
      # D comes back as the identity except for the structures that estimate it
      D <- matrix(fit$D, ncol(ds$X))
      if (model %in% c("EVE", "VVE")) expect_gt(max(abs(D - diag(ncol(D)))), 1e-6)
      else expect_identical(D, diag(ncol(D)))
      compared <- compared + 1
    }
    expect_gte(compared, 2)
  })
}

test_that("the loop runs while the Aitken distance exceeds the threshold", {
  X <- as.matrix(faithful)
  z0 <- kmeans_z(X, 2)
  for (eps in c(1e-2, 1e-6, 1e-9)) {
    fit <- fit_main_loop(X, z0, "VVV", eps = eps)
    k <- fit$count
    expect_gt(k, 3)
    go_on <- sapply(3:(k - 1), function(j) aitken_distance(fit$trace, j - 1))
    expect_true(all(go_on > eps))
    expect_lte(aitken_distance(fit$trace, k - 1), eps)
  }
})

test_that("EM caps 2, 3 and 4: counts and traces", {
  X <- as.matrix(iris[, 1:4])
  z0 <- kmeans_z(X, 3)
  full <- fit_main_loop(X, z0, "VVV")
  for (cap in 2:3) {
    fit <- fit_main_loop(X, z0, "VVV", cap = cap)
    expect_identical(fit$count, cap)
    expect_identical(fit$L[1:3], full$trace[1:3])   # three start-up M-steps
  }
  four <- fit_main_loop(X, z0, "VVV", cap = 4L, eps = 0)
  expect_identical(four$count, 4L)
  expect_identical(four$trace, full$trace[1:4])
  four <- fit_main_loop(X, z0, "VVV", cap = 4L, eps = 1e10)
  expect_identical(four$count, 3L)
})

test_that("G = 1 ends after the start-up, every label 1", {
  X <- as.matrix(faithful)
  fit <- fit_main_loop(X, matrix(1, nrow(X), 1), "VVV")
  expect_identical(fit$count, 3L)
  expect_identical(fit$L[2], fit$L[3])
  expect_identical(fit$cls, rep(1L, nrow(X)))
  expect_equal(fit$trace[3], sum(mclust::dmvnorm(X, colMeans(X), cov(X) * 271 / 272,
                                                 log = TRUE)), tolerance = 1e-12)
})

test_that("the classification comes from one further E-step, not from the returned z", {
  X <- as.matrix(iris[, 1:4])
  set.seed(1)
  z0 <- hard_z(sample(3, 150, TRUE))
  fit <- fit_main_loop(X, z0, "VVV", cap = 3L)
  # means and proportions are those of the returned z
  expect_lt(rel_err(fit$pi, colMeans(fit$z)), 1e-14)
  expect_lt(rel_err(fit$mu, crossprod(fit$z, X) / colSums(fit$z)), 1e-12)
  S <- array(fit$sigma, c(4, 4, 3))
  t <- sapply(1:3, function(g)
    log(fit$pi[g]) + mclust::dmvnorm(X, fit$mu[g, ], S[, , g], log = TRUE))
  expect_identical(fit$cls, max.col(t, ties.method = "first"))
  expect_gt(sum(fit$cls != max.col(fit$z, ties.method = "first")), 0)
})

test_that("one gross outlier: main_loop ends where mclust::me ends", {
  skip_if_not_installed("mclust")
  X <- as.matrix(iris[, 1:4])
  Xo <- rbind(X, c(40, 2, 40, 2))
  z0 <- rbind(kmeans_z(X, 3), 0)    # far from every component of the first M-step
  for (model in c("EEE", "EEI")) {
    fit <- fit_main_loop(Xo, z0, model, eps = 1e-9)
    ref <- mclust_me(Xo, model, z0)
    expect_true(all(is.finite(c(fit$trace, fit$z, fit$sigma, fit$mu, fit$pi))))
    expect_lt(abs(fit$trace[fit$count] - ref$loglik) / abs(ref$loglik), 1e-6)
    expect_lt(max(abs(fit$z - ref$z)), 1e-5)
    expect_identical(fit$cls, max.col(ref$z, ties.method = "first"))
  }
})
