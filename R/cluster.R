# Model-based clustering in one call: the search over components x
# covariance structures x contamination, and the fit of its best cell.

tv_cluster <- function(x, G = 1:9, models = tv_model_codes, contamination = FALSE,
                       labels = NULL, start = "kmeans", criterion = c("BIC", "ICL"),
                       cores = 1L, verbose = interactive(), control = tv_control(),
                       missing = c("fail", "em", "omit")) {
  if (inherits(x, "tv_partitions")) {
    # Partitioned data are fitted where they live; the arguments given here
    # are handed over as they stand.
    if (!exists("tv_fit_partitioned_cluster", mode = "function"))
      stop("fits of partitioned data are not available in this build")
    mc <- match.call()
    names(mc)[names(mc) == "x"] <- "parts"
    mc[[1L]] <- get("tv_fit_partitioned_cluster", mode = "function")
    return(eval(mc, parent.frame()))
  }
  call <- match.call()
  fcall <- sys.call()
  x <- tv_cluster_data(x, fcall, tv_missing_mode(missing, fcall))
  holes <- attr(x, "tv_missing")
  attr(x, "tv_missing") <- NULL
  labels <- tv_drop_rows(labels, holes$dropped, holes$n)
  start <- tv_drop_rows(start, holes$dropped, holes$n)
  if (!is.null(holes)) holes$dropped <- NULL
  n <- nrow(x); d <- ncol(x)
  G <- tv_cluster_G(G, n, fcall)
  models <- tv_cluster_models(models, fcall)
  contamination <- tv_cluster_contamination(contamination, fcall)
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

  # The data are centred and divided by one scale for the fits (every
  # structure is invariant under that map); parameters and log-likelihoods
  # are mapped back.
  sc <- tv_standardise_observed(x)
  xs <- sc$x
  xfull <- tv_fill_columns(xs)
  codes <- if (is.null(lab)) integer(n) else lab$codes
  # Every cell stops at the search's tolerance; the cells that can still
  # matter for the selection then continue to the final one.
  scale <- tv_loglik_scale(xfull, n, d)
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

  # One start per G, shared by the structures (each with its own stream).
  starts <- tv_cluster_starts(xfull, G, st, codes, coarse, cores)

  cells <- expand.grid(model = models, G = G, contamination = FALSE,
                       stringsAsFactors = FALSE)[, c("G", "model", "contamination")]
  gauss_cell <- function(i, cell) {
    k <- match(cell$G, G)
    z0 <- tv_plain(starts[[k]])
    if (identical(st$method, "emEM") && cell$G > 1L)
      z0 <- tv_em_em(xs, cell$G, cell$model, codes, coarse)
    tv_fit_gaussian_cell(xs, z0, cell$model, codes, coarse, eps)
  }
  fits <- tv_search_map(cells, gauss_cell, tv_search_streams(nrow(cells)),
                        cores = cores, verbose = verbose)
  if (any(contamination)) {
    compare <- FALSE %in% contamination
    cn_cells <- cells
    cn_cells$contamination <- TRUE
    # Each contaminated cell is fitted from two starts, the memberships of
    # the Gaussian fit of the same cell and a trimmed k-means start (whose
    # centres ignore far outliers), and keeps the better fit.
    cn_starts <- if (st$method == "user") starts
                 else tv_cluster_starts(xfull, G, list(method = "trimmed"), codes, coarse, cores)
    cn_cell <- function(i, cell) {
      gp <- fits[[i]]$parameters
      zg <- if (!is.null(gp) && !is.na(fits[[i]]$loglik) && is.finite(fits[[i]]$loglik))
        tryCatch(tv_evaluate_rows(xs, gp, codes)$z, error = function(e) NULL)
      if (!is.null(zg) && !all(is.finite(zg))) zg <- NULL
      zt <- cn_starts[[match(cell$G, G)]]
      good <- attr(zt, "good")
      v0 <- if (!is.null(good)) matrix(ifelse(good, control$alpha_start, 0.01), n, cell$G)
      a <- tv_fit_contaminated_cell(xs, tv_plain(zt), cell$model, codes, coarse, eps,
                                    v0 = v0, eta0 = attr(zt, "eta"), compare = compare)
      if (is.null(zg)) return(a)
      b <- tv_fit_contaminated_cell(xs, zg, cell$model, codes, coarse, eps,
                                    compare = compare)
      tv_better_fit(a, b)
    }
    cn_fits <- tv_search_map(cn_cells, cn_cell, tv_search_streams(nrow(cn_cells)),
                             cores = cores, verbose = verbose)
    if (!(FALSE %in% contamination)) { cells <- cn_cells; fits <- cn_fits }
    else { cells <- rbind(cells, cn_cells); fits <- c(fits, cn_fits) }
  }
  fits <- tv_refine_cells(xs, cells, fits, codes, control, eps, eps_final, criterion,
                          cores, compare = FALSE %in% contamination)
  # Back to the data's own scale; scores from the cells' memberships.
  fits <- lapply(fits, function(r) {
    r <- tv_unstandardise(r, sc, n, d)
    if (!is.null(r$loglik) && !is.null(r$entropy)) {
      r$bic <- tv_bic(r$loglik, r$df, n)
      r$icl <- r$bic + r$entropy
    }
    tv_search_scores(r, n)
  })
  search <- tv_search_table(cells, fits)
  best <- tv_search_select(search, criterion, call = fcall, results = fits)
  tv_search_warn(search)

  fit <- tv_cluster_object(call, x, xs, sc, search, fits, best, lab, codes, criterion, control)
  fit$missing <- holes
  fit
}

