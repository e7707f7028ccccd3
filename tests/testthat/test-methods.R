# Methods of a clustering fit, on fits assembled from tv_em / tv_cn_fit cells.

iris_x <- as.matrix(iris[, 1:4])
gauss <- methods_fit(iris_x, G = 2:4, models = c("EEE", "VVV", "VEV"))
robust <- methods_fit(iris_with_outliers(), G = 2:3, models = c("VVV", "EEE"),
                      contamination = TRUE)

test_that("predict on the training data reproduces the fit's memberships, classes and v", {
  for (fit in list(gauss, robust)) {
    expect_equal(predict(fit, type = "posterior"), fit$z, tolerance = 1e-8,
                 ignore_attr = TRUE)
    expect_identical(unname(predict(fit, fit$data)), fit$classification)
  }
  own_v <- robust$v[cbind(seq_len(robust$n), robust$classification)]
  expect_equal(unname(predict(robust, type = "outlier")), 1 - own_v, tolerance = 1e-8)
  expect_identical(unname(predict(gauss, type = "outlier")), rep(0, gauss$n))
})

test_that("the density is the mixture density: mclust's, and it sums to the log-likelihood", {
  skip_if_not_installed("mclust")
  for (fit in list(gauss, robust))
    expect_equal(sum(log(predict(fit, type = "density"))), fit$loglik, tolerance = 1e-10)
  for (model in c("EEE", "VVV", "VEV")) {
    fit <- tv_select(gauss, G = 3, model = model)
    p <- fit$parameters
    # Given its covariance matrices, any structure's density is the VVV one.
    ref <- mclust::dens(data = iris_x, modelName = "VVV", logarithm = FALSE,
                        parameters = list(pro = p$pro, mean = p$mean,
                                          variance = list(modelName = "VVV", d = 4, G = 3,
                                                          sigma = p$sigma,
                                                          cholsigma = array(apply(p$sigma, 3, chol), dim(p$sigma)))))
    expect_equal(unname(predict(fit, iris_x, "density")), unname(ref), tolerance = 1e-10)
  }
  # Contaminated: the components' densities from the engine's dCN.
  p <- robust$parameters
  dcn <- tv_dcn(robust$data, t(p$mean), solve_blocks(p$sigma), p$eta, p$alpha)$density
  expect_equal(unname(predict(robust, type = "density")), drop(dcn %*% p$pro),
               tolerance = 1e-10)
})

