# Designs as lm() sees them: aliased columns, offsets, unsupported formula
# parts, zero-row new data, lists of unequal lengths and known labels; and the
# fallbacks of contaminated searches on clean data.

test_that("aliased columns are found by pivoted QR as in lm: NA in coef, not in df, named in a warning", {
  d <- faithful
  d$e2 <- 2 * d$eruptions
  d$k <- 1
  set.seed(1)
  ref <- tv_mixreg(waiting ~ eruptions, d, G = 2, covariates = "fixed", start = "kmeans")
  for (extra in c("e2", "k")) {
    f <- stats::as.formula(paste("waiting ~ eruptions +", extra))
    expect_identical(names(which(is.na(coef(lm(f, d))))), extra)
    set.seed(1)
    expect_warning(fit <- tv_mixreg(f, d, G = 2, covariates = "fixed", start = "kmeans"),
                   paste0("`", extra, "`"), class = "tv_warning_aliased")
    b <- coef(fit)
    expect_identical(rownames(b), c("(Intercept)", "eruptions", extra))
    expect_true(all(is.na(b[extra, ])))
    expect_equal(b[1:2, ], coef(ref), ignore_attr = TRUE)
    expect_identical(fit$df, ref$df)
    expect_equal(fit$bic, ref$bic)
    expect_equal(predict(fit, d[1:4, ]), predict(ref, d[1:4, ]))
    expect_output(print(summary(fit)), paste0("aliased with the columns before them\\): `", extra))
  }
  # Modelled covariates: the aliased column leaves the covariates' model too.
  set.seed(1)
  expect_warning(m <- tv_mixreg(waiting ~ eruptions + e2, d, G = 2, models = "VII"),
                 class = "tv_warning_aliased")
  expect_identical(m$df, tv_mixreg(waiting ~ eruptions, d, G = 2, models = "VII")$df)
})

test_that("offset() terms enter the fit, the fitted values and predictions as in lm", {
  set.seed(3)
  n <- 300
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, 1, 3))
  g <- rep(1:2, length.out = n)
  d$y <- ifelse(g == 1, 2 + d$x1, -2 - d$x1) + 1.5 * d$x2 + rnorm(n, sd = 0.5)
  f <- y ~ x1 + offset(1.5 * x2)
  one <- tv_mixreg(f, d, G = 1, covariates = "fixed")
  l <- lm(f, d)
  expect_equal(coef(one)[, 1], coef(l), ignore_attr = TRUE)
  expect_equal(fitted(one)[, 1], fitted(l), ignore_attr = TRUE)
  expect_equal(predict(one, d[1:7, ]), predict(l, d[1:7, ]), ignore_attr = TRUE)
  expect_equal(one$loglik, as.numeric(logLik(l)))
  # Two components: the same as the regression of y - offset without it.
  d$w <- d$y - 1.5 * d$x2
  set.seed(2); two <- tv_mixreg(f, d, G = 2, covariates = "fixed", start = "kmeans")
  set.seed(2); bare <- tv_mixreg(w ~ x1, d, G = 2, covariates = "fixed", start = "kmeans")
  expect_equal(two$loglik, bare$loglik)
  expect_equal(coef(two), coef(bare), ignore_attr = TRUE)
  expect_equal(fitted(two), fitted(bare) + 1.5 * d$x2, ignore_attr = TRUE)
  expect_equal(residuals(two, "map"), residuals(bare, "map"), ignore_attr = TRUE)
  expect_equal(predict(two, d, type = "posterior"), predict(bare, d, type = "posterior"),
               ignore_attr = TRUE)
  expect_equal(predict(two, d[1:5, ], components = TRUE),
               predict(bare, d[1:5, ], components = TRUE) + 1.5 * d$x2[1:5], ignore_attr = TRUE)
  s <- simulate(two, seed = 1)
  expect_equal(mean(s$y - 1.5 * d$x2), mean(d$w), tolerance = 0.2)
})

