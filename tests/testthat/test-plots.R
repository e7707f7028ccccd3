# Plot methods: snapshots of every kind of plot, the data each returns, the
# errors, and drawing on a PNG device without a display.

# Fixtures shared by the tests of this file (small, fixed seeds).
groups <- plot_two_groups()
groups3 <- cbind(groups, depth = groups[, 1] * 0.5 + rep_len(c(-1, 0, 1), nrow(groups)))
cluster_fit <- plot_cluster_fit(groups3, 1:3, c("EII", "VVV"), contamination = c(FALSE, TRUE),
                                failed = list(list(3L, "VVV")))
gaussian_fit <- plot_cluster_fit(groups, 2L, "VVV")
reg <- plot_two_regimes()
mixreg_fit <- plot_mixreg_fit(reg$x, reg$y, reg$z, contamination = "both")
mixreg_two <- plot_mixreg_fit(cbind(reg$x, dose2 = reg$x[, 1]^2 / 4 + rep_len(c(-.3, .3), 80)),
                              reg$y, reg$z, model = "VVV", contamination = "y")
mixreg_fixed <- plot_mixreg_fit(reg$x, reg$y, reg$z, covariates = "fixed")
boot <- local({
  set.seed(5)
  reps <- cbind(`pro[1]` = rnorm(60, 0.5, 0.05), `coefficients[dose,response,1]` = rnorm(60, 2, 0.1),
                `eta_y[1]` = rexp(60) + 1)
  reps[7, ] <- NA
  est <- c(`pro[1]` = 0.5, `coefficients[dose,response,1]` = 2, `eta_y[1]` = 1.8)
  structure(list(replicates = reps, estimate = est,
                 interval = t(apply(reps, 2, stats::quantile, c(0.025, 0.975), na.rm = TRUE)),
                 B = 60L, valid = 59L, type = "nonparametric"), class = "tv_bootstrap")
})

# Searches with a cell without criterion between cells that have one: the
# lines must break there.
gap_cluster <- local({
  f <- cluster_fit
  k <- f$search$G == 2L & f$search$model == "EII" & !f$search$contamination
  f$search$status[k] <- "singular"
  f$search$bic[k] <- f$search$icl[k] <- NA_real_
  f
})
gap_mixreg <- local({
  f <- mixreg_fixed
  s <- f$search[rep(1L, 8L), ]
  s$G <- rep(1:4, each = 2L)
  s$contamination <- rep(c("none", "y"), 4L)
  s$bic <- c(300, 303, 270, 268, 258.4678, 262, 266, 264)
  s$icl <- s$bic + 5
  s$status[c(3L, 6L)] <- c("singular", "eta at bound")
  s$bic[c(3L, 6L)] <- s$icl[c(3L, 6L)] <- NA_real_
  rownames(s) <- NULL
  f$search <- s
  f$G <- 3L
  f
})

# What to draw: a snapshot name, the object and the plot arguments.
plot_cases <- list(
  list("cluster-criterion", cluster_fit, list(what = "criterion")),
  list("cluster-criterion-icl", cluster_fit, list(what = "criterion", criterion = "ICL")),
  list("cluster-classification", cluster_fit, list(what = "classification")),
  list("cluster-classification-one-variable", cluster_fit, list(what = "classification", dimens = 1)),
  list("cluster-classification-zoom", cluster_fit,
       list(what = "classification", dimens = 1:2, zoom = TRUE)),
  list("cluster-uncertainty", gaussian_fit, list(what = "uncertainty")),
  list("cluster-density", cluster_fit, list(what = "density", dimens = c("width", "height"))),
  list("cluster-density-one-variable", gaussian_fit, list(what = "density", dimens = "height")),
  list("cluster-outliers", cluster_fit, list(what = "outliers")),
  list("mixreg-regression", mixreg_fit, list(what = "regression")),
  list("mixreg-regression-two-covariates", mixreg_two, list(what = "regression")),
  list("mixreg-residuals", mixreg_fit, list(what = "residuals")),
  list("mixreg-classification", mixreg_two, list(what = "classification")),
  list("mixreg-outliers", mixreg_fit, list(what = "outliers")),
  list("bootstrap", boot, list()),
  list("cluster-criterion-gap", gap_cluster, list(what = "criterion")),
  list("mixreg-criterion-gap", gap_mixreg, list(what = "criterion")))

draw_case <- function(case) do.call(plot, c(list(case[[2L]]), case[[3L]]))

test_that("every kind of plot matches its snapshot", {
  for (case in plot_cases) expect_plot_snapshot(case[[1L]], function() draw_case(case))
})

