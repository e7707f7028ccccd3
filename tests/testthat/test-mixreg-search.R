# The regression-mixture search: starts that reach the maxima flexmix
# reaches, and stopping that leaves only the cells out of reach at the
# search's tolerance.

test_that("each G's log-likelihood reaches the best of stepFlexmix over seeds (ML variance)", {
  skip_if_not_installed("flexmix")
  skip_if_not_installed("MASS")
  suppressPackageStartupMessages(library(flexmix))
  data("NPreg", package = "flexmix")
  # The cells where a single start per G fell short of flexmix.
  cases <- list(list(f = medv ~ lstat, d = MASS::Boston, G = 4L),
                list(f = yn ~ x + I(x^2), d = NPreg, G = 3L),
                list(f = waiting ~ eruptions, d = datasets::faithful, G = 4L))
  for (cs in cases) {
    ref <- max(vapply(1:5, function(s) {
      set.seed(s)
      m <- stepFlexmix(cs$f, data = cs$d, k = cs$G, nrep = 5, model = ml_regression(),
                       verbose = FALSE)
      if (m@k == cs$G) m@logLik else -Inf
    }, 0))
    for (s in 1:3) {
      set.seed(s)
      fit <- suppressWarnings(tv_mixreg(cs$f, cs$d, G = cs$G, covariates = "fixed"))
      expect_gte(fit$loglik, ref - 1e-6 * abs(ref),
                 label = paste(deparse(cs$f), "G =", cs$G, "seed", s))
    }
  }
})

test_that("cells out of reach stop at the search tolerance; the selected one is final", {
  set.seed(1)
  n <- 2000
  X <- matrix(rnorm(n * 2), n, 2, dimnames = list(NULL, c("x1", "x2")))
  g <- sample(2, n, TRUE)
  d <- data.frame(y = ifelse(g == 1, 1 + X[, 1], 4 - X[, 2]) + rnorm(n, sd = 0.5), X)
  models <- c("EII", "VVI", "VVV")
  set.seed(3)
  fit <- tv_mixreg(y ~ ., d, G = 1:4, models = models)
  set.seed(3)
  full <- tv_mixreg(y ~ ., d, G = 1:4, models = models,
                    control = tv_control(search_tol = 1e-8))
  s <- fit$search
  sel <- which(s$G == fit$G & s$model == fit$model)
  expect_identical(c(fit$G, fit$model), c(full$G, full$model))
  expect_equal(fit$loglik, full$loglik, tolerance = 1e-7)
  expect_identical(s$status[sel], "converged")
  expect_equal(s$tolerance[sel], fit$control$rel_tol)
  # Every converged cell says which tolerance it met; with the search
  # tolerance at the final one, all met the final one.
  ok <- s$status == "converged"
  expect_true(all(s$tolerance[ok] %in% c(1e-8, 1e-4)))
  expect_true(any(s$tolerance[ok] == 1e-4))
  expect_true(all(full$search$tolerance[full$search$status == "converged"] == 1e-8))
  # A cell left at the search tolerance is short of its final value by
  # little, and never the other way.
  short <- ok & s$tolerance == 1e-4 & full$search$status == "converged"
  expect_true(all(s$loglik[short] <= full$search$loglik[short] + 1e-6 * abs(full$search$loglik[short])))
})
