# Mixtures of regressions with missing values, under missing at random.
# With modelled covariates and normal errors each component is one normal
# distribution of the row u = (x, y): x ~ N(mu, Sigma) and
# y | x ~ N(b0 + B'x, S), so (x, y) has mean (mu, b0 + B'mu) and precision
#   [ Sigma^-1 + B S^-1 B'   -B S^-1 ]
#   [ -S^-1 B'                S^-1   ].
# A row enters the likelihood through the density of its observed
# coordinates under each component; the E-step completes the missing ones
# by their conditional means given the observed ones (covariates and
# responses alike) and corrects the cross-products by their conditional
# covariance.  The M-step reads those expected sums: the covariates' means
# and scatter go to the structure's estimator, and each component's
# regression is the weighted least squares of the expected moments of the
# rows with a response observed.  A row whose every response is missing is
# classified from p(g | x_observed) and does not enter the regressions.

# The incomplete rows of a design under missing = "em": rows in the order of
# their patterns of missing coordinates, each pattern's rows and missing
# coordinates, the rows with a response, the sorted rows split into those
# with a response and those without (`parts`, each its rows in `u` and the
# rows themselves), and the data filled by column means (the starts, the
# first M-step and the scale of the stopping rule read those).
tv_mixreg_holes <- function(X, y) {
  u <- cbind(X, y)
  ord <- tv_pattern_order(u)
  us <- u[ord, , drop = FALSE]
  na <- is.na(us)
  key <- apply(na, 1L, function(r) paste(which(r), collapse = ","))
  runs <- split(seq_len(nrow(us)), factor(key, unique(key)))
  runs <- lapply(runs, function(i) list(rows = i, missing = which(na[i[1L], ])))
  us[na] <- NaN
  p <- ncol(X)
  response <- rowSums(!na[, p + seq_len(ncol(y)), drop = FALSE]) > 0L
  filled <- cbind(tv_fill_columns(X), tv_fill_columns(y))[ord, , drop = FALSE]
  parts <- lapply(list(which(response), which(!response)), function(i)
    list(rows = i, u = us[i, , drop = FALSE], filled = filled[i, , drop = FALSE]))
  list(ord = ord, u = us, runs = unname(runs), p = p, q = ncol(y), response = response,
       parts = parts[vapply(parts, function(a) length(a$rows) > 0L, TRUE)],
       X = tv_fill_columns(X), y = tv_fill_columns(y))
}

# The joint means (G x d) and precisions (d x d x G) of the rows under a
# fit's parameters, NULL when a covariance is not positive definite.
tv_mixreg_joint <- function(par, p, q) {
  G <- length(par$pro); d <- p + q
  mean <- matrix(0, G, d)
  prec <- array(0, c(d, d, G))
  for (g in seq_len(G)) {
    b <- matrix(par$coefficients[, , g], p + 1L, q)
    B <- b[-1L, , drop = FALSE]
    Pi <- tryCatch(chol2inv(chol(matrix(par$sigma[, , g], p))), error = function(e) NULL)
    Si <- tryCatch(chol2inv(chol(matrix(par$sigma_y[, , g], q))), error = function(e) NULL)
    if (is.null(Pi) || is.null(Si)) return(NULL)
    mean[g, ] <- c(par$mean[, g], b[1L, ] + drop(crossprod(B, par$mean[, g])))
    BS <- B %*% Si
    prec[, , g] <- rbind(cbind(Pi + BS %*% t(B), -BS), cbind(-t(BS), Si))
  }
  list(mean = mean, precision = prec)
}

# The E-step at parameters `par` on the rows of `h` (tv_mixreg_holes order):
# posteriors, the weighted log-likelihood and the rows completed by their
# conditional means (n x d x G).  NULL when the parameters give no
# densities.
tv_mixreg_hole_estep <- function(h, par, lab, w) {
  n <- nrow(h$u); d <- ncol(h$u); G <- length(par$pro)
  jt <- tv_mixreg_joint(par, h$p, h$q)
  if (is.null(jt) || any(!(par$pro > 0))) return(NULL)
  e <- .C("miss_terms", n, d, G, h$u, jt$mean, as.double(jt$precision), 0L, rep(1, G),
          rep(tv_eta_floor, G), logf = double(n * G), maha = double(n * G), v = double(n * G),
          fill = double(n * d * G), NAOK = TRUE, PACKAGE = "tavolin")
  post <- tv_mixreg_posterior(par$pro, matrix(e$logf, n, G), lab)
  list(z = post$z, loglik = sum(w * post$rowlik), fill = array(e$fill, c(n, d, G)))
}

