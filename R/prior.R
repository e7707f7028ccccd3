# The conjugate prior on the component means and covariances: its
# settings, its values on the data of a fit, and the fit of one cell
# under it (with or without weights of the rows).

tv_prior <- function(strength = 0.01, location = NULL, dof = NULL, spread = NULL) {
  call <- sys.call()
  if (!is.numeric(strength) || length(strength) != 1L || !is.finite(strength) || strength <= 0)
    tv_fail(call, "`strength` must be one positive number (the prior's weight on the ",
            "means, in observations), e.g. 0.01")
  if (!is.null(location) && (!is.numeric(location) || !length(location) || !all_finite(location)))
    tv_fail(call, "`location` must be NULL (the data's mean) or finite numbers, one per variable")
  if (!is.null(dof) && (!is.numeric(dof) || length(dof) != 1L || !is.finite(dof) || dof <= 0))
    tv_fail(call, "`dof` must be NULL (d + 2) or one positive number of degrees of freedom")
  if (!is.null(spread)) {
    ok <- is.numeric(spread) && all_finite(spread) &&
      (length(spread) == 1L || (is.matrix(spread) && nrow(spread) == ncol(spread)))
    if (ok && length(spread) == 1L) ok <- spread > 0
    if (ok && is.matrix(spread)) {
      ok <- isSymmetric(unname(spread)) &&
        min(eigen(spread, symmetric = TRUE, only.values = TRUE)$values) > 0
    }
    if (!ok)
      tv_fail(call, "`spread` must be NULL (the data's covariance divided by G^(2/d)), ",
              "a positive number or a symmetric positive definite d x d matrix")
  }
  structure(list(strength = as.double(strength),
                 location = if (!is.null(location)) as.double(location),
                 dof = if (!is.null(dof)) as.double(dof), spread = spread),
            class = "tv_prior")
}

print.tv_prior <- function(x, ...) {
  cat("Conjugate prior on the component means and covariances\n")
  cat("  strength = ", x$strength, ", location = ",
      if (is.null(x$location)) "the data's mean" else paste(format(x$location), collapse = " "),
      ", dof = ", if (is.null(x$dof)) "d + 2" else x$dof, ",\n  spread = ",
      if (is.null(x$spread)) "the data's covariance / G^(2/d)"
      else if (length(x$spread) == 1L) format(x$spread) else "a given d x d matrix",
      "\n", sep = "")
  invisible(x)
}

# The prior's checks against the data: NULL, or the prior with its given
# values checked for d variables.
tv_check_prior <- function(prior, d, call) {
  if (is.null(prior)) return(NULL)
  if (!inherits(prior, "tv_prior"))
    tv_fail(call, "`prior` must be NULL or made by tv_prior()")
  if (!is.null(prior$location) && length(prior$location) != d)
    tv_fail(call, "`prior`: `location` must have one value per variable (", d, "), not ",
            length(prior$location))
  if (is.matrix(prior$spread) && nrow(prior$spread) != d)
    tv_fail(call, "`prior`: `spread` must be ", d, " x ", d, ", not ", nrow(prior$spread),
            " x ", ncol(prior$spread))
  prior
}

# The prior on the standardised data of a fit with G components, in the
# engine's layout: strength, dof, the scalar spread of the diagonal and
# spherical structures, the mean and the spread matrix.  The data's mean and
# covariance are weighted when the rows are; a given location and spread
# are mapped to the standardised scale.
tv_prior_values <- function(prior, xs, w, G, sc) {
  if (anyNA(xs)) {
    mo <- tv_observed_moments(xs, w)
    return(tv_prior_values_of(prior, mo$mean, mo$cov, G, sc))
  }
  if (is.null(w)) w <- rep(1, nrow(xs))
  tot <- sum(w)
  m <- colSums(xs * w) / tot
  xc <- sweep(xs, 2L, m)
  tv_prior_values_of(prior, m, crossprod(xc * w, xc) / (tot - 1), G, sc)
}

