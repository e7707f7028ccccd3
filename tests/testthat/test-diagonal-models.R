# The diagonal and spherical covariance structures and "VEE", through one
# M-step (mstepU) and through EM (loopU), against mclust as the reference.

mstep_u <- function(X, z, model, tol = 1e-14, maxit = 100000L) {
  X <- as.matrix(X); n <- nrow(X); d <- ncol(X); G <- ncol(z)
  r <- .C("mstepU", n, d, as.integer(G), as.double(z), sigma = double(G * d * d),
          invsigma = double(G * d * d), mu = double(G * d), as.double(tol),
          as.integer(maxit), as.double(X), model, dens = double(n * G),
          PACKAGE = "tavolin")
  r$mu <- matrix(r$mu, G, d)
  r
}

# mclust's M-step with its inner iteration run to rounding.
mstep_ref <- function(X, z, model) {
  fn <- getExportedValue("mclust", paste0("mstep", model))
  fn(data = X, z = z,
     control = mclust::emControl(tol = c(1e-5, 0), itmax = c(1e5, 1e6)))$parameters
}

membership_cases <- function() {
  ds <- gaussian_data()
  hard <- list(iris = hard_z(iris$Species), faithful = kmeans_z(ds$faithful$X, 2),
               diabetes = hard_z(mclust::diabetes$class))
  set.seed(11)
  lapply(names(hard), function(nm) {
    z <- hard[[nm]]
    soft <- 0.5 * z + matrix(runif(length(z)), nrow(z))
    list(name = nm, X = ds[[nm]]$X, z = list(hard = z, soft = soft / rowSums(soft)))
  })
}

# Relative agreement required of each structure; "VEE" also on diabetes.
# "VEE" stops on the relative decrease of its objective, which is flat at the
# minimum: a decrease of 1e-14 leaves up to 1.5e-6 in the matrices (mclust's
# M-step stops at the same pass), so it runs until the objective stops falling.
agreement <- data.frame(
  model = c("EII", "VII", "EEI", "EVI", "VVI", "EEE", "VVV", "VEI", "VEE"),
  bound = c(rep(1e-10, 7), 1e-7, 1e-6),
  tol = c(rep(1e-14, 8), 0),
  stringsAsFactors = FALSE)

test_that("mstepU agrees with mclust::mstep for every structure, hard and soft memberships", {
  skip_if_not_installed("mclust")
  for (cs in membership_cases()) for (kind in names(cs$z)) for (k in seq_len(nrow(agreement))) {
    model <- agreement$model[k]
    if (cs$name == "diabetes" && model != "VEE") next
    label <- paste(cs$name, kind, model)
    z <- cs$z[[kind]]; X <- cs$X; G <- ncol(z); d <- ncol(X)
    r <- mstep_u(X, z, model, tol = agreement$tol[k])
    ref <- mstep_ref(X, z, model)
    expect_lt(rel_err(r$mu, t(ref$mean)), 1e-12, label = label)
    expect_lt(rel_err(r$sigma, ref$variance$sigma), agreement$bound[k], label = label)
    S <- array(r$sigma, c(d, d, G)); P <- array(r$invsigma, c(d, d, G))
    for (g in seq_len(G))
      expect_lt(max(abs(P[, , g] %*% S[, , g] - diag(d))), 1e-9, label = label)
    dens <- sapply(seq_len(G), function(g)
      mclust::dmvnorm(X, ref$mean[, g], ref$variance$sigma[, , g]))
    expect_lt(rel_err(r$dens, dens), 100 * agreement$bound[k], label = label)
  }
})

test_that("VEE by EM on diabetes reaches mclust's maximum, in any unit", {
  skip_if_not_installed("mclust")
  X <- gaussian_data()$diabetes$X
  z0 <- kmeans_z(X, 3)
  ref <- suppressWarnings(mclust::meVEE(data = X, z = z0,
                                        control = mclust::emControl(tol = c(1e-12, 1e-14),
                                                                    itmax = c(5000, 1e5))))
  fit <- fit_loopU(X, z0, "VEE", cap = 5000L, eps = 1e-10, tol = 1e-14, maxit = 100000L)
  expect_lt(fit$iter, 5000)
  expect_lt(abs(fit$final - ref$loglik) / abs(ref$loglik), 1e-6)
  expect_lt(rel_err(fit$sigma, ref$parameters$variance$sigma), 1e-3)
  # The same data in units 1000 times larger: volumes below 1, the same fit.
  small <- fit_loopU(X / 1000, z0, "VEE", cap = 5000L, eps = 1e-10, tol = 1e-14,
                     maxit = 100000L)
  shift <- nrow(X) * ncol(X) * log(1000)
  expect_lt(abs(small$final - shift - fit$final) / abs(fit$final), 1e-6)
  expect_lt(rel_err(small$sigma * 1e6, fit$sigma), 1e-3)
})
