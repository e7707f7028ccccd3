# Contaminated-normal mixtures of regressions: densities, the ECM fit and the
# evaluation entries, checked against lm, flexmix, the Gaussian entries and
# simulated contamination.

# One loopC call; x and y are matrices (possibly with 0 columns), z0 n x G.
fit_cn <- function(x, y, z0, K = 0L, L = 0L, M = 0L, model = "VVV", cap = 1000L,
                   eps = 1e-10, labels = NULL, vX = 0.9, vY = 0.9, etaX = 1.01,
                   etaY = 1.01, alphaX = 0.9, alphaY = 0.9, holdX = 0, holdY = 0,
                   lowerX = 0.5, lowerY = 0.5, mu = NULL, tol = 1e-8, maxit = 100L) {
  x <- as.matrix(x); y <- as.matrix(y); z0 <- as.matrix(z0)
  n <- nrow(z0); G <- ncol(z0); p <- ncol(x); q <- ncol(y)
  nG <- function(v) if (length(v) == 1) rep(as.double(v), n * G) else as.double(v)
  g1 <- function(v) if (length(v) == 1) rep(as.double(v), G) else as.double(v)
  r <- .C("loopC", n, p, q, G, z = as.double(z0), sigma = double(G * p * p),
          invsigma = double(G * p * p),
          mu = if (is.null(mu)) double(G * p) else as.double(mu), as.double(tol),
          as.integer(maxit),
          as.double(x), as.double(y),
          if (is.null(labels)) integer(n) else as.integer(labels), model,
          as.integer(cap), as.double(eps), pi = double(G), iter = 0L, llik = 0,
          llikX = 0, cls = integer(n), vX = nG(vX), vY = nG(vY), etaX = g1(etaX),
          alphaX = g1(alphaX), as.double(holdX), g1(lowerX), alphaY = g1(alphaY),
          as.double(holdY), g1(lowerY), etaY = g1(etaY), sigmaY = double(G * q * q),
          invsigmaY = double(G * q * q), fitted = double(n * q * G), 0,
          as.integer(L), as.integer(M), as.integer(K), B = double(G * (p + 1) * q),
          PACKAGE = "tavolin")
  r$z <- matrix(r$z, n, G); r$vX <- matrix(r$vX, n, G); r$vY <- matrix(r$vY, n, G)
  r$mu <- matrix(r$mu, G, p)
  r$B <- array(r$B, c(p + 1, q, G)); r$fitted <- array(r$fitted, c(n, q, G))
  r$sigma <- array(r$sigma, c(p, p, G)); r$invsigma <- array(r$invsigma, c(p, p, G))
  r$sigmaY <- array(r$sigmaY, c(q, q, G)); r$invsigmaY <- array(r$invsigmaY, c(q, q, G))
  r
}

# Quiet loopC: the fit prints one "*" per iteration.
fit_q <- function(...) {
  out <- NULL
  capture.output(out <- fit_cn(...))
  out
}

dcn <- function(X, M, P, eta, alpha, flag = 0L) {
  X <- as.matrix(X); n <- nrow(X); d <- ncol(X); G <- length(eta)
  matrix(.C("dCN", n, d, G, as.double(X), as.double(M), as.double(P), as.double(eta),
            as.double(alpha), f = double(n * G), as.integer(flag),
            PACKAGE = "tavolin")$f, n, G)
}

eval_c <- function(entry, X, mu, P, eta, alpha, pi) {
  X <- as.matrix(X); n <- nrow(X); G <- length(pi)
  out <- if (entry == "RestepC") integer(n) else 0
  .C(entry, out = out, n, ncol(X), G, as.double(X), as.double(mu), as.double(P),
     as.double(eta), as.double(alpha), as.double(pi), PACKAGE = "tavolin")$out
}

eval_u <- function(entry, X, mu, P, pi) {
  X <- as.matrix(X); n <- nrow(X); G <- length(pi)
  out <- if (entry == "RestepU") integer(n) else 0
  .C(entry, out = out, n, ncol(X), G, as.double(X), as.double(mu), as.double(P),
     as.double(pi), PACKAGE = "tavolin")$out
}

