# Model-based clustering in one call: the search over components x
# covariance structures x contamination, and the fit of its best cell.

tv_cluster <- function(x, G = 1:9, models = tv_model_codes, contamination = FALSE,
                       labels = NULL, start = "portfolio", criterion = c("BIC", "ICL"),
                       cores = 1L, verbose = interactive(), control = tv_control(),
                       noise = FALSE, noise_rows = NULL, noise_region = "box",
                       weights = NULL, prior = NULL, missing = c("fail", "em", "omit")) {
  # Partitioned data are fitted where they live; G and models not given
  # take the partitioned fit's own defaults.
  if (inherits(x, "tv_partitions")) {
    return(tv_fit_partitioned_cluster(x, G = if (!missing(G)) G,
                                      models = if (!missing(models)) models,
                                      contamination = contamination, labels = labels,
                                      start = start, criterion = criterion,
                                      verbose = verbose, control = control,
                                      weights = weights, prior = prior, noise = noise,
                                      noise_rows = noise_rows, noise_region = noise_region,
                                      missing = if (!missing(missing)) missing else "fail"))
  }
  call <- match.call()
  fcall <- sys.call()
  x <- tv_cluster_data(x, fcall, tv_missing_mode(missing, fcall))
  holes <- attr(x, "tv_missing")
  # (removing an attribute the data do not have would copy them)
  if (!is.null(holes)) attr(x, "tv_missing") <- NULL
  labels <- tv_drop_rows(labels, holes$dropped, holes$n)
  start <- tv_drop_rows(start, holes$dropped, holes$n)
  weights <- tv_drop_rows(weights, holes$dropped, holes$n)
  n <- nrow(x); d <- ncol(x)
  G <- tv_cluster_G(G, n, fcall)
  models <- tv_cluster_models(models, fcall, d)
  contamination <- tv_cluster_contamination(contamination, fcall)
  noise <- tv_cluster_noise(noise, noise_rows, noise_region, n, d, fcall)
  criterion <- match.arg(criterion)
  cores <- check_count(cores, "cores", call = fcall)
  verbose <- check_flag(verbose, "verbose", call = fcall)
  if (!inherits(control, "tv_control"))
    tv_fail(fcall, "`control` must be made by tv_control()")
  lab <- tv_cluster_labels(labels, n, fcall)
  if (!is.null(lab)) {
    if (max(G) < lab$K)
      tv_fail(fcall, "`labels` has ", lab$K, " classes but `G` is at most ", max(G),
              "; give G of at least ", lab$K)
    G <- G[G >= lab$K]
  }
  st <- tv_cluster_start(start, n, G, lab, missing(G), fcall)
  G <- st$G
  w <- tv_check_weights(weights, n, fcall)
  prior <- tv_check_prior(prior, d, fcall)
  if (anyNA(x)) tv_check_noise_holes(noise, contamination, fcall, w)
  nw <- if (is.null(w)) n else sum(w)
  control0 <- control

  # The data are centred and divided by one scale for the fits (every
  # structure is invariant under that map); parameters and log-likelihoods
  # are mapped back.
  sc <- tv_standardise_observed(x, w)
  xs <- sc$x
  tv_check_far_rows(xs, fcall)
  xfull <- tv_fill_columns(xs, w)
  codes <- if (is.null(lab)) integer(n) else lab$codes
  # Every cell stops at the search's tolerance; the cells that can still
  # matter for the selection then continue to the final one.
  scale <- tv_loglik_scale(xfull, w)
  eps <- max(control$search_tol, control$rel_tol) * scale
  eps_final <- control$rel_tol * scale
  # The iterated covariance structures update within each M-step to the
  # inner settings: the search's own while cells stop at its tolerance, the
  # final ones in the cells that continue to the final tolerance.
  coarse <- control
  if (eps_final < eps) {
    coarse$inner_tol <- control$search_inner_tol
    coarse$inner_maxit <- control$search_inner_maxit
  }
  control$weighting <- coarse$weighting <- tv_weighting(w, prior, xs, G, sc)

  # The candidates of the portfolio, or one start per G, shared by the
  # structures (each with its own stream).  Weighted rows take their starts
  # from the rows repeated by their weights; rows with holes from the data
  # filled by column means.
  portfolio0 <- identical(st$method, "portfolio")
  portfolio <- portfolio0 && is.null(w) && is.null(holes)
  st1 <- if (identical(st$method, "portfolio")) utils::modifyList(st, list(method = "kmeans"))
         else st
  starts <- if (portfolio) tv_portfolio_starts(xs, G, codes, control, cores)
            else if (is.null(w)) tv_cluster_starts(xfull, G, st1, codes, coarse, cores)
            else tv_weighted_starts(xfull, w, G, st1, codes, coarse, cores)

  cells <- expand.grid(model = tv_engine_model(models), G = G, contamination = FALSE,
                       stringsAsFactors = FALSE)[, c("G", "model", "contamination")]
  # The resolution and precision of the data, on the standardised scale.
  # Under a prior no component collapses onto tied values: the prior's
  # scale keeps every variance away from zero.
  grain <- if (is.null(prior)) tv_grain(x, sc)
  if (!is.null(grain) && anyNA(x)) grain <- tv_grain_observed(grain)
  gauss_cell <- function(i, cell) {
    k <- match(cell$G, G)
    if (portfolio) {
      out <- single(i, cell)
      if (!is.null(out)) return(out)
      return(tv_portfolio_fit(xs, starts, k, cell$G, cell$model, codes, coarse, eps, grain))
    }
    z0 <- tv_plain(starts[[k]])
    if (identical(st$method, "emEM") && cell$G > 1L)
      z0 <- tv_em_em(xs, cell$G, cell$model, codes, coarse)
    out <- tv_fit_gaussian_cell(xs, tv_plain(z0), cell$model, codes, coarse, eps, grain)
    # The short runs of an em-EM start count with the cell's iterations.
    if (!is.null(attr(z0, "iterations")))
      out$iterations <- out$iterations + attr(z0, "iterations")
    out
  }
  # With only background cells asked for, the plain cells are not fitted.
  if (!(FALSE %in% noise$search)) cells <- cells[0L, , drop = FALSE]
  # At large n, the portfolio's cells that cannot come within reach of the
  # best are not fitted on every row.
  staged <- portfolio && !is.null(starts$rows) && is.null(lab) && is.null(prior)
  single <- function(i, cell) {
    if (cell$G == 1L) return(tv_fit_gaussian_cell(xs, matrix(1, n, 1L), cell$model,
                                                  codes, coarse, eps, grain))
    if (is.null(prior) && tv_mixture_df(cell$model, d, cell$G) >= n)
      return(list(status = "too many parameters", df = tv_mixture_df(cell$model, d, cell$G)))
  }
  fits <- if (nrow(cells) && staged)
            tv_portfolio_pass(xs, cells, starts, G, codes, coarse, eps, grain,
                              10 * 20 * 2 * eps, single, cores, verbose)
          else if (nrow(cells)) tv_search_map(cells, gauss_cell, tv_search_streams(nrow(cells)),
                                              cores = cores, verbose = verbose)
  if (nrow(cells) && portfolio && control$start_share)
    fits <- tv_share_starts(xs, cells, fits, codes, coarse, eps, grain, criterion, cores,
                            rows = starts$rows)
  if (nrow(cells) && portfolio)
    fits <- tv_extra_starts(xs, cells, fits, codes, coarse, eps, grain, criterion,
                            20 * 2 * eps, cores)
  # (only where the Gaussian cells compete: for contaminated cells alone
  # they are starts)
  if (nrow(cells) && portfolio && FALSE %in% contamination)
    fits <- tv_polish_cells(xs, cells, fits, codes, coarse, eps, grain, criterion,
                            20 * 2 * eps, cores, rows = starts$rows)
  if (nrow(cells) && portfolio && FALSE %in% contamination)
    fits <- tv_settle_cells(xs, cells, fits, codes, coarse, control, eps, eps_final, grain,
                            criterion, 20 * 2 * eps, cores, rows = starts$rows)
  if (any(contamination) && nrow(cells)) {
    compare <- FALSE %in% contamination
    cn_cells <- cells
    cn_cells$contamination <- TRUE
    # Each contaminated cell has two starts, the memberships of the Gaussian
    # fit of the same cell (every row a good point) and a trimmed k-means
    # start (whose centres ignore far outliers, searched on at most 2000
    # rows; its trimmed rows start as bad points).  Both run a few
    # iterations; the one of larger log-likelihood then continues to the
    # search's tolerance.  A cell that cannot come within reach of the best
    # cell so far (by the refinement's margin below) is not fitted to the
    # end.
    gauss_bic <- vapply(fits, function(r)
      if (identical(r$status, "converged")) tv_bic(r$loglik, r$df, nw) else NA_real_, 0)
    reach <- if (compare && any(is.finite(gauss_bic))) min(gauss_bic, na.rm = TRUE) + 10 * 2 * eps
             else Inf
    # With holes, the starts see them filled by the columns' medians (their
    # means are pulled by the outliers).
    xcn <- tv_fill_robust(xs)
    cn_starts <- if (st$method == "user") starts
                 else tv_cluster_starts(xcn, G, list(method = "trimmed"), codes, coarse, cores)
    # Rows far out of their start's component (a point at 1e10 beside a
    # bulk of unit spread) can make the first M-step's covariance singular
    # in double precision: when every start breaks down, a start that holds
    # them out as bad points is tried.
    cn_far <- lapply(cn_starts, function(zt) {
      z <- tv_plain(zt)
      far <- tv_far_start(xcn, z, control$alpha_start, control$eta_start, w)
      if (!is.null(far)) list(z = z, v0 = far$v, eta0 = far$eta)
    })
    # The best Gaussian fit often spends components on the outliers: a cell
    # of fewer components starts from its largest ones as well, the rows of
    # the others (at most a quarter of the data) as bad points.
    top <- if (any(is.finite(gauss_bic))) fits[[which.min(gauss_bic)]]$parameters
    top_post <- if (!is.null(top)) tv_try(tv_evaluate_rows(xs, top, codes))
    cn_fewer <- lapply(G, function(g) {
      if (is.null(top_post) || length(top$pro) <= g) return(NULL)
      keep <- order(top$pro, decreasing = TRUE)[seq_len(g)]
      out <- !(top_post$classification %in% keep)
      if (stats::weighted.mean(out, if (is.null(w)) rep(1, n) else w) > 0.25) return(NULL)
      kp <- list(pro = top$pro[keep] / sum(top$pro[keep]),
                 mean = top$mean[, keep, drop = FALSE],
                 sigma = top$sigma[, , keep, drop = FALSE])
      z <- tv_try(tv_evaluate_rows(xs, kp, codes)$z)
      if (is.null(z) || !all(is.finite(z))) return(NULL)
      tv_cn_start_from_fit(xcn, z, kp, control, far = out)
    })
    cn_cell <- function(i, cell, reach) {
      gp <- fits[[i]]$parameters
      zg <- if (!is.null(gp) && !is.na(fits[[i]]$loglik) && is.finite(fits[[i]]$loglik))
        tv_try(tv_from_parameters(tv_evaluate_rows(xs, gp, codes)))
      if (!is.null(zg) && !all(is.finite(zg))) zg <- NULL
      zt <- cn_starts[[match(cell$G, G)]]
      good <- attr(zt, "good")
      trimmed <- if (!is.null(good))
        list(z = tv_plain(zt), eta0 = attr(zt, "eta"),
             v0 = matrix(ifelse(good, control$alpha_start, 0.01), n, cell$G))
      # One component has no trimmed k-means start: its second start trims
      # the Gaussian fit's farthest rows instead.
      if (is.null(trimmed))
        trimmed <- if (!is.null(zg)) tv_cn_start_from_fit(xs, zg, gp, control)
                   else list(z = tv_plain(zt))
      fewer <- cn_fewer[[match(cell$G, G)]]
      from <- c(list(trimmed), if (!is.null(zg)) list(list(z = zg)),
                if (!is.null(fewer)) list(fewer))
      tv_fit_contaminated_screened(xs, from, cell$model, codes, coarse, eps, compare,
                                   reach = reach, grain = grain,
                                   fallback = cn_far[[match(cell$G, G)]])
    }
    # The contaminated twins of the best Gaussian cells first: the best of
    # them, when better than every Gaussian cell, is the reach of the others.
    k <- nrow(cn_cells)
    lead <- order(gauss_bic)[seq_len(min(k, max(2L, ceiling(0.1 * k))))]
    cn_fits <- vector("list", k)
    for (round in list(lead, setdiff(seq_len(k), lead))) {
      if (!length(round)) next
      cn_fits[round] <- tv_search_map(cn_cells[round, , drop = FALSE],
                                      function(j, cell) cn_cell(round[j], cell, reach),
                                      tv_search_streams(length(round)), cores = cores,
                                      verbose = verbose)
      got <- vapply(cn_fits[round], function(r)
        if (identical(r$status, "converged")) tv_bic(r$loglik, r$df, nw) else NA_real_, 0)
      if (is.finite(reach) && any(is.finite(got)))
        reach <- min(reach, min(got, na.rm = TRUE) + 10 * 2 * eps)
    }
    if (!(FALSE %in% contamination)) { cells <- cn_cells; fits <- cn_fits }
    else { cells <- rbind(cells, cn_cells); fits <- c(fits, cn_fits) }
  }
  if (any(noise$search)) {
    # Cells of Gaussian components beside a uniform background.
    # (the region of the rows that carry weight)
    volume <- tv_noise_volume(if (is.null(w)) x else x[w > 0, , drop = FALSE], noise$region,
                              fcall)
    guess <- if (is.null(noise$rows)) tv_noise_guess(xfull) else noise$rows
    nz_starts <- tv_noise_starts(xfull, G, st, codes, coarse, cores, guess)
    nz_cells <- expand.grid(model = tv_engine_model(models), G = G, contamination = FALSE,
                            noise = TRUE,
                            stringsAsFactors = FALSE)[, c("G", "model", "contamination", "noise")]
    # With the plain cells fitted, each noise cell also starts from the
    # plain cell of its structure and G (tv_fit_noise_screened).
    plain <- function(cell) {
      j <- which(!cells$contamination & cells$G == cell$G &
                 cells$model == tv_engine_model(cell$model))
      if (length(j)) fits[[j[1L]]]
    }
    nz_fits <- tv_search_map(nz_cells, function(i, cell)
      tv_fit_noise_screened(xs, c(list(nz_starts[[match(cell$G, G)]]),
                                  tv_noise_start_from_fit(xs, plain(cell), guess, codes)),
                            cell$model, codes, coarse, eps, volume, sc$scale),
      tv_search_streams(nrow(nz_cells)), cores = cores, verbose = verbose)
    # Contaminated components beside the background start from those fits
    # (and the contaminated cells'); the cells of normal components stay
    # in the search only where it has them.
    if (any(contamination)) {
      cz <- tv_cn_noise_search(xs, nz_cells, nz_fits, cells, fits, nz_starts, G, guess, codes,
                               coarse, eps, volume, sc$scale, FALSE %in% contamination, grain,
                               cores, verbose)
      keep <- FALSE %in% contamination
      nz_cells <- rbind(if (keep) nz_cells, cz$cells); nz_fits <- c(if (keep) nz_fits, cz$fits)
    }
    if (FALSE %in% noise$search) {
      cells$noise <- FALSE
      cells <- rbind(cells, nz_cells); fits <- c(fits, nz_fits)
    } else { cells <- nz_cells; fits <- nz_fits }
  }
  # With holes, every cell is also started from the search of the data
  # filled by the conditional means of the first pass's best cell.
  if (!is.null(holes) && anyNA(xs) && portfolio0 && is.null(prior) && nrow(cells))
    fits <- tv_missing_second_pass(
      xs, cells, fits, codes, list(G = G, models = models, contamination = contamination,
                                   labels = labels, cores = cores, control = control0,
                                   weights = w),
      coarse, eps, grain, criterion, FALSE %in% contamination, nw)
  fits <- tv_refine_cells(xs, cells, fits, codes, control, eps, eps_final, criterion,
                          cores, compare = FALSE %in% contamination, grain = grain)
  if (d == 1L) cells$model <- tv_univariate_name(cells$model)
  # Back to the data's own scale; scores from the cells' memberships.
  fits <- lapply(fits, function(r) {
    r <- tv_unstandardise(r, sc, nw, d)
    if (!is.null(r$loglik) && !is.null(r$entropy)) {
      r$bic <- tv_bic(r$loglik, r$df, nw)
      r$icl <- r$bic + r$entropy
    }
    tv_search_scores(r, nw)
  })
  search <- tv_search_table(cells, fits)
  best <- tv_search_select(search, criterion, call = fcall, results = fits)
  tv_search_warn(search, best)

  obj <- tv_cluster_object(call, x, xs, sc, search, fits, best, lab, codes, criterion, control0)
  if (tv_has_noise(obj)) obj <- tv_noise_object(obj, xs, sc, codes)
  obj$weights <- w
  obj$prior <- prior
  obj$missing <- holes
  obj
}

