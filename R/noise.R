# A uniform background ("noise") component beside the Gaussian ones: its
# region and density, the first guess of its rows, the cells of the search
# that carry it, their evaluation on data and the fit object's noise fields.
#
# The background has density 1 / V everywhere, V the volume of the region the
# data fill: their bounding box, or their convex hull.
# Its proportion is one more parameter (df).  In the fit it is kept as
# parameters$noise (its proportion; parameters$pro holds the G Gaussian
# proportions, which sum to 1 - noise) and parameters$volume (V on the data's
# scale); fit$noise holds each row's posterior probability of the background,
# and rows whose largest posterior is the background's get classification 0.

tv_noise_regions <- c("box", "hull")

# noise = FALSE, TRUE or c(FALSE, TRUE); noise_rows NULL or a logical vector
# with one entry per row (TRUE for the rows guessed to be background).
tv_cluster_noise <- function(noise, noise_rows, noise_region, n, d, call) {
  if (!is.logical(noise) || !length(noise) || anyNA(noise) || length(noise) > 2L)
    tv_fail(call, "`noise` must be FALSE, TRUE or c(FALSE, TRUE)")
  noise <- sort(unique(noise))
  if (!is.character(noise_region) || length(noise_region) != 1L ||
      !(noise_region %in% tv_noise_regions))
    tv_fail(call, "`noise_region` must be \"box\" (the data's bounding box) or \"hull\" ",
            "(their convex hull)")
  if (noise_region == "hull" && d > 2L && !requireNamespace("geometry", quietly = TRUE))
    tv_fail(call, "`noise_region = \"hull\"` with more than two variables needs the package ",
            "geometry (Debian: r-cran-geometry) for the hull's volume; install it or use \"box\"")
  if (!is.null(noise_rows)) {
    if (!is.logical(noise_rows) || length(noise_rows) != n || anyNA(noise_rows))
      tv_fail(call, "`noise_rows` must be a logical vector with one entry per row of `x` (",
              n, "), TRUE for the rows guessed to be noise")
    if (!any(noise)) tv_fail(call, "`noise_rows` is given but `noise` is FALSE; ",
                             "give noise = TRUE or c(FALSE, TRUE)")
  }
  list(search = noise, rows = noise_rows, region = noise_region)
}

# Volume of the region the rows of x fill: the product of the columns'
# ranges, or the volume of their convex hull (the range for one column, the
# area for two; beyond, qhull's through the package geometry, whose cost
# grows quickly with the number of variables).
tv_noise_volume <- function(x, region = "box", call = sys.call(-1)) {
  d <- ncol(x)
  v <- if (region == "hull" && d == 2L) {
    h <- x[grDevices::chull(x[, 1L], x[, 2L]), , drop = FALSE]
    k <- c(seq_len(nrow(h))[-1L], 1L)
    abs(sum(h[, 1L] * h[k, 2L] - h[k, 1L] * h[, 2L])) / 2
  } else if (region == "hull" && d > 2L) {
    tryCatch(geometry::convhulln(x, options = "FA")$vol, error = function(e) NA_real_)
  } else {
    prod(tv_box_ranges(x))
  }
  if (!is.finite(v) || v <= 0)
    tv_fail(call, "the data fill no volume (a constant column, or rows on a line), ",
            "so a uniform noise component has no density; drop the constant columns")
  v
}

# First guess of the background rows, from each row's distance to its k-th
# nearest neighbour (each variable divided by its standard deviation).
# Where points lie with uniform intensity lambda, the volume of the ball
# reaching the k-th neighbour follows a gamma law of shape k and rate
# lambda: the volumes D^d are split by a mixture of two such laws, and the
# rows of the one of lower intensity are the guess.  Distances are taken
# to at most `reference` rows (a random subset beyond).
tv_noise_guess <- function(xs, k = 10L, reference = 5000L) {
  n <- nrow(xs); d <- ncol(xs)
  k <- min(as.integer(k), n - 1L)
  if (k < 1L) return(rep(FALSE, n))
  sds <- sqrt(colSums(xs^2) / n)
  sds[!is.finite(sds) | sds <= 0] <- 1
  u <- sweep(xs, 2L, sds, "/")
  ref <- if (n > reference) sort(sample.int(n, reference)) else seq_len(n)
  r <- u[ref, , drop = FALSE]
  rr <- rowSums(r^2)
  kth <- numeric(n)
  # a row among the reference rows is its own nearest neighbour
  self <- if (n > reference) 0L else 1L
  for (b in split(seq_len(n), ceiling(seq_len(n) / 500L))) {
    ub <- u[b, , drop = FALSE]
    d2 <- outer(rowSums(ub^2), rr, "+") - 2 * tcrossprod(ub, r)
    kth[b] <- apply(d2, 1L, function(row) sort(row, partial = k + self)[k + self])
  }
  # the volumes on a log scale first, so that d-th powers cannot overflow
  lv <- 0.5 * d * log(pmax(kth, 0))
  lv[!is.finite(lv)] <- min(lv[is.finite(lv)], 0)
  tv_gamma_split(exp(lv - stats::median(lv)), k)
}