# Contaminated normal density by R arithmetic.
dcn_ref <- function(X, mu, S, eta, alpha) {
  alpha * mclust::dmvnorm(X, mu, S) + (1 - alpha) * mclust::dmvnorm(X, mu, eta * S)
}

iris_x <- as.matrix(iris[, c("Petal.Length", "Petal.Width")])
iris_y <- as.matrix(iris[, c("Sepal.Length", "Sepal.Width")])

test_that("dCN from R: component means with flag 0, per-observation means otherwise", {
  skip_if_not_installed("mclust")
  X <- as.matrix(iris[, 1:4]); sp <- iris$Species; G <- 3L
  mu <- t(sapply(levels(sp), function(s) colMeans(X[sp == s, ])))
  S <- lapply(levels(sp), function(s) cov(X[sp == s, ]))
  P <- flat_blocks(lapply(S, solve))
  eta <- c(1.5, 4, 20); alpha <- c(0.95, 0.5, 0.8)
  f <- dcn(X, mu, P, eta, alpha, 0L)
  ref <- sapply(1:G, function(g) dcn_ref(X, mu[g, ], S[[g]], eta[g], alpha[g]))
  expect_lt(rel_err(f, ref), 1e-12)
  # Per-observation means: block g of an n x d x G array, row i centring
  # observation i.
  set.seed(3)
  Mi <- array(rnorm(length(X) * G, sd = 0.3), c(dim(X), G))
  for (g in 1:G) Mi[, , g] <- Mi[, , g] + matrix(mu[g, ], nrow(X), ncol(X), byrow = TRUE)
  f1 <- dcn(X, Mi, P, eta, alpha, 1L)
  ref1 <- sapply(1:G, function(g) {
    r <- X - Mi[, , g]
    qf <- rowSums((r %*% solve(S[[g]])) * r)
    c0 <- (2 * pi)^(-2) * det(S[[g]])^(-1 / 2)
    alpha[g] * c0 * exp(-qf / 2) + (1 - alpha[g]) * c0 * eta[g]^(-2) * exp(-qf / (2 * eta[g]))
  })
  expect_lt(rel_err(f1, ref1), 1e-12)
  # alpha = 1 is exactly the normal density of dN
  dn <- .C("dN", nrow(X), ncol(X), G, as.double(X), as.double(mu), P,
           dens = double(nrow(X) * G), PACKAGE = "tavolin")$dens
  expect_identical(as.numeric(dcn(X, mu, P, eta, rep(1, G))), dn)
  # eta = 1: the bad part is the good one, (1 - alpha) f + alpha f
  expect_lt(rel_err(dcn(X, mu, P, rep(1, G), alpha), dn), 4e-16)
})

test_that("the regression step is weighted least squares with weights z * w", {
  n <- nrow(iris_x); G <- 3
  set.seed(7)
  z0 <- matrix(runif(n * G), n, G); z0 <- z0 / rowSums(z0)
  vY <- matrix(runif(n * G), n, G); etaY <- c(2, 5, 10)
  vX <- matrix(runif(n * G), n, G); etaX <- c(3, 1.5, 8)
  r <- fit_q(iris_x, iris_y, z0, K = 1L, L = 1L, M = 1L, cap = 1L, vX = vX, vY = vY,
             etaX = etaX, etaY = etaY, lowerX = 0, lowerY = 0)
  for (g in 1:G) {
    w <- vY[, g] + (1 - vY[, g]) / etaY[g]
    f <- lm(iris_y ~ iris_x, weights = z0[, g] * w)
    expect_lt(rel_err(r$B[, , g], coef(f)), 1e-10)
    expect_lt(max(abs(r$fitted[, , g] - fitted(f))), 1e-10)
    res <- resid(f)
    SY <- crossprod(res * sqrt(z0[, g] * w)) / sum(z0[, g])
    expect_lt(rel_err(r$sigmaY[, , g], SY), 1e-10)
    expect_lt(rel_err(r$invsigmaY[, , g], solve(SY)), 1e-8)
    # covariates: mean weighted by z * w, scatter by z * w over n_g (VVV)
    wx <- vX[, g] + (1 - vX[, g]) / etaX[g]
    m <- colSums(iris_x * z0[, g] * wx) / sum(z0[, g] * wx)
    expect_lt(rel_err(r$mu[g, ], m), 1e-12)
    cx <- sweep(iris_x, 2, m)
    expect_lt(rel_err(r$sigma[, , g], crossprod(cx * sqrt(z0[, g] * wx)) / sum(z0[, g])), 1e-10)
    # alpha from z and the starting v; eta from the new parameters
    expect_equal(r$alphaY[g], sum(z0[, g] * vY[, g]) / sum(z0[, g]), tolerance = 1e-14)
    dY <- rowSums((res %*% solve(SY)) * res)
    e <- sum(z0[, g] * (1 - vY[, g]) * dY) / (2 * sum(z0[, g] * (1 - vY[, g])))
    expect_equal(r$etaY[g], max(e, 1.01), tolerance = 1e-10)
  }
  expect_equal(r$pi, colMeans(z0), tolerance = 1e-14)
})

