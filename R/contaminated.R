# Contaminated-normal mixtures (of regressions): densities, the ECM fit and
# the evaluation entries, each a validated call of one host entry.

tv_dcn <- function(x, mean, precision, eta, alpha) {
  x <- check_data(x, "x")
  n <- nrow(x); d <- ncol(x)
  m <- check_means(mean, n, d, per_observation = TRUE)
  G <- m$G
  check_sizes(sys.call(), densities = c(n = n, G = G))
  precision <- check_blocks(precision, d, G, "precision")
  check_definite(precision, "precision")
  eta <- check_per_component(eta, G, "eta", 0, open_lower = TRUE)
  alpha <- check_per_component(alpha, G, "alpha", 0, 1)
  out <- .C("dCN", n, d, G, x, m$mean, precision, eta, alpha,
            density = double(n * G), m$flag, PACKAGE = "tavolin")
  dim(out$density) <- c(n, G)
  list(density = out$density)
}

tv_cn_fit <- function(x, y = NULL, z, model = "VVV", labels = NULL,
                      model_x = TRUE, contaminate_x = model_x,
                      contaminate_y = !is.null(y),
                      alpha_x = 0.99, eta_x = 1.01, v_x = 0.99, hold_x = FALSE,
                      lower_x = 0.5,
                      alpha_y = 0.99, eta_y = 1.01, v_y = 0.99, hold_y = FALSE,
                      lower_y = 0.5,
                      itmax = 1000L, eps = 1e-8, tol = 1e-14, maxit = 100000L,
                      quiet = FALSE, weights = NULL, prior = NULL, prior_y = NULL) {
  call <- sys.call()
  model_x <- check_flag(model_x, "model_x")
  contaminate_x <- check_flag(contaminate_x, "contaminate_x")
  contaminate_y <- check_flag(contaminate_y, "contaminate_y")
  x <- check_data(x, "x", min_cols = if (model_x) 1L else 0L)
  n <- nrow(x); p <- ncol(x)
  if (is.null(y)) {
    y <- matrix(0, n, 0L)
  } else {
    y <- check_data(y, "y")
    if (nrow(y) != n)
      tv_fail(call, "`y` must have ", n, " rows (one per observation of `x`), not ", nrow(y))
  }
  q <- ncol(y)
  if (contaminate_x && !model_x)
    tv_fail(call, "`contaminate_x = TRUE` needs `model_x = TRUE`")
  if (contaminate_y && q == 0L)
    tv_fail(call, "`contaminate_y = TRUE` needs responses `y`")
  if (!model_x && q == 0L)
    tv_fail(call, "nothing to fit: give responses `y` or set `model_x = TRUE`")
  z <- check_z(z, n)
  G <- ncol(z)
  check_sizes(call, "covariance matrices" = c(p = p, p = p, G = G),
              "response covariance matrices" = c(q = q, q = q, G = G),
              "fitted values" = c(n = n, q = q, G = G),
              "regression coefficients" = c("p + 1" = p + 1, q = q, G = G),
              "good-point probabilities" = c(n = n, G = G))
  model <- check_model(model)
  labels <- check_labels(labels, n, G)
  # v: one value, or an n x G matrix of good-point probabilities.
  good_points <- function(v, name) {
    if (!is.numeric(v) || !(length(v) == 1L || identical(dim(v), c(n, G))))
      tv_fail(call, "`", name, "` must be one number or an ", n, " x ", G, " matrix")
    if (!all_finite(v) || min(v) < 0 || max(v) > 1)
      tv_fail(call, "`", name, "` must hold probabilities in [0, 1]")
    if (length(v) == 1L) return(rep(as.double(v), n * G))
    if (storage.mode(v) != "double") storage.mode(v) <- "double"
    v
  }
  # The starting values and bounds of one contaminated part ("x" or "y").
  part_values <- function(alpha, eta, v, hold, lower, part) {
    name <- function(a) paste0(a, "_", part)
    list(alpha = check_per_component(alpha, G, name("alpha"), 0, 1, call = call),
         eta = check_per_component(eta, G, name("eta"), 1, call = call),
         v = good_points(v, name("v")),
         hold = if (check_flag(hold, name("hold"), call = call)) -1 else 0,
         lower = check_per_component(lower, G, name("lower"), 0, 1, call = call))
  }
  px <- part_values(alpha_x, eta_x, v_x, hold_x, lower_x, "x")
  py <- part_values(alpha_y, eta_y, v_y, hold_y, lower_y, "y")
  s <- check_stopping(itmax, eps)
  tol <- check_tolerance(tol, "tol")
  maxit <- check_count(maxit, "maxit")
  quiet <- check_flag(quiet, "quiet")
  # Row weights, and the prior on the covariate means and good-point
  # covariances (its data-based defaults from the weighted covariates).
  weights <- tv_check_weights(weights, n, call)
  prior <- tv_check_prior(prior, p, call)
  if (!is.null(prior) && !model_x)
    tv_fail(call, "`prior` is a prior on the covariates' distribution: it needs `model_x = TRUE`")
  pv <- if (!is.null(prior)) tv_prior_values(prior, x, weights, G, list(center = 0, scale = 1))
  prior_y <- tv_check_prior_y(prior_y, q, call)

  flags <- tv_engine_flags(c(x = contaminate_x, y = contaminate_y), model_x)
  run <- function(v_x, eta_x) tv_quietly(quiet, tv_engine_loopC(
    x, y, z, labels, model, s$itmax, s$eps, tol, maxit, flags,
    v_x, eta_x, px$alpha, px$hold, px$lower, py$v, py$eta, py$alpha, py$hold, py$lower,
    weights = weights, prior = pv, prior_y = prior_y))
  out <- run(px$v, px$eta)
  # Rows far from the rest of their component weigh fully in the first
  # M-step, whose covariance may then be singular in double precision (a
  # point at 1e10 beside a bulk of unit variance) or dominated by them (at
  # 1e150).  The fit is run again with those rows starting as bad points
  # whose inflation keeps them out of the first M-step; that fit is kept
  # when the first has no finite log-likelihood or a clearly lower one.
  if (contaminate_x) {
    far <- tv_far_start(x, z, px$v, px$eta, weights)
    if (!is.null(far)) {
      alt <- run(far$v, far$eta)
      if (is.finite(alt$loglik) &&
          (!is.finite(out$loglik) || alt$loglik > out$loglik + 1e-6 * abs(out$loglik)))
        out <- alt
      if (!is.finite(out$loglik))
        tv_fail_fit(call, "the fit ended with a log-likelihood of ", format(out$loglik),
                    ": row", if (length(far$rows) > 1L) "s", " ",
                    paste(utils::head(far$rows, 5L), collapse = ", "),
                    if (length(far$rows) > 5L) ", ...",
                    if (length(far$rows) > 1L) " lie" else " lies",
                    " so far from the rest of their component (up to ",
                    format(far$worst, digits = 3), " median absolute deviations) that ",
                    "squared distances overflow double precision; remove ",
                    if (length(far$rows) > 1L) "them" else "it", " before fitting")
    }
  }
  check_fit_loglik(out$loglik, call)

  dim(out$mean) <- c(G, p)
  dim(out$sigma) <- dim(out$precision) <- c(p, p, G)
  dim(out$v_x) <- dim(out$v_y) <- c(n, G)
  dim(out$coefficients) <- c(p + 1L, q, G)
  dim(out$fitted) <- c(n, q, G)
  dim(out$sigma_y) <- dim(out$precision_y) <- c(q, q, G)
  res <- out[c("z", "classification", "pro", "loglik", "loglik_x", "iterations",
               "mean", "sigma", "precision", "alpha_x", "eta_x", "v_x",
               "coefficients", "fitted", "sigma_y", "precision_y",
               "alpha_y", "eta_y", "v_y")]
  # Parts that the fit does not estimate are NULL.
  if (!model_x) res[c("mean", "sigma", "precision")] <- list(NULL)
  if (!contaminate_x) res[c("alpha_x", "eta_x", "v_x")] <- list(NULL)
  if (!contaminate_y) res[c("alpha_y", "eta_y", "v_y")] <- list(NULL)
  res
}

