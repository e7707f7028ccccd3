# Missing values in tv_cluster: the EM on the observed-data likelihood
# against independent computations, the modes of `missing`, prediction and
# imputation of incomplete rows.

holes <- function(x, share, seed) {
  set.seed(seed)
  x[sample(length(x), round(share * length(x)))] <- NA
  x[rowSums(!is.na(x)) > 0, , drop = FALSE]
}

# sum_i log sum_g pi_g N(x_io; mu_go, Sigma_goo), from mclust's densities of
# each row's observed margin
observed_loglik <- function(x, par) {
  sum(vapply(seq_len(nrow(x)), function(i) {
    o <- !is.na(x[i, ])
    log(sum(vapply(seq_along(par$pro), function(g)
      par$pro[g] * mclust::dmvnorm(x[i, o, drop = FALSE], par$mean[o, g],
                                   par$sigma[o, o, g, drop = FALSE][, , 1]), 0)))
  }, 0))
}

test_that("one component: the EM's maximum is the observed-data likelihood's maximum", {
  set.seed(11)
  S <- matrix(c(4, 1.5, 0.5, 0, 1.5, 2, 0.3, 0.2, 0.5, 0.3, 1, 0.4, 0, 0.2, 0.4, 3), 4)
  x <- holes(matrix(rnorm(800), 200) %*% chol(S) + rep(c(1, -2, 0, 5), each = 200), 0.2, 12)
  fit <- tv_cluster(x, G = 1, models = "VVV", missing = "em", verbose = FALSE,
                    control = tv_control(rel_tol = 1e-12))
  # direct maximisation over the mean and a Cholesky factor (log diagonal)
  d <- 4
  low <- lower.tri(diag(d), diag = TRUE)
  negll <- function(th) {
    mu <- th[1:d]
    L <- matrix(0, d, d)
    L[low] <- th[-(1:d)]
    diag(L) <- exp(diag(L))
    Sg <- L %*% t(L)
    -sum(vapply(seq_len(nrow(x)), function(i) {
      o <- which(!is.na(x[i, ]))
      R <- chol(Sg[o, o, drop = FALSE])
      r <- backsolve(R, x[i, o] - mu[o], transpose = TRUE)
      -0.5 * (length(o) * log(2 * pi) + sum(r^2)) - sum(log(diag(R)))
    }, 0))
  }
  L0 <- t(chol(stats::cov(x, use = "pairwise.complete.obs")))
  diag(L0) <- log(diag(L0))
  th <- c(colMeans(x, na.rm = TRUE), L0[low])
  for (k in 1:3) th <- stats::optim(th, negll, method = "BFGS",
                                    control = list(maxit = 2000, reltol = 1e-14))$par
  expect_equal(fit$loglik, -negll(th), tolerance = 1e-6)
  expect_gte(fit$loglik, -negll(th) - 1e-6 * abs(fit$loglik))
})

test_that("the reported log-likelihood is the observed-data one and rises at every iteration", {
  x <- holes(as.matrix(iris[, 1:4]), 0.2, 3)
  y <- holes(as.matrix(faithful), 0.15, 4)
  cases <- list(list(x, 3L, "VVV"), list(x, 2L, "EEE"), list(x, 3L, "VEV"),
                list(x, 3L, "EVE"), list(x, 2L, "VVI"), list(y, 2L, "VVV"))
  for (cs in cases) {
    xx <- cs[[1]]; G <- cs[[2]]; model <- cs[[3]]
    set.seed(1)
    fit <- tv_cluster(xx, G = G, models = model, missing = "em", verbose = FALSE)
    expect_equal(fit$loglik, observed_loglik(xx, fit$parameters), tolerance = 1e-10,
                 label = paste(model, G))
    sc <- tavolin:::tv_standardise_observed(xx)
    z0 <- tavolin:::tv_hard_z(stats::kmeans(tavolin:::tv_fill_columns(sc$x), G,
                                            nstart = 3)$cluster, G)
    run <- tavolin:::tv_loopU_missing(sc$x, z0, model, integer(nrow(xx)), 200L, 1e-10,
                                      tv_control())
    expect_true(all(diff(run$trace) >= -1e-9 * abs(run$trace[-1])), label = paste(model, G))
  }
  # known classes: their rows count log pi_k f_k(x_o), the others the mixture
  lab <- rep(NA, nrow(x)); lab[c(1:5, 60:64, 120:124)] <- rep(1:3, each = 5)
  set.seed(1)
  fit <- tv_cluster(x, G = 3, models = "VEV", labels = lab, missing = "em", verbose = FALSE)
  p <- fit$parameters
  known <- which(!is.na(lab))
  lk <- sum(vapply(known, function(i) {
    o <- !is.na(x[i, ]); k <- lab[i]
    log(p$pro[k] * mclust::dmvnorm(x[i, o, drop = FALSE], p$mean[o, k],
                                   p$sigma[o, o, k, drop = FALSE][, , 1]))
  }, 0))
  expect_equal(fit$loglik, lk + observed_loglik(x[-known, ], p), tolerance = 1e-10)
  expect_identical(fit$classification[known], as.integer(lab[known]))
})

