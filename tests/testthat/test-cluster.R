# tv_cluster(): the search, its selection, its statuses and the fit object.

cluster_data <- function() {
  list(iris = as.matrix(iris[, 1:4]), faithful = as.matrix(faithful),
       diabetes = as.matrix(mclust::diabetes[, -1]),
       banknote = as.matrix(mclust::banknote[, -1]))
}

quiet_cluster <- function(...) suppressWarnings(tavolin::tv_cluster(..., verbose = FALSE))

test_that("the default search selects a BIC at least as good as the best of Mclust's table", {
  skip_if_not_installed("mclust")
  for (nm in names(cluster_data())) {
    x <- cluster_data()[[nm]]
    set.seed(1)
    fit <- quiet_cluster(x)
    ref <- mclust::mclustBIC(x, verbose = FALSE)
    expect_lte(fit$bic, -max(ref, na.rm = TRUE) * (1 + 1e-6), label = nm)
    expect_equal(nrow(fit$search), 9 * 14)
    expect_equal(fit$bic, min(fit$search$bic, na.rm = TRUE))
  }
})

test_that("the fit object carries consistent fields", {
  set.seed(1)
  fit <- quiet_cluster(iris[, 1:4], G = 2:3, models = c("VEV", "VVV"))
  expect_s3_class(fit, c("tv_cluster", "tv_fit"))
  expect_identical(dim(fit$z), c(150L, fit$G))
  expect_equal(rowSums(fit$z), rep(1, 150))
  expect_identical(fit$classification, max.col(fit$z, ties.method = "first"))
  expect_equal(fit$uncertainty, 1 - apply(fit$z, 1, max))
  expect_identical(rownames(fit$parameters$mean), colnames(iris)[1:4])
  expect_equal(sum(fit$parameters$pro), 1)
  ll <- structure(fit$loglik, df = fit$df, nobs = fit$n, class = "logLik")
  expect_equal(fit$bic, stats::BIC(ll))
  expect_equal(fit$icl, tavolin:::tv_icl(fit$loglik, fit$df, fit$n, fit$z), tolerance = 1e-6)
  # The stored parameters reproduce the log-likelihood on the data's scale.
  prec <- array(apply(fit$parameters$sigma, 3, solve), dim(fit$parameters$sigma))
  expect_equal(tavolin::tv_loglik(iris[, 1:4], t(fit$parameters$mean), prec,
                                  fit$parameters$pro)$loglik, fit$loglik, tolerance = 1e-8)
  expect_identical(names(fit$search)[1:11], tavolin:::tv_search_columns)
  expect_length(fit$cells, nrow(fit$search))
})

test_that("every Gaussian cell agrees with mclust::me from the same memberships", {
  skip_if_not_installed("mclust")
  tight <- tavolin::tv_control(rel_tol = 1e-12, search_tol = 1e-12, itmax = 5000,
                               inner_tol = 1e-12)
  for (nm in names(cluster_data())) {
    x <- cluster_data()[[nm]]
    G <- if (nm == "faithful") 2L else 3L
    z <- kmeans_z(x, G)
    fit <- quiet_cluster(x, start = z, control = tight)
    s <- fit$search
    for (k in seq_len(nrow(s))) {
      ref <- mclust_me(x, s$model[k], z)
      expect_equal(s$df[k], mclust::nMclustParams(s$model[k], ncol(x), G))
      if (me_converged(ref) && s$status[k] == "converged")
        expect_lt(abs(s$loglik[k] - ref$loglik) / abs(ref$loglik), 1e-6,
                  label = paste(nm, s$model[k]))
    }
  }
})

test_that("with the default settings the iterated orientations reach the maximum in the final fit", {
  skip_if_not_installed("mclust")
  # At one component every ellipsoidal structure has the closed-form maximum.
  x <- cluster_data()$banknote
  S <- crossprod(sweep(x, 2, colMeans(x))) / nrow(x)
  top <- -nrow(x) / 2 * (ncol(x) * log(2 * pi) + as.numeric(determinant(S)$modulus) + ncol(x))
  for (m in c("EVE", "VVE")) {
    fit <- quiet_cluster(x, G = 1, models = m)
    expect_lt(abs(fit$loglik - top), 1e-7, label = m)
  }
})

