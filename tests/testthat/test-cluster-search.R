# The search runner shared by the fitting functions: streams, failures,
# selection and the summarising warning.

search_cells <- data.frame(G = 1:4, model = "VVV", contamination = FALSE,
                           stringsAsFactors = FALSE)

# A stand-in fit: its log-likelihood is the cell's first random draw; cell 3
# fails with an error and cell 4 reaches its iteration cap.
fake_fit <- function(i, cell) {
  u <- runif(1)
  if (cell$G == 3L) stop("broken cell")
  list(status = if (cell$G == 4L) "iteration limit" else "converged",
       loglik = -10 * cell$G - u, df = cell$G, iterations = 5L, converged = TRUE,
       parameters = list(pro = rep(1 / cell$G, cell$G)), draw = u)
}

test_that("each cell draws from its own stream, whatever the cores, and the caller's state moves the same way", {
  run <- function(cores) {
    set.seed(9)
    res <- suppressWarnings(tavolin:::tv_run_search(search_cells, fake_fit, cores = cores, n = 100))
    list(res = lapply(res$results, function(r) r[setdiff(names(r), "seconds")]),
         after = runif(1))
  }
  a <- run(1L)
  expect_identical(run(1L), a)
  skip_on_os("windows")
  expect_identical(run(2L), a)
  set.seed(9); expect_false(identical(runif(1), a$after))
  draws <- vapply(a$res[-3], function(r) r$draw, 0)
  expect_false(anyDuplicated(draws) > 0)
})

test_that("failures get statuses and NA criteria, one classed warning, and never the selection", {
  set.seed(1)
  expect_warning(res <- tavolin:::tv_run_search(search_cells, fake_fit, n = 100),
                 class = "tv_warning_search")
  s <- res$search
  expect_identical(s$status, c("converged", "converged", "failed", "iteration limit"))
  expect_identical(res$results[[3]]$message, "broken cell")
  expect_identical(s$message, c(NA, NA, "broken cell", NA))
  expect_true(all(is.na(s$bic[3:4])))
  expect_equal(s$bic[1:2], -2 * s$loglik[1:2] + s$df[1:2] * log(100))
  expect_identical(res$best, which.min(s$bic))
  expect_error(suppressWarnings(tavolin:::tv_run_search(
    search_cells[3, ], fake_fit, n = 100)), "no cell of the search converged cleanly \\(failed: 1\\)")
})

test_that("cells failing for lack of memory give an error that says so", {
  oom <- function(i, cell) stop("not enough memory for loopU: n = 5000000, G = ", cell$G)
  expect_error(suppressWarnings(tavolin:::tv_run_search(search_cells, oom, n = 100)),
               "ran out of memory: 4 of 4 cells.*loopU: n = 5000000, G = 1")
})

test_that("cells left at the search tolerance say so and tv_select continues them", {
  x <- as.matrix(iris[, 1:4])
  set.seed(1)
  fit <- suppressWarnings(tavolin::tv_cluster(x, G = 1:3, models = c("EEV", "VVV"),
                                              verbose = FALSE))
  s <- fit$search
  ctl <- tavolin::tv_control()
  expect_true(all(s$tolerance[s$status == "converged"] %in% c(ctl$rel_tol, ctl$search_tol)))
  expect_identical(s$tolerance[s$G == fit$G & s$model == fit$model], ctl$rel_tol)
  # Every cell of G > 1 counts its screening runs, and em-EM its short runs.
  expect_true(all(s$iterations[s$G > 1] >= 3 * ctl$screen_iterations))
  set.seed(1)
  em <- suppressWarnings(tavolin::tv_cluster(x, G = 2, models = "VVV", start = "emEM",
                                             verbose = FALSE))
  expect_true(all(em$search$iterations > ctl$em_starts * ctl$em_iterations))
  short <- which(s$tolerance == ctl$search_tol)
  skip_if(!length(short), "every cell reached the final tolerance")
  k <- short[1]
  sel <- tavolin::tv_select(fit, G = s$G[k], model = s$model[k])
  expect_gte(sel$loglik, s$loglik[k])
  # The same cell fitted to the final tolerance from the start of the search.
  set.seed(1)
  full <- suppressWarnings(tavolin::tv_cluster(x, G = s$G[k], models = s$model[k],
                                               verbose = FALSE))
  expect_equal(sel$loglik, full$loglik, tolerance = 1e-6)
})