test_that("on complete data the EM with holes runs the iterations of loopU and loopC", {
  x <- tavolin:::tv_standardise(as.matrix(mclust::banknote[, 2:7]))$x
  n <- nrow(x); ctl <- tv_control()
  for (cs in list(list(2L, "EEE"), list(3L, "VEE"), list(2L, "VVV"))) {
    G <- cs[[1]]; model <- cs[[2]]
    set.seed(G)
    z0 <- tavolin:::tv_hard_z(stats::kmeans(x, G, nstart = 5)$cluster, G)
    a <- tavolin:::tv_loopU(x, z0, model, integer(n), 200L, 1e-10, ctl)
    b <- tavolin:::tv_loopU_missing(x, z0, model, integer(n), 200L, 1e-10, ctl)
    expect_equal(b$loglik, a$loglik, tolerance = 1e-9, label = model)
    expect_equal(b$mean, a$mean, tolerance = 1e-6, label = model)
    v0 <- matrix(ctl$alpha_start, n, G)
    lower <- rep(ctl$alpha_lower, G)
    c1 <- tavolin:::tv_loopC(x, z0, model, integer(n), ctl, 1e-10, v0, rep(0.99, G),
                             rep(1.5, G), rep(FALSE, G))
    c2 <- tavolin:::tv_loopC_missing(x, z0, model, integer(n), ctl, 1e-10, v0, rep(0.99, G),
                                     rep(1.5, G), lower)
    expect_equal(c2$loglik, c1$loglik, tolerance = 1e-8, label = model)
    expect_equal(c2$eta, c1$eta, tolerance = 1e-4, label = model)
  }
  # the contaminated EM with rows' weights and the prior: iteration for
  # iteration loopC's (its first M-step from the same memberships)
  set.seed(2)
  w <- sample(0:3, n, TRUE)
  z0 <- tavolin:::tv_hard_z(stats::kmeans(x, 2L, nstart = 5)$cluster, 2L)
  v0 <- matrix(ctl$alpha_start, n, 2L)
  for (cs in list(list(w, NULL), list(NULL, tv_prior()), list(w, tv_prior(strength = 0.5)))) {
    info <- paste(if (!is.null(cs[[1]])) "weights", if (!is.null(cs[[2]])) "prior")
    ct <- tv_control(itmax = 25L)
    ct$weighting <- tavolin:::tv_weighting(cs[[1]], cs[[2]], x, 2L,
                                           list(center = 0, scale = 1))
    c1 <- tavolin:::tv_loopC(x, z0, "VVV", integer(n), ct, 1e-300, v0, rep(0.99, 2),
                             rep(1.5, 2), rep(FALSE, 2))
    c2 <- tavolin:::tv_loopC_missing(x, z0, "VVV", integer(n), ct, 1e-300, v0, rep(0.99, 2),
                                     rep(1.5, 2), rep(ctl$alpha_lower, 2), fill = colMeans(x))
    expect_identical(c2$iterations, 25L)
    expect_equal(c2$loglik, c1$loglik, tolerance = 1e-10, label = info)
    for (p in c("sigma", "mean", "pro", "eta", "alpha"))
      expect_equal(c2[[p]], c1[[p]], tolerance = 1e-9, label = paste(info, p))
  }
})

