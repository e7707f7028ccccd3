# Wrappers of the engine's .Call entries.  These entries read the data where
# they lie, so a large matrix is not copied on its way to the engine and
# back; each wrapper hands over arguments of the exact storage type the
# entry reads.  A double matrix is passed as it is.

tv_as_doubles <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The best of `runs` k-means runs (k-means++ seeds from R's generator, then
# Lloyd passes and single-row moves): list(cluster, centers, withinss).
# `fixed`: centres every run starts with (a K x d matrix), or NULL.  With
# more than `sample` rows the runs work on a uniform sample of that many and
# the best continues on every row (0: every row throughout).
tv_engine_kmeans <- function(x, G, runs, fixed = NULL, iter_max = 50L, sample = 0L) {
  .Call("call_kmeans", tv_as_doubles(x), as.integer(G), as.integer(runs),
        if (!is.null(fixed)) tv_as_doubles(as.matrix(fixed)), as.integer(iter_max),
        as.integer(sample), PACKAGE = "tavolin")
}

# k-means++ centres (G x d), after the rows of `fixed`.
tv_engine_kmeanspp <- function(x, G, fixed = NULL) {
  .Call("call_kmeanspp", tv_as_doubles(x), as.integer(G),
        if (!is.null(fixed)) tv_as_doubles(as.matrix(fixed)), PACKAGE = "tavolin")
}

# Posteriors, log mixture densities, classification and good-point
# probabilities of the rows of x under a fit's parameters (list(pro, mean,
# sigma[, alpha, eta])); labels: NULL or one integer per row (1..G known).
tv_engine_evaluate <- function(x, parameters, labels = NULL) {
  contaminated <- !is.null(parameters$eta)
  .Call("call_evaluate", tv_as_doubles(x), as.double(parameters$mean),
        as.double(parameters$sigma), as.double(parameters$pro),
        if (contaminated) as.double(parameters$alpha),
        if (contaminated) as.double(parameters$eta),
        if (!is.null(labels)) as.integer(labels), PACKAGE = "tavolin")
}

# The EM of loopU on x from the memberships z, with the results loopU
# leaves (the same numbers); x and labels are read in place.
tv_engine_loopU <- function(x, z, labels, model, itmax, eps, tol, maxit) {
  .Call("call_loopU", tv_as_doubles(x), tv_as_doubles(z), as.integer(labels),
        as.character(model), as.integer(itmax), as.double(eps), as.double(tol),
        as.integer(maxit), PACKAGE = "tavolin")
}

# The EM of loopU started from parameters (list(pro, mean, sigma)): the
# rows' memberships under them start the fit, in the one n x G array it
# returns (z NULL when the parameters give no memberships).
tv_engine_loopU_from <- function(x, parameters, labels, model, itmax, eps, tol, maxit) {
  .Call("call_loopU_from", tv_as_doubles(x), as.double(parameters$mean),
        as.double(parameters$sigma), as.double(parameters$pro), as.integer(labels),
        as.character(model), as.integer(itmax), as.double(eps), as.double(tol),
        as.integer(maxit), PACKAGE = "tavolin")
}

# The data centred and divided by one scale, as one new array:
# list(x, center, scale); the same numbers as the arithmetic on whole
# columns in R (see tv_standardise).
tv_engine_standardise <- function(x) {
  .Call("call_standardise", tv_as_doubles(x), PACKAGE = "tavolin")
}

# x with every column divided by its entry of s, as one new array (the
# numbers of sweep(x, 2, s, "/")).
tv_engine_divide_columns <- function(x, s) {
  .Call("call_divide_columns", tv_as_doubles(x), as.double(s), PACKAGE = "tavolin")
}

# The EM of tv_engine_loopU (from the memberships z) or of
# tv_engine_loopU_from (z NULL: from the parameters) with the memberships
# kept in the engine: list(sigma, mean, pro, iterations, loglik_monitored,
# loglik, entropy (tv_entropy_term of the final memberships), finite (every
# membership finite), started (FALSE when the parameters gave none)).
tv_engine_fit_summary <- function(x, z, parameters, labels, model, itmax, eps, tol, maxit) {
  .Call("call_fit_summary", tv_as_doubles(x), if (!is.null(z)) tv_as_doubles(z),
        if (is.null(z)) as.double(parameters$mean), if (is.null(z)) as.double(parameters$sigma),
        if (is.null(z)) as.double(parameters$pro), as.integer(labels), as.character(model),
        as.integer(itmax), as.double(eps), as.double(tol), as.integer(maxit),
        PACKAGE = "tavolin")
}

# The smallest gap between distinct values of every column of x (NA
# ignored), 0 for a column of fewer than `fewest` distinct values: the
# numbers of min(diff(sort(unique(x[, j])))), without copies of the columns.
tv_engine_resolution <- function(x, fewest) {
  .Call("call_column_resolution", tv_as_doubles(x), as.integer(fewest), PACKAGE = "tavolin")
}

# The smallest and largest eigenvalue of each of the first k covariance
# matrices of sigma (d x d x G): a 2 x k matrix, the values of
# eigen(symmetric = TRUE, only.values = TRUE).
tv_engine_eigen_extremes <- function(sigma, k) {
  .Call("call_eigen_extremes", tv_as_doubles(sigma), as.integer(k), PACKAGE = "tavolin")
}
