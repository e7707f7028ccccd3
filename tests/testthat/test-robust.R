# Contaminated and noise fits at the edges of double precision: a row far out
# of the rest, in the search and in the posteriors of new rows.

test_that("a single row at 1e10 is flagged by the one-component contaminated search", {
  set.seed(1)
  y <- rbind(matrix(rnorm(400), 200, 2), c(1e10, 1e10))
  f <- tv_cluster(y, G = 1, models = "VVV", contamination = TRUE, verbose = FALSE)
  expect_identical(f$search$status, "converged")
  expect_identical(which(f$outlier), 201L)
  # the good points' covariance is the bulk's, as the fit without the row
  expect_lt(max(abs(f$parameters$sigma[, , 1] - cov(y[1:200, ]))), 0.05)
  # the same start as tv_cn_fit's second fit: equal log-likelihoods
  g <- tv_cn_fit(y, z = matrix(1, 201, 1), model = "VVV")
  expect_equal(f$loglik, g$loglik, tolerance = 1e-6)
  # beside Gaussian cells and more components, every contaminated cell fits
  h <- suppressWarnings(tv_cluster(y, G = 1:2, models = c("VVV", "EII"),
                                   contamination = c(FALSE, TRUE), verbose = FALSE))
  cn <- h$search$contamination
  # (a cell may be left unpursued, out of reach of the best)
  expect_true(all(h$search$status[cn] %in% c("converged", "not pursued")))
  # the row is set apart: flagged, or alone in a component of its own
  alone <- sum(h$classification == h$classification[201]) == 1L
  expect_true(isTRUE(h$outlier[201]) || alone)
  expect_lte(sum(h$outlier), 3L)
  # The normal fit's covariance has lost the bulk's variance in double
  # precision (its entries are about 5e17): singular, an error naming the
  # status, never a fit that cannot be evaluated.
  expect_error(tv_cluster(y, G = 1, models = "VVV", verbose = FALSE),
               "singular", class = "tv_error")
})

test_that("posteriors of rows far beyond the data are finite", {
  x <- as.matrix(iris[, 1:4])
  set.seed(1)
  fits <- list(
    gaussian = tv_cluster(x, G = 3, models = "VEV", verbose = FALSE),
    contaminated = suppressWarnings(tv_cluster(x, G = 3, models = "VEV",
                                               contamination = TRUE, verbose = FALSE)),
    noise = suppressWarnings(tv_cluster(x, G = 2, models = "VEV", noise = TRUE,
                                        verbose = FALSE)))
  for (nm in names(fits)) for (m in c(1e200, 1e300, .Machine$double.xmax)) {
    nd <- rbind(x[1, ], rep(m, 4), c(m, -m, 0, 1))
    p <- predict(fits[[nm]], nd, type = "posterior")
    info <- paste(nm, m)
    expect_true(all(is.finite(p)), info = info)
    expect_equal(rowSums(p), rep(1, 3), tolerance = 1e-12, info = info)
    cl <- predict(fits[[nm]], nd)
    expect_false(anyNA(cl), info = info)
  }
})

test_that("a contaminated cell whose every screened start breaks down late still ends in a fit", {
  x <- as.matrix(iris[, 1:4])
  ns <- asNamespace("tavolin")
  n <- nrow(x)
  z <- hard_z(iris$Species)
  from <- list(list(z = z), list(z = hard_z(rep(1:3, length.out = n))))
  ctl <- tv_control()
  # the starts' screens past their glance (7 iterations) break down
  suppressMessages(trace("tv_loopC", where = ns, print = FALSE,
                         tracer = quote(if (control$itmax == 7L) z0[] <- NaN)))
  on.exit(suppressMessages(untrace("tv_loopC", where = ns)))
  r <- ns$tv_fit_contaminated_screened(x, from, "VEV", integer(n), ctl, 1e-6,
                                       compare = FALSE)
  expect_true(r$status %in% ns$tv_statuses)
  expect_true(is.finite(r$loglik))
})

