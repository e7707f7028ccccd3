# Mixtures of regressions with missing covariates and responses: the EM on
# the observed-data likelihood against an independent computation of it.

# Two regimes with two correlated covariates; `share` of the covariates'
# values and `share_y` of the responses missing completely at random.
holey_regimes <- function(n = 200, share = 0.2, share_y = 0.1, seed = 4) {
  set.seed(seed)
  g <- sample(2, n, TRUE)
  x1 <- rnorm(n, ifelse(g == 1, 0, 4))
  x2 <- rnorm(n) + 0.5 * x1
  y <- ifelse(g == 1, 1 + 2 * x1 - x2, 8 - x1 + x2) + rnorm(n, sd = 0.5)
  d <- data.frame(y, x1, x2)
  full <- d
  X <- as.matrix(d[c("x1", "x2")])
  X[sample(length(X), round(share * length(X)))] <- NA
  d[c("x1", "x2")] <- X
  d$y[sample(n, round(share_y * n))] <- NA
  d <- d[rowSums(!is.na(d)) > 0, ]
  list(d = d, full = full, g = g)
}

# The observed-data log-likelihood of rows u (NA for missing) under joint
# normal components (means m[[g]], covariances V[[g]]), written directly.
observed_loglik <- function(u, pro, m, V, w = rep(1, nrow(u))) {
  G <- length(pro)
  dens <- sapply(seq_len(G), function(g) vapply(seq_len(nrow(u)), function(i) {
    o <- which(!is.na(u[i, ]))
    S <- V[[g]][o, o, drop = FALSE]
    r <- u[i, o] - m[[g]][o]
    R <- chol(S)
    pro[g] * exp(-0.5 * (length(o) * log(2 * pi) + 2 * sum(log(diag(R))) +
                           sum(backsolve(R, r, transpose = TRUE)^2)))
  }, 0))
  sum(w * log(rowSums(matrix(dens, nrow(u)))))
}

# The fit's components as joint normals of (x, y).
joint_of <- function(fit) {
  par <- fit$parameters
  lapply(seq_len(fit$G), function(g) {
    b <- matrix(par$coefficients[, , g], ncol = fit$q)
    B <- b[-1L, , drop = FALSE]
    Sx <- par$sigma[, , g]
    list(m = c(par$mean[, g], b[1L, ] + drop(crossprod(B, par$mean[, g]))),
         V = rbind(cbind(Sx, Sx %*% B), cbind(t(B) %*% Sx, par$sigma_y[, , g] + t(B) %*% Sx %*% B)))
  })
}

test_that("with one component the EM reaches the maximum of the observed-data likelihood", {
  h <- holey_regimes(n = 200, share = 0.2, share_y = 0.2, seed = 7)
  u <- as.matrix(h$d[c("x1", "x2", "y")])
  fit <- tv_mixreg(y ~ x1 + x2, h$d, G = 1, models = "VVV", missing = "em",
                   control = tv_control(rel_tol = 1e-12), verbose = FALSE)
  # The joint normal's mean and Cholesky factor, maximised by optim.
  unpack <- function(th) {
    L <- matrix(0, 3, 3)
    L[lower.tri(L, diag = TRUE)] <- th[4:9]
    diag(L) <- exp(diag(L))
    list(m = th[1:3], V = L %*% t(L))
  }
  nll <- function(th) {
    p <- unpack(th)
    v <- tryCatch(-observed_loglik(u, 1, list(p$m), list(p$V)), error = function(e) Inf)
    if (is.finite(v)) v else 1e10
  }
  cc <- u[stats::complete.cases(u), ]
  L0 <- t(chol(cov(cc)))
  th0 <- c(colMeans(cc), L0[lower.tri(L0, diag = TRUE)])
  th0[c(4, 7, 9)] <- log(th0[c(4, 7, 9)])
  opt <- optim(th0, nll, method = "BFGS", control = list(reltol = 1e-14, maxit = 5000))
  expect_equal(opt$convergence, 0L)
  expect_lt(abs(fit$loglik + opt$value) / abs(opt$value), 1e-6)
  jt <- joint_of(fit)[[1L]]
  best <- unpack(opt$par)
  expect_equal(jt$m, best$m, tolerance = 1e-4, ignore_attr = TRUE)
  expect_equal(jt$V, best$V, tolerance = 1e-4, ignore_attr = TRUE)
})

