# Bootstrap standard errors of clustering and regression fits.

test_that("a one-component regression mixture's parametric bootstrap gives lm's standard errors", {
  set.seed(1)
  d <- data.frame(x1 = rnorm(150), x2 = runif(150))
  d$y <- 1 + 2 * d$x1 - d$x2 + rnorm(150, sd = 0.5)
  fit <- tv_mixreg(y ~ x1 + x2, d, G = 1, covariates = "fixed")
  set.seed(2)
  b <- tv_bootstrap(fit, B = 300, type = "parametric")
  expect_identical(b$valid, 300L)
  expect_identical(dim(b$replicates), c(300L, length(b$estimate)))
  expect_identical(dim(b$se$coefficients), dim(fit$coefficients))
  expect_identical(dimnames(b$se$coefficients), dimnames(fit$coefficients))
  # The ML variance is (n - 3) / n of lm's; the bootstrap SEs follow it.
  ref <- summary(lm(y ~ x1 + x2, d))$coefficients[, 2] * sqrt(147 / 150)
  expect_lt(max(abs(b$se$coefficients[, 1, 1] / ref - 1)), 0.15)
  # Percentile intervals bracket the estimates.
  expect_true(all(b$interval[, 1] <= b$estimate & b$estimate <= b$interval[, 2]))
  s <- summary(fit, se = b)
  expect_equal(s$coefficients[[1]]$`Std. Error`, unname(b$se$coefficients[, 1, 1]))
  expect_output(print(s), "Std. Error")
})

test_that("bootstraps follow set.seed whatever the cores, for both kinds of fit", {
  skip_on_os("windows")
  set.seed(3)
  cl <- tv_cluster(as.matrix(faithful), G = 2, models = "VVV", verbose = FALSE)
  mr <- tv_mixreg(waiting ~ eruptions, faithful, G = 2, models = "VII", verbose = FALSE)
  for (fit in list(cl, mr)) {
    set.seed(4); b1 <- tv_bootstrap(fit, B = 6)
    set.seed(4); b2 <- tv_bootstrap(fit, B = 6, cores = 2)
    expect_identical(b1$replicates, b2$replicates)
    expect_identical(b1$kind, class(fit)[1])
    # Refits start from the fit's posteriors: the components keep their labels.
    expect_lt(max(abs(colMeans(b1$replicates) - b1$estimate) / b1$se_vector), 3)
  }
  expect_named(b1$se, c("pro", "coefficients", "sigma_y", "mean", "sigma"))
  expect_output(print(b1), "6 of 6 replicates")
})

test_that("a contaminated clustering fit's bootstrap reports alpha and eta", {
  set.seed(5)
  x <- as.matrix(faithful)
  x[1:6, ] <- x[1:6, ] + matrix(c(8, 60), 6, 2, byrow = TRUE)
  fit <- suppressWarnings(tv_cluster(x, G = 2, models = "VVV", contamination = TRUE,
                                     verbose = FALSE))
  b <- tv_bootstrap(fit, B = 5, type = "parametric")
  expect_named(b$se, c("pro", "mean", "sigma", "alpha", "eta"))
  expect_length(b$se$alpha, 2)
})

test_that("bad arguments are named", {
  fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 1, covariates = "fixed")
  expect_error(tv_bootstrap(lm(waiting ~ eruptions, faithful)), "`fit`")
  expect_error(tv_bootstrap(fit, B = 1), "`B`")
  expect_error(tv_bootstrap(fit, type = "jackknife"), "`type`")
  expect_error(tv_bootstrap(fit, level = 2), "`level`")
})
