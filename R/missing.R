# Missing values in the data of tv_cluster: kept and fitted by EM on the
# observed-data likelihood (missing at random), dropped, or refused; the
# E-step, the predictions and the imputations of incomplete rows.
#
# A row enters the likelihood through the density of its observed
# coordinates.  The M-step reads the expected sums of the complete data:
# each missing value replaced by its conditional mean under the component
# (and, for contaminated components, the good or bad part), each scatter
# matrix corrected by the conditional covariance of the missing coordinates.
# The engine computes both per pattern of missing coordinates (miss_* entries)
# and hands the sums to the M-step entries of the partitioned fits, so every
# covariance structure is available.

tv_missing_modes <- c("fail", "em", "omit")

tv_missing_mode <- function(missing, call) {
  if (!is.character(missing) || !length(missing) || anyNA(missing) ||
      !(missing[1L] %in% tv_missing_modes) ||
      (length(missing) > 1L && !identical(missing, tv_missing_modes)))
    tv_fail(call, "`missing` must be one of ",
            paste0("\"", tv_missing_modes, "\"", collapse = ", "), ", not ",
            if (is.character(missing) && length(missing))
              paste0("\"", missing[1L], "\"") else deparse(missing)[1L])
  missing[1L]
}

# The data's missing values (NA or NaN) by mode: "fail" stops (naming the
# rows), "omit" drops the incomplete rows with a message, "em" keeps them
# after checking that no row and no column is wholly missing.  Infinite
# values are an error in every mode.  The result carries the attribute
# "tv_missing": NULL when nothing was missing, else list(method, values,
# rows, n) with the counts of missing values and incomplete rows among the
# n rows given.
tv_missing_rows <- function(x, missing, call) {
  if (all_finite(x)) return(x)
  inf <- which(rowSums(is.infinite(x)) > 0)
  if (length(inf))
    tv_fail(call, "`x` has ", length(inf), " row", if (length(inf) > 1L) "s",
            " with infinite values (row", if (length(inf) > 1L) "s", " ",
            tv_missing_list(inf), "); replace them by NA to treat them as missing, or remove them")
  na <- is.na(x)
  rows <- which(rowSums(na) > 0)
  info <- list(method = missing, values = sum(na), rows = length(rows), n = nrow(x))
  if (missing == "fail")
    tv_fail(call, "`x` has ", length(rows), " row", if (length(rows) > 1L) "s",
            " with NA or NaN values (row", if (length(rows) > 1L) "s", " ",
            tv_missing_list(rows), "); fit them with missing = \"em\", drop them with ",
            "missing = \"omit\", or remove them first, e.g. x[stats::complete.cases(x), ]")
  if (missing == "omit") {
    keep <- setdiff(seq_len(nrow(x)), rows)
    if (length(keep) < 2L)
      tv_fail(call, "`x` has ", length(keep), " complete row", if (length(keep) != 1L) "s",
              " left once the rows with missing values are dropped; use missing = \"em\"")
    message("tv_cluster: dropped ", length(rows), " of ", nrow(x), " rows with missing values")
    x <- x[keep, , drop = FALSE]
    info$dropped <- rows
  } else {
    empty_rows <- which(rowSums(!na) == 0L)
    if (length(empty_rows))
      tv_fail(call, "`x` has ", length(empty_rows), " row", if (length(empty_rows) > 1L) "s",
              " with every value missing (row", if (length(empty_rows) > 1L) "s", " ",
              tv_missing_list(empty_rows), "); they carry no information: remove them")
    empty_cols <- which(colSums(!na) == 0L)
    if (length(empty_cols)) {
      nm <- colnames(x)
      what <- if (is.null(nm)) empty_cols else paste0("\"", nm[empty_cols], "\"")
      tv_fail(call, "`x` has ", length(empty_cols), " column", if (length(empty_cols) > 1L) "s",
              " with every value missing (", paste(what, collapse = ", "), "); remove ",
              if (length(empty_cols) > 1L) "them" else "it")
    }
    x[na] <- NA_real_
  }
  attr(x, "tv_missing") <- info
  x
}

# The rows of a per-row argument (labels, a classification or membership
# start) that remain once `dropped` rows are dropped; other values as given.
tv_drop_rows <- function(v, dropped, n) {
  if (!length(dropped) || is.null(v)) return(v)
  if (length(dim(v)) == 2L && nrow(v) == n) return(v[-dropped, , drop = FALSE])
  if (is.null(dim(v)) && length(v) == n && n > 1L) return(v[-dropped])
  v
}

