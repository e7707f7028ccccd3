# Bootstrap standard errors of a fit (tv_cluster or tv_mixreg): B refits of
# the fit's own cell (same G, structure and contamination), each started
# from the fit's posteriors, and its components then matched to the fit's
# (a refit may still swap them).
#   nonparametric  rows drawn with replacement; the refit starts from the
#                  drawn rows' posteriors
#   parametric     data drawn from the fitted mixture (regressions with fixed
#                  covariates keep the observed covariates); the refit starts
#                  from the drawn components
# Each replicate runs on its own L'Ecuyer stream drawn up front, so the
# result is the same for any `cores`.
#
# The object, class "tv_bootstrap", a list:
#   estimate     named numeric vector of the fit's parameters, one entry per
#                column of `replicates`; names such as "pro[2]",
#                "mean[Sepal.Length,1]", "sigma[x1,x2,3]", "alpha[1]",
#                "coefficients[(Intercept),y,2]", "sigma_y[y,y,1]", "eta_y[1]"
#   replicates   B x k matrix of the refits' parameters, columns named as
#                `estimate`; a row of NA for a refit that failed
#   se           standard errors shaped like the estimates: a list with the
#                names and dimensions of the fit's parameters (tv_cluster:
#                pro, mean (d x G), sigma (d x d x G), alpha, eta; tv_mixreg:
#                pro, coefficients ((p+1) x q x G), sigma_y (q x q x G), and
#                mean, sigma, alpha_x, eta_x, alpha_y, eta_y where estimated)
#   se_vector    the same standard errors as a named vector (names of `estimate`)
#   interval     k x 2 matrix of percentile intervals, rows named as
#                `estimate`, columns the two quantiles (e.g. "2.5%", "97.5%")
#   level        confidence level of `interval`
#   B, valid     replicates asked for, replicates used for `se` and
#                `interval` (refitted and not moved)
#   refitted     replicates that refitted
#   relabelled   logical B: the replicate's components were put in the
#                fit's order (an optimal assignment on the posteriors of
#                the fit's rows)
#   moved        logical B: the replicate reached another solution (the
#                fit's data refitted from its posteriors end at another
#                maximum than the fit's, or its matched parameters lie more
#                than 6 robust standard deviations from the others' medians);
#                left out of `se` and `interval`
#   used         logical B: refitted and not moved
#   agreement    numeric B: the share of the fit's rows whose most probable
#                component is the same under the (relabelled) replicate
#   status       character B: each refit's status ("converged", ...)
#   type         "nonparametric" or "parametric"
#   kind         class of the fit: "tv_cluster" or "tv_mixreg"
#   call, seconds

