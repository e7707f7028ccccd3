# Starting memberships of the fits of a search: each function returns an
# n x G matrix of memberships (hard 0/1 rows except for random starts), with
# the rows of labelled observations (labels > 0) set to their classes.

tv_start_methods <- c("portfolio", "kmeans", "trimmed", "ward", "random", "emEM")

# Hard memberships from a classification in 1..G.
tv_hard_z <- function(cl, G) {
  z <- matrix(0, length(cl), G)
  z[cbind(seq_along(cl), cl)] <- 1
  z
}

# Rows of labelled observations become indicator rows of their class.
tv_impose_labels <- function(z, labels) {
  if (is.null(labels)) return(z)
  i <- which(labels > 0L)
  if (!length(i)) return(z)
  z[i, ] <- 0
  z[cbind(i, labels[i])] <- 1
  z
}

# Index of the nearest centre (rows of `centers`) for every row of x.
tv_nearest <- function(x, centers) {
  d2 <- -2 * x %*% t(centers) + rep(rowSums(centers^2), each = nrow(x))
  max.col(-d2, ties.method = "first")
}

# k-means++ seeding: the first centre at random, each next one drawn with
# probability proportional to the squared distance to the nearest centre
# chosen so far.  `fixed` rows are centres imposed first (class means).
tv_kmeanspp <- function(x, G, fixed = NULL) {
  tv_engine_kmeanspp(x, G, fixed)
}

# Several k-means runs from k-means++ seeds; the classification of the run of
# smallest within-cluster sum of squares.  With labels, the classes' means
# seed components 1..K.  On large data the runs work on a sample of
# tv_kmeans_sample rows (1000 per component at least), at least ten of them,
# and the best continues on every row.
tv_start_kmeans <- function(x, G, runs = 10L, labels = NULL) {
  n <- nrow(x)
  if (G == 1L) return(matrix(1, n, 1L))
  sample <- max(tv_kmeans_sample, 1000L * G)
  # Runs on a sample cost little beside the passes over every row: at least 10.
  if (n > sample) runs <- max(runs, 10L)
  km <- tv_engine_kmeans(x, G, runs, tv_class_means(x, labels), iter_max = 50L,
                         sample = sample)
  tv_impose_labels(tv_hard_z(km$cluster, G), labels)
}

tv_kmeans_sample <- 10000L

# The means of the labelled classes (K x d), or NULL without labels.
tv_class_means <- function(x, labels) {
  if (is.null(labels) || !any(labels > 0L)) return(NULL)
  K <- max(labels)
  i <- labels > 0L
  rowsum(x[i, , drop = FALSE], labels[i]) / as.vector(table(factor(labels[i], 1:K)))
}

# Ward's hierarchical clustering of at most `rows` rows (a random subset of
# larger data): one tree cut at every G in `Gs`; the other rows go to the
# nearest centre of the subset's clusters.  Returns a list of memberships,
# one per element of Gs.
tv_start_ward <- function(x, Gs, rows = 2000L, labels = NULL) {
  n <- nrow(x)
  sub <- if (n > rows) sort(sample.int(n, rows)) else seq_len(n)
  xs <- x[sub, , drop = FALSE]
  tree <- if (length(sub) > 1L) stats::hclust(stats::dist(xs), method = "ward.D2")
  lapply(Gs, function(G) {
    if (G == 1L) return(matrix(1, n, 1L))
    cut <- if (is.null(tree)) rep(1L, length(sub))
           else stats::cutree(tree, k = min(G, length(sub)))
    centers <- rowsum(xs, cut) / as.vector(table(cut))
    cl <- tv_align_to_labels(tv_nearest(x, centers), labels, G)
    # Fewer distinct clusters than G (ties in the data): leave those columns empty.
    tv_impose_labels(tv_hard_z(cl, G), labels)
  })
}

# Trimmed k-means: k-means that ignores the fraction `trim` of rows farthest
# from their centres (a few refits), so that far outliers do not take
# components of their own; every row then goes to its nearest centre.  The
# start of contaminated components, whose bad points absorb the outliers:
# attributes `good` (the rows kept) and `eta` (a starting inflation per
# component) come with the memberships.
tv_start_trimmed <- function(x, G, runs = 10L, labels = NULL, trim = 0.1, rows = NULL) {
  n <- nrow(x)
  if (G == 1L) return(matrix(1, n, 1L))
  fixed <- tv_class_means(x, labels)
  keep_n <- max(G + 1L, ceiling((1 - trim) * n))
  # The runs may search for the centres on a subset of the rows; every row
  # is then assigned and trimmed below.
  xr <- if (is.null(rows)) x else x[rows, , drop = FALSE]
  nr <- nrow(xr)
  keep_r <- max(G + 1L, ceiling((1 - trim) * nr))
  best <- NULL; best_ss <- Inf
  k0 <- if (is.null(fixed)) 0L else nrow(fixed)
  for (r in seq_len(runs)) {
    # Seeds drawn uniformly: squared-distance seeding would favour outliers.
    centers <- rbind(fixed, xr[sample.int(nr, G - k0), , drop = FALSE])
    keep <- NULL
    ss <- Inf
    # Trim first, then fit the centres to the rows kept, until the kept
    # rows no longer change.
    for (step in 1:10) {
      cl <- tv_nearest(xr, centers)
      d2 <- rowSums((xr - centers[cl, , drop = FALSE])^2)
      new_keep <- sort(order(d2)[seq_len(keep_r)])
      if (identical(new_keep, keep)) break
      keep <- new_keep
      km <- tryCatch(suppressWarnings(stats::kmeans(xr[keep, , drop = FALSE], centers,
                                                    iter.max = 50L)),
                     error = function(e) NULL)
      if (is.null(km)) break
      centers <- km$centers
      ss <- km$tot.withinss
    }
    if (is.finite(ss) && ss < best_ss) { best <- centers; best_ss <- ss }
  }
  if (is.null(best)) best <- tv_kmeanspp(x, G, fixed)
  cl <- tv_nearest(x, best)
  d2 <- rowSums((x - best[cl, , drop = FALSE])^2)
  good <- seq_len(n) %in% order(d2)[seq_len(keep_n)]
  # The trimmed rows start as bad points, inflated by the ratio of their
  # squared distances to those of the rows kept.
  eta <- vapply(seq_len(G), function(g) {
    r <- mean(d2[cl == g & !good]) / mean(d2[cl == g & good])
    if (is.finite(r)) max(tv_eta_floor, r) else tv_eta_floor
  }, 0)
  z <- tv_impose_labels(tv_hard_z(cl, G), labels)
  structure(z, good = good, eta = eta)
}

