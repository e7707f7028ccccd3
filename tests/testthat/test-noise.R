# Gaussian components beside a uniform background ("noise") component.

chevron_data <- function() {
  e <- new.env()
  utils::data("chevron", package = "mclust", envir = e)
  list(x = as.matrix(e$chevron[, c("x", "y")]), noise = e$chevron[, 1] == "noise")
}

# Memberships of chevron's rows: k-means of the chevron's rows in two
# groups, the noise rows in the third column.
chevron_start <- function(ch) {
  set.seed(1)
  cl <- stats::kmeans(ch$x[!ch$noise, ], 2)$cluster
  z0 <- matrix(0, nrow(ch$x), 3)
  z0[cbind(which(!ch$noise), cl)] <- 1
  z0[ch$noise, 3] <- 1
  z0
}

# mclust's noise fit of the best cell (larger BIC better), from the guess.
# (Mclust looks its helpers up from the caller's frame: it is called from a
# frame whose enclosure is mclust's namespace.)
mclust_noise <- function(x, G, guess, models = NULL) {
  env <- list2env(list(x = x, G = G, guess = guess, models = models),
                  parent = asNamespace("mclust"))
  eval(quote(Mclust(x, G = G, modelNames = models, initialization = list(noise = guess),
                    verbose = FALSE)), env)
}

test_that("chevron: the noise model is selected, at least as good as mclust's, and finds the noise", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  set.seed(1)
  fit <- suppressWarnings(tv_cluster(ch$x, G = 1:4, noise = c(FALSE, TRUE), verbose = FALSE))
  expect_false(is.null(fit$parameters$noise))
  flagged <- fit$classification == 0L
  expect_gte(mean(flagged[ch$noise]), 0.95)
  expect_gte(mean(ch$noise[flagged]), 0.9)
  guess <- tavolin:::tv_noise_guess(tavolin:::tv_standardise(ch$x)$x)
  m <- mclust_noise(ch$x, 1:4, guess)
  # mclust's BIC is 2 loglik - df log n, larger better
  expect_gte(-fit$bic, m$bic)
  expect_gte(fit$loglik, m$loglik - 1e-3 * abs(m$loglik))
  # df: the Gaussian part and the noise proportion
  expect_equal(fit$df, tavolin:::tv_mixture_df(fit$model, 2, fit$G) + 1)
  # the Gaussian and noise proportions make one mixture
  expect_equal(sum(fit$parameters$pro) + fit$parameters$noise, 1)
  expect_equal(rowSums(fit$z) + fit$noise, rep(1, nrow(ch$x)))
})

test_that("banknotes with 10% uniform noise: noise cells started from the plain ones too beat mclust's", {
  skip_if_not_installed("mclust")
  e <- new.env()
  utils::data("banknote", package = "mclust", envir = e)
  x0 <- as.matrix(e$banknote[, 2:7])
  set.seed(2)
  u <- sapply(1:6, function(j) runif(20, min(x0[, j]), max(x0[, j])))
  x <- rbind(x0, u)
  set.seed(2)
  fit <- suppressWarnings(tv_cluster(x, noise = c(FALSE, TRUE), verbose = FALSE))
  guess <- tavolin:::tv_noise_guess(tavolin:::tv_standardise(x)$x)
  m <- mclust_noise(x, 1:9, guess)
  # (from their k-means starts alone the best noise cell was 3 units behind)
  expect_false(is.null(fit$parameters$noise))
  expect_gte(-fit$bic, m$bic)
  # the cell selected here, against its fit from the k-means start alone
  # (a search of noise cells only), which was 45 BIC units behind
  cell <- fit$search$noise & fit$search$G == 3L & fit$search$model == "EEE"
  set.seed(2)
  alone <- suppressWarnings(tv_cluster(x, G = 3, models = "EEE", noise = TRUE,
                                       verbose = FALSE))
  expect_gte(fit$search$loglik[cell], alone$loglik - 1e-6 * abs(alone$loglik))
})

test_that("the noise EM agrees with mclust's from the same memberships, every structure", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  z0 <- chevron_start(ch)
  V <- prod(apply(x, 2, function(v) diff(range(v))))
  for (model in gaussian_models) {
    env <- list2env(list(x = x, z0 = z0, V = V, model = model), parent = asNamespace("mclust"))
    m <- eval(quote(me(x, model, z0, Vinv = 1 / V,
                       control = emControl(tol = c(1e-12, 1e-12), itmax = c(5000, 5000)))), env)
    out <- tavolin:::tv_noise_em(x, z0, model, integer(n), 5000L, 1e-9, -log(V), tv_control())
    expect_equal(out$loglik, m$loglik, tolerance = 1e-8, info = model)
    expect_equal(out$pro, m$parameters$pro, tolerance = 1e-3, info = model)
    expect_equal(out$z, unname(m$z), tolerance = 1e-3, info = model)
  }
})