test_that("formula parts, lengths and labels get errors naming them, as tv_cluster does", {
  set.seed(1)
  n <- 200
  d <- data.frame(x1 = rnorm(n), id = rep(1:20, each = 10))
  d$y <- 1 + d$x1 + rnorm(n)
  cases <- list(
    list(quote(tv_mixreg(y ~ x1 | id, d, G = 2, covariates = "fixed")), "grouping bar `|`"),
    list(quote(tv_mixreg(y ~ x1 | id, d, G = 2)), "grouping bar `|`"),
    list(quote(tv_mixreg(y ~ x1 + Error(id), d, G = 2)), "`Error()`"),
    list(quote(tv_mixreg(y ~ x1, list(y = rnorm(200), x1 = rnorm(10)))), "different lengths"),
    list(quote(tv_mixreg(y ~ x1, d, labels = rep(NA, n))), "no known class"),
    list(quote(tv_mixreg(y ~ x1, d, G = 2, labels = rep(c(1, 3, NA, NA), 50))),
         "no observation of class 2"),
    list(quote(tv_mixreg(y ~ x1, d, G = 2, labels = factor(rep(c("a", NA), 100), c("a", "b")))),
         "with no observation"),
    list(quote(tv_mixreg(y ~ x1, d, G = 2, labels = rep(1:3, length.out = n))),
         "`G` is at most 2"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, class = "tv_error",
                                 label = deparse(cs[[1]]))
  # The same labels as tv_cluster's messages.
  expect_error(tv_cluster(cbind(d$x1, d$y), G = 2, labels = rep(c(1, 3, NA, NA), 50)),
               "no observation of class 2", fixed = TRUE)
  # Inside I() a bar is the user's own logical covariate.
  expect_s3_class(tv_mixreg(y ~ x1 + I(x1 > 0 | id > 10), d, G = 1, covariates = "fixed"),
                  "tv_mixreg")
})

test_that("predictions carry the labels' classes; zero-row newdata gives zero-row results", {
  d <- faithful
  lab <- factor(ifelse(d$eruptions > 4, "long", "short"), c("short", "long"))
  lab[-seq(1, 272, by = 5)] <- NA
  fit <- tv_mixreg(waiting ~ eruptions, d, G = 2, models = "VII", labels = lab)
  cls <- predict(fit, type = "class")
  expect_identical(levels(cls), c("short", "long"))
  expect_identical(as.integer(cls), fit$classification)
  expect_identical(as.character(cls[!is.na(lab)]), as.character(lab[!is.na(lab)]))
  expect_identical(levels(predict(fit, d[1:3, ], type = "class")), c("short", "long"))
  expect_identical(colnames(predict(fit, d[1:3, ], type = "posterior")), c("short", "long"))
  for (f in list(fit, tv_mixreg(waiting ~ eruptions, d, G = 3, covariates = "fixed",
                                start = "kmeans"))) {
    G <- f$G
    expect_identical(dim(predict(f, d[0, ], type = "posterior")), c(0L, G))
    expect_identical(dim(predict(f, d[0, ], components = TRUE)), c(0L, G))
    expect_identical(length(predict(f, d[0, ])), 0L)
    expect_identical(length(predict(f, d[0, ], type = "class")), 0L)
    expect_identical(dim(predict(f, d[0, ], type = "outlier")), c(0L, 2L))
  }
})

test_that("contaminated searches on clean data fall back to normal parts instead of failing", {
  # mtcars: components too small for the start's re-estimation keep the
  # default starting values (it used to fail with "object 'R' not found").
  set.seed(1)
  fit <- suppressWarnings(tv_mixreg(mpg ~ wt, mtcars, G = 1:4, covariates = "fixed",
                                    contamination = c("none", "y")))
  expect_false(any(fit$search$status == "failed"))
  # Clean data with only the contaminated cell searched: a fit, never an error.
  for (seed in 1:3) {
    set.seed(seed)
    d <- data.frame(x1 = rnorm(200))
    d$y <- 1 + 2 * d$x1 + rnorm(200)
    set.seed(seed)
    r <- suppressWarnings(tv_mixreg(y ~ x1, d, G = 2, contamination = "both"))
    expect_s3_class(r, "tv_mixreg")
    expect_true(all(is.finite(r$search$loglik)))
  }
})

test_that("the one-iteration stopping rule is the engine's Aitken test", {
  # (-95, -100, -110): a = 0.5, limit -90, distance 5.
  h <- c(-95, -100, -110)
  expect_true(tavolin:::tv_aitken_stop(h, 4L, 6))
  expect_false(tavolin:::tv_aitken_stop(h, 4L, 5))
  expect_false(tavolin:::tv_aitken_stop(h, 2L, 1e9))
  # A history that is not finite never passes (and never errors).
  expect_false(tavolin:::tv_aitken_stop(c(Inf, -Inf, -100), 4L, 1e9))
  expect_false(tavolin:::tv_aitken_stop(c(NaN, -1, -2), 4L, 1e9))
  expect_false(tavolin:::tv_aitken_stop(c(-1, Inf, Inf), 4L, 1e9))
})