# ---- the argument checks ---------------------------------------------------

tv_cluster_data <- function(x, call, missing = "fail") {
  if ((is.data.frame(x) || is.matrix(x)) && nrow(x) == 0L)
    tv_fail(call, "`x` has no rows: there is nothing to cluster")
  if (is.data.frame(x)) {
    bad <- names(x)[!vapply(x, is.numeric, TRUE)]
    if (length(bad))
      tv_fail(call, "`x` must have numeric columns only; column", if (length(bad) > 1L) "s",
              " ", paste0("\"", bad, "\"", collapse = ", "), " ",
              if (length(bad) > 1L) "are" else "is", " not (drop ",
              if (length(bad) > 1L) "them" else "it", " or convert to numbers)")
    x <- as.matrix(x)
  }
  if (is.null(dim(x)) && is.numeric(x)) x <- matrix(x, ncol = 1L, dimnames = list(NULL, "x"))
  if (!is.numeric(x) || length(dim(x)) != 2L)
    tv_fail(call, "`x` must be a numeric matrix or a data frame of numeric columns")
  if (nrow(x) < 2L) tv_fail(call, "`x` must have at least two rows")
  if (ncol(x) < 1L) tv_fail(call, "`x` has no columns")
  if (storage.mode(x) != "double") storage.mode(x) <- "double"
  x <- tv_missing_rows(x, missing, call)
  # Squares of the data (and of their deviations) must be finite and
  # distinguishable from 0 in double precision.
  # (column by column: no copy of the whole data)
  span <- vapply(seq_len(ncol(x)), function(j) range(x[, j], na.rm = TRUE), c(0, 0))
  big <- max(abs(span))
  spread <- max(span[2L, ] - span[1L, ])
  if (big > 1e154 || (spread > 0 && spread < 1e-300))
    tv_fail(call, "the scale of `x` is out of range (largest magnitude ", signif(big, 3),
            ", largest column range ", signif(spread, 3), "): rescale the data, e.g. ",
            "divide them by a power of ten, so that their values lie within 1e-300 to 1e154")
  if (is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(ncol(x)))
  x
}

