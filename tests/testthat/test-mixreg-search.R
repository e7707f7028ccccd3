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

test_that("the search's iterations count every EM iteration its cells ran", {
  skip_if_not_installed("MASS")
  # Every iteration the search runs goes through one of two fitting routines;
  # counted there, they add up to the search table's column.
  ns <- asNamespace("tavolin")
  spent <- 0
  originals <- mget(c("tv_cn_fit", "tv_glm_em"), envir = ns)
  withr::defer(for (fn in names(originals)) utils::assignInNamespace(fn, originals[[fn]], ns))
  for (fn in names(originals)) local({
    orig <- originals[[fn]]
    utils::assignInNamespace(fn, function(...) {
      r <- orig(...)
      spent <<- spent + r$iterations
      r
    }, ns)
  })
  set.seed(5)
  d <- data.frame(x = rnorm(200))
  d$k <- rpois(200, exp(1 + 0.3 * d$x))
  cases <- list(
    list(f = medv ~ lstat, d = MASS::Boston, args = list(covariates = "fixed")),
    list(f = waiting ~ eruptions, d = datasets::faithful,
         args = list(models = c("EII", "VII"), contamination = c("none", "y"))),
    list(f = waiting ~ eruptions, d = datasets::faithful,
         args = list(models = c("EII", "VVV"), weights = rep(2, 272))),
    list(f = k ~ x, d = d, args = list(family = poisson())))
  for (cs in cases) {
    spent <- 0
    set.seed(1)
    fit <- suppressWarnings(do.call(tv_mixreg, c(list(cs$f, cs$d, G = 1:3, verbose = FALSE),
                                                 cs$args)))
    expect_equal(sum(fit$search$iterations, na.rm = TRUE), spent,
                 label = paste(deparse(cs$f), names(cs$args)[1L]))
  }
})