# One E-step of the EM at parameters `par` with the expected sums of the
# next M-step, part by part of h$parts (rows with a response, rows
# without): the engine's E-step of the rows' joint normal components from
# their observed coordinates (no smoothing; labelled rows reset), its
# posteriors z (n x G, rows in h's order), the monitored log-likelihood and
# each part's expected sums (memberships times the weights w) about the
# joint means, in the layout of part_gauss_mstep.  NULL when the parameters
# give no densities.
tv_mixreg_hole_step <- function(h, par, lab, w) {
  n <- nrow(h$u); d <- ncol(h$u); G <- length(par$pro)
  jt <- tv_mixreg_joint(par, h$p, h$q)
  if (is.null(jt) || any(!(par$pro > 0))) return(NULL)
  z <- matrix(0, n, G)
  loglik <- 0
  len <- G + G * d + G * d * d
  prec <- as.double(jt$precision)
  sums <- lapply(h$parts, function(a) {
    k <- length(a$rows)
    o <- .C("miss_gauss_step_weighted", k, d, G, a$u,
            if (is.null(lab)) integer(k) else as.integer(lab[a$rows]), as.double(par$pro),
            jt$mean, prec, as.double(w[a$rows]), 0L, z = double(k * G), out = double(2L + G),
            sums = double(len), NAOK = TRUE, PACKAGE = "tavolin")
    z[a$rows, ] <<- o$z
    loglik <<- loglik + o$out[1L]
    o$sums
  })
  list(z = z, loglik = loglik, sums = sums, shift = jt$mean)
}

# The expected sums of the first M-step: the rows filled by column means,
# about those means, part by part of h$parts (memberships z times w).
tv_mixreg_filled_sums <- function(h, z, w) {
  d <- ncol(h$u); G <- ncol(z)
  shift <- matrix(colMeans(h$u, na.rm = TRUE), G, d, byrow = TRUE)
  shift[!is.finite(shift)] <- 0
  sums <- lapply(h$parts, function(a) {
    k <- length(a$rows)
    .C("miss_gauss_sums", k, d, G, a$filled, shift, as.double(diag(d)),
       as.double(z[a$rows, ]), as.double(w[a$rows]), shift,
       sums = double(G + G * d + G * d * d), NAOK = TRUE, PACKAGE = "tavolin")$sums
  })
  list(sums = sums, shift = shift)
}

# Each component's fitted values at rows of covariates X with missing
# values (k x q x G): the conditional expectation of the response given the
# covariates observed, E[y | x_obs, g] = b_g + B_g' E[x | x_obs, g], under
# the fit's joint normal components; the response itself is not read.
tv_mixreg_hole_fitted <- function(par, X, q) {
  k <- nrow(X)
  h <- tv_mixreg_holes(X, matrix(NA_real_, k, q))
  e <- tv_mixreg_hole_estep(h, par, NULL, rep(1, k))
  out <- array(NA_real_, c(k, q, length(par$pro)))
  if (!is.null(e)) out[h$ord, , ] <- e$fill[, h$p + seq_len(q), , drop = FALSE]
  out
}