test_that("a single far row is flagged by the contaminated search at every scale", {
  set.seed(1)
  y <- rbind(matrix(rnorm(400), 200, 2), 0)
  for (s in c(1e3, 1e10, 1e13, 1e20, 1e100, 1e150)) {
    y[201, ] <- c(s, -s)
    info <- format(s)
    f <- tv_cluster(y, G = 1, models = "VVV", contamination = TRUE, verbose = FALSE)
    expect_identical(f$search$status, "converged", info = info)
    expect_identical(which(f$outlier), 201L, info = info)
    # the good points' covariance is the bulk's, whatever the distance
    expect_lt(max(abs(f$parameters$sigma[, , 1] - cov(y[1:200, ]))), 0.05)
    expect_true(is.finite(f$loglik) && is.finite(f$bic), info = info)
    # the search over Gaussian and contaminated cells ends in a fit that
    # sets the row apart (flagged, or alone in its component)
    h <- suppressWarnings(tv_cluster(y, G = 1:2, models = c("VVV", "EII"),
                                     contamination = c(FALSE, TRUE), verbose = FALSE))
    alone <- sum(h$classification == h$classification[201]) == 1L
    expect_true(isTRUE(h$outlier[201]) || alone, info = info)
    expect_lte(sum(h$outlier), 3L)
    # its one-component contaminated cell, continued, is the fit above
    g <- tv_select(h, G = 1, model = "VVV", contamination = TRUE)
    expect_equal(g$loglik, f$loglik, tolerance = 1e-6, info = info)
    expect_identical(which(g$outlier), 201L, info = info)
  }
  # Farther than squared distances can go in double precision: an error
  # naming the row, before any cell is fitted.
  y[201, ] <- 1e154
  expect_error(tv_cluster(y, G = 1, models = "VVV", contamination = TRUE, verbose = FALSE),
               "row 201 lies up to", class = "tv_error_argument")
})

test_that("a contaminated component without bad points is held normal and not counted", {
  # Two groups; gross outliers beside the first only.  The second
  # component's alpha rises to 1: it is fitted as a normal component and
  # its alpha and eta are not counted in df.
  set.seed(3)
  x <- rbind(matrix(rnorm(300), 150), matrix(rnorm(300, 8), 150),
             matrix(runif(12, 20, 40), 6) * c(1, -1))
  f <- tv_cluster(x, G = 2, models = "VVV", contamination = TRUE, verbose = FALSE)
  expect_identical(f$status, "converged")
  clean <- f$parameters$mean[1, ] > 4
  expect_equal(f$parameters$alpha[clean], 1)
  expect_equal(f$df, tavolin:::tv_mixture_df("VVV", 2, 2, contaminated = TRUE, held = 2))
  expect_setequal(which(f$outlier), 301:306)
})

test_that("banknotes with gross outliers: contaminated components flag exactly the outliers", {
  skip_if_not_installed("mclust")
  data("banknote", package = "mclust", envir = environment())
  x0 <- as.matrix(banknote[, -1])
  sds <- apply(x0, 2, sd); ctr <- colMeans(x0)
  far <- function(k, lo, hi)
    t(replicate(k, ctr + sample(c(-1, 1), ncol(x0), TRUE) * runif(ncol(x0), lo, hi) * sds))
  # the seed at which extra Gaussian components once won over the
  # contaminated ones, whose components without bad points were counted
  set.seed(6)
  x <- rbind(x0, far(8, 10, 50), far(3, 4, 6))
  set.seed(1)
  f <- suppressWarnings(tv_cluster(x, contamination = c(FALSE, TRUE), verbose = FALSE))
  expect_true(f$contamination)
  flagged <- which(f$outlier)
  expect_true(all((200 + 1:8) %in% flagged))
  expect_gte(mean(flagged > 200), 0.9)
})

test_that("partitioned contaminated fits flag a far row as one process does", {
  skip_if_not_installed("parallel")
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  # Before: from 1e20 on, the sums about the overall means lost the bulk's
  # spread, and a sample's Gaussian start broke down, so every cell failed.
  set.seed(1)
  b <- matrix(rnorm(400), 200)
  b2 <- rbind(b, matrix(rnorm(400, 6), 200))
  cases <- list(list(far = 1e8, x = b, G = 1), list(far = 1e20, x = b, G = 1),
                list(far = 1e100, x = b, G = 1), list(far = 1e100, x = b2, G = 2))
  for (cc in cases) {
    y <- rbind(cc$x, c(cc$far, -cc$far))
    colnames(y) <- c("a", "b")
    n <- nrow(y)
    parts <- tv_partitions(cl, list(as.data.frame(y[1:100, ]), as.data.frame(y[101:n, ])))
    p <- suppressWarnings(tv_fit_partitioned_cluster(parts, G = cc$G, models = "EEE",
                                                     contamination = TRUE,
                                                     memberships = "driver"))
    o <- suppressWarnings(tv_cluster(y, G = cc$G, models = "EEE", contamination = TRUE,
                                     verbose = FALSE))
    info <- paste(cc$far, cc$G)
    expect_identical(which(p$outlier), n, info = info)
    expect_equal(p$loglik, o$loglik, tolerance = 1e-8, info = info)
  }
})
