# Gaussian EM with known labels (loopU, mstepU) and its evaluation entries
# (RestepU, RllikelihoodU), against mclust as an independent reference.

mclust_fn <- function(what, model) get(paste0(what, model), envir = asNamespace("mclust"))

rllik <- function(X, fit) {
  X <- as.matrix(X)
  .C("RllikelihoodU", ll = 0, nrow(X), ncol(X), length(fit$pi), as.double(X),
     as.double(fit$mu), as.double(fit$invsigma), as.double(fit$pi),
     PACKAGE = "tavolin")$ll
}
restep <- function(X, fit) {
  X <- as.matrix(X)
  .C("RestepU", cls = integer(nrow(X)), nrow(X), ncol(X), length(fit$pi), as.double(X),
     as.double(fit$mu), as.double(fit$invsigma), as.double(fit$pi),
     PACKAGE = "tavolin")$cls
}

# Log of pi_g N(x_i; mu_g, Sigma_g), n x G, computed in R.
log_terms <- function(X, fit) {
  G <- length(fit$pi); d <- ncol(X)
  S <- array(fit$sigma, c(d, d, G))
  sapply(seq_len(G), function(g)
    log(fit$pi[g]) + mclust::dmvnorm(X, fit$mu[g, ], S[, , g], log = TRUE))
}
log_sum_rows <- function(t) {
  m <- apply(t, 1, max)
  m + log(rowSums(exp(t - m)))
}

test_that("mstepU's means and covariances agree with mclust::mstep", {
  skip_if_not_installed("mclust")
  for (nm in c("iris", "faithful")) {
    ds <- gaussian_data()[[nm]]
    X <- ds$X; n <- nrow(X); d <- ncol(X); G <- ds$G
    hard <- kmeans_z(X, G)
    set.seed(2)
    soft <- matrix(runif(n * G), n, G)
    soft <- soft / rowSums(soft)
    for (z in list(hard, soft)) for (model in c("EEE", "VVV")) {
      r <- .C("mstepU", n, d, as.integer(G), as.double(z), sigma = double(G * d * d),
              invsigma = double(G * d * d), mu = double(G * d), 1e-10, 100L,
              as.double(X), model, dens = double(n * G), PACKAGE = "tavolin")
      ref <- mclust_fn("mstep", model)(data = X, z = z)$parameters
      expect_lt(rel_err(matrix(r$mu, G, d), t(ref$mean)), 1e-10)
      expect_lt(rel_err(r$sigma, ref$variance$sigma), 1e-10)
      S <- array(r$sigma, c(d, d, G))
      Si <- array(r$invsigma, c(d, d, G))
      for (g in seq_len(G)) expect_lt(max(abs(S[, , g] %*% Si[, , g] - diag(d))), 1e-8)
      dens <- sapply(seq_len(G), function(g)
        mclust::dmvnorm(X, ref$mean[, g], ref$variance$sigma[, , g]))
      expect_lt(rel_err(r$dens, dens), 1e-9)
    }
  }
})

for (model in gaussian_models) {
  test_that(paste("loopU ends where mclust::me ends from the same start:", model), {
    skip_if_not_installed("mclust")
    skip_if_not_dispatched(model)
    compared <- 0
    for (ds in gaussian_data()) {
      z0 <- kmeans_z(ds$X, ds$G)
      fit <- fit_loopU(ds$X, z0, model, cap = 5000L)
      ref <- mclust_me(ds$X, model, z0)
      if (!me_converged(ref) || fit$iter >= 5000) next
      expect_lt(abs(fit$final - ref$loglik) / abs(ref$loglik), 1e-6)
      compared <- compared + 1
    }
    expect_gte(compared, 2)
  })
}