test_that("predict, tv_outliers, summary and plots show the noise rows", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  set.seed(2)
  fit <- tv_cluster(ch$x, G = 2, models = "EEV", noise = TRUE, verbose = FALSE)
  expect_identical(unname(predict(fit)), fit$classification)
  post <- predict(fit, ch$x[1:20, ], type = "posterior")
  expect_identical(dim(post), c(20L, 3L))
  expect_identical(colnames(post)[3], "noise")
  expect_equal(unname(rowSums(post)), rep(1, 20))
  expect_equal(unname(post[, 3]), fit$noise[1:20])
  # the mixture density of the data gives the log-likelihood
  expect_equal(sum(predict(fit, type = "density", log = TRUE)), fit$loglik, tolerance = 1e-8)
  # a row far away is noise, with a finite posterior
  far <- predict(fit, rbind(c(1e6, 1e6), c(1e250, -1e250)), type = "posterior")
  expect_true(all(is.finite(far)))
  expect_equal(unname(far[, 3]), c(1, 1))
  expect_identical(unname(predict(fit, rbind(c(1e6, 1e6)))), 0L)
  out <- tv_outliers(fit)
  expect_identical(out$row, which(fit$noise > 0.5))
  expect_true(all(out$component == 0L))
  expect_output(print(fit), "classified as noise")
  s <- summary(fit)
  expect_identical(names(s$table)[3], "noise")
  expect_identical(as.integer(s$table[3]), sum(fit$classification == 0L))
  expect_output(print(s), "Noise: proportion")
  pdf(NULL)
  on.exit(dev.off())
  drawn <- plot(fit, what = "classification")
  expect_identical(drawn$component, fit$classification)
  expect_false(any(drawn$flagged))
  drawn <- plot(fit, what = "outliers")
  expect_equal(drawn$v, 1 - fit$noise)
  plot(fit, what = "density")
  drawn <- plot(fit, what = "classification", dimens = 1)
  expect_identical(drawn$component, fit$classification)
})

test_that("tv_select moves between the cells with and without noise", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  set.seed(4)
  fit <- suppressWarnings(tv_cluster(ch$x, G = 2:3, models = "EEV", noise = c(FALSE, TRUE),
                                     verbose = FALSE))
  expect_false(is.null(fit$parameters$noise))
  plain <- tv_select(fit, G = 2, noise = FALSE)
  expect_null(plain$parameters$noise)
  expect_null(plain$noise)
  expect_true(all(plain$classification >= 1L))
  back <- tv_select(plain, G = fit$G, noise = TRUE)
  expect_equal(back$loglik, fit$loglik)
  expect_identical(back$classification, fit$classification)
  expect_equal(back$noise, fit$noise)
  expect_equal(back$bic, fit$bic)
  # The criterion plot rings the selected cell only, whichever side of the
  # noise choice it is on, and the cells with noise draw lines of their own.
  pdf(NULL)
  on.exit(dev.off())
  for (f in list(fit, plain)) {
    drawn <- plot(f, what = "criterion")
    expect_equal(sum(drawn$selected), 1L)
    expect_equal(drawn$bic[drawn$selected], f$bic)
  }
})

test_that("the background region, the guess and G = 1", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  box <- tv_cluster(ch$x, G = 1, models = "VVV", noise = TRUE, verbose = FALSE)
  hull <- tv_cluster(ch$x, G = 1, models = "VVV", noise = TRUE, noise_region = "hull",
                     verbose = FALSE)
  h <- ch$x[grDevices::chull(ch$x), ]
  area <- abs(sum(h[, 1] * c(h[-1, 2], h[1, 2]) - c(h[-1, 1], h[1, 1]) * h[, 2])) / 2
  expect_equal(hull$parameters$volume, area)
  expect_equal(box$parameters$volume, prod(apply(ch$x, 2, function(v) diff(range(v)))))
  expect_lt(hull$parameters$volume, box$parameters$volume)
  # with the background beside it, one Gaussian component is iterated
  expect_gt(box$iterations, 1L)
  # a unit square of uniform points with two tight clusters: the guess is
  # the uniform points
  set.seed(3)
  u <- rbind(matrix(runif(400), 200), matrix(rnorm(400, 0.3, 0.01), 200),
             matrix(rnorm(400, 0.7, 0.01), 200))
  g <- tavolin:::tv_noise_guess(u)
  expect_gte(mean(g[1:200]), 0.9)
  expect_lte(mean(g[201:600]), 0.02)
})

