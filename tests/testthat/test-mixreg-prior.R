# Contaminated mixtures of regressions under the conjugate prior: the prior
# on the covariates' means and good-point covariances and on the error
# covariances, against an M-step written here and against the normal-part
# fits under the same prior.

n <- 240L
list2env(two_regression_regimes(n), environment())
y[1:6] <- y[1:6] + 15
x[7:9, 1] <- x[7:9, 1] + 12
rel <- function(a, b) max(abs(a - b)) / max(abs(b))

# The prior's values as tv_mixreg() takes them for G components.
prior_of <- function(pr, G, modelled = TRUE) {
  des <- list(X = x, y = matrix(y), prior = pr, covariates = "modelled")
  list(x = if (modelled) tavolin:::tv_mixreg_prior_values(des, G),
       y = tavolin:::tv_mixreg_prior_y(des, G))
}

# log density of the prior at a fit's parameters (unrestricted covariances):
# a normal mean N(m, Sigma / kappa) with an inverse-Wishart covariance, and
# an inverse-Wishart error covariance, each up to its constant.
log_prior <- function(f, pv, py, modelled) {
  ldet <- function(S) as.numeric(determinant(S)$modulus)
  out <- 0
  for (k in seq_along(f$pro)) {
    Sy <- matrix(f$sigma_y[, , k], 1L)
    out <- out - (py$dof + 2) / 2 * ldet(Sy) - sum(diag(solve(Sy, py$scale))) / 2
    if (modelled) {
      d <- ncol(x)
      kappa <- pv[1L]; nu <- pv[2L]; m <- pv[3L + seq_len(d)]
      L <- matrix(pv[3L + d + seq_len(d * d)], d)
      S <- f$sigma[, , k]; e <- f$mean[k, ] - m
      out <- out - kappa / 2 * sum(e * solve(S, e)) - (nu + d + 2) / 2 * ldet(S) -
        sum(diag(solve(S, L))) / 2
    }
  }
  out
}