tv_bootstrap <- function(fit, B = 100L, type = c("nonparametric", "parametric"),
                         cores = 1L, level = 0.95) {
  call <- sys.call()
  if (!inherits(fit, "tv_fit") || !inherits(fit, c("tv_cluster", "tv_mixreg")))
    tv_fail(call, "`fit` must be a fit of tv_cluster() or tv_mixreg()")
  if (if (inherits(fit, "tv_mixreg")) is.null(fit$X) || is.null(fit$y) else is.null(fit$data))
    tv_fail(call, "`fit` keeps no data (a partitioned fit): bootstrap the data's own fit")
  if (inherits(fit, "tv_mixreg") && identical(fit$missing$method, "em"))
    tv_fail(call, "`fit` was fitted with missing = \"em\", which tv_bootstrap() does not ",
            "resample: bootstrap the fit with missing = \"omit\"")
  B <- check_count(B, "B", lower = 2L, call = call)
  type <- tv_match_choice(type, c("nonparametric", "parametric"), "type", call)
  cores <- check_count(cores, "cores", call = call)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    tv_fail(call, "`level` must be a single number between 0 and 1")
  t0 <- proc.time()[["elapsed"]]
  skeleton <- tv_estimates(fit)
  est <- tv_flatten(skeleton)
  boot <- if (inherits(fit, "tv_mixreg")) tv_boot_mixreg(fit, type)
          else tv_boot_cluster(fit, type)
  posterior <- tv_boot_posterior(fit)
  fixed <- if (!is.null(fit$labels)) sort(unique(stats::na.omit(as.integer(fit$labels))))
           else integer(0)
  # The fit's own maximum, as its refit reaches it: a replicate belongs to
  # the same solution when the fit's data, refitted from the replicate's
  # posteriors, return to it.
  home <- boot$refit(boot$original(fit$z))$loglik
  same <- function(l) is.finite(l) && is.finite(home) &&
    abs(l - home) <= 1e-6 * max(1, abs(home))
  runs <- tv_search_map(data.frame(replicate = seq_len(B)), function(b, cell) {
    r <- boot$refit(boot$draw())
    z1 <- if (!is.null(r$estimates))
      tryCatch(posterior(r$estimates), error = function(e) NULL)
    m <- if (!is.null(z1)) tv_boot_match(fit$z, z1, fixed)
    e <- if (!is.null(m)) tv_permute_components(r$estimates, m$perm, fit$G)
    v <- if (!is.null(e)) tv_flatten(e)
    if (is.null(v) || length(v) != length(est) || !all(is.finite(v)))
      v <- rep(NA_real_, length(est))
    moved <- NA
    if (all(is.finite(v))) {
      back <- tryCatch(boot$refit(boot$original(z1[, m$perm, drop = FALSE]))$loglik,
                       error = function(e) NA_real_)
      moved <- !same(back)
    }
    list(values = v, status = r$status %||% "failed",
         relabelled = !is.null(m) && any(m$perm != seq_along(m$perm)),
         agreement = if (!is.null(m)) m$agreement else NA_real_, moved = moved)
  }, tv_search_streams(B), cores = cores)
  runs <- lapply(runs, function(r)
    if (is.null(r$values)) list(values = rep(NA_real_, length(est)), status = r$status,
                                relabelled = FALSE, agreement = NA_real_, moved = NA) else r)
  reps <- matrix(vapply(runs, function(r) r$values, est), nrow = B, byrow = TRUE,
                 dimnames = list(NULL, names(est)))
  ok <- stats::complete.cases(reps)
  status <- vapply(runs, function(r) r$status, "")
  status[!ok & status == "converged"] <- "failed"
  relabelled <- vapply(runs, function(r) isTRUE(r$relabelled), TRUE) & ok
  agreement <- vapply(runs, function(r) as.double(r$agreement %||% NA), 0)
  # A replicate whose posteriors lead the fit's own data to another maximum
  # than the fit's has moved to another solution of the likelihood: its
  # parameters estimate other components and are left out.
  moved <- ok & vapply(runs, function(r) isTRUE(r$moved), TRUE)
  # So has one whose matched parameters lie far outside the others' (more
  # than tv_boot_far robust standard deviations from their medians in some
  # parameter): its components play other roles, though the fit's data
  # return from it to the fit's maximum.
  moved <- moved | tv_boot_outlying(reps, ok & !moved)
  used <- ok & !moved
  good <- reps[used, , drop = FALSE]
  se <- if (nrow(good) >= 2L) apply(good, 2L, stats::sd) else rep(NA_real_, length(est))
  names(se) <- names(est)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  interval <- if (nrow(good) >= 2L)
    t(apply(good, 2L, stats::quantile, probs = probs, names = FALSE))
  else matrix(NA_real_, length(est), 2L)
  dimnames(interval) <- list(names(est), paste0(format(100 * probs, trim = TRUE), "%"))
  if (!any(ok))
    warning(structure(class = c("tv_warning_bootstrap", "warning", "condition"),
                      list(message = "no bootstrap replicate refitted", call = call)))
  structure(list(estimate = est, replicates = reps, se = tv_unflatten(skeleton, se),
                 se_vector = se, interval = interval, level = level, B = B,
                 valid = sum(used), refitted = sum(ok), relabelled = relabelled,
                 moved = moved, used = used, agreement = agreement, status = status,
                 type = type, kind = class(fit)[1L], call = call,
                 seconds = proc.time()[["elapsed"]] - t0),
            class = "tv_bootstrap")
}

# Replicates (rows of reps) far from the replicates in `among`: some
# parameter more than tv_boot_far MADs (scaled to standard deviations) from
# their median.  Needs ten replicates; parameters without spread are skipped.
tv_boot_outlying <- function(reps, among) {
  out <- rep(FALSE, nrow(reps))
  if (sum(among) < 10L) return(out)
  good <- reps[among, , drop = FALSE]
  med <- apply(good, 2L, stats::median)
  s <- apply(good, 2L, stats::mad)
  keep <- is.finite(s) & s > 0
  if (!any(keep)) return(out)
  z <- abs(sweep(sweep(reps[, keep, drop = FALSE], 2L, med[keep]), 2L, s[keep], "/"))
  far <- apply(z, 1L, function(v) any(v > tv_boot_far, na.rm = TRUE))
  among & far
}