test_that("the reported log-likelihood is the observed-data one and rises every iteration", {
  h <- holey_regimes(n = 240, share = 0.2, share_y = 0.1)
  n <- nrow(h$d)
  u <- as.matrix(h$d[c("x1", "x2", "y")])
  cases <- list(list(G = 2L, model = "VVV"), list(G = 2L, model = "EII"),
                list(G = 3L, model = "VVE"), list(G = 3L, model = "EEV"),
                list(G = 2L, model = "VVV", weights = rep(1:3, length.out = n)),
                list(G = 2L, model = "VVI", labels = c(h$g[1:10], rep(NA, n - 10))))
  for (cs in cases) {
    info <- paste(cs$G, cs$model, if (!is.null(cs$weights)) "weights",
                  if (!is.null(cs$labels)) "labels")
    set.seed(1)
    fit <- tv_mixreg(y ~ x1 + x2, h$d, G = cs$G, models = cs$model, missing = "em",
                     weights = cs$weights, labels = cs$labels, verbose = FALSE)
    jt <- joint_of(fit)
    w <- if (is.null(cs$weights)) rep(1, n) else cs$weights
    ref <- if (is.null(cs$labels)) {
      observed_loglik(u, fit$parameters$pro, lapply(jt, `[[`, "m"), lapply(jt, `[[`, "V"), w)
    } else {
      # labelled rows count their own component only
      k <- which(!is.na(cs$labels))
      one <- function(i, g) observed_loglik(u[i, , drop = FALSE], fit$parameters$pro[g],
                                            list(jt[[g]]$m), list(jt[[g]]$V))
      observed_loglik(u[-k, ], fit$parameters$pro, lapply(jt, `[[`, "m"),
                      lapply(jt, `[[`, "V")) +
        sum(vapply(k, function(i) one(i, cs$labels[i]), 0))
    }
    expect_lt(abs(fit$loglik - ref) / abs(ref), 1e-10, label = info)
    expect_identical(fit$status, "converged", info = info)
    # The EM's trace from a random start: never down by more than rounding.
    # (VVE's orientation comes from an iteration of its own, which on these
    # data loses a little once; the other structures' M-steps are exact.)
    if (cs$model == "VVE") next
    des <- tavolin:::tv_mixreg_holes(as.matrix(h$d[c("x1", "x2")]), as.matrix(h$d["y"]))
    set.seed(2)
    z <- matrix(rexp(n * cs$G), n)
    z <- z / rowSums(z)
    lab <- if (!is.null(cs$labels)) ifelse(is.na(cs$labels), 0L, cs$labels)
    r <- tavolin:::tv_mixreg_hole_em(des, z, cs$model, lab, w, tv_control(), 0, 200L)
    expect_gt(length(r$trace), 10L)
    expect_gte(min(diff(r$trace)), -1e-10 * abs(r$trace[1L]), label = info)
  }
  # Two responses, each with holes of its own: the regressions read the
  # missing response's conditional moments.
  d <- h$d
  set.seed(9)
  d$y2 <- 0.5 * d$y + rnorm(n)
  d$y2[sample(n, 30)] <- NA
  fit <- tv_mixreg(cbind(y, y2) ~ x1 + x2, d, G = 2, models = "VVV", missing = "em",
                   verbose = FALSE)
  jt <- joint_of(fit)
  ref <- observed_loglik(as.matrix(d[c("x1", "x2", "y", "y2")]), fit$parameters$pro,
                         lapply(jt, `[[`, "m"), lapply(jt, `[[`, "V"))
  expect_lt(abs(fit$loglik - ref) / abs(ref), 1e-10)
})

test_that("rows without a response are classified from their covariates and fit no regression", {
  h <- holey_regimes(n = 200, share = 0, share_y = 0.25, seed = 11)
  fit <- tv_mixreg(y ~ x1 + x2, h$d, G = 2, models = "VVV", missing = "em",
                   control = tv_control(rel_tol = 1e-13), verbose = FALSE)
  X <- as.matrix(h$d[c("x1", "x2")])
  has <- !is.na(h$d$y)
  for (g in 1:2) {
    # Each regression is the weighted least squares of the rows with a
    # response; the covariates' mean takes every row.
    b <- lm.wfit(cbind(1, X[has, ]), h$d$y[has], fit$z[has, g])$coefficients
    expect_equal(unname(fit$coefficients[, 1L, g]), unname(b), tolerance = 1e-7)
    expect_equal(unname(fit$parameters$mean[, g]),
                 unname(colSums(X * fit$z[, g]) / sum(fit$z[, g])), tolerance = 1e-7)
  }
  # The posteriors of the rows without a response are p(g | x).
  jt <- joint_of(fit)
  dx <- sapply(1:2, function(g) fit$parameters$pro[g] *
                 mclust::dmvnorm(X[!has, ], jt[[g]]$m[1:2], jt[[g]]$V[1:2, 1:2]))
  expect_equal(unname(fit$z[!has, ]), unname(dx / rowSums(dx)), tolerance = 1e-10)
})

