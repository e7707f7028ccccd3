# Mixtures of Poisson and binomial regressions: flexmix's fits from the same
# posteriors, glm() for one component, the modelled covariates, the methods
# and the requests that are refused.

tight <- tv_control(rel_tol = 1e-15, itmax = 5000L)

random_posteriors <- function(n, G, seed) {
  set.seed(seed)
  z <- matrix(runif(n * G), n)
  z / rowSums(z)
}

test_that("flexmix's mixtures of GLMs from the same posteriors: patent, fabricfault's offset, betablocker", {
  skip_if_not_installed("flexmix")
  suppressPackageStartupMessages(library(flexmix))
  data("patent", "fabricfault", "betablocker", package = "flexmix")
  cases <- list(
    patent = list(f = Patents ~ lgRD, data = patent, family = "poisson", offset = NULL),
    fabricfault = list(f = Faults ~ 1, data = fabricfault, family = "poisson",
                       offset = log(fabricfault$Length)),
    betablocker = list(f = cbind(Deaths, Total - Deaths) ~ Treatment, data = betablocker,
                       family = "binomial", offset = NULL))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    n <- nrow(cs$data)
    for (G in 2:3) {
      z0 <- random_posteriors(n, G, seed = G)
      f <- if (is.null(cs$offset)) cs$f else update(cs$f, . ~ . + offset(log(Length)))
      fit <- tv_mixreg(f, cs$data, G = G, covariates = "fixed",
                       family = get(cs$family), start = z0, control = tight)
      ref <- flexmix(cs$f, data = cs$data, k = G, cluster = z0,
                     model = FLXMRglm(family = cs$family, offset = cs$offset),
                     control = list(tolerance = 1e-15, iter.max = 5000, minprior = 0))
      lab <- paste(nm, "G =", G)
      expect_identical(fit$status, "converged", label = lab)
      expect_lt(abs(fit$loglik - ref@logLik) / abs(ref@logLik), 1e-8, label = lab)
      b <- matrix(parameters(ref), ncol = G)
      expect_lt(max(abs(coef(fit) - b)), 1e-6, label = lab)
      expect_identical(fit$df, G * (ncol(b) > 0) * nrow(b) + G - 1, label = lab)
    }
  }
})