# Rows of the gamma component of smaller rate in a two-component mixture of
# gamma laws of shape k fitted by EM to the positive values vol.
tv_gamma_split <- function(vol, k, iterations = 500L, tol = 1e-10) {
  n <- length(vol)
  if (n < 4L || !(max(vol) > min(vol))) return(rep(FALSE, n))
  vol <- pmax(vol, .Machine$double.xmin)
  hi <- vol > stats::median(vol)
  z <- cbind(!hi, hi) + 0
  old <- -Inf
  for (it in seq_len(iterations)) {
    p <- colMeans(z)
    rate <- k * colSums(z) / colSums(z * vol)
    if (!all(is.finite(rate)) || any(p <= 0)) break
    l <- cbind(log(p[1]) + k * log(rate[1]) - rate[1] * vol,
               log(p[2]) + k * log(rate[2]) - rate[2] * vol)
    m <- pmax(l[, 1], l[, 2])
    lse <- m + log(exp(l[, 1] - m) + exp(l[, 2] - m))
    z <- exp(l - lse)
    ll <- sum(lse)
    if (ll - old < tol * abs(ll)) break
    old <- ll
  }
  if (!all(is.finite(z))) return(vol > stats::quantile(vol, 0.9))
  sparse <- which.min(rate)
  z[, sparse] > 0.5
}

# Starting memberships (n x (G + 1), the background last) for each G: the
# guess in the last column, the start method on the other rows.
tv_noise_starts <- function(xs, G, st, codes, control, cores, guess) {
  n <- nrow(xs)
  guess[codes > 0L] <- FALSE
  keep <- !guess
  if (sum(keep) <= max(G) + ncol(xs)) keep <- rep(TRUE, n)
  if (st$method == "user") {
    z <- st$z * (1 - guess)
    return(list(cbind(z, as.numeric(guess))))
  }
  # The portfolio's screening runs on the plain cells; the noise cells
  # start from its k-means runs.
  if (identical(st$method, "portfolio")) st$method <- "kmeans"
  inner <- tv_cluster_starts(xs[keep, , drop = FALSE], G, st, codes[keep], control, cores)
  lapply(inner, function(zk) {
    z <- matrix(0, n, ncol(zk) + 1L)
    z[keep, seq_len(ncol(zk))] <- tv_plain(zk)
    z[guess, ncol(z)] <- 1
    z[keep & guess, seq_len(ncol(zk))] <- 0
    z
  })
}

# One call of the noise EM entry on checked arguments; logbg the
# background's log-density (on the data given).  Under the prior
# (control$weighting) the EM goes to the posterior mode.  Data with holes
# are fitted by tv_noise_em_missing over their bounding box; rows with
# weights by the contaminated components' entry with every component held
# normal, which is then this EM with the rows' weights.
tv_noise_em <- function(xs, z, model, codes, itmax, eps, logbg, control) {
  if (anyNA(xs)) return(tv_noise_em_missing(xs, z, model, codes, itmax, eps, control))
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z) - 1L
  wp <- control$weighting
  if (!is.null(wp) && any(wp$w != 1)) {
    out <- tv_cn_noise_em(xs, z, model, codes, control, eps, 1, rep(1, G), rep(tv_eta_floor, G),
                          rep(TRUE, G), logbg, itmax)
    return(out[c("z", "sigma", "precision", "mean", "pro", "iterations", "loglik_monitored",
                 "loglik", "classification")])
  }
  pv <- if (!is.null(wp$prior)) wp$values[[as.character(G)]]
  out <- .C("noise_em_prior", n, d, G, z = z, sigma = double(G * d * d),
            precision = double(G * d * d), mean = double(G * d), control$inner_tol,
            control$inner_maxit, xs, codes, model, as.integer(itmax), as.double(eps),
            as.double(logbg), pro = double(G + 1L), iterations = 0L,
            loglik_monitored = 0, loglik = 0, classification = integer(n),
            as.integer(!is.null(pv)), as.double(if (is.null(pv)) 0 else pv),
            PACKAGE = "tavolin")
  dim(out$z) <- c(n, G + 1L)
  out
}