# The M-step from expected sums `st` (tv_mixreg_hole_step or
# tv_mixreg_filled_sums): the covariates' means and covariances under
# `model` from the sums of every row (D the orientation the EVE and VVE
# structures carry from one M-step to the next), and each component's
# regression from the expected moments of the rows with a response.  Under
# the prior, `pv` holds its values on the covariates and `py` its
# inverse-Wishart on the error covariances (tv_mixreg_hole_prior).
tv_mixreg_hole_mstep <- function(h, st, wtot, model, D, control, pv = NULL, py = NULL) {
  p <- h$p; q <- h$q; d <- p + q; G <- nrow(st$shift)
  xs <- seq_len(p); ys <- p + seq_len(q)
  part <- function(v) list(ng = v[seq_len(G)], sx = matrix(v[G + seq_len(G * d)], d, G),
                           S = array(v[G + G * d + seq_len(G * d * d)], c(d, d, G)))
  parts <- lapply(st$sums, part)
  ng <- Reduce(`+`, lapply(parts, `[[`, "ng"))
  if (any(!(ng > 0))) return(NULL)
  sx <- Reduce(`+`, lapply(parts, function(a) a$sx[xs, , drop = FALSE]))
  S <- Reduce(`+`, lapply(parts, function(a) a$S[xs, xs, , drop = FALSE]))
  # The regressions read the rows with a response (the first part).
  r <- if (h$response[h$parts[[1L]]$rows[1L]]) parts[[1L]]
  if (is.null(r)) return(NULL)
  beta <- array(0, c(p + 1L, q, G)); sigma_y <- array(0, c(q, q, G))
  for (g in seq_len(G)) {
    t0 <- r$ng[g]
    if (!(t0 > 0)) return(NULL)
    mu <- r$sx[, g] / t0
    e <- mu - st$shift[g, ]
    V <- matrix(r$S[, , g], d) - t0 * tcrossprod(e)
    B <- tryCatch(solve(V[xs, xs, drop = FALSE], V[xs, ys, drop = FALSE]),
                  error = function(e) NULL)
    if (is.null(B) || !all(is.finite(B))) return(NULL)
    beta[, , g] <- rbind(mu[ys] - drop(crossprod(B, mu[xs])), B)
    E <- V[ys, ys, drop = FALSE] - V[ys, xs, drop = FALSE] %*% B
    sigma_y[, , g] <- if (is.null(py)) E / t0 else tv_prior_error_mode(E, t0, py)
  }
  ms <- .C("part_gauss_mstep_prior", as.integer(p), as.integer(G), as.double(wtot),
           c(ng, sx, S), st$shift[, xs, drop = FALSE], control$inner_tol, control$inner_maxit,
           model, D = D, mean = double(G * p), sigma = double(G * p * p),
           precision = double(G * p * p), logdet = double(G), pro = double(G),
           as.integer(!is.null(pv)), as.double(if (is.null(pv)) 0 else pv), NAOK = TRUE,
           PACKAGE = "tavolin")
  if (!all(is.finite(ms$sigma))) return(NULL)
  list(pro = ms$pro, mean = t(matrix(ms$mean, G, p)), sigma = array(ms$sigma, c(p, p, G)),
       coefficients = beta, sigma_y = sigma_y, D = ms$D)
}

# The EM of one cell from memberships z (rows in the design's order), at
# most itmax M-steps, stopping by the engine's Aitken test at eps (G = 1
# iterates too).  Each iteration is one pass of the engine over the rows
# (tv_mixreg_hole_step): the E-step and the expected sums of the next
# M-step.  Returns parameters, log-likelihood, iterations, the memberships
# in the design's order and the log-likelihood of every iteration
# (`trace`).
tv_mixreg_hole_em <- function(h, z, model, lab, w, control, eps, itmax, prior = NULL) {
  ord <- h$ord
  n <- nrow(h$u); G <- ncol(z); p <- h$p
  lo <- if (!is.null(lab)) lab[ord]
  wo <- w[ord]
  wtot <- sum(w)
  D <- diag(p)
  par <- tv_mixreg_hole_mstep(h, tv_mixreg_filled_sums(h, z[ord, , drop = FALSE], wo), wtot,
                              model, D, control, pv = prior$x, py = prior$y)
  trace <- numeric(0)
  it <- 1L
  hist <- c(0, 0, 0)
  e <- NULL
  repeat {
    if (is.null(par)) break
    D <- par$D
    e <- tv_mixreg_hole_step(h, par, lo, wo)
    if (is.null(e)) break
    trace <- c(trace, e$loglik)
    hist <- tv_missing_stop(it, max(1L, as.integer(itmax)), hist, e$loglik, eps)
    if (isTRUE(attr(hist, "stop"))) break
    nxt <- tv_mixreg_hole_mstep(h, e, wtot, model, D, control, pv = prior$x, py = prior$y)
    it <- it + 1L
    if (is.null(nxt)) { par <- NULL; break }
    par <- nxt
  }
  z <- matrix(NA_real_, n, G)
  if (!is.null(e)) z[ord, ] <- e$z
  if (!is.null(par)) par$D <- NULL
  list(parameters = par, loglik = if (is.null(par) || is.null(e)) NA_real_ else e$loglik,
       iterations = it, z = z, trace = trace)
}