tv_cluster_G <- function(G, n, call) {
  if (!is.numeric(G) || !length(G) || anyNA(G) || any(G != round(G)))
    tv_fail(call, "`G` must be whole numbers of components, e.g. 1:9")
  if (any(G < 1)) tv_fail(call, "`G` must be at least 1 (got ", min(G), ")")
  if (any(G > n))
    tv_fail(call, "`G` must be at most the number of observations (", n, "), not ", max(G))
  sort(unique(as.integer(G)))
}

# The structures to fit.  In one dimension the codes that differ only in
# shape or orientation are one model: the distinct ones are kept, under
# their one-dimensional names "E" and "V" (which are accepted there too).
tv_cluster_models <- function(models, call, d = 2L) {
  if (!is.character(models) || !length(models) || anyNA(models))
    tv_fail(call, "`models` must be covariance structure codes, some of ",
            paste0("\"", tv_model_codes, "\"", collapse = ", "))
  if (d == 1L) {
    models[models %in% tv_model_codes] <- tv_structure_of(models[models %in% tv_model_codes], "volume")
    bad <- setdiff(models, names(tv_univariate_codes))
    if (!length(bad)) return(intersect(names(tv_univariate_codes), models))
  }
  bad <- setdiff(models, tv_model_codes)
  if (length(bad))
    tv_fail(call, "unknown covariance structure", if (length(bad) > 1L) "s", " ",
            paste0("\"", bad, "\"", collapse = ", "), " in `models`; the valid codes are ",
            paste0("\"", tv_model_codes, "\"", collapse = ", "))
  unique(models)
}

tv_cluster_contamination <- function(contamination, call) {
  if (!is.logical(contamination) || !length(contamination) || anyNA(contamination) ||
      length(contamination) > 2L)
    tv_fail(call, "`contamination` must be FALSE, TRUE or c(FALSE, TRUE)")
  sort(unique(contamination))
}

# Known classes: a factor (its levels in order) or whole numbers, NA for
# unknown rows.  Returns NULL or list(codes (0 = unknown), K, levels).
tv_cluster_labels <- function(labels, n, call) {
  if (is.null(labels)) return(NULL)
  if (length(labels) != n)
    tv_fail(call, "`labels` must have one entry per row of `x` (", n, "), not ", length(labels))
  if (all(is.na(labels)))
    tv_fail(call, "`labels` has no known class; give NULL for an unsupervised fit")
  if (is.factor(labels)) {
    lv <- levels(labels)
    absent <- setdiff(lv, as.character(labels[!is.na(labels)]))
    if (length(absent))
      tv_fail(call, "`labels` has class", if (length(absent) > 1L) "es", " ",
              paste0("\"", absent, "\"", collapse = ", "),
              " with no observation; drop unused levels with droplevels()")
    codes <- as.integer(labels)
  } else if (is.numeric(labels) && all(is.na(labels) | labels == round(labels))) {
    u <- sort(unique(labels[!is.na(labels)]))
    if (min(u) < 1)
      tv_fail(call, "`labels` must be classes 1, 2, ... (NA for unknown rows), not ", min(u))
    absent <- setdiff(seq_len(max(u)), u)
    if (length(absent))
      tv_fail(call, "`labels` has no observation of class", if (length(absent) > 1L) "es", " ",
              paste(absent, collapse = ", "), "; number the classes 1..K without gaps")
    lv <- as.character(seq_len(max(u)))
    codes <- as.integer(labels)
  } else {
    tv_fail(call, "`labels` must be a factor or whole numbers, NA for unknown rows")
  }
  codes[is.na(codes)] <- 0L
  list(codes = codes, K = length(lv), levels = lv)
}

