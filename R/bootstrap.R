# Bootstrap standard errors of a fit (tv_cluster or tv_mixreg): B refits of
# the fit's own cell (same G, structure and contamination), each started
# from the fit's posteriors so that the components keep their labels.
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
#   B, valid     replicates asked for, replicates that refitted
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
  B <- check_count(B, "B", lower = 2L, call = call)
  type <- tv_match_choice(type, c("nonparametric", "parametric"), "type", call)
  cores <- check_count(cores, "cores", call = call)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    tv_fail(call, "`level` must be a single number between 0 and 1")
  t0 <- proc.time()[["elapsed"]]
  skeleton <- tv_estimates(fit)
  est <- tv_flatten(skeleton)
  refit <- if (inherits(fit, "tv_mixreg")) tv_boot_mixreg(fit, type)
           else tv_boot_cluster(fit, type)
  runs <- tv_search_map(data.frame(replicate = seq_len(B)), function(b, cell) {
    r <- refit()
    v <- if (!is.null(r$estimates)) tv_flatten(r$estimates)
    if (is.null(v) || length(v) != length(est) || !all(is.finite(v)))
      v <- rep(NA_real_, length(est))
    list(values = v, status = r$status %||% "failed")
  }, tv_search_streams(B), cores = cores)
  runs <- lapply(runs, function(r)
    if (is.null(r$values)) list(values = rep(NA_real_, length(est)), status = r$status) else r)
  reps <- matrix(vapply(runs, function(r) r$values, est), nrow = B, byrow = TRUE,
                 dimnames = list(NULL, names(est)))
  ok <- stats::complete.cases(reps)
  status <- vapply(runs, function(r) r$status, "")
  status[!ok & status == "converged"] <- "failed"
  good <- reps[ok, , drop = FALSE]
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
                 valid = sum(ok), status = status, type = type,
                 kind = class(fit)[1L], call = call,
                 seconds = proc.time()[["elapsed"]] - t0),
            class = "tv_bootstrap")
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

# A function that draws one bootstrap sample of a regression mixture and
# refits the fit's cell on it.
tv_boot_mixreg <- function(fit, type) {
  n <- fit$n; G <- fit$G
  cell <- data.frame(G = G, model = fit$model, contamination = fit$contamination,
                     df = fit$df, stringsAsFactors = FALSE)
  lab0 <- if (!is.null(fit$labels)) ifelse(is.na(fit$labels), 0L, fit$labels)
  des0 <- tv_mixreg_design(fit)
  scale <- tv_mixreg_scale(des0)
  function() {
    if (type == "nonparametric") {
      i <- sample.int(n, n, replace = TRUE)
      X <- des0$X[i, , drop = FALSE]; y <- des0$y[i, , drop = FALSE]
      z <- fit$z[i, , drop = FALSE]; lab <- lab0[i]
    } else {
      s <- tv_mixreg_draw(fit)
      X <- s$X; y <- s$y - (fit$offset %||% 0)
      z <- tv_hard_z(s$component, G); lab <- NULL
    }
    des <- list(X = X, y = y, covariates = fit$covariates, scale = scale)
    r <- tv_mixreg_cell(des, cell, list(z = z, loglik = fit$loglik), lab, fit$control)
    list(estimates = if (!is.null(r$parameters)) tv_estimate_parts(r$parameters, TRUE),
         status = r$status)
  }
}

# The same for a clustering fit: one run of loopU (normal components) or of
# loopC without responses (contaminated components).
tv_boot_cluster <- function(fit, type) {
  x <- as.matrix(fit$data); n <- nrow(x); G <- fit$G
  par <- fit$parameters; ctl <- fit$control
  contaminated <- isTRUE(fit$contamination)
  lab0 <- if (!is.null(fit$labels)) ifelse(is.na(fit$labels), 0L, as.integer(fit$labels))
  eps <- ctl$rel_tol * max(1, abs(fit$loglik))
  function() {
    if (type == "nonparametric") {
      i <- sample.int(n, n, replace = TRUE)
      xb <- x[i, , drop = FALSE]; z <- fit$z[i, , drop = FALSE]; lab <- lab0[i]
    } else {
      cls <- sample.int(G, n, replace = TRUE, prob = par$pro)
      xb <- tv_draw_rows(cls, par$mean, par$sigma, par$alpha, par$eta)
      z <- tv_hard_z(cls, G); lab <- NULL
    }
    if (contaminated) {
      r <- tv_cn_fit(xb, NULL, z = z, model = fit$model, labels = lab, model_x = TRUE,
                     contaminate_x = TRUE, contaminate_y = FALSE,
                     alpha_x = ctl$alpha_start, eta_x = ctl$eta_start, v_x = ctl$alpha_start,
                     lower_x = ctl$alpha_lower, itmax = ctl$itmax, eps = eps,
                     tol = ctl$inner_tol, maxit = ctl$inner_maxit, quiet = TRUE)
      alpha <- r$alpha_x; eta <- r$eta_x
    } else {
      r <- tv_em(xb, z, fit$model, labels = lab, itmax = ctl$itmax, eps = eps,
                 tol = ctl$inner_tol, maxit = ctl$inner_maxit, quiet = TRUE)
      alpha <- eta <- NULL
    }
    status <- if (!is.finite(r$loglik)) "non-finite log-likelihood"
              else if (r$iterations >= ctl$itmax) "iteration limit" else "converged"
    e <- list(pro = r$pro, mean = t(r$mean), sigma = r$sigma, alpha = alpha, eta = eta)
    list(estimates = tv_estimate_parts(e, FALSE), status = status)
  }
}

print.tv_bootstrap <- function(x, digits = max(3L, getOption("digits") - 3L), max = 30L, ...) {
  cat(sprintf("tavolin %s bootstrap of a %s fit: %d of %d replicates refitted (%.1f s)\n",
              x$type, sub("^tv_", "", x$kind), x$valid, x$B, x$seconds))
  tab <- cbind(estimate = x$estimate, se = x$se_vector, x$interval)
  k <- nrow(tab)
  print(utils::head(tab, max), digits = digits)
  if (k > max) cat("... and ", k - max, " more parameters\n", sep = "")
  invisible(x)
}
