# The engine at its limits, as a user meets them: many dimensions, data in
# extreme units, memory that runs out, interrupts, fits that turn NaN and a
# contaminated part of weight 0.

under_valgrind <- function() {
  maps <- tryCatch(readLines("/proc/self/maps"), error = function(e) character())
  any(grepl("vgpreload", maps))
}

test_that("densities in 60, 120 and 160 dimensions agree with mclust and R's determinant", {
  skip_if_not_installed("mclust")
  set.seed(3)
  cases <- list(
    list(d = 60, sd = 1000, r = 0),     # |Sigma| = 1e360
    list(d = 120, sd = 1, r = 0.9),     # standardised, correlated: |Sigma| ~ 1e-115
    list(d = 160, sd = 0.1, r = 0))     # |Sigma| = 1e-320
  for (k in cases) {
    S <- k$sd^2 * ((1 - k$r) * diag(k$d) + k$r)
    P <- solve(S)
    mu <- rnorm(k$d)
    x <- rbind(mu, t(mu + t(chol(S)) %*% matrix(rnorm(3 * k$d), k$d)))
    want <- mclust::dmvnorm(x, mu, S, log = TRUE)
    got <- log(tv_dnorm(x, matrix(mu, 1), P)$density[, 1])
    expect_lt(max(abs(got - want) / abs(want)), 1e-10, label = k$d)
    ll <- tv_loglik(x, matrix(mu, 1), P, 1)$loglik
    expect_lt(abs(ll - sum(want)) / abs(sum(want)), 1e-10, label = k$d)
    # the log-determinant the densities use is R's
    ldet <- as.numeric(determinant(S, logarithm = TRUE)$modulus)
    expect_lt(abs((want[1] + 0.5 * k$d * log(2 * pi)) + 0.5 * ldet), 1e-8 * abs(ldet) + 1e-8)
  }
  # N(0, I/100) at its mean in 160 dimensions: 1.398e96, finite
  d160 <- tv_dnorm(matrix(0, 1, 160), matrix(0, 1, 160), 100 * diag(160))$density
  expect_lt(abs(d160 / exp(80 * log(100) - 80 * log(2 * pi)) - 1), 1e-10)
})

test_that("fits in many dimensions or extreme units reach the finite maxima mclust finds", {
  skip_if_not_installed("mclust")
  set.seed(4)
  x60 <- matrix(rnorm(200 * 60, sd = 1000), 200)
  R <- 0.6 + 0.4 * diag(120)
  x120 <- scale(matrix(rnorm(1000 * 120), 1000) %*% chol(R))
  iris4 <- as.matrix(iris[, 1:4])
  z3 <- kmeans_z(iris4, 3)
  cases <- list(
    list(x = x60, z = matrix(1, 200, 1), model = "VVV", c = 1),
    list(x = x60, z = matrix(1, 200, 1), model = "EEE", c = 1),
    list(x = x120, z = matrix(1, 1000, 1), model = "VVV", c = 1),
    list(x = iris4, z = z3, model = "VVV", c = 1e50),
    list(x = iris4, z = z3, model = "VVV", c = 1e-50),
    list(x = iris4, z = z3, model = "EVV", c = 1e50))
  for (k in cases) {
    # data in units c: the maximum is the one in units 1, less n d log c
    fit <- tv_em(k$x * k$c, k$z, k$model, eps = 1e-12, quiet = TRUE)
    ref <- mclust_me(k$x, k$model, k$z)$loglik - length(k$x) * log(k$c)
    expect_true(is.finite(fit$loglik), label = k$model)
    expect_lt(abs(fit$loglik - ref) / abs(ref), 1e-8,
              label = paste(k$model, ncol(k$x), k$c))
  }
})

test_that("a memory limit ends a fit or an evaluation in an error naming the routine", {
  skip_on_os(c("windows", "mac"))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths())); library(tavolin)",
            paste(deparse(.libPaths()), collapse = "")),
    "n <- 2e6; x <- matrix(rnorm(n * 2), n)",
    "msg <- function(e) cat(conditionMessage(e), '\\n')",
    "tryCatch(tv_cn_fit(x, z = matrix(0.2, n, 5), quiet = TRUE), error = msg)",
    "tryCatch(tv_loglik(x[1:1e5, ], matrix(0, 1000, 2), array(diag(2), c(2, 2, 1000)),",
    "                   rep(1e-3, 1000)), error = msg)",
    "cat('usable', sum(1:10), '\\n')"), script)
  out <- system2("bash", c("-c", shQuote(sprintf(
    # room for R and the fit's inputs (about 0.9 GB), not for loopC's storage
    "ulimit -v 1100000; OPENBLAS_NUM_THREADS=1 timeout 60 '%s' --vanilla '%s'",
    file.path(R.home("bin"), "Rscript"), script))), stdout = TRUE, stderr = TRUE)
  expect_true(any(grepl("^not enough memory for loopC: n = 2000000", out)), label = out)
  expect_true(any(grepl("^not enough memory for RllikelihoodU: n = 100000", out)), label = out)
  expect_true(any(out == "usable 55 "), label = out)
})

