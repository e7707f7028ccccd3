# Mixtures of generalised linear regressions: Poisson (log link) and
# binomial (logit link) responses, the covariates conditioned on or modelled
# by normal components under a covariance structure (cluster-weighted GLMs).
# Each EM iteration fits every component's GLM by iteratively reweighted least
# squares with the posteriors as weights.
#
# A GLM design (`des`) carries beside X and y:
#   family   "poisson" or "binomial"
#   y        n x 1: counts, or proportions of successes
#   trials   n binomial trials (NULL for Poisson)
#   offset   n values added to the linear predictor (NULL for none)

tv_glm_families <- c("gaussian", "poisson", "binomial")
tv_glm_links <- c(gaussian = "identity", poisson = "log", binomial = "logit")

# The family argument as one of tv_glm_families, its canonical link checked.
tv_mixreg_family <- function(family, call) {
  if (is.character(family) && length(family) == 1L) {
    f <- get0(family, envir = asNamespace("stats"), mode = "function")
    if (is.null(f) || !(family %in% tv_glm_families))
      tv_fail(call, "`family` must be gaussian(), poisson() or binomial(), not \"", family, "\"")
    family <- f
  }
  if (is.function(family)) family <- family()
  if (!inherits(family, "family"))
    tv_fail(call, "`family` must be gaussian(), poisson() or binomial()")
  if (!(family$family %in% tv_glm_families))
    tv_fail(call, "`family` must be gaussian(), poisson() or binomial(), not ", family$family, "()")
  if (family$link != tv_glm_links[[family$family]])
    tv_fail(call, "`family = ", family$family, "()` takes its canonical link \"",
            tv_glm_links[[family$family]], "\" only, not \"", family$link, "\"")
  family$family
}

# Counts, or successes and failures, as the GLM design's y and trials.
tv_glm_response <- function(y, family, call, what = "the response") {
  whole <- function(v) all(v >= 0 & v == round(v))
  if (family == "poisson") {
    if (ncol(y) != 1L || !whole(y))
      tv_fail(call, what, " of a Poisson mixture must be one column of counts ",
              "(whole numbers, at least 0)")
    return(list(y = y, trials = NULL))
  }
  if (ncol(y) == 1L) {
    if (!all(y %in% c(0, 1)))
      tv_fail(call, what, " of a binomial mixture must be 0/1 or cbind(successes, failures)")
    s <- y[, 1L]; m <- rep(1, nrow(y))
  } else if (ncol(y) == 2L) {
    if (!whole(y))
      tv_fail(call, what, " of a binomial mixture, cbind(successes, failures), must hold ",
              "whole numbers, at least 0")
    s <- y[, 1L]; m <- y[, 1L] + y[, 2L]
    if (any(m == 0))
      tv_fail(call, what, " has ", sum(m == 0), " row(s) with no trials; drop them")
  } else {
    tv_fail(call, what, " of a binomial mixture must be 0/1 or cbind(successes, failures)")
  }
  nm <- colnames(y)[1L]
  list(y = matrix(s / m, ncol = 1L, dimnames = list(NULL, nm)), trials = m)
}

# Per-row log-densities and means of one component's GLM at its linear
# predictor eta (offset included).
tv_glm_density <- function(family, eta, y, trials) {
  if (family == "poisson") {
    mu <- exp(eta)
    return(list(mu = mu, log = stats::dpois(y, mu, log = TRUE)))
  }
  mu <- stats::plogis(eta)
  list(mu = mu, log = stats::dbinom(round(y * trials), trials, mu, log = TRUE))
}