tv_boot_far <- 6

# A function from a replicate's parameters to its posteriors on the fit's
# own rows.
tv_boot_posterior <- function(fit) {
  if (inherits(fit, "tv_mixreg")) {
    des <- tv_mixreg_design(fit)
    return(function(par) {
      par$family <- des$family
      tm <- tv_mixreg_terms(par, des$X, des$y, offset = if (!is.null(des$family)) des$offset,
                            trials = des$trials)
      tv_mixreg_posterior(par$pro, tm$logx + tm$logy)$z
    })
  }
  x <- as.matrix(fit$data)
  function(par) tv_evaluate_rows(x, par)$z
}

# The components of a replicate matched to the fit's: the permutation perm
# (the replicate's component perm[g] is the fit's g) that maximises the
# posterior mass the two put on the same components of the fit's rows,
# z0[, g] * z1[, perm[g]] summed; components of known class (`fixed`) stay
# where they are.  agreement: the share of rows whose most probable
# component is the same once relabelled.
tv_boot_match <- function(z0, z1, fixed = integer(0)) {
  G <- ncol(z0)
  if (!all(is.finite(z1)) || !identical(dim(z1), dim(z0))) return(NULL)
  gain <- crossprod(z0, z1)
  if (length(fixed)) {
    big <- 2 * sum(abs(gain)) + 1
    gain[fixed, ] <- gain[fixed, ] - big
    gain[cbind(fixed, fixed)] <- gain[cbind(fixed, fixed)] + big
  }
  perm <- tv_best_assignment(-gain)
  c0 <- max.col(z0, ties.method = "first")
  c1 <- max.col(z1[, perm, drop = FALSE], ties.method = "first")
  list(perm = perm, agreement = mean(c0 == c1))
}

# The assignment of rows to columns of the square cost matrix C that
# minimises the total cost: perm[i] is row i's column.  All permutations for
# up to six rows; else the Hungarian method (shortest augmenting paths with
# potentials), O(G^3).
tv_best_assignment <- function(C) {
  G <- nrow(C)
  if (G == 1L) return(1L)
  if (G <= 6L) {
    P <- tv_permutations(G)
    cost <- apply(P, 1L, function(p) sum(C[cbind(seq_len(G), p)]))
    return(unname(P[which.min(cost), ]))
  }
  u <- double(G + 1L); v <- double(G + 1L)
  col_row <- integer(G + 1L)          # col_row[j + 1]: row assigned to column j (0 none)
  way <- integer(G + 1L)
  for (i in seq_len(G)) {
    col_row[1L] <- i
    j0 <- 0L
    minv <- rep(Inf, G + 1L)
    used <- rep(FALSE, G + 1L)
    repeat {
      used[j0 + 1L] <- TRUE
      i0 <- col_row[j0 + 1L]
      delta <- Inf; j1 <- 0L
      for (j in seq_len(G)) {
        if (used[j + 1L]) next
        cur <- C[i0, j] - u[i0 + 1L] - v[j + 1L]
        if (cur < minv[j + 1L]) { minv[j + 1L] <- cur; way[j + 1L] <- j0 }
        if (minv[j + 1L] < delta) { delta <- minv[j + 1L]; j1 <- j }
      }
      for (j in 0:G) {
        if (used[j + 1L]) {
          u[col_row[j + 1L] + 1L] <- u[col_row[j + 1L] + 1L] + delta
          v[j + 1L] <- v[j + 1L] - delta
        } else minv[j + 1L] <- minv[j + 1L] - delta
      }
      j0 <- j1
      if (col_row[j0 + 1L] == 0L) break
    }
    repeat {
      j1 <- way[j0 + 1L]
      col_row[j0 + 1L] <- col_row[j1 + 1L]
      j0 <- j1
      if (j0 == 0L) break
    }
  }
  perm <- integer(G)
  for (j in seq_len(G)) perm[col_row[j + 1L]] <- j
  perm
}

# Every permutation of 1..G, one per row.
tv_permutations <- function(G) {
  if (G == 1L) return(matrix(1L, 1L, 1L))
  P <- tv_permutations(G - 1L)
  do.call(rbind, lapply(seq_len(G), function(k)
    cbind(k, matrix(setdiff(seq_len(G), k)[P], nrow(P)), deparse.level = 0L)))
}