test_that("K = 0, M = 0, q = 1 is the gaussian mixture of regressions that flexmix fits", {
  skip_if_not_installed("flexmix")
  suppressPackageStartupMessages(library(flexmix))
  sets <- list(faithful = list(x = faithful$eruptions, y = faithful$waiting),
               iris = list(x = iris$Petal.Length, y = iris$Sepal.Length),
               mtcars = list(x = mtcars$wt, y = mtcars$mpg))
  set.seed(1)
  ctl <- list(tolerance = 1e-14, iter.max = 5000, minprior = 0)
  for (s in names(sets)) {
    x <- sets[[s]]$x; y <- sets[[s]]$y; n <- length(y)
    z0 <- matrix(runif(n * 2), n, 2); z0 <- z0 / rowSums(z0)
    r <- fit_q(x, y, z0, cap = 5000L, eps = 1e-13)
    expect_lt(r$iter, 5000L)
    ml <- flexmix(y ~ x, k = 2, cluster = z0, model = ml_regression(), control = ctl)
    expect_lt(abs(r$llik - ml@logLik) / abs(ml@logLik), 1e-9, label = s)
    o <- order(r$B[1, 1, ])
    cf <- parameters(ml)
    expect_lt(rel_err(matrix(r$B, 2)[, o], cf[c("coef.(Intercept)", "coef.x"), order(cf[1, ])]),
              1e-5, label = s)
    # FLXMRglm's df-corrected variance is not the maximum: its log-likelihood
    # is slightly lower, by O(1/n_g).
    glm <- flexmix(y ~ x, k = 2, cluster = z0, model = FLXMRglm(), control = ctl)
    expect_gte(r$llik, glm@logLik)
    expect_lt((r$llik - glm@logLik) / abs(glm@logLik), 1e-3, label = s)
  }
})

test_that("every flag combination runs and the ECM log-likelihood never decreases", {
  x <- iris_x; y <- iris_y[, 1, drop = FALSE]; n <- nrow(x)
  u <- scale(cbind(x, y))
  z0 <- hard_z(kmeans(u, centers = u[c(1, 51, 101), ])$cluster)
  runs <- list()
  for (K in 0:1) for (L in 0:1) for (M in 0:1) {
    key <- sprintf("K%dL%dM%d", K, L, M)
    ll <- sapply(1:15, function(k)
      fit_q(x, y, z0, K = K, L = L, M = M, cap = k, eps = -1, vX = 0.95, vY = 0.95,
            etaX = 2, etaY = 2)$llik)
    expect_true(all(is.finite(ll)), label = key)
    expect_true(all(diff(ll) >= -1e-9 * abs(ll[-1])), label = key)
    full <- fit_q(x, y, z0, K = K, L = L, M = M, cap = 300L, eps = 1e-8, vX = 0.95,
                  vY = 0.95, etaX = 2, etaY = 2)
    expect_gte(full$llik, ll[15] - 1e-9 * abs(ll[15]))
    expect_equal(rowSums(full$z), rep(1, n), tolerance = 1e-12)
    runs[[key]] <- full
  }
  # The covariates-contaminated flag matters only when the covariates are modelled.
  expect_identical(runs$K0L0M0[c("z", "B", "llik")], runs$K0L1M0[c("z", "B", "llik")])
  expect_identical(runs$K0L0M1[c("z", "B", "llik")], runs$K0L1M1[c("z", "B", "llik")])
})