test_that("the summary does not count cells that were never fitted as failures", {
  x <- as.matrix(iris[c(1:4, 51:54, 101:104), 1:4])
  set.seed(1)
  fit <- suppressWarnings(tavolin::tv_cluster(x, G = 1:3, models = c("EII", "VVV"),
                                              verbose = FALSE))
  expect_true("too many parameters" %in% fit$search$status)
  sm <- summary(fit)
  expect_false("too many parameters" %in% names(sm$unclean))
  expect_identical(sm$unfitted, sum(fit$search$status == "too many parameters"))
})

test_that("at large n, cells estimated beyond reach from the start rows are not pursued, and the selection holds", {
  set.seed(3)
  n <- 1500
  cl <- sample.int(3, n, TRUE)
  mu <- rbind(c(0, 0, 0), c(6, 0, 0), c(0, 6, 3))
  x <- mu[cl, ] + matrix(rnorm(3 * n), n) %*% diag(c(3, 1, 0.5))
  fit_with <- function(rows, cores = 1L) {
    set.seed(1)
    tavolin::tv_cluster(x, G = 1:4, models = c("EII", "VII", "EEE", "VVV"), verbose = FALSE,
                        control = tavolin::tv_control(start_rows = rows), cores = cores)
  }
  staged <- fit_with(400L)
  whole <- fit_with(5000L)
  # the same fit from two processes (but for the seconds taken)
  if (.Platform$OS.type == "unix") {
    bare <- function(f) { f$search$seconds <- NULL; f$call <- NULL; f }
    expect_identical(bare(fit_with(400L, cores = 2L)), bare(staged))
  }
  s <- staged$search
  np <- s$status == "not pursued"
  expect_true(any(np))
  expect_true(all(is.na(s$bic[np])) && all(s$iterations[np] > 0))
  expect_match(s$message[np], "criterion estimated from 400 start rows")
  # The structures that cannot fit the elongated groups are the ones left.
  expect_true(all(s$model[np] %in% c("EII", "VII")))
  expect_identical(c(staged$model, staged$G), c(whole$model, whole$G))
  expect_equal(staged$bic, whole$bic, tolerance = 1e-6)
  expect_error(tavolin::tv_select(staged, G = s$G[np][1], model = s$model[np][1]),
               "not pursued")
  # a staged search of one component only has no estimates to compare, and
  # says nothing about them
  expect_warning(tavolin::tv_cluster(x, G = 1, models = c("EII", "VVV"), verbose = FALSE,
                                     control = tavolin::tv_control(start_rows = 400L)), NA)
})

test_that("split-and-merge moves lift a cell out of poor maxima: wreath's nine VVV components, whatever the seed", {
  skip_if_not_installed("mclust")
  e <- new.env()
  utils::data("wreath", package = "mclust", envir = e)
  x <- e$wreath
  # (BIC of tavolin's sign: smaller is better)
  peer <- -max(mclust::mclustBIC(x, G = 9, modelNames = "VVV", verbose = FALSE), na.rm = TRUE)
  bic <- sapply(1:3, function(s) {
    fit <- function(rounds) {
      set.seed(s)
      tavolin::tv_cluster(x, G = 9, models = "VVV", verbose = FALSE,
                          control = tavolin::tv_control(start_polish = rounds))$bic
    }
    c(without = fit(0L), with = fit(10L))
  })
  expect_true(all(bic["with", ] <= bic["without", ] + 1e-8 * abs(bic["without", ])))
  expect_true(all(bic["with", ] < peer))
  expect_lt(diff(range(bic["with", ])) / abs(bic["with", 1]), 1e-6)
  # The moves' memberships: G columns, rows summing to one.
  set.seed(1)
  z <- matrix(runif(50 * 4), 50); z <- z / rowSums(z)
  xs <- matrix(rnorm(100), 50)
  par <- list(mean = matrix(0, 2, 4), sigma = array(diag(2), c(2, 2, 4)))
  moves <- tavolin:::tv_split_merge_moves(xs, z, par, pairs = 3L, splits = 2L)
  expect_true(length(moves) >= 3L)
  for (zm in moves) {
    expect_equal(dim(zm), dim(z))
    expect_equal(rowSums(zm), rep(1, 50))
  }
})