test_that("every plot returns the data it drew, invisibly", {
  pdf(NULL)
  on.exit(dev.off())
  for (case in plot_cases) {
    r <- withVisible(draw_case(case))
    expect_false(r$visible, label = case[[1L]])
    expect_true(length(r$value) > 0L, label = case[[1L]])
  }

  # The search: one row per cell, failed cells without a criterion, the
  # selected cell marked once.
  s <- plot(cluster_fit, what = "criterion")
  expect_equal(nrow(s), nrow(cluster_fit$search))
  expect_true(all(is.na(s$bic[s$status != "converged"])))
  expect_equal(sum(s$selected), 1L)
  expect_equal(s$bic[s$selected], cluster_fit$bic)

  # The classification carries each row's component and flag.
  cl <- plot(cluster_fit, what = "classification", dimens = 2:1)
  expect_named(cl, c("height", "width", "component", "flagged"))
  expect_equal(cl$component, cluster_fit$classification)
  expect_equal(cl$flagged, cluster_fit$outlier)
  # Zoomed in on the good points, it still returns the values as they are.
  expect_equal(plot(cluster_fit, what = "classification", zoom = TRUE)[, 1:3],
               as.data.frame(groups3))

  # The flagged rows are those under the threshold, whatever it is.
  o <- plot(cluster_fit, what = "outliers")
  expect_equal(o$flagged, cluster_fit$outlier)
  expect_true(all(c("far1", "far2", "far3") %in% o$row[o$flagged]))
  o2 <- plot(cluster_fit, what = "outliers", threshold = 0.999)
  expect_gte(sum(o2$flagged), sum(o$flagged))

  # A regression mixture's flags are per part.
  r <- plot(mixreg_fit, what = "outliers")
  expect_setequal(unique(r$part), c("x", "y"))
  expect_equal(r$flagged[r$part == "y"], mixreg_fit$outlier %in% c("y", "both"))
  res <- plot(mixreg_fit, what = "residuals")
  own <- mixreg_fit$fitted[cbind(1:80, 1L, mixreg_fit$classification)]
  expect_equal(res$residual, reg$y[, 1] - own)
})

test_that("the drawn densities are the fitted mixture's", {
  pdf(NULL)
  on.exit(dev.off())
  # One variable: the curve integrates to one and is the sum of the
  # components' shares.
  d1 <- plot(cluster_fit, what = "density", dimens = 1)
  h <- diff(d1$x[1:2])
  expect_equal(sum(d1$density) * h, 1, tolerance = 0.02)
  expect_equal(d1$density, rowSums(d1[grep("^component", names(d1))]))
  # Two variables: the grid's density against the engine's at a few points.
  d2 <- plot(gaussian_fit, what = "density")[[1L]]
  p <- gaussian_fit$parameters
  at <- cbind(d2$x[c(10, 50, 90)], d2$y[c(20, 50, 80)])
  prec <- array(apply(p$sigma, 3L, solve), dim(p$sigma))
  engine <- tv_dnorm(at, t(p$mean), prec)$density %*% p$pro
  expect_equal(d2$density[cbind(c(10, 50, 90), c(20, 50, 80))], as.vector(engine),
               tolerance = 1e-10)
  # A contaminated fit's margins keep alpha and eta.
  d3 <- plot(cluster_fit, what = "density", dimens = c("width", "depth"))[[1L]]
  keep <- c(1L, 3L)
  q <- cluster_fit$parameters
  u <- cbind(d3$x[40], d3$y[60])
  parts <- vapply(seq_len(cluster_fit$G), function(g) {
    prec <- solve(q$sigma[keep, keep, g])
    tv_dcn(u, q$mean[keep, g], prec, q$eta[g], q$alpha[g])$density
  }, 0)
  expect_equal(d3$density[40, 60], sum(q$pro * parts), tolerance = 1e-10)
})

test_that("plots that do not apply say so", {
  pdf(NULL)
  on.exit(dev.off())
  cases <- list(
    list(gaussian_fit, list(what = "outliers"), "contaminated"),
    list(cluster_fit, list(what = "classification", dimens = "weight"), "weight"),
    list(cluster_fit, list(what = "classification", dimens = c(1, 1)), "distinct"),
    list(cluster_fit, list(what = "classification", dimens = 4), "1..3"),
    list(cluster_fit, list(what = "outliers", threshold = 2), "threshold"),
    list(cluster_fit, list(what = "density", zoom = NA), "zoom"),
    list(cluster_fit, list(what = "criterion", criterion = "AIC"), "criterion"),
    list(mixreg_fixed, list(what = "density"), "covariates held fixed"),
    list(boot, list(parameters = "sigma"), "parameters"),
    list(structure(list(), class = "tv_bootstrap"), list(), "no replicates"))
  for (case in cases)
    expect_error(do.call(plot, c(list(case[[1L]]), case[[2L]])), case[[3L]], fixed = TRUE)
  no_data <- cluster_fit
  no_data$data <- NULL
  expect_error(plot(no_data, what = "classification"), "criterion")
  expect_silent(plot(no_data, what = "criterion"))
})

test_that("a regression mixture without covariates draws its responses and residuals", {
  pdf(NULL)
  on.exit(dev.off())
  set.seed(4)
  d <- data.frame(y = c(rnorm(60), rnorm(40, 6)))
  fit <- suppressWarnings(tv_mixreg(y ~ 1, d, G = 2, covariates = "fixed"))
  r <- plot(fit, what = "regression")
  expect_equal(r$observation, 1:100)
  expect_equal(r$fitted, fit$fitted[cbind(1:100, 1L, fit$classification)])
  expect_equal(plot(fit, what = "residuals")$residual, d$y - r$fitted)
  expect_error(plot(fit, what = "classification"), "no covariates", fixed = TRUE)
})

test_that("components keep apart for up to nine, also in grey scale", {
  st <- tavolin:::tv_component_style(9L)
  expect_equal(anyDuplicated(st$col), 0L)
  expect_equal(anyDuplicated(st$pch), 0L)
  # No component symbol is the ring that marks bad points.
  expect_false(any(st$pch %in% c(tavolin:::tv_ring$pch, tavolin:::tv_ring_x$pch)))
})

test_that("plots render to a PNG file without a display", {
  skip_if_not(capabilities("cairo"), "no cairo graphics")
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  png(file, width = 600, height = 600, type = "cairo")
  for (case in plot_cases) draw_case(case)
  dev.off()
  expect_gt(file.size(file), 1000)
  expect_identical(readBin(file, "raw", 4L), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
})