# Renumbers the clusters of a classification so that cluster k is the one
# holding most labelled rows of class k (greedily, class by class); the
# other clusters follow in their order.
tv_align_to_labels <- function(cl, labels, G) {
  if (is.null(labels) || !any(labels > 0L)) return(cl)
  K <- max(labels)
  i <- labels > 0L
  tab <- table(factor(cl[i], 1:G), factor(labels[i], 1:K))
  take <- integer(K)
  free <- seq_len(G)
  for (k in seq_len(K)) {
    j <- free[which.max(tab[free, k])]
    take[k] <- j
    free <- setdiff(free, j)
  }
  order_new <- c(take, free)
  match(cl, order_new)
}

# ---- the portfolio of starts -------------------------------------------------
#
# The default start of a search: for every G, several candidate
# classifications (distinct k-means runs from k-means++ seeds and a cut of
# one Ward tree) computed once and shared by the structures; every cell adds
# random memberships of its own, runs a few EM iterations from each
# candidate and continues the one of largest log-likelihood.  At large n
# the candidates and their short runs use a random subset of rows
# (control$start_rows), and the chosen run's parameters give the memberships
# of every row by one E-step.

# The candidates of every G: list(rows, classes), `rows` the rows they
# classify (NULL for all) and `classes[[k]]` the distinct candidate
# classifications (integer vectors over `rows`) of G[k].  `xs` are the
# standardised data; the distances see each column divided by its standard
# deviation.
tv_portfolio_starts <- function(xs, G, codes, control, cores = 1L) {
  n <- nrow(xs)
  streams <- tv_search_streams(length(G) + 1L)
  lab <- if (any(codes > 0L)) codes
  rows <- tv_with_rng(streams[[1L]], tv_start_rows(n, control$start_rows, lab))
  xr <- if (is.null(rows)) xs else xs[rows, , drop = FALSE]
  lr <- if (is.null(rows) || is.null(lab)) lab else lab[rows]
  sds <- sqrt(colSums(xr^2) / nrow(xr))
  sds[!is.finite(sds) | sds <= 0] <- 1
  xr <- sweep(xr, 2L, sds, "/")
  ward <- if (control$start_ward && nrow(xr) > 1L)
    tv_with_rng(streams[[1L]], tv_start_ward(xr, G, control$ward_rows, lr))
  one <- function(i, cell) {
    g <- cell$G
    if (g == 1L) return(list(status = "converged", classes = list()))
    cands <- lapply(seq_len(control$start_kmeans),
                    function(r) tv_start_kmeans(xr, g, 1L, lr))
    if (!is.null(ward)) cands <- c(cands, ward[i])
    cls <- tv_distinct_classes(lapply(cands, function(z) max.col(z, ties.method = "first")))
    list(status = "converged", classes = cls, z = tv_candidate_z(cls, g, lr, ncol(xs)))
  }
  res <- tv_search_map(data.frame(G = G), one, streams[-1L], cores = cores)
  list(rows = rows, classes = lapply(res, function(r) r$classes),
       z = lapply(res, function(r) r$z))
}

# The memberships a portfolio's screen starts from: each classification of
# `classes` (of G components, labels lr on the start rows) as hard
# memberships, its small components spread (tv_spread_small).
tv_candidate_z <- function(classes, G, lr, d) {
  lapply(classes, function(cl) tv_spread_small(tv_impose_labels(tv_hard_z(cl, G), lr), lr, d))
}

# The rows the starts are computed on: all (NULL) when there are at most
# `size`, else a random subset of `size` rows holding at least one labelled
# row of every class.
tv_start_rows <- function(n, size, labels = NULL) {
  if (n <= size) return(NULL)
  rows <- sample.int(n, size)
  if (!is.null(labels)) {
    first <- match(seq_len(max(labels)), labels)
    rows <- union(first[!is.na(first)], rows)
  }
  sort(rows)
}

# Random memberships for an em-EM start: every row joins the nearest of G
# rows drawn at random (labelled rows their classes).
tv_random_partition <- function(x, G, labels = NULL) {
  cl <- tv_nearest(x, x[sample.int(nrow(x), G), , drop = FALSE])
  tv_spread_small(tv_impose_labels(tv_hard_z(cl, G), labels), labels, ncol(x))
}

