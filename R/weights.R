# Weights of the rows (frequencies, replication or survey weights): their
# checks, the standardisation and scales of weighted data, and what a fit
# carries to its cells.

# NULL or the checked weights, one nonnegative finite number per row, not
# all zero.
tv_check_weights <- function(weights, n, call) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || !is.null(dim(weights)) && length(dim(weights)) > 1L &&
      all(dim(weights) > 1L))
    tv_fail(call, "`weights` must be a numeric vector, one weight per row of `x`")
  if (length(weights) != n)
    tv_fail(call, "`weights` must have one entry per row of `x` (", n, "), not ",
            length(weights))
  if (anyNA(weights) || any(!is.finite(weights)))
    tv_fail(call, "`weights` has ", sum(!is.finite(weights)), " NA or infinite value",
            if (sum(!is.finite(weights)) > 1L) "s", "; give every row a finite weight")
  if (any(weights < 0))
    tv_fail(call, "`weights` must be nonnegative (", sum(weights < 0), " negative)")
  if (!any(weights > 0))
    tv_fail(call, "`weights` are all zero; at least one row must carry weight")
  as.double(weights)
}

# tv_standardise of the data with every row counted with its weight (rows
# of weight 0 play no part), so that integer weights standardise as the
# repeated rows do.
tv_standardise_weighted <- function(x, w) {
  tot <- sum(w)
  center <- colSums(x * w) / tot
  xc <- sweep(x, 2L, center)
  s0 <- max(abs(xc[w > 0, , drop = FALSE]))
  if (!is.finite(s0) || s0 == 0) s0 <- 1
  xc <- xc / s0
  s1 <- sqrt(sum(w * rowSums(xc^2)) / (ncol(x) * tot))
  if (!is.finite(s1) || s1 == 0) s1 <- 1
  list(x = xc / s1, center = center, scale = s0 * s1)
}

# What the cells of a weighted or regularised fit need, carried in the
# control list (field `weighting`): the weights (1 for every row when only
# the prior is given), their total, the prior and its values for each G.
tv_weighting <- function(w, prior, xs, G, sc) {
  if (is.null(w) && is.null(prior)) return(NULL)
  wv <- if (is.null(w)) rep(1, nrow(xs)) else w
  values <- if (!is.null(prior))
    stats::setNames(lapply(G, function(g) tv_prior_values(prior, xs, w, g, sc)), G)
  list(w = wv, total = sum(wv), prior = prior, values = values)
}

# One gauss_em_wp call on checked arguments: weights w (one per row), the
# prior's values pv (tv_prior_values) or NULL.
tv_em_weighted <- function(x, z, model, codes, w, pv, itmax, eps, tol, maxit) {
  if (anyNA(x)) return(tv_loopU_missing(x, z, model, codes, itmax, eps,
                                        list(inner_tol = tol, inner_maxit = maxit), w, pv))
  n <- nrow(x); d <- ncol(x); G <- ncol(z)
  out <- tv_quietly(TRUE, .C(
    "gauss_em_wp", n, d, G, z = z, sigma = double(G * d * d),
    precision = double(G * d * d), mean = double(G * d), as.double(tol), as.integer(maxit),
    x, as.integer(codes), model, as.integer(itmax), as.double(eps), pro = double(G),
    iterations = 0L, loglik_monitored = 0, loglik = 0, classification = integer(n),
    as.double(w), as.integer(!is.null(pv)), as.double(if (is.null(pv)) 0 else pv),
    PACKAGE = "tavolin"))
  dim(out$z) <- c(n, G)
  out
}

# The starts of weighted rows: the distance-based starts see every row as
# often as its weight (rounded; a draw of max_rows rows in proportion to the
# weights when they add up to more), so that whole-number weights start as
# their repeated rows would.  A row the draw leaves out starts in the
# component of the nearest start mean.
tv_weighted_starts <- function(xs, w, G, st, codes, control, cores, max_rows = 50000L) {
  n <- nrow(xs)
  k <- round(w)
  if (sum(k) > max_rows) k <- as.vector(stats::rmultinom(1L, max_rows, w))
  idx <- rep(seq_len(n), k)
  if (st$method == "user" || length(idx) <= max(G))
    return(tv_cluster_starts(xs, G, st, codes, control, cores))
  xr <- xs[idx, , drop = FALSE]
  first <- match(seq_len(n), idx)
  miss <- which(is.na(first))
  lab <- if (any(codes > 0L)) codes
  lapply(tv_cluster_starts(xr, G, st, codes[idx], control, cores), function(z) {
    out <- z[ifelse(is.na(first), 1L, first), , drop = FALSE]
    if (length(miss)) {
      m <- crossprod(z, xr) / pmax(colSums(z), .Machine$double.xmin)
      d2 <- vapply(seq_len(ncol(z)), function(g)
        rowSums(sweep(xs[miss, , drop = FALSE], 2L, m[g, ])^2), numeric(length(miss)))
      out[miss, ] <- 0
      out[cbind(miss, max.col(-matrix(d2, length(miss)), ties.method = "first"))] <- 1
    }
    tv_impose_labels(tv_plain(out), lab)
  })
}