test_that("the hull's volume in three or more variables, and the hull of hulls", {
  skip_if_not_installed("geometry")
  set.seed(4)
  cube <- as.matrix(expand.grid(0:1, 0:1, 0:1))
  x <- sweep(rbind(cube, matrix(runif(600), 200)), 2L, c(2, 3, 4), "*")
  expect_equal(tavolin:::tv_noise_volume(x, "hull"), 24, tolerance = 1e-12)
  # the partitioned fits take the hull of the workers' hull rows
  y <- as.matrix(iris[, 1:4])
  parts <- list(y[1:70, ], y[71:150, ])
  hh <- do.call(rbind, lapply(parts, tavolin:::tv_hull_rows))
  expect_lt(nrow(hh), nrow(y))
  expect_equal(tavolin:::tv_noise_volume(hh, "hull"), tavolin:::tv_noise_volume(y, "hull"),
               tolerance = 1e-12)
  f <- tv_cluster(y, G = 2, models = "VVV", noise = TRUE, noise_region = "hull",
                  verbose = FALSE)
  expect_equal(f$parameters$volume, tavolin:::tv_noise_volume(y, "hull"))
  expect_lt(f$parameters$volume, prod(apply(y, 2, function(v) diff(range(v)))))
})

test_that("noise arguments are checked", {
  x <- as.matrix(iris[, 1:4])
  cases <- list(
    list(args = list(noise = NA), msg = "`noise` must be FALSE, TRUE"),
    list(args = list(noise = TRUE, noise_rows = rep(TRUE, 3)), msg = "`noise_rows` must be"),
    list(args = list(noise = FALSE, noise_rows = rep(FALSE, 150)), msg = "`noise` is FALSE"),
    list(args = list(noise = TRUE, noise_region = "ball"), msg = "`noise_region` must be"))
  for (cc in cases)
    expect_error(do.call(tv_cluster, c(list(x, G = 2, models = "EII", verbose = FALSE),
                                       cc$args)), cc$msg, fixed = TRUE)
  expect_error(tv_cluster(cbind(x[, 1:2], 1), G = 2, models = "EII", noise = TRUE,
                          verbose = FALSE), "fill no volume")
})

# ---- contaminated components beside the background ---------------------------

test_that("contaminated components held normal beside the background are the noise EM's fit", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  z0 <- chevron_start(ch)
  cl <- max.col(z0)[!ch$noise]
  logbg <- -log(prod(apply(x, 2, function(v) diff(range(v)))))
  ctl <- tv_control()
  # (EVV: the common volume beside a background's share)
  for (model in c("EII", "VVI", "EEE", "EVV", "VVV")) {
    nz <- tavolin:::tv_noise_em(x, z0, model, integer(n), 5000L, 1e-10, logbg, ctl)
    cz <- tavolin:::tv_cn_noise_em(x, z0, model, integer(n), ctl, 1e-10, 1, rep(1, 2),
                                   rep(1.01, 2), rep(TRUE, 2), logbg, 5000L)
    expect_equal(cz$loglik, nz$loglik, tolerance = 1e-8, info = model)
    expect_equal(cz$pro, nz$pro, tolerance = 1e-6, info = model)
    expect_equal(cz$sigma, nz$sigma, tolerance = 1e-6, info = model)
    expect_equal(cz$classification, nz$classification, info = model)
  }
  # free components: the log-likelihood never falls, labelled rows keep
  # their classes and the proportions are one mixture
  lab <- integer(n); lab[which(!ch$noise)[1:5]] <- cl[1:5]
  z1 <- z0; z1[lab > 0, ] <- diag(3)[lab[lab > 0], ]
  ll <- sapply(1:6, function(k) tavolin:::tv_cn_noise_em(x, z1, "VVV", lab, ctl, 0, 0.99,
                                                       rep(0.99, 2), rep(2, 2), rep(FALSE, 2),
                                                       logbg, k)$loglik_monitored)
  expect_true(all(diff(ll) >= -1e-8 * abs(ll[-1])))
  cz <- tavolin:::tv_cn_noise_em(x, z1, "VVV", lab, ctl, 1e-10, 0.99, rep(0.99, 2),
                                 rep(2, 2), rep(FALSE, 2), logbg, 500L)
  expect_equal(cz$z[lab > 0, ], diag(3)[lab[lab > 0], ])
  expect_equal(sum(cz$pro), 1)
})