# Two regressions on two covariates; 10% of each component drawn with every
# covariance inflated by eta.
simulate_cn <- function(seed, n = 1000, eta = 20) {
  set.seed(seed)
  cls <- rep(1:2, each = n / 2)
  bad <- logical(n)
  bad[c(sample(1:(n / 2), n / 20), sample((n / 2 + 1):n, n / 20))] <- TRUE
  mu <- rbind(c(0, 0), c(6, 6))
  x <- matrix(rnorm(n * 2), n, 2) * ifelse(bad, sqrt(eta), 1) + mu[cls, ]
  beta <- rbind(c(1, 2, -1), c(-2, 0.5, 1))
  y <- beta[cls, 1] + rowSums(x * beta[cls, 2:3]) +
    rnorm(n) * ifelse(bad, sqrt(eta), 1) * 0.5
  list(x = x, y = y, cls = cls, bad = bad, beta = beta,
       z0 = hard_z(kmeans(x, mu)$cluster))
}

test_that("simulated 10% inflated points: alpha and eta recovered, bad points flagged", {
  s <- simulate_cn(42); n <- length(s$y)
  r <- fit_q(s$x, s$y, s$z0, K = 1L, L = 1L, M = 1L, cap = 2000L, eps = 1e-8,
             etaX = 2, etaY = 2)
  expect_lt(r$iter, 2000L)
  expect_gt(mean(r$cls == s$cls), 0.98)
  expect_lt(max(abs(c(r$alphaX, r$alphaY) - 0.9)), 0.04)
  expect_true(all(c(r$etaX, r$etaY) > 12 & c(r$etaX, r$etaY) < 35))
  expect_lt(max(abs(matrix(r$B, 3) - t(s$beta))), 0.15)
  v <- cbind(r$vX[cbind(1:n, r$cls)], r$vY[cbind(1:n, r$cls)])
  flag <- v[, 1] < 0.5 | v[, 2] < 0.5
  expect_gt(mean(s$bad[flag]), 0.9)   # precision
  expect_gt(mean(flag[s$bad]), 0.8)   # recall
})

test_that("a gross outlier leaves the fit finite and is flagged as a bad point", {
  s <- simulate_cn(42); n <- length(s$y)
  x <- rbind(s$x, c(3, 3) + 1e4 * c(1, -1))   # some 1e4 standard deviations away
  y <- c(s$y, 1.5e4)
  z0 <- rbind(s$z0, c(0.5, 0.5))
  r <- fit_q(x, y, z0, K = 1L, L = 1L, M = 1L, cap = 2000L, eps = 1e-8, etaX = 2, etaY = 2)
  expect_true(all(is.finite(unlist(r[c("z", "mu", "sigma", "invsigma", "B", "sigmaY",
                                       "invsigmaY", "fitted", "vX", "vY", "etaX", "etaY",
                                       "alphaX", "alphaY", "llik", "llikX")]))))
  expect_equal(rowSums(r$z), rep(1, n + 1), tolerance = 1e-12)
  expect_lt(r$vX[n + 1, r$cls[n + 1]], 0.5)
  expect_gt(mean(r$cls[1:n] == s$cls), 0.95)
  ll <- eval_c("RllikelihoodC", x, r$mu, r$invsigma, r$etaX, r$alphaX, r$pi)
  expect_equal(ll, r$llikX, tolerance = 1e-12)
  expect_identical(eval_c("RestepC", x, r$mu, r$invsigma, r$etaX, r$alphaX, r$pi)[n + 1],
                   r$cls[n + 1])
})