# One cell of the search with missing values (normal cells of modelled
# covariates), from the start st$z, with the results of tv_mixreg_cell.
tv_mixreg_hole_cell <- function(des, cell, st, lab, control) {
  h <- des$holes
  n <- nrow(h$u)
  w <- des$weights %||% rep(1, n)
  n_eff <- sum(w)
  if (cell$df >= n_eff && is.null(des$prior))
    return(list(status = "too many parameters", df = cell$df))
  eps <- control$rel_tol * (des$scale %||% tv_mixreg_scale(des))
  r <- tv_mixreg_hole_em(h, st$z, cell$model, lab, w, control, eps, control$itmax,
                         if (!is.null(des$prior)) tv_mixreg_hole_prior(des, cell$G))
  par <- r$parameters
  G <- cell$G
  normal <- list(x = rep(FALSE, G), y = rep(FALSE, G))
  status <- if (is.null(par)) "singular"
            else tv_mixreg_status(r, par, list(X = h$X, y = h$y), control, n)
  bic <- tv_bic(r$loglik, cell$df, n_eff)
  list(status = status, loglik = r$loglik, df = cell$df, iterations = r$iterations,
       converged = status == "converged", parameters = if (status != "singular") par,
       bic = bic, icl = bic + if (all(is.finite(r$z))) tv_entropy_term(r$z, w = des$weights)
                              else NA_real_,
       normal = normal)
}

# Posteriors and log-likelihood of a fit's parameters on the design's rows
# (in its order), from each row's observed coordinates.
tv_mixreg_hole_posterior <- function(des, par, lab) {
  h <- des$holes
  n <- nrow(h$u)
  e <- tv_mixreg_hole_estep(h, par, if (!is.null(lab)) lab[h$ord],
                            (des$weights %||% rep(1, n))[h$ord])
  z <- matrix(NA_real_, n, length(par$pro))
  if (!is.null(e)) z[h$ord, ] <- e$z
  list(z = z, loglik = if (is.null(e)) NA_real_ else e$loglik)
}

# The posteriors of a design's rows under parameters `par`: from the
# observed coordinates when the design has missing values.
tv_mixreg_rows_z <- function(des, par, lab) {
  if (!is.null(des$holes)) return(tv_mixreg_hole_posterior(des, par, lab)$z)
  tm <- tv_mixreg_terms(par, des$X, des$y)
  tv_mixreg_posterior(par$pro, tm$logx + tm$logy, lab)$z
}

# What tv_mixreg() fits with missing = "em": modelled covariates, normal
# errors and normal parts.  Rows with every value missing are an
# error naming them, as are wholly missing columns.  Returns the design
# with `holes` (tv_mixreg_holes), or as it was when nothing is missing.
tv_mixreg_missing_design <- function(des, family, contamination, call) {
  X <- des$X; y <- des$y
  if (!anyNA(X) && !anyNA(y)) return(des)
  if (des$covariates != "modelled")
    tv_fail(call, "missing = \"em\" fits missing values through the covariates' ",
            "distribution: use `covariates = \"modelled\"`, or missing = \"omit\"")
  if (family != "gaussian")
    tv_fail(call, "missing = \"em\" is for normal errors: with `family = ", family,
            "()` use missing = \"omit\"")
  if (any(contamination != "none"))
    tv_fail(call, "missing = \"em\" fits normal parts only: use `contamination = \"none\"`, ",
            "or missing = \"omit\"")
  u <- cbind(X, y)
  empty <- which(rowSums(!is.na(u)) == 0L)
  if (length(empty))
    tv_fail(call, "`data` has ", length(empty), " row", if (length(empty) > 1L) "s",
            " with every variable of the model missing (row", if (length(empty) > 1L) "s",
            " ", tv_missing_list(empty), "); they carry no information: remove them")
  # (Wholly missing variables were refused with the model frame.)
  des$holes <- TRUE
  des$missing <- list(method = "em", values = sum(is.na(u)),
                      rows = sum(!stats::complete.cases(u)), n = nrow(u))
  des
}

