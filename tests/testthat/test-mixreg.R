# Mixtures of regressions from a formula: agreement with flexmix and lm, the
# degrees of freedom, robustness to outlying responses and covariates,
# prediction, the search and bad input.

# Two regimes separated in x: y = 1 + 2x in the first, y = 12 - x in the second.
two_regimes <- function(n, sep = 5, seed = 1) {
  set.seed(seed)
  g <- rep(1:2, length.out = n)
  x <- rnorm(n, ifelse(g == 1, 0, sep))
  data.frame(x = x, y = ifelse(g == 1, 1 + 2 * x, 12 - x) + rnorm(n), g = g)
}

# Components of `fit` put in the order of `ref`'s (two components).
aligned <- function(fit, ref) {
  o <- if (sum((fit$coefficients - ref$coefficients)^2) <=
           sum((fit$coefficients[, , 2:1, drop = FALSE] - ref$coefficients)^2)) 1:2 else 2:1
  list(coefficients = fit$coefficients[, , o, drop = FALSE],
       mean = fit$parameters$mean[, o, drop = FALSE])
}

tight <- tv_control(rel_tol = 1e-15, itmax = 5000L)

test_that("fixed covariates: flexmix's ML fit from the same posteriors, and lm on the final ones", {
  skip_if_not_installed("flexmix")
  suppressPackageStartupMessages(library(flexmix))
  data("NPreg", package = "flexmix")
  sets <- list(NPreg = list(f = yn ~ x + I(x^2), data = NPreg),
               faithful = list(f = waiting ~ eruptions, data = faithful))
  set.seed(1)
  for (s in names(sets)) {
    f <- sets[[s]]$f; d <- sets[[s]]$data; n <- nrow(d)
    z0 <- matrix(runif(2 * n), n); z0 <- z0 / rowSums(z0)
    fit <- tv_mixreg(f, d, G = 2, covariates = "fixed", start = z0, control = tight)
    expect_identical(fit$status, "converged", label = s)
    # The log-likelihood is read from the slot: tavolin imports the S3 logLik.
    ref <- flexmix(f, data = d, k = 2, cluster = z0, model = ml_regression(),
                   control = list(tolerance = 1e-15, iter.max = 5000, minprior = 0))
    expect_lt(abs(fit$loglik - ref@logLik) / abs(ref@logLik), 1e-8, label = s)
    # The coefficients are weighted least squares on the final posteriors
    # (up to the last EM step's change).
    for (g in 1:2) {
      w <- lm(f, d, weights = fit$z[, g])
      expect_lt(rel_err(fit$coefficients[, 1, g], coef(w)), 1e-5, label = s)
      expect_equal(fit$sigma_y[1, 1, g], sum(fit$z[, g] * residuals(w)^2) / sum(fit$z[, g]),
                   tolerance = 1e-5, label = s)
    }
    expect_equal(stats::BIC(fit), fit$bic)
  }
})