test_that("banknotes with gross outliers and uniform noise: the contaminated noise cell flags both", {
  skip_if_not_installed("mclust")
  e <- new.env()
  utils::data("banknote", package = "mclust", envir = e)
  x0 <- as.matrix(e$banknote[, -1])
  sds <- apply(x0, 2, sd); ctr <- colMeans(x0)
  set.seed(6)
  far <- t(replicate(8, ctr + sample(c(-1, 1), 6, TRUE) * runif(6, 10, 50) * sds))
  u <- sapply(1:6, function(j) runif(20, min(x0[, j]), max(x0[, j])))
  x <- rbind(x0, far, u)
  set.seed(1)
  fit <- suppressWarnings(tv_cluster(x, contamination = c(FALSE, TRUE), noise = c(FALSE, TRUE),
                                     verbose = FALSE))
  expect_true(fit$contamination)
  expect_false(is.null(fit$parameters$noise))
  # every kind of cell was searched
  kinds <- unique(fit$search[c("contamination", "noise")])
  expect_identical(nrow(kinds), 4L)
  # The background's box spans the outliers, far from the bulk: they are its
  # rows; the uniform rows inside the bulk's box are bad points.
  out <- tv_outliers(fit)
  expect_true(all(201:228 %in% out$row))
  expect_true(all(out$component[out$row %in% 201:208] == 0L))
  expect_true(all(out$component[out$row %in% 209:228] > 0L))
  expect_identical(fit$classification[201:208], rep(0L, 8))
  expect_identical(sort(out$row), which(fit$outlier))
  expect_equal(fit$df, tavolin:::tv_mixture_df(fit$model, 6, fit$G, contaminated = TRUE,
                                               held = 2 * sum(fit$parameters$alpha == 1)) + 1)
  expect_equal(sum(fit$parameters$pro) + fit$parameters$noise, 1)
  # predict: classification 0, the noise column, and as outlier score the
  # probability of being noise or a bad point
  expect_identical(unname(predict(fit)), fit$classification)
  post <- predict(fit, type = "posterior")
  expect_equal(unname(post[, "noise"]), fit$noise)
  expect_equal(sum(predict(fit, type = "density", log = TRUE)), fit$loglik, tolerance = 1e-8)
  score <- predict(fit, type = "outlier")
  expect_true(all(score[fit$outlier] > 0.5))
  expect_true(all(score[!fit$outlier] < 0.5))
  expect_output(print(fit), paste0(sum(fit$outlier) - 8L, " points flagged as bad"))
  s <- summary(fit)
  expect_identical(s$components["noise", "flagged"], 8L)
  expect_identical(sum(s$components$flagged), sum(fit$outlier))
  pdf(NULL)
  on.exit(dev.off())
  drawn <- plot(fit, what = "outliers")
  expect_identical(unique(drawn$part), c("noise", "contaminated"))
  expect_identical(which(drawn$flagged & drawn$part == "noise"), 201:208)
  drawn <- plot(fit, what = "classification")
  expect_identical(which(drawn$flagged), setdiff(which(fit$outlier), 201:208))
  # tv_select rebuilds the cell's flags, and moves to the noise cell of
  # normal components
  again <- tv_select(fit, noise = TRUE, contamination = TRUE)
  expect_identical(again$outlier, fit$outlier)
  expect_identical(again$classification, fit$classification)
  plain <- tv_select(fit, noise = TRUE, contamination = FALSE)
  expect_null(plain$v)
  expect_identical(plain$outlier, plain$classification == 0L)
})

test_that("the contaminated noise cell nests the contaminated one", {
  # Two groups with inflated bad points and no uniform rows: from the
  # contaminated fit with a background's share of 1%, the cell's
  # log-likelihood is at least the contaminated cell's.
  for (seed in 1:3) {
    set.seed(seed)
    g <- function(shift) rbind(matrix(rnorm(300), 150), matrix(rnorm(40, sd = 2), 20)) +
      rep(c(shift, 0), each = 170)
    x <- rbind(g(0), g(8))
    fit <- suppressWarnings(tv_cluster(x, G = 2, models = "VVV", contamination = TRUE,
                                       noise = c(FALSE, TRUE), verbose = FALSE))
    s <- fit$search
    expect_gte(s$loglik[s$noise], s$loglik[!s$noise] - 1e-8 * abs(s$loglik[!s$noise]))
  }
  # only contaminated noise cells asked for
  fit <- suppressWarnings(tv_cluster(x, G = 2, models = "VVV", contamination = TRUE,
                                     noise = TRUE, verbose = FALSE))
  expect_true(all(fit$search$noise & fit$search$contamination))
  expect_false(is.null(fit$parameters$alpha))
  expect_false(is.null(fit$parameters$noise))
})

# ---- the background with missing values --------------------------------------