# One loopC call: the ECM fit of the covariates x and responses y (n x 0 for
# none) from the memberships z, with the engine's flags (tv_engine_flags),
# each part's starting good-point probabilities v (n x G), inflations and
# proportions, its hold marker and its lower bounds of alpha; the results
# by name as loopC leaves them.  The arguments are of the storage types
# loopC reads.  With row weights (n), the prior's values on the covariates
# (tv_prior_values) or the error covariances' prior (list(dof, scale)), the
# fit is cn_em_wp's: loopC's with the weights and the priors.
tv_engine_loopC <- function(x, y, z, labels, model, itmax, eps, tol, maxit, flags,
                            v_x, eta_x, alpha_x, hold_x, lower_x,
                            v_y, eta_y, alpha_y, hold_y, lower_y,
                            weights = NULL, prior = NULL, prior_y = NULL) {
  n <- nrow(x); p <- ncol(x); q <- ncol(y); G <- ncol(z)
  fit <- function(entry, ...) .C(entry,
     n, p, q, G, z = z, sigma = double(G * p * p),
     precision = double(G * p * p), mean = double(G * p), tol, maxit, x, y,
     labels, model, itmax, eps, pro = double(G), iterations = 0L, loglik = 0,
     loglik_x = 0, classification = integer(n), v_x = v_x, v_y = v_y,
     eta_x = eta_x, alpha_x = alpha_x, hold_x, lower_x, alpha_y = alpha_y,
     hold_y, lower_y, eta_y = eta_y, sigma_y = double(G * q * q),
     precision_y = double(G * q * q), fitted = double(n * q * G), 0L,
     flags[["contaminate_x"]], flags[["contaminate_y"]], flags[["model_x"]],
     coefficients = double(G * (p + 1L) * q), ..., PACKAGE = "tavolin")
  if (is.null(weights) && is.null(prior) && is.null(prior_y)) return(fit("loopC"))
  fit("cn_em_wp", as.double(if (is.null(weights)) rep(1, n) else weights),
      tv_prior_flags(prior, prior_y), tv_prior_layout(prior, prior_y))
}

