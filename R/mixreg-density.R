# Mixtures of regressions: log-densities and posteriors from a fit's
# parameters, in R and on the log scale, so that rows far from every
# component (new data in particular) keep finite posteriors.
#
# Parameters of one fitted cell (a list):
#   pro           G mixing proportions
#   mean, sigma   p x G means and p x p x G covariances of the covariates
#                 (NULL when the covariates are conditioned on)
#   coefficients  (p + 1) x q x G regression coefficients, row 1 the intercepts
#   sigma_y       q x q x G error covariances
#   alpha_x, eta_x, alpha_y, eta_y
#                 G proportions of good points and inflation factors of a
#                 contaminated part (NULL when that part is normal)
#   family        "poisson" or "binomial" for a GLM mixture (no sigma_y
#                 then), NULL for normal errors

# Per-component log-terms of each row: log p(x | g) (0 when the covariates are
# conditioned on) and log p(y | x, g) (0 for rows where `has_y` is FALSE or
# when y is NULL), with the good-point probabilities of the contaminated
# parts and the per-component fitted values.  A GLM mixture (par$family set)
# takes its offset and binomial trials here; its fitted values are means.
tv_mixreg_terms <- function(par, X, y = NULL, has_y = NULL, offset = NULL, trials = NULL) {
  n <- nrow(X); G <- length(par$pro); q <- dim(par$coefficients)[2L]
  X1 <- cbind(rep(1, n), X)
  logx <- logy <- matrix(0, n, G)
  v_x <- if (!is.null(par$alpha_x)) matrix(1, n, G)
  v_y <- if (!is.null(par$alpha_y)) matrix(1, n, G)
  fitted <- array(0, c(n, q, G))
  if (!is.null(y) && is.null(has_y)) has_y <- rep(TRUE, n)
  rows <- if (!is.null(y)) which(has_y) else integer(0)
  glm <- !is.null(par$family)
  if (glm) {
    gt <- tv_glm_terms(par, X1, y, rows, offset, trials)
    logy <- gt$logy; fitted <- gt$fitted
  }
  for (g in seq_len(G)) {
    if (!glm) fitted[, , g] <- X1 %*% matrix(par$coefficients[, , g], ncol = q)
    if (!is.null(par$mean)) {
      part <- tv_log_part(X, par$mean[, g], matrix(par$sigma[, , g], ncol(X)),
                          par$alpha_x[g], par$eta_x[g])
      logx[, g] <- part$log
      if (!is.null(v_x)) v_x[, g] <- part$v
    }
    if (length(rows) && !glm) {
      part <- tv_log_part(y[rows, , drop = FALSE],
                          matrix(fitted[rows, , g], length(rows)),
                          matrix(par$sigma_y[, , g], q), par$alpha_y[g], par$eta_y[g])
      logy[rows, g] <- part$log
      if (!is.null(v_y)) v_y[rows, g] <- part$v
    }
  }
  if (!is.null(v_y) && length(rows) < n) v_y[-rows, ] <- NA_real_
  list(logx = logx, logy = logy, v_x = v_x, v_y = v_y, fitted = fitted)
}

# Posteriors from log-terms: z_ig proportional to pi_g exp(terms_ig); the
# log-likelihood sums log sum_g pi_g exp(terms_ig) over unlabelled rows and
# the component's own term over labelled rows (whose z are indicator rows).
tv_mixreg_posterior <- function(pro, terms, labels = NULL) {
  l <- terms + rep(log(pro), each = nrow(terms))
  ll <- tv_row_logsum(l)
  z <- exp(l - ll)
  dim(z) <- dim(terms)
  if (!is.null(labels)) {
    k <- which(!is.na(labels) & labels > 0L)
    if (length(k)) {
      z[k, ] <- 0
      z[cbind(k, labels[k])] <- 1
      ll[k] <- l[cbind(k, labels[k])]
    }
  }
  list(z = z, loglik = sum(ll), rowlik = ll)
}