test_that("the background with missing values: the EM of the rows' observed margins", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  z0 <- chevron_start(ch)
  rng <- apply(x, 2, function(v) diff(range(v)))
  ctl <- tv_control()
  # no hole: the noise EM's fit
  for (model in c("EII", "EVV", "VVV")) {
    a <- tavolin:::tv_noise_em(x, z0, model, integer(n), 2000L, 1e-10, -log(prod(rng)), ctl)
    b <- tavolin:::tv_noise_em_missing(x, z0, model, integer(n), 2000L, 1e-10, ctl)
    expect_equal(b$loglik, a$loglik, tolerance = 1e-8, info = model)
    expect_equal(b$pro, a$pro, tolerance = 1e-5, info = model)
  }
  # 15% of the values missing: the log-likelihood of the rows' observed
  # margins, computed here, and an EM that never falls
  set.seed(5)
  xh <- x
  xh[sample(n, 160)] <- NA
  xh[sample(n, 160) + n] <- NA
  xh <- xh[rowSums(is.na(xh)) < 2, ]
  b <- tavolin:::tv_noise_em_missing(xh, z0[seq_len(nrow(xh)), ], "VVV", integer(nrow(xh)),
                                     200L, 1e-10, ctl, rng = rng)
  mu <- matrix(b$mean, 2); S <- array(b$sigma, c(2, 2, 2))  # mu: G x d
  own <- vapply(seq_len(nrow(xh)), function(i) {
    o <- !is.na(xh[i, ])
    f <- vapply(1:2, function(g) b$pro[g] * mclust::dmvnorm(xh[i, o, drop = FALSE], mu[g, o],
                                                          S[o, o, g, drop = FALSE][, , 1]), 0)
    log(sum(f) + b$pro[3] / prod(rng[o]))
  }, 0)
  expect_equal(b$loglik, sum(own), tolerance = 1e-10)
  expect_true(all(diff(b$trace) >= -1e-9 * abs(b$trace[-1])))
})

test_that("a search with a background takes the data's holes over their box", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  x <- ch$x
  set.seed(2)
  x[sample(length(x), 0.1 * length(x))] <- NA
  keep <- rowSums(is.na(x)) < 2
  x <- x[keep, ]; truth <- ch$noise[keep]
  set.seed(1)
  f <- suppressWarnings(tv_cluster(x, G = 1:4, noise = c(FALSE, TRUE), missing = "em",
                                   verbose = FALSE))
  expect_false(is.null(f$parameters$noise))
  flagged <- f$classification == 0L
  expect_gte(mean(flagged[truth]), 0.95)
  expect_gte(mean(truth[flagged]), 0.85)
  expect_equal(f$parameters$ranges, unname(apply(x, 2, function(v) diff(range(v, na.rm = TRUE)))))
  # the rows' densities from their observed margins give the log-likelihood
  expect_equal(sum(predict(f, type = "density", log = TRUE)), f$loglik, tolerance = 1e-8)
  post <- predict(f, type = "posterior")
  expect_equal(unname(rowSums(post)), rep(1, nrow(x)))
  expect_equal(unname(post[, "noise"]), unname(f$noise), tolerance = 1e-8)
  expect_output(print(f), "fitted by EM")
  # where the holes cannot be taken
  cases <- list(list(args = list(noise = TRUE, noise_region = "hull"), msg = "noise_region = \"box\""),
                list(args = list(noise = c(FALSE, TRUE), contamination = c(FALSE, TRUE)),
                     msg = "not available with missing values"))
  for (cc in cases)
    expect_error(do.call(tv_cluster, c(list(x, G = 2, models = "EII", missing = "em",
                                            verbose = FALSE), cc$args)),
                 cc$msg, fixed = TRUE, class = "tv_error_argument")
})

test_that("one variable: the noise cells take the one-dimensional structures", {
  # (the noise cells once passed the names "E" and "V" to the engine, which
  # knows them as "EII" and "VII": every one of them failed)
  set.seed(3)
  y <- c(rnorm(150), rnorm(150, 6), runif(60, -10, 16))
  for (cont in list(FALSE, TRUE)) {
    fit <- suppressWarnings(tv_cluster(y, G = 1:2, contamination = cont,
                                       noise = c(FALSE, TRUE), verbose = FALSE))
    s <- fit$search
    expect_true(all(s$status[s$noise] == "converged"), info = cont)
    expect_setequal(s$model, c("E", "V"))
    expect_false(is.null(fit$parameters$noise))
    expect_identical(unname(predict(fit)), fit$classification)
  }
})