test_that("RllikelihoodC reproduces the covariate log-likelihood of a contaminated fit", {
  skip_if_not_installed("mclust")
  X <- as.matrix(mclust::banknote[, -1]); n <- nrow(X)
  z0 <- hard_z(mclust::banknote$Status)
  for (model in c("VVV", "EEE")) {
    r <- fit_q(X, matrix(0, n, 0), z0, K = 1L, L = 1L, model = model, cap = 500L,
               etaX = 2)
    ll <- eval_c("RllikelihoodC", X, r$mu, r$invsigma, r$etaX, r$alphaX, r$pi)
    expect_lt(abs(ll - r$llikX) / abs(r$llikX), 1e-12, label = model)
    # no labels and no responses: the monitored log-likelihood is the covariate one
    expect_identical(r$llik, r$llikX)
    # the final E-step used these very parameters
    expect_identical(eval_c("RestepC", X, r$mu, r$invsigma, r$etaX, r$alphaX, r$pi), r$cls)
  }
})

test_that("with every alpha at 1 the contaminated entries are the Gaussian ones", {
  skip_if_not_installed("mclust")
  # setosa's density underflows under the other species: the references work
  # in log space too
  X <- as.matrix(iris[, 1:4]); sp <- iris$Species; G <- 3L
  mu <- t(sapply(levels(sp), function(s) colMeans(X[sp == s, ])))
  S <- lapply(levels(sp), function(s) cov(X[sp == s, ]))
  P <- flat_blocks(lapply(S, solve))
  pr <- c(0.2, 0.5, 0.3); eta <- c(3, 10, 1.5)
  lt <- sapply(1:G, function(g) log(pr[g]) + mclust::dmvnorm(X, mu[g, ], S[[g]], log = TRUE))
  top <- apply(lt, 1, max)
  llc <- eval_c("RllikelihoodC", X, mu, P, eta, rep(1, G), pr)
  clc <- eval_c("RestepC", X, mu, P, eta, rep(1, G), pr)
  expect_equal(llc, sum(top + log(rowSums(exp(lt - top)))), tolerance = 1e-12)
  expect_identical(clc, max.col(lt, "first"))
  expect_equal(llc, eval_u("RllikelihoodU", X, mu, P, pr), tolerance = 1e-13)
  expect_identical(clc, eval_u("RestepU", X, mu, P, pr))
  # eta = 1 makes the bad part the good one
  expect_equal(eval_c("RllikelihoodC", X, mu, P, rep(1, G), c(0.3, 0.6, 0.9), pr), llc,
               tolerance = 1e-13)
  # the worked example: log(0.5 N(0; 0, 1) + 0.5 N(0; 0, 4))
  expect_equal(eval_c("RllikelihoodC", 0, 0, 1, 4, 0.5, 1), log(0.75 / sqrt(2 * pi)),
               tolerance = 1e-15)
})

test_that("settings and flags: covariates not modelled, alpha held or bounded, no bad points", {
  x <- iris_x; y <- iris_y[, 1, drop = FALSE]; n <- nrow(x); G <- 3
  z0 <- hard_z(iris$Species)
  # K != 1: the covariate part is left as passed in, its log-likelihood is 0 and
  # its covariance outputs are NaN
  for (K in c(0L, 2L)) {
    r <- fit_q(x, y, z0, K = K, L = 1L, M = 1L, cap = 50L, vX = 0.7, etaX = 3,
               alphaX = 0.6, mu = 1:6)
    expect_identical(r$mu, matrix(as.double(1:6), 3))
    expect_identical(r$vX, matrix(0.7, n, G))
    expect_identical(c(r$etaX, r$alphaX), rep(c(3, 0.6), each = G))
    expect_identical(r$llikX, 0)
    expect_true(all(is.nan(c(r$sigma, r$invsigma))))
  }
  # a hold marker of -1 keeps the alphas supplied, in every iteration
  r <- fit_q(x, y, z0, K = 1L, L = 1L, M = 1L, cap = 30L, alphaX = c(0.8, 0.7, 0.6),
             alphaY = c(0.55, 0.65, 0.75), holdX = -1, holdY = c(-1, 5))
  expect_identical(c(r$alphaX, r$alphaY), c(0.8, 0.7, 0.6, 0.55, 0.65, 0.75))
  # lower bounds above the data's ratio are the alphas
  r <- fit_q(x, y, z0, K = 1L, L = 1L, M = 1L, cap = 1L, vX = 0.5, vY = 0.5,
             lowerX = 0.7, lowerY = c(0.4, 0.6, 0.8))
  expect_identical(c(r$alphaX, r$alphaY), c(rep(0.7, 3), 0.5, 0.6, 0.8))
  # no bad points (v = 1): alpha = 1, eta at its floor 1.01, and the fit is the
  # uncontaminated one
  r1 <- fit_q(x, y, z0, K = 1L, L = 1L, M = 1L, cap = 40L, vX = 1, vY = 1, etaX = 5, etaY = 5)
  r0 <- fit_q(x, y, z0, K = 1L, L = 0L, M = 0L, cap = 40L)
  expect_identical(c(r1$alphaX, r1$alphaY), rep(1, 6))
  expect_identical(c(r1$etaX, r1$etaY), rep(1.01, 6))
  expect_identical(r1[c("z", "B", "mu", "sigma", "llik", "llikX", "iter")],
                   r0[c("z", "B", "mu", "sigma", "llik", "llikX", "iter")])
})