# The design the starts and the scale of the stopping rule see: the
# missing values replaced by their columns' means.
tv_mixreg_filled <- function(des) {
  if (is.null(des$holes)) return(des)
  des$X <- des$holes$X
  des$y <- des$holes$y
  des$holes <- NULL
  des
}

# Predictions at rows with missing values, for a fit of modelled covariates
# with normal parts and errors: each row from its observed values.  The
# posteriors and classes read the observed covariates and responses; the
# response is predicted from the observed covariates alone, as
# sum_g p(g | x_obs) E[y | x_obs, g] (components: each E[y | x_obs, g]).
# Rows with nothing observed get NA.  Arguments as predict.tv_mixreg has
# them (`lab` the known classes of the fit's own rows, `rows` their names).
tv_mixreg_predict_holes <- function(object, X, y, offset, type, components, lab, rows) {
  n <- nrow(X); G <- object$G; q <- object$q; p <- ncol(X)
  par <- object$parameters
  comp <- tv_mixreg_component_names(G, object$label_levels)
  yy <- if (is.null(y) || type == "response") matrix(NA_real_, n, q) else y - offset
  ok <- (rowSums(!is.na(X)) > 0L | rowSums(!is.na(yy)) > 0L) & !is.na(offset)
  h <- tv_mixreg_holes(X[ok, , drop = FALSE], yy[ok, , drop = FALSE])
  m <- sum(ok)
  e <- tv_mixreg_hole_estep(h, par, if (!is.null(lab)) lab[ok][h$ord], rep(1, m))
  if (is.null(e)) tv_fail(sys.call(-1), "the fit's covariances give no densities")
  z <- matrix(NA_real_, n, G, dimnames = list(rows, comp))
  z[which(ok)[h$ord], ] <- e$z
  if (type == "posterior") return(z)
  if (type == "class") {
    out <- rep(NA_integer_, n)
    out[ok] <- max.col(z[ok, , drop = FALSE], ties.method = "first")
    if (!is.null(object$label_levels)) out <- factor(comp[out], levels = comp)
    return(out)
  }
  if (type == "outlier") {
    out <- matrix(NA_real_, n, 2L, dimnames = list(rows, c("x", "y")))
    out[ok, "x"] <- 0
    if (!is.null(y)) out[ok & stats::complete.cases(y), "y"] <- 0
    return(out)
  }
  fit <- array(NA_real_, c(n, q, G), list(rows, colnames(object$y), comp))
  fit[which(ok)[h$ord], , ] <- e$fill[, p + seq_len(q), , drop = FALSE]
  fit <- fit + offset
  if (isTRUE(components)) return(if (q == 1L) matrix(fit, n, G, dimnames = list(rows, comp)) else fit)
  out <- matrix(0, n, q, dimnames = list(rows, colnames(object$y)))
  for (g in seq_len(G)) out <- out + z[, g] * matrix(fit[, , g], n, q)
  if (q == 1L) stats::setNames(out[, 1L], rows) else out
}

# The prior's values with missing values, for G components: on the
# covariates from the (weighted) means of their observed values and their
# covariances over the rows where both are observed; on the error
# covariances from the one-component regression of the complete rows.
tv_mixreg_hole_prior <- function(des, G) {
  X <- des$X; y <- des$y
  n <- nrow(X); p <- ncol(X)
  w <- des$weights %||% rep(1, n)
  o <- !is.na(X)
  m <- vapply(seq_len(p), function(a) sum((w * X[, a])[o[, a]]) / sum(w[o[, a]]), 0)
  S <- matrix(0, p, p)
  for (a in seq_len(p)) for (b in seq_len(a)) {
    k <- o[, a] & o[, b]
    wk <- w[k]
    S[a, b] <- S[b, a] <- sum(wk * (X[k, a] - m[a]) * (X[k, b] - m[b])) / (sum(wk) - 1)
  }
  cc <- stats::complete.cases(X, y)
  full <- if (sum(w[cc] > 0) > p + 1L)
    list(X = X[cc, , drop = FALSE], y = y[cc, , drop = FALSE], weights = w[cc])
  else list(X = des$holes$X, y = des$holes$y, weights = w)
  list(x = tv_prior_values_of(des$prior, m, S, G, list(center = 0, scale = 1)),
       y = tv_mixreg_prior_y(full, G))
}