test_that("data on an extreme scale keep their posteriors and log-density", {
  set.seed(4)
  fit <- tv_cluster(iris_x * 1e150, G = 3, models = "VEV", verbose = FALSE)
  expect_equal(predict(fit, type = "posterior"), fit$z, tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(sum(predict(fit, type = "density", log = TRUE)), fit$loglik, tolerance = 1e-10)
  expect_identical(unname(predict(fit, type = "density")), rep(0, 150))
})

test_that("a point far from every component keeps finite posteriors that sum to 1", {
  far <- colMeans(iris_x) + 1e3 * apply(iris_x, 2, sd)
  for (fit in list(gauss, robust)) {
    z <- predict(fit, far, type = "posterior")
    expect_true(all(is.finite(z)))
    expect_equal(sum(z), 1)
    expect_false(is.na(predict(fit, far)))
  }
  expect_equal(unname(predict(robust, far, "outlier")), 1)
})

test_that("newdata columns are matched by name; a missing or non-numeric column is an error", {
  shuffled <- iris[sample(nrow(iris)), c(5, 4, 2, 3, 1)]
  expect_equal(predict(gauss, shuffled, "posterior"),
               predict(gauss, unname(as.matrix(shuffled[, c(5, 3, 4, 2)])), "posterior"),
               ignore_attr = TRUE)
  expect_equal(unname(predict(gauss, iris)), gauss$classification)
  err <- function(newdata, pattern)
    expect_error(predict(gauss, newdata), pattern, class = "tv_error_argument")
  err(iris[, 1:3], "lacks the column \"Petal.Width\"")
  err(transform(iris, Sepal.Width = factor(Sepal.Width)), "\"Sepal.Width\" of `newdata` must be numeric, not factor")
  err(unname(iris_x[, 1:3]), "must have the fit's 4 columns")
  err(c(1, 2), "a vector is one row of 4 values")
  err(list(a = 1), "matrix or data frame")
})

test_that("rows with infinite values predict NA, incomplete rows their observed part's class", {
  x <- iris_x[1:5, ]
  x[2, 3] <- NA
  x[4, 1] <- Inf
  cl <- predict(gauss, x)
  expect_identical(is.na(cl), c(FALSE, FALSE, FALSE, TRUE, FALSE))
  expect_identical(unname(cl[c(1, 3, 5)]), gauss$classification[c(1, 3, 5)])
  expect_true(all(is.na(predict(gauss, x, "posterior")[4, ])))
  expect_equal(sum(predict(gauss, x, "posterior")[2, ]), 1)
})

test_that("logLik carries df and nobs, so stats::BIC and AIC agree with the fit", {
  for (fit in list(gauss, robust)) {
    ll <- logLik(fit)
    expect_identical(attr(ll, "df"), fit$df)
    expect_identical(nobs(fit), fit$n)
    expect_equal(BIC(fit), fit$bic)
    expect_equal(AIC(fit), -2 * fit$loglik + 2 * fit$df)
  }
})

test_that("simulate draws from the fitted mixture, reproducibly under a seed", {
  s1 <- simulate(robust, seed = 7, n = 30000)
  s2 <- simulate(robust, seed = 7, n = 30000)
  expect_identical(s1, s2)
  set.seed(1); before <- runif(1)
  set.seed(1); simulate(gauss, seed = 99); expect_identical(runif(1), before)
  p <- robust$parameters
  expect_equal(as.numeric(table(s1$component)) / 30000, p$pro, tolerance = 0.03)
  for (g in 1:2) {
    rows <- s1$component == g
    good <- rows & !s1$outlier
    expect_equal(mean(s1$outlier[rows]), 1 - p$alpha[g], tolerance = 0.3)
    expect_equal(colMeans(s1[good, 1:4]), p$mean[, g], tolerance = 0.02, ignore_attr = TRUE)
    expect_equal(cov(s1[good, 1:4]), p$sigma[, , g], tolerance = 0.1, ignore_attr = TRUE)
    # Bad points: the same shape, covariance inflated by eta.
    bad_cov <- cov(s1[rows & s1$outlier, 1:4])
    expect_equal(sum(diag(bad_cov)) / sum(diag(p$sigma[, , g])), p$eta[g], tolerance = 0.5)
  }
  s <- simulate(gauss, nsim = 3, n = 10)
  expect_identical(dim(s), c(30L, 6L))
  expect_identical(names(s), c(colnames(iris_x), "component", "replicate"))
  expect_identical(s$replicate, rep(1:3, each = 10))
})

test_that("tv_select gives the fit of another cell as its own fit would be", {
  for (pick in c(1L, 5L, 9L)) {
    ref <- methods_fit(iris_x, G = 2:4, models = c("EEE", "VVV", "VEV"), pick = pick)
    sel <- tv_select(gauss, G = ref$G, model = ref$model)
    expect_equal(sel$z, ref$z, tolerance = 1e-8)
    expect_identical(sel$classification, ref$classification)
    for (f in c("loglik", "df", "bic", "icl", "status", "iterations", "converged"))
      expect_equal(sel[[f]], ref[[f]], info = f)
    expect_equal(sel$parameters, ref$parameters)
    expect_identical(sel$call$G, ref$G)
  }
  back <- tv_select(tv_select(robust, G = 3, model = "EEE"), G = 2, model = "VVV")
  expect_equal(back$z, robust$z, tolerance = 1e-8)
  expect_equal(back$v, robust$v, tolerance = 1e-8)
  expect_identical(back$outlier, robust$outlier)
})

test_that("tv_select keeps labelled rows in their classes", {
  labels <- rep(NA_integer_, 150)
  labels[c(1, 51, 101)] <- 1:3
  labelled <- methods_fit(iris_x, G = 3:4, models = "VVV", labels = labels)
  ref <- methods_fit(iris_x, G = 3:4, models = "VVV", labels = labels, pick = 2)
  sel <- tv_select(labelled, G = 4)
  expect_equal(sel$z, ref$z, tolerance = 1e-8)
  expect_identical(sel$classification[c(1, 51, 101)], 1:3)
})

test_that("tv_select names what was searched when the cell is absent or was not fitted", {
  partial <- methods_fit(iris_x, G = 2:3, models = "VVV", unfitted = 2L)
  expect_error(tv_select(partial, G = 3), "was not fitted \\(status \"too many parameters\"\\)")
  expect_error(tv_select(partial, G = 5), "searched G in 2, 3, models \"VVV\"")
  expect_error(tv_select(partial, model = "EII"), "no cell G = 2, model \"EII\"")
  expect_error(tv_select(partial, contamination = TRUE), "contamination = TRUE")
  broken <- partial
  broken$cells[[1]]$sigma[1, 1, 1] <- Inf
  expect_error(tv_select(broken, G = 2), "has parameters that are not finite")
  expect_error(tv_select(list()), "`fit` must be a fit of tv_cluster\\(\\), not an object of class list")
  expect_error(tv_outliers(lm(dist ~ speed, cars)), "not an object of class lm")
})

test_that("update refits through the fit's call with the changed arguments", {
  small <- methods_fit(iris_x, G = 2, models = "EEE")
  refit <- update(small, models = "VVV")
  expect_identical(refit$model, "VVV")
  expect_equal(refit$loglik, tv_select(gauss, G = 2, model = "VVV")$loglik)
  expect_identical(update(small, G = 3, evaluate = FALSE)$G, 3)
  expect_error(update(small, 3), "must be named")
})

test_that("as.data.frame and tv_outliers report the flagged rows", {
  df <- as.data.frame(robust)
  expect_identical(names(df), c("classification", "uncertainty", "v", "outlier"))
  expect_identical(df$outlier, robust$outlier)
  out <- tv_outliers(robust)
  expect_identical(out$row, which(robust$outlier))
  expect_true(all(151:153 %in% out$row))
  expect_identical(out$name[out$row > 150], paste0("far", 1:3))
  expect_identical(nrow(tv_outliers(robust, threshold = 0)), 0L)
  expect_identical(nrow(tv_outliers(robust, threshold = 1)), robust$n)
  expect_identical(names(as.data.frame(gauss)), c("classification", "uncertainty"))
  expect_identical(nrow(tv_outliers(gauss)), 0L)
  expect_error(tv_outliers(robust, threshold = 2), "`threshold` must be a single number in \\[0, 1\\]")
})

test_that("print and summary describe the fit, with standard errors beside the estimates", {
  expect_output(expect_invisible(print(robust)),
                "2 contaminated-normal components, VVV \\(ellipsoidal.*3 points flagged")
  s <- summary(robust)
  expect_identical(s$components$flagged, as.integer(tabulate(robust$classification[robust$outlier], 2)))
  ranked <- sort(robust$search$bic)
  expect_equal(s$top$bic, utils::head(ranked, 5))
  expect_output(print(summary(gauss)), "Best models of the search by BIC")
  p <- robust$parameters
  se <- list(se = list(pro = p$pro / 10, mean = p$mean / 100, alpha = p$alpha / 50,
                       eta = p$eta / 5))
  txt <- capture.output(print(summary(robust, se = se)))
  expect_true(any(grepl("se(alpha)", txt, fixed = TRUE)))
  expect_true(any(grepl("Standard errors of the means", txt)))
  expect_error(summary(robust, se = list(pro = 1:3)), "`se` does not match the fit")
  # A bootstrap result is read through its `se` element.
  set.seed(2)
  small <- tv_cluster(faithful, G = 2, models = "VVV", verbose = FALSE)
  boot <- tv_bootstrap(small, B = 10)
  sb <- summary(small, se = boot)
  expect_identical(sb$se$pro, boot$se$pro)
  expect_output(print(sb), "se\\(proportion\\)")
})

test_that("on tv_cluster's own fits, tv_select of the chosen cell and predict give back the fit", {
  labels <- rep(NA_integer_, 150)
  labels[c(1, 51, 101)] <- 1:3
  set.seed(3)
  fits <- list(
    # Every cell to the final tolerance, so that a refit of one cell
    # reproduces it (by default only the cells near the best get there).
    plain = tv_cluster(iris_x, G = 2:3, models = c("EEE", "VEV"), verbose = FALSE,
                       control = tv_control(search_tol = 1e-8)),
    robust = suppressWarnings(tv_cluster(iris_with_outliers(), G = 2:3,
                                         models = c("VVV", "EEE"),
                                         contamination = c(FALSE, TRUE), verbose = FALSE)),
    labelled = tv_cluster(iris_x, G = 3:4, models = "VVV", labels = labels, verbose = FALSE))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    again <- tv_select(fit)
    for (f in c("z", "v", "classification", "uncertainty", "outlier", "parameters",
                "loglik", "bic", "icl", "status"))
      expect_equal(again[[f]], fit[[f]], tolerance = 1e-8, info = paste(nm, f))
    expect_equal(BIC(fit), fit$bic, info = nm)
  }
  for (nm in c("plain", "robust"))
    expect_equal(predict(fits[[nm]], type = "posterior"), fits[[nm]]$z, tolerance = 1e-8,
                 ignore_attr = TRUE, info = nm)
  expect_true(fits$robust$contamination)
  expect_true(all(151:153 %in% tv_outliers(fits$robust)$row))
  # The call of a selected cell refits that cell alone.
  other <- tv_select(fits$plain, G = 3, model = "EEE")
  expect_identical(update(other, evaluate = FALSE)$models, "EEE")
  refit <- update(other)
  expect_identical(nrow(refit$search), 1L)
  expect_equal(refit$loglik, other$loglik, tolerance = 1e-6)
})

test_that("a fit that keeps no memberships of its rows says so rather than report none", {
  # As a partitioned fit leaves them on its workers.
  bare <- unclass(robust)
  bare[c("data", "z", "classification", "uncertainty", "v", "outlier")] <- list(NULL)
  bare <- tavolin:::new_tv_cluster(bare)
  for (f in list(function() tv_outliers(bare), function() as.data.frame(bare),
                 function() predict(bare), function() tv_select(bare, G = 3)))
    expect_error(f(), "keeps no (memberships|data)")
  expect_output(print(summary(bare)), "memberships of the rows are not kept")
  expect_identical(predict(bare, robust$data), robust$classification, ignore_attr = TRUE)
})