# One component's GLM by Newton's method (iteratively reweighted least
# squares for a canonical link) on the posterior-weighted log-likelihood,
# from `beta` (NULL: from the data, as glm() starts), halving a step that
# lowers it.  Returns the coefficients, or NULL when the weighted design is
# singular.
tv_glm_irls <- function(family, X1, y, trials, w, offset, beta = NULL,
                        tol = 1e-10, maxit = 50L) {
  m <- if (family == "binomial") trials else 1
  wm <- w * m
  # The weighted log-likelihood up to its constant (y eta - b(eta)).
  objective <- function(eta) {
    b <- if (family == "poisson") exp(eta) else pmax(eta, 0) + log1p(exp(-abs(eta)))
    sum(wm * (y * eta - b))
  }
  if (is.null(beta)) {
    mu0 <- if (family == "poisson") y + 0.1 else (m * y + 0.5) / (m + 1)
    eta0 <- if (family == "poisson") log(mu0) else stats::qlogis(mu0)
    v0 <- if (family == "poisson") mu0 else mu0 * (1 - mu0)
    beta <- tryCatch(stats::lm.wfit(X1, eta0 - offset, wm * v0)$coefficients,
                     error = function(e) NULL)
    if (is.null(beta) || !all(is.finite(beta))) return(NULL)
  }
  eta <- drop(X1 %*% beta) + offset
  q <- NULL
  size <- sum(wm) + 0.1
  for (it in seq_len(maxit)) {
    mu <- if (family == "poisson") exp(eta) else stats::plogis(eta)
    v <- if (family == "poisson") mu else mu * (1 - mu)
    H <- crossprod(X1, X1 * (wm * v))
    R <- tryCatch(chol(H), error = function(e) NULL)
    if (is.null(R)) return(NULL)
    g <- crossprod(X1, wm * (y - mu))
    step <- drop(backsolve(R, backsolve(R, g, transpose = TRUE)))
    # The Newton decrement bounds what the step can still gain: a tiny one
    # ends the fit with the step taken.
    if (!is.finite(sum(step))) return(NULL)
    if (sum(g * step) <= tol * size) return(beta + step)
    if (is.null(q)) q <- objective(eta)
    for (half in 0:30) {
      b1 <- beta + step
      eta1 <- drop(X1 %*% b1) + offset
      q1 <- objective(eta1)
      if (is.finite(q1) && q1 >= q - 1e-12 * abs(q)) break
      step <- step / 2
    }
    if (!is.finite(q1)) return(NULL)
    beta <- b1; eta <- eta1; q <- q1
  }
  beta
}

# Per-component terms of a GLM mixture's rows: log p(y | x, g) and the means
# (fitted values on the response scale) of each component.
tv_glm_terms <- function(par, X1, y, rows, offset, trials) {
  n <- nrow(X1); G <- length(par$pro)
  logy <- matrix(0, n, G)
  fitted <- array(0, c(n, 1L, G))
  off <- offset %||% 0
  for (g in seq_len(G)) {
    eta <- drop(X1 %*% par$coefficients[, 1L, g]) + off
    fitted[, 1L, g] <- if (par$family == "poisson") exp(eta) else stats::plogis(eta)
    if (length(rows)) {
      d <- tv_glm_density(par$family, eta[rows], y[rows, 1L], trials[rows])
      logy[rows, g] <- d$log
    }
  }
  list(logy = logy, fitted = fitted)
}

# The part of each row's log-density that does not depend on the
# parameters: -log(y!) for counts, log(m choose s) for s successes of m.
tv_glm_constant <- function(family, y, trials) {
  if (family == "poisson") return(-lgamma(y + 1))
  s <- round(y * trials)
  lchoose(trials, s)
}

# The log-densities of the rows at the linear predictors eta, from their
# constant part: y eta - exp(eta) for counts, s eta - m log(1 + exp(eta))
# for s successes of m (the canonical forms).
tv_glm_logdensity <- function(family, eta, y, trials, constant) {
  if (family == "poisson") return(y * eta - exp(eta) + constant)
  trials * (y * eta - (pmax(eta, 0) + log1p(exp(-abs(eta))))) + constant
}