# A cell of G Gaussian components and the background, fitted to the
# standardised data xs from z0; `volume` is the region's volume on the data's
# scale and `s` the scale xs was divided by.
tv_fit_noise_cell <- function(xs, z0, model, codes, control, eps, volume, s) {
  d <- ncol(xs); G <- ncol(z0) - 1L
  # (weighted rows count with their weights)
  n <- if (is.null(control$weighting)) nrow(xs) else control$weighting$total
  df <- tv_mixture_df(model, d, G) + 1
  # (the prior regularises every covariance)
  if (df >= n && is.null(control$weighting$prior))
    return(list(status = "too many parameters", df = df))
  logbg <- -log(volume) + d * log(s)
  out <- tv_noise_em(xs, z0, model, codes, control$itmax, eps, logbg, control)
  ll <- if (any(codes > 0L)) out$loglik_monitored else out$loglik
  gz <- out$z[, seq_len(G), drop = FALSE]
  par <- list(pro = out$pro[seq_len(G)], mean = t(matrix(out$mean, G, d)),
              sigma = array(out$sigma, c(d, d, G)), noise = out$pro[G + 1L],
              volume = volume)
  # (with holes, the box's ranges on the data's scale give each row's margin)
  if (anyNA(xs)) par$ranges <- tv_box_ranges(xs) * s
  # The background alone is no Gaussian component's weight: the status looks
  # at the Gaussian part with its proportions as they are.
  status <- tv_cell_status(ll, par, gz, n, G, out$iterations, control$itmax, model)
  if (status == "converged" && out$iterations >= control$itmax) status <- "iteration limit"
  list(status = status, loglik = ll, df = df, iterations = out$iterations,
       converged = status == "converged", parameters = par, scale = s,
       entropy = tv_entropy_term(out$z, out$classification, w = control$weighting$w))
}

# A start for a noise cell from the fit `r` of the plain cell of the same
# structure and G (on the standardised data xs): its posteriors on the rows
# not guessed to be background, the guess (unlabelled rows) as background.
# A list of that one start, or an empty list.
tv_noise_start_from_fit <- function(xs, r, guess, codes) {
  if (is.null(r$parameters) || !identical(r$status, "converged")) return(list())
  z <- tv_try(tv_evaluate_rows(xs, r$parameters, codes)$z)
  if (is.null(z) || !all(is.finite(z))) return(list())
  bg <- as.numeric(guess & codes == 0L)
  list(cbind(z * (1 - bg), bg))
}

# A noise cell from several starts (memberships n x (G + 1)): each runs
# `screen` EM iterations, and the one of largest log-likelihood continues
# (tv_fit_noise_cell; the iterations of every screen counted).  A start
# that breaks down in its screen is dropped.
tv_fit_noise_screened <- function(xs, from, model, codes, control, eps, volume, s,
                                  screen = 10L) {
  G <- ncol(from[[1L]]) - 1L
  # (weighted rows count with their weights; the prior regularises every covariance)
  wp <- control$weighting
  nw <- if (!is.null(wp$prior)) Inf else if (is.null(wp)) nrow(xs) else wp$total
  if (length(from) == 1L || tv_mixture_df(model, ncol(xs), G) + 1 >= nw)
    return(tv_fit_noise_cell(xs, from[[1L]], model, codes, control, eps, volume, s))
  logbg <- -log(volume) + ncol(xs) * log(s)
  labelled <- any(codes > 0L)
  runs <- lapply(from, function(z) {
    r <- tryCatch(tv_noise_em(xs, z, model, codes, screen, eps, logbg, control),
                  error = function(e) if (tv_engine_interrupted(e)) stop(e))
    ll <- if (is.null(r)) NA else if (labelled) r$loglik_monitored else r$loglik
    if (is.finite(ll) && all(is.finite(r$z))) r
  })
  spent <- sum(vapply(runs, function(r) if (is.null(r)) 0L else r$iterations, 0L))
  ll <- vapply(runs, function(r) if (is.null(r)) -Inf
                                 else if (labelled) r$loglik_monitored else r$loglik, 0)
  z0 <- if (any(is.finite(ll))) runs[[which.max(ll)]]$z else from[[1L]]
  out <- tv_fit_noise_cell(xs, z0, model, codes, control, eps, volume, s)
  if (!is.null(out$iterations)) out$iterations <- out$iterations + spent
  out
}

