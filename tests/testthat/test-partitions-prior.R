# Partitioned mixtures of regressions under the conjugate prior, against the
# prior fits of one process.

skip_if_not_installed("parallel")

rel <- function(a, b) max(abs(a - b)) / max(abs(b))

cl <- parallel::makeCluster(2L, type = "PSOCK")

n <- 240L
list2env(two_regression_regimes(n), environment())
w <- sample(0:3, n, TRUE)
df <- data.frame(x, y = y, w = w)
parts <- tv_partitions(cl, list(df[1:110, ], df[111:n, ]))

# the same parameters of two regression fits, to `tol` relative
same_regression <- function(a, b, modelled, tol, info) {
  expect_lt(abs(a$loglik / b$loglik - 1), tol, label = info)
  expect_lt(rel(a$parameters$coefficients, b$parameters$coefficients), tol, label = info)
  expect_lt(rel(a$parameters$sigma_y, b$parameters$sigma_y), tol, label = info)
  expect_lt(rel(a$parameters$pro, b$parameters$pro), tol, label = info)
  if (modelled) {
    expect_lt(rel(a$parameters$mean, b$parameters$mean), tol, label = info)
    expect_lt(rel(a$parameters$sigma, b$parameters$sigma), tol, label = info)
  }
}

test_that("the partitioned prior fit is the one-process prior fit, iteration by iteration", {
  # one process's EM of the cell from z0 (no acceleration), k M-steps
  one_process <- function(cov, m, k, w) {
    des <- list(y = matrix(y), X = x, covariates = cov, weights = w, prior = tv_prior())
    tavolin:::tv_glm_em(des, z0, m, NULL, tv_control(), 1e-300, k, accelerate = FALSE)
  }
  cases <- rbind(expand.grid(covariates = "modelled", model = c("VVV", "EEE", "VII", "EVI", "VEV"),
                             weighted = FALSE, stringsAsFactors = FALSE),
                 data.frame(covariates = c("modelled", "fixed", "fixed"),
                            model = c("EEE", "VVV", "VVV"), weighted = c(TRUE, FALSE, TRUE)))
  k <- 9L
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(cs$covariates, cs$model, if (cs$weighted) "weighted")
    f <- suppressWarnings(tv_fit_partitioned_mixreg(
      parts, y ~ a + b, G = 2L, covariates = cs$covariates, models = cs$model, start = z0,
      weights = if (cs$weighted) "w", prior = tv_prior(),
      control = tv_control(itmax = k, rel_tol = 1e-300)))
    r <- one_process(cs$covariates, cs$model, k, if (cs$weighted) w)
    expect_equal(f$iterations, r$iterations, info = info)
    same_regression(f, r, cs$covariates == "modelled", 1e-10, info)
  }
})

test_that("tv_mixreg() fits partitions under the prior as it fits the rows", {
  ctl <- tv_control(rel_tol = 1e-14, search_tol = 1e-14)
  # (with fixed covariates, weighted rows too: their one-process fit once
  # failed on its own parameters)
  for (cov in c("modelled", "fixed")) {
    wt <- if (cov == "fixed") w
    f1 <- tv_mixreg(y ~ a + b, data = df, G = 2L, models = "VVV", covariates = cov,
                    start = z0, weights = wt, prior = tv_prior(), control = ctl,
                    verbose = FALSE)
    fp <- tv_mixreg(y ~ a + b, data = parts, G = 2L, models = "VVV", covariates = cov,
                    start = z0, weights = if (!is.null(wt)) "w", prior = tv_prior(),
                    control = ctl, verbose = FALSE)
    f0 <- tv_mixreg(y ~ a + b, data = parts, G = 2L, models = "VVV", covariates = cov,
                    start = z0, weights = if (!is.null(wt)) "w", control = ctl,
                    verbose = FALSE)
    # converged apart (plain EM against the accelerated one)
    same_regression(fp, f1, cov == "modelled", 1e-10, cov)
    expect_lt(abs(fp$bic / f1$bic - 1), 1e-10, label = cov)
    expect_identical(fp$df, f1$df)
    # the prior moves the error variances
    expect_gt(rel(f0$parameters$sigma_y, fp$parameters$sigma_y), 1e-3, label = cov)
    expect_s3_class(fp$prior, "tv_prior")
    expect_match(capture.output(summary(fp)), "posterior mode", all = FALSE)
  }
  # one component: the prior's values from all rows' moments make the same
  # closed-form fit; a search from the sample's starts runs under the prior
  for (cov in c("modelled", "fixed")) {
    f1 <- tv_mixreg(y ~ a + b, data = df, G = 1L, models = "VEV", covariates = cov,
                    weights = w, prior = tv_prior(), verbose = FALSE)
    fs <- tv_mixreg(y ~ a + b, data = parts, G = 1:2, models = "VEV", covariates = cov,
                    weights = "w", prior = tv_prior(), verbose = FALSE)
    expect_true(all(fs$search$status == "converged"), label = cov)
    expect_lt(abs(fs$search$loglik[fs$search$G == 1L] / f1$loglik - 1), 1e-12, label = cov)
  }
})