test_that("with no value missing the fit is the one of complete data", {
  x <- as.matrix(iris[, 1:4])
  set.seed(2); a <- tv_cluster(x, G = 2:3, models = c("VVV", "EEE"), verbose = FALSE)
  set.seed(2); b <- tv_cluster(x, G = 2:3, models = c("VVV", "EEE"), verbose = FALSE,
                               missing = "em")
  a$call <- b$call <- NULL
  a$search$seconds <- b$search$seconds <- NULL
  expect_identical(a, b)
  expect_null(b$missing)
})

test_that("the modes of `missing` and the data they refuse", {
  x <- holes(as.matrix(iris[, 1:4]), 0.1, 5)
  expect_error(tv_cluster(x, G = 2, verbose = FALSE), "missing = \"em\"")
  expect_error(tv_cluster(x, G = 2, verbose = FALSE, missing = "EM"), "`missing` must be one of")
  expect_message(o <- tv_cluster(x, G = 2, models = "VVV", missing = "omit", verbose = FALSE),
                 paste("dropped", sum(!stats::complete.cases(x)), "of 150 rows"))
  expect_equal(o$n, sum(stats::complete.cases(x)))
  # labels and a classification start are given for every row and follow the rows kept
  lab <- rep(NA, 150); lab[c(1:3, 51:53)] <- rep(1:2, each = 3)
  kept <- stats::complete.cases(x)
  ol <- suppressMessages(tv_cluster(x, G = 2, models = "VVV", labels = lab, missing = "omit",
                                    start = rep(1:2, 75), verbose = FALSE))
  expect_identical(ol$labels, as.integer(lab[kept]))
  expect_match(capture.output(print(o)), "rows, those rows dropped", all = FALSE)
  bad_row <- x; bad_row[7, ] <- NA
  expect_error(tv_cluster(bad_row, G = 2, missing = "em", verbose = FALSE),
               "1 row with every value missing \\(row 7\\)")
  bad_col <- x; bad_col[, 2] <- NA
  expect_error(tv_cluster(bad_col, G = 2, missing = "em", verbose = FALSE),
               "column with every value missing \\(\"Sepal.Width\"\\)")
  inf <- x; inf[3, 1] <- Inf
  expect_error(tv_cluster(inf, G = 2, missing = "em", verbose = FALSE), "infinite values")
  expect_error(tv_cluster(x, G = 2, missing = "em", noise = TRUE, noise_region = "hull",
                          verbose = FALSE), "noise component need `noise_region = \"box\"`")
  f <- tv_cluster(x, G = 2, models = "VVV", missing = "em", verbose = FALSE)
  expect_equal(f$missing[c("values", "rows", "n")],
               list(values = sum(is.na(x)), rows = sum(!stats::complete.cases(x)), n = 150L))
  expect_match(capture.output(print(f)), "fitted by EM", all = FALSE)
  expect_match(capture.output(print(summary(f))), "missing: .*fitted by EM", all = FALSE)
})