# Parameters with the components in a new order: the replicate's component
# perm[g] becomes component g.  Every part's last dimension is the
# components' (vectors of length G, d x G means, d x d x G covariances,
# (p + 1) x q x G coefficients).
tv_permute_components <- function(parts, perm, G) {
  lapply(parts, function(a) {
    dm <- dim(a)
    if (is.null(dm)) return(if (length(a) == G) a[perm] else a)
    k <- length(dm)
    if (dm[k] != G) return(a)
    idx <- c(rep(list(TRUE), k - 1L), list(perm))
    out <- do.call(`[`, c(list(a), idx, drop = FALSE))
    dimnames(out) <- dimnames(a)
    out
  })
}

# The parameters a bootstrap reports, as a named list of arrays.
tv_estimates <- function(fit) {
  tv_estimate_parts(fit$parameters, inherits(fit, "tv_mixreg"))
}

# The reported parts of a parameter list, in the reported order.
tv_estimate_parts <- function(par, regression) {
  keys <- if (regression)
    c("pro", "coefficients", "sigma_y", "mean", "sigma", "alpha_x", "eta_x", "alpha_y", "eta_y")
  else c("pro", "mean", "sigma", "alpha", "eta")
  out <- par[intersect(keys, names(par))]
  out[!vapply(out, is.null, logical(1))]
}

# A named list of arrays as one named vector: "name[i,j,k]" from the
# dimnames (indices where a dimension has none).
tv_flatten <- function(parts) {
  vals <- lapply(names(parts), function(nm) {
    a <- parts[[nm]]
    dm <- dim(a) %||% length(a)
    dn <- dimnames(a) %||% list(names(a))
    labs <- lapply(seq_along(dm), function(k)
      if (length(dn) >= k && !is.null(dn[[k]])) dn[[k]] else as.character(seq_len(dm[k])))
    idx <- do.call(expand.grid, c(labs, stringsAsFactors = FALSE))
    stats::setNames(as.numeric(a),
                    paste0(nm, "[", do.call(paste, c(idx, sep = ",")), "]"))
  })
  unlist(vals)
}

# The inverse of tv_flatten for values in the same order.
tv_unflatten <- function(skeleton, values) {
  out <- skeleton
  at <- 0L
  for (nm in names(skeleton)) {
    k <- length(skeleton[[nm]])
    out[[nm]][] <- unname(values[at + seq_len(k)])
    at <- at + k
  }
  out
}

# Rows drawn from the normal components `cls` (one per row) with means
# `mean` (d x G, or n x d per row with `per_row`) and covariances sigma
# (d x d x G), contaminated (a bad point with probability 1 - alpha_g, its
# covariance inflated by eta_g) when alpha is given; the bad points are the
# attribute "bad".
tv_draw_rows <- function(cls, mean, sigma, alpha = NULL, eta = NULL, per_row = FALSE) {
  n <- length(cls); d <- dim(sigma)[1L]
  out <- matrix(0, n, d)
  bad <- logical(n)
  for (g in unique(cls)) {
    k <- which(cls == g)
    R <- chol(matrix(sigma[, , g], d))
    e <- matrix(stats::rnorm(length(k) * d), length(k)) %*% R
    if (!is.null(alpha)) {
      bad[k] <- stats::runif(length(k)) > alpha[g]
      e[bad[k], ] <- e[bad[k], ] * sqrt(eta[g])
    }
    m <- if (per_row) mean[k, , drop = FALSE]
         else matrix(mean[, g], length(k), d, byrow = TRUE)
    out[k, ] <- m + e
  }
  attr(out, "bad") <- bad
  out
}

# One data set drawn from a regression mixture: each row's component by the
# proportions; its covariates from that component (modelled covariates) or
# the fit's own row (fixed covariates); its responses around that
# component's regression.  The bad points of contaminated parts are kept as
# the attribute "bad" of X and y.
tv_mixreg_draw <- function(fit) {
  par <- fit$parameters
  n <- fit$n; q <- fit$q
  cls <- sample.int(fit$G, n, replace = TRUE, prob = par$pro)
  X <- if (fit$covariates == "modelled")
    tv_draw_rows(cls, par$mean, par$sigma, par$alpha_x, par$eta_x) else fit$X
  colnames(X) <- colnames(fit$X)
  if (!is.null(par$family)) {
    mu <- matrix(tv_mixreg_terms(par, X, offset = fit$offset)$fitted, n)
    y <- matrix(tv_glm_draw(par$family, mu, cls, fit$trials), n, 1L,
                dimnames = list(NULL, colnames(fit$y)))
    return(list(X = X, y = y, component = cls))
  }
  X1 <- cbind(1, X)
  line <- matrix(0, n, q)
  for (g in unique(cls)) {
    k <- which(cls == g)
    line[k, ] <- X1[k, , drop = FALSE] %*% matrix(par$coefficients[, , g], ncol = q)
  }
  if (!is.null(fit$offset)) line <- line + fit$offset
  y <- tv_draw_rows(cls, line, par$sigma_y, par$alpha_y, par$eta_y, per_row = TRUE)
  colnames(y) <- colnames(fit$y)
  list(X = X, y = y, component = cls)
}

