# Partitioned fits with a uniform background component beside the Gaussian
# ones, against the one-process fits of the same rows.

skip_if_not_installed("parallel")

capped <- function(expr) suppressWarnings(expr)

cl <- parallel::makePSOCKcluster(2L)

set.seed(2)
n0 <- 400L
g <- sample(2L, n0, TRUE)
x <- rbind(matrix(rnorm(n0 * 2L), n0) + cbind(c(0, 4)[g], c(0, 2)[g]),
           cbind(runif(80L, -6, 10), runif(80L, -6, 8)))
colnames(x) <- c("a", "b")
n <- nrow(x)
guess <- rep(c(FALSE, TRUE), c(n0, 80L))
z0 <- diag(2L)[c(g, sample(2L, 80L, TRUE)), ]
parts <- tv_partitions(cl, list(as.data.frame(x[1:170, ]), as.data.frame(x[171:n, ])))
box <- prod(apply(x, 2L, function(v) diff(range(v))))

test_that("the partitioned noise EM equals the one-process noise EM iteration by iteration", {
  zn <- cbind(z0 * (1 - guess), guess)
  for (m in c("VVV", "EVV", "EII", "VEI")) for (k in c(2L, 9L)) {
    ctl <- tv_control(itmax = k, rel_tol = 1e-300)
    f <- capped(tv_fit_partitioned_cluster(parts, G = 2L, models = m, noise = TRUE,
                                           start = z0, noise_rows = guess, control = ctl,
                                           memberships = "driver"))
    o <- tavolin:::tv_noise_em(x, zn, m, integer(n), k, 1e-300, -log(box), ctl)
    info <- paste(m, k)
    expect_equal(f$iterations, o$iterations, info = info)
    expect_lt(abs(f$loglik / o$loglik - 1), 1e-12, label = info)
    expect_lt(rel_err(f$parameters$pro, o$pro[1:2]), 1e-12, label = info)
    expect_lt(abs(f$parameters$noise / o$pro[3L] - 1), 1e-12, label = info)
    expect_lt(rel_err(f$parameters$mean, t(matrix(o$mean, 2L))), 1e-12, label = info)
    expect_lt(rel_err(f$parameters$sigma, o$sigma), 1e-10, label = info)
    expect_lt(max(abs(cbind(f$z, f$noise) - o$z)), 1e-12, label = info)
    expect_equal(f$parameters$volume, box)
    expect_equal(f$df, tavolin:::tv_mixture_df(m, 2L, 2L) + 1)
  }
})

test_that("a search with noise = c(FALSE, TRUE) selects the background as one process does", {
  fp <- tv_cluster(parts, G = 1:3, models = c("VVV", "EEE"), noise = c(FALSE, TRUE),
                   verbose = FALSE)
  f1 <- tv_cluster(x, G = 1:3, models = c("VVV", "EEE"), noise = c(FALSE, TRUE),
                   verbose = FALSE)
  expect_true(all(fp$search$status == "converged"))
  expect_equal(sort(fp$search$noise), sort(f1$search$noise))
  expect_false(is.null(fp$parameters$noise))
  expect_equal(c(fp$G, fp$model), c(f1$G, f1$model))
  expect_lt(abs(fp$bic / f1$bic - 1), 1e-6)
  expect_lt(abs(fp$parameters$noise - f1$parameters$noise), 1e-4)
  # the rows written on the workers: class 0 for the background
  fw <- tv_fit_partitioned_cluster(parts, G = 2L, models = fp$model, noise = TRUE,
                                   memberships = "partitions", prefix = ".nz_")
  cols <- tv_partitions_columns(parts, c(".nz_class", ".nz_noise", ".nz_z1", ".nz_z2"))
  expect_equal(cols$.nz_class == 0L, cols$.nz_noise > pmax(cols$.nz_z1, cols$.nz_z2))
  expect_gt(mean(cols$.nz_class[guess] == 0L), 0.6)
  expect_lt(mean(cols$.nz_class[!guess] == 0L), 0.05)
  expect_equal(rowSums(cols[, -1L]), rep(1, n), tolerance = 1e-12)
  # predict reads the fit as any noise fit
  pr <- predict(fw, x[c(1L, n), ], type = "class")
  expect_equal(unname(pr), cols$.nz_class[c(1L, n)])
})

test_that("the hull's area is that of all rows; unsupported requests are clear errors", {
  f <- tv_fit_partitioned_cluster(parts, G = 2L, models = "EEE", noise = TRUE,
                                  noise_region = "hull")
  expect_equal(f$parameters$volume, tavolin:::tv_noise_volume(x, "hull"))
  wparts <- tv_partitions(cl, list(data.frame(x[1:170, ], w = 1), data.frame(x[171:n, ], w = 2)))
  cases <- list(
    list(quote(tv_cluster(wparts, G = 2L, noise = TRUE, weights = "w", verbose = FALSE)),
         "noise.*weights"),
    list(quote(tv_cluster(parts, G = 2L, noise = TRUE, start = z0, verbose = FALSE)),
         "noise_rows"),
    list(quote(tv_cluster(parts, G = 2L, noise = TRUE, noise_rows = guess[-1],
                          verbose = FALSE)), "noise_rows"),
    list(quote(tv_cluster(parts, G = 2L, noise = NA, verbose = FALSE)), "noise"),
    # (the noise cells here have normal components: asked for contaminated
    # ones alone, they once came back as normal ones)
    list(quote(tv_cluster(parts, G = 2L, noise = TRUE, contamination = TRUE, verbose = FALSE)),
         "contaminated components beside a noise component"))
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse(cs[[1L]]))
})

test_that("under the prior the partitioned noise EM equals the one-process one iteration by iteration", {
  zn <- cbind(z0 * (1 - guess), guess)
  for (m in c("VVV", "EVV", "EII", "VEI")) for (k in c(2L, 9L)) {
    ctl <- tv_control(itmax = k, rel_tol = 1e-300)
    f <- capped(tv_fit_partitioned_cluster(parts, G = 2L, models = m, noise = TRUE,
                                           prior = tv_prior(), start = z0, noise_rows = guess,
                                           control = ctl, memberships = "driver"))
    ctl$weighting <- tavolin:::tv_weighting(NULL, tv_prior(), x, 2L, list(center = 0, scale = 1))
    o <- tavolin:::tv_noise_em(x, zn, m, integer(n), k, 1e-300, -log(box), ctl)
    info <- paste(m, k)
    expect_lt(abs(f$loglik / o$loglik - 1), 1e-12, label = info)
    expect_lt(abs(f$parameters$noise / o$pro[3L] - 1), 1e-12, label = info)
    expect_lt(rel_err(f$parameters$sigma, o$sigma), 1e-10, label = info)
    expect_lt(max(abs(cbind(f$z, f$noise) - o$z)), 1e-12, label = info)
    expect_identical(f$prior, tv_prior())
  }
})

parallel::stopCluster(cl)
