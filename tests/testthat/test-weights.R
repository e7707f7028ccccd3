# Weights of the rows: integer weights are repeated rows, rows of weight 0
# are classified without moving the fit, fractional weights agree with
# mclust's weighted EM, bad weights are refused.

test_that("integer weights give the fit of the repeated rows", {
  X <- as.matrix(iris[, 1:4])
  set.seed(6)
  w <- sample(1:3, nrow(X), replace = TRUE)
  rep_rows <- rep(seq_len(nrow(X)), w)
  z <- diag(2)[rep(1:2, each = 75), ]
  z <- 0.7 * z + 0.15
  for (case in list(list(m = "VVV", p = NULL), list(m = "VEV", p = NULL),
                    list(m = "EEI", p = NULL), list(m = "EEE", p = tv_prior()),
                    list(m = "VVI", p = tv_prior()))) {
    a <- tv_cluster(X, G = 2L, models = case$m, start = z, weights = w, prior = case$p,
                    verbose = FALSE)
    b <- tv_cluster(X[rep_rows, ], G = 2L, models = case$m, start = z[rep_rows, ],
                    prior = case$p, verbose = FALSE)
    info <- paste(case$m, !is.null(case$p))
    expect_equal(a$loglik, b$loglik, tolerance = 1e-10, label = info)
    expect_equal(a$bic, b$bic, tolerance = 1e-10, label = info)
    expect_equal(stats::BIC(a), a$bic, tolerance = 1e-12, label = info)
    expect_identical(a$df, b$df)
    expect_equal(a$parameters, b$parameters, tolerance = 1e-10, label = info)
    expect_equal(a$z, b$z[match(seq_len(nrow(X)), rep_rows), ], tolerance = 1e-8, label = info)
  }
})

test_that("weights and known labels together give the fit of the repeated rows", {
  X <- as.matrix(iris[, 1:4])
  w <- rep(c(2, 1, 3), 50)
  lab <- rep(NA_integer_, 150)
  lab[c(1:5, 51:55, 101:105)] <- rep(1:3, each = 5)
  reps <- rep(seq_len(nrow(X)), w)
  z <- diag(3)[as.integer(iris$Species), ] * 0.8 + 0.2 / 3
  a <- tv_cluster(X, G = 3L, models = "VEV", labels = lab, start = z, weights = w,
                  verbose = FALSE)
  b <- tv_cluster(X[reps, ], G = 3L, models = "VEV", labels = lab[reps], start = z[reps, ],
                  verbose = FALSE)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-10)
  expect_equal(a$parameters, b$parameters, tolerance = 1e-10)
  expect_identical(a$classification[lab %in% 1:3], lab[lab %in% 1:3])
})

test_that("rows of weight 0 are classified but do not move the fit", {
  X <- as.matrix(faithful)
  far <- rbind(X, c(100, 500), c(-50, -100))
  w <- c(rep(1, nrow(X)), 0, 0)
  start <- kmeans(X, X[c(1, 2), ])$cluster
  a <- tv_cluster(far, G = 2L, models = "VVV", start = c(start, 1, 1), weights = w,
                  verbose = FALSE)
  b <- tv_cluster(X, G = 2L, models = "VVV", start = start, verbose = FALSE)
  expect_equal(a$parameters, b$parameters, tolerance = 1e-10)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-10)
  expect_equal(length(a$classification), nrow(far))
  expect_true(all(a$classification %in% 1:2))
  expect_output(print(summary(a)), "weighted")
})

test_that("fractional weights agree with mclust's weighted EM from the same memberships", {
  skip_if_not_installed("mclust")
  X <- as.matrix(iris[, 1:4])
  set.seed(2)
  w <- runif(nrow(X), 0.2, 2)
  set.seed(1)
  z <- diag(3)[kmeans(X, 3)$cluster, ]
  z <- 0.8 * z + 0.2 * matrix(runif(nrow(X) * 3), nrow(X), 3)
  z <- z / rowSums(z)
  # EM until the log-likelihood stops changing at all: the parameters are
  # then as close to the fixed point as the log-likelihood can tell
  ctl <- tv_control(rel_tol = 0, search_tol = 0, itmax = 20000L)
  for (m in c("VII", "EEE", "EEV", "VVV")) {
    ref <- mclust::me.weighted(X, m, z, weights = w,
                               control = mclust::emControl(tol = c(1e-14, 1e-14)))
    fit <- tv_cluster(X, G = 3L, models = m, start = z, weights = w, control = ctl,
                      verbose = FALSE)
    # mclust scales the weights to a largest weight of 1 in its log-likelihood
    expect_equal(fit$loglik / max(w), ref$loglik, tolerance = 1e-12, label = m)
    expect_equal(unname(fit$parameters$mean), unname(ref$parameters$mean), tolerance = 1e-7,
                 label = m)
    expect_equal(unname(fit$parameters$sigma), unname(ref$parameters$variance$sigma),
                 tolerance = 1e-7, label = m)
    expect_equal(fit$parameters$pro, ref$parameters$pro, tolerance = 1e-7, label = m)
  }
})

test_that("bad weights are refused with an error naming `weights`", {
  X <- as.matrix(faithful)
  n <- nrow(X)
  for (w in list(rep(-1, n), c(NA, rep(1, n - 1)), rep(0, n), rep(1, n - 1), c(Inf, rep(1, n - 1)),
                 rep("1", n)))
    expect_error(tv_cluster(X, G = 2L, weights = w, verbose = FALSE), "`weights`",
                 class = "tv_error_argument")
})

test_that("methods of a weighted, regularised fit honour its weights and prior", {
  X <- as.matrix(faithful)
  set.seed(7)
  w <- sample(1:2, nrow(X), replace = TRUE)
  reps <- rep(seq_len(nrow(X)), w)
  st <- 1L + (X[, 1] > 3)
  a <- tv_cluster(X, G = 2:3, models = c("VVV", "EEE"), start = st, weights = w,
                  prior = tv_prior(), verbose = FALSE)
  b <- tv_cluster(X[reps, ], G = 2:3, models = c("VVV", "EEE"), start = st[reps],
                  prior = tv_prior(), verbose = FALSE)
  expect_equal(a$search$bic, b$search$bic, tolerance = 1e-8)
  expect_equal(a$search$icl, b$search$icl, tolerance = 1e-8)
  sa <- tv_select(a, G = 2L, model = "EEE")
  sb <- tv_select(b, G = 2L, model = "EEE")
  expect_equal(sa$bic, sb$bic, tolerance = 1e-8)
  expect_identical(sa$weights, as.double(w))
  new <- X[1:5, ]
  expect_equal(predict(a, new, type = "posterior"), predict(b, new, type = "posterior"),
               tolerance = 1e-8)
  expect_equal(nrow(simulate(a, nsim = 1, seed = 1)), sum(w))
  u <- update(a, models = "VVV")
  expect_identical(u$weights, as.double(w))
  expect_s3_class(u$prior, "tv_prior")
  bs <- tv_bootstrap(sa, B = 5L)
  expect_gt(bs$valid, 3)
  expect_true(all(is.finite(bs$se_vector[bs$valid > 0])))
})