tv_missing_list <- function(rows)
  paste0(paste(utils::head(rows, 5L), collapse = ", "), if (length(rows) > 5L) ", ...")

# Column means of the observed values (weighted by w when given; or the
# means m) in place of the missing ones: the data the starts (and the scale
# of the fit) are computed from.
tv_fill_columns <- function(x, w = NULL, m = tv_observed_means(x, w)) {
  if (!anyNA(x)) return(x)
  na <- which(is.na(x), arr.ind = TRUE)
  x[na] <- m[na[, 2L]]
  x
}

# The same with each column's median: what the robust fits start from.
tv_fill_robust <- function(x) {
  if (!anyNA(x)) return(x)
  tv_fill_columns(x, NULL, apply(x, 2L, stats::median, na.rm = TRUE))
}

tv_observed_means <- function(x, w = NULL) {
  if (is.null(w)) return(colMeans(x, na.rm = TRUE))
  seen <- !is.na(x)
  colSums(ifelse(seen, x * w, 0)) / colSums(seen * w)
}

# The standardisation of tv_standardise (tv_standardise_weighted with
# weights), taken from the data filled by column means and applied to the
# data with their holes; `values` counts the observed values (each row's
# times its weight).
tv_standardise_observed <- function(x, w = NULL) {
  xf <- tv_fill_columns(x, w)
  sc <- if (is.null(w)) tv_standardise(xf) else tv_standardise_weighted(xf, w)
  if (anyNA(x)) {
    sc$x <- sweep(x, 2L, sc$center) / sc$scale
    seen <- rowSums(!is.na(x))
    sc$values <- if (is.null(w)) sum(seen) else sum(w * seen)
  }
  sc
}

# The (weighted) mean and covariance of data with holes: each column's mean
# from its observed values, each covariance from the rows that observe both
# columns (about those means).
tv_observed_moments <- function(x, w = NULL) {
  if (is.null(w)) w <- rep(1, nrow(x))
  m <- tv_observed_means(x, w)
  seen <- !is.na(x)
  xc <- ifelse(seen, sweep(x, 2L, m), 0) * sqrt(w)
  ws <- seen * sqrt(w)
  list(mean = m, cov = crossprod(xc) / (crossprod(ws) - 1))
}

# What the data can resolve (tv_grain) when values are missing.  A
# component can then lie on a hyperplane through its rows' observed values
# with fewer rows than complete rows would need, and its likelihood grows
# without bound: a variance along any direction below a tenth of the finest
# resolution of a variable, squared, is taken as such a collapse (rounding
# to the recorded values alone spreads every direction by more).
tv_grain_observed <- function(grain) {
  res <- grain$resolution[grain$resolution > 0]
  if (length(res)) grain$floor <- (0.1 * min(res))^2
  grain
}

# Rows in the order of their patterns of missing coordinates (the engine
# takes each run of one pattern at once).
tv_pattern_order <- function(x) {
  do.call(order, unname(as.data.frame(is.na(x))))
}

# ---- the EM ------------------------------------------------------------------