test_that("rows with weights beside the background count as repeated rows", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  z0 <- chevron_start(ch)
  w <- rep(c(2, 1, 1), length.out = n)
  rep_rows <- rep(seq_len(n), w)
  logbg <- -log(prod(apply(x, 2, function(v) diff(range(v)))))
  ctl <- tv_control()
  wctl <- ctl
  wctl$weighting <- list(w = w, total = sum(w))
  for (model in c("EII", "EVV", "VVV")) {
    a <- tavolin:::tv_noise_em(x, z0, model, integer(n), 2000L, 1e-11, logbg, wctl)
    b <- tavolin:::tv_noise_em(x[rep_rows, ], z0[rep_rows, ], model, integer(length(rep_rows)),
                               2000L, 1e-11, logbg, ctl)
    expect_equal(a$loglik, b$loglik, tolerance = 1e-8, info = model)
    expect_equal(a$pro, b$pro, tolerance = 1e-6, info = model)
    expect_equal(a$sigma, b$sigma, tolerance = 1e-6, info = model)
  }
  # the search: the weighted log-likelihood of the mixture with the background
  set.seed(1)
  fit <- suppressWarnings(tv_cluster(x, G = 2:3, models = c("EEV", "VVV"), weights = w,
                                     contamination = c(FALSE, TRUE), noise = c(FALSE, TRUE),
                                     verbose = FALSE))
  expect_false(is.null(fit$parameters$noise))
  expect_equal(sum(w * predict(fit, type = "density", log = TRUE)), fit$loglik,
               tolerance = 1e-8)
  expect_gte(mean((fit$classification == 0L)[ch$noise]), 0.95)
})

# ---- the conjugate prior beside the background -------------------------------

# The control of a fit under the default prior, for G components on the
# data's own scale.
prior_control <- function(x, G, ctl = tv_control()) {
  ctl$weighting <- tavolin:::tv_weighting(NULL, tv_prior(), x, G, list(center = 0, scale = 1))
  ctl
}

test_that("under the prior the noise EM agrees with mclust's noise fit under its prior", {
  skip_if_not_installed("mclust")
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  z0 <- chevron_start(ch)
  V <- prod(apply(x, 2, function(v) diff(range(v))))
  ctl <- prior_control(x, 2L)
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  # (the structures whose EM under the prior mclust fits consistently with
  # its own M-step, as without the background)
  for (model in c("VII", "VEI", "VVI", "EEE", "VEV", "VVV")) {
    fitter <- get(paste0("me", model), envir = asNamespace("mclust"))
    m <- suppressWarnings(fitter(data = x, z = z0, prior = mclust::priorControl(), Vinv = 1 / V,
                                 control = mclust::emControl(tol = c(1e-13, 1e-13),
                                                             itmax = c(5000, 5000))))
    # the noise EM, and the contaminated one with its components held normal
    # (the fit of weighted rows)
    fits <- list(tavolin:::tv_noise_em(x, z0, model, integer(n), 5000L, 1e-11, -log(V), ctl),
                 tavolin:::tv_cn_noise_em(x, z0, model, integer(n), ctl, 1e-11, 1, rep(1, 2),
                                          rep(1.01, 2), rep(TRUE, 2), -log(V), 5000L))
    for (out in fits) {
      expect_lt(abs(out$loglik / m$loglik - 1), 1e-8, label = model)
      expect_lt(rel(out$pro, m$parameters$pro), 1e-6, label = model)
      expect_lt(rel(out$mean, t(m$parameters$mean)), 1e-6, label = model)
      expect_lt(rel(out$sigma, m$parameters$variance$sigma), 1e-6, label = model)
    }
  }
})