# How a regression mixture is bootstrapped: draw() makes one bootstrap
# sample (the data, the refit's starting posteriors and known labels), and
# refit(data) refits the fit's cell on a sample; original() is the fit's own
# data, for refits on them.
tv_boot_mixreg <- function(fit, type) {
  n <- fit$n; G <- fit$G
  cell <- data.frame(G = G, model = fit$model, contamination = fit$contamination,
                     df = fit$df, stringsAsFactors = FALSE)
  lab0 <- if (!is.null(fit$labels)) ifelse(is.na(fit$labels), 0L, fit$labels)
  des0 <- tv_mixreg_design(fit)
  scale <- tv_mixreg_scale(des0)
  draw <- function() {
    if (type == "nonparametric") {
      i <- sample.int(n, n, replace = TRUE)
      return(list(X = des0$X[i, , drop = FALSE], y = des0$y[i, , drop = FALSE],
                  z = fit$z[i, , drop = FALSE], lab = lab0[i],
                  offset = if (!is.null(des0$family)) des0$offset[i],
                  trials = des0$trials[i], w = fit$weights[i]))
    }
    s <- tv_mixreg_draw(fit)
    if (!is.null(des0$family))
      return(list(X = s$X, y = s$y, z = tv_hard_z(s$component, G), lab = NULL,
                  offset = des0$offset, trials = des0$trials, w = fit$weights))
    list(X = s$X, y = s$y - (fit$offset %||% 0), z = tv_hard_z(s$component, G), lab = NULL,
         w = fit$weights)
  }
  refit <- function(b) {
    des <- list(X = b$X, y = b$y, covariates = fit$covariates, scale = scale,
                family = des0$family, offset = b$offset, trials = b$trials,
                weights = b$w, prior = fit$prior)
    r <- tv_mixreg_cell(des, cell, list(z = b$z), b$lab, fit$control)
    list(estimates = if (!is.null(r$parameters)) tv_estimate_parts(r$parameters, TRUE),
         status = r$status, loglik = r$loglik)
  }
  list(draw = draw, refit = refit,
       original = function(z) list(X = des0$X, y = des0$y, z = z, lab = lab0,
                                   offset = if (!is.null(des0$family)) des0$offset,
                                   trials = des0$trials, w = fit$weights))
}