test_that("a fit continued from parameters agrees with the E-step and EM run apart, and is NULL from no memberships", {
  ns <- asNamespace("tavolin")
  x <- ns$tv_standardise(as.matrix(iris[, 1:4]))$x
  set.seed(2)
  z0 <- ns$tv_hard_z(sample(1:3, 150, TRUE), 3L)
  lab <- c(rep(1L, 5), integer(145))
  for (model in c("VVV", "EVE", "VII")) {
    quiet <- function(expr) ns$tv_quietly(TRUE, expr)
    first <- quiet(ns$tv_engine_loopU(x, z0, integer(150), model, 5L, 0, 1e-10, 100L))
    par <- ns$tv_loopU_parameters(first, 4L, 3L)
    z <- ns$tv_engine_evaluate(x, par, lab)$z
    apart <- quiet(ns$tv_engine_loopU(x, z, lab, model, 50L, 1e-6, 1e-10, 100L))
    from <- quiet(ns$tv_engine_loopU_from(x, par, lab, model, 50L, 1e-6, 1e-10, 100L))
    expect_identical(from$iterations, apart$iterations, label = model)
    expect_equal(from[c("loglik", "mean", "sigma", "pro", "z")],
                 apart[c("loglik", "mean", "sigma", "pro", "z")], tolerance = 1e-9, label = model)
    expect_identical(from$classification, apart$classification, label = model)
  }
  par$sigma[, , 2] <- -diag(4)
  expect_null(ns$tv_engine_loopU_from(x, par, integer(150), "VVV", 5L, 0, 1e-10, 100L)$z)
  expect_null(ns$tv_fit_gaussian_cell(x, NULL, "VVV", integer(150), tavolin::tv_control(), 1e-6,
                                      from = par))
})

test_that("a fit whose memberships stay in the engine has the numbers of the fit that returns them", {
  ns <- asNamespace("tavolin")
  quiet <- function(expr) ns$tv_quietly(TRUE, expr)
  x <- ns$tv_standardise(as.matrix(iris[, 1:4]))$x
  set.seed(4)
  z0 <- ns$tv_hard_z(sample(1:3, 150, TRUE), 3L)
  par <- ns$tv_loopU_parameters(quiet(ns$tv_engine_loopU(x, z0, integer(150), "VVV", 3L, 0,
                                                         1e-10, 100L)), 4L, 3L)
  # from memberships and from parameters, with and without labels, a
  # structure of its own inner iterations and a diagonal one
  cases <- expand.grid(model = c("VVV", "EVE", "VVI"), from = c(FALSE, TRUE),
                       labelled = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    lab <- if (cs$labelled) c(rep(1L, 5), rep(2L, 5), integer(140)) else integer(150)
    full <- if (cs$from) quiet(ns$tv_engine_loopU_from(x, par, lab, cs$model, 40L, 1e-7, 1e-10, 100L))
            else quiet(ns$tv_engine_loopU(x, z0, lab, cs$model, 40L, 1e-7, 1e-10, 100L))
    kept <- quiet(ns$tv_engine_fit_summary(x, if (!cs$from) z0, par, lab, cs$model, 40L, 1e-7,
                                           1e-10, 100L))
    what <- paste(cs, collapse = " ")
    expect_identical(kept[c("sigma", "mean", "pro", "iterations", "loglik_monitored", "loglik")],
                     full[c("sigma", "mean", "pro", "iterations", "loglik_monitored", "loglik")],
                     label = what)
    expect_identical(kept$entropy, ns$tv_entropy_term(full$z, full$classification), label = what)
    expect_true(kept$started && kept$finite, label = what)
  }
  # parameters without memberships: nothing fitted
  par$sigma[, , 2] <- -diag(4)
  expect_false(ns$tv_engine_fit_summary(x, NULL, par, integer(150), "VVV", 5L, 0, 1e-10, 100L)$started)
})