test_that("df is the count of free parameters for every combination", {
  # Independent count: mclust's count for the covariates' mixture (means,
  # proportions, covariances), the regressions' coefficients and the free
  # entries of their error covariances, two per component per contaminated part.
  skip_if_not_installed("mclust")
  grid <- expand.grid(cov = c("modelled", "fixed"), cont = c("none", "x", "y", "both"),
                      model = c("EII", "VVI", "EVE", "VVV"), p = c(1, 3), q = 1:2, G = c(1, 3),
                      stringsAsFactors = FALSE)
  grid <- grid[!(grid$cov == "fixed" & grid$cont %in% c("x", "both")), ]
  for (i in seq_len(nrow(grid))) {
    r <- grid[i, ]
    covariate_part <- if (r$cov == "modelled")
      mclust::nMclustParams(if (r$p == 1) substr(r$model, 1, 1) else r$model, r$p, r$G)
    else r$G - 1
    errors <- r$G * length(which(upper.tri(diag(r$q), diag = TRUE)))
    coefs <- r$G * length(matrix(0, r$p + 1, r$q))
    cont <- 2 * r$G * ((r$cont %in% c("x", "both")) + (r$cont %in% c("y", "both")))
    expect_equal(tavolin:::tv_mixreg_df(r$G, r$p, r$q, r$cov, r$model, r$cont),
                 covariate_part + errors + coefs + cont, label = paste(r, collapse = " "))
  }
  # A fit's search table carries the same counts.
  d <- two_regimes(200)
  d$y2 <- d$y + rnorm(200)
  fit <- suppressWarnings(tv_mixreg(cbind(y, y2) ~ x, d, G = 2, models = c("EII", "VII"),
                                    contamination = c("none", "both")))
  # Components held normal (alpha 1) after their eta fell to its bound do
  # not count their alpha and eta.
  held <- vapply(fit$cells, function(p) sum(p$alpha_x == 1) + sum(p$alpha_y == 1), 0)
  expect_equal(fit$search$df,
               tavolin:::tv_mixreg_df(2, 1, 2, "modelled", fit$search$model,
                                      fit$search$contamination) - 2 * held)
})

test_that("a component whose eta falls to its bound is a normal component; a part all at the bound is a status", {
  # Gross outlying responses in the first regime; the covariates are clean,
  # so contaminating them leaves a component without bad points.
  d <- two_regimes(300)
  bad <- which(d$g == 1)[1:8]
  d$y[bad] <- d$y[bad] + c(-1, 1) * runif(8, 10, 30)
  fit <- suppressWarnings(tv_mixreg(y ~ x, d, G = 2, models = "VII",
                                    contamination = c("none", "x")))
  cell <- which(fit$search$contamination == "x")
  p <- fit$cells[[cell]]
  held <- p$alpha_x == 1
  expect_identical(fit$search$status[cell], "converged")
  expect_equal(sum(held), 1)
  expect_equal(p$eta_x[held], 1.01)
  expect_equal(fit$search$df[cell],
               tavolin:::tv_mixreg_df(2, 1, 1, "modelled", "VII", "x") - 2)
  # One component: its only eta at the bound leaves the part normal.
  one <- suppressWarnings(tv_mixreg(y ~ x, two_regimes(200), G = 1, models = "VII",
                                    contamination = c("none", "x")))
  expect_identical(one$search$status, c("converged", "eta at bound"))
})

test_that("contaminated parts keep the clean fit's estimates under gross outliers and flag them", {
  d <- two_regimes(400)
  clean <- tv_mixreg(y ~ x, d, G = 2, models = "VII")
  set.seed(3)
  se <- tv_bootstrap(clean, B = 40)$se
  set.seed(2)
  k <- sample(400, 20)
  shift <- sample(c(-1, 1), 20, TRUE) * runif(20, 10, 50)
  cases <- list(
    y = within(d, y[k] <- y[k] + shift),
    x = within(d, { x[k] <- x[k] + shift; y[k] <- ifelse(g[k] == 1, 1 + 2 * x[k], 12 - x[k]) }))
  for (part in names(cases)) {
    plain <- tv_mixreg(y ~ x, cases[[part]], G = 2, models = "VII")
    robust <- tv_mixreg(y ~ x, cases[[part]], G = 2, models = "VII", contamination = part)
    expect_identical(robust$status, "converged", label = part)
    dev <- function(f) max(abs(aligned(f, clean)$coefficients - clean$coefficients) / se$coefficients)
    expect_lt(dev(robust), 2, label = part)
    expect_gt(dev(plain), 2, label = part)
    if (part == "x") {
      expect_lt(max(abs(aligned(robust, clean)$mean - clean$parameters$mean) / se$mean), 2)
    }
    flagged <- which(robust$outlier %in% c(part, "both"))
    expect_gte(mean(k %in% flagged), 0.9, label = part)          # recall
    expect_gte(mean(flagged %in% k), 0.9, label = part)          # precision
    expect_identical(tv_outliers(robust)$row, flagged)
    # predict's outlier probabilities are the flags' (1 - v in the own
    # component); without the response only the covariates' part is known.
    out <- predict(robust, cases[[part]], type = "outlier")
    expect_identical(unname(which(out[, part] > 0.5)), flagged)
    expect_true(all(is.na(predict(robust, cases[[part]]["x"], type = "outlier")[, "y"])))
  }
})