# Classifications that differ as partitions (whatever their numbering).
tv_distinct_classes <- function(cls) {
  canon <- lapply(cls, function(cl) match(cl, unique(cl)))
  cls[!duplicated(canon)]
}

# A cell fitted under the portfolio: each candidate of its G and
# control$start_random random memberships run for control$screen_iterations
# EM iterations (on the start rows); the runs whose components are sound
# are continued in the order of their log-likelihoods, at most
# `tries` of them, until one ends cleanly.  The iterations of every run
# are counted.  `screened`: the cell's tv_portfolio_screen() made already.
tv_portfolio_fit <- function(xs, starts, k, G, model, codes, control, eps, grain = NULL,
                             tries = 3L, screened = NULL) {
  if (is.null(screened))
    screened <- tv_portfolio_screen(xs, starts, k, G, model, codes, control, eps, grain)
  rows <- starts$rows
  lab <- if (any(codes > 0L)) codes
  spent <- screened$iterations
  first <- NULL
  for (j in utils::head(seq_along(screened$runs), tries)) {
    # At large n, the run continued on the start rows (tv_warm_start).
    w <- if (j == 1L) screened$warm
    if (is.null(rows)) fit <- tv_fit_gaussian_cell(xs, screened$runs[[j]]$z, model, codes,
                                                   control, eps, grain)
    else {
      if (is.null(w)) w <- tv_warm_start(xs, screened$xr, screened$runs[[j]], model,
                                         screened$cr, lab, control, screened$eps, grain)
      spent <- spent + w$iterations
      fit <- tv_fit_gaussian_cell(xs, NULL, model, codes, control, eps, grain,
                                  from = w$parameters)
    }
    if (is.null(fit)) next
    spent <- spent + fit$iterations
    if (is.null(first)) first <- fit
    if (identical(fit$status, "converged")) { first <- fit; break }
  }
  if (is.null(first)) first <- tv_fit_gaussian_cell(xs, tv_start_kmeans(xs, G, 1L, lab),
                                                    model, codes, control, eps, grain)
  else spent <- spent - first$iterations
  first$iterations <- first$iterations + spent
  first
}

# The screening of a portfolio cell: list(runs, iterations, xr, cr, eps,
# warm): `runs` the screened runs of sound components (z, parameters,
# loglik on the start rows), best first; at large n (start rows) `warm` the
# best run continued there (tv_warm_start), `xr`, `cr` the start rows'
# data and codes and `eps` the tolerance scaled to their number (with
# `warm` FALSE, the caller makes the warm start).  With `first` TRUE the
# screening stops after the candidates' first runs: `runs` holds them all,
# unordered, and tv_screen_longer() makes the rest.
tv_portfolio_screen <- function(xs, starts, k, G, model, codes, control, eps, grain = NULL,
                                warm = TRUE, first = FALSE) {
  n <- nrow(xs); d <- ncol(xs)
  rows <- starts$rows
  xr <- if (is.null(rows)) xs else xs[rows, , drop = FALSE]
  cr <- if (is.null(rows)) codes else codes[rows]
  m <- nrow(xr)
  lr <- if (any(cr > 0L)) cr
  # (made once for the structures of a G by tv_portfolio_starts)
  cands <- if (!is.null(starts$z)) starts$z[[k]] else tv_candidate_z(starts$classes[[k]], G, lr, d)
  cands <- c(cands, lapply(seq_len(control$start_random),
                           function(r) tv_random_partition(xr, G, lr)))
  # Every candidate runs control$screen_iterations iterations; the best two
  # run twice as many more (tv_screen_longer).
  s <- tv_screen_runs(xr, cands, model, cr, control$screen_iterations, eps * m / n, control,
                      grain)
  out <- list(runs = s$runs, iterations = s$iterations, eps = eps * m / n, xr = xr, cr = cr)
  if (first) return(out)
  out <- tv_screen_longer(out, model, control, grain)
  if (is.null(rows)) { out$xr <- NULL; out$cr <- NULL }
  else if (warm && length(out$runs))
    out$warm <- tv_warm_start(xs, xr, out$runs[[1L]], model, cr,
                              if (any(codes > 0L)) codes, control, eps * m / n, grain)
  out
}

# The screen's second round: the best two of the first runs of a
# screening `s` (tv_portfolio_screen(first = TRUE)) run twice as many
# iterations more; `runs` becomes those of sound components, best first.
tv_screen_longer <- function(s, model, control, grain = NULL) {
  ll <- vapply(s$runs, function(r) r$loglik, 0)
  keep <- utils::head(order(ll, decreasing = TRUE), 2L)
  keep <- keep[is.finite(ll[keep])]
  more <- tv_screen_runs(s$xr, lapply(s$runs[keep], function(r) r$z), model, s$cr,
                         2L * control$screen_iterations, s$eps, control, grain)
  runs <- more$runs
  lls <- vapply(runs, function(r) r$loglik, 0)
  runs <- runs[order(lls, decreasing = TRUE)]
  s$runs <- runs[is.finite(sort(lls, decreasing = TRUE))]
  s$iterations <- s$iterations + more$iterations
  s
}

