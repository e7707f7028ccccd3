# Weighted rows and the prior in mixtures of regressions: integer weights
# fit as the repeated rows, the prior's covariates' part as the Gaussian
# fit's, and the arguments' checks.

# Two regimes with a normal and a count response, the normal lines well
# apart over the range of x (so that the fits converge to many digits).
weighted_regimes <- function(n = 90, seed = 3) {
  set.seed(seed)
  g <- rep(1:2, length.out = n)
  x <- rnorm(n, ifelse(g == 1, 0, 6))
  data.frame(x = x, y = ifelse(g == 1, 1 + 2 * x, 10 + 1.5 * x) + rnorm(n, sd = 0.5),
             count = rpois(n, exp(ifelse(g == 1, 0.5 + 0.4 * x, 3 - 0.2 * x))), g = g)
}

rel_diff <- function(a, b) max(abs(a - b) / pmax(1, abs(b)))

test_that("integer weights fit as the rows repeated that many times", {
  d <- weighted_regimes()
  w <- rep(c(0, 1, 2, 3), length.out = nrow(d))
  idx <- rep(seq_len(nrow(d)), w)
  ctl <- tv_control(rel_tol = 1e-15, search_tol = 1e-15, itmax = 5000L)
  fields <- c("pro", "coefficients", "sigma_y", "mean", "sigma")
  cases <- expand.grid(covariates = c("fixed", "modelled"), family = c("gaussian", "poisson"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    f <- if (cs$family == "gaussian") y ~ x else count ~ x
    a <- tv_mixreg(f, d, G = 2, covariates = cs$covariates, family = cs$family,
                   models = "VVV", weights = w, start = d$g, control = ctl, verbose = FALSE)
    b <- tv_mixreg(f, d[idx, ], G = 2, covariates = cs$covariates, family = cs$family,
                   models = "VVV", start = d$g[idx], control = ctl, verbose = FALSE)
    info <- paste(cs$covariates, cs$family)
    expect_equal(a$status, "converged", info = info)
    for (k in fields)
      if (!is.null(b$parameters[[k]]))
        expect_lt(rel_diff(a$parameters[[k]], b$parameters[[k]]), 1e-10, label = paste(info, k))
    expect_lt(abs(a$loglik - b$loglik) / abs(b$loglik), 1e-10, label = info)
    expect_identical(a$df, b$df, info = info)
    expect_lt(abs(a$bic - b$bic) / abs(b$bic), 1e-10, label = info)
    expect_equal(a$n, nrow(d), info = info)
    # Rows of weight 0 are classified all the same.
    expect_equal(a$classification[w == 0], d$g[w == 0], info = info)
  }
})

test_that("contaminated cells with integer weights fit as the repeated rows", {
  d <- weighted_regimes()
  d$y[c(2, 7, 11)] <- d$y[c(2, 7, 11)] + c(25, -30, 20)
  d$x[c(5, 9)] <- d$x[c(5, 9)] + 15
  w <- rep(c(0, 1, 2, 3), length.out = nrow(d))
  w[c(2, 7, 11, 5, 9)] <- 1
  idx <- rep(seq_len(nrow(d)), w)
  ctl <- tv_control(rel_tol = 1e-15, search_tol = 1e-15, itmax = 5000L)
  cases <- data.frame(covariates = c("modelled", "modelled", "modelled", "fixed"),
                      contamination = c("y", "x", "both", "y"), prior = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(cs$covariates, cs$contamination, if (cs$prior) "prior")
    fit <- function(data, ...)
      tv_mixreg(y ~ x, data, G = 2, covariates = cs$covariates, models = "VVV",
                contamination = cs$contamination, prior = if (cs$prior) tv_prior(),
                control = ctl, verbose = FALSE, ...)
    a <- fit(d, weights = w, start = d$g)
    b <- fit(d[idx, ], start = d$g[idx])
    expect_equal(a$status, "converged", info = info)
    expect_lt(abs(a$loglik - b$loglik) / abs(b$loglik), 1e-10, label = info)
    expect_identical(a$df, b$df, info = info)
    expect_lt(abs(a$bic - b$bic) / abs(b$bic), 1e-10, label = info)
    expect_lt(max(abs(a$search$icl - b$search$icl) / abs(b$search$icl)), 1e-8, label = info)
    # the same components, in either order (the inflations of a few gross
    # outliers are weakly determined: to 1e-3)
    k <- if (rel_diff(a$parameters$coefficients, b$parameters$coefficients) < 1e-3) 1:2 else 2:1
    for (f in c("pro", "eta_x", "eta_y", "alpha_x", "alpha_y"))
      if (!is.null(b$parameters[[f]]))
        expect_lt(rel_diff(a$parameters[[f]][k], b$parameters[[f]]),
                  if (f == "pro") 1e-6 else 1e-3, label = paste(info, f))
    expect_lt(rel_diff(a$parameters$coefficients[, , k, drop = FALSE], b$parameters$coefficients), 1e-6,
              label = info)
    # the rows' posteriors and outlier flags those of their copies; rows of
    # weight 0 are classified too
    expect_lt(max(abs(a$z[idx, k] - b$z)), 1e-6, label = info)
    expect_identical(as.character(a$outlier[idx]), as.character(b$outlier), info = info)
    expect_false(anyNA(a$classification))
  }
})

test_that("integer weights search as the repeated rows: same starts, cells and selection", {
  # The default start portfolio draws on the repeated rows, so from one seed
  # the weighted and the repeated data reach the same maxima in every cell.
  d <- weighted_regimes()
  w <- rep(c(0, 1, 2, 3), length.out = nrow(d))
  idx <- rep(seq_len(nrow(d)), w)
  ctl <- tv_control(rel_tol = 1e-14, search_tol = 1e-14, itmax = 5000L)
  cases <- data.frame(covariates = c("modelled", "fixed", "fixed"),
                      family = c("gaussian", "gaussian", "poisson"),
                      models = c("VVV", NA, NA), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    f <- if (cs$family == "gaussian") y ~ x else count ~ x
    fit <- function(data, weights) {
      set.seed(7)
      suppressWarnings(tv_mixreg(f, data, G = 1:3, covariates = cs$covariates,
                                 family = cs$family, models = if (!is.na(cs$models)) cs$models,
                                 weights = weights, control = ctl, verbose = FALSE))
    }
    a <- fit(d, w)
    b <- fit(d[idx, ], NULL)
    info <- paste(cs$covariates, cs$family)
    expect_identical(c(a$G, a$model), c(b$G, b$model), info = info)
    expect_identical(a$search$status, b$search$status, info = info)
    expect_lt(max(abs(a$search$loglik - b$search$loglik) / abs(b$search$loglik)), 1e-10,
              label = info)
  }
})

test_that("the prior on modelled covariates: one component is the Gaussian fit's posterior mode", {
  d <- weighted_regimes()
  d$x2 <- d$x + rnorm(nrow(d))
  pr <- tv_prior()
  for (model in c("VVV", "EII", "VVI")) {
    fit <- tv_mixreg(y ~ x + x2, d, G = 1, models = model, prior = pr, verbose = FALSE)
    ref <- tv_cluster(d[c("x", "x2")], G = 1, models = model, prior = pr, verbose = FALSE)
    expect_equal(unname(fit$parameters$mean), unname(ref$parameters$mean), tolerance = 1e-8,
                 info = model)
    expect_equal(unname(fit$parameters$sigma), unname(ref$parameters$sigma), tolerance = 1e-8,
                 info = model)
    expect_equal(unname(drop(fit$coefficients)), unname(coef(lm(y ~ x + x2, d))),
                 tolerance = 1e-8, info = model)
  }
  # The error variance at its inverse-Wishart mode (q + 2 degrees of
  # freedom, the residual variance as scale), with either kind of covariates.
  for (cv in c("modelled", "fixed")) {
    fit <- tv_mixreg(y ~ x, d, G = 1, covariates = cv, prior = pr, verbose = FALSE)
    rss <- sum(residuals(lm(y ~ x, d))^2)
    n <- nrow(d)
    expect_equal(drop(fit$sigma_y), (rss / (n - 1) + rss) / (n + 3 + 1 + 1), tolerance = 1e-8,
                 info = cv)
  }
  # With G = 2 the prior shrinks the covariates' covariances but the fit
  # still finds the regimes.
  fit <- tv_mixreg(y ~ x, d, G = 2, models = "VVV", prior = pr, weights = rep(2, nrow(d)),
                   verbose = FALSE)
  expect_equal(fit$status, "converged")
  expect_gt(abs(sum(diag(table(fit$classification, d$g))) - nrow(d) / 2), 0.45 * nrow(d))
})

test_that("bad weights and unsupported combinations are errors naming the argument", {
  d <- weighted_regimes(40)
  n <- nrow(d)
  for (w in list(rep(-1, n), c(NA, rep(1, n - 1)), rep(0, n), rep(1, n - 1), "a"))
    expect_error(tv_mixreg(y ~ x, d, G = 1, weights = w, verbose = FALSE), "`weights`",
                 class = "tv_error")
  expect_error(tv_mixreg(count ~ x, d, G = 1, covariates = "fixed", prior = tv_prior(),
                         family = poisson(), verbose = FALSE), "`prior`.*modelled",
               class = "tv_error")
  expect_error(tv_mixreg(y ~ x, d, G = 1, covariates = "fixed", prior = tv_prior(spread = 2),
                         verbose = FALSE), "`prior`.*`spread`", class = "tv_error")
  expect_error(tv_mixreg(y ~ x, d, G = 1, prior = list(), verbose = FALSE), "`prior`",
               class = "tv_error")
})

test_that("the summary says the weights and the prior were used", {
  d <- weighted_regimes(40)
  fit <- tv_mixreg(y ~ x, d, G = 1, weights = rep(2, nrow(d)), prior = tv_prior(),
                   verbose = FALSE)
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("total weight 80", out)))
  expect_true(any(grepl("posterior mode", out)))
  expect_equal(fit$bic, -2 * fit$loglik + fit$df * log(80))
})

test_that("the bootstrap of a weighted fit refits with the rows' weights", {
  d <- weighted_regimes(60)
  # Weights that move the fit: the second regime's rows count ten times.
  w <- ifelse(d$g == 2, 10, 1)
  fit <- tv_mixreg(y ~ x, d, G = 2, covariates = "fixed", weights = w, start = d$g,
                   verbose = FALSE)
  set.seed(2)
  bt <- tv_bootstrap(fit, B = 20L)
  est <- bt$estimate[grep("^pro", names(bt$estimate))]
  reps <- bt$replicates[, names(est), drop = FALSE]
  expect_lt(max(abs(colMeans(reps, na.rm = TRUE) - est)), 0.05)
})
