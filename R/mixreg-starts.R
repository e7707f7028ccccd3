# Starting memberships of the regression mixtures: one start per number of
# components, shared by every structure and contaminated part of that G.
#   "em"      a portfolio of short ECM runs: k-means starts and random soft
#             and hard memberships (4 control$em_starts of each), screened by
#             control$em_iterations iterations, then continued to a loose
#             tolerance; the best log-likelihood's memberships start the full
#             fits (at large n on a subset of rows, then one E-step)
#   "kmeans"  k-means (control$kmeans_starts seeded runs) on the standardised
#             covariates and responses together (centres from at most 5000
#             rows drawn at random)
#   "random"  random soft memberships: rows of standard exponential draws
#             divided by their sums (R's generator, so it follows set.seed)
#   a classification (one whole number or factor level per row) or an n x G
#   membership matrix, for a single G.
# Rows of known component start as indicator rows.

# Each G's start runs on its own random stream, on `cores` processes.
tv_mixreg_starts <- function(des, Gs, start, models, lab, control, call, cores = 1L) {
  n <- nrow(des$y)
  if (is.null(start)) start <- "em"
  if (is.character(start) && length(start) == 1L && is.null(dim(start))) {
    how <- tv_match_choice(start, c("em", "kmeans", "random"), "start", call)
    out <- tv_search_map(data.frame(G = Gs), function(i, cell)
      c(list(status = "converged"), tv_mixreg_start(des, cell$G, how, models, lab, control)),
      tv_search_streams(length(Gs)), cores = cores)
    failed <- vapply(out, function(r) is.null(r$z), logical(1))
    if (any(failed))
      tv_fail(call, "the start of G = ", Gs[failed][1L], " failed: ", out[[which(failed)[1L]]]$message)
    return(stats::setNames(out, Gs))
  }
  omitted <- des$na.action
  if (is.data.frame(start)) start <- as.matrix(start)
  if (is.matrix(start)) {
    if (nrow(start) == n + length(omitted) && length(omitted))
      start <- start[-as.integer(omitted), , drop = FALSE]
    if (!is.numeric(start) || nrow(start) != n || !all_finite(start) || min(start) < 0)
      tv_fail(call, "`start` as a matrix must hold non-negative memberships, one row per observation (", n, ")")
    z <- start / pmax(rowSums(start), .Machine$double.xmin)
  } else {
    if (length(start) == n + length(omitted) && length(omitted))
      start <- start[-as.integer(omitted)]
    if (length(start) != n || anyNA(start))
      tv_fail(call, "`start` must be \"em\", \"kmeans\", \"random\", a classification with one ",
              "entry per observation (", n, ") or an n x G membership matrix")
    f <- factor(start)
    z <- matrix(0, n, nlevels(f))
    z[cbind(seq_len(n), as.integer(f))] <- 1
  }
  if (length(Gs) != 1L || ncol(z) != Gs)
    tv_fail(call, "a classification or membership matrix in `start` has ", ncol(z),
            " components: give `G = ", ncol(z), "`")
  stats::setNames(list(list(z = tv_impose_labels(z, lab), loglik = NA_real_)), Gs)
}

# The responses as the distance-based starts see them: counts on the log
# scale and proportions on the logit scale for GLM mixtures.
tv_start_response <- function(des) {
  if (is.null(des$family)) return(des$y)
  if (des$family == "poisson") return(log(des$y + 0.5))
  m <- des$trials
  stats::qlogis((des$y * m + 0.5) / (m + 1))
}

tv_random_memberships <- function(n, G) {
  z <- matrix(stats::rexp(n * G), n, G)
  z / rowSums(z)
}