test_that("iteration rules: G = 1, caps below 1", {
  x <- iris_x[1:50, ]; y <- iris_y[1:50, 1, drop = FALSE]; n <- 50
  z1 <- matrix(1, n, 1)
  r <- fit_q(x, y, z1, K = 1L, cap = 100L)
  expect_identical(r$iter, 1L)
  expect_identical(r$z, z1)
  expect_identical(r$cls, rep(1L, n))
  # a contaminated part needs the iterations: alpha and eta after one update
  # are not the fit
  for (flags in list(c(1L, 1L, 0L), c(0L, 0L, 1L), c(1L, 1L, 1L))) {
    r <- fit_q(x, y, z1, K = flags[1], L = flags[2], M = flags[3], cap = 5000L, eps = 1e-8,
               etaX = 3, etaY = 3, vX = 0.8, vY = 0.8, lowerX = 0, lowerY = 0)
    expect_gt(r$iter, 2L)
    expect_lt(r$iter, 5000L)
    one <- fit_q(x, y, z1, K = flags[1], L = flags[2], M = flags[3], cap = 1L,
                 etaX = 3, etaY = 3, vX = 0.8, vY = 0.8, lowerX = 0, lowerY = 0)
    expect_gt(r$llik, one$llik)
  }
  for (cap in c(0L, -3L)) {
    r <- fit_q(x, y, hard_z(rep(1:2, 25)), K = 1L, L = 1L, M = 1L, cap = cap)
    expect_identical(r$iter, 1L)
  }
})

test_that("known labels enter only the log-likelihood, with 0 log 0 = 0", {
  skip_if_not_installed("mclust")
  x <- faithful$eruptions; y <- faithful$waiting; n <- length(y)
  set.seed(5)
  z0 <- matrix(runif(2 * n), n, 2); z0 <- z0 / rowSums(z0)
  lab <- integer(n); lab[1:40] <- rep(c(1L, 2L, -7L, 99L), 10)
  a <- fit_q(x, y, z0, cap = 25L, eps = -1)
  b <- fit_q(x, y, z0, cap = 25L, eps = -1, labels = lab)
  expect_identical(a[c("z", "B", "sigmaY", "pi", "cls")], b[c("z", "B", "sigmaY", "pi", "cls")])
  # the monitored log-likelihood: complete-data terms for labelled rows, with
  # the memberships the last M-step used
  zm <- fit_q(x, y, z0, cap = 24L, eps = -1)$z
  lt <- sapply(1:2, function(g) log(b$pi[g]) + dnorm(y, b$fitted[, 1, g], sqrt(b$sigmaY[, , g]), log = TRUE))
  lb <- lab != 0
  ref <- sum(log(rowSums(exp(lt[!lb, ])))) + sum(zm[lb, ] * lt[lb, ])
  expect_equal(b$llik, ref, tolerance = 1e-12)
  expect_false(isTRUE(all.equal(a$llik, b$llik)))
  # Well-separated groups, every row labelled with an exact indicator row: the
  # other component's density underflows to 0 and still the log-likelihood is
  # finite and the fit converges.
  set.seed(6)
  g <- rep(1:2, each = 60)
  xs <- rnorm(120) + 200 * (g - 1); ys <- 1 + 2 * xs + rnorm(120) * (1 + 1000 * (g - 1))
  r <- fit_q(xs, ys, hard_z(g), K = 1L, labels = g, cap = 200L)
  expect_true(is.finite(r$llik))
  expect_lt(r$iter, 200L)
})

