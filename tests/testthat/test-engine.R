# The engine's .Call entries: the EM of loopU without copies, k-means starts
# and the evaluation of fitted parameters.

test_that("the EM entry without copies gives loopU's results bit for bit and leaves its inputs", {
  x <- as.matrix(iris[, 1:4]); n <- nrow(x); d <- ncol(x); G <- 3L
  set.seed(3)
  z0 <- matrix(runif(n * G), n, G); z0 <- z0 / rowSums(z0)
  labels <- integer(n); labels[c(1, 51, 101)] <- 1:3
  x_before <- x + 0; z_before <- z0 + 0
  for (lab in list(integer(n), labels)) for (m in tv_model_codes) {
    a <- tavolin:::tv_quietly(TRUE, .C(
      "loopU", n, d, G, z = z0, sigma = double(G * d * d), precision = double(G * d * d),
      mean = double(G * d), 1e-14, 1000L, x, lab, m, 200L, 1e-8, pro = double(G),
      iterations = 0L, loglik_monitored = 0, loglik = 0, classification = integer(n),
      PACKAGE = "tavolin"))
    b <- tavolin:::tv_quietly(TRUE, tavolin:::tv_engine_loopU(x, z0, lab, m, 200L, 1e-8,
                                                              1e-14, 1000L))
    for (k in names(b)) expect_identical(as.vector(b[[k]]), as.vector(a[[k]]), label = paste(m, k))
  }
  expect_identical(x, x_before)
  expect_identical(z0, z_before)
})

test_that("k-means starts reproduce under set.seed and reach the known optimum", {
  x <- as.matrix(iris[, 1:4])
  set.seed(11); a <- tavolin:::tv_engine_kmeans(x, 3L, 5L)
  set.seed(11); b <- tavolin:::tv_engine_kmeans(x, 3L, 5L)
  expect_identical(a, b)
  ref <- stats::kmeans(x, 3L, nstart = 25L)$tot.withinss
  expect_lte(a$withinss, ref * (1 + 1e-12))
  # The sum of squares is that of the clusters returned, about their means.
  ss <- sum(vapply(1:3, function(g) sum(scale(x[a$cluster == g, ], scale = FALSE)^2), 0))
  expect_equal(a$withinss, ss, tolerance = 1e-12)
  # Imposed centres keep their numbers; labelled rows keep their classes.
  lab <- rep(0L, 150); lab[c(1:5, 101:105)] <- c(rep(1L, 5), rep(2L, 5))
  set.seed(2); z <- tavolin:::tv_start_kmeans(x, 3L, 3L, lab)
  expect_identical(max.col(z)[lab > 0], lab[lab > 0])
  expect_gt(mean(max.col(z)[101:150] == 2L), 0.7)
})

test_that("evaluation agrees with mclust's E-step and stays finite far from the data", {
  skip_if_not_installed("mclust")
  x <- as.matrix(faithful)
  set.seed(1)
  fit <- suppressWarnings(tv_cluster(x, G = 3, models = "VVV", verbose = FALSE))
  p <- fit$parameters
  ref <- mclust::estepVVV(data = x,
                       parameters = list(pro = p$pro, mean = p$mean,
                                         variance = list(modelName = "VVV", d = 2, G = 3,
                                                         sigma = p$sigma,
                                                         cholsigma = array(apply(p$sigma, 3, chol),
                                                                           dim(p$sigma)))))
  e <- tavolin:::tv_evaluate(x, p)
  expect_equal(e$z, ref$z, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(e$loglik, ref$loglik, tolerance = 1e-12)
  expect_identical(e$classification, max.col(e$z, ties.method = "first"))
  # Rows at 1e200 to 1e300: every density underflows, the posteriors do not.
  far <- rbind(c(1e200, 1e200), c(-1e250, 3e250), c(1e300, -1e300))
  for (type in c("class", "posterior")) {
    out <- predict(fit, far, type = type)
    expect_false(anyNA(out), label = type)
  }
  expect_equal(rowSums(predict(fit, far, type = "posterior")), rep(1, 3))
  expect_identical(predict(fit, far, type = "density", log = TRUE), rep(-Inf, 3))
})

test_that("the data at unit scale are the numbers of R's arithmetic on whole columns", {
  by_columns <- function(x) {
    center <- colMeans(x)
    xc <- sweep(x, 2L, center)
    s0 <- max(abs(xc))
    if (!is.finite(s0) || s0 == 0) s0 <- 1
    xc <- xc / s0
    s1 <- sqrt(mean(colSums(xc^2)) / nrow(x))
    if (!is.finite(s1) || s1 == 0) s1 <- 1
    list(x = xc / s1, center = center, scale = s0 * s1)
  }
  set.seed(4)
  cases <- list(iris = as.matrix(iris[, 1:4]),
                offset = matrix(rnorm(3e4, 1e6, 1e-3), ncol = 3),
                constant = matrix(5, 10, 2),
                huge = matrix(c(1e300, -1e300, 3, 4), 2),
                tiny = matrix(rexp(700) * 1e-200, ncol = 7))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    expect_identical(tavolin:::tv_standardise(x), by_columns(x), label = nm)
    s <- runif(ncol(x))
    expect_identical(tavolin:::tv_engine_divide_columns(x, s), sweep(x, 2L, s, "/"), label = nm)
  }
})