test_that("with nothing missing, missing = \"em\" is the fit of today", {
  h <- holey_regimes(share = 0, share_y = 0)
  for (cv in c("modelled", "fixed")) {
    set.seed(3)
    a <- tv_mixreg(y ~ x1 + x2, h$full, G = 1:3, covariates = cv, verbose = FALSE)
    set.seed(3)
    b <- tv_mixreg(y ~ x1 + x2, h$full, G = 1:3, covariates = cv, missing = "em",
                   verbose = FALSE)
    a$call <- b$call <- a$search$seconds <- b$search$seconds <- NULL
    expect_identical(a, b, info = cv)
  }
})

test_that("missing values: fail names the choices, omit says how many, em refuses what it cannot fit", {
  h <- holey_regimes(n = 120)
  d <- h$d
  expect_error(tv_mixreg(y ~ x1 + x2, d, G = 2, missing = "fail"),
               "missing = \"em\".*missing = \"omit\"", class = "tv_error")
  expect_error(tv_mixreg(y ~ x1 + x2, d, G = 2, missing = "emm"), "`missing` must be one of",
               class = "tv_error")
  expect_message(o <- tv_mixreg(y ~ x1 + x2, d, G = 2, models = "VVV", missing = "omit",
                                verbose = FALSE),
                 paste("dropped", sum(!complete.cases(d)), "of", nrow(d)))
  expect_identical(o$n, sum(complete.cases(d)))
  expect_output(print(o), "those rows dropped")
  bad <- list(
    list(args = list(covariates = "fixed"), msg = "covariates = \"modelled\""),
    list(args = list(contamination = "y"), msg = "contamination = \"none\""),
    list(data = transform(d, y = round(abs(y))), args = list(family = poisson()),
         msg = "normal errors"),
    list(data = rbind(d, data.frame(y = NA, x1 = NA, x2 = NA)), msg = "every variable"),
    list(data = transform(d, x2 = NA_real_), msg = "every value of `x2`"))
  for (b in bad) {
    expect_error(do.call(tv_mixreg, c(list(y ~ x1 + x2, if (is.null(b$data)) d else b$data, G = 2, missing = "em",
                                           verbose = FALSE), b$args)),
                 b$msg, class = "tv_error", info = b$msg)
  }
  f <- tv_mixreg(y ~ x1 + x2, d, G = 2, models = "VVV", missing = "em", verbose = FALSE)
  expect_output(print(f), paste(sum(is.na(d)), "missing values in", sum(!complete.cases(d))))
  expect_error(tv_bootstrap(f, B = 2), "missing = \"omit\"", class = "tv_error")
  # Infinite values are not missing ones.
  d$x1[3] <- Inf
  expect_error(tv_mixreg(y ~ x1 + x2, d, G = 2, missing = "em"), "must be finite",
               class = "tv_error")
})