test_that("an interrupt from another process ends a long fit within a second", {
  skip_on_os(c("windows", "mac"))
  skip_if(under_valgrind(), "timings under valgrind")
  set.seed(5)
  n <- 2e5
  x <- matrix(c(rnorm(n), rnorm(n, 0.3)), ncol = 2)
  z <- matrix(runif(n * 4), n)
  z <- z / rowSums(z)
  parent <- Sys.getpid()
  child <- parallel::mcparallel({
    Sys.sleep(1)
    tools::pskill(parent, tools::SIGINT)
  })
  start <- proc.time()[["elapsed"]]
  res <- tryCatch(tv_em(x, z, "VVV", eps = 0, itmax = 100000L, quiet = TRUE),
                  error = function(e) conditionMessage(e),
                  interrupt = function(e) "interrupt outside the fit")
  spent <- proc.time()[["elapsed"]] - start
  parallel::mccollect(child)
  expect_match(res, "^loopU interrupted at iteration [0-9]+$")
  expect_lt(spent, 2)   # the signal came after 1 s
})

test_that("fits that turn NaN stop there and classify no observation", {
  set.seed(6)
  x <- cbind(c(rnorm(500), rnorm(500, 5)), 1)   # a constant column
  z <- diag(2)[rep(1:2, each = 500), ]
  out <- .C("loopU", 1000L, 2L, 2L, as.double(z), double(8), double(8), double(4), 1e-14,
            100L, as.double(x), integer(1000), "VVV", 200L, 1e-8, double(2), it = 0L, 0,
            ll = 0, cls = integer(1000), PACKAGE = "tavolin")
  expect_true(is.nan(out$ll))
  expect_lte(out$it, 3L)
  expect_identical(out$cls, rep(0L, 1000))
})

test_that("no wrapper returns a fit without a finite log-likelihood", {
  set.seed(6)
  x <- cbind(c(rnorm(500), rnorm(500, 5)), 1)   # a constant column
  z <- diag(2)[rep(1:2, each = 500), ]
  zr <- matrix(runif(200), 100); zr <- zr / rowSums(zr)
  singular <- "a covariance matrix is singular in the data's units"
  cases <- list(
    constant_column = quote(tv_em(x, z, "VVV", quiet = TRUE, itmax = 200L)),
    classic = quote(tv_em_classic(x, z, "VVV", itmax = 200L)),
    contaminated = quote(tv_cn_fit(x, z = z, quiet = TRUE, itmax = 200L)),
    one_row = quote(tv_em(matrix(1, 1, 1), matrix(1, 1, 1), "VVV", quiet = TRUE)),
    constant_data = quote(tv_em(matrix(1, 100, 2), zr, "VVV", quiet = TRUE)),
    two_rows = quote(tv_mstep(matrix(c(0, 1, 2, 5), 2), matrix(1, 2, 1), "VVV")))
  for (nm in names(cases)) {
    e <- tryCatch(eval(cases[[nm]]), error = identity)
    expect_s3_class(e, "tv_error_fit")
    expect_match(conditionMessage(e), singular, fixed = TRUE, label = nm)
  }
})

test_that("a single far point is flagged by a one-component contaminated fit", {
  set.seed(1)
  y <- rbind(matrix(rnorm(400), 200, 2), 0)
  near <- NULL
  for (s in c(1e3, 1e10, 1e50, 1e150)) {
    y[201, ] <- s
    f <- tv_cn_fit(y, z = matrix(1, 201, 1), model = "VVV", quiet = TRUE)
    expect_true(is.finite(f$loglik), label = format(s))
    expect_equal(f$v_x[201], 0, label = format(s))
    expect_gt(min(f$v_x[-201]), 0.5)
    # the bulk's estimates hardly depend on how far the point is (its weight
    # 1 / eta falls as its squared distance grows)
    if (is.null(near)) near <- f
    expect_equal(f$sigma, near$sigma, tolerance = 1e-3)
    expect_equal(f$mean, near$mean, tolerance = 1e-3)
  }
  # Beyond the square root of the largest double the squared distances
  # overflow: a named error, not a fit.
  y[201, ] <- 1e200
  expect_error(tv_cn_fit(y, z = matrix(1, 201, 1), model = "VVV", quiet = TRUE),
               "row 201 lies so far", class = "tv_error_fit")
})

test_that("a held proportion of good points of 1 with far observations stays finite", {
  set.seed(7)
  x <- matrix(c(rnorm(50), rnorm(50, 1e3)))     # each group far beyond the other's range
  z <- diag(2)[rep(1:2, each = 50), ]
  r <- tv_cn_fit(x, z = z, alpha_x = 1, hold_x = TRUE, quiet = TRUE, itmax = 50L)
  expect_identical(as.numeric(r$v_x), rep(1, 200))
  ref <- tv_em(x, z, "VVV", quiet = TRUE)       # no bad points: the Gaussian fit
  expect_lt(abs(r$loglik - ref$loglik) / abs(ref$loglik), 1e-10)
  expect_identical(r$classification, rep(1:2, each = 50))
})