# The E-step of a fit with a background component at the rows of x: the
# Gaussian part by tv_evaluate (its proportions renormalised), then the
# background mixed in, in the log domain.  Returns z (n x G), noise (n),
# logdens (n), the classification (0 for the background) and, for
# contaminated components, v (n x G: the good-point probabilities given
# each component).  `log_scale`
# is d log s when x is the data divided by s (the background's density
# grows by s^d there).  Rows with holes take the margin of the box over
# their observed variables (parameters$ranges, the ranges of a fit to data
# with holes).
tv_noise_evaluate <- function(x, parameters, labels = NULL, log_scale = 0,
                              call = sys.call(-1)) {
  p0 <- parameters$noise
  gp <- parameters
  gp$pro <- parameters$pro / sum(parameters$pro)
  gp$noise <- gp$volume <- gp$ranges <- NULL
  holes <- anyNA(x)
  if (holes && is.null(parameters$ranges))
    tv_fail(call, "rows with missing values need the background's box, which a fit keeps ",
            "when its data had holes (missing = \"em\", noise_region = \"box\"); give ",
            "complete rows")
  e <- tv_evaluate_rows(x, gp, NULL, call = call)
  # a row whose Gaussian density underflows (or overflows in its
  # distances) belongs to the background
  a <- log1p(-p0) + e$logdens
  a[is.na(a)] <- -Inf
  b <- if (holes) log(p0) + tv_box_logdens(x, parameters$ranges) +
         rowSums(!is.na(x)) * log_scale / ncol(x)
       else rep(log(p0) - log(parameters$volume) + log_scale, nrow(x))
  logdens <- tv_log_add(a, b)
  w <- exp(a - logdens)
  z <- e$z * w
  z[w == 0, ] <- 0
  noise <- exp(b - logdens)
  if (!is.null(labels) && any(labels > 0L, na.rm = TRUE)) {
    known <- !is.na(labels) & labels > 0L
    z[known, ] <- 0
    z[cbind(which(known), labels[known])] <- 1
    noise[known] <- 0
  }
  top <- max.col(z, ties.method = "first")
  zmax <- z[cbind(seq_len(nrow(z)), top)]
  list(z = z, noise = noise, logdens = logdens,
       classification = ifelse(noise > zmax, 0L, top),
       uncertainty = 1 - pmax(zmax, noise), v = e$v)
}

# A noise cell continued to the tolerance eps from the result r of the
# search (tv_refine_cells runs it for the cells within reach of the best).
# A cell of contaminated components continues from its good-point
# probabilities too.
tv_continue_noise_cell <- function(xs, r, model, codes, control, eps, compare = TRUE,
                                   grain = NULL) {
  e <- tv_noise_evaluate(xs, r$parameters, codes, log_scale = ncol(xs) * log(r$scale))
  if (!is.null(r$parameters$alpha))
    return(tv_fit_cn_noise_cell(xs, list(z = cbind(e$z, e$noise), v0 = e$v,
                                         alpha0 = r$parameters$alpha, eta0 = r$parameters$eta,
                                         normal = r$normal),
                                model, codes, control, eps, r$parameters$volume, r$scale,
                                compare, grain))
  tv_fit_noise_cell(xs, cbind(e$z, e$noise), model, codes, control, eps,
                    r$parameters$volume, r$scale)
}

# The fit object when the selected cell has a background component: the
# common object, with the memberships, classification, uncertainty and
# flags of the mixture that includes the background.  The flagged rows are
# the background's and, with contaminated components, the bad points of the
# others (good-point probability in their component of largest membership
# below the control's threshold).
tv_noise_object <- function(obj, xs, sc, codes) {
  par <- obj$parameters
  sp <- tv_standard_parameters(par, sc)
  e <- tv_noise_evaluate(xs, sp, if (any(codes > 0L)) codes,
                         log_scale = ncol(xs) * log(sc$scale))
  obj$z <- e$z
  obj$classification <- e$classification
  obj$uncertainty <- e$uncertainty
  obj$noise <- e$noise
  obj$outlier <- e$classification == 0L
  obj["v"] <- list(e$v)
  if (!is.null(e$v)) obj$outlier <- obj$outlier | tv_noise_own_v(obj) < obj$control$threshold
  validate_tv_fit(obj)
}

