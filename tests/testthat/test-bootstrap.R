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
  # The component the fit holds normal (no outlier in it) stays normal in
  # every refit, with or without holes in the data: left free, a refit of
  # the complete data gives it bad points (alpha down to its bound 0.5).
  xm <- x
  set.seed(3)
  xm[sample(length(xm), 40)] <- NA
  fm <- suppressWarnings(tv_cluster(xm, G = 2, models = "VVV", contamination = TRUE,
                                    missing = "em", verbose = FALSE))
  for (f in list(fit, fm)) {
    held <- f$parameters$alpha == 1
    expect_identical(sum(held), 1L)
    for (type in c("nonparametric", "parametric")) {
      set.seed(1)
      b <- tv_bootstrap(f, B = 5, type = type)
      r <- b$replicates[b$used, , drop = FALSE]
      expect_gt(nrow(r), 0)
      expect_true(all(r[, paste0("alpha[", which(held), "]")] == 1))
      expect_true(all(r[, paste0("eta[", which(held), "]")] == 1.01))
      expect_true(all(r[, paste0("alpha[", which(!held), "]")] < 1))
    }
  }
})

test_that("a contaminated fit's refits take its rows' weights and its prior", {
  set.seed(5)
  x <- as.matrix(faithful)
  x[1:6, ] <- x[1:6, ] + matrix(c(8, 60), 6, 2, byrow = TRUE)
  w <- sample(1:3, nrow(x), TRUE)
  xm <- x
  i <- sample(nrow(x), 60)
  xm[i[1:30], 1] <- NA
  xm[i[31:60], 2] <- NA
  cases <- list(list(x, w, NULL), list(x, NULL, tv_prior()), list(xm, w, tv_prior()))
  for (cs in cases) {
    info <- paste(if (anyNA(cs[[1]])) "holes", if (!is.null(cs[[2]])) "weights",
                  if (!is.null(cs[[3]])) "prior")
    fit <- suppressWarnings(tv_cluster(cs[[1]], G = 2, models = "VVV", contamination = TRUE,
                                       weights = cs[[2]], prior = cs[[3]], missing = "em",
                                       verbose = FALSE))
    # the fit's own rows refitted from its posteriors return to its maximum
    boot <- tavolin:::tv_boot_cluster(fit, "nonparametric")
    expect_equal(boot$refit(boot$original(fit$z))$loglik, fit$loglik, tolerance = 1e-6,
                 info = info)
    set.seed(1)
    b <- tv_bootstrap(fit, B = 4)
    expect_true(all(b$se$pro > 0), info = info)
  }
})

test_that("bad arguments are named", {
  fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 1, covariates = "fixed")
  expect_error(tv_bootstrap(lm(waiting ~ eruptions, faithful)), "`fit`")
  expect_error(tv_bootstrap(fit, B = 1), "`B`")
  expect_error(tv_bootstrap(fit, type = "jackknife"), "`type`")
  expect_error(tv_bootstrap(fit, level = 2), "`level`")
})

test_that("replicates' components are matched to the fit's; those of another solution are left out", {
  set.seed(1)
  fit <- tv_mixreg(medv ~ lstat + rm, MASS::Boston, G = 2, covariates = "fixed")
  # This seed's replicate 8 ends with the roles of the components exchanged
  # (proportions 0.8 / 0.2, the rm slope in the other component).
  set.seed(2)
  b <- tv_bootstrap(fit, B = 20)
  expect_length(b$relabelled, 20L)
  expect_gte(sum(b$moved), 1L)
  expect_true(all(b$used | b$moved))
  expect_output(print(b), "[0-9]+ replicates? relabelled .*[0-9]+ moved to another solution")
  # Each intercept's interval covers its own estimate, never the other
  # component's: the components do not swap roles.
  key <- function(g) paste0("coefficients[(Intercept),medv,", g, "]")
  for (g in 1:2) {
    iv <- b$interval[key(g), ]
    expect_true(iv[1] <= b$estimate[key(g)] && b$estimate[key(g)] <= iv[2])
    other <- b$estimate[key(3 - g)]
    expect_false(iv[1] <= other && other <= iv[2])
  }
  expect_identical(b$valid, sum(b$used))
  expect_equal(b$se_vector, apply(b$replicates[b$used, , drop = FALSE], 2, sd))
  s <- summary(fit, se = b)
  expect_output(print(s), "relabelled to the fit's components")
  # An overfitted clustering: some replicates leave the fit's maximum; they
  # are counted and kept out of the standard errors.
  set.seed(2)
  cl <- tv_cluster(as.matrix(faithful), G = 3, models = "VVV")
  set.seed(1)
  bc <- tv_bootstrap(cl, B = 30)
  expect_gt(sum(bc$moved), 0)
  expect_identical(bc$valid, 30L - sum(bc$moved))
  expect_equal(bc$se_vector, apply(bc$replicates[bc$used, , drop = FALSE], 2, sd))
})

test_that("the assignment is optimal: permutations for small G, the Hungarian method beyond", {
  brute <- function(C) {
    P <- tavolin:::tv_permutations(nrow(C))
    min(apply(P, 1, function(p) sum(C[cbind(seq_len(nrow(C)), p)])))
  }
  set.seed(7)
  for (G in c(2, 5, 7, 8)) for (k in 1:3) {
    C <- matrix(round(rnorm(G * G), 1), G, G)    # ties included
    perm <- tavolin:::tv_best_assignment(C)
    expect_identical(sort(perm), seq_len(G))
    expect_equal(sum(C[cbind(seq_len(G), perm)]), brute(C))
  }
  # Posteriors of the fit's rows with the components swapped are matched back.
  z <- rbind(c(0.9, 0.1, 0), c(0.2, 0.7, 0.1), c(0, 0.1, 0.9), c(0.8, 0.2, 0))
  m <- tavolin:::tv_boot_match(z, z[, c(3, 1, 2)])
  expect_identical(m$perm, c(2L, 3L, 1L))
  expect_identical(m$agreement, 1)
  # A component of known class stays where it is.
  expect_identical(tavolin:::tv_boot_match(z, z[, c(2, 1, 3)], fixed = 1:3)$perm, 1:3)
  par <- list(pro = c(0.2, 0.3, 0.5), mean = matrix(1:6, 2, 3),
              sigma = array(1:12, c(2, 2, 3)))
  out <- tavolin:::tv_permute_components(par, c(3L, 1L, 2L), 3L)
  expect_identical(out$pro, c(0.5, 0.2, 0.3))
  expect_identical(out$mean[, 1], 5:6)
  expect_identical(out$sigma[, , 2], matrix(1:4, 2))
})