# The same from the data's (weighted) mean m and covariance S.
tv_prior_values_of <- function(prior, m, S, G, sc) {
  d <- length(m)
  loc <- if (is.null(prior$location)) m else (prior$location - sc$center) / sc$scale
  spread <- prior$spread
  if (is.null(spread)) {
    # With no more rows than variables (or collinear ones) the data's
    # covariance is singular and would regularise nothing: its diagonal
    # serves instead.
    ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
    if (!(min(ev) > max(ev) * 1e-10)) {
      v <- diag(S)
      S <- diag(pmax(v, mean(v) * 1e-6), d)
    }
    S <- S / G^(2 / d)
    s1 <- sum(diag(S)) / d
  } else if (length(spread) == 1L) {
    s1 <- spread / sc$scale^2
    S <- diag(s1, d)
  } else {
    S <- spread / sc$scale^2
    s1 <- sum(diag(S)) / d
  }
  dof <- if (is.null(prior$dof)) d + 2 else prior$dof
  c(prior$strength, dof, s1, loc, S)
}

# The engine's marker and values of the priors of a regression fit: 1 for
# the covariates' values pv (tv_prior_values_of), 2 for the error
# covariances' inverse-Wishart py (list(dof, scale)), 3 for both, their
# values one after the other.
tv_prior_flags <- function(pv, py) as.integer((!is.null(pv)) + 2L * (!is.null(py)))
tv_prior_layout <- function(pv, py) {
  v <- c(pv, if (!is.null(py)) c(py$dof, py$scale))
  as.double(if (is.null(v)) 0 else v)
}

# NULL, or an error covariances' prior list(dof, scale) checked for q
# responses: positive degrees of freedom and a symmetric positive definite
# q x q scale.
tv_check_prior_y <- function(py, q, call) {
  if (is.null(py)) return(NULL)
  ok <- is.list(py) && is.numeric(py$dof) && length(py$dof) == 1L && is.finite(py$dof) &&
    py$dof > 0 && is.numeric(py$scale) && length(py$scale) == q * q && q > 0L &&
    all_finite(py$scale)
  if (ok) {
    S <- matrix(as.double(py$scale), q)
    ok <- isSymmetric(unname(S)) && min(eigen(S, symmetric = TRUE, only.values = TRUE)$values) > 0
  }
  if (!ok)
    tv_fail(call, "`prior_y` must be NULL or list(dof = , scale = ): positive degrees of ",
            "freedom and a symmetric positive definite ", q, " x ", q, " scale matrix")
  list(dof = as.double(py$dof), scale = matrix(as.double(py$scale), q))
}

# Describes the prior and weights of a fit, for its summary.
tv_prior_words <- function(object) {
  c(if (!is.null(object$prior))
      "means and covariances at their posterior mode under the conjugate prior (tv_prior)",
    if (!is.null(object$weights))
      paste0("rows weighted (total weight ", format(sum(object$weights)), ")"))
}

# One Gaussian cell with weighted rows and/or the prior (control$weighting
# holds both, see tv_weighting).  With the prior no cell has too many
# parameters: it regularises every covariance.
tv_fit_weighted_cell <- function(xs, z0, model, codes, control, eps) {
  wp <- control$weighting
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z0)
  df <- tv_mixture_df(model, d, G)
  if (is.null(wp$prior) && df >= wp$total) return(list(status = "too many parameters", df = df))
  pv <- if (!is.null(wp$prior)) wp$values[[as.character(G)]]
  out <- tv_em_weighted(xs, z0, model, codes, wp$w, pv, control$itmax, eps,
                        control$inner_tol, control$inner_maxit)
  ll <- if (any(codes > 0L)) out$loglik_monitored else out$loglik
  par <- list(pro = out$pro, mean = t(matrix(out$mean, G, d)),
              sigma = array(out$sigma, c(d, d, G)))
  # A component is empty when it holds less weight than one row.
  status <- tv_cell_status(ll, par, out$z, wp$total, G, out$iterations, control$itmax, model)
  list(status = status, loglik = ll, df = df, iterations = out$iterations,
       converged = status == "converged", parameters = par,
       entropy = tv_entropy_term(out$z, out$classification, w = wp$w))
}