# Each row's good-point probability in its component of largest membership
# (a background row's too), for a fit with contaminated components beside
# the background.
tv_noise_own_v <- function(fit)
  fit$v[cbind(seq_len(nrow(fit$v)), max.col(fit$z, ties.method = "first"))]

# Whether a fit has a background component.
tv_has_noise <- function(fit) !is.null(fit$parameters$noise)

# The rows of x on the boundary of their convex hull (all of them when the
# hull cannot be taken): the hull of several sets of rows is that of their
# hulls' rows.
tv_hull_rows <- function(x) {
  d <- ncol(x)
  if (d == 1L) return(x[c(which.min(x[, 1L]), which.max(x[, 1L])), , drop = FALSE])
  if (d == 2L) return(x[grDevices::chull(x[, 1L], x[, 2L]), , drop = FALSE])
  h <- tryCatch(geometry::convhulln(x), error = function(e) NULL)
  if (is.null(h)) x else x[sort(unique(as.vector(h))), , drop = FALSE]
}

# ---- contaminated components beside the background ---------------------------
# Cells of G contaminated-normal components and the background: the ECM fit
# of the contaminated cells with the background one more term of each row's
# mixture (cn_noise_em).  Their parameters hold alpha and eta besides the
# noise fields, and df counts the noise proportion with the contaminated
# parameters (two fewer for each component held normal).

# One call of the contaminated noise entry from memberships z (n x (G + 1),
# the background last); the components marked `normal` have alpha held at 1
# and v = 1, as in tv_loopC.  logbg is the background's log-density on xs.
# The rows' weights and the prior on the components (for G of them) are
# control$weighting's.
tv_cn_noise_em <- function(xs, z, model, codes, control, eps, v0, alpha0, eta0, normal,
                           logbg, itmax = control$itmax) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z) - 1L
  lower <- ifelse(normal, 1, control$alpha_lower)
  v0 <- matrix(as.double(v0), n, G)
  v0[, normal] <- 1
  storage.mode(z) <- "double"
  wp <- control$weighting
  pv <- if (!is.null(wp$prior)) wp$values[[as.character(G)]]
  out <- .C("cn_noise_em_prior", n, d, G, z = z, sigma = double(G * d * d),
            precision = double(G * d * d), mean = double(G * d), control$inner_tol,
            control$inner_maxit, xs, codes, model, as.integer(itmax), as.double(eps),
            pro = double(G + 1L), iterations = 0L, loglik_monitored = 0, loglik = 0,
            classification = integer(n), v = v0,
            eta = ifelse(normal, tv_eta_floor, pmax(as.double(eta0), tv_eta_floor)),
            alpha = pmax(as.double(alpha0), lower), 0, as.double(lower),
            as.double(if (is.null(wp)) rep(1, n) else wp$w), as.double(logbg),
            as.integer(!is.null(pv)), as.double(if (is.null(pv)) 0 else pv),
            PACKAGE = "tavolin")
  dim(out$z) <- c(n, G + 1L)
  dim(out$v) <- c(n, G)
  out
}

# The parameters of a tv_cn_noise_em result, on xs (volume on the data's scale).
tv_cn_noise_parameters <- function(out, d, G, volume) {
  list(pro = out$pro[seq_len(G)], mean = t(matrix(out$mean, G, d)),
       sigma = array(out$sigma, c(d, d, G)), alpha = out$alpha, eta = out$eta,
       noise = out$pro[G + 1L], volume = volume)
}

