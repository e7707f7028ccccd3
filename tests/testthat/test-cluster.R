# tv_cluster(): the search, its selection and the fit object.

test_that("the default search on iris selects a model at least as good as Mclust's best", {
  skip_if_not_installed("mclust")
  set.seed(1)
  fit <- tavolin::tv_cluster(iris[, 1:4], verbose = FALSE)
  expect_s3_class(fit, c("tv_cluster", "tv_fit"))
  expect_equal(nrow(fit$search), 9 * 14)
  ref <- mclust::mclustBIC(iris[, 1:4], verbose = FALSE)
  expect_lte(fit$bic, -max(ref, na.rm = TRUE) * (1 + 1e-6))
  expect_equal(fit$bic, stats::BIC(structure(fit$loglik, df = fit$df, nobs = fit$n,
                                             class = "logLik")))
  expect_identical(dim(fit$z), c(150L, fit$G))
  expect_identical(rownames(fit$parameters$mean), colnames(iris)[1:4])
})
