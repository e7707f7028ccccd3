# Starting memberships of the fits of a search: each function returns an
# n x G matrix of memberships (hard 0/1 rows except for random starts), with
# the rows of labelled observations (labels > 0) set to their classes.

tv_start_methods <- c("kmeans", "trimmed", "ward", "random", "emEM")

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
tv_start_trimmed <- function(x, G, runs = 10L, labels = NULL, trim = 0.1) {
  n <- nrow(x)
  if (G == 1L) return(matrix(1, n, 1L))
  fixed <- tv_class_means(x, labels)
  keep_n <- max(G + 1L, ceiling((1 - trim) * n))
  best <- NULL; best_ss <- Inf
  k0 <- if (is.null(fixed)) 0L else nrow(fixed)
  for (r in seq_len(runs)) {
    # Seeds drawn uniformly: squared-distance seeding would favour outliers.
    centers <- rbind(fixed, x[sample.int(n, G - k0), , drop = FALSE])
    keep <- NULL
    ss <- Inf
    # Trim first, then fit the centres to the rows kept, until the kept
    # rows no longer change.
    for (step in 1:10) {
      cl <- tv_nearest(x, centers)
      d2 <- rowSums((x - centers[cl, , drop = FALSE])^2)
      new_keep <- sort(order(d2)[seq_len(keep_n)])
      if (identical(new_keep, keep)) break
      keep <- new_keep
      km <- tryCatch(suppressWarnings(stats::kmeans(x[keep, , drop = FALSE], centers,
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
    if (is.finite(r)) max(1.01, r) else 1.01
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