# A cell of contaminated components and the background, fitted to the
# standardised data xs from the start `f` (z, n x (G + 1); v0, alpha0,
# eta0 and normal optional), as tv_fit_contaminated_cell fits one without
# the background: components with no bad points to speak of are refitted
# normal; when that leaves every component normal and the cell of normal
# components beside the background is in the search (`compare`), the cell
# keeps the status "eta at bound".  `volume` is the region's volume on the
# data's scale and `s` the scale xs was divided by.
tv_fit_cn_noise_cell <- function(xs, f, model, codes, control, eps, volume, s,
                                 compare = TRUE, grain = NULL) {
  d <- ncol(xs); G <- ncol(f$z) - 1L
  n <- if (is.null(control$weighting)) nrow(xs) else control$weighting$total
  normal <- if (is.null(f$normal)) rep(FALSE, G) else f$normal
  df_of <- function(normal)
    tv_mixture_df(model, d, G, contaminated = TRUE, held = 2 * sum(normal)) + 1
  if (df_of(rep(TRUE, G)) >= n && is.null(control$weighting$prior))
    return(list(status = "too many parameters", df = df_of(normal)))
  logbg <- -log(volume) + d * log(s)
  run <- function(z, v, alpha, eta, normal, k)
    tv_cn_noise_em(xs, z, model, codes, control, eps, v, alpha, eta, normal, logbg, k)
  out <- run(f$z, if (is.null(f$v0)) control$alpha_start else f$v0,
             if (is.null(f$alpha0)) rep(control$alpha_start, G) else f$alpha0,
             if (is.null(f$eta0)) rep(control$eta_start, G) else f$eta0, normal, control$itmax)
  labelled <- any(codes > 0L)
  ll <- function(out) if (labelled) out$loglik_monitored else out$loglik
  idle <- tv_cn_idle(list(z = out$z[, seq_len(G), drop = FALSE], v = out$v, eta = out$eta),
                     normal, control$weighting$w)
  if (any(idle) && (!compare || !all(idle | normal)) && is.finite(ll(out)) &&
      out$iterations < control$itmax) {
    normal <- normal | idle
    again <- run(out$z, out$v, out$alpha, out$eta, normal, control$itmax - out$iterations)
    again$iterations <- again$iterations + out$iterations
    out <- again
  }
  par <- tv_cn_noise_parameters(out, d, G, volume)
  gz <- out$z[, seq_len(G), drop = FALSE]
  status <- tv_cell_status(ll(out), par, gz, n, G, out$iterations, control$itmax, model, grain)
  if (status == "converged" && out$iterations >= control$itmax) status <- "iteration limit"
  if (status == "converged") {
    if (any(!is.finite(out$alpha)) || any(!is.finite(out$eta))) status <- "singular"
    else if (any(!normal & tv_at_bound(out$alpha, control$alpha_lower)))
      status <- "alpha at bound"
    else if (any(!normal & (tv_at_eta_floor(out$eta) | idle))) status <- "eta at bound"
  }
  list(status = status, loglik = ll(out), df = df_of(normal), iterations = out$iterations,
       converged = status == "converged", parameters = par, normal = normal, scale = s,
       entropy = tv_entropy_term(out$z, out$classification, w = control$weighting$w))
}

# The starts of a contaminated noise cell from the fits of the search that
# have one part of it: `nz`, the noise cell of normal components (its
# components and background, the tenth of its component rows farthest from
# their component as bad points), and `cn`, the contaminated cell (its
# components and good-point probabilities, once with the guess of the
# background rows as background and once with a share of 1% of every
# unlabelled row: from that start a background the data do not need fades
# and the cell ends at the contaminated cell's fit).  A list of those that
# give memberships in which every component holds more than d rows (one on
# fewer has a singular covariance at its first M-step).
tv_cn_noise_starts <- function(xs, nz, cn, guess, codes, control) {
  ok <- function(r) !is.null(r$parameters) && identical(r$status, "converged")
  out <- list()
  if (ok(nz)) {
    e <- tv_try(tv_noise_evaluate(xs, nz$parameters, codes,
                                  log_scale = ncol(xs) * log(nz$scale)))
    if (!is.null(e) && all(is.finite(e$z))) {
      gp <- nz$parameters
      gp$pro <- gp$pro / sum(gp$pro)
      st <- tv_cn_start_from_fit(xs, e$z / pmax(rowSums(e$z), 1e-300), gp, control)
      st$z <- cbind(e$z, e$noise)
      out <- c(out, list(st))
    }
  }
  if (ok(cn)) {
    e <- tv_try(tv_evaluate_rows(xs, cn$parameters, codes))
    if (!is.null(e) && all(is.finite(e$z)) && all(is.finite(e$v))) {
      free <- codes == 0L
      for (bg in list(as.numeric(guess & free), 0.01 * free))
        out <- c(out, list(list(z = cbind(e$z * (1 - bg), bg), v0 = e$v,
                                alpha0 = cn$parameters$alpha, eta0 = cn$parameters$eta,
                                normal = cn$normal)))
    }
  }
  Filter(function(f) all(colSums(f$z[, seq_len(ncol(f$z) - 1L), drop = FALSE]) > ncol(xs)),
         out)
}