test_that("under the prior the background's fits nest the prior's fit and agree, every structure", {
  skip_if_not_installed("mclust")
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  held <- function(x, z, m, ctl, logbg) {
    G <- ncol(z) - 1L
    tavolin:::tv_cn_noise_em(x, z, m, integer(nrow(x)), ctl, 1e-11, 1, rep(1, G),
                             rep(1.01, G), rep(TRUE, G), logbg, 5000L)
  }
  # no background share: the background's fit of weighted rows (components
  # held normal) is the prior's fit without it
  sets <- list(iris = unname(as.matrix(iris[, 1:4])),
               banknote = unname(as.matrix(mclust::banknote[, -1])))
  for (nm in names(sets)) {
    X <- sets[[nm]]; n <- nrow(X)
    set.seed(1)
    z <- diag(3)[stats::kmeans(X, 3)$cluster, ]
    z <- 0.8 * z + 0.2 * matrix(runif(n * 3), n, 3)
    z <- z / rowSums(z)
    ctl <- prior_control(X, 3L)
    for (m in gaussian_models) {
      a <- tavolin:::tv_em_weighted(X, z, m, integer(n), rep(1, n), ctl$weighting$values[["3"]],
                                    5000L, 1e-11, ctl$inner_tol, ctl$inner_maxit)
      b <- held(X, cbind(z, 0), m, ctl, -1)
      info <- paste(nm, m)
      expect_identical(b$pro[4L], 0, info = info)
      expect_lt(abs(b$loglik / a$loglik - 1), 1e-8, label = info)
      expect_lt(rel(b$mean, a$mean), 1e-6, label = info)
      expect_lt(rel(b$sigma, a$sigma), 1e-6, label = info)
      expect_lt(rel(b$pro[1:3], a$pro), 1e-6, label = info)
    }
  }
  # with a background: the noise EM is that fit
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  z0 <- chevron_start(ch)
  logbg <- -log(prod(apply(x, 2, function(v) diff(range(v)))))
  ctl <- prior_control(x, 2L)
  for (m in gaussian_models) {
    a <- tavolin:::tv_noise_em(x, z0, m, integer(n), 5000L, 1e-11, logbg, ctl)
    b <- held(x, z0, m, ctl, logbg)
    expect_lt(abs(b$loglik / a$loglik - 1), 1e-8, label = m)
    expect_lt(rel(b$pro, a$pro), 1e-6, label = m)
    expect_lt(rel(b$sigma, a$sigma), 1e-6, label = m)
    expect_identical(b$classification, a$classification)
  }
})

test_that("with a background the prior's EM raises the posterior to the M-step's fixed point (VVV)", {
  ch <- chevron_data()
  x <- unname(ch$x); n <- nrow(x); d <- 2L; G <- 2L
  z0 <- chevron_start(ch)
  logbg <- -log(prod(apply(x, 2, function(v) diff(range(v)))))
  ctl <- prior_control(x, G)
  pv <- ctl$weighting$values[["2"]]
  kappa <- pv[1]; nu <- pv[2]; m0 <- pv[4:5]; Lambda <- matrix(pv[6:9], 2)
  ldet <- function(S) as.numeric(determinant(S)$modulus)
  quad <- function(S, u) sum(u * solve(S, u))
  # the mixture's log-likelihood with the background, and the log prior
  # (normal means given the covariances, inverse-Wishart covariances) up to
  # its constant, both from the fit's parameters
  objective <- function(out) {
    mu <- matrix(out$mean, G); S <- array(out$sigma, c(d, d, G))
    f <- sapply(1:G, function(g) {
      u <- sweep(x, 2L, mu[g, ])
      out$pro[g] * exp(-0.5 * rowSums(u * t(solve(S[, , g], t(u)))) - 0.5 * ldet(S[, , g])) /
        (2 * pi)
    })
    ll <- sum(log(rowSums(f) + out$pro[G + 1L] * exp(logbg)))
    lp <- sum(sapply(1:G, function(g)
      -0.5 * (ldet(S[, , g]) + kappa * quad(S[, , g], mu[g, ] - m0)) -
        0.5 * (nu + d + 1) * ldet(S[, , g]) - 0.5 * sum(diag(solve(S[, , g], Lambda)))))
    c(ll = ll, post = ll + lp)
  }
  run <- function(k, eps = 0) tavolin:::tv_noise_em(x, z0, "VVV", integer(n), k, eps, logbg, ctl)
  tr <- sapply(1:12, function(k) objective(run(k)))
  # the log-likelihood the fit reports is the mixture's at its parameters
  expect_equal(tr[["ll", 12]], run(12)$loglik, tolerance = 1e-10)
  expect_true(all(diff(tr["post", ]) >= -1e-9 * abs(tr["post", -1])))
  # the fixed point: the closed form of the M-step from its own memberships
  out <- run(5000L, 1e-12)
  expect_gt(out$pro[G + 1L], 0.5)
  mu <- matrix(out$mean, G); S <- array(out$sigma, c(d, d, G))
  for (g in 1:G) {
    ng <- sum(out$z[, g])
    xbar <- colSums(out$z[, g] * x) / ng
    u <- sweep(x, 2L, xbar)
    Wg <- crossprod(u * out$z[, g], u)
    e <- xbar - m0
    expect_equal(mu[g, ], (ng * xbar + kappa * m0) / (ng + kappa), tolerance = 1e-7)
    expect_equal(S[, , g], (Lambda + Wg + kappa * ng / (ng + kappa) * tcrossprod(e)) /
                   (ng + nu + d + 2), tolerance = 1e-7)
  }
  expect_equal(out$pro, colMeans(out$z), tolerance = 1e-7)
})