# ---- the argument checks ---------------------------------------------------

tv_cluster_data <- function(x, call, missing = "fail") {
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

tv_cluster_models <- function(models, call) {
  if (!is.character(models) || !length(models) || anyNA(models))
    tv_fail(call, "`models` must be covariance structure codes, some of ",
            paste0("\"", tv_model_codes, "\"", collapse = ", "))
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
  center <- colMeans(x)
  xc <- sweep(x, 2L, center)
  s0 <- max(abs(xc))
  if (!is.finite(s0) || s0 == 0) s0 <- 1
  xc <- xc / s0
  s1 <- sqrt(mean(colSums(xc^2)) / nrow(x))
  if (!is.finite(s1) || s1 == 0) s1 <- 1
  list(x = xc / s1, center = center, scale = s0 * s1)
}

# Size of the log-likelihood that the relative tolerance refers to: the
# one-component fit's, at least n.
tv_loglik_scale <- function(xs, n, d) {
  S <- crossprod(xs) / n
  ld <- determinant(S, logarithm = TRUE)
  l1 <- if (ld$sign > 0) -0.5 * n * (d * log(2 * pi) + as.numeric(ld$modulus) + d) else NA
  if (is.finite(l1)) max(abs(l1), n) else n
}

# The starts of the distance-based methods (k-means, Ward) see every
# variable on the same footing: each column divided by its standard
# deviation.
tv_cluster_starts <- function(xs, G, st, codes, control, cores) {
  lab <- if (any(codes > 0L)) codes
  if (st$method == "user") return(list(tv_impose_labels(st$z, lab)))
  sds <- sqrt(colSums(xs^2) / nrow(xs))
  sds[!is.finite(sds) | sds <= 0] <- 1
  xs <- sweep(xs, 2L, sds, "/")
  streams <- tv_search_streams(if (st$method == "ward") 1L else length(G))
  if (st$method == "ward")
    return(lapply(tv_with_rng(streams[[1]], tv_start_ward(xs, G, control$ward_rows, lab)),
                  tv_spread_small, labels = lab, d = ncol(xs)))
  one <- function(i, cell) {
    g <- cell$G
    switch(st$method,
           kmeans = tv_start_kmeans(xs, g, control$kmeans_starts, lab),
           trimmed = tv_start_trimmed(xs, g, 10L, lab),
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
  attributes(z) <- list(dim = dim(z))
  z
}

# The better of two fits of one cell: a cleanly converged one first, then
# the larger log-likelihood.
tv_better_fit <- function(a, b) {
  rank <- function(r) c(identical(r$status, "converged"),
                        if (is.null(r$loglik) || !is.finite(r$loglik)) -Inf else r$loglik)
  ra <- rank(a); rb <- rank(b)
  if (rb[1] > ra[1] || (rb[1] == ra[1] && rb[2] > ra[2])) b else a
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
  out <- tv_quietly(TRUE,
    .C("rwgpar", z = double(n * G), n, G, integer(n), PACKAGE = "tavolin"))
  dim(out$z) <- c(n, G)
  tv_impose_labels(out$z, labels)
}

# em-EM: several short EM runs from random memberships; the memberships of
# the run of largest log-likelihood.
tv_em_em <- function(xs, G, model, codes, control) {
  n <- nrow(xs); best <- NULL; best_ll <- -Inf
  lab <- if (any(codes > 0L)) codes
  for (r in seq_len(control$em_starts)) {
    z0 <- tv_random_start(n, G, lab)
    out <- tv_loopU(xs, z0, model, codes, control$em_iterations, 0, control)
    if (is.finite(out$loglik) && all(is.finite(out$z)) && out$loglik > best_ll) {
      best <- out$z; best_ll <- out$loglik
    }
  }
  if (is.null(best)) tv_random_start(n, G, lab) else best
}

# One loopU call on checked arguments.
tv_loopU <- function(xs, z, model, codes, itmax, eps, control) {
  if (anyNA(xs)) return(tv_loopU_missing(xs, z, model, codes, itmax, eps, control))
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z)
  out <- tv_quietly(TRUE, .C(
    "loopU", n, d, G, z = z, sigma = double(G * d * d),
    precision = double(G * d * d), mean = double(G * d), control$inner_tol,
    control$inner_maxit, xs, codes, model, as.integer(itmax), as.double(eps),
    pro = double(G), iterations = 0L, loglik_monitored = 0, loglik = 0,
    classification = integer(n), PACKAGE = "tavolin"))
  dim(out$z) <- c(n, G)
  out
}

tv_fit_gaussian_cell <- function(xs, z0, model, codes, control, eps) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z0)
  df <- tv_mixture_df(model, d, G)
  if (df >= n) return(list(status = "too many parameters", df = df))
  out <- tv_loopU(xs, z0, model, codes, control$itmax, eps, control)
  labelled <- any(codes > 0L)
  # With known labels the EM maximises the log-likelihood in which the
  # labelled rows count with their classes.
  ll <- if (labelled) out$loglik_monitored else out$loglik
  par <- list(pro = out$pro, mean = t(matrix(out$mean, G, d)),
              sigma = array(out$sigma, c(d, d, G)))
  status <- tv_cell_status(ll, par, out$z, n, G, out$iterations, control$itmax, model)
  list(status = status, loglik = ll, df = df, iterations = out$iterations,
       converged = status == "converged", parameters = par,
       entropy = tv_entropy_term(out$z, out$classification))
}