# A contaminated noise cell from several starts (tv_cn_noise_starts and the
# noise cell's own start `fallback`): each runs `screen` iterations and the
# one of largest log-likelihood continues (its screen's iterations and the
# others' counted).
tv_fit_cn_noise_screened <- function(xs, from, fallback, model, codes, control, eps, volume,
                                     s, compare = TRUE, grain = NULL, screen = 10L) {
  from <- c(from, list(fallback))
  G <- ncol(from[[1L]]$z) - 1L
  if (length(from) == 1L)
    return(tv_fit_cn_noise_cell(xs, from[[1L]], model, codes, control, eps, volume, s,
                                compare, grain))
  logbg <- -log(volume) + ncol(xs) * log(s)
  labelled <- any(codes > 0L)
  runs <- lapply(from, function(f) {
    r <- tryCatch(tv_cn_noise_em(xs, f$z, model, codes, control, eps,
                                 if (is.null(f$v0)) control$alpha_start else f$v0,
                                 if (is.null(f$alpha0)) rep(control$alpha_start, G) else f$alpha0,
                                 if (is.null(f$eta0)) rep(control$eta_start, G) else f$eta0,
                                 if (is.null(f$normal)) rep(FALSE, G) else f$normal,
                                 logbg, screen),
                  error = function(e) if (tv_engine_interrupted(e)) stop(e))
    ll <- if (is.null(r)) NA else if (labelled) r$loglik_monitored else r$loglik
    if (is.finite(ll) && all(is.finite(r$z))) {
      r$ll <- ll
      r$normal <- if (is.null(f$normal)) rep(FALSE, G) else f$normal
      r
    }
  })
  spent <- sum(vapply(runs, function(r) if (is.null(r)) 0L else r$iterations, 0L))
  ll <- vapply(runs, function(r) if (is.null(r)) -Inf else r$ll, 0)
  f <- if (any(is.finite(ll))) {
    r <- runs[[which.max(ll)]]
    list(z = r$z, v0 = r$v, alpha0 = r$alpha, eta0 = r$eta, normal = r$normal)
  } else from[[1L]]
  out <- tv_fit_cn_noise_cell(xs, f, model, codes, control, eps, volume, s, compare, grain)
  if (!is.null(out$iterations)) out$iterations <- out$iterations + spent
  out
}

# The search's cells of contaminated components beside the background, one
# for each noise cell of normal components (nz_cells, their fits nz_fits):
# each starts from that cell's fit and from the contaminated cell of the
# same structure and G among `cells` (their fits `fits`), or, with neither
# fitted, from the noise cell's own start (`starts`, one per G of `G`).
# list(cells, fits).
tv_cn_noise_search <- function(xs, nz_cells, nz_fits, cells, fits, starts, G, guess, codes,
                               control, eps, volume, s, compare, grain, cores, verbose) {
  cz_cells <- nz_cells
  cz_cells$contamination <- TRUE
  contaminated <- function(cell) {
    j <- which(as.logical(cells$contamination) & cells$G == cell$G &
               cells$model == tv_engine_model(cell$model))
    if (length(j)) fits[[j[1L]]]
  }
  cz_fits <- tv_search_map(cz_cells, function(i, cell) {
    from <- tv_cn_noise_starts(xs, nz_fits[[i]], contaminated(cell), guess, codes, control)
    tv_fit_cn_noise_screened(xs, from, list(z = starts[[match(cell$G, G)]]), cell$model,
                             codes, control, eps, volume, s, compare, grain)
  }, tv_search_streams(nrow(cz_cells)), cores = cores, verbose = verbose)
  list(cells = cz_cells, fits = cz_fits)
}

# ---- the background with missing values --------------------------------------
# Over the data's bounding box the background's margin over the variables a
# row observes is uniform too: its density is one over the product of those
# variables' ranges.  The Gaussian components' EM with missing values takes
# it as one more term of each row's mixture.  (A hull has no such margin
# in closed form.)

# Where a search with a background cannot take the data's holes: a hull,
# or contaminated components (whose EM with holes has no background yet).
tv_check_noise_holes <- function(noise, contamination, call, weights = NULL) {
  if (!any(noise$search)) return(invisible())
  if (!is.null(weights))
    tv_fail(call, "missing values with a noise component and `weights` are not available; ",
            "give noise = FALSE, or missing = \"omit\"")
  if (noise$region == "hull")
    tv_fail(call, "missing values with a noise component need `noise_region = \"box\"`: ",
            "the hull's margin over a row's observed variables has no closed form; ",
            "give noise_region = \"box\", or missing = \"omit\"")
  if (any(contamination) && TRUE %in% noise$search)
    tv_fail(call, "contaminated components beside a noise component are not available with ",
            "missing values; give contamination = FALSE, noise = FALSE, or missing = \"omit\"")
}