test_that("under the prior the background's EM with holes is the complete data's on complete rows", {
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  z0 <- chevron_start(ch)
  ctl <- prior_control(x, 2L)
  logbg <- -log(prod(apply(x, 2, function(v) diff(range(v)))))
  # (EVV: the common volume, whose weights under the prior sum to 1)
  for (model in c("EII", "VEI", "EEE", "EVV", "VVV")) {
    a <- tavolin:::tv_noise_em(x, z0, model, integer(n), 2000L, 1e-11, logbg, ctl)
    b <- tavolin:::tv_noise_em_missing(x, z0, model, integer(n), 2000L, 1e-11, ctl)
    expect_equal(b$loglik, a$loglik, tolerance = 1e-8, info = model)
    expect_equal(b$pro, a$pro, tolerance = 1e-5, info = model)
    expect_equal(b$sigma, a$sigma, tolerance = 1e-5, info = model)
  }
})

test_that("searches with a background under the prior, with and without contaminated components", {
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  cases <- list(list(noise = TRUE, contamination = FALSE, region = "box"),
                list(noise = c(FALSE, TRUE), contamination = FALSE, region = "hull"),
                list(noise = TRUE, contamination = c(FALSE, TRUE), region = "box"),
                list(noise = c(FALSE, TRUE), contamination = TRUE, region = "box"))
  for (cs in cases) {
    info <- paste("noise", deparse(cs$noise), "contamination", deparse(cs$contamination),
                  cs$region)
    set.seed(1)
    fit <- suppressWarnings(tv_cluster(x, G = 2:3, models = c("EEE", "VVV"), noise = cs$noise,
                                       contamination = cs$contamination, prior = tv_prior(),
                                       noise_region = cs$region, verbose = FALSE))
    expect_equal(fit$parameters$volume, tavolin:::tv_noise_volume(x, cs$region), info = info)
    expect_false(is.null(fit$parameters$noise), info = info)
    expect_gte(mean((fit$classification == 0L)[ch$noise]), 0.95)
    # the criterion is the log-likelihood's at the posterior mode
    expect_equal(sum(predict(fit, type = "density", log = TRUE)), fit$loglik,
                 tolerance = 1e-8, info = info)
    expect_equal(fit$bic, -2 * fit$loglik + fit$df * log(n), tolerance = 1e-12, info = info)
    expect_true(any(grepl("posterior mode", capture.output(summary(fit)))), info = info)
  }
  # more parameters than rows: refused without the prior, fitted under it
  set.seed(3)
  y <- rbind(matrix(rnorm(30 * 8), 30), matrix(runif(10 * 8, -4, 4), 10))
  s0 <- suppressWarnings(tryCatch(tv_cluster(y, G = 1L, models = "VVV", noise = TRUE,
                                             verbose = FALSE)$search$status,
                                  tv_error = function(e) "refused"))
  expect_false(identical(s0, "converged"))
  fit <- suppressWarnings(tv_cluster(y, G = 1L, models = "VVV", noise = TRUE, prior = tv_prior(),
                                     verbose = FALSE))
  expect_identical(fit$search$status, "converged")
  # the data with holes, over their box
  xh <- x
  set.seed(4)
  xh[sample(n, 80)] <- NA
  fit <- suppressWarnings(tv_cluster(xh, G = 2L, models = "VVV", noise = TRUE, prior = tv_prior(),
                                     missing = "em", verbose = FALSE))
  expect_gte(mean((fit$classification == 0L)[ch$noise]), 0.9)
})

test_that("under the prior, integer weights beside the background are repeated rows", {
  ch <- chevron_data()
  x <- ch$x; n <- nrow(x)
  z <- chevron_start(ch)[, 1:2]
  z[ch$noise, ] <- 0.5
  w <- rep(c(2, 1, 1), length.out = n)
  r <- rep(seq_len(n), w)
  tight <- tv_control(rel_tol = 1e-12, search_tol = 1e-12, itmax = 5000L)
  for (cont in c(FALSE, TRUE)) {
    fit <- function(x, z, guess, w = NULL)
      suppressWarnings(tv_cluster(x, G = 2L, models = "VVV", noise = TRUE, prior = tv_prior(),
                                  weights = w, contamination = cont, start = z,
                                  noise_rows = guess, control = tight, verbose = FALSE))
    a <- fit(x, z, ch$noise, w)
    b <- fit(x[r, ], z[r, ], ch$noise[r])
    expect_equal(a$loglik, b$loglik, tolerance = 1e-10, info = cont)
    expect_equal(a$bic, b$bic, tolerance = 1e-10, info = cont)
    expect_identical(a$df, b$df)
    expect_equal(a$parameters[c("pro", "mean", "sigma", "noise")],
                 b$parameters[c("pro", "mean", "sigma", "noise")], tolerance = 1e-8, info = cont)
  }
})
