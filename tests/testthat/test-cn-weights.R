# Contaminated components with weighted rows and the conjugate prior:
# integer weights are repeated rows, rows of weight 0 do not move the fit,
# and the prior fits contaminated cells that have more parameters than rows.

rel_diff <- function(a, b) max(abs(unlist(a) - unlist(b))) / max(abs(unlist(b)))
# The searches here may end in cells with a share of good points at its
# bound, of which they warn.
cluster_quietly <- function(...) suppressWarnings(tv_cluster(..., verbose = FALSE))

test_that("integer weights give the contaminated fit of the repeated rows", {
  X <- as.matrix(iris[, 1:4])
  n <- nrow(X)
  set.seed(6)
  w <- sample(0:3, n, replace = TRUE)
  reps <- rep(seq_len(n), w)
  z <- diag(3)[as.integer(iris$Species), ] * 0.8 + 0.2 / 3
  Y <- X[, 4, drop = FALSE]
  # the engine, a fixed number of iterations from the same memberships:
  # covariates alone under each kind of structure, with and without the
  # prior; and a regression with contaminated covariates and responses
  cases <- list(list(m = "VVV"), list(m = "EEE", p = tv_prior()), list(m = "VEV"),
                list(m = "EVE", p = tv_prior()), list(m = "VII", p = tv_prior()),
                list(m = "EEI"), list(m = "VVI", y = TRUE), list(m = "EEE", y = TRUE, p = tv_prior()))
  for (case in cases) {
    x <- if (isTRUE(case$y)) X[, 1:3] else X
    y <- if (isTRUE(case$y)) Y
    a <- tv_cn_fit(x, y, z = z, model = case$m, weights = w, prior = case$p, itmax = 150L,
                   eps = 0, quiet = TRUE)
    b <- tv_cn_fit(x[reps, ], if (!is.null(y)) y[reps, , drop = FALSE], z = z[reps, ],
                   model = case$m, prior = case$p, itmax = 150L, eps = 0, quiet = TRUE)
    info <- paste(case$m, !is.null(case$p), isTRUE(case$y))
    for (k in c("loglik", "loglik_x", "pro", "mean", "sigma", "alpha_x", "eta_x",
                "coefficients", "sigma_y", "alpha_y", "eta_y"))
      if (length(b[[k]]))
        expect_lt(rel_diff(a[[k]], b[[k]]), 1e-10, label = paste(info, k))
    kept <- which(w > 0)
    expect_lt(rel_diff(a$z[kept, ], b$z[match(kept, reps), ]), 1e-10, label = info)
    expect_lt(rel_diff(a$v_x[kept, ], b$v_x[match(kept, reps), ]), 1e-10, label = info)
  }
  # the search: df, and BIC with n the total weight
  for (p in list(NULL, tv_prior())) {
    a <- cluster_quietly(X, G = 3L, models = c("VVV", "EEE"), contamination = TRUE,
                         start = z, weights = w, prior = p)
    b <- cluster_quietly(X[reps, ], G = 3L, models = c("VVV", "EEE"), contamination = TRUE,
                         start = z[reps, ], prior = p)
    expect_true(a$contamination)
    expect_identical(a$search$df, b$search$df)
    expect_lt(rel_diff(a$search$loglik, b$search$loglik), 1e-10)
    expect_lt(rel_diff(a$bic, b$bic), 1e-10)
    expect_equal(stats::BIC(a), a$bic, tolerance = 1e-12)
    expect_lt(rel_diff(a$parameters, b$parameters), 1e-10)
  }
})