# Short EM runs on the rows xr (codes cr) from each of the memberships zs,
# `itmax` iterations at most to the tolerance `er`, the iterated
# structures' inner updates capped lower: list(runs (z, parameters and
# loglik, -Inf where the components are not sound), iterations).
tv_screen_runs <- function(xr, zs, model, cr, itmax, er, control, grain = NULL) {
  m <- nrow(xr); d <- ncol(xr)
  lr <- if (any(cr > 0L)) cr
  quick <- control
  quick$inner_maxit <- min(control$inner_maxit, 20L)
  spent <- 0L
  runs <- lapply(zs, function(z0) {
    G <- ncol(z0)
    out <- tv_loopU(xr, z0, model, cr, itmax, er, quick)
    spent <<- spent + out$iterations
    ll <- if (is.null(lr)) out$loglik else out$loglik_monitored
    par <- tv_loopU_parameters(out, d, G)
    if (!is.finite(ll) ||
        tv_cell_status(ll, par, out$z, m, G, 0L, 1L, model, grain) != "converged")
      ll <- -Inf
    list(z = out$z, parameters = par, loglik = ll)
  })
  list(runs = runs, iterations = spent)
}

# A short run `short` (a loopU result on the start rows xr, or on every row
# when xr is NULL) made the fit of its cell on every row: from start rows
# through a warm continuation there to `er` (the tolerance scaled to their
# number) first.  list(fit (NULL when it broke down), warm: the warm
# continuation's iterations).
tv_fit_from_short <- function(xs, xr, short, cell, codes, control, eps, er, grain) {
  if (is.null(xr))
    return(list(fit = tv_fit_gaussian_cell(xs, short$z, cell$model, codes, control, eps, grain),
                warm = 0L))
  run <- list(z = short$z, parameters = tv_loopU_parameters(short, ncol(xs), cell$G))
  w <- tv_warm_start(xs, xr, run, cell$model, integer(nrow(xr)), NULL, control, er, grain)
  list(fit = tv_fit_gaussian_cell(xs, NULL, cell$model, codes, control, eps, grain,
                                  from = w$parameters),
       warm = w$iterations)
}

# A screened run on the start rows `xr` continued there to the tolerance
# `eps` (the search's, scaled to the rows' number): list(parameters,
# loglik, logdens, iterations), the parameters those of the screened run
# when the continued run broke down, `loglik` the log-likelihood on the
# start rows (NA then) and `logdens` each start row's log density.
tv_warm_start <- function(xs, xr, run, model, cr, lab, control, eps, grain = NULL) {
  d <- ncol(xs); G <- ncol(run$z); m <- nrow(xr)
  out <- tv_loopU(xr, run$z, model, cr, control$itmax, eps, control)
  ll <- if (is.null(lab)) out$loglik else out$loglik_monitored
  par <- tv_loopU_parameters(out, d, G)
  sound <- is.finite(ll) &&
    tv_cell_status(ll, par, out$z, m, G, 0L, 1L, model, grain) == "converged"
  if (!sound) return(list(parameters = run$parameters, loglik = NA_real_, logdens = NULL,
                          iterations = out$iterations))
  e <- tv_try(tv_evaluate(xr, par))
  list(parameters = par, loglik = ll, logdens = if (!is.null(e)) e$logdens,
       iterations = out$iterations)
}

# Starts shared between the cells of a first pass: every cell of G > 1 runs
# a few iterations from the memberships of the best clean cell of its G
# (when that is another structure), from those of the best clean cell of
# G + 1 with its two most overlapping components merged and from those of
# the best clean cell of G - 1 with its largest component split; a start whose
# log-likelihood has already passed the cell's own fit continues, and the
# cell keeps the better fit (a clean one first, then the larger
# log-likelihood).  A cell
# whose own start led to a poor or singular maximum thus gets the partition
# another structure found.  `fits` are the first pass's results, parallel
# to the rows of `cells`.  With `rows` (the portfolio's start rows, at large
# n and without labels) the short runs are made on those rows only, and
# compared with a short run there from the cell's own fit; a start that
# passes is continued there before its fit on every row (tv_warm_start).
tv_share_starts <- function(xs, cells, fits, codes, control, eps, grain, criterion,
                            cores = 1L, rows = NULL) {
  n <- nrow(xs)
  lab <- if (any(codes > 0L)) codes
  if (!is.null(lab) || !is.null(control$weighting)) rows <- NULL
  xr <- if (!is.null(rows)) xs[rows, , drop = FALSE]
  m <- if (is.null(rows)) n else length(rows)
  score <- tv_cell_scores(fits, n, criterion)
  Gs <- sort(unique(cells$G))
  best_of <- function(g) {
    i <- which(cells$G == g & is.finite(score))
    if (length(i)) i[which.min(score[i])]
  }
  donors <- lapply(Gs, best_of)
  # The donors' memberships, of the start rows only when the short runs are
  # made there.
  xd <- if (is.null(rows)) xs else xr
  post <- lapply(donors, function(i)
    if (length(i)) tv_try(tv_evaluate(xd, fits[[i]]$parameters, lab)$z))
  shared <- lapply(seq_along(Gs), function(k) {
    same <- post[[k]]
    up <- if (k < length(Gs) && Gs[k + 1L] == Gs[k] + 1L && !is.null(post[[k + 1L]]))
      tv_impose_labels(tv_merge_closest(post[[k + 1L]]), lab)
    down <- if (k > 1L && Gs[k - 1L] == Gs[k] - 1L && Gs[k - 1L] > 0L && !is.null(post[[k - 1L]]))
      tv_impose_labels(tv_split_largest(xd, post[[k - 1L]], fits[[donors[[k - 1L]]]]$parameters),
                       lab)
    list(donor = donors[[k]], z = Filter(function(z) !is.null(z) && all_finite(z),
                                          list(same = same, up = up, down = down)))
  })
  quick <- control
  quick$inner_maxit <- min(control$inner_maxit, 20L)
  todo <- which(cells$G > 1L & !cells$contamination &
                vapply(fits, function(r) !is.null(r$df) &&
                         !(r$status %in% c("too many parameters", "not pursued")), TRUE))
  again <- function(i, cell) {
    j <- todo[i]
    sh <- shared[[match(cell$G, Gs)]]
    r <- fits[[j]]
    zs <- sh$z
    if (identical(sh$donor, j)) zs$same <- NULL
    spent <- if (is.null(r$iterations) || is.na(r$iterations)) 0L else r$iterations
    clean <- identical(r$status, "converged")
    # What a start must pass: the cell's own fit, or on the start rows a
    # short run from it.
    own <- r$loglik
    if (!is.null(rows) && clean) {
      z0 <- tv_try(tv_evaluate(xr, r$parameters)$z)
      short <- if (!is.null(z0) && all_finite(z0))
        tv_loopU(xr, z0, cell$model, integer(m), control$screen_iterations, eps * m / n, quick)
      own <- if (is.null(short)) -Inf else short$loglik
      if (!is.null(short)) spent <- spent + short$iterations
    }
    for (z in zs) {
      # A short run first: only a start that has already passed the cell's
      # own fit continues (or any start, when that fit is not clean).
      short <- if (is.null(rows))
        tv_loopU(xs, z, cell$model, codes, control$screen_iterations, eps, quick)
      else tv_loopU(xr, z, cell$model, integer(m), control$screen_iterations, eps * m / n,
                    quick)
      spent <- spent + short$iterations
      ll <- if (is.null(lab)) short$loglik else short$loglik_monitored
      if (!is.finite(ll) || !all_finite(short$z) || (clean && !(ll > own))) next
      out <- tv_fit_from_short(xs, xr, short, cell, codes, control, eps, eps * m / n, grain)
      spent <- spent + out$warm
      if (is.null(out$fit)) next
      out <- out$fit
      spent <- spent + out$iterations
      r <- tv_better_fit(r, out)
      clean <- identical(r$status, "converged")
    }
    r$iterations <- spent
    r
  }
  tv_refit_cells(cells, fits, todo, again, cores)
}