test_that("the partitioned regression fits refuse a prior they cannot take", {
  fit <- function(...) tv_fit_partitioned_mixreg(parts, y ~ a + b, G = 2L, start = z0, ...)
  cases <- list(
    list(args = list(prior = list(strength = 0.01)), msg = "made by tv_prior"),
    list(args = list(prior = tv_prior(location = 0)), msg = "one value per variable"),
    list(args = list(prior = tv_prior(spread = 2), covariates = "fixed"),
         msg = "error covariances only"))
  for (cs in cases)
    expect_error(do.call(fit, cs$args), cs$msg, class = "tv_error_argument")
})

test_that("partitioned contaminated regressions under the prior are the one-process fit", {
  yc <- y
  yc[1:5] <- yc[1:5] + 12
  cd <- data.frame(x, y = yc, w = w)
  cparts <- tv_partitions(cl, list(cd[1:110, ], cd[111:n, ]))
  k <- 9L
  cases <- data.frame(covariates = c("modelled", "modelled", "modelled", "fixed", "modelled"),
                      contamination = c("y", "x", "both", "y", "both"),
                      model = c("VVV", "EEE", "VII", "VVV", "VVV"),
                      weighted = c(FALSE, FALSE, FALSE, FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(cs$covariates, cs$contamination, cs$model, if (cs$weighted) "weighted")
    modelled <- cs$covariates == "modelled"
    wt <- if (cs$weighted) w
    des <- list(X = x, y = matrix(yc), covariates = "modelled", prior = tv_prior(), weights = wt)
    f <- suppressWarnings(tv_fit_partitioned_mixreg(
      cparts, y ~ a + b, G = 2L, covariates = cs$covariates, models = cs$model,
      contamination = cs$contamination, start = z0, prior = tv_prior(),
      weights = if (cs$weighted) "w", control = tv_control(itmax = k, rel_tol = 1e-300)))
    r <- tv_cn_fit(x, yc, z0, cs$model, model_x = modelled,
                   contaminate_x = cs$contamination %in% c("x", "both"),
                   contaminate_y = cs$contamination %in% c("y", "both"),
                   prior = if (modelled) tv_prior(), weights = wt,
                   prior_y = tavolin:::tv_mixreg_prior_y(des, 2L), itmax = k, eps = 1e-300,
                   quiet = TRUE)
    expect_equal(f$iterations, r$iterations, info = info)
    if (modelled) r$mean <- t(r$mean)
    same_regression(f, list(loglik = r$loglik, parameters = r), modelled, 1e-10, info)
    for (a in c("eta_x", "alpha_x", "eta_y", "alpha_y"))
      if (!is.null(r[[a]])) expect_lt(rel(f$parameters[[a]], r[[a]]), 1e-10, label = info)
  }
})

parallel::stopCluster(cl)