test_that("rows of weight 0 are classified but do not move a contaminated fit", {
  X <- as.matrix(faithful)
  far <- rbind(X, c(100, 500), c(-50, -100), c(3, 70))
  w <- c(rep(1, nrow(X)), 0, 0, 0)
  st <- 1L + (X[, 1] > 3)
  for (p in list(NULL, tv_prior())) {
    a <- cluster_quietly(far, G = 2L, models = "VVV", contamination = TRUE,
                         start = c(st, 1, 1, 2), weights = w, prior = p)
    b <- cluster_quietly(X, G = 2L, models = "VVV", contamination = TRUE, start = st, prior = p)
    expect_lt(rel_diff(a$parameters, b$parameters), 1e-10)
    expect_lt(rel_diff(a$loglik, b$loglik), 1e-10)
    expect_identical(a$df, b$df)
    expect_identical(length(a$classification), nrow(far))
    expect_true(all(a$classification %in% 1:2))
    # their memberships are those of the fit without them
    expect_equal(a$z[nrow(X) + 1:3, ], predict(b, far[nrow(X) + 1:3, ], type = "posterior"),
                 tolerance = 1e-8, ignore_attr = TRUE)
  }
  fit <- tv_cn_fit(far, z = cbind(c(st, 1, 1, 2) == 1, c(st, 1, 1, 2) == 2) + 0,
                   weights = w, quiet = TRUE)
  ref <- tv_cn_fit(X, z = cbind(st == 1, st == 2) + 0, quiet = TRUE)
  expect_lt(rel_diff(fit[c("loglik", "mean", "sigma", "alpha_x", "eta_x")],
                     ref[c("loglik", "mean", "sigma", "alpha_x", "eta_x")]), 1e-10)
  expect_error(tv_cn_fit(X, X[, 1], z = cbind(st == 1, st == 2) + 0, model_x = FALSE,
                         prior = tv_prior(), quiet = TRUE), "model_x",
               class = "tv_error_argument")
  expect_error(tv_cn_fit(X, z = cbind(st == 1, st == 2) + 0, weights = -w, quiet = TRUE),
               "`weights`", class = "tv_error_argument")
})

test_that("a contaminated fit under the prior is at the posterior mode of its components", {
  # At the fixed point, each component's mean shrinks the mean of the rows
  # weighted by z (v + (1 - v) / eta) toward the prior's location, and its
  # covariance is the weighted scatter, the spread of that mean about the
  # location and the prior's scale over sum z + dof + d + 2.
  X <- as.matrix(faithful)
  n <- nrow(X); d <- 2L
  st <- 1L + (X[, 1] > 3)
  w <- rep(1:2, length.out = n)
  for (wt in list(NULL, w)) {
    f <- tv_cn_fit(X, z = cbind(st == 1, st == 2) + 0, model = "VVV", prior = tv_prior(),
                   weights = wt, itmax = 3000L, eps = 0, quiet = TRUE)
    pv <- tavolin:::tv_prior_values(tv_prior(), X, wt, 2L, list(center = 0, scale = 1))
    kappa <- pv[1]; dof <- pv[2]; loc <- pv[4:5]; scale <- matrix(pv[6:9], 2)
    r <- if (is.null(wt)) rep(1, n) else wt
    for (g in 1:2) {
      zg <- r * f$z[, g]
      u <- zg * (f$v_x[, g] + (1 - f$v_x[, g]) / f$eta_x[g])
      t <- sum(u)
      xb <- colSums(u * X) / t
      xc <- sweep(X, 2L, xb)
      S <- crossprod(xc, u * xc) + kappa * t / (t + kappa) * tcrossprod(xb - loc) + scale
      expect_equal(f$mean[g, ], (t * xb + kappa * loc) / (t + kappa), tolerance = 1e-8,
                   ignore_attr = TRUE)
      expect_equal(f$sigma[, , g], S / (sum(zg) + dof + d + 2), tolerance = 1e-8,
                   ignore_attr = TRUE)
    }
  }
})

test_that("the prior fits contaminated cells with more parameters than rows", {
  set.seed(3)
  wide <- matrix(rnorm(20 * 30), 20, 30)
  wide[1:10, ] <- wide[1:10, ] + 3
  fit <- cluster_quietly(wide, G = 1:2, models = c("VVV", "EEE", "VII", "VVI"),
                         contamination = TRUE, prior = tv_prior())
  expect_false(any(fit$search$status %in% c("too many parameters", "singular")))
  expect_true(all(is.finite(fit$search$loglik)))
  expect_true(fit$contamination)
  expect_output(print(summary(fit)), "posterior mode")
  # without the prior those cells are refused
  expect_error(tv_cluster(wide, G = 2L, models = "VVV", contamination = TRUE,
                          start = rep(1:2, each = 10), verbose = FALSE), "too many parameters")
})

test_that("the prior fits every contaminated cell of wdbc", {
  skip_if_not_installed("mclust")
  data("wdbc", package = "mclust", envir = environment())
  X <- as.matrix(wdbc[, 3:32])
  fit <- cluster_quietly(X, G = 1:3, models = c("VVV", "EEV", "VVI", "EII"),
                         contamination = TRUE, prior = tv_prior())
  # (a component may still lose its weight: that cell is then "singular")
  expect_false(any(fit$search$status %in% c("too many parameters", "non-finite log-likelihood")))
  expect_true(all(is.finite(fit$search$loglik)))
  expect_true(all(is.finite(fit$search$bic[fit$search$converged])))
})