# The Gaussian EM with missing values, with the arguments and the results
# of tv_loopU (the first M-step from the start memberships on the data
# filled by column means, as its E-steps cannot yet weigh the holes).  The
# log-likelihood of every iteration is kept in `trace`.  With weights w of
# the rows (tv_em_weighted's), each row counts w_i times; pv holds the
# prior's values (tv_prior_values), whose terms enter every M-step.
# Memberships with the attribute "tv_from" (list(mean, precision) in the
# engine's layout: the parameters they are the posteriors of) continue the
# EM from those parameters: the first sums are the expected ones there, not
# those of the filled data.  The result's z carries the attribute too.
tv_loopU_missing <- function(xs, z, model, codes, itmax, eps, control, w = NULL, pv = NULL) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z)
  ord <- tv_pattern_order(xs)
  x <- xs[ord, , drop = FALSE]
  zo <- z[ord, , drop = FALSE]
  wo <- if (!is.null(w)) as.double(w[ord])
  lab <- as.integer(codes[ord])
  len <- .C("part_gauss_length", d, G, len = 0L, PACKAGE = "tavolin")$len
  from <- attr(z, "tv_from")
  if (!is.null(from)) {
    # memberships of parameters: the sums of the EM's next M-step
    shift <- matrix(from$mean, G, d)
    sums <- .C("miss_gauss_sums", n, d, G, x, from$mean, from$precision, zo,
               if (is.null(wo)) rep(1, n) else wo, from$mean, sums = double(len),
               NAOK = TRUE, PACKAGE = "tavolin")$sums
  } else {
    xf <- tv_fill_columns(x, wo)
    zw <- if (is.null(wo)) zo else zo * wo
    shift <- tv_start_means(xf, zw)
    sums <- .C("part_gauss_sums", n, d, G, xf, zw, shift, sums = double(len),
               PACKAGE = "tavolin")$sums
  }
  total <- if (is.null(wo)) n else sum(wo)
  D <- diag(d)
  mstep <- function(sums, shift) {
    ms <- .C("part_gauss_mstep_prior", d, G, as.double(total), sums, shift,
             control$inner_tol, control$inner_maxit, model, D = D, mean = double(G * d),
             sigma = double(G * d * d), precision = double(G * d * d),
             logdet = double(G), pro = double(G), as.integer(!is.null(pv)),
             as.double(if (is.null(pv)) 0 else pv), NAOK = TRUE, PACKAGE = "tavolin")
    D <<- ms$D
    ms
  }
  estep <- function(ms) {
    st <- if (is.null(wo))
      .C("miss_gauss_step", n, d, G, x, lab, ms$pro, ms$mean, ms$precision,
         z = zo, out = double(2L + G), sums = double(len), NAOK = TRUE, PACKAGE = "tavolin")
    else
      .C("miss_gauss_step_weighted", n, d, G, x, lab, ms$pro, ms$mean, ms$precision, wo, 1L,
         z = zo, out = double(2L + G), sums = double(len), NAOK = TRUE, PACKAGE = "tavolin")
    zo <<- st$z
    st
  }
  em <- tv_missing_loop(sums, shift, itmax, eps, mstep, estep)
  zz <- matrix(0, n, G)
  zz[ord, ] <- zo
  ms <- em$par
  attr(zz, "tv_from") <- list(mean = ms$mean, precision = ms$precision)
  list(z = zz, sigma = ms$sigma, precision = ms$precision, mean = ms$mean, pro = ms$pro,
       iterations = em$iterations, loglik_monitored = em$st$out[1L],
       loglik = em$st$out[2L], classification = max.col(zz, ties.method = "first"),
       trace = em$trace)
}

