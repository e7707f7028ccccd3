# Partitioned fits of data with missing values against the EM of one
# process from the same start.

skip_if_not_installed("parallel")

capped <- function(expr) suppressWarnings(expr)
rel <- function(a, b) max(abs(a - b)) / max(abs(b))

cl <- parallel::makeCluster(2L, type = "PSOCK")

set.seed(31)
x <- as.matrix(iris[, 1:4])
x[sample(length(x), 120)] <- NA
n <- nrow(x)
w <- sample(0:3, n, TRUE)
z0 <- 0.8 * diag(3)[as.integer(iris$Species), ] + 0.2 / 3
half <- list(1:70, 71:n)
parts <- tv_partitions(cl, lapply(half, function(i) data.frame(x[i, ], w = w[i])))
xparts <- tv_partitions(cl, lapply(half, function(i) as.data.frame(x[i, ])))

# The one-process EM of the cell for k iterations (with weights, the prior).
one_process <- function(m, k, w = NULL, prior = NULL) {
  pv <- if (!is.null(prior))
    tavolin:::tv_prior_values(prior, x, w, 3L, list(center = 0, scale = 1))
  o <- tavolin:::tv_loopU_missing(x, z0, m, integer(n), k, 1e-300, tv_control(), w, pv)
  list(iterations = o$iterations, loglik = o$loglik,
       parameters = list(pro = o$pro, mean = t(matrix(o$mean, 3L)),
                         sigma = array(o$sigma, c(4L, 4L, 3L))))
}

same_fit <- function(a, b, tol, info) {
  expect_equal(a$iterations, b$iterations, info = info)
  expect_lt(abs(a$loglik / b$loglik - 1), tol, label = info)
  for (p in c("pro", "mean", "sigma"))
    expect_lt(rel(a$parameters[[p]], b$parameters[[p]]), tol, label = paste(info, p))
}

test_that("the partitioned EM with holes is the one-process EM from the same start", {
  cases <- list(list("VVV", 3L), list("VVV", 25L), list("EEE", 25L), list("VII", 25L),
                list("VEV", 25L), list("EVI", 10L))
  for (cs in cases) {
    m <- cs[[1L]]; k <- cs[[2L]]
    ctl <- tv_control(itmax = k, rel_tol = 1e-300)
    fp <- capped(tv_cluster(xparts, G = 3L, models = m, start = z0, control = ctl,
                            missing = "em", verbose = FALSE))
    same_fit(fp, one_process(m, k), 1e-10, paste(m, k))
  }
  ctl <- tv_control(itmax = 8L, rel_tol = 1e-300)
  fb <- capped(tv_cluster(parts, G = 3L, models = "VVV", start = z0, control = ctl,
                          weights = "w", prior = tv_prior(), missing = "em", verbose = FALSE))
  same_fit(fb, one_process("VVV", 8L, w, tv_prior()), 1e-10, "weights and prior")
})

test_that("contaminated components with holes: the partitioned EM is the one-process EM", {
  # x with two gross outliers; the same memberships start both EMs
  xo <- x
  xo[c(5, 120), ] <- xo[c(5, 120), ] + 8
  on <- function(y, w = NULL) tv_partitions(cl, lapply(half, function(i)
    if (is.null(w)) as.data.frame(y[i, ]) else data.frame(y[i, ], w = w[i])))
  po <- on(xo); pw <- on(xo, w)
  one <- function(m, k, w = NULL, prior = NULL) {
    ctl <- tv_control(itmax = k)
    ctl$weighting <- tavolin:::tv_weighting(w, prior, xo, 3L, list(center = 0, scale = 1))
    o <- tavolin:::tv_loopC_missing(xo, z0, m, integer(n), ctl, 1e-300,
                                    matrix(ctl$alpha_start, n, 3L), rep(ctl$alpha_start, 3),
                                    rep(ctl$eta_start, 3), rep(ctl$alpha_lower, 3),
                                    fill = tavolin:::tv_observed_means(xo, w))
    list(iterations = o$iterations, loglik = o$loglik,
         parameters = list(pro = o$pro, mean = t(matrix(o$mean, 3L)),
                           sigma = array(o$sigma, c(4L, 4L, 3L)), alpha = o$alpha,
                           eta = o$eta))
  }
  cases <- list(list("VVV", 3L, NULL, NULL), list("VVV", 30L, NULL, NULL),
                list("EEE", 30L, NULL, NULL), list("VEV", 12L, NULL, NULL),
                list("VVV", 10L, w, tv_prior()))
  for (cs in cases) {
    m <- cs[[1L]]; k <- cs[[2L]]; wt <- cs[[3L]]; pr <- cs[[4L]]
    info <- paste(m, k, if (!is.null(wt)) "weights and prior")
    fp <- capped(tv_cluster(if (is.null(wt)) po else pw, G = 3L, models = m, start = z0,
                            contamination = TRUE, weights = if (!is.null(wt)) "w",
                            prior = pr, control = tv_control(itmax = k, rel_tol = 1e-300),
                            missing = "em", verbose = FALSE))
    f1 <- one(m, k, wt, pr)
    same_fit(fp, f1, 1e-10, info)
    for (p in c("alpha", "eta"))
      expect_lt(rel(fp$parameters[[p]], f1$parameters[[p]]), 1e-10, label = paste(info, p))
  }
  # converged: the outliers are flagged, and the log-likelihood is that of
  # the rows' observed margins under the contaminated components
  # (a component without outliers has its inflation at the bound)
  fs <- capped(tv_fit_partitioned_cluster(po, G = 3L, models = "VEV", contamination = TRUE,
                                          start = z0, missing = "em", memberships = "driver"))
  expect_lt(fs$iterations, tv_control()$itmax)
  expect_identical(which(fs$outlier), c(5L, 120L))
  p <- fs$parameters
  ll <- sum(vapply(seq_len(n), function(i) {
    o <- !is.na(xo[i, ])
    dens <- function(g, s) mclust::dmvnorm(xo[i, o, drop = FALSE], p$mean[o, g],
                                           s * p$sigma[o, o, g, drop = FALSE][, , 1])
    log(sum(vapply(1:3, function(g) p$pro[g] * (p$alpha[g] * dens(g, 1) +
                                                (1 - p$alpha[g]) * dens(g, p$eta[g])), 0)))
  }, 0))
  expect_equal(fs$loglik, ll, tolerance = 1e-10)
})