test_that("known labels keep their rows and classify the rest at least as well", {
  skip_if_not_installed("mclust")
  sp <- iris$Species
  set.seed(3)
  idx <- unlist(lapply(split(seq_len(150), sp), sample, 5))
  lab <- factor(rep(NA, 150), levels = levels(sp))
  lab[idx] <- sp[idx]
  set.seed(1)
  semi <- quiet_cluster(iris[, 1:4], labels = lab)
  set.seed(1)
  plain <- quiet_cluster(iris[, 1:4])
  expect_gte(semi$G, 3)
  expect_true(all(semi$search$G >= 3))
  expect_identical(semi$classification[idx], as.integer(sp[idx]))
  expect_identical(semi$labels[idx], as.integer(sp[idx]))
  rest <- setdiff(seq_len(150), idx)
  err <- function(f) mclust::classError(f$classification[rest], sp[rest])$errorRate
  expect_lte(err(semi), err(plain))
})

test_that("contaminated components absorb gross outliers and flag them", {
  skip_if_not_installed("mclust")
  x0 <- as.matrix(mclust::banknote[, -1])
  set.seed(7)
  sds <- apply(x0, 2, sd); ctr <- colMeans(x0)
  far <- function(k, lo, hi) t(replicate(k, ctr + sample(c(-1, 1), 6, TRUE) * runif(6, lo, hi) * sds))
  x <- rbind(x0, far(8, 10, 50), far(3, 4, 6))
  gross <- 200 + 1:8
  set.seed(1)
  fit <- quiet_cluster(x, G = 1:3, contamination = c(FALSE, TRUE))
  expect_true(fit$contamination)
  expect_identical(dim(fit$v), dim(fit$z))
  expect_true(all(fit$outlier[gross]))
  expect_lte(sum(fit$outlier[1:200]), 2)
  set.seed(1)
  clean <- quiet_cluster(x0, G = fit$G, models = fit$model)
  expect_gte(mclust::adjustedRandIndex(fit$classification[1:200], clean$classification), 0.95)
  expect_equal(fit$df, tavolin:::tv_mixture_df(fit$model, 6, fit$G, TRUE,
                                               held = 2 * sum(fit$parameters$alpha == 1)))
})

test_that("the same seed gives an identical fit, whatever the number of cores", {
  strip <- function(f) { f$call <- NULL; f$search$seconds <- NULL; f }
  x <- as.matrix(faithful)
  one <- function(cores, start = "portfolio") {
    set.seed(42)
    strip(quiet_cluster(x, G = 1:4, models = c("EII", "VVV", "EVE"), start = start,
                        contamination = c(FALSE, TRUE), cores = cores))
  }
  a <- one(1L)
  expect_identical(one(1L), a)
  skip_on_os("windows")
  expect_identical(one(2L), a)
  expect_identical(one(2L, "emEM"), one(1L, "emEM"))
  expect_identical(one(2L, "kmeans"), one(1L, "kmeans"))
})

test_that("every start gives a valid fit", {
  x <- iris[, 1:4]
  for (start in list("portfolio", "kmeans", "trimmed", "ward", "random", "emEM",
                     as.integer(iris$Species), tavolin:::tv_hard_z(as.integer(iris$Species), 3))) {
    set.seed(1)
    fit <- quiet_cluster(x, G = if (is.character(start)) 1:3 else 3, models = c("EEE", "VVV"),
                         start = start)
    expect_s3_class(fit, "tv_cluster")
    expect_lt(fit$bic, 700)
  }
  expect_error(quiet_cluster(x, G = 2, start = as.integer(iris$Species)), "`G`")
})