# A cell of contaminated-normal components.  A component whose inflation
# falls to its bound (1.01) has no bad points to speak of: it is refitted
# as a normal component (alpha held at 1), and its alpha and eta are not
# counted in df.  `normal` marks components held normal from the start.
# When every component is at the bound the data show no bad points: with the
# Gaussian cell of the same G and structure in the search (`compare`) the
# cell keeps the status "eta at bound" and that cell is the one to compare;
# otherwise every component is made normal.
tv_fit_contaminated_cell <- function(xs, z0, model, codes, control, eps,
                                     v0 = NULL, alpha0 = NULL, eta0 = NULL,
                                     normal = NULL, compare = TRUE) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z0)
  if (is.null(normal)) normal <- rep(FALSE, G)
  df <- tv_mixture_df(model, d, G, contaminated = TRUE, held = 2 * sum(normal))
  if (tv_mixture_df(model, d, G, contaminated = TRUE, held = 2 * G) >= n)
    return(list(status = "too many parameters", df = df))
  if (is.null(v0)) v0 <- matrix(control$alpha_start, n, G)
  if (is.null(alpha0)) alpha0 <- rep(control$alpha_start, G)
  if (is.null(eta0)) eta0 <- rep(control$eta_start, G)
  out <- tv_loopC(xs, z0, model, codes, control, eps, v0, alpha0, eta0, normal)
  bound <- !normal & is.finite(out$eta) & out$eta <= 1.01 * (1 + 1e-12)
  if (any(bound) && (!compare || !all(bound | normal)) && is.finite(out$loglik)) {
    normal <- normal | bound
    again <- tv_loopC(xs, out$z, model, codes, control, eps, out$v, out$alpha,
                      out$eta, normal)
    again$iterations <- again$iterations + out$iterations
    out <- again
    df <- tv_mixture_df(model, d, G, contaminated = TRUE, held = 2 * sum(normal))
    if (df >= n) return(list(status = "too many parameters", df = df))
  }
  par <- list(pro = out$pro, mean = t(matrix(out$mean, G, d)),
              sigma = array(out$sigma, c(d, d, G)), alpha = out$alpha, eta = out$eta)
  status <- tv_cell_status(out$loglik, par, out$z, n, G, out$iterations, control$itmax,
                           model)
  if (status == "converged") {
    if (any(!is.finite(out$alpha)) || any(!is.finite(out$eta))) status <- "singular"
    else if (any(!normal & out$alpha <= control$alpha_lower * (1 + 1e-12)))
      status <- "alpha at bound"
    else if (any(!normal & out$eta <= 1.01 * (1 + 1e-12))) status <- "eta at bound"
  }
  list(status = status, loglik = out$loglik, df = df, iterations = out$iterations,
       converged = status == "converged", parameters = par, normal = normal,
       entropy = tv_entropy_term(out$z, out$classification))
}