test_that("no covariates (p = 0) and no responses (q = 0)", {
  skip_if_not_installed("mclust")
  y <- iris_y; n <- nrow(y); G <- 3
  set.seed(8)
  z0 <- matrix(runif(n * G), n, G); z0 <- z0 / rowSums(z0)
  none <- matrix(0, n, 0)
  # p = 0: each regression is the weighted mean of y
  for (K in 0:1) {
    r <- fit_q(none, y, z0, K = K, L = 1L, cap = 1L)
    expect_lt(rel_err(t(matrix(r$B, 2)), crossprod(z0, y) / colSums(z0)), 1e-13)
    expect_true(is.finite(r$llik))
  }
  # q = 0: every response density is 1, and K = 1, L = 0 is the Gaussian
  # mixture of the covariates that loopU fits
  X <- as.matrix(iris[, 1:4])
  z1 <- hard_z(kmeans(X, X[c(1, 51, 101), ])$cluster)
  r <- fit_q(X, none, z1, K = 1L, cap = 1000L, eps = 1e-10)
  expect_identical(r$llik, r$llikX)
  expect_length(r$B, 0)
  capture.output(
    u <- .C("loopU", n, 4L, 3L, z = as.double(z1), sigma = double(48), invsigma = double(48),
            mu = double(12), 1e-8, 100L, as.double(X), integer(n), "VVV", 1000L, 1e-10,
            pi = double(3), iter = 0L, llik = 0, finalllik = 0, cls = integer(n),
            PACKAGE = "tavolin"))
  expect_identical(r$iter, u$iter)
  expect_lt(rel_err(r$mu, u$mu), 1e-10)
  expect_lt(rel_err(r$sigma, u$sigma), 1e-10)
  expect_equal(r$llikX, u$finalllik, tolerance = 1e-12)
  expect_identical(r$cls, u$cls)
  # q = 0 with the covariates contaminated: a robust clustering of x alone
  rc <- fit_q(X, none, z1, K = 1L, L = 1L, M = 1L, cap = 1000L, eps = 1e-8, etaX = 2)
  expect_true(all(is.finite(c(rc$z, rc$mu, rc$sigma, rc$etaX, rc$alphaX, rc$llik))))
  expect_identical(rc$etaY, rep(1.01, 3))
  expect_identical(rc$llik, rc$llikX)
  expect_gt(mean(rc$cls == as.integer(iris$Species)), 0.9)
})

test_that("q = 0, K = 1, L = 0 fits every covariance structure as loopU does", {
  X <- as.matrix(iris[, 1:4]); n <- nrow(X)
  z1 <- hard_z(kmeans(X, X[c(1, 51, 101), ])$cluster)
  iterative <- c("VEI", "VEV", "EVE", "VVE", "VEE")
  for (m in c("EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV", "VEV", "VVV", "EVE",
              "VVE", "VEE", "EVV")) {
    r <- fit_q(X, matrix(0, n, 0), z1, K = 1L, cap = 1000L, eps = 1e-10, model = m,
               tol = 1e-12, maxit = 1000L)
    capture.output(
      u <- .C("loopU", n, 4L, 3L, z = as.double(z1), sigma = double(48), invsigma = double(48),
              mu = double(12), 1e-12, 1000L, as.double(X), integer(n), m, 1000L, 1e-10,
              pi = double(3), iter = 0L, llik = 0, finalllik = 0, cls = integer(n),
              PACKAGE = "tavolin"))
    tol <- if (m %in% iterative) 1e-6 else 1e-10
    expect_lt(r$iter, 1000L)
    expect_lt(abs(r$llikX - u$finalllik) / abs(u$finalllik), tol / 100, label = m)
    expect_lt(rel_err(r$sigma, u$sigma), tol, label = m)
    expect_lt(rel_err(r$mu, u$mu), tol, label = m)
  }
})