test_that("RllikelihoodU and RestepU reproduce loopU's fit", {
  cases <- list(list("iris", "VVV"), list("faithful", "EEE"), list("diabetes", "VVV"))
  for (cs in cases) {
    ds <- gaussian_data()[[cs[[1]]]]
    fit <- fit_loopU(ds$X, kmeans_z(ds$X, ds$G), cs[[2]])
    expect_lt(abs(rllik(ds$X, fit) - fit$final) / abs(fit$final), 1e-12)
    expect_identical(restep(ds$X, fit), fit$cls)
  }
  # with labels the final log-likelihood still treats every row as unlabelled
  X <- as.matrix(iris[, 1:4])
  labels <- c(rep(1L, 5), integer(145))
  z0 <- kmeans_z(X, 3)
  z0[1:5, ] <- 0
  z0[1:5, 1] <- 1
  fit <- fit_loopU(X, z0, "VVV", labels = labels)
  expect_lt(abs(rllik(X, fit) - fit$final) / abs(fit$final), 1e-12)
})

test_that("evaluation entries on small cases: G = 1, a tie, one observation", {
  # one observation at the mean of a standard normal
  one <- list(mu = matrix(0, 1, 1), invsigma = 1, pi = 1)
  expect_equal(rllik(matrix(0, 1, 1), one), -0.5 * log(2 * pi), tolerance = 1e-15)
  # G = 1: every label 1, log-likelihood sum(log(pi * f))
  X <- as.matrix(faithful)
  P <- solve(cov(X))
  g1 <- list(mu = matrix(colMeans(X), 1), invsigma = P, pi = 1)
  expect_identical(restep(X, g1), rep(1L, nrow(X)))
  expect_equal(rllik(X, g1), sum(mclust::dmvnorm(X, colMeans(X), cov(X), log = TRUE)),
               tolerance = 1e-12)
  # equidistant from two components with equal proportions: the lower one
  two <- list(mu = matrix(c(-1, 1), 2, 1), invsigma = c(1, 1), pi = c(0.5, 0.5))
  expect_identical(restep(matrix(c(0, -2, 2), 3, 1), two), c(1L, 1L, 2L))
})

test_that("iteration counts: G = 1 runs once, caps 1 and 2, a cap below 1 counts as 1", {
  X <- as.matrix(iris[, 1:4])
  z0 <- kmeans_z(X, 3)
  one <- fit_loopU(X, matrix(1, 150, 1), "VVV")
  expect_identical(one$iter, 1L)
  expect_identical(one$cls, rep(1L, 150))
  expect_identical(one$printed, "*")
  for (cap in c(1L, 2L)) {
    fit <- fit_loopU(X, z0, "VVV", cap = cap)
    expect_identical(fit$iter, cap)
    expect_identical(fit$printed, strrep("*", cap))
  }
  # the cap-1 fit has run its E-step: z is one step on from the start
  fit1 <- fit_loopU(X, z0, "VVV", cap = 1L)
  expect_false(isTRUE(all.equal(fit1$z, z0)))
  for (cap in c(0L, -3L)) {
    fit <- fit_loopU(X, z0, "VVV", cap = cap)
    expect_identical(fit$iter, 1L)
    expect_identical(fit$z, fit1$z)
  }
})

test_that("known labels: indicator rows kept, the two log-likelihoods differ", {
  X <- as.matrix(iris[, 1:4])
  z0 <- kmeans_z(X, 3)
  k <- which.max(z0[1, ])           # the setosa cluster
  labels <- integer(150)
  labels[c(1:10, 51)] <- k          # flower 51 is a versicolor
  fit <- fit_loopU(X, z0, "VVV", labels = labels)
  free <- fit_loopU(X, z0, "VVV")
  expect_gt(max(free$z[51, -k]), 0.99)  # its density favours another component
  expect_identical(fit$z[c(1:10, 51), ], hard_z(factor(rep(k, 11), levels = 1:3)))
  expect_identical(fit$cls[c(1:10, 51)], rep(k, 11L))
  expect_gt(abs(fit$llik - fit$final), 1)
  expect_equal(free$llik, free$final, tolerance = 1e-12)
  # labels outside 0..G count as unlabelled
  odd <- integer(150)
  odd[c(3, 60, 120, 140)] <- c(-1L, 4L, 99L, -7L)
  results <- c("z", "sigma", "invsigma", "mu", "pi", "iter", "llik", "final", "cls")
  expect_identical(fit_loopU(X, z0, "VVV", labels = odd)[results], free[results])
})