# Hard memberships from k-means on the covariates and responses scaled by
# their median absolute deviations, fitted without the rows more than 3.5 of
# them from a median (every row then goes to its nearest centre): a start
# that gross outliers do not take a component for.  Rows with whole-number
# weights count as that many copies (the start of the repeated rows, drawn
# the same way); other weights leave out the rows of weight 0 only.
tv_trimmed_kmeans <- function(des, G, control) {
  u0 <- cbind(des$X, des$y)
  w <- des$weights
  u <- u0
  if (!is.null(w)) {
    u <- if (all(w == round(w)) && sum(w) <= tv_start_repeat_most)
      u0[rep.int(seq_len(nrow(u0)), w), , drop = FALSE]
    else u0[w > 0, , drop = FALSE]
  }
  s <- apply(u, 2L, stats::mad)
  s <- ifelse(s > 0, s, pmax(apply(u, 2L, stats::sd), 1))
  m <- apply(u, 2L, stats::median)
  scaled <- function(v) sweep(sweep(v, 2L, m), 2L, s, "/")
  u <- scaled(u)
  keep <- apply(abs(u), 1L, max) <= 3.5
  if (sum(keep) < 2 * G) keep[] <- TRUE
  keep <- which(keep)
  if (length(keep) > tv_kmeans_rows) keep <- sort(keep[sample.int(length(keep), tv_kmeans_rows)])
  km <- tryCatch(stats::kmeans(u[keep, , drop = FALSE], G, nstart = control$kmeans_starts,
                               iter.max = 50L),
                 error = function(e) NULL, warning = function(w) NULL)
  if (is.null(km)) return(NULL)
  tv_hard_z(tv_nearest(scaled(u0), km$centers), G)
}

tv_kmeans_rows <- 5000L

# How many of the short runs' best memberships a GLM cell, or a cell of
# fixed covariates, continues: ten on small data, down to two from
# n = 1e4 on.
tv_continued <- function(n) as.integer(max(2, min(10, round(2e4 / n))))

# At most this many random partitions start the short runs of those cells.
tv_glm_most_starts <- 50L

tv_mixreg_start <- function(des, G, how, models, lab, control) {
  n <- nrow(des$y)
  if (G == 1L) return(list(z = matrix(1, n, 1L), loglik = NA_real_))
  w <- des$weights
  # Whole-number weights start as the rows repeated that many times.
  if (!is.null(w) && all(w == round(w)) && sum(w) <= tv_start_repeat_most)
    return(tv_mixreg_start_repeated(des, G, how, models, lab, control))
  # Other weights: the rows the starts sample are drawn with probability
  # proportional to their weights, and the short runs are weighted.
  # Centres from at most tv_kmeans_rows rows; every row to its nearest.
  km <- function() {
    u <- cbind(des$X, tv_start_response(des))
    s <- apply(u, 2L, stats::sd)
    u <- sweep(u, 2L, ifelse(s > 0, s, 1), "/")
    rows <- tv_start_draw(n, tv_kmeans_rows, w) %||% seq_len(n)
    fit <- tryCatch(stats::kmeans(u[rows, , drop = FALSE], G, nstart = control$kmeans_starts,
                                  iter.max = 50L),
                    error = function(e) NULL, warning = function(w) NULL)
    if (is.null(fit)) return(tv_random_memberships(n, G))
    tv_hard_z(tv_nearest(u, fit$centers), G)
  }
  zk <- tv_impose_labels(km(), lab)
  if (how == "kmeans") return(list(z = zk, loglik = NA_real_))
  if (how == "random")
    return(list(z = tv_impose_labels(tv_random_memberships(n, G), lab), loglik = NA_real_))
  # A portfolio screened by short runs with the most general of the
  # structures searched: k-means on (x, y) from tv_mixreg_kmeans_runs samples,
  # tv_mixreg_random * control$em_starts random soft memberships and as many
  # random partitions.  Each runs control$em_iterations ECM iterations; the
  # usable ones (no component below p + 1 rows) continue to the search
  # tolerance (at most tv_mixreg_continue iterations) and the best of those
  # starts the cells.
  modelled <- des$covariates == "modelled"
  model <- if (modelled) models[which.max(tv_covariance_df(models, ncol(des$X), G))] else "VVV"
  if (!is.null(des$family)) return(tv_mixreg_start_glm(des, G, zk, model, modelled, lab, control))
  # At large n the portfolio runs on a random subset of rows; the chosen
  # fit's parameters then give every row its memberships by one E-step.
  rows <- tv_start_draw(n, tv_mixreg_start_rows, w)
  lab_m <- if (is.null(rows) || is.null(lab)) lab else lab[rows]
  X <- if (is.null(rows)) des$X else des$X[rows, , drop = FALSE]
  y <- if (is.null(rows)) des$y else des$y[rows, , drop = FALSE]
  w_m <- if (is.null(rows) || is.null(w)) w else w[rows]
  m <- nrow(y)
  sub <- function(z) if (is.null(rows)) z else z[rows, , drop = FALSE]
  k <- tv_mixreg_random * control$em_starts
  candidates <- c(list(sub(zk)), lapply(seq_len(tv_mixreg_kmeans_runs - 1L), function(i) sub(km())),
                  replicate(k, tv_random_memberships(m, G), simplify = FALSE),
                  replicate(k, tv_random_labels(m, G), simplify = FALSE))
  usable <- function(r) !is.null(r) && is.finite(r$loglik) && all(is.finite(r$z)) &&
    min(colSums(r$z * (w_m %||% 1))) > ncol(X) + 1
  # Every iteration run counts, usable or not.
  iterations <- 0L
  short <- function(z, itmax, eps) {
    r <- tryCatch(tv_start_run(X, y, w_m, tv_impose_labels(z, lab_m), model, modelled,
                               lab_m, des, control, itmax, eps),
                  error = function(e) NULL)
    iterations <<- iterations + (r$iterations %||% 0L)
    if (usable(r)) r
  }
  candidates <- unique(candidates)
  screened <- lapply(candidates, short, itmax = control$em_iterations, eps = 0)
  screened <- screened[!vapply(screened, is.null, logical(1))]
  best <- NULL
  if (length(screened)) {
    ll <- vapply(screened, function(r) r$loglik, 0)
    # Every usable start continues: on NPreg and Boston the best maxima's
    # basins often look worst after the screening iterations.
    eps <- max(control$search_tol, control$rel_tol) * max(1, abs(max(ll)))
    for (r0 in screened) {
      r <- short(r0$z, tv_mixreg_continue, eps)
      if (is.null(r)) r <- r0
      if (is.null(best) || r$loglik > best$loglik) best <- r
    }
  }
  out <- list(z = zk, loglik = NA_real_)
  if (!is.null(best)) {
    out <- list(z = best$z, loglik = best$loglik)
    if (!is.null(rows)) {
      par <- list(pro = best$pro, mean = if (modelled) t(best$mean),
                  sigma = if (modelled) best$sigma, coefficients = best$coefficients,
                  sigma_y = best$sigma_y)
      tm <- tv_mixreg_terms(par, des$X, des$y)
      z <- tv_mixreg_posterior(par$pro, tm$logx + tm$logy, lab)$z
      scale <- if (is.null(w)) n / m else sum(w) / sum(w_m)
      out <- if (all(is.finite(z))) list(z = z, loglik = best$loglik * scale)
             else list(z = zk, loglik = NA_real_)
    }
  }
  out$z <- tv_impose_labels(out$z, lab)
  out$kmeans <- zk
  out$iterations <- iterations
  out$model <- model
  out
}