# ---- the search's policy at parameter bounds --------------------------------

# 194 rows of two groups and 6 gross outliers in 5 variables.
bound_data <- function() {
  set.seed(1)
  rbind(matrix(rnorm(97 * 5), 97), matrix(rnorm(97 * 5, 3), 97),
        matrix(rnorm(6 * 5), 6) + sample(c(-1, 1), 30, TRUE) * 25)
}

test_that("a search whose cells all end at alpha's bound returns its best fit with a warning", {
  x <- bound_data()
  for (G in c(1L, 4L)) {
    warned <- character()
    fit <- withCallingHandlers(
      tavolin::tv_cluster(x, G = G, models = "EEV", contamination = TRUE, verbose = FALSE,
                          control = tavolin::tv_control(alpha_lower = 0.98)),
      warning = function(w) {
        warned <<- c(warned, class(w)[1])
        invokeRestart("muffleWarning")
      })
    expect_identical(fit$status, "alpha at bound")
    expect_false(fit$converged)
    expect_true(is.finite(fit$loglik))
    expect_true(any(abs(fit$parameters$alpha - 0.98) < 1e-9))
    expect_true("tv_warning_fallback" %in% warned)
    expect_equal(fit$bic, -2 * fit$loglik + fit$df * log(nrow(x)))
  }
  # beside clean cells, a cell at the bound is not selected
  fit <- suppressWarnings(tavolin::tv_cluster(x, G = 1:2, models = c("EEV", "VVV"),
                                              contamination = c(FALSE, TRUE), verbose = FALSE,
                                              control = tavolin::tv_control(alpha_lower = 0.98)))
  expect_identical(fit$status, "converged")
})

test_that("print and summary say when bad points describe heavy tails", {
  # 70% of the rows from N(0, I), 30% from N(0, 9 I): a heavy-tailed shape
  set.seed(2)
  heavy <- matrix(stats::rnorm(600, sd = rep(c(1, 3), c(420, 180))), 300, byrow = TRUE)
  fit <- suppressWarnings(tavolin::tv_cluster(heavy, G = 1, models = "VVV",
                                              contamination = TRUE, verbose = FALSE))
  expect_identical(fit$status, "converged")
  expect_lt(fit$parameters$alpha, 0.8)
  expect_output(print(fit), "heavy tails")
  expect_output(print(summary(fit)), "heavy tails")
  # a few gross outliers of normal data: alpha near 1, no such note
  x <- bound_data()[c(1:97, 195:200), ]
  fit <- suppressWarnings(tavolin::tv_cluster(x, G = 1, models = "VVV",
                                              contamination = TRUE, verbose = FALSE))
  expect_gt(fit$parameters$alpha, 0.9)
  expect_false(any(grepl("heavy tails", capture.output(print(fit)))))
})

test_that("contaminated cells that cannot reach the best Gaussian cell are not pursued", {
  x <- as.matrix(iris[, 1:4])
  set.seed(1)
  msg <- NULL
  fit <- withCallingHandlers(
    tavolin::tv_cluster(x, G = 1:4, models = c("EII", "VVV"), contamination = c(FALSE, TRUE),
                        verbose = FALSE),
    warning = function(w) { msg <<- c(msg, conditionMessage(w)); invokeRestart("muffleWarning") })
  s <- fit$search
  skipped <- s$status == "not pursued"
  expect_true(any(skipped))
  expect_true(all(s$contamination[skipped]))
  expect_true(all(is.na(s$bic[skipped])))
  # each one's BIC, where it stopped, is beyond the best Gaussian cell's
  expect_true(all(-2 * s$loglik[skipped] + s$df[skipped] * log(150) > min(s$bic, na.rm = TRUE)))
  expect_false(any(grepl("not pursued", msg)))
  expect_identical(fit$status, "converged")
  # without Gaussian cells to compare with, every cell is fitted
  set.seed(1)
  alone <- suppressWarnings(tavolin::tv_cluster(x, G = 1:2, models = "VVV",
                                                contamination = TRUE, verbose = FALSE))
  expect_false(any(alone$search$status == "not pursued"))
})