# The start: one of tv_start_methods, a classification (n whole numbers
# 1..G) or an n x G membership matrix; the last two fix G.
tv_cluster_start <- function(start, n, G, lab, G_missing, call) {
  if (is.character(start) && length(start) == 1L) {
    if (!(start %in% tv_start_methods))
      tv_fail(call, "`start` must be one of ", paste0("\"", tv_start_methods, "\"", collapse = ", "),
              ", a classification or a membership matrix")
    return(list(method = start, G = G))
  }
  if (is.factor(start)) start <- as.integer(start)
  if (is.numeric(start) && is.null(dim(start))) {
    if (length(start) != n || anyNA(start) || any(start != round(start)) || min(start) < 1)
      tv_fail(call, "a classification `start` must be ", n, " whole numbers 1..G")
    z <- tv_hard_z(as.integer(start), max(start))
  } else if (is.numeric(start) && length(dim(start)) == 2L) {
    z <- start
    if (nrow(z) != n || !all_finite(z) || min(z) < 0)
      tv_fail(call, "a membership matrix `start` must be ", n, " x G with finite values >= 0")
    storage.mode(z) <- "double"
  } else {
    tv_fail(call, "`start` must be one of ", paste0("\"", tv_start_methods, "\"", collapse = ", "),
            ", a classification or a membership matrix")
  }
  k <- ncol(z)
  empty <- which(colSums(z) == 0)
  if (length(empty))
    tv_fail(call, "the `start` column", if (length(empty) > 1L) "s", " ",
            paste(empty, collapse = ", "), if (length(empty) > 1L) " are" else " is",
            " all zero: every component needs some membership (drop the column",
            if (length(empty) > 1L) "s", " or give G = ", k - length(empty), ")")
  if (!G_missing && !(k %in% G))
    tv_fail(call, "`start` has ", k, " components but `G` does not include ", k)
  if (!is.null(lab) && k < lab$K)
    tv_fail(call, "`start` has ", k, " components, fewer than the ", lab$K, " classes of `labels`")
  list(method = "user", G = k, z = z)
}

# ---- the fits --------------------------------------------------------------

# Centres the data and divides them by one positive scale (the root mean
# variance), so that data of any magnitude are fitted at unit scale.
tv_standardise <- function(x) {
  # In the engine, as one new array: xc <- sweep(x, 2, colMeans(x)); s0 <- max(abs(xc));
  # xc <- xc / s0; s1 <- sqrt(mean(colSums(xc^2)) / nrow(x)); x = xc / s1.
  sc <- tv_engine_standardise(x)
  # A few rows far out (one at 1e13 beside a bulk of unit spread) carry the
  # mean and the root mean variance with them: centred there, the bulk
  # loses its digits to the centre's magnitude, and at unit scale it
  # shrinks toward underflow.  When the root mean variance is over a
  # million times the bulk's spread (the root mean squared MAD of at most
  # 2000 evenly spaced rows), the data are centred at those rows' medians
  # and divided by that spread instead.
  n <- nrow(x)
  rows <- if (n > 2000L) unique(round(seq(1, n, length.out = 2000L))) else seq_len(n)
  sub <- x[rows, , drop = FALSE]
  mads <- apply(sub, 2L, stats::mad)
  spread <- sqrt(mean(mads^2))
  if (!is.finite(spread) || spread <= 0 || !(sc$scale > 1e6 * spread)) return(sc)
  center <- apply(sub, 2L, stats::median)
  xs <- sweep(x, 2L, center) / spread
  if (!all(is.finite(xs))) return(sc)
  list(x = xs, center = stats::setNames(center, names(sc$center)), scale = spread)
}

# Rows standardised beyond 1e152 (rows that far from a bulk of unit
# spread) have squared distances, and inflations to match them, beyond
# double precision.
tv_check_far_rows <- function(xs, call) {
  big <- max(abs(xs), na.rm = TRUE)
  if (!(big > 1e152)) return(invisible())
  rows <- which(apply(abs(xs), 1L, max, na.rm = TRUE) > 1e152)
  tv_fail(call, "row", if (length(rows) > 1L) "s", " ",
          paste(utils::head(rows, 5L), collapse = ", "), if (length(rows) > 5L) ", ...",
          if (length(rows) > 1L) " lie" else " lies", " up to ", signif(big, 3),
          " times the spread of the other rows away from them, beyond what double ",
          "precision can fit (1e152): remove ", if (length(rows) > 1L) "them" else "it",
          " before fitting")
}

# The starts of the distance-based methods (k-means, Ward) see every
# variable on the same footing: each column divided by its standard
# deviation.
tv_cluster_starts <- function(xs, G, st, codes, control, cores) {
  lab <- if (any(codes > 0L)) codes
  if (st$method == "user") return(list(tv_impose_labels(st$z, lab)))
  sds <- sqrt(colSums(xs^2) / nrow(xs))
  sds[!is.finite(sds) | sds <= 0] <- 1
  xs <- tv_engine_divide_columns(xs, sds)
  streams <- tv_search_streams(if (st$method == "ward") 1L else length(G))
  if (st$method == "ward")
    return(lapply(tv_with_rng(streams[[1]], tv_start_ward(xs, G, control$ward_rows, lab)),
                  tv_spread_small, labels = lab, d = ncol(xs)))
  one <- function(i, cell) {
    g <- cell$G
    switch(st$method,
           kmeans = tv_start_kmeans(xs, g, control$kmeans_starts, lab),
           trimmed = tv_start_trimmed(xs, g, control$kmeans_starts, lab,
                                      rows = if (nrow(xs) > 2000L)
                                               sort(sample.int(nrow(xs), 2000L))),
           random = tv_random_start(nrow(xs), g, lab),
           emEM = tv_random_start(nrow(xs), g, lab))
  }
  res <- tv_search_map(data.frame(G = G),
                       function(i, cell) list(status = "converged",
                                              z = tv_spread_small(one(i, cell), lab, ncol(xs))),
                       streams, cores = cores)
  lapply(res, function(r) r$z)
}

# Memberships without the attributes a start may carry.
tv_plain <- function(z) {
  if (identical(names(attributes(z)), "dim")) return(z)  # no copy of a plain matrix
  attributes(z) <- list(dim = dim(z))
  z
}


# A contaminated start from a Gaussian fit (memberships z, parameters par):
# the tenth of the rows farthest from their own component (by Mahalanobis
# distance) start as bad points, and each component's inflation as the
# ratio of the mean distances of its far and near rows (`far`: the rows to
# start as bad points, when given instead).  Started with every
# row good and no inflation, alpha and eta move so slowly that the search's
# tolerance would stop the fit where it began.  Weighted rows count with
# their weights, as their repeated rows would: the row at the edge of the
# tenth is far with part of its weight, and starts with the mean of the
# starting good-point probabilities of its far and near repeats.
tv_cn_start_from_fit <- function(xs, z, par, control, trim = 0.1, far = NULL) {
  n <- nrow(xs); G <- ncol(z)
  own <- max.col(z, ties.method = "first")
  d2 <- tv_own_distances(xs, own, par)
  if (!all(is.finite(d2))) return(list(z = z))
  w <- control$weighting$w
  if (!is.null(w)) return(tv_cn_start_weighted(z, own, d2, control, w, trim, far))
  if (is.null(far)) far <- rank(-d2, ties.method = "first") <= floor(trim * n)
  eta0 <- vapply(seq_len(G), function(g) {
    r <- mean(d2[own == g & far]) / mean(d2[own == g & !far])
    if (is.finite(r)) max(tv_eta_floor, r) else control$eta_start
  }, 0)
  list(z = z, v0 = matrix(ifelse(far, 0.01, control$alpha_start), n, G), eta0 = eta0)
}

# Squared Mahalanobis distances of the rows from their own components (own,
# 1..G) under the parameters par.
tv_own_distances <- function(xs, own, par) {
  d2 <- numeric(nrow(xs))
  for (g in seq_len(ncol(par$mean))) {
    i <- which(own == g)
    if (length(i))
      # (a covariance that cannot be inverted in double precision, as that
      # of a row at 1e10 beside unit spread, gives no trimmed start)
      d2[i] <- tryCatch(stats::mahalanobis(xs[i, , drop = FALSE], par$mean[, g],
                                           as.matrix(par$sigma[, , g])),
                        error = function(e) NA_real_)
  }
  d2
}