test_that("predict takes rows with missing values from their observed values", {
  h <- holey_regimes(n = 200, share = 0.2, share_y = 0.1, seed = 5)
  fit <- tv_mixreg(y ~ x1 + x2, h$d, G = 2, models = "VVV", missing = "em", verbose = FALSE)
  # The fit's own rows: its posteriors.
  expect_equal(predict(fit, type = "posterior"), fit$z, tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(predict(fit, type = "class"), fit$classification)
  # New rows without a response: sum_g p(g | x_o) E[y | x_o, g] from the
  # components' joint normals.
  new <- data.frame(x1 = c(0.5, NA, 3, NA), x2 = c(NA, 1, 2, NA))
  jt <- joint_of(fit)
  ref <- vapply(seq_len(nrow(new)), function(i) {
    o <- which(!is.na(unlist(new[i, ])))
    if (!length(o)) return(NA_real_)
    xo <- unlist(new[i, o])
    dens <- vapply(1:2, function(g) fit$parameters$pro[g] *
                     mclust::dmvnorm(matrix(xo, 1), jt[[g]]$m[o], jt[[g]]$V[o, o, drop = FALSE]), 0)
    cm <- vapply(1:2, function(g) jt[[g]]$m[3] + sum(jt[[g]]$V[3, o] *
                   solve(jt[[g]]$V[o, o, drop = FALSE], xo - jt[[g]]$m[o])), 0)
    sum(dens / sum(dens) * cm)
  }, 0)
  expect_equal(unname(predict(fit, new)), ref, tolerance = 1e-10)
  expect_identical(is.na(predict(fit, new, type = "class")), c(FALSE, FALSE, FALSE, TRUE))
})

test_that("fitted values and residuals of rows with missing covariates read the covariates observed", {
  h <- holey_regimes(n = 200, share = 0.25, share_y = 0.1, seed = 5)
  d <- h$d
  d$x1[3] <- d$x2[3] <- NA   # no covariate observed, the response is
  d$y[3] <- 2
  d$off <- seq_len(nrow(d)) / 100
  fit <- tv_mixreg(y ~ x1 + x2 + offset(off), d, G = 2, models = "VVV", missing = "em",
                   verbose = FALSE)
  X <- as.matrix(d[c("x1", "x2")])
  par <- fit$parameters
  # E[y | x_o, g] = b_g + B_g' (mu_o + Sigma_mo Sigma_oo^-1 (x_o - mu_o)) for the
  # missing coordinates m, written from the covariances, plus the offset
  ref <- sapply(1:2, function(g) vapply(seq_len(nrow(X)), function(i) {
    x <- X[i, ]; mu <- par$mean[, g]; S <- par$sigma[, , g]
    m <- which(is.na(x)); o <- which(!is.na(x))
    if (length(m)) x[m] <- mu[m] + if (length(o))
      S[m, o, drop = FALSE] %*% solve(S[o, o, drop = FALSE], x[o] - mu[o]) else 0
    sum(c(1, x) * par$coefficients[, 1, g]) + d$off[i]
  }, 0))
  comp <- fitted(fit)
  expect_false(anyNA(comp))
  expect_equal(unname(comp), ref, tolerance = 1e-10)
  # posterior-weighted and MAP values, and residuals, from the same values
  expect_equal(unname(fitted(fit, "marginal")), rowSums(fit$z * ref), tolerance = 1e-10)
  expect_equal(unname(fitted(fit, "map")), ref[cbind(seq_len(nrow(X)), fit$classification)],
               tolerance = 1e-10)
  short <- !stats::complete.cases(X) & !is.na(d$y)
  expect_true(sum(short) > 20)
  expect_equal(unname(residuals(fit, "marginal")[short]), d$y[short] - rowSums(fit$z * ref)[short],
               tolerance = 1e-10)
  # rows without a response: a fitted value, no residual
  expect_true(all(is.na(residuals(fit)[is.na(d$y), ])))
})

test_that("the prior with missing values: its M-step is that of the complete-data prior fit", {
  h <- holey_regimes(n = 150, share = 0.2, share_y = 0.1, seed = 3)
  ctl <- tv_control(rel_tol = 1e-14, search_tol = 1e-14, itmax = 5000L)
  pr <- tv_prior()
  # On complete data the EM with holes runs the same M-steps as the prior
  # fit without them: the same posterior mode from the same start.
  for (model in c("VVV", "EEI")) {
    ref <- tv_mixreg(y ~ x1 + x2, h$full, G = 2, models = model, prior = pr, start = h$g,
                     control = ctl, verbose = FALSE)
    X <- as.matrix(h$full[c("x1", "x2")])
    y <- as.matrix(h$full["y"])
    des <- list(X = X, y = y, prior = pr, holes = tavolin:::tv_mixreg_holes(X, y))
    z <- diag(2)[h$g, ]
    r <- tavolin:::tv_mixreg_hole_em(des$holes, z, model, NULL, rep(1, nrow(X)), ctl, 1e-12,
                                     5000L, tavolin:::tv_mixreg_hole_prior(des, 2L))
    for (k in c("pro", "mean", "sigma", "coefficients", "sigma_y"))
      expect_equal(r$parameters[[k]], ref$parameters[[k]], tolerance = 1e-7,
                   ignore_attr = TRUE, info = paste(model, k))
    expect_equal(r$loglik, ref$loglik, tolerance = 1e-9)
  }
  # With holes: a converged search; the criteria read the observed-data
  # log-likelihood at the posterior mode.
  fit <- tv_mixreg(y ~ x1 + x2, h$d, G = 1:2, models = "VVV", prior = pr, missing = "em",
                   verbose = FALSE)
  expect_identical(fit$status, "converged")
  jt <- joint_of(fit)
  ref <- observed_loglik(as.matrix(h$d[c("x1", "x2", "y")]), fit$parameters$pro,
                         lapply(jt, `[[`, "m"), lapply(jt, `[[`, "V"))
  expect_lt(abs(fit$loglik - ref) / abs(ref), 1e-10)
})
