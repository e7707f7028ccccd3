# The conjugate prior in mixtures of regressions fitted over partitions: the
# checks of what the partitioned fits take with it, its values on the
# responses from the moments drawn across the workers, and the posterior
# mode of an error covariance (shared with the fits in one process).

# The posterior mode of a normal regression's error covariance under the
# inverse-Wishart prior py (list(dof, scale), as tv_mixreg_prior_y makes
# it): from the weighted residual scatter of a component and its total
# weight.
tv_prior_error_mode <- function(scatter, total, py)
  (py$scale + scatter) / (total + py$dof + nrow(scatter) + 1)

# The prior of a partitioned regression fit, checked as tv_mixreg() checks
# it.
part_mixreg_prior <- function(prior, covariates, p, q, contamination, call) {
  if (is.null(prior)) return(NULL)
  des <- list(y = matrix(0, 0L, q), X = matrix(0, 0L, p), covariates = covariates)
  tv_mixreg_weighting(des, NULL, prior, contamination, call)$prior
}

# The responses' prior for G components from the drawn (weighted) moments
# of the covariates then the responses (draw$cov about the mean, divided by
# the total weight): the residual covariance of the one-component
# regression, as tv_mixreg_prior_y takes it from the rows.
part_prior_y <- function(draw, p, q, G) {
  ix <- seq_len(p); iy <- p + seq_len(q)
  C <- draw$cov
  R <- C[iy, iy, drop = FALSE]
  if (p > 0L) {
    b <- qr.coef(qr(C[ix, ix, drop = FALSE]), C[ix, iy, drop = FALSE])
    b[is.na(b)] <- 0
    R <- R - crossprod(C[ix, iy, drop = FALSE], b)
  }
  R <- (R + t(R)) / 2
  list(dof = q + 2, scale = R * draw$n / (draw$n - 1) / G^(2 / q))
}