test_that("a semi-supervised fit of well-separated groups converges", {
  # a labelled row against a component where its density underflows to 0
  set.seed(3)
  X <- rbind(matrix(rnorm(200), 100), matrix(rnorm(200, 60), 100))
  labels <- integer(200)
  labels[1:10] <- 1L
  labels[101:110] <- 2L
  z0 <- hard_z(rep(1:2, each = 100))
  z0[c(1:20, 101:120), ] <- 0.5
  for (model in c("VVV", "EEE")) {
    fit <- fit_loopU(X, z0, model, labels = labels, cap = 200L)
    expect_true(is.finite(fit$llik))
    expect_lt(fit$iter, 200L)
    expect_identical(fit$cls, rep(1:2, each = 100))
  }
})

test_that("an engine entry given an unknown model code stops with an error naming it", {
  X <- as.matrix(iris[, 1:4])
  z0 <- kmeans_z(X, 3)
  for (code in c("XYZ", "vvv", "VVVV", "")) {
    pattern <- sprintf("unknown model code \"%s\": the code must be one of EII", code)
    expect_error(fit_loopU(X, z0, code, cap = 5L), paste0("loopU: ", pattern), fixed = TRUE)
    expect_error(.C("mstepU", 150L, 4L, 3L, as.double(z0), sigma = double(48),
                    invsigma = double(48), mu = double(12), 1e-10, 100L, as.double(X), code,
                    dens = double(450), PACKAGE = "tavolin"),
                 paste0("mstepU: ", pattern), fixed = TRUE)
  }
})

test_that("one gross outlier: finite fit, valid posterior row, agreement with mclust::me", {
  skip_if_not_installed("mclust")
  X <- as.matrix(iris[, 1:4])
  Xo <- rbind(X, c(40, 2, 40, 2))
  z0 <- rbind(kmeans_z(X, 3), 0)    # the outlier starts in no component
  n <- nrow(Xo)
  # its densities under the first M-step's components all underflow
  r <- .C("mstepU", n, 4L, 3L, as.double(z0), double(48), double(48), double(12), 1e-10,
          100L, as.double(Xo), "EEE", dens = double(3 * n), PACKAGE = "tavolin")
  expect_identical(matrix(r$dens, n)[n, ], c(0, 0, 0))
  for (model in c("EEE", "EEI")) {
    fit <- fit_loopU(Xo, z0, model)
    ref <- mclust_me(Xo, model, z0)
    expect_true(all(is.finite(c(fit$sigma, fit$invsigma, fit$mu, fit$pi, fit$z))))
    expect_lt(abs(fit$final - ref$loglik) / abs(ref$loglik), 1e-6)
    expect_equal(sum(fit$z[n, ]), 1, tolerance = 1e-14)
    # posteriors from the returned parameters, in log space
    t <- log_terms(Xo, fit)
    expect_lt(max(abs(fit$z - exp(t - log_sum_rows(t)))), 1e-10)
    expect_identical(fit$cls[n], which.max(t[n, ]))
    expect_lt(abs(rllik(Xo, fit) - fit$final) / abs(fit$final), 1e-12)
  }
  # parameters of a fit on clean data, evaluated with the outlier added
  clean <- fit_loopU(X, z0[1:150, ], "VVV")
  t <- log_terms(Xo, clean)
  expect_true(all(exp(t[n, ]) == 0))
  expect_identical(restep(Xo, clean), c(clean$cls, which.max(t[n, ])))
  expect_equal(rllik(Xo, clean), sum(log_sum_rows(t)), tolerance = 1e-12)
})

test_that("where densities are ordinary numbers, the direct formulas' results", {
  X <- as.matrix(iris[, 1:4])
  z0 <- kmeans_z(X, 3)
  r <- .C("mstepU", 150L, 4L, 3L, as.double(z0), double(48), double(48), double(12),
          1e-10, 100L, as.double(X), "VVV", dens = double(450), PACKAGE = "tavolin")
  f <- matrix(r$dens, 150)
  p <- colMeans(z0)
  fit <- fit_loopU(X, z0, "VVV", cap = 1L)
  tz <- sweep(f, 2, p, "*")
  expect_lt(rel_err(fit$z, tz / rowSums(tz)), 1e-14)
  expect_lt(abs(fit$final - sum(log(f %*% p))) / abs(fit$final), 1e-14)
})
