# The EM accelerated by squared extrapolation (call_squared_em): it reaches
# the plain EM's maximum, its log-likelihood never falls, it stops by the
# EM's own rule, and the search's continuation may use it.

squared_em <- function(X, z, model, labels = integer(nrow(X)), itmax = 5000L, eps = 1e-9,
                       step_max = 4, trace = 5000L) {
  tavolin:::tv_engine_squared_em(X, z, labels, model, itmax, eps, 1e-14, 10000L,
                                 step_max = step_max, trace = trace)
}
plain_em <- function(X, z, model, labels = integer(nrow(X)), itmax = 5000L, eps = 1e-9) {
  tavolin:::tv_quietly(TRUE, tavolin:::tv_engine_loopU(X, z, labels, model, itmax, eps,
                                                       1e-14, 10000L))
}

test_that("the accelerated EM reaches the plain EM's maximum under every structure", {
  # iris, G = 3: one maximum from the k-means start, reached by both; on
  # diabetes the plain EM can stall where the accelerated one climbs on, so
  # there the accelerated maximum is at least the plain one.
  cases <- list(list(X = as.matrix(iris[, 1:4]), equal = TRUE),
                list(X = as.matrix(mclust::diabetes[, -1]), equal = FALSE))
  for (case in cases) {
    X <- case$X
    z <- kmeans_z(X, 3)
    for (m in gaussian_models) {
      p <- plain_em(X, z, m, eps = 1e-12 * nrow(X))
      a <- squared_em(X, z, m, eps = 1e-12 * nrow(X))
      info <- paste(m, nrow(X))
      expect_lt(p$iterations, 5000L, label = info)
      expect_lt(a$iterations, 5000L, label = info)
      expect_gte(a$loglik - p$loglik, -1e-8 * abs(p$loglik), label = info)
      if (case$equal) {
        expect_lt(rel_err(a$loglik, p$loglik), 1e-8, label = info)
        expect_lt(max(abs(a$mean - p$mean)), 1e-4 * max(abs(p$mean)), label = info)
        expect_lt(max(abs(a$sigma - p$sigma)), 1e-4 * max(abs(p$sigma)), label = info)
      }
      # the results belong together: memberships, classification, the two
      # log-likelihoods (no labels: equal) and the proportions
      expect_equal(a$loglik, a$loglik_monitored, label = info)
      expect_equal(a$classification, max.col(a$z, ties.method = "first"), label = info)
      expect_equal(sum(a$pro), 1, tolerance = 1e-12, label = info)
      expect_equal(a$pro, colMeans(a$z), tolerance = 1e-6, label = info)
    }
  }
})

test_that("the log-likelihood never falls, and over-fitted cells take fewer steps", {
  # Flat likelihoods (faithful with too many components) are where the plain
  # EM crawls: the extrapolations are taken, each cycle at least as good as
  # the plain steps it replaces.  The structures listed have M-steps that
  # maximise exactly, so the plain steps never lose likelihood either.
  X <- scale(as.matrix(faithful))
  for (m in c("VVV", "EEE", "VVI", "EII", "VEV", "EVE")) for (G in c(5L, 7L)) {
    z <- kmeans_z(X, G)
    p <- plain_em(X, z, m, eps = 1e-8 * nrow(X))
    a <- squared_em(X, z, m, eps = 1e-8 * nrow(X))
    info <- paste(m, G)
    expect_gte(min(diff(a$trace)), -1e-10 * abs(a$loglik), label = info)
    expect_equal(utils::tail(a$trace, 1L), a$loglik_monitored, label = info)
    expect_gt(a$accepted, 0L, label = info)
    expect_lte(a$accepted, a$cycles, label = info)
    expect_lt(a$iterations, p$iterations, label = info)
  }
})

