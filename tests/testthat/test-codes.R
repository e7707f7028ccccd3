# The tables of model codes on both sides of the engine, the one encoding of
# contamination on its way down, and the fit object's contract per kind.

test_that("the structures table's columns say what each code's letters say", {
  s <- tavolin:::tv_structures
  expect_identical(paste0(s$volume, s$shape, s$orientation), s$code)
  expect_identical(s$diagonal, s$code %in% c("EII", "VII", "EEI", "VEI", "EVI", "VVI"))
  expect_identical(s$common, s$code %in% c("EII", "EEI", "EEE"))
  expect_identical(tavolin:::tv_structure_of(c("E", "V", "VVV", "XYZ"), "volume"),
                   c("E", "V", "V", NA))
})

test_that("the engine accepts exactly the codes of R's table and names any other", {
  x <- as.matrix(iris[, 1:4]); n <- 150L; d <- 4L; G <- 3L
  z <- hard_z(iris$Species)
  mstep <- function(code) .C("mstepU", n, d, G, z, double(G * d * d), double(G * d * d),
                             double(G * d), 1e-10, 100L, x, code, dens = double(n * G),
                             PACKAGE = "tavolin")$dens
  for (code in tv_model_codes) expect_true(all(is.finite(mstep(code))), label = code)
  msg <- tryCatch(mstep("VVX"), error = conditionMessage)
  expect_match(msg, "mstepU: unknown model code \"VVX\"", fixed = TRUE)
  listed <- strsplit(sub(".*must be one of ", "", msg), ", ", fixed = TRUE)[[1]]
  expect_setequal(listed, tv_model_codes)
})

test_that("every form of contamination gives the engine the same flags", {
  cases <- list(list(FALSE, c(0L, 0L)), list(TRUE, c(1L, 0L)),
                list("none", c(0L, 0L)), list("x", c(1L, 0L)), list("y", c(0L, 1L)),
                list("both", c(1L, 1L)), list(c(x = FALSE, y = TRUE), c(0L, 1L)),
                list(c(x = TRUE, y = TRUE), c(1L, 1L)))
  for (k in cases) {
    flags <- tavolin:::tv_engine_flags(tavolin:::tv_contamination(k[[1]]))
    expect_identical(flags, c(model_x = 1L, contaminate_x = k[[2]][1], contaminate_y = k[[2]][2]),
                     label = deparse(k[[1]]))
  }
  expect_identical(tavolin:::tv_engine_flags(c(x = FALSE, y = TRUE), modelled = FALSE)[["model_x"]], 0L)
})

test_that("the validator holds each kind of fit to its contract", {
  fit <- suppressWarnings(tv_mixreg(waiting ~ eruptions, faithful, G = 2,
                                    contamination = "y", verbose = FALSE))
  expect_s3_class(tavolin:::validate_tv_fit(fit), "tv_mixreg")
  expect_true(is.factor(fit$outlier))
  expect_identical(fit$coefficients, fit$parameters$coefficients)
  broken <- list(
    outlier = function(f) { f$outlier <- f$outlier != "none"; f },
    alias = function(f) { f$coefficients <- f$coefficients * 2; f },
    p = function(f) { f$p <- f$p + 1L; f },
    missing = function(f) { f$fitted <- NULL; f })
  for (nm in names(broken))
    expect_error(tavolin:::validate_tv_fit(broken[[nm]](fit)), "invalid tv_fit object",
                 label = nm)
  cl <- tv_cluster(faithful, G = 2, models = "VVV", contamination = TRUE, verbose = FALSE)
  expect_true(is.logical(cl$outlier))
  cl$outlier <- factor(cl$outlier)
  expect_error(tavolin:::validate_tv_fit(cl), "`outlier` must be logical")
})