# The contaminated EM with missing values, with the results of tv_loopC,
# from its starting values (v, alpha and eta already held where `lower` is
# 1); z0 may carry "tv_from" as in tv_loopU_missing.  The rows' weights and
# the prior's values come with control$weighting, as tv_loopC takes them.
# Without "tv_from" the first M-step reads the data with their holes
# filled by `fill` (one value per column; by default the columns' medians,
# which far outliers do not pull).
tv_loopC_missing <- function(xs, z0, model, codes, control, eps, v0, alpha, eta, lower,
                             fill = NULL) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z0)
  wp <- control$weighting
  pv <- if (!is.null(wp$prior)) wp$values[[as.character(G)]]
  ord <- tv_pattern_order(xs)
  x <- xs[ord, , drop = FALSE]
  zo <- z0[ord, , drop = FALSE]
  vo <- v0[ord, , drop = FALSE]
  wo <- if (!is.null(wp$w)) as.double(wp$w[ord])
  lab <- as.integer(codes[ord])
  flags <- c(1L, 1L, 0L)
  len <- .C("part_cn_length", d, 0L, G, len = 0L, PACKAGE = "tavolin")$len
  from <- attr(z0, "tv_from")
  if (!is.null(from)) {
    # memberships of parameters: the sums of the EM's next M-step
    shift <- matrix(from$mean, G, d)
    sums <- if (is.null(wo))
      .C("miss_cn_sums", n, d, G, x, from$mean, from$precision, alpha, eta, zo, vo,
         from$mean, sums = double(len), len, NAOK = TRUE, PACKAGE = "tavolin")$sums
    else
      .C("miss_cn_sums_weighted", n, d, G, x, from$mean, from$precision, alpha, eta, zo, vo,
         wo, from$mean, sums = double(len), len, NAOK = TRUE, PACKAGE = "tavolin")$sums
  } else {
    xf <- if (is.null(fill)) tv_fill_robust(x) else tv_fill_columns(x, NULL, fill)
    zw <- if (is.null(wo)) zo else zo * wo
    shift <- tv_start_means(xf, zw)
    sums <- .C("part_cn_sums", n, d, 0L, G, flags, xf, double(0), zw, vo, matrix(1, n, G),
               eta, rep(tv_eta_floor, G), shift, double(0), sums = double(len),
               PACKAGE = "tavolin")$sums
  }
  total <- if (is.null(wo)) n else sum(wo)
  D <- diag(d)
  mstep <- function(sums, shift) {
    ms <- .C("part_cn_mstep_prior", d, 0L, G, flags, as.double(total), sums, shift, double(0),
             control$inner_tol, control$inner_maxit, model, D = D, 0, lower, 0, rep(1, G),
             pro = double(G), alpha = alpha, rep(1, G), eta = eta, rep(tv_eta_floor, G),
             mean = double(G * d), sigma = double(G * d * d), precision = double(G * d * d),
             double(0), double(0), double(0), as.integer(!is.null(pv)),
             as.double(if (is.null(pv)) 0 else pv), NAOK = TRUE, PACKAGE = "tavolin")
    D <<- ms$D
    alpha <<- ms$alpha
    eta <<- ms$eta
    ms
  }
  estep <- function(ms) {
    st <- if (is.null(wo))
      .C("miss_cn_step", n, d, G, x, lab, ms$pro, ms$mean, ms$precision, alpha, eta,
         z = zo, v = vo, out = double(2L + G), sums = double(len), len,
         NAOK = TRUE, PACKAGE = "tavolin")
    else
      .C("miss_cn_step_weighted", n, d, G, x, lab, ms$pro, ms$mean, ms$precision, alpha, eta,
         wo, 1L, z = zo, v = vo, out = double(2L + G), sums = double(len), len,
         NAOK = TRUE, PACKAGE = "tavolin")
    zo <<- st$z
    vo <<- st$v
    st
  }
  em <- tv_missing_loop(sums, shift, control$itmax, eps, mstep, estep)
  zz <- vv <- matrix(0, n, G)
  zz[ord, ] <- zo
  vv[ord, ] <- vo
  ms <- em$par
  attr(zz, "tv_from") <- list(mean = ms$mean, precision = ms$precision)
  list(z = zz, sigma = ms$sigma, precision = ms$precision, mean = ms$mean, pro = ms$pro,
       iterations = em$iterations, loglik = em$st$out[1L], loglik_x = em$st$out[2L],
       classification = max.col(zz, ties.method = "first"), v = vv, eta = eta,
       alpha = alpha, trace = em$trace)
}

# The means of the start memberships z (G x d) on the filled data: the first
# sums are taken about them, so that the first M-step subtracts no large
# raw moments (a component far from the origin keeps its covariance).
tv_start_means <- function(x, z) {
  w <- colSums(z)
  w[!(w > 0)] <- 1
  crossprod(z, x) / w
}

# The EM loop of both: `mstep(sums, shift)` gives the parameters (with their
# means), `estep(parameters)` the E-step's list(out, sums) about those
# means, until tv_missing_stop.  The first sums are about `shift`.
tv_missing_loop <- function(sums, shift, itmax, eps, mstep, estep) {
  G <- nrow(shift); d <- ncol(shift)
  cap <- max(1L, as.integer(itmax))
  h <- c(0, 0, 0)
  trace <- numeric(0)
  j <- 0L
  repeat {
    j <- j + 1L
    par <- mstep(sums, shift)
    st <- estep(par)
    l <- st$out[1L]
    trace <- c(trace, l)
    sums <- st$sums
    shift <- matrix(par$mean, G, d)
    h <- tv_missing_stop(j, cap, h, l, eps)
    if (isTRUE(attr(h, "stop"))) break
  }
  list(par = par, st = st, iterations = j, trace = trace)
}

# The stopping rule of the EM: a NaN log-likelihood, the cap, or the
# Aitken test of the other fits (not its stop after one iteration at G = 1:
# with missing values one component needs iterations too).  Returns the
# history with the attribute "stop".
tv_missing_stop <- function(j, cap, h, l, eps) {
  if (is.na(l) || j >= cap) return(structure(h, stop = TRUE))
  a <- tv_aitken(j, h, l, eps)
  structure(a$history, stop = a$converged)
}

# ---- a second pass of the search ----------------------------------------------

