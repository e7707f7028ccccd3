# Weighted rows and the conjugate prior in mixtures of regressions: the
# M-steps of the normal regressions and of the covariates' distribution with
# the weights w_i z_ig, the prior's values on the covariates, and the checks
# of what tv_mixreg() takes with them.

# The normal regressions' M-step: each component's weighted least squares
# with the weights zw (n x G, w_i z_ig), its coefficients and error
# covariance, the latter at its posterior mode under the inverse-Wishart
# prior py (tv_mixreg_prior_y) when given.  NULL when a component's weighted
# design is singular.
tv_mixreg_wls <- function(X1, y, zw, py = NULL) {
  G <- ncol(zw); k <- ncol(X1); q <- ncol(y)
  beta <- array(0, c(k, q, G)); S <- array(0, c(q, q, G))
  for (g in seq_len(G)) {
    s <- sqrt(zw[, g])
    qrx <- qr(X1 * s)
    if (qrx$rank < k) return(NULL)
    b <- qr.coef(qrx, y * s)
    r <- (y - X1 %*% b) * s
    beta[, , g] <- b
    S[, , g] <- if (is.null(py)) crossprod(r) / sum(zw[, g])
                else tv_prior_error_mode(crossprod(r), sum(zw[, g]), py)
  }
  list(coefficients = beta, sigma_y = S)
}

# The covariates' M-step under a covariance structure with the weights zw
# (n x G, w_i z_ig) and the prior's values pv (tv_mixreg_prior_values, or
# NULL): means p x G and covariances p x p x G, NULL when it fails.
tv_mixreg_xstep <- function(X, zw, model, pv, control) {
  n <- nrow(X); d <- ncol(X); G <- ncol(zw)
  tot <- colSums(zw)
  if (any(!(tot > 0))) return(NULL)
  # The weights go into the memberships (the M-step sees w_i z_ig); the
  # proportions the entry returns are not used.
  out <- tryCatch(tv_quietly(TRUE, .C(
    "gauss_mstep_wp", n, d, G, z = as.double(zw), sigma = double(G * d * d),
    precision = double(G * d * d), mean = double(G * d), as.double(control$inner_tol),
    as.integer(control$inner_maxit), as.double(X), model, as.double(rep(1, n)),
    as.integer(!is.null(pv)), as.double(if (is.null(pv)) 0 else pv),
    pro = double(G), logdet = double(G), PACKAGE = "tavolin")),
    error = function(e) NULL)
  if (is.null(out) || !all(is.finite(out$sigma)) || !all(is.finite(out$mean))) return(NULL)
  list(mean = t(matrix(out$mean, G, d)), sigma = array(out$sigma, c(d, d, G)))
}

# The prior's values on the covariates of a fit with G components (the
# covariates as they are, not standardised), their mean and covariance
# weighted by the rows' weights.
tv_mixreg_prior_values <- function(des, G)
  tv_prior_values(des$prior, des$X, des$weights, G, list(center = 0, scale = 1))

# The inverse-Wishart prior of the error covariances of a fit with G
# components and normal errors: q + 2 degrees of freedom and the scale of
# the one-component regression's (weighted) residual covariance divided by
# G^(2/q).
tv_mixreg_prior_y <- function(des, G) {
  n <- nrow(des$y); q <- ncol(des$y)
  w <- des$weights %||% rep(1, n)
  r <- stats::lm.wfit(cbind(rep(1, n), des$X), des$y, w)$residuals
  r <- as.matrix(r) * sqrt(w)
  list(dof = q + 2, scale = crossprod(r) / (sum(w) - 1) / G^(2 / q))
}

# What tv_mixreg() takes with weights or a prior: the checked weights and
# prior in the design, or an error naming what is not supported.  The prior
# takes contaminated parts on their good-point covariances.
tv_mixreg_weighting <- function(des, weights, prior, contamination, call) {
  n <- nrow(des$y)
  if (!is.null(weights)) {
    omitted <- des$na.action
    if (length(omitted) && length(weights) == n + length(omitted))
      weights <- weights[-as.integer(omitted)]
    des$weights <- tv_check_weights(weights, n, call)
  }
  if (!is.null(prior)) {
    fixed <- des$covariates != "modelled"
    if (fixed && !is.null(des$family))
      tv_fail(call, "`prior` regularises the covariates' distribution and normal errors' ",
              "covariances: with fixed covariates and `family = ", des$family,
              "()` it has nothing to act on; use `covariates = \"modelled\"`")
    if (fixed && (!is.null(prior$location) || !is.null(prior$spread)))
      tv_fail(call, "`prior`: with fixed covariates it acts on the error covariances only, ",
              "which take no `location` or `spread`: give tv_prior() without them")
    des$prior <- if (fixed) prior else tv_check_prior(prior, ncol(des$X), call)
  }
  des
}