# The start of rows with whole-number weights w: the start of the rows
# repeated w times (the same draws, so the same start as the repeated data
# gets from the same seed), each row's memberships the mean of its copies'
# (which an M-step, reading only sums, cannot tell from the copies).  Rows
# of weight 0 start at 1 / G; they do not move the fit.
tv_mixreg_start_repeated <- function(des, G, how, models, lab, control) {
  w <- des$weights
  n <- length(w)
  idx <- rep.int(seq_len(n), w)
  rep_des <- des
  rep_des$X <- des$X[idx, , drop = FALSE]
  rep_des$y <- des$y[idx, , drop = FALSE]
  rep_des$weights <- NULL
  if (!is.null(des$offset)) rep_des$offset <- des$offset[idx]
  if (!is.null(des$trials)) rep_des$trials <- des$trials[idx]
  st <- tv_mixreg_start(rep_des, G, how, models, if (!is.null(lab)) lab[idx], control)
  has <- w > 0
  back <- function(z) {
    if (is.null(z)) return(NULL)
    out <- matrix(1 / G, n, G)
    out[has, ] <- rowsum(z, idx, reorder = TRUE) / w[has]
    tv_impose_labels(out, lab)
  }
  st$z <- back(st$z)
  st$kmeans <- back(st$kmeans)
  if (length(st$others)) st$others <- lapply(st$others, back)
  st
}

# Weights of at most this total start as repeated rows.
tv_start_repeat_most <- 1e6

# At most k of n rows drawn without replacement, with probabilities
# proportional to `prob` (uniform when NULL), in their order; NULL when
# there are no more than k.
tv_start_draw <- function(n, k, prob = NULL) {
  if (n <= k) return(NULL)
  sort(sample.int(n, k, prob = prob))
}