test_that("predict and tv_impute work from the observed coordinates", {
  x <- holes(as.matrix(iris[, 1:4]), 0.2, 6)
  set.seed(1)
  f <- tv_cluster(x, G = 3, models = "VVV", missing = "em", verbose = FALSE)
  p <- f$parameters
  post <- predict(f, x, type = "posterior")
  expect_equal(post, f$z, tolerance = 1e-12, ignore_attr = TRUE)
  i <- which(rowSums(is.na(x)) == 2)[1]
  o <- !is.na(x[i, ])
  joint <- vapply(1:3, function(g) p$pro[g] * mclust::dmvnorm(x[i, o, drop = FALSE],
                  p$mean[o, g], p$sigma[o, o, g]), 0)
  expect_equal(unname(post[i, ]), joint / sum(joint), tolerance = 1e-10)
  expect_equal(unname(predict(f, x[i, , drop = FALSE], type = "density")), sum(joint),
               tolerance = 1e-10)
  allna <- x[1:2, ]; allna[1, ] <- NA
  expect_true(is.na(predict(f, allna)[1]))
  # the conditional mean: sum_g z_g (mu_gm + S_gmo S_goo^-1 (x_o - mu_go))
  imp <- tv_impute(f)
  m <- !o
  cm <- Reduce(`+`, lapply(1:3, function(g) post[i, g] * (p$mean[m, g] + p$sigma[m, o, g] %*%
                 solve(p$sigma[o, o, g], x[i, o] - p$mean[o, g]))))
  expect_equal(unname(imp[i, m]), as.vector(cm), tolerance = 1e-10)
  expect_identical(imp[!is.na(x)], x[!is.na(x)])
  set.seed(3)
  dr <- tv_impute(f, draws = 400)
  expect_length(dr, 400)
  expect_false(anyNA(dr[[1]]))
  expect_identical(dr[[7]][!is.na(x)], x[!is.na(x)])
  expect_equal(Reduce(`+`, dr)[i, m] / 400, imp[i, m], tolerance = 0.05)
  expect_error(tv_impute(f, draws = -1), "`draws` must be at least 0")
})

test_that("contaminated components with holes still flag gross outliers", {
  x0 <- as.matrix(mclust::banknote[, 2:7])
  set.seed(1)
  ctr <- colMeans(x0); sds <- apply(x0, 2, sd)
  out <- t(replicate(8, ctr + sample(c(-1, 1), 6, TRUE) * runif(6, 10, 50) * sds))
  x <- holes(rbind(x0, out), 0.2, 101)
  set.seed(1)
  f <- suppressWarnings(tv_cluster(x, G = 2, models = "VVV", contamination = TRUE,
                                   missing = "em", verbose = FALSE))
  expect_true(all(f$outlier[200 + 1:8]))
  expect_equal(f$loglik, {
    p <- f$parameters
    sum(vapply(seq_len(nrow(x)), function(i) {
      o <- !is.na(x[i, ])
      log(sum(vapply(1:2, function(g) p$pro[g] * (
        p$alpha[g] * mclust::dmvnorm(x[i, o, drop = FALSE], p$mean[o, g], p$sigma[o, o, g]) +
        (1 - p$alpha[g]) * mclust::dmvnorm(x[i, o, drop = FALSE], p$mean[o, g],
                                           p$eta[g] * p$sigma[o, o, g])), 0)))
    }, 0))
  }, tolerance = 1e-10)
  expect_equal(unname(predict(f, type = "outlier")[200 + 1:8] > 0.5), rep(TRUE, 8))
  expect_gte(mclust::adjustedRandIndex(f$classification[1:200],
                                      mclust::banknote$Status), 0.9)
  # the searched G: that of the complete data's robust fit, whose clustering
  # of the clean rows it keeps (the starts fill the holes by the columns'
  # medians, which the outliers do not pull; a component collapsed on a
  # hyperplane through its rows' observed values is refused)
  models <- c("EEE", "VEE", "EVE", "VVE")
  set.seed(1)
  fc <- suppressWarnings(tv_cluster(rbind(x0, out), G = 1:4, models = models,
                                    contamination = TRUE, verbose = FALSE))
  set.seed(1)
  fs <- suppressWarnings(tv_cluster(x, G = 1:4, models = models, contamination = TRUE,
                                    missing = "em", verbose = FALSE))
  expect_true(all(fs$outlier[200 + 1:8]))
  expect_false(any(fs$outlier[1:200]))
  # the search's best: no cell, continued to the end from where the search
  # left it, beats the one selected (a cell stopped at the search's
  # tolerance can still have its bad points spread over components that
  # then become normal, two parameters fewer each)
  sc <- tavolin:::tv_standardise_observed(x)
  n <- nrow(x); ctl <- fs$control
  eps <- ctl$rel_tol * tavolin:::tv_loglik_scale(tavolin:::tv_fill_columns(sc$x))
  for (k in which(fs$search$status == "converged")) {
    p <- tavolin:::tv_standard_parameters(fs$cells[[k]], sc)
    r <- tavolin:::tv_continue_cell(sc$x, list(parameters = p, normal = p$alpha >= 1 - 1e-12),
                                    fs$search[k, ], integer(n), ctl, eps, compare = FALSE)
    bic <- tavolin:::tv_bic(r$loglik - sc$values * log(sc$scale), r$df, n)
    expect_gt(bic, fs$bic - 0.01, label = paste(fs$search$model[k], fs$search$G[k]))
  }
  # the complete data's fit of the cell selected with holes: within a few
  # BIC units of their best (G = 3 and 4 are a close call on these data),
  # and its clustering kept
  fc_same <- tv_select(fc, G = fs$G, model = fs$model)
  expect_lt(fc_same$bic - fc$bic, 10)
  expect_gte(mclust::adjustedRandIndex(fs$classification[1:200], fc_same$classification[1:200]),
             0.9)
})