# tv_cn_start_from_fit of rows with weights w: fw, the far part of each
# row's weight (all of it for the rows of `far`).
tv_cn_start_weighted <- function(z, own, d2, control, w, trim, far) {
  n <- nrow(z); G <- ncol(z)
  fw <- if (!is.null(far)) w * far else {
    o <- order(-d2)
    before <- cumsum(c(0, w[o]))[seq_len(n)]
    fw <- numeric(n)
    fw[o] <- pmin(w[o], pmax(0, floor(trim * sum(w)) - before))
    fw
  }
  eta0 <- vapply(seq_len(G), function(g) {
    k <- own == g
    r <- (sum(fw[k] * d2[k]) / sum(fw[k])) / (sum((w - fw)[k] * d2[k]) / sum((w - fw)[k]))
    if (is.finite(r)) max(tv_eta_floor, r) else control$eta_start
  }, 0)
  v0 <- ifelse(w > 0, (fw * 0.01 + (w - fw) * control$alpha_start) / pmax(w, 1e-300),
               control$alpha_start)
  list(z = z, v0 = matrix(v0, n, G), eta0 = eta0)
}

# A contaminated cell from several starts (each a list of z and optionally
# v0, alpha0, eta0): every start runs `screen` iterations, and the one of
# largest log-likelihood continues to the tolerance eps (the iterations of
# its screen counted).  A start that breaks down in its screen is dropped;
# when all do, the start `fallback` (if given) is the cell's start.
# `reach`: the criterion (BIC, on the data the cell is fitted to) beyond
# which a cell cannot be selected, e.g. the best Gaussian cell's.  After
# `glance` iterations, a cell whose best log-likelihood plus `ahead` times
# the gain of its last iteration (what the rest of an EM converging at a
# rate up to 0.9 can add) still gives a BIC beyond reach (with the df of
# normal components, the fewest it can have) is not fitted further: its
# status is "not pursued" (unless the start `fallback`, glanced at then
# when the best start lets its far rows weigh in, can reach).
tv_fit_contaminated_screened <- function(xs, from, model, codes, control, eps, compare,
                                         reach = Inf, glance = 3L, screen = 10L,
                                         ahead = 10, grain = NULL, fallback = NULL) {
  n <- nrow(xs); d <- ncol(xs)
  nw <- if (is.null(control$weighting)) n else control$weighting$total
  full <- function(f) tv_fit_contaminated_cell(xs, f$z, model, codes, control, eps,
                                               v0 = f$v0, alpha0 = f$alpha0, eta0 = f$eta0,
                                               compare = compare, grain = grain)
  if (length(from) == 1L && !is.finite(reach) && is.null(fallback)) return(full(from[[1L]]))
  G <- ncol(from[[1L]]$z)
  normal <- rep(FALSE, G)
  # A start's components without bad points to speak of (tv_cn_idle) are
  # held normal for the rest of its screen (all but one at most: a cell of
  # normal components is the Gaussian one), and starts are compared by
  # their criterion, those two parameters fewer.
  step <- function(f, k) {
    short <- control
    short$itmax <- as.integer(k)
    v0 <- if (is.null(f$v0)) matrix(control$alpha_start, n, G) else f$v0
    alpha0 <- if (is.null(f$alpha0)) rep(control$alpha_start, G) else f$alpha0
    eta0 <- if (is.null(f$eta0)) rep(control$eta_start, G) else f$eta0
    held <- if (is.null(f$normal)) normal else f$normal
    r <- tryCatch(tv_loopC(xs, f$z, model, codes, short, eps, v0, alpha0, eta0, held),
                  error = function(e) NULL)
    if (is.null(r) || !is.finite(r$loglik) || !all(is.finite(r$z))) return(NULL)
    idle <- tv_cn_idle(r, held, control$weighting$w)
    r$normal <- if (any(idle) && !all(held | idle)) held | idle else held
    r
  }
  # Each start's first `glance` - 1 iterations, then one more: the gain of
  # that last one tells whether the cell can reach; the starts of a cell
  # that can then run to `screen` iterations, and the better continues.
  more <- function(r, k) {
    if (is.null(r) || k < 1L || r$iterations < r$asked) return(r)
    b <- step(list(z = r$z, v0 = r$v, alpha0 = r$alpha, eta0 = r$eta, normal = r$normal), k)
    if (is.null(b)) return(NULL)
    b$first <- r$first
    b$iterations <- b$iterations + r$iterations
    b$asked <- r$asked + k
    b
  }
  glance_at <- function(f) {
    a <- step(f, glance - 1L)
    if (!is.null(a)) { a$first <- a$loglik; a$asked <- glance - 1L }
    more(a, 1L)
  }
  best_of <- function(runs) {
    ll <- vapply(runs, function(r) if (is.null(r)) -Inf else r$loglik - log(nw) * sum(!r$normal),
                 0)
    if (any(is.finite(ll))) runs[[which.max(ll)]]
  }
  runs <- lapply(from, glance_at)
  r <- best_of(runs)
  used <- is.null(r) && !is.null(fallback)
  if (used) {
    from <- list(fallback)
    runs <- list(glance_at(fallback))
    r <- runs[[1L]]
  }
  if (is.null(r)) return(full(from[[1L]]))
  if (is.finite(reach)) {
    upper <- function(r) r$loglik + ahead * max(0, r$loglik - r$first)
    beyond <- function(r) tv_bic(upper(r), tv_mixture_df(model, d, G), nw) > reach
    # A cell about to be left whose best start lets far rows weigh in also
    # glances from the start that holds them out: a far row's weight in its
    # component's M-step, z (v + (1 - v) / eta), times its squared distance
    # (at most the inflation that start gives them) outweighs all n rows.
    weigh_in <- function(r) {
      far <- which(rowSums(matrix(fallback$v0, n, G)) == 0)
      own <- max.col(r$z[far, , drop = FALSE], ties.method = "first")
      at <- cbind(far, own)
      v <- matrix(r$v, n, G)[at]
      w <- r$z[at] * (v + (1 - v) / r$eta[own])
      any(w * max(fallback$eta0) > n)
    }
    if (beyond(r) && !used && !is.null(fallback) && weigh_in(r)) {
      fb <- glance_at(fallback)
      if (!is.null(fb) && !beyond(fb)) {
        runs <- c(runs, list(fb)); r <- fb; used <- TRUE
      }
    }
    if (beyond(r)) {
      par <- list(pro = r$pro, mean = t(matrix(r$mean, G, d)),
                  sigma = array(r$sigma, c(d, d, G)), alpha = r$alpha, eta = r$eta)
      return(list(status = "not pursued", loglik = r$loglik,
                  df = tv_mixture_df(model, d, G, contaminated = TRUE, held = 2 * sum(r$normal)),
                  iterations = r$iterations, converged = FALSE, parameters = par,
                  normal = r$normal,
                  entropy = tv_entropy_term(r$z, r$classification, w = control$weighting$w)))
    }
  }
  # When every start breaks down in the rest of its screen, the cell goes on
  # from the best glance (its fit then says how it ends).
  if (length(runs) > 1L) {
    longer <- best_of(lapply(runs, more, k = screen - glance))
    if (!is.null(longer)) r <- longer
  }
  out <- tryCatch(tv_fit_contaminated_cell(xs, r$z, model, codes, control, eps, v0 = r$v,
                                           alpha0 = r$alpha, eta0 = r$eta, normal = r$normal,
                                           compare = compare, grain = grain),
                  error = function(e) if (is.null(fallback) || used) stop(e) else e)
  failed <- if (inherits(out, "error")) out
  if (!is.null(failed)) out <- NULL
  if (!is.null(out$iterations)) out$iterations <- out$iterations + r$iterations
  # A start that screens well can still end singular when far rows weigh
  # in its M-steps: the cell then goes on from the start that holds them
  # out, and keeps the better ending.
  if (!used && !is.null(fallback) &&
      (is.null(out) || out$status %in% c("singular", "non-finite log-likelihood"))) {
    alt <- tryCatch(full(fallback), error = function(e) NULL)
    if (!is.null(alt) && (identical(alt$status, "converged") || is.null(out) ||
                          isTRUE(alt$loglik > out$loglik))) {
      if (!is.null(out$iterations) && !is.null(alt$iterations))
        alt$iterations <- alt$iterations + out$iterations
      out <- alt
    }
  }
  if (is.null(out)) stop(failed)
  out
}