# Memberships of G - 1 components with one more: the component of most
# weight split in two by the sign of its rows' projections on the leading
# axis of its covariance.
tv_split_largest <- function(xs, z, par) {
  g <- which.max(colSums(z))
  S <- matrix(par$sigma[, , g], ncol(xs), ncol(xs))
  u <- eigen(S, symmetric = TRUE)$vectors[, 1L]
  side <- drop(sweep(xs, 2L, par$mean[, g]) %*% u) > 0
  out <- cbind(z, z[, g] * side)
  out[, g] <- z[, g] * !side
  out
}

# Memberships of G + 1 components with the two most overlapping ones (the
# largest normalised inner product of their membership columns) merged.
tv_merge_closest <- function(z) {
  O <- crossprod(z)
  s <- sqrt(pmax(diag(O), .Machine$double.xmin))
  O <- O / outer(s, s)
  diag(O) <- -Inf
  ab <- which(O == max(O), arr.ind = TRUE)[1L, ]
  z[, ab[1L]] <- z[, ab[1L]] + z[, ab[2L]]
  z[, -ab[2L], drop = FALSE]
}

# More starts where they matter: every Gaussian cell whose criterion is
# within `window` of the best, and the best cell of every G within ten
# windows of it, runs a portfolio of its own
# (control$start_extra k-means runs and as many random partitions, screened
# as in the first pass) and keeps the better fit.
tv_extra_starts <- function(xs, cells, fits, codes, control, eps, grain, criterion,
                            window, cores = 1L) {
  if (control$start_extra < 1L) return(fits)
  n <- nrow(xs)
  score <- tv_cell_scores(fits, n, criterion)
  if (!any(is.finite(score))) return(fits)
  # The cells near the best, and the best cell of every G not too far.
  best <- min(score, na.rm = TRUE)
  near <- is.finite(score) & score <= best + window
  top <- vapply(seq_along(score), function(i) {
    same <- cells$G == cells$G[i]
    is.finite(score[i]) && score[i] <= best + 10 * window &&
      score[i] == min(score[same], na.rm = TRUE)
  }, TRUE)
  todo <- which((near | top) & cells$G > 1L & !cells$contamination)
  more <- control
  more$start_kmeans <- control$start_extra
  more$start_random <- control$start_extra
  more$start_ward <- FALSE
  again <- function(i, cell) {
    r <- fits[[todo[i]]]
    st <- tv_portfolio_starts(xs, cell$G, codes, more)
    out <- tv_portfolio_fit(xs, st, 1L, cell$G, cell$model, codes, more, eps, grain)
    spent <- r$iterations + out$iterations
    r <- tv_better_fit(r, out)
    r$iterations <- spent
    r
  }
  tv_refit_cells(cells, fits, todo, again, cores)
}

# Runs task(i, cell) on the cells `todo` (each under its own stream) and
# puts the results in their places of `fits`, their seconds added to the
# earlier ones.
tv_refit_cells <- function(cells, fits, todo, task, cores = 1L) {
  res <- tv_search_map(cells[todo, , drop = FALSE], task, tv_search_streams(length(todo)),
                       cores = cores)
  for (k in seq_along(todo)) {
    res[[k]]$seconds <- res[[k]]$seconds + fits[[todo[k]]]$seconds
    fits[[todo[k]]] <- res[[k]]
  }
  fits
}