test_that("the resolution of each variable is the smallest gap between its distinct values", {
  ns <- asNamespace("tavolin")
  set.seed(5)
  x <- cbind(round(rnorm(200), 2),                  # ties
             c(NA, -0, 0, rnorm(197)),              # a hole, and 0 and -0 one value
             rep(c(1, 2, 4), length.out = 200),     # fewer than ten distinct values
             c(NA_real_, rep(3, 199)),              # one value
             rexp(200) * 1e-200)                    # tiny gaps
  ref <- vapply(seq_len(ncol(x)), function(j) {
    u <- sort(unique(x[, j]))
    if (length(u) < 10L) 0 else min(diff(u))
  }, 0)
  expect_identical(ns$tv_engine_resolution(x, 10L), ref)
})

test_that("continuations that fail leave failed cells, named in the search's error, not a crash", {
  ns <- asNamespace("tavolin")
  orig <- get("tv_continue_cell", ns)
  unlockBinding("tv_continue_cell", ns)
  on.exit({ assign("tv_continue_cell", orig, ns); lockBinding("tv_continue_cell", ns) })
  assign("tv_continue_cell", function(...) stop("continuation broke"), ns)
  x <- as.matrix(iris[, 1:4])
  set.seed(1)
  err <- tryCatch(suppressWarnings(tavolin::tv_cluster(x, G = 2, models = "VVV",
                                                       verbose = FALSE)),
                  error = function(e) e)
  expect_s3_class(err, "tv_error")
  expect_match(conditionMessage(err), "failed: 1")
})

test_that("the cells that can be selected are settled on their best maximum, whatever the seed", {
  skip_if_not_installed("mclust")
  e <- new.env()
  utils::data("chevron", package = "mclust", envir = e)
  x <- as.matrix(e$chevron[, -1])
  # Nine EEV components over chevron's uniform background: maxima a few
  # units apart (-10625.80, -10625.66, -10624.99, ...), the best of them
  # (-10622.403) reached by few starts and only by slow climbs from the
  # split-and-merge moves.
  fit <- function(s, settle) {
    set.seed(s)
    tavolin::tv_cluster(x, G = 9, models = "EEV", verbose = FALSE,
                        control = tavolin::tv_control(start_settle = settle))
  }
  fits <- lapply(1:3, fit, settle = 6L)
  ll <- vapply(fits, function(f) f$loglik, 0)
  expect_lt(diff(range(ll)) / abs(ll[1]), 1e-8)
  expect_true(all(ll > -10622.403 - 1e-6 * 10622.403))
  # The settled cell met the final tolerance; without settling, the search
  # stays on a worse maximum.
  for (f in fits) expect_identical(f$search$tolerance, f$control$rel_tol)
  expect_lt(fit(1, 0L)$loglik, min(ll) - 1)
  # The fit's own partition and a relabelled one are one partition; a
  # move of a tenth of the rows makes another.
  set.seed(1)
  a <- sample(1:4, 500, TRUE)
  expect_true(tavolin:::tv_same_partition(a, c(3L, 1L, 4L, 2L)[a]))
  b <- a
  b[1:50] <- b[1:50] %% 4L + 1L
  expect_false(tavolin:::tv_same_partition(a, b))
})

test_that("the extreme eigenvalues of covariance matrices are eigen()'s", {
  ns <- asNamespace("tavolin")
  set.seed(6)
  for (d in c(2L, 5L, 12L)) {
    S <- array(0, c(d, d, 4L))
    for (g in 1:4) S[, , g] <- crossprod(matrix(rnorm(d * d), d)) + diag(10^-(g * 3), d)
    S[, , 4] <- tcrossprod(rnorm(d))          # of rank one: eigenvalues at rounding
    ref <- vapply(1:3, function(g)
      range(eigen(S[, , g], symmetric = TRUE, only.values = TRUE)$values), c(0, 0))
    expect_identical(ns$tv_engine_eigen_extremes(S, 3L), ref, label = paste("d =", d))
    expect_identical(ns$tv_engine_eigen_extremes(S, 4L)[, 4],
                     range(eigen(S[, , 4], symmetric = TRUE, only.values = TRUE)$values))
  }
})