# A start whose component holds fewer than d + 1 observations (a far
# outlier alone in its k-means cluster, say) gives that component a
# singular covariance at the first M-step.  Such a component gets a share
# of (d + 1) / n of every unlabelled row, so that its first estimate is a
# broad component instead.
tv_spread_small <- function(z, labels, d) {
  n <- nrow(z)
  need <- d + 1
  small <- colSums(z) < need
  if (!any(small)) return(z)
  free <- if (is.null(labels)) rep(TRUE, n) else labels == 0L
  z[free, small] <- z[free, small] + min(0.5, need / n)
  z[free, ] <- z[free, ] / rowSums(z[free, , drop = FALSE])
  z
}

# Random soft memberships that follow the R random state.
tv_random_start <- function(n, G, labels) {
  tv_impose_labels(tv_quietly(TRUE, tv_engine_random_z(n, G, integer(n))), labels)
}

# em-EM: several short EM runs from random memberships; the memberships of
# the run of largest log-likelihood, with the iterations of all the runs as
# attribute "iterations".
tv_em_em <- function(xs, G, model, codes, control) {
  n <- nrow(xs); best <- NULL; best_ll <- -Inf; spent <- 0L
  lab <- if (any(codes > 0L)) codes
  for (r in seq_len(control$em_starts)) {
    z0 <- tv_random_start(n, G, lab)
    out <- tv_loopU(xs, z0, model, codes, control$em_iterations, 0, control)
    spent <- spent + out$iterations
    if (is.finite(out$loglik) && all_finite(out$z) && out$loglik > best_ll) {
      best <- out$z; best_ll <- out$loglik
    }
  }
  structure(if (is.null(best)) tv_random_start(n, G, lab) else best, iterations = spent)
}

# One loopU call on checked arguments.
tv_loopU <- function(xs, z, model, codes, itmax, eps, control) {
  if (anyNA(xs)) return(tv_loopU_missing(xs, z, model, codes, itmax, eps, control))
  if (!is.null(wp <- control$weighting))
    return(tv_em_weighted(xs, z, model, codes, wp$w, wp$values[[as.character(ncol(z))]], itmax,
                          eps, control$inner_tol, control$inner_maxit))
  tv_quietly(TRUE, tv_engine_loopU(xs, z, codes, model, itmax, eps, control$inner_tol,
                                   control$inner_maxit))
}

# The parameters of a loopU result.
tv_loopU_parameters <- function(out, d, G) {
  list(pro = out$pro, mean = t(matrix(out$mean, G, d)),
       sigma = array(out$sigma, c(d, d, G)))
}

# A Gaussian cell fitted from the memberships z0, or from the parameters
# `from` (their E-step the start; NULL when they give no memberships).
tv_fit_gaussian_cell <- function(xs, z0, model, codes, control, eps, grain = NULL,
                                 from = NULL, accelerate = FALSE) {
  if (!is.null(from) && (anyNA(xs) || !is.null(control$weighting))) {
    # (memberships of rows with holes carry the parameters they come from,
    # for the EM's first sums)
    post <- tv_try(tv_evaluate_rows(xs, from, codes))
    z0 <- if (!is.null(post)) tv_from_parameters(post)
    if (is.null(z0) || !all_finite(z0)) return(NULL)
    from <- NULL
  }
  if (!is.null(control$weighting)) return(tv_fit_weighted_cell(xs, z0, model, codes, control, eps))
  n <- nrow(xs); d <- ncol(xs); G <- if (is.null(from)) ncol(z0) else length(from$pro)
  df <- tv_mixture_df(model, d, G)
  if (df >= n) return(list(status = "too many parameters", df = df))
  # (the memberships stay in the engine: the cell needs only their
  # soundness and entropy)
  out <- if (accelerate && !is.null(from))
           tv_squared_em(xs, NULL, model, codes, control, eps, from = from)
         else if (anyNA(xs)) tv_loopU(xs, z0, model, codes, control$itmax, eps, control)
         else tv_quietly(TRUE, tv_engine_fit_summary(xs, if (is.null(from)) z0, from,
                                                     codes, model, control$itmax, eps,
                                                     control$inner_tol, control$inner_maxit))
  if (is.null(out$z) && !isTRUE(out$started)) return(NULL)
  labelled <- any(codes > 0L)
  # With known labels the EM maximises the log-likelihood in which the
  # labelled rows count with their classes.
  ll <- if (labelled) out$loglik_monitored else out$loglik
  par <- tv_loopU_parameters(out, d, G)
  status <- tv_cell_status(ll, par, if (is.null(out$z)) out$finite else out$z, n, G,
                           out$iterations, control$itmax, model, grain)
  list(status = status, loglik = ll, df = df, iterations = out$iterations,
       converged = status == "converged", parameters = par,
       entropy = if (is.null(out$z)) out$entropy
                 else tv_entropy_term(out$z, out$classification))
}

# A cell of contaminated-normal components.  A component with no bad points
# to speak of (tv_cn_idle: its inflation at its bound 1.01, or less than
# half a row's worth of bad points) is refitted
# as a normal component (alpha held at 1), and its alpha and eta are not
# counted in df.  `normal` marks components held normal from the start.
# When every component is at the bound the data show no bad points: with the
# Gaussian cell of the same G and structure in the search (`compare`) the
# cell keeps the status "eta at bound" and that cell is the one to compare;
# otherwise every component is made normal.
tv_fit_contaminated_cell <- function(xs, z0, model, codes, control, eps,
                                     v0 = NULL, alpha0 = NULL, eta0 = NULL,
                                     normal = NULL, compare = TRUE, grain = NULL) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z0)
  wp <- control$weighting
  # Weighted rows count with their weights; the prior regularises every
  # covariance, so that no cell has too many parameters.
  nw <- if (is.null(wp)) n else wp$total
  room <- if (is.null(wp$prior)) nw else Inf
  if (is.null(normal)) normal <- rep(FALSE, G)
  df <- tv_mixture_df(model, d, G, contaminated = TRUE, held = 2 * sum(normal))
  if (tv_mixture_df(model, d, G, contaminated = TRUE, held = 2 * G) >= room)
    return(list(status = "too many parameters", df = df))
  if (is.null(v0)) v0 <- matrix(control$alpha_start, n, G)
  if (is.null(alpha0)) alpha0 <- rep(control$alpha_start, G)
  if (is.null(eta0)) eta0 <- rep(control$eta_start, G)
  # The fit runs in chunks of at most 200 iterations up to the cap.
  cap <- control$itmax
  chunk <- min(cap, 200L)
  run <- function(z, v, alpha, eta, normal, k) {
    ctl <- control
    ctl$itmax <- as.integer(k)
    tv_loopC(xs, z, model, codes, ctl, eps, v, alpha, eta, normal)
  }
  out <- run(z0, v0, alpha0, eta0, normal, chunk)
  moving <- out$iterations >= chunk
  continue <- function(out, normal, k = min(chunk, cap - out$iterations)) {
    again <- run(out$z, out$v, out$alpha, out$eta, normal, k)
    moving <<- again$iterations >= k
    again$iterations <- again$iterations + out$iterations
    again
  }
  bound <- tv_cn_idle(out, normal, control$weighting$w)
  if (any(bound) && (!compare || !all(bound | normal)) && is.finite(out$loglik)) {
    normal <- normal | bound
    out <- continue(out, normal, chunk)
    df <- tv_mixture_df(model, d, G, contaminated = TRUE, held = 2 * sum(normal))
    if (df >= room) return(list(status = "too many parameters", df = df))
  }
  # Still moving after a chunk: a component with few bad points can creep
  # along a ridge on which its alpha and eta trade off at nearly equal
  # likelihood, for thousands of iterations.  Once per component, the one of
  # smallest eta is tried as a normal component, kept if the criterion
  # prefers it (its two parameters fewer); otherwise the fit continues.
  tried <- rep(FALSE, G)
  while (moving && out$iterations < cap && is.finite(out$loglik)) {
    free <- which(!normal & !tried)
    if (length(free)) {
      k <- free[which.min(out$eta[free])]
      tried[k] <- TRUE
      held <- normal
      held[k] <- TRUE
      again <- continue(out, held)
      if (is.finite(again$loglik) &&
          tv_bic(again$loglik, df - 2, nw) <= tv_bic(out$loglik, df, nw)) {
        out <- again; normal <- held; df <- df - 2
        next
      }
      out$iterations <- again$iterations
    }
    if (out$iterations < cap) out <- continue(out, normal)
  }
  par <- list(pro = out$pro, mean = t(matrix(out$mean, G, d)),
              sigma = array(out$sigma, c(d, d, G)), alpha = out$alpha, eta = out$eta)
  status <- tv_cell_status(out$loglik, par, out$z, nw, G, if (moving) cap else 0L, cap,
                           model, grain)
  if (status == "converged") {
    if (any(!is.finite(out$alpha)) || any(!is.finite(out$eta))) status <- "singular"
    else if (any(!normal & tv_at_bound(out$alpha, control$alpha_lower)))
      status <- "alpha at bound"
    else if (any(!normal & tv_at_eta_floor(out$eta))) status <- "eta at bound"
  }
  list(status = status, loglik = out$loglik, df = df, iterations = out$iterations,
       converged = status == "converged", parameters = par, normal = normal,
       entropy = tv_entropy_term(out$z, out$classification, w = wp$w))
}

