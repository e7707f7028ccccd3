test_that("covariance parameter counts equal mclust's for every code, d and G", {
  skip_if_not_installed("mclust")
  for (code in tavolin:::tv_model_codes) for (d in c(1L, 2L, 5L, 10L)) for (G in c(1L, 3L, 9L)) {
    mc <- if (d == 1L) substr(code, 1, 1) else code
    expect_equal(tavolin:::tv_mixture_df(code, d, G), mclust::nMclustParams(mc, d, G),
                 info = paste(code, d, G))
  }
})

test_that("an unknown code has no parameter count", {
  expect_true(is.na(tavolin:::tv_covariance_df("XYZ", 3, 2)))
})
