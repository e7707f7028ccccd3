# Partitioned data with missing values (missing = "em"): each worker keeps
# its rows sorted by their pattern of missing coordinates and runs the
# E-step of the observed coordinates over them (the miss_gauss_* entries),
# returning the expected sums of the complete data; the driver's M-step from
# the summed sums is that of complete rows (part_em_gauss).  The memberships
# stay in the rows' own order, so that everything after the fit reads them
# as it reads those of complete rows.

# ---- the driver's side ------------------------------------------------------

# part_draw for rows with holes: the row count (total weight), each column's
# mean over its observed values, the covariance of the data filled by those
# means (divided by n; what the stopping tolerance reads), the pairwise
# covariance of tv_observed_moments (what the prior reads), the counts of
# missing values and incomplete rows, and a random sample of rows with their
# holes filled by the means (for the starts).
part_miss_draw <- function(parts, xcols, labels, sample_size, weights = NULL, call) {
  k <- length(parts$rows)
  n <- sum(parts$rows)
  each <- if (sample_size >= n) parts$rows else ceiling(sample_size * parts$rows / n)
  seeds <- sample.int(.Machine$integer.max, k)
  args <- lapply(seq_len(k), function(i)
    list(parts$id, xcols, part_labels_of(labels, i), as.integer(each[i]), seeds[i],
         part_weights_of(weights, i)))
  v <- part_exec(parts, part_w_miss_sample, args, 0L, per_worker = TRUE)$values
  tot <- function(name) part_sum(lapply(v, `[[`, name))
  nw <- tot("n")
  seen <- tot("seen")
  empty <- which(seen == 0)
  if (length(empty))
    tv_fail(call, "column", if (length(empty) > 1L) "s", " ",
            paste0("\"", xcols[empty], "\"", collapse = ", "),
            " of the partitions ha", if (length(empty) > 1L) "ve" else "s",
            " every value missing; leave ", if (length(empty) > 1L) "them" else "it",
            " out of `columns`")
  m <- tot("sx") / seen
  Tx <- tot("Tx")
  W <- tot("W")
  # sum over the rows that observe both columns of w (x_a - m_a)(x_b - m_b)
  C <- tot("S") - sweep(Tx, 2L, m, "*") - sweep(t(Tx), 1L, m, "*") + W * tcrossprod(m)
  xs <- do.call(rbind, lapply(v, `[[`, "sample_x"))
  list(n = nw, mean = m, cov = C / nw, pairwise = C / (W - 1),
       x = tv_fill_columns(xs, NULL, m),
       y = matrix(0, nrow(xs), 0L), labels = unlist(lapply(v, `[[`, "sample_labels")),
       missing = list(method = "em", values = tot("values"), rows = tot("rows"),
                      n = sum(parts$rows)))
}

# part_prepare for rows with holes, filled by the columns' means `fill` in
# the first M-step.
part_miss_prepare <- function(parts, key, xcols, labels, weights, fill) {
  args <- lapply(seq_along(parts$rows), function(i)
    list(parts$id, key, xcols, part_labels_of(labels, i), part_weights_of(weights, i), fill))
  part_exec(parts, part_w_miss_prepare, args, 0L, per_worker = TRUE)$values
}

# ---- the workers' side ------------------------------------------------------

# The columns of a partition as a double matrix with its holes; infinite
# values and rows with every value missing are errors.
part_w_miss_matrix <- function(st, xcols) {
  x <- part_w_matrix(st$data, xcols)
  bad <- which(rowSums(is.infinite(x)) > 0)
  if (length(bad))
    stop("rows ", paste(utils::head(bad, 5L), collapse = ", "),
         " of this partition have infinite values; replace them by NA to treat them as missing")
  empty <- which(rowSums(!is.na(x)) == 0L)
  if (length(empty))
    stop("rows ", paste(utils::head(empty, 5L), collapse = ", "),
         " of this partition have every value missing: remove them")
  x
}