# Starting good-point probabilities and inflation factors of a contaminated
# fit in which the rows far from the median of their component (by largest
# membership) start as bad points: v = 0 for them, and eta at least their
# largest squared distance in median absolute deviations, so that their
# weight in the first M-step, 1 / eta, is negligible.  NULL when no row is
# that far (50 deviations in some variable).  Rows of weight 0 (`weights`)
# play no part.
tv_far_start <- function(x, z, v, eta, weights = NULL) {
  G <- ncol(z)
  comp <- max.col(z, ties.method = "first")
  if (!is.null(weights)) comp[weights == 0] <- 0L
  scaled <- matrix(0, nrow(x), ncol(x))
  for (g in seq_len(G)) {
    rows <- which(comp == g)
    if (length(rows) < 3L) next
    for (j in seq_len(ncol(x))) {
      xj <- x[rows, j]
      s <- stats::mad(xj)
      if (is.finite(s) && s > 0) scaled[rows, j] <- abs(xj - stats::median(xj)) / s
    }
  }
  worst <- apply(scaled, 1L, max)
  far <- worst > 50
  if (!any(far)) return(NULL)
  v <- matrix(v, nrow(x), G)
  v[far, ] <- 0
  storage.mode(v) <- "double"
  list(v = v, eta = pmax(eta, min(max(worst[far])^2, 1e300)), rows = which(far),
       worst = max(worst[far]))
}

# The free components of a contaminated fit `out` (a tv_loopC result) that
# have no bad points to speak of: an inflation at its floor, or bad points
# (sum of w z (1 - v), w the rows' weights) worth less than half a row.
# The alpha of the latter has risen to 1 where the inflation no longer
# matters, so that their two parameters are spent on nothing.
tv_cn_idle <- function(out, normal, w = NULL) {
  bad <- colSums(if (is.null(w)) out$z * (1 - out$v) else w * out$z * (1 - out$v))
  !normal & ((is.finite(out$eta) & tv_at_eta_floor(out$eta)) | (is.finite(bad) & bad < 0.5))
}

# The components of a fit's parameters held normal (alpha held at 1): refits
# of the fit (bootstrap replicates) hold them normal too.
tv_cn_held <- function(alpha) !is.null(alpha) & alpha >= 1 - 1e-12

# Shared checks of the two evaluation entries.
check_cn_parameters <- function(x, mean, precision, eta, alpha, pro,
                                call = sys.call(-1)) {
  x <- check_data(x, "x", call = call)
  m <- check_means(mean, nrow(x), ncol(x), call = call)
  G <- m$G
  P <- check_blocks(precision, ncol(x), G, "precision", call = call)
  list(x = x, mean = m$mean, G = G,
       precision = check_definite(P, "precision", call = call),
       eta = check_per_component(eta, G, "eta", 0, open_lower = TRUE, call = call),
       alpha = check_per_component(alpha, G, "alpha", 0, 1, call = call),
       pro = check_pro(pro, G, call = call))
}

tv_cn_classify <- function(x, mean, precision, eta, alpha, pro) {
  a <- check_cn_parameters(x, mean, precision, eta, alpha, pro)
  n <- nrow(a$x)
  out <- .C("RestepC", classification = integer(n), n, ncol(a$x), a$G, a$x,
            a$mean, a$precision, a$eta, a$alpha, a$pro, PACKAGE = "tavolin")
  list(classification = out$classification)
}

tv_cn_loglik <- function(x, mean, precision, eta, alpha, pro) {
  a <- check_cn_parameters(x, mean, precision, eta, alpha, pro)
  out <- .C("RllikelihoodC", loglik = 0, nrow(a$x), ncol(a$x), a$G, a$x,
            a$mean, a$precision, a$eta, a$alpha, a$pro, PACKAGE = "tavolin")
  list(loglik = out$loglik)
}