# The search on data with holes starts each cell from the data filled by
# column means (or medians), far from where the rows with holes lie, and
# without the portfolio of starts complete data get: its cells can end at
# maxima well below their best.  The second pass fills the holes by their
# conditional means under the best cell of the first (its criterion's
# choice among the fitted cells, on the standardised data xs), searches the
# filled data as complete data, and continues every cell of that search on
# the data with holes from its parameters; each cell keeps the better of
# its two fits by the criterion.  `args`: the arguments of the search
# (G, models, contamination, labels, cores, control) for the filled data;
# `control`, `eps`, `grain`, `compare` those of the search's cells.
tv_missing_second_pass <- function(xs, cells, fits, codes, args, control, eps, grain,
                                   criterion, compare, nw) {
  score <- function(r) tv_cell_scores(list(r), nw, criterion)
  first <- vapply(fits, score, 0)
  if (!any(is.finite(first))) return(fits)
  top <- tv_cell_parameters(fits[[which.min(first)]]$parameters)
  xf <- tv_try(tv_fill_conditional(xs, top, if (any(codes > 0L)) codes))
  if (is.null(xf) || !all_finite(xf)) return(fits)
  filled <- tryCatch(suppressWarnings(suppressMessages(do.call(tv_cluster, c(
    list(xf, verbose = FALSE, criterion = criterion), args)))),
    error = function(e) if (tv_engine_interrupted(e)) tv_interrupt() else NULL)
  if (is.null(filled)) return(fits)
  key <- function(G, model, cn) paste(G, tv_engine_model(model), as.logical(cn))
  at <- match(key(cells$G, cells$model, cells$contamination),
              key(filled$search$G, filled$search$model, filled$search$contamination))
  d <- ncol(xs)
  second <- tv_search_map(cells, function(i, cell) {
    p <- if (!is.na(at[i])) tv_cell_parameters(filled$cells[[at[i]]])
    cn <- isTRUE(as.logical(cell$contamination))
    if (!tv_usable_parameters(p, d, cell$G, cn)) return(list(status = "failed"))
    r <- list(parameters = p, normal = if (cn) tv_cn_held(p$alpha))
    out <- tv_continue_cell(xs, r, cell, codes, control, eps, compare, grain)
    if (is.null(out)) list(status = "failed") else out
  }, tv_search_streams(nrow(cells)), cores = args$cores)
  for (i in seq_along(fits)) {
    spent <- second[[i]]$seconds
    if (isTRUE(score(second[[i]]) < first[i]) || (!is.finite(first[i]) &&
                                                 is.finite(score(second[[i]]))))
      fits[[i]] <- second[[i]]
    fits[[i]]$seconds <- sum(fits[[i]]$seconds, spent, na.rm = TRUE)
  }
  fits
}

# ---- evaluation of incomplete rows -------------------------------------------

# The E-step of a fitted mixture at rows with missing values, each row from
# its observed coordinates: z, logdens and v as tv_evaluate gives them, and
# `fill`, the rows completed by their conditional means under each
# component (n x d x G), and `from`, the parameters in the engine's layout
# (for the attribute "tv_from" of memberships, see tv_loopU_missing).
tv_evaluate_missing <- function(x, parameters, labels = NULL, call = sys.call(-1)) {
  G <- length(parameters$pro); n <- nrow(x); d <- ncol(x)
  contaminated <- !is.null(parameters$eta)
  prec <- double(G * d * d)
  for (g in seq_len(G)) {
    P <- tryCatch(chol2inv(chol(as.matrix(parameters$sigma[, , g]))), error = function(e) NULL)
    if (is.null(P) || !all(is.finite(P)))
      tv_fail(call, "the covariance matrix of component ", g,
              " is not positive definite: the fit gives no densities")
    prec[(g - 1L) * d * d + seq_len(d * d)] <- P
  }
  x[is.na(x)] <- NaN
  e <- .C("miss_terms", n, d, G, x, t(parameters$mean), prec, as.integer(contaminated),
          if (contaminated) as.double(parameters$alpha) else rep(1, G),
          if (contaminated) as.double(parameters$eta) else rep(tv_eta_floor, G),
          logf = double(n * G), maha = double(n * G), v = double(n * G),
          fill = double(n * d * G), NAOK = TRUE, PACKAGE = "tavolin")
  joint <- sweep(matrix(e$logf, n, G), 2L, log(parameters$pro), "+")
  logdens <- tv_row_logsum(joint)
  z <- tv_impose_labels(exp(joint - logdens), labels)
  list(z = z, logdens = logdens, v = if (contaminated) matrix(e$v, n, G),
       fill = array(e$fill, c(n, d, G)), precision = array(prec, c(d, d, G)),
       from = list(mean = as.double(t(parameters$mean)), precision = prec))
}

