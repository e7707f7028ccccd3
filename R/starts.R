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
    cls <- lapply(cands, function(z) max.col(z, ties.method = "first"))
    list(status = "converged", classes = tv_distinct_classes(cls))
  }
  res <- tv_search_map(data.frame(G = G), one, streams[-1L], cores = cores)
  list(rows = rows, classes = lapply(res, function(r) r$classes))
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
# are counted.
tv_portfolio_fit <- function(xs, starts, k, G, model, codes, control, eps, grain = NULL,
                             tries = 3L) {
  n <- nrow(xs); d <- ncol(xs)
  rows <- starts$rows
  xr <- if (is.null(rows)) xs else xs[rows, , drop = FALSE]
  cr <- if (is.null(rows)) codes else codes[rows]
  m <- nrow(xr)
  lr <- if (any(cr > 0L)) cr
  lab <- if (any(codes > 0L)) codes
  cands <- lapply(starts$classes[[k]], function(cl)
    tv_spread_small(tv_impose_labels(tv_hard_z(cl, G), lr), lr, d))
  cands <- c(cands, lapply(seq_len(control$start_random),
                           function(r) tv_random_partition(xr, G, lr)))
  spent <- 0L
  # Every candidate runs control$screen_iterations iterations; the best two
  # run twice as many more.  The iterated structures' inner updates are
  # capped lower in these short runs.
  quick <- control
  quick$inner_maxit <- min(control$inner_maxit, 20L)
  screen <- function(zs, itmax) {
    lapply(zs, function(z0) {
      out <- tv_loopU(xr, z0, model, cr, itmax, eps * m / n, quick)
      spent <<- spent + out$iterations
      ll <- if (is.null(lr)) out$loglik else out$loglik_monitored
      par <- tv_loopU_parameters(out, d, G)
      if (!is.finite(ll) ||
          tv_cell_status(ll, par, out$z, m, G, 0L, 1L, model, grain) != "converged")
        ll <- -Inf
      list(z = out$z, parameters = par, loglik = ll)
    })
  }
  runs <- screen(cands, control$screen_iterations)
  ll <- vapply(runs, function(r) r$loglik, 0)
  keep <- utils::head(order(ll, decreasing = TRUE), 2L)
  keep <- keep[is.finite(ll[keep])]
  runs <- screen(lapply(runs[keep], function(r) r$z), 2L * control$screen_iterations)
  lls <- vapply(runs, function(r) r$loglik, 0)
  runs <- lapply(runs, function(r) if (is.null(rows)) r$z else r$parameters)
  first <- NULL
  for (j in utils::head(order(lls, decreasing = TRUE), tries)) {
    if (!is.finite(lls[j])) break
    # At large n, one E-step on every row from the run's parameters.
    z <- if (is.null(rows)) runs[[j]] else tv_try(tv_evaluate(xs, runs[[j]], lab)$z)
    if (is.null(z) || !all(is.finite(z))) next
    fit <- tv_fit_gaussian_cell(xs, z, model, codes, control, eps, grain)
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
# to the rows of `cells`.
tv_share_starts <- function(xs, cells, fits, codes, control, eps, grain, criterion,
                            cores = 1L) {
  n <- nrow(xs)
  lab <- if (any(codes > 0L)) codes
  score <- tv_cell_scores(fits, n, criterion)
  Gs <- sort(unique(cells$G))
  best_of <- function(g) {
    i <- which(cells$G == g & is.finite(score))
    if (length(i)) i[which.min(score[i])]
  }
  donors <- lapply(Gs, best_of)
  post <- lapply(donors, function(i)
    if (length(i)) tv_try(tv_evaluate(xs, fits[[i]]$parameters, lab)$z))
  shared <- lapply(seq_along(Gs), function(k) {
    same <- post[[k]]
    up <- if (k < length(Gs) && Gs[k + 1L] == Gs[k] + 1L && !is.null(post[[k + 1L]]))
      tv_impose_labels(tv_merge_closest(post[[k + 1L]]), lab)
    down <- if (k > 1L && Gs[k - 1L] == Gs[k] - 1L && Gs[k - 1L] > 0L && !is.null(post[[k - 1L]]))
      tv_impose_labels(tv_split_largest(xs, post[[k - 1L]], fits[[donors[[k - 1L]]]]$parameters),
                       lab)
    list(donor = donors[[k]], z = Filter(function(z) !is.null(z) && all(is.finite(z)),
                                          list(same = same, up = up, down = down)))
  })
  quick <- control
  quick$inner_maxit <- min(control$inner_maxit, 20L)
  todo <- which(cells$G > 1L & !cells$contamination &
                vapply(fits, function(r) !is.null(r$df) && r$status != "too many parameters", TRUE))
  again <- function(i, cell) {
    j <- todo[i]
    sh <- shared[[match(cell$G, Gs)]]
    r <- fits[[j]]
    zs <- sh$z
    if (identical(sh$donor, j)) zs$same <- NULL
    spent <- if (is.null(r$iterations) || is.na(r$iterations)) 0L else r$iterations
    clean <- identical(r$status, "converged")
    for (z in zs) {
      # A short run first: only a start that has already passed the cell's
      # own fit continues (or any start, when that fit is not clean).
      short <- tv_loopU(xs, z, cell$model, codes, control$screen_iterations, eps, quick)
      spent <- spent + short$iterations
      ll <- if (is.null(lab)) short$loglik else short$loglik_monitored
      if (!is.finite(ll) || !all(is.finite(short$z)) || (clean && !(ll > r$loglik))) next
      out <- tv_fit_gaussian_cell(xs, short$z, cell$model, codes, control, eps, grain)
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
