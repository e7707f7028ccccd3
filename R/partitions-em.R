# The distributed EM: every iteration is the M-step on the driver from the
# summed sums of all workers, then one exchange in which each worker runs
# its E-step over its rows and returns its sums for the next M-step.  The
# loops stop by the engine's own test (tv_aitken) at an absolute tolerance
# `eps`.

# The Gaussian EM over partitions.  `prep` comes from part_w_prepare on every
# worker; `start` is a list(z = per-worker memberships) or list(par =
# parameters of the first E-step).
# `pv`: the prior's values (tv_prior_values_of) or NULL.  `logbg`: the
# log-density of a uniform background component beside the G Gaussian ones
# (memberships G + 1 wide, the background last), or NULL.
part_em_gauss <- function(parts, key, prep, G, model, start, control, callback, eps,
                          pv = NULL, logbg = NULL) {
  n <- sum(vapply(prep, `[[`, 0, "n"))
  d <- length(prep[[1L]]$sx)
  k <- length(parts$cl)
  shift <- matrix(rep(part_sum(lapply(prep, `[[`, "sx")) / n, each = G), G, d)
  t0 <- proc.time()[["elapsed"]]
  if (!is.null(start$z)) {
    args <- lapply(seq_len(k), function(i)
      list(parts$id, key, start$z[[i]], NULL, shift, G, logbg))
  } else {
    args <- rep(list(list(parts$id, key, NULL, start$par, shift, G, logbg)), k)
  }
  r <- part_exec(parts, part_w_gauss_start, args, 0L, per_worker = TRUE)
  sums <- part_sum(r$values)
  D <- diag(d)
  h <- c(0, 0, 0)
  j <- 0L
  traffic <- numeric(0)
  secs <- numeric(0)
  wsecs <- numeric(0)
  # the background is one more column of the memberships
  K <- G + !is.null(logbg)
  nout <- 2L + K
  len <- .C("part_gauss_length", d, G, len = 0L, PACKAGE = "tavolin")$len
  repeat {
    j <- j + 1L
    ti <- proc.time()[["elapsed"]]
    # (under the prior beside a background: the prior's M-step of the
    # components, whose structure weights sum to 1, and the background's
    # proportion from its sum after theirs)
    ms <- if (is.null(logbg) || !is.null(pv))
      .C("part_gauss_mstep_prior", d, G, as.double(n), sums, shift, control$inner_tol,
         control$inner_maxit, model, D = D, mean = double(G * d),
         sigma = double(G * d * d), precision = double(G * d * d),
         logdet = double(G), pro = double(G), as.integer(!is.null(pv)),
         as.double(if (is.null(pv)) 0 else pv), PACKAGE = "tavolin")
    else
      .C("part_noise_mstep", d, G, as.double(n), sums, shift, control$inner_tol,
         control$inner_maxit, model, D = D, mean = double(G * d),
         sigma = double(G * d * d), precision = double(G * d * d),
         logdet = double(G), pro = double(K), PACKAGE = "tavolin")
    if (K > G && !is.null(pv)) ms$pro <- c(ms$pro, sums[len + 1L] / n)
    D <- ms$D
    par <- list(pro = ms$pro, mean = ms$mean, precision = ms$precision, logdet = ms$logdet)
    r <- part_exec(parts, part_w_gauss_step, list(parts$id, key, par), j)
    tot <- part_sum(r$values)
    bytes <- r$bytes_out + r$bytes_in
    l <- tot[1L]
    lall <- tot[2L]
    cs <- tot[2L + seq_len(K)]
    sums <- tot[-seq_len(nout)]
    shift <- ms$mean
    # one component: the first M-step is the fit (beside a background,
    # there are always two)
    st <- part_stopping(j, h, l, eps, K == 1L, control$itmax)
    h <- st$history; converged <- st$converged; stop_now <- st$stop
    # A component whose expected size does not exceed d gets every
    # membership smoothed (an extra call, only then).
    if (isTRUE(any(d >= cs, na.rm = TRUE))) {
      r2 <- part_exec(parts, part_w_gauss_smooth, list(parts$id, key, shift, K), j)
      sums <- part_sum(r2$values)
      bytes <- bytes + r2$bytes_out + r2$bytes_in
    }
    traffic <- c(traffic, bytes)
    secs <- c(secs, proc.time()[["elapsed"]] - ti)
    wsecs <- c(wsecs, max(r$seconds))
    if (is.function(callback)) callback(j, l)
    if (stop_now) break
  }
  mean <- t(matrix(ms$mean, G, d))
  sigma <- array(ms$sigma, c(d, d, G))
  precision <- array(ms$precision, c(d, d, G))
  list(n = n, d = d, G = G, pro = ms$pro[seq_len(G)], noise = if (K > G) ms$pro[K],
       logbg = logbg, mean = mean, sigma = sigma,
       precision = precision, logdet = ms$logdet, loglik = lall, loglik_monitored = l,
       iterations = j, converged = converged, bytes = traffic, seconds = secs,
       worker_seconds = wsecs, total_seconds = proc.time()[["elapsed"]] - t0)
}