# One short run of the portfolio on rows X, y from memberships z: loopC's
# ECM, or with weights w the weighted EM of normal errors (plain EM steps,
# as loopC's, accelerated once they continue to a tolerance).  The results
# as tv_cn_fit gives them.
tv_start_run <- function(X, y, w, z, model, modelled, lab, des, control, itmax, eps) {
  if (is.null(w))
    return(tv_cn_fit(X, y, z = z, model = model, model_x = modelled, contaminate_x = FALSE,
                     contaminate_y = FALSE, itmax = itmax, eps = eps,
                     tol = control$search_inner_tol, maxit = control$search_inner_maxit,
                     quiet = TRUE))
  ctl <- control
  ctl$inner_tol <- control$search_inner_tol
  ctl$inner_maxit <- control$search_inner_maxit
  sub <- list(X = X, y = y, weights = w, covariates = des$covariates, prior = des$prior)
  f <- tv_glm_em(sub, z, model, lab, ctl, eps, itmax, accelerate = eps > 0)
  if (is.null(f$parameters) || !is.finite(f$loglik %||% NA))
    return(list(loglik = NA_real_, z = z, iterations = f$iterations))
  par <- f$parameters
  list(loglik = f$loglik, z = f$z, iterations = f$iterations, pro = par$pro,
       mean = if (modelled) t(par$mean), sigma = par$sigma,
       coefficients = par$coefficients, sigma_y = par$sigma_y)
}

# The start of a GLM mixture: random partitions (whose components differ
# more than those of random soft memberships) screened by short runs, the
# best kept and the next most promising continued by the cells too.
tv_mixreg_start_glm <- function(des, G, zk, model, modelled, lab, control) {
  n <- nrow(des$y)
  several <- TRUE
  random <- if (!several) function() tv_random_memberships(n, G)
            else function() tv_hard_z(sample.int(G, n, replace = TRUE), G)
  # Small data buy more of them (the short runs cost little there).
  k <- if (!several) control$em_starts
       else min(tv_glm_most_starts, max(control$em_starts, round(control$em_starts * 2000 / n)))
  candidates <- c(list(zk), replicate(k, random(), simplify = FALSE))
  best <- list(z = candidates[[1L]], loglik = -Inf)
  short <- function(z) {
    if (!is.null(des$family))
      return(tv_glm_em(des, z, model, lab, control, 0, control$em_iterations))
    tv_cn_fit(des$X, des$y, z = z, model = model, model_x = modelled, contaminate_x = FALSE,
              contaminate_y = FALSE, itmax = control$em_iterations, eps = 0,
              tol = control$inner_tol, maxit = control$inner_maxit, quiet = TRUE)
  }
  runs <- list()
  iterations <- 0L
  for (z in candidates) {
    r <- tryCatch(short(tv_impose_labels(z, lab)), error = function(e) NULL)
    iterations <- iterations + (r$iterations %||% 0L)
    if (!is.null(r) && is.finite(r$loglik) && all(is.finite(r$z)) &&
        min(colSums(r$z * (des$weights %||% 1))) > ncol(des$X) + 1)
      runs[[length(runs) + 1L]] <- list(z = r$z, loglik = r$loglik)
  }
  if (length(runs)) {
    ll <- vapply(runs, function(r) r$loglik, 0)
    o <- order(ll, decreasing = TRUE)
    best <- runs[[o[1L]]]
    # These cells continue the next most promising starts too.
    if (several && length(o) > 1L)
      best$others <- lapply(runs[o[-1L]][seq_len(min(tv_continued(n), length(o)) - 1L)],
                            function(r) tv_impose_labels(r$z, lab))
  }
  best$z <- tv_impose_labels(best$z, lab)
  if (!is.finite(best$loglik)) best$loglik <- NA_real_
  best$kmeans <- zk
  best$iterations <- iterations
  best$model <- model
  best
}

# Sizes of the portfolio of starts: k-means runs, random starts of each kind
# per control$em_starts, the iterations of the screened starts that continue
# (to the search tolerance), and the rows it runs on.
tv_mixreg_kmeans_runs <- 3L
tv_mixreg_continue <- 200L
tv_mixreg_random <- 4L
tv_mixreg_start_rows <- 5000L

# Random hard memberships: each row in a component drawn uniformly.
tv_random_labels <- function(n, G) {
  tv_hard_z(sample.int(G, n, replace = TRUE), G)
}