# One loopC call for contaminated components without responses; components
# marked `normal` have alpha held at 1 (their lower bound) and v = 1.
tv_loopC <- function(xs, z0, model, codes, control, eps, v0, alpha0, eta0, normal) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z0)
  lower <- ifelse(normal, 1, control$alpha_lower)
  v0 <- matrix(as.double(v0), n, G)
  v0[, normal] <- 1
  alpha0 <- pmax(as.double(alpha0), lower)
  eta0 <- ifelse(normal, 1.01, pmax(as.double(eta0), 1.01))
  if (anyNA(xs)) return(tv_loopC_missing(xs, z0, model, codes, control, eps, v0, alpha0,
                                         eta0, lower))
  out <- tv_quietly(TRUE, .C(
    "loopC", n, d, 0L, G, z = z0, sigma = double(G * d * d),
    precision = double(G * d * d), mean = double(G * d), control$inner_tol,
    control$inner_maxit, xs, double(0), codes, model, control$itmax, as.double(eps),
    pro = double(G), iterations = 0L, loglik = 0, loglik_x = 0,
    classification = integer(n), v = v0, double(n * G),
    eta = eta0, alpha = alpha0, 0, lower,
    rep(1, G), 0, lower, rep(1.01, G), double(0), double(0), double(0), 0L,
    1L, 0L, 1L, double(G), PACKAGE = "tavolin"))
  dim(out$z) <- dim(out$v) <- c(n, G)
  out
}