# The contaminated EM (mixtures of regressions with modelled or fixed
# covariates, contaminated or not).  flags = c(modelled, contaminated x,
# contaminated y).  Under the conjugate prior: `pv`, the covariates' prior
# values (tv_prior_values_of), and `py`, the error covariances'
# (part_prior_y), or NULL; contaminated parts take them on their good-point
# covariances.
part_em_cn <- function(parts, key, prep, G, model, flags, start, control, callback, eps,
                       hold_x = FALSE, hold_y = FALSE, pv = NULL, py = NULL) {
  n <- sum(vapply(prep, `[[`, 0, "n"))
  p <- length(prep[[1L]]$sx)
  q <- length(prep[[1L]]$sy)
  holes <- isTRUE(prep[[1L]]$holes)
  k <- length(parts$cl)
  c1 <- p + 1L
  flags <- as.integer(flags)
  mx <- part_sum(lapply(prep, `[[`, "sx")) / n
  my <- part_sum(lapply(prep, `[[`, "sy")) / n
  par <- start$par
  if (is.null(par)) {
    par <- list(pro = rep(1 / G, G), mean = rep(0, G * p),
                precision = rep(0, G * p * p), alpha_x = rep(control$alpha_start, G),
                eta_x = rep(control$eta_start, G), alpha_y = rep(control$alpha_start, G),
                eta_y = rep(control$eta_start, G), precision_y = rep(0, G * q * q))
  }
  # the first shift of the sums: the overall means, and coefficients that
  # fit them; for contaminated covariates the start's means (the overall
  # means of rows far out of the bulk, at 1e20 beside unit spread, lie so
  # far from it that the bulk's spread would be lost in the sums about them)
  par$shift <- if (all(flags[1:2] == 1L) && length(start$par$mean) == G * p &&
                   all(is.finite(start$par$mean)))
                 matrix(as.double(start$par$mean), G, p)
               else matrix(rep(mx, each = G), G, p)
  B0 <- array(0, c(c1, q, G))
  if (q > 0L) B0[1L, , ] <- my
  par$coefficients <- if (is.null(par$coefficients)) B0 else par$coefficients
  v0 <- control$alpha_start
  t0 <- proc.time()[["elapsed"]]
  if (!is.null(start$z)) {
    args <- lapply(seq_len(k), function(i)
      list(parts$id, key, start$z[[i]], v0, par, flags, G))
  } else {
    args <- rep(list(list(parts$id, key, NULL, v0, par, flags, G)), k)
  }
  r <- part_exec(parts, part_w_cn_start, args, 0L, per_worker = TRUE)
  sums <- part_sum(r$values)
  shift <- par$shift
  Bprev <- par$coefficients
  alpha_x <- par$alpha_x; alpha_y <- par$alpha_y
  eta_x <- par$eta_x; eta_y <- par$eta_y
  mean <- as.double(par$mean); sigma <- double(G * p * p); precision <- as.double(par$precision)
  D <- diag(p)
  h <- c(0, 0, 0)
  j <- 0L
  traffic <- numeric(0)
  secs <- numeric(0)
  wsecs <- numeric(0)
  contX <- flags[1L] == 1L && flags[2L] == 1L
  contY <- flags[3L] == 1L
  repeat {
    j <- j + 1L
    ti <- proc.time()[["elapsed"]]
    ms <- .C("part_cn_mstep_prior", p, q, G, flags, as.double(n), sums, shift, Bprev,
             control$inner_tol, control$inner_maxit, model, D = D,
             if (hold_x) -1 else 0, rep(control$alpha_lower, G),
             if (hold_y) -1 else 0, rep(control$alpha_lower, G),
             pro = double(G), alpha_x = alpha_x, alpha_y = alpha_y, eta_x = eta_x,
             eta_y = eta_y, mean = mean, sigma = sigma, precision = precision,
             coefficients = double(G * c1 * q), sigma_y = double(G * q * q),
             precision_y = double(G * q * q), tv_prior_flags(pv, py),
             tv_prior_layout(pv, py), PACKAGE = "tavolin")
    D <- ms$D
    alpha_x <- ms$alpha_x; alpha_y <- ms$alpha_y; eta_x <- ms$eta_x; eta_y <- ms$eta_y
    mean <- ms$mean; sigma <- ms$sigma; precision <- ms$precision
    par <- ms[c("pro", "mean", "precision", "eta_x", "alpha_x", "coefficients",
                "precision_y", "eta_y", "alpha_y")]
    r <- part_exec(parts, part_w_cn_step, list(parts$id, key, par, flags), j)
    tot <- part_sum(r$values)
    l <- tot[1L]
    lx <- tot[2L]
    sums <- tot[-(1:2)]
    bytes <- r$bytes_out + r$bytes_in
    if (holes) {
      # rows with holes: the memberships' column sums come first; a
      # component whose expected size does not exceed p gets every
      # membership smoothed (an extra call, only then), as in one process
      cs <- sums[seq_len(G)]
      sums <- sums[-seq_len(G)]
      if (isTRUE(any(p >= cs, na.rm = TRUE))) {
        r2 <- part_exec(parts, part_w_miss_cn_smooth, list(parts$id, key, ms$mean, G), j)
        sums <- part_sum(r2$values)
        bytes <- bytes + r2$bytes_out + r2$bytes_in
      }
    }
    shift <- ms$mean
    Bprev <- ms$coefficients
    # one normal component: the first M-step is the fit
    st <- part_stopping(j, h, l, eps, G == 1L && !contX && !contY, control$itmax)
    h <- st$history; converged <- st$converged; stop_now <- st$stop
    traffic <- c(traffic, bytes)
    secs <- c(secs, proc.time()[["elapsed"]] - ti)
    wsecs <- c(wsecs, max(r$seconds))
    if (is.function(callback)) callback(j, l)
    if (stop_now) break
  }
  list(n = n, p = p, q = q, G = G, pro = ms$pro,
       mean = if (flags[1L] == 1L) t(matrix(ms$mean, G, p)) else NULL,
       sigma = if (flags[1L] == 1L) array(ms$sigma, c(p, p, G)) else NULL,
       precision = if (flags[1L] == 1L) array(ms$precision, c(p, p, G)) else NULL,
       alpha_x = if (contX) ms$alpha_x else NULL, eta_x = if (contX) ms$eta_x else NULL,
       coefficients = array(ms$coefficients, c(c1, q, G)),
       sigma_y = array(ms$sigma_y, c(q, q, G)),
       precision_y = array(ms$precision_y, c(q, q, G)),
       alpha_y = if (contY) ms$alpha_y else NULL, eta_y = if (contY) ms$eta_y else NULL,
       loglik = l, loglik_x = lx, iterations = j, converged = converged,
       bytes = traffic, seconds = secs, worker_seconds = wsecs,
       total_seconds = proc.time()[["elapsed"]] - t0)
}