test_that("bad arguments stop with a message naming them", {
  x <- iris[, 1:4]
  na <- as.matrix(x); na[c(3, 7), 2] <- NA
  lab_absent <- factor(c("a", rep(NA, 149)), levels = c("a", "b"))
  cases <- list(
    list(list(iris), "Species"),
    list(list(na), "rows? 3, 7"),
    list(list(x, G = 0), "`G`"),
    list(list(x, G = 151), "`G`"),
    list(list(x, G = 1.5), "`G`"),
    list(list(x, models = c("VVV", "XYZ")), "\"XYZ\".*\"EII\""),
    list(list(x, labels = lab_absent), "\"b\""),
    list(list(x, labels = c(1, 3, rep(NA, 148))), "class"),
    list(list(x, G = 1:2, labels = c(1, 2, 3, rep(NA, 147))), "3 classes"),
    list(list(x, labels = 1:3), "`labels`"),
    list(list(x, contamination = NA), "`contamination`"),
    list(list(x, start = "best"), "`start`"),
    list(list(x, cores = 0), "`cores`"),
    list(list(x, control = list()), "`control`"),
    list(list(x[1:2, ], G = 1), "too many parameters"),
    list(list(x[0, ]), "has no rows"),
    list(list(as.matrix(x) * 1e160), "scale of `x` is out of range.*rescale"),
    list(list(as.matrix(x) * 1e-303), "scale of `x` is out of range.*rescale"),
    list(list(x, G = 3, start = cbind(1, 0, 0)[rep(1, 150), ]), "`start` columns 2, 3 are all zero"))
  for (case in cases)
    expect_error(do.call(tavolin::tv_cluster, c(case[[1]], verbose = FALSE)), case[[2]],
                 info = case[[2]])
})

test_that("degenerate data give statuses and warnings, never a broken selection", {
  x <- as.matrix(iris[, 1:4])
  run <- function(x, ...) { set.seed(1); quiet_cluster(x, models = c("EII", "VII", "EEE", "VVV"), ...) }
  ref <- run(x)
  for (s in c(1e-150, 1e150)) {
    fit <- run(x * s)
    expect_identical(c(fit$G, fit$model), c(ref$G, ref$model))
    expect_equal(fit$bic, ref$bic + 2 * 150 * 4 * log(s), tolerance = 1e-10)
    expect_equal(fit$parameters$mean, ref$parameters$mean * s, tolerance = 1e-10)
  }
  set.seed(1)
  expect_warning(const <- tavolin::tv_cluster(cbind(x, 1), G = 1:3, verbose = FALSE),
                 class = "tv_warning_search")
  expect_identical(const$status, "converged")
  expect_true(all(is.finite(const$z)))
  dup <- run(x[rep(1:10, 15), ])
  expect_gt(min(apply(dup$parameters$sigma, 3, function(S) min(eigen(S)$values))), 0)
  small <- run(x[c(1:3, 51:53, 101:103), ], G = 1:9)
  expect_true(all(small$search$status[small$search$df >= 9] == "too many parameters"))
})

test_that("iteration caps are a status, summarised in one classed warning", {
  set.seed(1)
  w <- NULL
  fit <- withCallingHandlers(
    tavolin::tv_cluster(faithful, G = 1:3, models = c("EII", "VVV"), verbose = FALSE,
                        control = tavolin::tv_control(itmax = 2)),
    warning = function(c) { w <<- c; invokeRestart("muffleWarning") })
  expect_s3_class(w, "tv_warning_search")
  expect_match(conditionMessage(w), "iteration limit")
  s <- fit$search
  expect_true(all(s$status[s$G > 1] == "iteration limit"))
  expect_true(all(is.na(s$bic[s$G > 1])))
  expect_identical(fit$G, 1L)
  # With no clean cell at all, the best capped cell is returned and says so.
  set.seed(1)
  capped <- quiet_cluster(faithful, G = 2:3, models = "VVV",
                          control = tavolin::tv_control(itmax = 2))
  expect_identical(capped$status, "iteration limit")
  expect_false(capped$converged)
  expect_equal(capped$bic, -2 * capped$loglik + capped$df * log(272))
})

test_that("ICL selects the cell of smallest ICL", {
  set.seed(1)
  fit <- quiet_cluster(iris[, 1:4], G = 1:4, criterion = "ICL")
  expect_identical(fit$criterion, "ICL")
  expect_equal(fit$icl, min(fit$search$icl, na.rm = TRUE))
  expect_true(all(fit$search$icl >= fit$search$bic - 1e-8, na.rm = TRUE))
})

