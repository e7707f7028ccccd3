# The stopping rule of the EM loops run from R, the same test as the
# engine's own loops: Aitken's extrapolation of the log-likelihood from the
# three latest values, converged when the limit is within `eps` of the
# newest (or when the two before it are equal); never before the third
# iteration.  `history` holds the three latest log-likelihoods, newest first.
# Returns list(history (with l added), converged).
tv_aitken <- function(j, history, l, eps) {
  h <- c(l, history[1L], history[2L])
  converged <- FALSE
  if (j > 2L) {
    if (isTRUE(h[2L] - h[3L] == 0)) {
      converged <- TRUE
    } else {
      a <- (h[1L] - h[2L]) / (h[2L] - h[3L])
      linf <- (h[1L] - h[2L]) * (1 / (1 - a)) + h[2L]
      converged <- isTRUE(abs(linf - h[1L]) < eps)
    }
  }
  list(history = h, converged = converged)
}

# The size of log-likelihood a relative tolerance refers to: that of one
# normal component fitted to n rows whose covariance (about their mean,
# divided by n) is S on the data's unit scale; at least n.
tv_loglik_size <- function(S, n) {
  d <- ncol(S)
  ld <- determinant(S, logarithm = TRUE)
  l1 <- if (d > 0L && ld$sign > 0)
    -0.5 * n * (d * tv_log_2pi + as.numeric(ld$modulus) + d) else NA_real_
  if (is.finite(l1)) max(abs(l1), n) else n
}

# tv_loglik_size of the rows xs (on the unit scale, centred), each of weight
# w (1 when w is NULL): n is the total weight.
tv_loglik_scale <- function(xs, w = NULL) {
  if (is.null(w)) return(tv_loglik_size(crossprod(xs) / nrow(xs), nrow(xs)))
  tot <- sum(w)
  tv_loglik_size(crossprod(xs * w, xs) / tot, tot)
}