# One loopC call for contaminated components without responses; components
# marked `normal` have alpha held at 1 (their lower bound) and v = 1.
tv_loopC <- function(xs, z0, model, codes, control, eps, v0, alpha0, eta0, normal) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z0)
  lower <- ifelse(normal, 1, control$alpha_lower)
  v0 <- matrix(as.double(v0), n, G)
  v0[, normal] <- 1
  alpha0 <- pmax(as.double(alpha0), lower)
  eta0 <- ifelse(normal, tv_eta_floor, pmax(as.double(eta0), tv_eta_floor))
  if (anyNA(xs)) return(tv_loopC_missing(xs, z0, model, codes, control, eps, v0, alpha0,
                                         eta0, lower))
  wp <- control$weighting
  out <- tv_quietly(TRUE, tv_engine_loopC(
    xs, matrix(0, n, 0L), z0, codes, model, control$itmax, as.double(eps),
    control$inner_tol, control$inner_maxit, tv_engine_flags(tv_contamination(TRUE)),
    v0, eta0, alpha0, 0, lower, double(n * G), rep(tv_eta_floor, G), rep(1, G), 0, lower,
    weights = wp$w, prior = if (!is.null(wp$prior)) wp$values[[as.character(G)]]))
  names(out)[match(c("v_x", "eta_x", "alpha_x"), names(out))] <- c("v", "eta", "alpha")
  dim(out$z) <- dim(out$v) <- c(n, G)
  out
}

# Continues toward the final tolerance the cells of the search that can
# still change the selection.  Every cell has stopped at the search's
# tolerance; a cell whose criterion is within twenty such tolerances of the best runs
# two probes of `probe` iterations at the final tolerance, from which the
# Aitken estimate of its log-likelihood's limit bounds the criterion it can
# reach (three times the estimated remaining gain, since the estimate is
# optimistic on flat likelihoods).  A cell that cannot reach the best
# current criterion stops there; the others run to the final tolerance or
# the iteration cap.  The best current criterion is an upper bound of the
# best final one, since EM never lowers a log-likelihood.  A cell keeps its
# status "converged" whatever the later passes do, and `tolerance` records
# the relative tolerance its log-likelihood met: control$rel_tol, or
# control$search_tol for a cell left short of the final tolerance.
# Criterion differences do not depend on the data's scale, so they are
# compared on the standardised data.
tv_refine_cells <- function(xs, cells, fits, codes, control, eps, eps_final,
                            criterion, cores, compare = TRUE, probe = 5L,
                            grain = NULL) {
  n <- if (is.null(control$weighting)) nrow(xs) else control$weighting$total
  clean <- fits_clean(fits)
  # One normal component is fitted in closed form, exactly.
  exact <- cells$G == 1L & !as.logical(cells$contamination)
  for (i in which(clean)) fits[[i]]$tolerance <-
    if (eps_final >= eps || exact[i]) control$rel_tol
    else max(control$search_tol, control$rel_tol)
  if (eps_final >= eps) return(fits)
  probe <- min(probe, control$itmax)
  score <- tv_cell_scores(fits, n, criterion, clean = FALSE)
  if (!any(is.finite(score))) return(fits)
  best <- min(score[clean], Inf, na.rm = TRUE)
  if (!is.finite(best)) best <- min(score, na.rm = TRUE)
  # A contaminated cell stopped at the search's tolerance may still have
  # its bad points spread over several components, which gather in fewer
  # as it converges (the others are then held normal, two parameters fewer
  # each): whether it can reach the best is judged by the criterion it
  # would have with one free component.
  fewest <- vapply(seq_len(nrow(cells)), function(i) {
    if (!isTRUE(as.logical(cells$contamination[i]))) return(NA_real_)
    tv_mixture_df(cells$model[i], ncol(xs), cells$G[i], contaminated = TRUE,
                  held = 2 * (cells$G[i] - 1L))
  }, 0)
  optimistic <- function(fits) {
    df <- vapply(fits, function(r) if (is.null(r$df)) NA_real_ else as.double(r$df), 0)
    spare <- pmax(0, df - fewest)
    spare[is.na(spare)] <- 0
    tv_cell_scores(fits, n, criterion, clean = FALSE) - log(n) * spare
  }
  active <- which(is.finite(score) & optimistic(fits) <= best + 20 * 2 * eps)
  continue <- function(fits, todo, itmax) {
    ctl <- control
    ctl$itmax <- itmax
    run <- function(i, cell) {
      r <- fits[[todo[i]]]
      out <- tv_continue_cell(xs, r, cell, codes, ctl, eps_final, compare, grain)
      # The continued fit is kept unless it broke down or lost in the
      # criterion (a contaminated component made normal lowers the
      # log-likelihood, and df).  Under a prior the EM raises the posterior,
      # not the log-likelihood: a continued fit of the same df is kept.
      tv_merge_continued(r, out, itmax, control,
        kept = !is.null(out) && (tv_bic(out$loglik, out$df, n) <= tv_bic(r$loglik, r$df, n) ||
                                 (!is.null(control$weighting$prior) && identical(out$df, r$df))),
        at_once = !is.null(out) && is.finite(out$loglik) && out$loglik >= r$loglik - eps_final)
    }
    tv_search_map(cells[todo, , drop = FALSE], run, tv_search_streams(length(todo)),
                  cores = cores)
  }
  tv_continue_race(fits, active, continue,
                   function(fits) tv_cell_scores(fits, n, criterion, clean = FALSE),
                   eps_final, probe, control$itmax, bound = optimistic)
}