# Each variable's range over its observed values.
tv_box_ranges <- function(x)
  vapply(seq_len(ncol(x)), function(j) diff(range(x[, j], na.rm = TRUE)), 0)

# The background's log-density at each row of x (n) for a box of ranges
# rng: minus the log of the product of the ranges of the row's observed
# variables.
tv_box_logdens <- function(x, rng) -drop((!is.na(x)) %*% log(rng))

# The noise EM of tv_noise_em for data with holes (NA) over the box of
# ranges `rng` (on the scale of xs): the components' terms are their
# densities at the rows' observed coordinates and the M-step reads the
# expected sums of the complete data (as tv_loopU_missing's), the first
# from the start memberships on the data filled by column means.  Under the
# prior (control$weighting) the M-step is the posterior mode's.
tv_noise_em_missing <- function(xs, z, model, codes, itmax, eps, control,
                                rng = tv_box_ranges(xs)) {
  n <- nrow(xs); d <- ncol(xs); G <- ncol(z) - 1L
  ord <- tv_pattern_order(xs)
  x <- xs[ord, , drop = FALSE]
  lab <- as.integer(codes[ord])
  known <- which(lab > 0L)
  zo <- z[ord, , drop = FALSE]
  logbg <- tv_box_logdens(x, rng)
  x[is.na(x)] <- NaN
  comp <- seq_len(G)
  len <- .C("part_gauss_length", d, G, len = 0L, PACKAGE = "tavolin")$len
  xf <- tv_fill_columns(x)
  shift <- tv_start_means(xf, zo[, comp, drop = FALSE])
  sums <- .C("part_gauss_sums", n, d, G, xf, zo[, comp], shift, sums = double(len),
             PACKAGE = "tavolin")$sums
  p0 <- mean(zo[, G + 1L])
  D <- diag(d)
  pm <- p0
  pv <- if (!is.null(control$weighting$prior)) control$weighting$values[[as.character(G)]]
  mstep <- function(sums, shift) {
    ms <- .C("part_gauss_mstep_prior", d, G, as.double(n), sums, shift, control$inner_tol,
             control$inner_maxit, model, D = D, mean = double(G * d), sigma = double(G * d * d),
             precision = double(G * d * d), logdet = double(G), pro = double(G),
             as.integer(!is.null(pv)), as.double(if (is.null(pv)) 0 else pv),
             NAOK = TRUE, PACKAGE = "tavolin")
    D <<- ms$D
    pm <<- p0
    # (EVV's common volume from proportions that sum to less than 1; the
    # prior's weights of the structure sum to 1)
    if (identical(model, "EVV") && is.null(pv)) {
      s <- sum(ms$pro)
      ms$sigma <- ms$sigma / s
      ms$precision <- ms$precision * s
    }
    ms
  }
  estep <- function(ms) {
    e <- .C("miss_terms", n, d, G, x, ms$mean, ms$precision, 0L, rep(1, G),
            rep(tv_eta_floor, G), logf = double(n * G), maha = double(n * G),
            v = double(n * G), fill = double(n * d * G), NAOK = TRUE, PACKAGE = "tavolin")
    joint <- cbind(sweep(matrix(e$logf, n, G), 2L, log(ms$pro), "+"), log(p0) + logbg)
    logdens <- tv_row_logsum(joint)
    z <- exp(joint - logdens)
    z[known, ] <- 0
    z[cbind(known, lab[known])] <- 1
    # labelled rows count in their classes
    monitored <- if (!length(known)) sum(logdens)
                 else sum(logdens[-known]) + sum(joint[cbind(known, lab[known])])
    zo <<- z
    p0 <<- mean(z[, G + 1L])
    sums <- .C("miss_gauss_sums", n, d, G, x, ms$mean, ms$precision, z[, comp], rep(1, n),
               ms$mean, sums = double(len), NAOK = TRUE, PACKAGE = "tavolin")$sums
    list(out = c(monitored, sum(logdens)), sums = sums)
  }
  em <- tv_missing_loop(sums, shift, itmax, eps, mstep, estep)
  zz <- matrix(0, n, G + 1L)
  zz[ord, ] <- zo
  ms <- em$par
  list(z = zz, sigma = ms$sigma, precision = ms$precision, mean = ms$mean,
       pro = c(ms$pro, pm), iterations = em$iterations, loglik_monitored = em$st$out[1L],
       loglik = em$st$out[2L], classification = max.col(zz, ties.method = "first"),
       trace = em$trace)
}