# Starting good-point probabilities and inflation factors of the
# contaminated parts of a cell, from the posteriors z of the normal fit of
# the same G and structure.  Per component, the part's centre (weighted mean
# of the covariates, or weighted least squares of the responses) and spread
# are re-estimated a few times on the rows whose Mahalanobis distance stays
# below the 97.5% chi-square quantile; those rows start as good points
# (v = alpha_start), the others as bad ones (v = 1 - alpha_start), and eta
# starts at the bad rows' mean distance per dimension.  A normal fit spoilt
# by gross outliers thus does not hold the contaminated fit at eta = 1.01.
tv_mixreg_cn_start <- function(des, z, cx, cy, control) {
  n <- nrow(z); G <- ncol(z)
  rw <- des$weights %||% rep(1, n)  # the rows' weights
  a <- control$alpha_start
  part <- function(u, design) {
    d <- ncol(u)
    cut <- stats::qchisq(0.975, d)
    v <- matrix(a, n, G); eta <- rep(control$eta_start, G)
    for (g in seq_len(G)) {
      # A component too small for the re-estimation keeps the default start.
      good <- rep(TRUE, n)
      R <- NULL
      for (pass in 1:3) {
        w <- z[, g] * good * rw
        if (sum(w) <= ncol(design) + d) break
        f <- stats::lm.wfit(design, u, w)
        r <- as.matrix(f$residuals)
        S <- crossprod(r * sqrt(w)) / sum(w)
        R <- tryCatch(chol(S), error = function(e) NULL)
        if (is.null(R)) break
        delta <- colSums(backsolve(R, t(r), transpose = TRUE)^2)
        good <- delta < cut
      }
      if (is.null(R) || all(good)) next
      v[, g] <- ifelse(good, a, 1 - a)
      bad <- z[, g] * !good * rw
      if (sum(bad) > 0) eta[g] <- max(control$eta_start, sum(bad * delta) / (d * sum(bad)))
    }
    list(v = v, eta = eta)
  }
  out <- list()
  if (cx) { p <- part(des$X, matrix(1, n, 1L)); out$v_x <- p$v; out$eta_x <- p$eta }
  if (cy) { p <- part(des$y, cbind(1, des$X)); out$v_y <- p$v; out$eta_y <- p$eta }
  out
}

# Starts from the fit of one component fewer: each of its components split
# in two by the sign of its rows' residuals.  On data of at most
# tv_split_rows rows, the normal cells of fixed covariates and GLM families
# refit every G from each such split of the G - 1 fit (in increasing G, so
# each uses the kept fit below it) and keep the best fit; a G whose search
# holds no G - 1 is left as it is.  `first` holds the cells of `fits`.
tv_mixreg_split_refits <- function(des, first, fits, lab, control) {
  n <- nrow(des$y)
  if (n > tv_split_rows || (des$covariates == "modelled" && is.null(des$family)))
    return(fits)
  for (i in order(first$G)) {
    G <- first$G[i]
    below <- which(first$G == G - 1L & first$model %in% first$model[i])
    if (G < 2L || !length(below)) next
    par <- fits[[below]]$parameters
    if (is.null(par) || !is.finite(fits[[below]]$loglik %||% NA)) next
    tm <- tv_mixreg_terms(par, des$X, des$y, offset = if (!is.null(des$family)) des$offset,
                          trials = des$trials)
    z <- tv_mixreg_posterior(par$pro, tm$logx + tm$logy, lab)$z
    for (k in seq_len(G - 1L)) {
      up <- (des$y[, 1L] - tm$fitted[, 1L, k]) > 0
      zk <- cbind(z, z[, k] * up)
      zk[, k] <- z[, k] * !up
      if (min(colSums(zk)) <= ncol(des$X) + 1) next
      r <- tryCatch(tv_mixreg_cell(des, first[i, , drop = FALSE],
                                   list(z = tv_impose_labels(zk, lab)), lab, control),
                    error = function(e) NULL)
      # The split's iterations count with the cell, kept or not.
      spent <- (fits[[i]]$iterations %||% 0L) + (r$iterations %||% 0L)
      if (!is.null(r) && tv_mixreg_better(r, fits[[i]])) {
        r$seconds <- fits[[i]]$seconds
        fits[[i]] <- r
      }
      if (!is.null(fits[[i]]$iterations)) fits[[i]]$iterations <- spent
    }
  }
  fits
}

tv_split_rows <- 5000L