part_w_miss_sample <- function(id, xcols, labels, sample_size, seed, weights = NULL) {
  st <- part_w_get(id)
  x <- part_w_miss_matrix(st, xcols)
  n <- nrow(x)
  lab <- part_w_labels(st, labels, n)
  w <- part_w_weights(st, weights, n)
  rows <- part_w_sample_rows(n, w, sample_size, seed)
  seen <- !is.na(x)
  wx <- if (is.null(w)) rep(1, n) else w
  x0 <- ifelse(seen, x, 0)
  list(n = sum(wx), seen = colSums(seen * wx), sx = colSums(x0 * wx),
       S = crossprod(x0 * wx, x0), Tx = crossprod(x0 * wx, seen),
       W = crossprod(seen * wx, seen), values = sum(!seen), rows = sum(rowSums(!seen) > 0),
       sample_x = x[rows, , drop = FALSE], sample_labels = lab[rows])
}

# The fit's state: the rows sorted by pattern (x, with their labels and
# weights: the sorted_* fields), `ord` the sort, the memberships (f$z$z) in
# the rows' own order.  Returns the row count (total weight) and the sums
# of the filled data (whose total over the workers, divided by n, is the
# columns' means).
part_w_miss_prepare <- function(id, key, xcols, labels, weights, fill) {
  st <- part_w_get(id)
  x <- part_w_miss_matrix(st, xcols)
  n <- nrow(x)
  w <- part_w_weights(st, weights, n)
  lab <- part_w_labels(st, labels, n)
  ord <- tv_pattern_order(x)
  st$fits[[key]] <- list(x = x[ord, , drop = FALSE], ord = ord, labels = lab, w = w,
                         sorted_labels = lab[ord],
                         sorted_w = if (is.null(w)) rep(1, n) else w[ord],
                         fill = fill, holes = TRUE, y = matrix(0, n, 0L))
  list(n = if (is.null(w)) n else sum(w),
       sx = colSums(tv_fill_columns(x, NULL, fill) * (if (is.null(w)) 1 else w)),
       sy = numeric(0), holes = TRUE)
}

# The first sums: from memberships z on the rows filled by the means, or
# from an E-step of parameters par; about `shift`.
part_w_miss_start <- function(id, key, f, z, par, shift, G) {
  n <- nrow(f$x); d <- ncol(f$x)
  if (is.null(z)) {
    f$z <- part_w_gauss_hold(matrix(0, n, G))
    part_w_set(id, key, f)
    part_w_miss_step(f, par)
    zs <- f$z$z[f$ord, , drop = FALSE]
    return(.C("miss_gauss_sums", n, d, G, f$x, as.double(par$mean), as.double(par$precision),
              zs, f$sorted_w, as.double(shift), sums = double(part_w_miss_len(d, G)),
              NAOK = TRUE, PACKAGE = "tavolin")$sums)
  }
  if (!is.double(z)) storage.mode(z) <- "double"
  f$z <- part_w_gauss_hold(z)
  part_w_set(id, key, f)
  .C("part_gauss_sums", n, d, G, tv_fill_columns(f$x, NULL, f$fill),
     z[f$ord, , drop = FALSE] * f$sorted_w, as.double(shift),
     sums = double(part_w_miss_len(d, G)), PACKAGE = "tavolin")$sums
}

part_w_miss_len <- function(d, G) .C("part_gauss_length", d, G, len = 0L, PACKAGE = "tavolin")$len

# One E-step (the smoothing of small components left to the driver's
# decision); returns c(out, sums) and keeps the parameters for a smoothing.
part_w_miss_step <- function(f, par) {
  n <- nrow(f$x); d <- ncol(f$x); G <- length(par$pro)
  o <- .C("miss_gauss_step_weighted", n, d, G, f$x, as.integer(f$sorted_labels),
          as.double(par$pro), as.double(par$mean), as.double(par$precision), f$sorted_w, 0L,
          z = f$z$z[f$ord, , drop = FALSE], out = double(2L + G),
          sums = double(part_w_miss_len(d, G)), NAOK = TRUE, PACKAGE = "tavolin")
  f$z$z[f$ord, ] <- o$z
  f$z$par <- par
  c(o$out, o$sums)
}

# The memberships smoothed, then the sums again from the last parameters.
part_w_miss_smooth <- function(f, shift, G) {
  n <- nrow(f$x); d <- ncol(f$x)
  zs <- matrix(.C("part_gauss_smooth", n, G, z = f$z$z[f$ord, , drop = FALSE],
                  as.integer(f$sorted_labels), NAOK = TRUE, PACKAGE = "tavolin")$z, n, G)
  f$z$z[f$ord, ] <- zs
  par <- f$z$par
  .C("miss_gauss_sums", n, d, G, f$x, as.double(par$mean), as.double(par$precision), zs,
     f$sorted_w, as.double(shift), sums = double(part_w_miss_len(d, G)), NAOK = TRUE,
     PACKAGE = "tavolin")$sums
}