# The criterion of every fit on the standardised data, NA for a cell that
# is not usable (with `clean`, not cleanly converged).
tv_cell_scores <- function(fits, n, criterion, clean = TRUE) {
  ok <- if (clean) "converged" else c("converged", "iteration limit")
  vapply(fits, function(r) {
    if (!(r$status %in% ok) || is.null(r$loglik) || !is.finite(r$loglik)) return(NA_real_)
    b <- tv_bic(r$loglik, r$df, n)
    if (criterion == "ICL") b + r$entropy else b
  }, 0)
}

# The better of two fits of one cell: a cleanly converged one first, then
# the larger log-likelihood.
tv_better_fit <- function(a, b) {
  rank <- function(r) c(identical(r$status, "converged"),
                        if (is.null(r$loglik) || !is.finite(r$loglik)) -Inf else r$loglik)
  ra <- rank(a); rb <- rank(b)
  if (rb[1] > ra[1] || (rb[1] == ra[1] && rb[2] > ra[2])) b else a
}

# The first pass of a portfolio search at large n (start rows, no labels),
# in rounds.  Every cell is screened (tv_portfolio_screen); its best run is
# continued on the start rows (tv_warm_start), and from that run the cell's
# criterion on all rows is estimated (the start rows' log-likelihood scaled
# up to n) with the standard error of its difference to the best estimate
# (from the rows' log densities).  A cell whose estimate lies more than
# `margin` plus four standard errors beyond the best one cannot be
# selected: it is not fitted on every row, and has status "not pursued"
# (its iterations counted, its estimated criterion in `message`).  The
# others are fitted as tv_portfolio_fit does.  The rest of an EM from a
# screened run gains a small part of the margin (from the screen's first
# runs at most 0.6 of it, from its second round at most a fifth, in the
# default grids measured at n = 1e4 and 1e5): a cell whose first runs'
# estimate lies beyond the best such estimate by twice the distance
# (margin and standard errors) runs no second round, one whose screened
# run's estimate lies beyond by 1.5 times that distance no warm start;
# neither could come within the margin after its warm start.  The later
# rounds draw no random numbers: they take no streams, and every cell's
# fit is the one of a pass without the cuts.  `single(i, cell)` fits the
# cells that need no portfolio (G = 1, too many parameters) and returns
# NULL for the others.
tv_portfolio_pass <- function(xs, cells, starts, G, codes, control, eps, grain, margin,
                              single, cores = 1L, verbose = FALSE) {
  n <- nrow(xs); d <- ncol(xs); m <- length(starts$rows)
  # The start rows' log densities under the best of runs.
  dens_of <- function(s) {
    ll <- vapply(s$runs, function(r) r$loglik, 0)
    if (any(is.finite(ll)))
      tv_try(tv_evaluate(s$xr, s$runs[[which.max(ll)]]$parameters)$logdens)
  }
  first <- function(i, cell) {
    out <- single(i, cell)
    if (!is.null(out)) return(c(out, final = TRUE))
    s <- tv_portfolio_screen(xs, starts, match(cell$G, G), cell$G, cell$model, codes,
                             control, eps, grain, first = TRUE)
    list(status = "converged", screened = s, df = tv_mixture_df(cell$model, d, cell$G),
         iterations = s$iterations, dens = dens_of(s))
  }
  fits <- tv_search_map(cells, first, tv_search_streams(nrow(cells)), cores = cores,
                        verbose = verbose)
  todo <- which(!vapply(fits, function(r) isTRUE(r$final), TRUE) &
                vapply(fits, function(r) r$status == "converged", TRUE))
  # The criterion on all rows estimated from the best of a screening's runs
  # (and its start rows' log densities), and the cells beyond reach of the
  # best estimate by `k` times the margin and four standard errors.
  estimates <- function(ll_of) {
    est <- rep(NA_real_, length(fits))
    for (i in todo) {
      ll <- ll_of(fits[[i]])
      dens <- fits[[i]]$dens
      if (length(ll) && is.finite(ll) && !is.null(dens) && all(is.finite(dens)))
        est[i] <- tv_bic(ll * n / m, fits[[i]]$df, n)
    }
    est
  }
  beyond <- function(est, k) {
    out <- rep(FALSE, length(fits))
    if (!any(is.finite(est))) return(out)
    b <- which.min(est)
    for (i in which(is.finite(est))) {
      se <- 2 * (n / m) * sqrt(m) * stats::sd(fits[[i]]$dens - fits[[b]]$dens)
      if (is.finite(se) && est[i] - est[b] > k * (margin + 4 * se)) out[i] <- TRUE
    }
    out
  }
  gap <- rep(NA_real_, length(fits))
  cut <- rep("", length(fits))
  # Runs task on the cells `which` (without streams: it draws no random
  # numbers), keeping their first round's seconds; a cell that fails there
  # stays failed.
  later <- function(which, task) {
    more <- tv_search_map(cells[which, , drop = FALSE],
                          function(k, cell) task(fits[[which[k]]], cell),
                          rep(list(NULL), length(which)), cores = cores)
    for (k in seq_along(which)) {
      more[[k]]$seconds <- more[[k]]$seconds + fits[[which[k]]]$seconds
      fits[[which[k]]] <<- more[[k]]
    }
    todo <<- todo[vapply(fits[todo], function(r) identical(r$status, "converged"), TRUE)]
  }
  est <- estimates(function(r) max(vapply(r$screened$runs, function(u) u$loglik, 0), -Inf))
  far <- beyond(est, 2)
  if (any(far)) gap[far] <- est[far] - min(est, na.rm = TRUE)
  cut[far] <- " (the screen's first runs)"
  later(setdiff(todo, which(far)), function(r, cell) {
    r$screened <- tv_screen_longer(r$screened, cell$model, control, grain)
    r$iterations <- r$screened$iterations
    r$dens <- dens_of(r$screened)
    r
  })
  live <- setdiff(todo, which(far))
  est <- estimates(function(r) if (length(r$screened$runs)) r$screened$runs[[1L]]$loglik)
  est[far] <- NA_real_
  far2 <- beyond(est, 1.5)
  if (any(far2)) gap[far2] <- est[far2] - min(est, na.rm = TRUE)
  cut[far2] <- " (screened run)"
  far <- far | far2
  later(live[!far[live] & vapply(fits[live], function(r) length(r$screened$runs) > 0L, TRUE)],
        function(r, cell) {
          s <- r$screened
          s$warm <- tv_warm_start(xs, s$xr, s$runs[[1L]], cell$model, s$cr, NULL, control,
                                  s$eps, grain)
          r$screened <- s
          r$iterations <- r$iterations + s$warm$iterations
          r$dens <- s$warm$logdens
          r
        })
  # The estimates: BIC on all rows from the start rows' fit.
  est <- estimates(function(r) if (!is.null(r$screened$warm)) r$screened$warm$loglik)
  est[far] <- NA_real_
  out <- beyond(est, 1)
  if (any(out)) gap[out] <- est[out] - min(est, na.rm = TRUE)
  pursue <- !out & !far
  again <- function(k, cell) {
    i <- todo[k]
    r <- fits[[i]]
    if (!pursue[i])
      return(list(status = "not pursued", df = r$df, loglik = NA_real_,
                  iterations = r$iterations,
                  message = sprintf(paste("criterion estimated from %d start rows %.4g",
                                          "beyond the best cell's estimate%s"), m, gap[i],
                                    cut[i])))
    r$dens <- NULL
    tv_portfolio_fit(xs, starts, match(cell$G, G), cell$G, cell$model, codes, control,
                     eps, grain, screened = r$screened)
  }
  fits <- tv_refit_cells(cells, fits, todo, again, cores)
  lapply(fits, function(r) { r$final <- NULL; r })
}

