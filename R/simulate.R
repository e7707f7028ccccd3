# Data drawn from a fitted mixture: each row picks a component by the mixing
# proportions, then (for a contaminated component) whether it is a good
# point, and is drawn from that component's normal distribution, its
# covariance inflated by eta for a bad point.

simulate.tv_cluster <- function(object, nsim = 1, seed = NULL, n = object$n, ...) {
  call <- sys.call()
  nsim <- check_count(nsim, "nsim", call = call)
  # a fit of weighted rows stands for as many rows as its total weight
  if (missing(n) && !is.null(object$weights)) n <- max(1, round(sum(object$weights)))
  n <- check_count(n, "n", call = call)
  # The draws are one matrix of n * nsim rows by the fit's variables.
  cells <- as.double(n) * nsim * max(1, object$d)
  if (cells > .Machine$integer.max)
    tv_fail(call, "`nsim` = ", nsim, " replicates of ", n, " rows would be ",
            format(cells, big.mark = ","), " values, more than one array can hold (",
            format(.Machine$integer.max, big.mark = ","), "); ask for at most ",
            floor(.Machine$integer.max / (n * max(1, object$d))), " replicates")
  # The random-number handling of stats::simulate: `seed` sets the stream for
  # this call only and the state used is kept as the "seed" attribute.
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  p <- object$parameters
  G <- object$G; d <- object$d
  if (!tv_usable_parameters(p, d, G, !is.null(p$eta)))
    tv_fail(call, "the fit's parameters are not finite: nothing to draw from")
  factors <- lapply(seq_len(G), function(g) {
    R <- tryCatch(chol(p$sigma[, , g]), error = function(e) NULL)
    if (is.null(R))
      tv_fail(call, "the covariance matrix of component ", g, " is not positive definite")
    R
  })
  total <- n * nsim
  component <- sample.int(G, total, replace = TRUE, prob = p$pro)
  bad <- if (!is.null(p$alpha)) stats::runif(total) >= p$alpha[component]
  e <- matrix(stats::rnorm(total * d), total, d)
  x <- matrix(0, total, d)
  for (g in seq_len(G)) {
    rows <- which(component == g)
    if (!length(rows)) next
    scale <- if (is.null(bad)) 1 else ifelse(bad[rows], sqrt(p$eta[g]), 1)
    x[rows, ] <- (e[rows, , drop = FALSE] * scale) %*% factors[[g]] +
      matrix(p$mean[, g], length(rows), d, byrow = TRUE)
  }
  vars <- tv_variables(object)
  colnames(x) <- if (is.null(vars)) paste0("x", seq_len(d)) else vars
  out <- as.data.frame(x)
  out$component <- component
  if (!is.null(bad)) out$outlier <- bad
  if (nsim > 1L) out$replicate <- rep(seq_len(nsim), each = n)
  attr(out, "seed") <- rng_state
  out
}