test_that("prediction from the covariates beats one lm and the MAP component's line", {
  train <- two_regimes(400, sep = 2.5, seed = 5)
  test <- two_regimes(4000, sep = 2.5, seed = 6)
  fit <- tv_mixreg(y ~ x, train, G = 2, models = "VII")
  mse <- function(p) mean((test$y - p)^2)
  mixture <- predict(fit, test["x"])
  w <- predict(fit, test["x"], type = "posterior")
  lines <- predict(fit, test["x"], components = TRUE)
  map <- lines[cbind(seq_len(nrow(test)), max.col(w))]
  single <- predict(lm(y ~ x, train), test)
  expect_lt(mse(mixture), mse(map))
  expect_lt(mse(mixture), mse(single))
  # With the response the posteriors use the joint density: the class is
  # then mostly the true regime, better than from x alone.
  joint <- predict(fit, test, type = "class")
  from_x <- predict(fit, test["x"], type = "class")
  truth <- test$g[which.max(table(test$g, joint)[, 1])]
  acc <- function(cl) max(mean(cl == test$g), mean(cl != test$g))
  expect_gt(acc(joint), acc(from_x))
  # On the training rows the posteriors are the fit's own.
  expect_equal(predict(fit, train, type = "posterior"), fit$z, tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("the search picks G = 2 on two regimes and flexmix's choice on NPreg", {
  skip_if_not_installed("flexmix")
  set.seed(7)
  fit <- suppressWarnings(tv_mixreg(y ~ x, two_regimes(400, seed = 9), G = 1:5))
  expect_identical(fit$G, 2L)
  data("NPreg", package = "flexmix")
  set.seed(8)
  mine <- tv_mixreg(yn ~ x + I(x^2), NPreg, G = 1:4, covariates = "fixed")
  theirs <- flexmix::stepFlexmix(yn ~ x + I(x^2), data = NPreg, k = 1:4, nrep = 3,
                                 verbose = FALSE)
  expect_identical(mine$G, as.integer(names(which.min(BIC(theirs)))))
})

test_that("fitted values and residuals by component, MAP and posterior average; na.exclude pads", {
  d <- two_regimes(120)
  d$y[c(3, 50)] <- NA
  fit <- tv_mixreg(y ~ x, d, G = 2, models = "VII", covariates = "fixed",
                   na.action = na.exclude)
  expect_identical(fit$n, 118L)
  expect_output(print(summary(fit)), "2 observations deleted")
  comp <- fitted(fit)
  expect_identical(dim(comp), c(120L, 2L))
  expect_true(all(is.na(comp[c(3, 50), ])))
  k <- which(!is.na(d$y))
  X1 <- cbind(1, d$x[k])
  expect_equal(comp[k, ], X1 %*% coef(fit), ignore_attr = TRUE)
  expect_equal(fitted(fit, "marginal")[k], rowSums(fit$z * comp[k, ]))
  expect_equal(fitted(fit, "map")[k], comp[k, ][cbind(seq_along(k), fit$classification)])
  expect_equal(residuals(fit, "map") + fitted(fit, "map"), d$y)
  expect_equal(residuals(fit, "marginal") + fitted(fit, "marginal"), d$y)
  omit <- tv_mixreg(y ~ x, d, G = 2, models = "VII", covariates = "fixed")
  expect_length(fitted(omit, "map"), 118L)
  expect_equal(omit$loglik, fit$loglik)
  # Another cell of the search, and one component (a drop of dimensions).
  both <- tv_mixreg(y ~ x, d, G = 1:2, covariates = "fixed")
  one <- tv_select(both, G = 1)
  expect_identical(one$G, 1L)
  expect_equal(one$loglik, both$search$loglik[both$search$G == 1])
  expect_equal(coef(one)[, 1], coef(lm(y ~ x, d)), ignore_attr = TRUE)
  rows <- as.data.frame(one)
  expect_identical(nrow(rows), 118L)
  expect_equal(rows$residual, unname(residuals(lm(y ~ x, d))))
})

test_that("two responses, factor covariates and known labels", {
  d <- two_regimes(300)
  d$f <- factor(sample(c("a", "b", "c"), 300, TRUE))
  d$y2 <- d$y + ifelse(d$f == "b", 3, 0) + rnorm(300)
  fit <- tv_mixreg(cbind(y, y2) ~ x + f, d, G = 2, covariates = "fixed")
  expect_identical(dimnames(fit$coefficients)[1:2],
                   list(c("(Intercept)", "x", "fb", "fc"), c("y", "y2")))
  expect_identical(dim(fit$sigma_y), c(2L, 2L, 2L))
  expect_identical(dim(predict(fit, d[1:5, c("x", "f")])), c(5L, 2L))
  expect_error(predict(fit, data.frame(x = 1, f = "z")), "newdata")
  # Labelled rows stay in their classes.
  lab <- rep(NA, 300); lab[1:30] <- d$g[1:30]
  semi <- tv_mixreg(y ~ x, d, G = 2:3, models = "VII", labels = lab)
  expect_identical(semi$classification[1:30], d$g[1:30])
  expect_true(all(semi$z[cbind(1:30, d$g[1:30])] == 1))
})

test_that("bad input gets an error naming it", {
  d <- two_regimes(50)
  d$f <- factor(rep(c("a", "b"), 25))
  d$s <- as.character(d$g)
  fit <- tv_mixreg(y ~ x, d, G = 1:2, models = "VII")
  cases <- list(
    list(quote(tv_mixreg(y ~ f, d)), "covariates = \"fixed\""),
    list(quote(tv_mixreg(s ~ x, d)), "response `s`"),
    list(quote(tv_mixreg(y ~ x + nowhere, d)), "`nowhere`"),
    list(quote(tv_mixreg(y ~ x, d[1:6, ], G = 2:3)), "fewer rows"),
    list(quote(tv_mixreg(y ~ x - 1, d)), "intercept"),
    list(quote(tv_mixreg(y ~ x, d, covariates = "fixed", contamination = "x")), "modelled"),
    list(quote(tv_mixreg(y ~ x, d, G = 0)), "`G`"),
    list(quote(tv_mixreg(y ~ x, d, models = "XYZ")), "`models`"),
    list(quote(tv_mixreg(y ~ x, d, contamination = "all")), "`contamination`"),
    list(quote(predict(fit, data.frame(z = 1))), "`x`"),
    list(quote(predict(fit, d, type = "density")), "`type`"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE,
                                 label = deparse(cs[[1]]))
})

test_that("fits and draws follow set.seed whatever the cores", {
  skip_on_os("windows")
  d <- two_regimes(300)
  d$y[1:8] <- d$y[1:8] + 40
  run <- function(cores) {
    set.seed(11)
    f <- suppressWarnings(tv_mixreg(y ~ x, d, G = 1:3, contamination = c("none", "y"),
                                    cores = cores))
    f$search$seconds <- NULL
    f[setdiff(names(f), c("call", "terms"))]
  }
  expect_identical(run(1), run(2))
  fit <- tv_mixreg(y ~ x, d, G = 2, models = "VII", contamination = "y")
  set.seed(12)
  before <- .Random.seed
  s <- simulate(fit, nsim = 2, seed = 3)
  expect_identical(.Random.seed, before)
  expect_identical(s, simulate(fit, nsim = 2, seed = 3))
  expect_named(s, c("x", "y", "component", "outlier", "replicate"))
  expect_identical(nrow(s), 600L)
  # Bad points drawn at the rate 1 - alpha of their components.
  big <- simulate(fit, nsim = 20, seed = 4)
  rate <- tapply(big$outlier == "y", big$component, mean)
  expect_lt(max(abs(rate - (1 - fit$alpha_y))), 0.03)
})

test_that("the search warning names regression cells by G and contaminated parts", {
  search <- data.frame(G = c(2L, 4L, 3L), model = c(NA, NA, "VVI"),
                       contamination = c("none", "y", "both"),
                       status = c("converged", "iteration limit", "iteration limit"),
                       stringsAsFactors = FALSE)
  w <- tryCatch(tavolin:::tv_search_warn(search), warning = function(w) w)
  expect_s3_class(w, "tv_warning_search")
  expect_match(conditionMessage(w), "(G=4,cn(y) VVI,G=3,cn(x,y))", fixed = TRUE)
  expect_false(grepl("NA", conditionMessage(w)))
})

test_that("the summary of a fit whose memberships are not kept says so", {
  d <- two_regimes(300)
  bad <- which(d$g == 1)[1:8]
  d$y[bad] <- d$y[bad] + c(-1, 1) * runif(8, 10, 30)
  fit <- suppressWarnings(tv_mixreg(y ~ x, d, G = 2, covariates = "fixed",
                                    contamination = "y"))
  # A partitioned fit whose memberships stayed with the workers.
  fit[c("z", "classification", "uncertainty", "v", "outlier", "v_y")] <- list(NULL)
  s <- summary(fit)
  out <- capture.output(print(s))
  expect_null(s$classification)
  expect_true(any(grepl("memberships of the rows are not kept", out, fixed = TRUE)))
  expect_false(any(grepl("Clustering table|Flagged rows", out)))
  expect_silent(capture.output(print(fit)))
})

test_that("a part without bad points is made normal when the search has no cell to compare", {
  # Clean two-regime data, contaminated errors asked for alone: a cell whose
  # every eta falls to its floor is the normal cell, with alpha held at 1.
  d <- two_regimes(300)
  fit <- suppressWarnings(tv_mixreg(y ~ x, d, G = 1:3, covariates = "fixed",
                                    contamination = "y", verbose = FALSE))
  normal <- tv_mixreg(y ~ x, d, G = 1:3, covariates = "fixed", verbose = FALSE)
  expect_false("eta at bound" %in% fit$search$status)
  held <- which(vapply(fit$cells, function(p) all(p$alpha_y == 1), logical(1)))
  expect_true(length(held) > 0)
  for (k in held) {
    expect_identical(fit$search$status[k], "converged")
    expect_equal(fit$search$df[k], normal$search$df[k])
    expect_equal(fit$search$loglik[k], normal$search$loglik[k], tolerance = 1e-6)
  }
})

test_that("fixed covariates: every G reaches at least the best of stepFlexmix(nrep = 5) over 5 seeds on Boston", {
  skip_if_not_installed("flexmix")
  suppressPackageStartupMessages(library(flexmix))
  best <- rep(-Inf, 4)
  for (seed in 1:5) {
    set.seed(seed)
    st <- stepFlexmix(medv ~ lstat, data = MASS::Boston, k = 1:4, nrep = 5, verbose = FALSE,
                      control = list(minprior = 0))
    k <- vapply(st@models, function(m) m@k, 1L)
    best[k] <- pmax(best[k], vapply(st@models, function(m) m@logLik, 0))
  }
  set.seed(1)
  fit <- tv_mixreg(medv ~ lstat, MASS::Boston, G = 1:4, covariates = "fixed")
  expect_true(all(fit$search$status == "converged"))
  expect_true(all(fit$search$loglik >= best - 1e-6 * abs(best)))
})