# Split-and-merge moves for the cells that can be selected: a cell of G
# components whose fit sits at a poor local maximum often has two
# components sharing one group and one component spread over two.  Every
# Gaussian cell (G > 1, no labels, no weights) whose criterion is within
# `window` of the best (at large n the best cell only) tries, from its fit's memberships, the moves that
# merge one of the `pairs` most overlapping pairs of components and split
# one of the `splits` largest components (along the leading axis of its
# covariance); each move runs control$screen_iterations * 2 EM iterations,
# the best of them continues when it has already passed the cell's own
# log-likelihood, and the cell keeps the better fit.  A cell that gained
# tries again, at most `rounds` times (control$start_polish).  At large n (`rows`, the start rows)
# the moves are compared on those rows, from a short run there of the
# cell's own fit, and a move that passes is continued there before its fit
# on every row.
tv_polish_cells <- function(xs, cells, fits, codes, control, eps, grain, criterion,
                            window, cores = 1L, rows = NULL, pairs = 5L, splits = 3L,
                            rounds = control$start_polish) {
  if (rounds < 1L || any(codes > 0L) || !is.null(control$weighting)) return(fits)
  n <- nrow(xs); d <- ncol(xs)
  score <- tv_cell_scores(fits, n, criterion)
  if (!any(is.finite(score))) return(fits)
  todo <- which(is.finite(score) & score <= min(score, na.rm = TRUE) + window &
                cells$G > 1L & !cells$contamination)
  # At large n, the best cell alone.
  if (!is.null(rows)) todo <- todo[which.min(score[todo])]
  if (!length(todo)) return(fits)
  xr <- if (is.null(rows)) xs else xs[rows, , drop = FALSE]
  m <- nrow(xr)
  er <- eps * m / n
  quick <- control
  quick$inner_maxit <- min(control$inner_maxit, 20L)
  short <- 2L * control$screen_iterations
  polish <- function(i, cell) {
    r <- fits[[todo[i]]]
    spent <- r$iterations
    for (round in seq_len(rounds)) {
      par <- r$parameters
      z <- tv_try(tv_evaluate(xr, par)$z)
      if (is.null(z) || !all_finite(z)) break
      # What a move must pass: the fit's own log-likelihood there (on the
      # start rows, after its fit continued there).
      own <- if (is.null(rows)) r$loglik else {
        w <- tv_warm_start(xs, xr, list(z = z, parameters = par), cell$model, integer(m),
                           NULL, control, er, grain)
        spent <- spent + w$iterations
        w$loglik
      }
      if (!is.finite(own)) break
      # Every move a short run; when none has passed, the two best run
      # four times as long again.
      runs <- lapply(tv_split_merge_moves(xr, z, par, pairs, splits), function(zm) {
        o <- tv_loopU(xr, zm, cell$model, integer(m), short, er, quick)
        spent <<- spent + o$iterations
        if (is.finite(o$loglik) && all_finite(o$z)) o
      })
      runs <- Filter(Negate(is.null), runs)
      ll <- vapply(runs, function(o) o$loglik, 0)
      if (length(runs) && !any(ll > own)) {
        runs <- lapply(runs[utils::head(order(ll, decreasing = TRUE), 2L)], function(o) {
          o2 <- tv_loopU(xr, o$z, cell$model, integer(m), 4L * short, er, quick)
          spent <<- spent + o2$iterations
          if (is.finite(o2$loglik) && all_finite(o2$z)) o2
        })
        runs <- Filter(Negate(is.null), runs)
        ll <- vapply(runs, function(o) o$loglik, 0)
      }
      if (!any(ll > own)) break
      best <- runs[[which.max(ll)]]
      out <- tv_fit_from_short(xs, if (!is.null(rows)) xr, best, cell, codes, control, eps,
                               er, grain)
      spent <- spent + out$warm
      if (is.null(out$fit)) break
      out <- out$fit
      spent <- spent + out$iterations
      if (!identical(out$status, "converged") || !(out$loglik > r$loglik + eps)) {
        r <- tv_better_fit(r, out)
        break
      }
      r <- out
    }
    r$iterations <- spent
    r
  }
  tv_refit_cells(cells, fits, todo, polish, cores)
}