# Continues, to the final tolerance, every cell of the search whose
# criterion is within reach of the best: one that stopped at the search's
# tolerance can still gain up to about that tolerance in log-likelihood, so
# cells within ten times it (in criterion units) of the best continue from
# their memberships.  Criterion differences do not depend on the data's
# scale, so they are compared on the standardised data.
tv_refine_cells <- function(xs, cells, fits, codes, control, eps, eps_final,
                            criterion, cores, compare = TRUE) {
  if (eps_final >= eps) return(fits)
  n <- nrow(xs)
  score <- vapply(fits, function(r) {
    if (!(r$status %in% c("converged", "iteration limit")) || is.null(r$loglik))
      return(NA_real_)
    b <- tv_bic(r$loglik, r$df, n)
    if (criterion == "ICL") b + r$entropy else b
  }, 0)
  if (!any(is.finite(score))) return(fits)
  best <- min(score[fits_clean(fits)], Inf, na.rm = TRUE)
  if (!is.finite(best)) best <- min(score, na.rm = TRUE)
  todo <- which(is.finite(score) & score <= best + 10 * 2 * eps)
  refine <- function(i, cell) {
    r <- fits[[todo[i]]]
    par <- r$parameters
    post <- tv_evaluate_rows(xs, par, codes)
    out <- if (isTRUE(cell$contamination))
      tv_fit_contaminated_cell(xs, post$z, cell$model, codes, control, eps_final,
                               v0 = post$v, alpha0 = par$alpha, eta0 = par$eta,
                               normal = r$normal, compare = compare)
    else tv_fit_gaussian_cell(xs, post$z, cell$model, codes, control, eps_final)
    # The continued fit is kept unless it broke down.
    if (!(out$status %in% c("converged", "iteration limit")) || !(out$loglik >= r$loglik))
      return(r)
    out$iterations <- out$iterations + r$iterations
    out
  }
  more <- tv_search_map(cells[todo, , drop = FALSE], refine,
                        tv_search_streams(length(todo)), cores = cores)
  for (k in seq_along(todo)) {
    more[[k]]$seconds <- more[[k]]$seconds + fits[[todo[k]]]$seconds
    fits[[todo[k]]] <- more[[k]]
  }
  fits
}

fits_clean <- function(fits) vapply(fits, function(r) identical(r$status, "converged"), TRUE)

# -2 sum_i log z_{i, MAP(i)}: what ICL adds to BIC.  A membership of 0 (or
# a row without a component, map 0) counts as the smallest positive double.
# `map`: the rows' components of largest membership, when known already
# (the engine's classification).
tv_entropy_term <- function(z, map = max.col(z, ties.method = "first")) {
  n <- nrow(z)
  if (!anyNA(map) && min(map, 1L) >= 1L) {
    zmax <- z[(map - 1L) * n + seq_len(n)]
  } else {
    known <- !is.na(map) & map >= 1L
    zmax <- numeric(n)
    zmax[known] <- z[(map[known] - 1L) * n + seq_len(n)[known]]
  }
  s <- sum(log(zmax))
  # Memberships of 0 are rare: the floor is applied only when there are any.
  if (!is.finite(s)) s <- sum(log(pmax(zmax, .Machine$double.xmin)))
  -2 * s
}

# A cell's status from its fit (on the standardised data): non-finite
# log-likelihood, singular (a covariance or its inverse not finite,
# numerically singular or collapsed, or a component that lost its weight),
# the iteration cap reached, or converged.
tv_cell_status <- function(loglik, par, z, n, G, iterations, itmax, model) {
  if (!is.finite(loglik)) return("non-finite log-likelihood")
  if (!all_finite(par$sigma) || !all_finite(par$mean) || !all_finite(z) ||
      any(!is.finite(par$pro)) || any(par$pro * n < 1))
    return("singular")
  # The eigenvalues of a diagonal structure's covariances are their
  # diagonals; structures of one common covariance need it only once.
  diagonal <- substr(model, 3L, 3L) == "I"
  common <- !grepl("V", model, fixed = TRUE)
  for (g in seq_len(if (common) 1L else G)) {
    ev <- if (diagonal) diag(par$sigma[, , g])
          else eigen(par$sigma[, , g], symmetric = TRUE, only.values = TRUE)$values
    # The data are at unit scale here: a variance below the machine's
    # precision is a component collapsed onto (nearly) repeated points.
    if (!(min(ev) > max(ev) * 1e3 * .Machine$double.eps) ||
        !(min(ev) > .Machine$double.eps)) return("singular")
  }
  if (G > 1L && iterations >= itmax) return("iteration limit")
  "converged"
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
    z = post$z, classification = max.col(post$z, ties.method = "first"),
    uncertainty = 1 - apply(post$z, 1L, max), parameters = par, v = post$v,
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