test_that("the search selects stepFlexmix's G and reaches at least its best log-likelihood over 5 seeds", {
  skip_if_not_installed("flexmix")
  suppressPackageStartupMessages(library(flexmix))
  data("betablocker", "fabricfault", package = "flexmix")
  cases <- list(
    betablocker = list(fm = cbind(Deaths, Total - Deaths) ~ Treatment,
                       tv = cbind(Deaths, Total - Deaths) ~ Treatment, data = betablocker,
                       family = "binomial", offset = NULL),
    fabricfault = list(fm = Faults ~ 1, tv = Faults ~ offset(log(Length)), data = fabricfault,
                       family = "poisson", offset = log(fabricfault$Length)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    best <- rep(-Inf, 4)
    chosen <- integer(0)
    for (seed in 1:5) {
      set.seed(seed)
      st <- suppressWarnings(stepFlexmix(cs$fm, data = cs$data, k = 1:4, nrep = 5,
                                         verbose = FALSE, control = list(minprior = 0),
                                         model = FLXMRglm(family = cs$family, offset = cs$offset)))
      k <- vapply(st@models, function(m) m@k, 1L)
      ll <- vapply(st@models, function(m) m@logLik, 0)
      best[k] <- pmax(best[k], ll)
      chosen <- c(chosen, k[which.min(BIC(st))])
    }
    for (seed in 1:2) {
      set.seed(seed)
      fit <- tv_mixreg(cs$tv, cs$data, G = 1:4, covariates = "fixed", family = get(cs$family))
      expect_identical(fit$G, as.integer(chosen[1]), label = nm)
      expect_true(all(fit$search$loglik >= best - 1e-6 * abs(best)), label = nm)
    }
    expect_identical(length(unique(chosen)), 1L, label = nm)
  }
})

test_that("one component is glm(); modelled covariates add their normal log-likelihood", {
  skip_if_not_installed("flexmix")
  data("patent", "betablocker", package = "flexmix")
  cases <- list(list(Patents ~ lgRD, patent, poisson()),
                list(cbind(Deaths, Total - Deaths) ~ Treatment, betablocker, binomial()))
  for (cs in cases) {
    g <- glm(cs[[1]], cs[[3]], cs[[2]])
    fit <- tv_mixreg(cs[[1]], cs[[2]], G = 1, covariates = "fixed", family = cs[[3]])
    expect_equal(coef(fit)[, 1], coef(g), ignore_attr = TRUE, tolerance = 1e-8)
    expect_equal(fit$loglik, as.numeric(logLik(g)), tolerance = 1e-10)
    expect_equal(fitted(fit)[, 1], fitted(g), ignore_attr = TRUE, tolerance = 1e-8)
    expect_equal(predict(fit, cs[[2]][1:5, ]), unname(predict(g, cs[[2]][1:5, ], type = "response")),
                 ignore_attr = TRUE, tolerance = 1e-8)
  }
  x <- patent$lgRD
  m <- tv_mixreg(Patents ~ lgRD, patent, G = 1, family = poisson(), models = "EII")
  g <- glm(Patents ~ lgRD, poisson(), patent)
  normal <- sum(dnorm(x, mean(x), sqrt(mean((x - mean(x))^2)), log = TRUE))
  expect_equal(m$loglik, as.numeric(logLik(g)) + normal, tolerance = 1e-10)
  expect_identical(m$df, 2 + 2)
  expect_equal(m$parameters$mean[1, 1], mean(x))
  # A component whose weighted GLM has a singular design ends its cell as
  # "singular", never "failed".
  set.seed(1)
  s <- suppressWarnings(tv_mixreg(Patents ~ lgRD + RDS, patent, G = 1:3, family = poisson(),
                                  models = c("VVV", "EEE", "EVE")))
  expect_false(any(s$search$status == "failed"))
})

test_that("GLM mixtures: offsets in predictions, draws, the summary table, the bootstrap and tv_select", {
  skip_if_not_installed("flexmix")
  data("patent", "fabricfault", package = "flexmix")
  set.seed(1)
  fit <- tv_mixreg(Faults ~ 1 + offset(log(Length)), fabricfault, G = 1:2, covariates = "fixed",
                   family = poisson())
  new <- data.frame(Length = c(100, 1000))
  p <- predict(fit, new)
  expect_equal(unname(p[2] / p[1]), 10)
  expect_identical(dim(predict(fit, new, components = TRUE)), c(2L, fit$G))
  s <- simulate(fit, nsim = 2, seed = 3)
  expect_true(all(s$Faults == round(s$Faults) & s$Faults >= 0))
  expect_identical(nrow(s), 2L * 32L)
  set.seed(2)
  pt <- tv_mixreg(Patents ~ lgRD, patent, G = 2:3, covariates = "fixed", family = poisson())
  set.seed(3)
  b <- tv_bootstrap(pt, B = 8, type = "parametric")
  expect_identical(b$refitted, 8L)
  expect_named(b$se, c("pro", "coefficients"))
  sm <- summary(pt, se = b)
  expect_identical(rownames(sm$coefficients[[1]]), c("(Intercept)", "lgRD"))
  expect_output(print(sm), "Poisson regressions")
  expect_equal(tv_select(pt, G = 2)$loglik, pt$search$loglik[pt$search$G == 2])
  pdf(NULL); on.exit(dev.off())
  expect_s3_class(plot(pt, "regression"), "data.frame")
})

test_that("requests a GLM mixture does not take are refused, naming the argument", {
  skip_if_not_installed("flexmix")
  data("patent", package = "flexmix")
  d <- patent
  d$half <- d$Patents / 2
  cases <- list(
    list(quote(tv_mixreg(Patents ~ lgRD, d, G = 2, family = poisson(), contamination = "y")),
         "contaminated parts are for normal errors"),
    list(quote(tv_mixreg(Patents ~ lgRD, d, G = 2, family = poisson(link = "identity"))),
         "canonical link"),
    list(quote(tv_mixreg(Patents ~ lgRD, d, G = 2, family = Gamma())), "`family`"),
    list(quote(tv_mixreg(half ~ lgRD, d, G = 2, family = poisson())), "counts"),
    list(quote(tv_mixreg(half ~ lgRD, d, G = 2, family = binomial())), "cbind(successes"),
    list(quote(tv_mixreg(cbind(Patents, -1) ~ lgRD, d, G = 2, family = binomial())),
         "whole numbers"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, class = "tv_error",
                                 label = deparse(cs[[1]]))
})
