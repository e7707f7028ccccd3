# The conjugate prior: agreement with mclust's posterior-mode fits, the cells
# it rescues, and its argument checks.

prior_start <- function(X, G) {
  set.seed(1)
  z <- diag(G)[stats::kmeans(X, G, nstart = 1)$cluster, ]
  z <- 0.8 * z + 0.2 * matrix(runif(nrow(X) * G), nrow(X), G)
  z / rowSums(z)
}
tight <- tv_control(rel_tol = 1e-13, search_tol = 1e-13, itmax = 5000L)

test_that("EM to the posterior mode agrees with mclust's me under its default prior", {
  skip_if_not_installed("mclust")
  sets <- c(gaussian_data(), list(banknote = list(X = as.matrix(mclust::banknote[, -1]))))
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  # the structures whose EM under the prior mclust fits consistently with its own M-step
  for (nm in names(sets)) {
    X <- sets[[nm]]$X
    z <- prior_start(X, 3L)
    for (m in c("VII", "VEI", "VVI", "EEE", "VEV", "VVV")) {
      fitter <- get(paste0("me", m), envir = asNamespace("mclust"))
      ref <- suppressWarnings(fitter(data = X, z = z, prior = mclust::priorControl(),
                                     control = mclust::emControl(tol = c(1e-13, 1e-13))))
      if (!is.finite(ref$loglik)) next
      fit <- suppressWarnings(tv_cluster(X, G = 3L, models = m, start = z, prior = tv_prior(),
                                         control = tight, verbose = FALSE))
      info <- paste(nm, m)
      expect_lt(abs(fit$loglik / ref$loglik - 1), 1e-6, label = info)
      expect_lt(rel(fit$parameters$mean, ref$parameters$mean), 1e-6, label = info)
      expect_lt(rel(fit$parameters$sigma, ref$parameters$variance$sigma), 1e-6, label = info)
      expect_lt(rel(fit$parameters$pro, ref$parameters$pro), 1e-6, label = info)
      # the criterion is that of the log-likelihood at the posterior mode
      expect_equal(fit$bic, -2 * fit$loglik + fit$df * log(nrow(X)), tolerance = 1e-12)
    }
  }
})

test_that("a cell under the prior continues to the final tolerance though its log-likelihood falls", {
  skip_if_not_installed("mclust")
  # EM to the posterior mode raises the posterior, not the log-likelihood:
  # on diabetes the VVV fit's log-likelihood falls as it goes on from the
  # search's tolerance
  X <- as.matrix(mclust::diabetes[, -1])
  fit <- suppressWarnings(tv_cluster(X, G = 3L, models = "VVV", prior = tv_prior(),
                                     verbose = FALSE))
  expect_identical(fit$search$tolerance, tv_control()$rel_tol)
  ref <- mclust::meVVV(X, fit$z, prior = mclust::priorControl(),
                       control = mclust::emControl(tol = c(1e-13, 1e-13)))
  expect_lt(abs(fit$loglik / ref$loglik - 1), 1e-8)
})

test_that("one M-step under the prior is mclust's for every structure it supports", {
  skip_if_not_installed("mclust")
  X <- as.matrix(iris[, 1:4]); n <- nrow(X); d <- ncol(X)
  for (G in c(2L, 3L)) {
    z <- prior_start(X, G)
    pv <- tavolin:::tv_prior_values(tv_prior(), X, NULL, G, list(center = 0, scale = 1))
    for (m in c("VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV", "VEV", "VVV")) {
      ref <- get(paste0("mstep", m), envir = asNamespace("mclust"))(
        data = X, z = z, prior = mclust::priorControl())
      out <- .C("gauss_mstep_wp", n, d, G, z, sigma = double(G * d * d), double(G * d * d),
                mean = double(G * d), 1e-14, 100000L, X, m, rep(1, n), 1L, pv,
                pro = double(G), double(G), PACKAGE = "tavolin")
      info <- paste(m, G)
      expect_equal(array(out$sigma, c(d, d, G)), unname(ref$parameters$variance$sigma),
                   tolerance = 1e-8, label = info)
      expect_equal(t(matrix(out$mean, G, d)), unname(ref$parameters$mean), tolerance = 1e-12,
                   label = info)
    }
  }
})