test_that("a converged partitioned fit with holes is the one-process fit", {
  ctl <- tv_control(rel_tol = 1e-13)
  fp <- tv_fit_partitioned_cluster(parts, G = 3L, models = "VVV", start = z0, control = ctl,
                                   columns = colnames(x), missing = "em",
                                   memberships = "driver")
  f1 <- tv_cluster(x, G = 3L, models = "VVV", start = z0, control = ctl, missing = "em",
                   verbose = FALSE)
  # (the one-process search refines its cell from its parameters to the end)
  expect_equal(f1$search$tolerance, 1e-13)
  expect_equal(fp$iterations, f1$iterations)
  expect_lt(abs(fp$loglik / f1$loglik - 1), 1e-10)
  expect_lt(abs(fp$icl / f1$icl - 1), 1e-10)
  expect_lt(rel(fp$parameters$sigma, f1$parameters$sigma), 1e-10)
  expect_lt(rel(fp$z, f1$z), 1e-8)
  expect_equal(fp$missing[c("values", "rows", "n")], f1$missing[c("values", "rows", "n")])
  expect_match(capture.output(print(fp)), "fitted by EM", all = FALSE)
  # a search from the sample's starts
  fs <- tv_cluster(xparts, G = 1:3, models = c("VVV", "EEE"), missing = "em",
                   verbose = FALSE)
  expect_true(all(fs$search$status == "converged"))
  # its log-likelihood is that of the rows' observed margins (mclust's densities)
  p <- fs$parameters
  ll <- sum(vapply(seq_len(n), function(i) {
    o <- !is.na(x[i, ])
    log(sum(vapply(seq_len(fs$G), function(g) p$pro[g] *
      mclust::dmvnorm(x[i, o, drop = FALSE], p$mean[o, g], p$sigma[o, o, g, drop = FALSE][, , 1]),
      0)))
  }, 0))
  expect_equal(fs$loglik, ll, tolerance = 1e-10)
})

test_that("holes the partitioned fits refuse are clear errors", {
  empty_row <- x; empty_row[75, ] <- NA
  empty_col <- cbind(x, Empty = NA_real_)
  inf <- x; inf[80, 2] <- Inf
  on <- function(y) tv_partitions(cl, lapply(half, function(i) as.data.frame(y[i, ])))
  cases <- list(
    list(quote(tv_cluster(on(empty_row), G = 2L, missing = "em", verbose = FALSE)),
         "row.*5.*every value missing"),
    list(quote(tv_cluster(on(empty_col), G = 2L, missing = "em", verbose = FALSE)),
         "\"Empty\".*every value missing"),
    list(quote(tv_cluster(on(inf), G = 2L, missing = "em", verbose = FALSE)), "infinite"),
    list(quote(tv_cluster(xparts, G = 2L, verbose = FALSE)), "missing = \"em\""),
    list(quote(tv_cluster(xparts, G = 2L, missing = "EM", verbose = FALSE)),
         "`missing` must be one of"))
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse(cs[[1L]]))
})

parallel::stopCluster(cl)