# The same for a clustering fit: one run of loopU (normal components) or of
# loopC without responses (contaminated components).
tv_boot_cluster <- function(fit, type) {
  x <- as.matrix(fit$data); n <- nrow(x); G <- fit$G
  par <- fit$parameters; ctl <- fit$control
  contaminated <- isTRUE(fit$contamination)
  # components the fit holds normal stay normal in every refit
  held <- if (contaminated) tv_cn_held(par$alpha)
  lab0 <- if (!is.null(fit$labels)) ifelse(is.na(fit$labels), 0L, as.integer(fit$labels))
  eps <- ctl$rel_tol * max(1, abs(fit$loglik))
  w <- fit$weights
  model <- tv_engine_model(fit$model)
  draw <- function() {
    if (type == "nonparametric" && !is.null(w)) {
      # weighted rows: the draw of sum(w) rows from the rows repeated by their
      # weights, as counts of each row
      wb <- as.vector(stats::rmultinom(1L, max(1, round(sum(w))), w))
      return(list(x = x, z = fit$z, lab = lab0, w = wb, v = fit$v))
    }
    if (type == "nonparametric") {
      i <- sample.int(n, n, replace = TRUE)
      return(list(x = x[i, , drop = FALSE], z = fit$z[i, , drop = FALSE], lab = lab0[i],
                  v = fit$v[i, , drop = FALSE]))
    }
    cls <- sample.int(G, n, replace = TRUE, prob = par$pro)
    xb <- tv_draw_rows(cls, par$mean, par$sigma, par$alpha, par$eta)
    # the fit's holes where they were; the drawn bad points start as bad
    # points, as the drawn components start as the rows' components
    xb[is.na(x)] <- NA
    v <- if (contaminated) matrix(ifelse(attr(xb, "bad"), 0.01, ctl$alpha_start), n, G)
    list(x = xb, z = tv_hard_z(cls, G), lab = NULL, v = v)
  }
  refit <- function(b) {
    if (contaminated && (anyNA(b$x) || !is.null(b$w) || !is.null(fit$prior))) {
      # from the fit's good-point probabilities, proportions and inflations
      # (the EM of observed values needs them nearer than complete data do),
      # with the sample's weights of the rows and the fit's prior
      ctw <- ctl
      ctw$weighting <- tv_weighting(b$w, fit$prior, b$x, G, list(center = 0, scale = 1))
      r <- tv_loopC(b$x, b$z, model, if (is.null(b$lab)) integer(nrow(b$x)) else b$lab, ctw,
                    eps, if (is.null(b$v)) ctl$alpha_start else b$v, par$alpha, par$eta,
                    held)
      r$mean <- matrix(r$mean, G)
      r$sigma <- array(r$sigma, c(ncol(b$x), ncol(b$x), G))
      alpha <- r$alpha; eta <- r$eta
    } else if (contaminated) {
      v0 <- matrix(ctl$alpha_start, nrow(b$x), G)
      v0[, held] <- 1
      r <- tv_cn_fit(b$x, NULL, z = b$z, model = model, labels = b$lab, model_x = TRUE,
                     contaminate_x = TRUE, contaminate_y = FALSE,
                     alpha_x = ifelse(held, 1, ctl$alpha_start),
                     eta_x = ifelse(held, tv_eta_floor, ctl$eta_start), v_x = v0,
                     lower_x = ifelse(held, 1, ctl$alpha_lower), itmax = ctl$itmax, eps = eps,
                     tol = ctl$inner_tol, maxit = ctl$inner_maxit, quiet = TRUE)
      alpha <- r$alpha_x; eta <- r$eta_x
    } else if (!is.null(b$w) || !is.null(fit$prior) || anyNA(b$x)) {
      # (rows with holes are fitted by the EM of their observed values there)
      wb <- if (is.null(b$w)) rep(1, nrow(b$x)) else b$w
      pv <- if (!is.null(fit$prior))
        tv_prior_values(fit$prior, b$x, wb, G, list(center = 0, scale = 1))
      r <- tv_em_weighted(b$x, b$z, fit$model, if (is.null(b$lab)) integer(nrow(b$x)) else b$lab,
                          wb, pv, ctl$itmax, eps, ctl$inner_tol, ctl$inner_maxit)
      r$mean <- matrix(r$mean, G)
      r$sigma <- array(r$sigma, c(ncol(b$x), ncol(b$x), G))
      alpha <- eta <- NULL
    } else {
      r <- tv_em(b$x, b$z, model, labels = b$lab, itmax = ctl$itmax, eps = eps,
                 tol = ctl$inner_tol, maxit = ctl$inner_maxit, quiet = TRUE)
      alpha <- eta <- NULL
    }
    status <- if (!is.finite(r$loglik)) "non-finite log-likelihood"
              else if (r$iterations >= ctl$itmax) "iteration limit" else "converged"
    e <- list(pro = r$pro, mean = t(r$mean), sigma = r$sigma, alpha = alpha, eta = eta)
    list(estimates = tv_estimate_parts(e, FALSE), status = status, loglik = r$loglik)
  }
  list(draw = draw, refit = refit,
       original = function(z) list(x = x, z = z, lab = lab0, w = w, v = fit$v))
}

print.tv_bootstrap <- function(x, digits = max(3L, getOption("digits") - 3L), max = 30L, ...) {
  cat(sprintf("tavolin %s bootstrap of a %s fit: %d of %d replicates refitted (%.1f s)\n",
              x$type, sub("^tv_", "", x$kind), x$refitted %||% x$valid, x$B, x$seconds))
  if (!is.null(x$relabelled))
    cat(sprintf("%d replicate%s relabelled to match the fit's components; ",
                sum(x$relabelled), if (sum(x$relabelled) == 1L) "" else "s"),
        sprintf("%d moved to another solution and left out of the standard errors and intervals\n",
                sum(x$moved)), sep = "")
  tab <- cbind(estimate = x$estimate, se = x$se_vector, x$interval)
  k <- nrow(tab)
  print(utils::head(tab, max), digits = digits)
  if (k > max) cat("... and ", k - max, " more parameters\n", sep = "")
  invisible(x)
}