test_that("with one component every structure is mclust's one-component fit under the prior", {
  skip_if_not_installed("mclust")
  set.seed(3)
  wide <- matrix(rnorm(20 * 30), 20, 30)
  families <- list(mvnXII = c("EII", "VII"), mvnXXI = c("EEI", "VEI", "EVI", "VVI"),
                   mvnXXX = c("EEE", "VEE", "EVE", "VVE", "EEV", "VEV", "EVV", "VVV"))
  for (X in list(as.matrix(iris[, 1:4]), wide))
    for (f in names(families)) {
      ref <- get(f, envir = asNamespace("mclust"))(X, prior = mclust::priorControl())
      sigma <- if (f == "mvnXII") diag(ref$parameters$variance$sigmasq, ncol(X))
               else if (f == "mvnXXI") diag(ref$parameters$variance$scale *
                                            ref$parameters$variance$shape)
               else ref$parameters$variance$Sigma
      for (m in families[[f]]) {
        # (the iterated structures to the final inner tolerance; the common
        # orientation of EVE and VVE reaches the eigenvectors only to about 1e-7
        # in 4 variables, with or without the prior, and less closely in 30)
        if (m %in% c("EVE", "VVE") && ncol(X) > 4L) next
        fit <- tv_cluster(X, G = 1L, models = m, prior = tv_prior(), verbose = FALSE,
                          control = tv_control(search_tol = 1e-8))
        tol <- if (m %in% c("EVE", "VVE")) 1e-6 else 1e-10
        expect_equal(fit$loglik, ref$loglik, tolerance = tol, label = paste(f, m))
        expect_equal(unname(fit$parameters$sigma[, , 1]), unname(sigma), tolerance = 100 * tol,
                     label = paste(f, m))
        expect_equal(unname(fit$parameters$mean[, 1]), unname(ref$parameters$mean[, 1]),
                     tolerance = 1e-10, label = paste(f, m))
      }
    }
})

test_that("the prior fits cells that have too many parameters or are singular without it", {
  set.seed(3)
  wide <- matrix(rnorm(20 * 30), 20, 30)
  expect_error(tv_cluster(wide, G = 1:2, verbose = FALSE), class = "tv_error")
  fit <- tv_cluster(wide, G = 1:2, prior = tv_prior(), verbose = FALSE)
  expect_false(any(fit$search$status == "too many parameters"))
  expect_true(all(is.finite(fit$search$bic)))

  # rounded values: components that sit on one value of a variable
  set.seed(4)
  r <- cbind(rnorm(300), rnorm(300), rep(0:1, each = 150))
  r[, 1] <- r[, 1] + 3 * r[, 3]
  plain <- suppressWarnings(tv_cluster(r, G = 2L, models = c("EII", "VVI", "VVV"),
                                       verbose = FALSE))
  expect_true(all(plain$search$status[plain$search$model != "EII"] == "singular"))
  reg <- tv_cluster(r, G = 2L, models = c("VVI", "VVV"), prior = tv_prior(), verbose = FALSE)
  expect_true(all(reg$search$status == "converged"))
  expect_true(all(reg$parameters$sigma[3, 3, ] > 0))

  # d = 100, n = 5000: the one-component unrestricted fit
  set.seed(5)
  big <- matrix(rnorm(5000 * 100), 5000, 100)
  one <- tv_cluster(big, G = 1L, models = "VVV", prior = tv_prior(), verbose = FALSE)
  expect_identical(one$status, "converged")
  expect_equal(one$df, 100 + 100 * 101 / 2)
})

test_that("summary names the prior and the prior's arguments are checked", {
  fit <- tv_cluster(iris[, 1:4], G = 2L, models = "VVV", prior = tv_prior(), verbose = FALSE)
  expect_output(print(summary(fit)), "posterior mode")
  expect_s3_class(fit$prior, "tv_prior")
  expect_output(print(tv_prior()), "Conjugate prior")
  bad <- list(list(strength = 0), list(strength = c(1, 2)), list(strength = NA),
              list(location = c(1, NA)), list(dof = -1), list(spread = -1),
              list(spread = matrix(c(1, 2, 2, 1), 2)), list(spread = matrix(1:6, 2)))
  for (b in bad)
    expect_error(do.call(tv_prior, b), class = "tv_error_argument", label = names(b))
  expect_error(tv_cluster(iris[, 1:4], prior = list()), "`prior`")
  expect_error(tv_cluster(iris[, 1:4], prior = tv_prior(location = 1:3)), "location")
  # a given location and spread are used on the data's own scale
  X <- as.matrix(faithful)
  st <- 1L + (X[, 1] > 3)
  a <- tv_cluster(X, G = 2L, models = "VVV", start = st, prior = tv_prior(), verbose = FALSE)
  b <- tv_cluster(X, G = 2L, models = "VVV", start = st, verbose = FALSE,
                  prior = tv_prior(location = colMeans(X), spread = cov(X) / 2^(2 / 2)))
  expect_equal(b$parameters$sigma, a$parameters$sigma, tolerance = 1e-6)
})