test_that("verbose shows a progress bar", {
  set.seed(1)
  expect_output(suppressWarnings(tavolin::tv_cluster(faithful, G = 1:2, verbose = TRUE)), "=")
})

test_that("contaminated components without bad points are made normal when no Gaussian cell competes", {
  x <- as.matrix(iris[, 1:4])
  rob <- tv_cluster(x, G = 1, models = "VVV", contamination = TRUE, verbose = FALSE)
  gauss <- tv_cluster(x, G = 1, models = "VVV", verbose = FALSE)
  expect_identical(rob$status, "converged")
  expect_equal(rob$df, gauss$df)
  expect_equal(rob$loglik, gauss$loglik, tolerance = 1e-8)
  expect_equal(rob$parameters$alpha, 1)
  # With the Gaussian cell in the search, that cell is the one compared.
  both <- suppressWarnings(tv_cluster(x, G = 1, models = "VVV",
                                      contamination = c(FALSE, TRUE), verbose = FALSE))
  expect_identical(both$search$status, c("converged", "eta at bound"))
  expect_false(both$contamination)
})

test_that("one-dimensional data fit the two distinct models, and singular means singular in the data's units", {
  set.seed(1)
  x <- c(rnorm(100), rep(5, 10))
  warned <- list()
  fit <- withCallingHandlers(
    tavolin::tv_cluster(x, G = 2, models = c("EII", "VII", "VVV"), verbose = FALSE),
    warning = function(w) { warned[[length(warned) + 1L]] <<- w; invokeRestart("muffleWarning") })
  # Only the search's own warning, no warnings of base R's min and max.
  expect_true(all(vapply(warned, inherits, TRUE, "tv_warning_search")))
  expect_identical(fit$search$model, c("E", "V"))
  # The varying-variance fit collapses a component onto the ten tied rows:
  # never converged, never selected.
  expect_false(fit$search$status[2] == "converged")
  expect_identical(fit$model, "E")
  expect_gt(min(fit$parameters$sigma), 0.1)
  expect_identical(tv_select(fit, G = 2, model = "EII")$model, "E")
  expect_identical(nrow(quiet_cluster(x, G = 1:2)$search), 4L)
  # A far outlier gives an ill-conditioned (condition number 8e13) but
  # exactly computed covariance.
  y <- rbind(matrix(rnorm(400), 200), c(1e8, 1e8))
  g <- quiet_cluster(y, G = 1, models = "VVV")
  expect_identical(g$status, "converged")
  expect_equal(g$parameters$sigma[, , 1], stats::cov(y) * 200 / 201, ignore_attr = TRUE)
  expect_error(simulate(g, nsim = 1e9), "`nsim`")
})

test_that("a component collapsed onto tied recorded values is singular, and geyser's search is stable", {
  skip_if_not_installed("MASS")
  x <- as.matrix(MASS::geyser)
  sc <- tavolin:::tv_standardise(x)
  grain <- tavolin:::tv_grain(x, sc)
  # Durations are recorded to 1/60; many rows are exactly 2 or 4.
  expect_equal(grain$resolution[[2]] * sc$scale, 1 / 60, tolerance = 1e-4)
  par <- function(sd) list(pro = c(0.5, 0.5), mean = matrix(0, 2, 2),
                           sigma = array(c(1, 0, 0, 1, 1, 0, 0, (sd / sc$scale)^2), c(2, 2, 2)))
  status <- function(sd) tavolin:::tv_cell_status(-1, par(sd), matrix(0.5, 299, 2), 299, 2,
                                                  10L, 100L, "VVI", grain)
  expect_identical(status(0.006), "singular")
  expect_identical(status(0.05), "converged")
  bic <- vapply(1:3, function(seed) {
    set.seed(seed)
    quiet_cluster(x)$bic
  }, 0)
  # Mclust's best is VVI, G = 4 with BIC 2768.568 (in this sign).
  expect_lt(max(bic), 2768.568 * (1 + 1e-6))
  expect_lt(diff(range(bic)), 1e-6 * 2768)
})