# The memberships of an E-step of tv_evaluate_rows, marked (rows with holes)
# with the parameters they come from, for an EM to continue from them.
tv_from_parameters <- function(post) {
  z <- post$z
  if (!is.null(post$from)) attr(z, "tv_from") <- post$from
  z
}

# tv_evaluate for data that may have missing values.
tv_evaluate_rows <- function(x, parameters, labels = NULL, call = sys.call(-1)) {
  if (!anyNA(x)) return(tv_evaluate(x, parameters, labels, call))
  e <- tv_evaluate_missing(x, parameters, labels, call)
  # the classification and uncertainty tv_evaluate gives too
  if (is.null(e$classification)) {
    e$classification <- max.col(e$z, ties.method = "first")
    e$uncertainty <- 1 - e$z[cbind(seq_len(nrow(e$z)), e$classification)]
  }
  e
}

# ---- imputation --------------------------------------------------------------

# The holes of x filled by their conditional means under the mixture of
# `parameters`: sum_g z_ig E[x_im | x_io, g] (labelled rows from their
# class); rows with every value missing are left as they are.
tv_fill_conditional <- function(x, parameters, labels = NULL) {
  na <- is.na(x)
  todo <- which(rowSums(na) > 0L & rowSums(!na) > 0L)
  if (!length(todo)) return(x)
  e <- tv_evaluate_missing(x[todo, , drop = FALSE], parameters, labels[todo])
  m <- matrix(0, length(todo), ncol(x))
  for (g in seq_along(parameters$pro)) m <- m + e$z[, g] * e$fill[, , g]
  part <- x[todo, , drop = FALSE]
  part[na[todo, , drop = FALSE]] <- m[na[todo, , drop = FALSE]]
  x[todo, ] <- part
  x
}

tv_impute <- function(fit, newdata = NULL, draws = 0L) {
  call <- sys.call()
  if (!inherits(fit, "tv_cluster")) tv_fail(call, "`fit` must come from tv_cluster()")
  draws <- check_count(draws, "draws", lower = 0L, call = call)
  x <- if (is.null(newdata)) fit$data else tv_newdata(fit, newdata, call = call)
  if (is.null(x)) tv_fail(call, "the fit keeps no data: give `newdata`")
  if (any(is.infinite(x))) tv_fail(call, "the data to impute must not have infinite values")
  na <- is.na(x)
  n <- nrow(x); d <- ncol(x); G <- fit$G
  if (!any(na)) return(if (draws > 0L) rep(list(x), draws) else x)
  # rows with every value missing stay as they are
  if (draws == 0L) return(tv_fill_conditional(x, fit$parameters))
  todo <- which(rowSums(na) > 0L & rowSums(!na) > 0L)
  e <- tv_evaluate_missing(x[todo, , drop = FALSE], fit$parameters)
  xt <- x[todo, , drop = FALSE]
  key <- apply(is.na(xt), 1L, function(r) paste(which(r), collapse = ","))
  p <- fit$parameters
  one <- function() {
    out <- x
    k <- vapply(seq_along(todo), function(i) sample.int(G, 1L, prob = e$z[i, ]), 1L)
    bad <- if (!is.null(e$v)) stats::runif(length(todo)) > e$v[cbind(seq_along(todo), k)]
           else rep(FALSE, length(todo))
    for (pat in unique(key)) {
      rows <- which(key == pat)
      m <- as.integer(strsplit(pat, ",", fixed = TRUE)[[1L]])
      for (g in unique(k[rows])) {
        r <- rows[k[rows] == g]
        C <- solve(e$precision[m, m, g, drop = FALSE][, , 1L])
        R <- chol(as.matrix(C))
        noise <- matrix(stats::rnorm(length(r) * length(m)), length(r)) %*% R
        if (any(bad[r])) noise[bad[r], ] <- noise[bad[r], , drop = FALSE] * sqrt(p$eta[g])
        out[todo[r], m] <- e$fill[r, m, g] + noise
      }
    }
    out
  }
  lapply(seq_len(draws), function(i) one())
}

# ---- output ------------------------------------------------------------------

# "12 missing values in 9 of 150 rows, fitted by EM (missing at random)".
tv_missing_words <- function(info) {
  if (is.null(info)) return(NULL)
  how <- if (identical(info$method, "em")) "fitted by EM (missing at random)"
         else "those rows dropped"
  paste0(format(info$values, scientific = FALSE), " missing value",
         if (info$values != 1) "s", " in ", format(info$rows, scientific = FALSE), " of ",
         format(info$n, scientific = FALSE), " rows, ", how)
}