# The EM fit of a GLM mixture from memberships z: at most itmax M-steps,
# stopping by the engine's Aitken test at eps.  Rows of known component
# (lab > 0) keep indicator memberships.  With `accelerate`, the iterations
# run in cycles of squared extrapolation (SQUAREM's third scheme): two EM
# steps, a step along their extrapolated path, one EM step from there kept
# when its log-likelihood is not below the second step's (else the second
# step is kept).  Every kept parameter set is an M-step's output, so it meets
# the structure's constraints.
tv_glm_em <- function(des, z, model, lab, control, eps, itmax, accelerate = FALSE) {
  n <- nrow(des$y); G <- ncol(z); p <- ncol(des$X)
  X1 <- cbind(rep(1, n), des$X)
  modelled <- des$covariates == "modelled"
  off <- des$offset %||% rep(0, n)
  trials <- des$trials %||% rep(1, n)
  y <- des$y[, 1L]
  constant <- if (!is.null(des$family)) tv_glm_constant(des$family, y, trials)
  # Weighted rows (des$weights) count w_i z_ig in every M-step and w_i in
  # the log-likelihood; normal errors (no des$family) take weighted least
  # squares in place of the GLMs.
  w <- des$weights %||% rep(1, n)
  gaussian <- is.null(des$family)
  pv <- if (modelled && !is.null(des$prior)) tv_mixreg_prior_values(des, G)
  py <- if (gaussian && !is.null(des$prior)) tv_mixreg_prior_y(des, G)
  it <- 0L
  # The M-step from memberships z, each GLM from the coefficients of `from`.
  mstep <- function(z, from = NULL) {
    it <<- it + 1L
    zw <- z * w
    if (gaussian) {
      par <- tv_mixreg_wls(X1, des$y, zw, py)
      if (is.null(par)) return(NULL)
    } else {
      beta <- vector("list", G)
      for (g in seq_len(G)) {
        b <- tv_glm_irls(des$family, X1, y, trials, zw[, g], off,
                         if (!is.null(from)) from$coefficients[, 1L, g])
        if (is.null(b)) return(NULL)
        beta[[g]] <- b
      }
      par <- list(coefficients = array(unlist(beta), c(p + 1L, 1L, G)), family = des$family)
    }
    par$pro <- colSums(zw) / sum(w)
    if (modelled) {
      ms <- tv_mixreg_xstep(des$X, zw, model, pv, control)
      if (is.null(ms)) return(NULL)
      par$mean <- ms$mean; par$sigma <- ms$sigma
    } else {
      # held empty, so that `par$sigma` never matches `sigma_y` partially
      par <- c(par, list(mean = NULL, sigma = NULL))
    }
    par
  }
  # The posteriors and log-likelihood of a parameter set.
  estep <- function(par) {
    l <- matrix(0, n, G)
    for (g in seq_len(G)) {
      l[, g] <- if (gaussian)
        tv_log_part(des$y, X1 %*% matrix(par$coefficients[, , g], p + 1L),
                    matrix(par$sigma_y[, , g], ncol(des$y)))$log
      else tv_glm_logdensity(des$family, drop(X1 %*% par$coefficients[, 1L, g]) + off,
                             y, trials, constant)
      if (modelled)
        l[, g] <- l[, g] + tv_log_part(des$X, par$mean[, g], matrix(par$sigma[, , g], p))$log
    }
    if (any(!is.finite(par$pro)) || any(par$pro <= 0)) return(list(loglik = -Inf))
    post <- tv_mixreg_posterior(par$pro, l, lab)
    post$loglik <- sum(w * post$rowlik)
    post
  }
  flat <- function(par) c(par$coefficients, par$sigma_y, par$pro, par$mean, par$sigma)
  shape <- function(v, like) {
    k <- 0L
    for (nm in c("coefficients", "sigma_y", "pro", "mean", "sigma")) {
      if (is.null(like[[nm]])) next
      len <- length(like[[nm]])
      like[[nm]][] <- v[k + seq_len(len)]
      k <- k + len
    }
    like
  }
  failed <- function(par) list(status = "singular", iterations = it, loglik = NA_real_,
                               parameters = par, z = z)
  par <- mstep(z)
  if (is.null(par)) return(failed(NULL))
  post <- estep(par)
  hist <- c(post$loglik, 0, 0)
  j <- 1L
  while (G > 1L && is.finite(post$loglik) && it < itmax &&
         !tv_aitken_stop(hist, j, eps)) {
    p1 <- mstep(post$z, par)
    if (is.null(p1)) return(failed(par))
    e1 <- estep(p1)
    if (accelerate && it + 2L <= itmax && is.finite(e1$loglik)) {
      p2 <- mstep(e1$z, p1)
      if (is.null(p2)) return(failed(p1))
      e2 <- estep(p2)
      r <- flat(p1) - flat(par)
      v <- flat(p2) - 2 * flat(p1) + flat(par)
      alpha <- -sqrt(sum(r^2) / max(sum(v^2), .Machine$double.xmin))
      p1 <- p2; e1 <- e2
      if (is.finite(alpha) && alpha < -1) {
        pe <- shape(flat(par) - 2 * alpha * r + alpha^2 * v, par)
        ee <- estep(pe)
        if (is.finite(ee$loglik)) {
          p3 <- mstep(ee$z, pe)
          e3 <- if (!is.null(p3)) estep(p3)
          if (!is.null(p3) && is.finite(e3$loglik) && e3$loglik >= e2$loglik) {
            p1 <- p3; e1 <- e3
          }
        }
      }
    }
    par <- p1; post <- e1
    j <- j + 1L
    hist <- c(post$loglik, hist[1:2])
  }
  list(parameters = par, loglik = post$loglik, iterations = it, z = post$z)
}