# A cell continued from its parameters (memberships by one E-step) to the
# tolerance `eps` within control$itmax iterations; NULL when the parameters
# give no memberships.
tv_continue_cell <- function(xs, r, cell, codes, control, eps, compare = TRUE,
                             grain = NULL) {
  par <- r$parameters
  if (isTRUE(cell$noise))
    return(tv_continue_noise_cell(xs, r, cell$model, codes, control, eps, compare, grain))
  if (!isTRUE(cell$contamination))
    return(tv_fit_gaussian_cell(xs, NULL, cell$model, codes, control, eps, grain, from = par,
                                accelerate = isTRUE(control$accelerate)))
  post <- tv_try(tv_evaluate_rows(xs, par, codes))
  if (is.null(post) || !all_finite(post$z)) return(NULL)
  tv_fit_contaminated_cell(xs, tv_from_parameters(post), cell$model, codes, control, eps,
                           v0 = post$v, alpha0 = par$alpha, eta0 = par$eta,
                           normal = r$normal, compare = compare, grain = grain)
}

fits_clean <- function(fits) vapply(fits, function(r) identical(r$status, "converged"), TRUE)

# -2 sum_i log z_{i, MAP(i)}: what ICL adds to BIC.  A membership of 0 (or
# a row without a component, map 0) counts as the smallest positive double.
# `map`: the rows' components of largest membership, when known already
# (the engine's classification).
tv_entropy_term <- function(z, map = max.col(z, ties.method = "first"), w = NULL) {
  n <- nrow(z)
  if (!anyNA(map) && min(map, 1L) >= 1L) {
    zmax <- z[(map - 1L) * n + seq_len(n)]
  } else {
    known <- !is.na(map) & map >= 1L
    zmax <- numeric(n)
    zmax[known] <- z[(map[known] - 1L) * n + seq_len(n)[known]]
  }
  # Weighted rows count with their weights (rows of weight 0 not at all).
  logsum <- function(v) if (is.null(w)) sum(log(v)) else sum(w[w > 0] * log(v[w > 0]))
  s <- logsum(zmax)
  # Memberships of 0 are rare: the floor is applied only when there are any.
  if (!is.finite(s)) s <- logsum(pmax(zmax, .Machine$double.xmin))
  -2 * s
}

# A cell's status from its fit (on the standardised data): non-finite
# log-likelihood, singular (a covariance or its inverse not finite,
# collapsed, or a component that lost its weight), the iteration cap
# reached, or converged.  `grain` (tv_grain) says when a component has
# collapsed: a variance along some direction at the data's own precision,
# or the spread of a variable below 0.6 times the data's resolution in it
# (the smallest gap between its recorded values; rows on two adjacent
# recorded values spread at most half of it: a component on rows tied at
# one or two recorded values, whose likelihood grows without bound and
# whose maximum is spurious).  Without it, variances are
# compared with the machine's precision at unit scale.  `z`: the
# memberships, or TRUE/FALSE for whether they are all finite.
tv_cell_status <- function(loglik, par, z, n, G, iterations, itmax, model, grain = NULL) {
  if (!is.finite(loglik)) return("non-finite log-likelihood")
  if (!all_finite(par$sigma) || !all_finite(par$mean) ||
      !(if (is.logical(z)) isTRUE(z) else all_finite(z)) ||
      any(!is.finite(par$pro)) || any(par$pro * n < 1))
    return("singular")
  # The eigenvalues of a diagonal structure's covariances are their
  # diagonals; structures of one common covariance need it only once.
  d <- dim(par$sigma)[1L]
  diagonal <- tv_structure_of(model, "diagonal")
  common <- tv_structure_of(model, "common")
  k <- if (common) 1L else G
  # (the extreme eigenvalues of all of them in one engine call)
  ext <- if (!diagonal && d > 1L) tv_engine_eigen_extremes(array(par$sigma, c(d, d, G)), k)
  for (g in seq_len(k)) {
    S <- matrix(par$sigma[, , g], d, d)
    ev <- if (diagonal || d == 1L) range(diag(S)) else ext[, g]
    if (is.null(grain)) {
      if (!(min(ev) > max(ev) * 1e3 * .Machine$double.eps) ||
          !(min(ev) > .Machine$double.eps)) return("singular")
    } else if (!(min(ev) > tv_grain_floor(grain, par$mean[, if (common) seq_len(G) else g])) ||
               any(diag(S) < (0.6 * grain$resolution)^2) ||
               !(min(ev) > max(ev) * d * .Machine$double.eps)) {
      # (the last: an eigenvalue below the rounding of the largest is not
      # computed, a covariance that has lost a direction in double precision)
      return("singular")
    }
  }
  if (G > 1L && iterations >= itmax) return("iteration limit")
  "converged"
}

# What the data can resolve, on the standardised scale of `sc`
# (tv_standardise): `resolution`, per variable, the smallest gap between two
# distinct values (0 for a constant variable), and the centre of the
# standardisation on that scale, for the precision floor (tv_grain_floor).
tv_grain <- function(x, sc) {
  # A variable of a few distinct values (a binary or coded one) has no
  # resolution to speak of: a component on one of its values is caught by
  # the precision floor instead.
  res <- tv_engine_resolution(x, 10L)
  list(resolution = res / sc$scale, center = sc$center / sc$scale)
}

# The smallest variance of a component at means `mean` (a column per
# component, standardised) that is more than rounding: that of a thousand
# units in the last place of the magnitude its rows have in the data's own
# units (or of the centre the standardisation took from them).  A far row
# at 1e13 does not make the bulk at unit spread singular.  A floor of the
# data's own (grain$floor, as tv_grain_observed sets for data with holes)
# raises it.
tv_grain_floor <- function(grain, mean) {
  big <- max(abs(grain$center), abs(as.matrix(mean) + grain$center))
  max(c((1e3 * .Machine$double.eps * big)^2, grain$floor))
}

# One-dimensional names of the engine codes that fit them.
tv_univariate_name <- function(model) {
  i <- match(model, tv_univariate_codes)
  ifelse(is.na(i), model, names(tv_univariate_codes)[i])
}

# Parameters and log-likelihood of a cell fitted to the standardised data,
# mapped back to the data's own scale.
tv_unstandardise <- function(r, sc, n, d) {
  p <- r$parameters
  if (is.null(p)) return(r)
  s <- sc$scale
  p$mean <- p$mean * s + sc$center
  p$sigma <- p$sigma * s^2
  r$parameters <- p
  # one log(s) per value observed (every value, when none is missing)
  r$loglik <- r$loglik - (if (is.null(sc$values)) n * d else sc$values) * log(s)
  r
}

# ---- the fit object ----------------------------------------------------------

tv_cluster_object <- function(call, x, xs, sc, search, fits, best, lab, codes,
                              criterion, control) {
  n <- nrow(x); d <- ncol(x)
  r <- fits[[best]]
  cell <- search[best, ]
  G <- cell$G
  par <- r$parameters
  vn <- colnames(x)
  dimnames(par$mean) <- list(vn, NULL)
  dimnames(par$sigma) <- list(vn, vn, NULL)
  post <- tv_evaluate_rows(xs, tv_standard_parameters(par, sc), codes)
  cells <- lapply(fits, function(f) f$parameters)
  fields <- list(
    call = call, data = x, n = n, d = d, G = G, model = cell$model,
    contamination = isTRUE(cell$contamination), criterion = criterion,
    loglik = cell$loglik, df = cell$df, bic = r$bic, icl = r$icl,
    z = post$z, classification = post$classification,
    uncertainty = post$uncertainty, parameters = par, v = post$v,
    outlier = if (is.null(post$v)) NULL
              else post$v[cbind(seq_len(n), max.col(post$z, ties.method = "first"))] <
                     control$threshold,
    converged = isTRUE(cell$converged), iterations = cell$iterations,
    status = cell$status,
    labels = if (is.null(lab)) NULL else ifelse(codes > 0L, codes, NA_integer_),
    search = search, cells = cells, control = control)
  new_tv_cluster(fields)
}

# Parameters on the standardised scale (for the E-step there).
tv_standard_parameters <- function(par, sc) {
  s <- sc$scale
  par$mean <- (par$mean - sc$center) / s
  par$sigma <- par$sigma / s^2
  par
}