test_that("known labels, one component and the iteration cap follow loopU's rules", {
  X <- as.matrix(iris[, 1:4])
  z <- kmeans_z(X, 3)
  lab <- integer(150)
  lab[c(1:10, 51:60, 101:110)] <- rep(1:3, each = 10)
  p <- plain_em(X, z, "VEV", labels = lab, eps = 1e-12 * 150)
  a <- squared_em(X, z, "VEV", labels = lab, eps = 1e-12 * 150)
  expect_lt(rel_err(a$loglik_monitored, p$loglik_monitored), 1e-8)
  expect_equal(a$z[lab > 0, ], diag(3)[lab[lab > 0], ], ignore_attr = TRUE)
  # one component: one step, the closed-form fit
  one <- squared_em(X, matrix(1, 150, 1), "VVV")
  ref <- plain_em(X, matrix(1, 150, 1), "VVV")
  expect_identical(one$iterations, 1L)
  expect_equal(one$loglik, ref$loglik)
  expect_equal(one$sigma, ref$sigma)
  # the cap counts M-steps, and a capped fit is returned whole
  for (cap in c(1L, 2L, 5L, 8L)) {
    capped <- squared_em(X, z, "VVV", itmax = cap, eps = -1)
    expect_identical(capped$iterations, cap)
    expect_true(all(is.finite(capped$z)) && all(is.finite(capped$sigma)))
  }
  # step_max = 1 starts with plain steps and still converges to the maximum
  slow <- squared_em(X, z, "VVV", step_max = 1, eps = 1e-12 * 150)
  ref <- plain_em(X, z, "VVV", eps = 1e-12 * 150)
  expect_lt(rel_err(slow$loglik, ref$loglik), 1e-8)
})

test_that("the accelerated entry refuses bad input with messages naming it", {
  X <- as.matrix(iris[, 1:4])
  z <- kmeans_z(X, 3)
  lab <- integer(150)
  call <- function(x = X, zz = z, labels = lab, model = "VVV", step_max = 4, trace = 0L)
    .Call("call_squared_em", x, zz, labels, model, 100L, 1e-6, 1e-10, 100L,
          step_max, trace, PACKAGE = "tavolin")
  cases <- list(
    list(args = list(x = as.vector(X)), msg = "`x` must be a double matrix"),
    list(args = list(zz = z[1:10, ]), msg = "`z` must have 150 rows"),
    list(args = list(labels = integer(3)), msg = "`labels` must be an integer vector"),
    list(args = list(model = c("VVV", "EEE")), msg = "`model` must be one string"),
    list(args = list(model = "XYZ"), msg = "unknown model code \"XYZ\""),
    list(args = list(step_max = 0.5), msg = "`step_max` must be a finite number of at least 1"),
    list(args = list(step_max = NaN), msg = "`step_max`"),
    list(args = list(trace = -1L), msg = "`trace_len`"))
  for (case in cases) expect_error(do.call(call, case$args), case$msg, fixed = TRUE)
  # rows with holes, weights and the prior stay with the plain EM
  ctl <- tv_control()
  xm <- X; xm[1, 1] <- NA
  expect_error(tavolin:::tv_squared_em(xm, z, "VVV", lab, ctl, 1e-6), "complete rows",
               class = "tv_error_argument")
  ctl$weighting <- list(w = rep(1, 150))
  expect_error(tavolin:::tv_squared_em(X, z, "VVV", lab, ctl, 1e-6), "without weights",
               class = "tv_error_argument")
  expect_error(tv_control(accelerate = "yes"), "`accelerate` must be TRUE or FALSE",
               class = "tv_error_argument")
})

test_that("the search's continuation with the accelerated EM selects as well", {
  # Cells left at the search's tolerance are continued to the final one by
  # either EM; the selected criterion agrees, and tv_select continues a cell
  # the search left short (EEV, G = 3 on iris) to the same maximum.
  for (data in list(faithful, iris[, 1:4])) {
    set.seed(3)
    p <- suppressWarnings(tv_cluster(data, G = 1:5, models = c("VVV", "EEE", "EEV", "VVE"),
                                     control = tv_control(accelerate = FALSE)))
    set.seed(3)
    a <- suppressWarnings(tv_cluster(data, G = 1:5, models = c("VVV", "EEE", "EEV", "VVE"),
                                     control = tv_control(accelerate = TRUE)))
    expect_lte(a$bic, p$bic * (1 + sign(p$bic) * 1e-6))
    expect_identical(a$search$status == "converged", p$search$status == "converged")
  }
  set.seed(1)
  f <- suppressWarnings(tv_cluster(iris[, 1:4], control = tv_control(accelerate = TRUE)))
  s <- tv_select(f, G = 3, model = "EEV")
  set.seed(1)
  f0 <- suppressWarnings(tv_cluster(iris[, 1:4], control = tv_control(accelerate = FALSE)))
  s0 <- tv_select(f0, G = 3, model = "EEV")
  expect_lt(rel_err(s$loglik, s0$loglik), 1e-7)
})
