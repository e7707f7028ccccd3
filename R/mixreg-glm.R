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
    b <- if (family == "poisson") exp(eta) else
      ifelse(eta > 0, eta + log1p(exp(-eta)), log1p(exp(eta)))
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
  q <- objective(eta)
  for (it in seq_len(maxit)) {
    mu <- if (family == "poisson") exp(eta) else stats::plogis(eta)
    v <- if (family == "poisson") mu else mu * (1 - mu)
    H <- crossprod(X1, X1 * (wm * v))
    R <- tryCatch(chol(H), error = function(e) NULL)
    if (is.null(R)) return(NULL)
    g <- crossprod(X1, wm * (y - mu))
    step <- drop(backsolve(R, backsolve(R, g, transpose = TRUE)))
    for (half in 0:30) {
      b1 <- beta + step
      eta1 <- drop(X1 %*% b1) + offset
      q1 <- objective(eta1)
      if (is.finite(q1) && q1 >= q - 1e-12 * abs(q)) break
      step <- step / 2
    }
    if (!is.finite(q1)) return(NULL)
    done <- abs(q1 - q) <= tol * (abs(q1) + 0.1)
    beta <- b1; eta <- eta1; q <- q1
    if (done) break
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

# The EM fit of a GLM mixture from memberships z: at most itmax iterations,
# stopping by the engine's Aitken test at eps.  Rows of known component
# (lab > 0) keep indicator memberships.
tv_glm_em <- function(des, z, model, lab, control, eps, itmax) {
  n <- nrow(des$y); G <- ncol(z); p <- ncol(des$X)
  X1 <- cbind(rep(1, n), des$X)
  modelled <- des$covariates == "modelled"
  off <- des$offset %||% rep(0, n)
  trials <- des$trials %||% rep(1, n)
  labelled <- if (!is.null(lab)) which(lab > 0L) else integer(0)
  beta <- vector("list", G)
  hist <- c(0, 0, 0)
  it <- 0L
  par <- NULL
  repeat {
    it <- it + 1L
    pro <- colSums(z) / n
    for (g in seq_len(G)) {
      b <- tv_glm_irls(des$family, X1, des$y[, 1L], trials, z[, g], off, beta[[g]])
      if (is.null(b)) return(list(status = "singular", iterations = it, loglik = NA_real_,
                                  parameters = par, z = z))
      beta[[g]] <- b
    }
    par <- list(pro = pro, coefficients = array(unlist(beta), c(p + 1L, 1L, G)),
                family = des$family)
    if (modelled) {
      ms <- tryCatch(tv_mstep(des$X, z, model, tol = control$inner_tol,
                              maxit = control$inner_maxit), error = function(e) NULL)
      if (is.null(ms)) return(list(status = "singular", iterations = it, loglik = NA_real_,
                                   parameters = par, z = z))
      par$mean <- t(ms$mean); par$sigma <- ms$sigma
    }
    tm <- tv_mixreg_terms(par, des$X, des$y, offset = des$offset, trials = des$trials)
    post <- tv_mixreg_posterior(pro, tm$logx + tm$logy, lab)
    z <- post$z
    hist <- c(post$loglik, hist[1:2])
    if (G == 1L || it >= itmax || tv_aitken_stop(hist, it, eps) || !is.finite(post$loglik))
      break
  }
  list(parameters = par, loglik = post$loglik, iterations = it, z = z)
}

# The fit of one cell of a GLM mixture: the EM from the start st$z, with
# the status of the result.
tv_glm_cell <- function(des, cell, st, lab, control) {
  n <- nrow(des$y)
  if (cell$df >= n) return(list(status = "too many parameters", df = cell$df))
  eps <- control$rel_tol * (des$scale %||% tv_mixreg_scale(des))
  r <- tv_glm_em(des, st$z, if (des$covariates == "modelled") cell$model else "VVV",
                 lab, control, eps, control$itmax)
  par <- r$parameters
  status <- r$status %||% {
    if (!is.finite(r$loglik)) "non-finite log-likelihood"
    else if (!all(vapply(par, function(v) !is.numeric(v) || all(is.finite(v)), TRUE)))
      "singular"
    else if (any(par$pro * n < ncol(des$X) + 1)) "singular"
    else if (!is.null(par$sigma) && tv_collapsed(par$sigma, des$X)) "singular"
    else if (r$iterations >= control$itmax) "iteration limit"
    else "converged"
  }
  bic <- tv_bic(r$loglik, cell$df, n)
  list(status = status, loglik = r$loglik, df = cell$df, iterations = r$iterations,
       converged = status == "converged", parameters = if (status != "singular") par,
       bic = bic, icl = bic + tv_entropy_term(r$z),
       normal = list(x = rep(FALSE, cell$G), y = rep(FALSE, cell$G)))
}

# Responses drawn from a GLM mixture's components `cls` at the means `mu`
# (n x G): counts, or proportions of the rows' trials.
tv_glm_draw <- function(family, mu, cls, trials) {
  m <- mu[cbind(seq_along(cls), cls)]
  if (family == "poisson") return(stats::rpois(length(cls), m))
  stats::rbinom(length(cls), trials, m) / trials
}