test_that("the prior's ECM raises the posterior every iteration and stops at its M-step", {
  pr <- tv_prior(strength = 0.5, spread = 0.5)
  cases <- data.frame(modelled = c(TRUE, TRUE, TRUE, FALSE), cx = c(FALSE, TRUE, TRUE, FALSE),
                      cy = c(TRUE, FALSE, TRUE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(c("fixed", "modelled")[cs$modelled + 1L], cs$cx, cs$cy)
    pp <- prior_of(pr, 2L, cs$modelled)
    fit <- function(k, eps = 1e-300)
      tv_cn_fit(x, y, z0, "VVV", model_x = cs$modelled, contaminate_x = cs$cx,
                contaminate_y = cs$cy, prior = if (cs$modelled) pr, prior_y = pp$y,
                itmax = k, eps = eps, quiet = TRUE)
    post <- vapply(1:25, function(k) {
      f <- fit(k)
      f$loglik + log_prior(f, pp$x, pp$y, cs$modelled)
    }, 0)
    expect_true(all(diff(post) > -1e-9 * abs(post[-1L])), label = info)
    # the converged fit is a fixed point of the M-step written out here
    f <- fit(5000L, 1e-13)
    w_y <- if (cs$cy) f$v_y + (1 - f$v_y) / rep(f$eta_y, each = n) else matrix(1, n, 2L)
    X1 <- cbind(1, x)
    for (k in 1:2) {
      a <- f$z[, k] * w_y[, k]
      b <- qr.coef(qr(X1 * sqrt(a)), y * sqrt(a))
      r <- y - X1 %*% b
      s_y <- (pp$y$scale + sum(a * r^2)) / (sum(f$z[, k]) + pp$y$dof + 2)
      expect_lt(rel(b, f$coefficients[, , k]), 1e-6, label = info)
      expect_lt(rel(s_y, f$sigma_y[, , k]), 1e-6, label = info)
      if (cs$cy) {
        bad <- f$z[, k] * (1 - f$v_y[, k])
        eta <- max(sum(bad * r^2) / s_y / sum(bad), 1.01)
        expect_lt(rel(eta, f$eta_y[k]), 1e-6, label = info)
      }
      if (cs$modelled) {
        w_x <- if (cs$cx) f$v_x[, k] + (1 - f$v_x[, k]) / f$eta_x[k] else 1
        u <- f$z[, k] * w_x
        d <- 2L
        kappa <- pp$x[1L]; nu <- pp$x[2L]; m <- pp$x[3L + 1:d]
        L <- matrix(pp$x[3L + d + 1:(d * d)], d)
        mu <- (colSums(u * x) + kappa * m) / (sum(u) + kappa)
        xc <- sweep(x, 2L, mu)
        S <- (L + crossprod(xc * u, xc) + kappa * tcrossprod(mu - m)) /
          (sum(f$z[, k]) + nu + d + 2)
        expect_lt(rel(mu, f$mean[k, ]), 1e-6, label = info)
        expect_lt(rel(S, f$sigma[, , k]), 1e-6, label = info)
      }
    }
  }
})

test_that("contaminated parts held normal under the prior fit as the normal parts do", {
  # alpha held at 1 and v = 1: the contaminated ECM is the normal EM, whose
  # prior fit runs in R; iteration by iteration from the same start
  pr <- tv_prior()
  for (model in c("VVV", "EEE", "VII", "EVI")) for (cov in c("modelled", "fixed")) {
    if (cov == "fixed" && model != "VVV") next
    info <- paste(model, cov)
    modelled <- cov == "modelled"
    des <- list(y = matrix(y), X = x, covariates = cov, prior = pr)
    r <- tavolin:::tv_glm_em(des, z0, model, NULL, tv_control(), 1e-300, 8L, accelerate = FALSE)
    f <- tv_cn_fit(x, y, z0, model, model_x = modelled, contaminate_x = modelled,
                   contaminate_y = TRUE, alpha_x = 1, lower_x = 1, v_x = 1, alpha_y = 1,
                   lower_y = 1, v_y = 1, prior = if (modelled) pr,
                   prior_y = prior_of(pr, 2L)$y, itmax = 8L, eps = 1e-300, quiet = TRUE)
    expect_lt(abs(f$loglik / r$loglik - 1), 1e-10, label = info)
    expect_lt(rel(f$sigma_y, r$parameters$sigma_y), 1e-10, label = info)
    expect_lt(rel(f$coefficients, r$parameters$coefficients), 1e-10, label = info)
    if (modelled) expect_lt(rel(f$sigma, r$parameters$sigma), 1e-10, label = info)
  }
})

test_that("tv_mixreg() fits contaminated cells under the prior and the prior moves them", {
  df <- data.frame(x, y = y)
  for (cont in c("y", "both")) {
    pr <- tv_prior(strength = 1, spread = 4)
    f <- tv_mixreg(y ~ a + b, df, G = 2L, models = "VVV", contamination = cont, prior = pr,
                   verbose = FALSE)
    f0 <- tv_mixreg(y ~ a + b, df, G = 2L, models = "VVV", contamination = cont,
                    verbose = FALSE)
    expect_equal(f$status, "converged", label = cont)
    expect_gt(rel(f$parameters$sigma_y, f0$parameters$sigma_y), 1e-3, label = cont)
    # the gross outliers of the response stay flagged
    expect_true(all(f$outlier[1:6] %in% c("y", "both")), label = cont)
    expect_match(capture.output(summary(f)), "posterior mode", all = FALSE)
  }
  # fixed covariates: the prior on the error covariances alone
  f <- tv_mixreg(y ~ a + b, df, G = 2L, covariates = "fixed", contamination = "y",
                 prior = tv_prior(), verbose = FALSE)
  expect_equal(f$status, "converged")
  expect_true(all(f$outlier[1:6] == "y"))
})

test_that("under the priors, integer weights fit as the repeated rows", {
  w <- rep(c(0, 1, 2, 3), length.out = n)
  idx <- rep.int(seq_len(n), w)
  pr <- tv_prior()
  # the priors' values from the weighted rows are those of the repeated ones
  des <- function(rows, w = NULL) list(X = x[rows, ], y = matrix(y[rows]), weights = w,
                                       prior = pr, covariates = "modelled")
  py <- tavolin:::tv_mixreg_prior_y(des(idx), 2L)
  expect_equal(tavolin:::tv_mixreg_prior_y(des(seq_len(n), w), 2L), py, tolerance = 1e-12)
  expect_equal(tavolin:::tv_mixreg_prior_values(des(seq_len(n), w), 2L),
               tavolin:::tv_mixreg_prior_values(des(idx), 2L), tolerance = 1e-12)
  for (cs in list(c(TRUE, TRUE, TRUE), c(TRUE, FALSE, TRUE), c(FALSE, FALSE, TRUE))) {
    info <- paste(cs, collapse = " ")
    fit <- function(rows, w = NULL)
      tv_cn_fit(x[rows, ], y[rows], z0[rows, ], "VVV", model_x = cs[1], contaminate_x = cs[2],
                contaminate_y = cs[3], prior = if (cs[1]) pr, prior_y = py, weights = w,
                itmax = 12L, eps = 1e-300, quiet = TRUE)
    a <- fit(seq_len(n), w)
    b <- fit(idx)
    expect_lt(abs(a$loglik / b$loglik - 1), 1e-10, label = info)
    for (f in c("pro", "coefficients", "sigma_y", "eta_y", "alpha_y", "sigma", "eta_x"))
      if (!is.null(b[[f]])) expect_lt(rel(a[[f]], b[[f]]), 1e-10, label = paste(info, f))
    expect_lt(max(abs(a$z[idx, ] - b$z)), 1e-10, label = info)
  }
})

test_that("a malformed prior on the error covariances is an error naming it", {
  bad <- list(list(dof = -1, scale = 1), list(dof = 3, scale = diag(2)),
              list(dof = 3, scale = -1), list(scale = 1), "a")
  for (py in bad)
    expect_error(tv_cn_fit(x, y, z0, prior_y = py, quiet = TRUE), "`prior_y`",
                 class = "tv_error_argument")
})