# A cell's status, in the words of the one-process searches: a non-finite
# log-likelihood; singular (a covariance not finite or numerically singular,
# a component with less than one row's weight); the iteration cap; a
# contaminated part whose proportion of good points or inflation sits at its
# bound; or converged.
part_status <- function(res, n, G, control) {
  if (!is.finite(res$loglik)) return("non-finite log-likelihood")
  pro <- res$pro
  if (any(!is.finite(pro)) || any(pro * n < 1)) return("singular")
  for (S in list(res$sigma, res$sigma_y)) {
    if (is.null(S) || !length(S)) next
    if (!all_finite(S)) return("singular")
    for (g in seq_len(G)) {
      ev <- eigen(S[, , g], symmetric = TRUE, only.values = TRUE)$values
      if (!(min(ev) > max(ev) * 1e3 * .Machine$double.eps)) return("singular")
    }
  }
  # (a background component beside them: the fit always iterates)
  if ((G > 1L || !is.null(res$noise)) && !res$converged) return("iteration limit")
  alphas <- c(res$alpha_x, res$alpha_y)
  etas <- c(res$eta_x, res$eta_y)
  if (any(!is.finite(alphas)) || any(!is.finite(etas))) return("singular")
  if (any(tv_at_bound(alphas, control$alpha_lower))) return("alpha at bound")
  if (any(tv_at_eta_floor(etas))) return("eta at bound")
  "converged"
}

# The stopping test after iteration j with log-likelihood l: the Aitken
# test on the history h, or none where the first M-step is the fit
# (`first`).  list(history, converged, stop): stop also at the iteration cap.
part_stopping <- function(j, h, l, eps, first, itmax) {
  converged <- first
  if (!converged) {
    a <- tv_aitken(j, h, l, eps)
    h <- a$history
    converged <- a$converged
  }
  list(history = h, converged = converged, stop = converged || j >= itmax)
}