test_that("a fit with holes draws every plot", {
  x <- holes(as.matrix(iris[, 1:4]), 0.15, 9)
  set.seed(1)
  f <- tv_cluster(x, G = 3, models = "VEV", missing = "em", verbose = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (w in c("criterion", "classification", "uncertainty", "density"))
    expect_no_error(plot(f, what = w))
  expect_no_error(plot(f, what = "density", dimens = 3))
  # another cell of the search, its memberships from the observed coordinates
  f2 <- tv_cluster(x, G = 2:3, models = "EEE", missing = "em", verbose = FALSE)
  s <- tv_select(f2, G = 5 - f2$G, model = "EEE")
  expect_false(anyNA(s$z))
  expect_equal(rowSums(s$z), rep(1, nrow(x)))
})

test_that("integer weights with holes fit as the rows repeated that many times", {
  x <- holes(as.matrix(iris[, 1:4]), 0.2, 3)
  n <- nrow(x)
  set.seed(2)
  w <- sample(0:3, n, TRUE)
  rows <- rep(seq_len(n), w)
  z0 <- tavolin:::tv_hard_z(stats::kmeans(tavolin:::tv_fill_columns(x), 3, nstart = 3)$cluster, 3)
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  cases <- list(list("VVV", NULL), list("EEE", NULL), list("VII", NULL), list("VEV", NULL),
                list("EVI", tv_prior()), list("VVV", tv_prior(strength = 0.5)))
  for (cs in cases) {
    m <- cs[[1]]; pr <- cs[[2]]
    info <- paste(m, if (!is.null(pr)) "prior")
    fw <- tv_cluster(x, G = 3, models = m, weights = w, start = z0, missing = "em",
                     prior = pr, verbose = FALSE)
    fd <- tv_cluster(x[rows, ], G = 3, models = m, start = z0[rows, ], missing = "em",
                     prior = pr, verbose = FALSE)
    expect_equal(fw$iterations, fd$iterations, info = info)
    expect_lt(abs(fw$loglik / fd$loglik - 1), 1e-10, label = info)
    expect_lt(abs(fw$bic / fd$bic - 1), 1e-10, label = info)
    expect_lt(rel(fw$parameters$sigma, fd$parameters$sigma), 1e-10, label = info)
    expect_lt(rel(fw$parameters$mean, fd$parameters$mean), 1e-10, label = info)
    expect_lt(rel(fw$parameters$pro, fd$parameters$pro), 1e-10, label = info)
    expect_lt(rel(fw$z[rows, ], fd$z), 1e-8, label = info)
  }
  # contaminated components: the EM with weights is that of the repeated rows
  ct <- tv_control(itmax = 40L)
  ct$weighting <- tavolin:::tv_weighting(w, NULL, x, 3L, list(center = 0, scale = 1))
  v0 <- matrix(0.99, n, 3L)
  m <- colMeans(x, na.rm = TRUE)
  cw <- tavolin:::tv_loopC_missing(x, z0, "VEV", integer(n), ct, 1e-300, v0, rep(0.99, 3),
                                   rep(1.5, 3), rep(0.5, 3), fill = m)
  cd <- tavolin:::tv_loopC_missing(x[rows, ], z0[rows, ], "VEV", integer(length(rows)),
                                   tv_control(itmax = 40L), 1e-300, v0[rows, ],
                                   rep(0.99, 3), rep(1.5, 3), rep(0.5, 3), fill = m)
  expect_lt(abs(cw$loglik / cd$loglik - 1), 1e-10)
  for (p in c("sigma", "mean", "pro", "eta", "alpha"))
    expect_lt(rel(cw[[p]], cd[[p]]), 1e-9, label = paste("contaminated", p))
  expect_lt(rel(cw$v[rows, ], cd$v), 1e-8)
  # the weighted log-likelihood is that of the observed margins, row by row
  expect_equal(fw$missing$values, sum(is.na(x)))
  f <- tv_cluster(x, G = 3, models = "VEV", weights = w, start = z0, missing = "em",
                  verbose = FALSE)
  ll <- vapply(seq_len(n), function(i) observed_loglik(x[i, , drop = FALSE], f$parameters), 0)
  expect_equal(f$loglik, sum(w * ll), tolerance = 1e-10)
})

test_that("the prior keeps a group on a constant column when values are missing", {
  # a group whose second column is one value: without the prior every
  # component on it collapses; under it the two groups are found
  set.seed(7)
  x <- rbind(matrix(rnorm(360), 120) %*% diag(c(1, 2, 1)), cbind(rnorm(25, 6), 7, rnorm(25, 5)))
  cl <- rep(1:2, c(120, 25))
  set.seed(8)
  x[sample(length(x), round(0.2 * length(x)))] <- NA
  keep <- rowSums(!is.na(x)) > 0
  x <- x[keep, ]; cl <- cl[keep]
  f0 <- suppressWarnings(tv_cluster(x, G = 1:3, models = c("VVV", "VVI"), missing = "em",
                                    verbose = FALSE))
  expect_equal(f0$G, 1L)
  expect_false(any(f0$search$status[f0$search$G > 1] == "converged"))
  f1 <- tv_cluster(x, G = 1:3, models = c("VVV", "VVI"), missing = "em", prior = tv_prior(),
                   verbose = FALSE)
  expect_equal(f1$G, 2L)
  expect_equal(mclust::adjustedRandIndex(f1$classification, cl), 1)
  # the reported log-likelihood is the observed-data one at the posterior mode
  expect_equal(f1$loglik, observed_loglik(x, f1$parameters), tolerance = 1e-10)
  expect_gt(min(f1$parameters$sigma[2, 2, ]), 0.01)
})

test_that("bootstraps of fits with holes refit with the holes", {
  # one diagonal component: each mean is its column's observed mean, whose
  # standard error is sd / sqrt(values observed)
  set.seed(21)
  x <- holes(cbind(rnorm(300, 0, 1), rnorm(300, 5, 2), rnorm(300, -1, 0.5)), 0.25, 22)
  f <- tv_cluster(x, G = 1, models = "VVI", missing = "em", verbose = FALSE)
  expect_equal(as.vector(f$parameters$mean), colMeans(x, na.rm = TRUE), tolerance = 1e-8)
  ref <- sqrt(diag(f$parameters$sigma[, , 1]) / colSums(!is.na(x)))
  for (type in c("nonparametric", "parametric")) {
    set.seed(23)
    b <- tv_bootstrap(f, B = 200, type = type)
    expect_identical(b$valid, 200L, label = type)
    expect_lt(max(abs(b$se$mean[, 1] / ref - 1)), 0.15, label = type)
  }
  # a mixture: every replicate refits
  y <- holes(as.matrix(iris[, 1:4]), 0.2, 3)
  set.seed(1)
  g <- tv_cluster(y, G = 3, models = "VVV", missing = "em", verbose = FALSE)
  set.seed(2)
  b <- tv_bootstrap(g, B = 10)
  expect_identical(b$refitted, 10L)
  expect_true(all(is.finite(b$se_vector)))
})