# ---- contaminated components ------------------------------------------------
# The state of a contaminated fit with holes: f$z holds the memberships z and
# the good-point probabilities v_x (v_y, of no responses, stays 1) in the
# rows' own order, and the last parameters (for a smoothing).

part_w_miss_cn_len <- function(d, G)
  .C("part_cn_length", d, 0L, G, len = 0L, PACKAGE = "tavolin")$len

# The first sums, about par$shift: from memberships z and good-point
# probabilities v on the rows filled by the means, or from an E-step of the
# parameters par (the smoothing of small components left out, as one
# process's first E-step of parameters leaves it).
part_w_miss_cn_start <- function(id, key, f, z, v, par, G) {
  n <- nrow(f$x); d <- ncol(f$x)
  len <- part_w_miss_cn_len(d, G)
  h <- new.env(parent = emptyenv())
  h$v_x <- matrix(as.double(v), n, G)
  h$v_y <- matrix(1, n, 0L)
  h$z <- if (!is.null(z)) z else matrix(0, n, G)
  if (!is.double(h$z)) storage.mode(h$z) <- "double"
  f$z <- h
  part_w_set(id, key, f)
  if (is.null(z)) part_w_miss_cn_step(f, par, step = TRUE)
  zs <- h$z[f$ord, , drop = FALSE]
  vs <- h$v_x[f$ord, , drop = FALSE]
  if (is.null(z))
    return(.C("miss_cn_sums_weighted", n, d, G, f$x, as.double(par$mean),
              as.double(par$precision), as.double(par$alpha_x), as.double(par$eta_x), zs, vs,
              f$sorted_w, as.double(par$shift), sums = double(len), len, NAOK = TRUE,
              PACKAGE = "tavolin")$sums)
  .C("part_cn_sums", n, d, 0L, G, c(1L, 1L, 0L), tv_fill_columns(f$x, NULL, f$fill), double(0),
     zs * f$sorted_w, vs, matrix(1, n, G), as.double(par$eta_x), rep(tv_eta_floor, G),
     as.double(par$shift), double(0), sums = double(len), PACKAGE = "tavolin")$sums
}

# One E-step from the rows' observed coordinates; returns c(out, sums), out
# the two log-likelihoods and the memberships' column sums (the driver's
# test for a smoothing), the sums about the parameters' means.
part_w_miss_cn_step <- function(f, par, step = FALSE) {
  n <- nrow(f$x); d <- ncol(f$x); G <- length(par$pro)
  len <- part_w_miss_cn_len(d, G)
  h <- f$z
  o <- .C("miss_cn_step_weighted", n, d, G, f$x, as.integer(f$sorted_labels),
          as.double(par$pro), as.double(par$mean), as.double(par$precision),
          as.double(par$alpha_x), as.double(par$eta_x), f$sorted_w, 0L,
          z = h$z[f$ord, , drop = FALSE], v = h$v_x[f$ord, , drop = FALSE],
          out = double(2L + G), sums = double(len), len, NAOK = TRUE, PACKAGE = "tavolin")
  h$z[f$ord, ] <- o$z
  h$v_x[f$ord, ] <- o$v
  h$par <- par
  if (!step) c(o$out, o$sums)
}

# The memberships smoothed, then the sums again from the last parameters.
part_w_miss_cn_smooth <- function(id, key, shift, G) {
  f <- part_w_fit(id, key)
  n <- nrow(f$x); d <- ncol(f$x)
  h <- f$z
  zs <- matrix(.C("part_gauss_smooth", n, G, z = h$z[f$ord, , drop = FALSE],
                  as.integer(f$sorted_labels), NAOK = TRUE, PACKAGE = "tavolin")$z, n, G)
  h$z[f$ord, ] <- zs
  par <- h$par
  len <- part_w_miss_cn_len(d, G)
  .C("miss_cn_sums_weighted", n, d, G, f$x, as.double(par$mean), as.double(par$precision),
     as.double(par$alpha_x), as.double(par$eta_x), zs, h$v_x[f$ord, , drop = FALSE],
     f$sorted_w, as.double(shift), sums = double(len), len, NAOK = TRUE,
     PACKAGE = "tavolin")$sums
}