# The fit of one cell of a GLM mixture: the EM from the start st$z and from
# the other promising starts st$others, the best log-likelihood kept, with
# the status of the result.
tv_glm_cell <- function(des, cell, st, lab, control) {
  # Weighted rows count their weight: n is the total.
  n <- if (is.null(des$weights)) nrow(des$y) else sum(des$weights)
  if (cell$df >= n && is.null(des$prior)) return(list(status = "too many parameters", df = cell$df))
  eps <- control$rel_tol * (des$scale %||% tv_mixreg_scale(des))
  model <- if (des$covariates == "modelled") cell$model else "VVV"
  r <- NULL
  spent <- 0L
  for (z in c(list(st$z), st$others)) {
    f <- tv_glm_em(des, z, model, lab, control, eps, control$itmax, accelerate = TRUE)
    spent <- spent + f$iterations
    if (is.null(r) || (is.finite(f$loglik) && !isTRUE(f$loglik <= r$loglik))) r <- f
  }
  par <- r$parameters
  status <- r$status %||% {
    if (!is.finite(r$loglik)) "non-finite log-likelihood"
    else if (!all(vapply(par, function(v) !is.numeric(v) || all(is.finite(v)), TRUE)))
      "singular"
    else if (any(par$pro * n < ncol(des$X) + 1)) "singular"
    else if (!is.null(par$sigma) && tv_collapsed(par$sigma, des$X)) "singular"
    else if (!is.null(par$sigma_y) && tv_collapsed(par$sigma_y, des$y)) "singular"
    else if (r$iterations >= control$itmax) "iteration limit"
    else "converged"
  }
  bic <- tv_bic(r$loglik, cell$df, n)
  list(status = status, loglik = r$loglik, df = cell$df, iterations = spent,
       converged = status == "converged", parameters = if (status != "singular") par,
       bic = bic, icl = bic + tv_entropy_term(r$z, w = des$weights),
       normal = list(x = rep(FALSE, cell$G), y = rep(FALSE, cell$G)))
}

# Responses drawn from a GLM mixture's components `cls` at the means `mu`
# (n x G): counts, or proportions of the rows' trials.
tv_glm_draw <- function(family, mu, cls, trials) {
  m <- mu[cbind(seq_along(cls), cls)]
  if (family == "poisson") return(stats::rpois(length(cls), m))
  stats::rbinom(length(cls), trials, m) / trials
}

# The search's cells stop at the search's tolerance; those whose criterion
# is within ten times that tolerance of the best (in criterion units, as
# tv_cluster() continues its own) continue from their posteriors to the
# final tolerance.
tv_glm_refine <- function(des, cells, results, lab, control, coarse, criterion) {
  eps <- coarse$rel_tol * des$scale
  if (control$rel_tol >= coarse$rel_tol) return(results)
  key <- tolower(criterion)
  score <- vapply(results, function(r)
    if (r$status %in% c("converged", "iteration limit") && is.finite(r[[key]] %||% NA))
      r[[key]] else Inf, 0)
  if (!any(is.finite(score))) return(results)
  for (i in which(is.finite(score) & score <= min(score) + tv_glm_reach * eps)) {
    r0 <- results[[i]]
    tm <- tv_mixreg_terms(r0$parameters, des$X, des$y, offset = des$offset,
                          trials = des$trials)
    z <- tv_mixreg_posterior(r0$parameters$pro, tm$logx + tm$logy, lab)$z
    t0 <- proc.time()[["elapsed"]]
    r <- tv_glm_cell(des, cells[i, , drop = FALSE], list(z = z), lab, control)
    if (!is.finite(r$loglik %||% NA)) {
      results[[i]]$iterations <- r0$iterations + (r$iterations %||% 0L)
      next
    }
    r$iterations <- r$iterations + r0$iterations
    r$seconds <- r0$seconds + proc.time()[["elapsed"]] - t0
    results[[i]] <- tv_search_scores(r, nrow(des$y))
  }
  results
}

# How far behind the best criterion (in search tolerances) a GLM cell still
# continues to the final tolerance.
tv_glm_reach <- Inf