# The memberships of the split-and-merge moves from memberships z (n x G)
# and the parameters of their fit: the `pairs` pairs of components of most
# overlapping memberships, each merged into one column, and the freed
# column taken by half of one of the `splits` largest components (its rows
# on one side of its mean along the leading axis of its covariance).  With
# `resplit`, also the merged pair divided again, along the axis of either
# of its two components (rows passing from one neighbour to the other);
# and so are the `cheapest` other pairs whose merge costs least
# (tv_merge_costs).
tv_split_merge_moves <- function(x, z, par, pairs = 3L, splits = 2L, cheapest = 0L,
                                 resplit = FALSE) {
  G <- ncol(z)
  if (G < 2L) return(list())
  O <- crossprod(z)
  s <- sqrt(pmax(diag(O), .Machine$double.xmin))
  O <- O / outer(s, s)
  O[lower.tri(O, diag = TRUE)] <- -Inf
  top <- order(O, decreasing = TRUE)[seq_len(min(pairs, G * (G - 1L) / 2))]
  # (well separated components overlap by nothing: their overlaps do not
  # say which two are neighbours)
  cheap <- if (cheapest > 0L)
    setdiff(order(tv_merge_costs(colSums(z), par))[seq_len(min(cheapest, G * (G - 1L) / 2))],
            top)
  top <- c(top, cheap)
  ab <- cbind((top - 1L) %% G + 1L, (top - 1L) %/% G + 1L)
  e <- lapply(seq_len(G), function(g)
    eigen(matrix(par$sigma[, , g], ncol(x), ncol(x)), symmetric = TRUE))
  axis <- lapply(e, function(v) v$vectors[, 1L])
  # The largest components, and those of the widest spread along one axis.
  big <- unique(c(order(colSums(z), decreasing = TRUE)[seq_len(min(splits, G))],
                  order(vapply(e, function(v) v$values[1L], 0),
                        decreasing = TRUE)[seq_len(min(splits, G))]))
  out <- list()
  for (k in seq_len(nrow(ab))) {
    a <- ab[k, 1L]; b <- ab[k, 2L]
    # The column split (the merged one is a) and the component whose mean
    # and axis split it.
    col <- if (top[k] %in% cheap) integer() else setdiff(big, b)
    ref <- col
    if (resplit || top[k] %in% cheap) {
      col <- c(col, a, a)
      ref <- c(ref, a, b)
    }
    seen <- !duplicated(cbind(col, ref))
    for (j in which(seen)) {
      c <- col[j]; r <- ref[j]
      zm <- z
      zm[, a] <- z[, a] + z[, b]
      side <- drop(sweep(x, 2L, par$mean[, r]) %*% axis[[r]]) > 0
      zm[, b] <- zm[, c] * side
      zm[, c] <- zm[, c] * !side
      out[[length(out) + 1L]] <- zm
    }
  }
  out
}

# What merging two components costs, for every pair (a G x G matrix, Inf
# on and below the diagonal): the loss in log-likelihood, on their rows
# (weights w, the components' sums of memberships), of one normal
# component of their pooled mean and covariance in place of the two.
tv_merge_costs <- function(w, par) {
  G <- length(w); d <- nrow(par$mean)
  ld <- function(S) {
    v <- determinant(S, logarithm = TRUE)
    if (v$sign > 0) as.numeric(v$modulus) else Inf
  }
  own <- vapply(seq_len(G), function(g) ld(matrix(par$sigma[, , g], d, d)), 0)
  cost <- matrix(Inf, G, G)
  for (b in seq_len(G)) for (a in seq_len(b - 1L)) {
    wa <- w[a]; wb <- w[b]; t <- wa + wb
    if (!(t > 0)) next
    u <- par$mean[, a] - par$mean[, b]
    S <- (wa * par$sigma[, , a] + wb * par$sigma[, , b]) / t + (wa * wb / t^2) * tcrossprod(u)
    cost[a, b] <- 0.5 * (t * ld(matrix(S, d, d)) - wa * own[a] - wb * own[b])
  }
  cost
}

