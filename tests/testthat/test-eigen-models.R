# The orientation-based covariance structures ("EEV", "EVV", "VEV", "EVE",
# "VVE"), through one M-step (mstepU) and through EM (loopU), against mclust.

eigen_models <- c("EEV", "EVV", "VEV", "EVE", "VVE")

mstep_eigen <- function(X, z, model, tol = 0, maxit = 100000L) {
  X <- as.matrix(X); n <- nrow(X); d <- ncol(X); G <- ncol(z)
  r <- .C("mstepU", n, d, as.integer(G), as.double(z), sigma = double(G * d * d),
          invsigma = double(G * d * d), mu = double(G * d), as.double(tol),
          as.integer(maxit), as.double(X), model, dens = double(n * G),
          PACKAGE = "tavolin")
  r$sigma <- array(r$sigma, c(d, d, G))
  r$invsigma <- array(r$invsigma, c(d, d, G))
  r
}

# mclust's M-step with its inner iteration run until it stops improving.
mstep_mclust <- function(X, z, model) {
  fn <- getExportedValue("mclust", paste0("mstep", model))
  fn(data = X, z = z,
     control = mclust::emControl(tol = c(1e-5, 0), itmax = c(1e5, 1e6)))$parameters
}

# Largest difference relative to the largest entry of the reference.
scaled_err <- function(a, b) max(abs(as.numeric(a) - as.numeric(b))) / max(abs(b))

eigen_cases <- function() {
  hard <- list(iris = list(X = as.matrix(iris[, 1:4]), z = hard_z(iris$Species)),
               diabetes = list(X = as.matrix(mclust::diabetes[, -1]),
                               z = hard_z(mclust::diabetes$class)),
               banknote = list(X = as.matrix(mclust::banknote[, -1]),
                               z = hard_z(mclust::banknote$Status)))
  set.seed(11)
  out <- list()
  for (nm in names(hard)) {
    z <- hard[[nm]]$z
    soft <- 0.5 * z + matrix(runif(length(z)), nrow(z))
    out[[paste(nm, "hard")]] <- list(X = hard[[nm]]$X, z = z)
    out[[paste(nm, "soft")]] <- list(X = hard[[nm]]$X, z = soft / rowSums(soft))
  }
  out
}

# The closed forms agree entry by entry.  The iterative structures are run
# until their objective stops falling (tol 0); "EVE" and "VVE" are measured
# against the largest entry, because their orientation updates converge
# slowly on a flat maximum and banknote's hard fit holds a covariance of
# 6e-4 beside entries of 1: there the two fits differ by 2e-8 and 5e-8 of the
# largest entry (5e-4 and 1.3e-3 of the small one) while their objectives
# agree to 1e-14.
eigen_agreement <- data.frame(
  model = eigen_models,
  bound = c(1e-10, 1e-10, 1e-6, 1e-6, 1e-6),
  elementwise = c(TRUE, TRUE, TRUE, FALSE, FALSE),
  tol = c(1e-14, 1e-14, 0, 0, 0),
  stringsAsFactors = FALSE)

test_that("mstepU agrees with mclust::mstep for the orientation-based structures", {
  skip_if_not_installed("mclust")
  for (nm in names(cases <- eigen_cases())) for (k in seq_len(nrow(eigen_agreement))) {
    model <- eigen_agreement$model[k]
    label <- paste(nm, model)
    X <- cases[[nm]]$X; z <- cases[[nm]]$z; G <- ncol(z); d <- ncol(X)
    r <- mstep_eigen(X, z, model, tol = eigen_agreement$tol[k])
    ref <- mstep_mclust(X, z, model)
    S <- ref$variance$sigma
    err <- if (eigen_agreement$elementwise[k]) rel_err(r$sigma, S) else scaled_err(r$sigma, S)
    expect_lt(err, eigen_agreement$bound[k], label = label)
    for (g in seq_len(G))
      expect_lt(max(abs(r$invsigma[, , g] %*% r$sigma[, , g] - diag(d))), 1e-9, label = label)
    dens <- sapply(seq_len(G), function(g)
      mclust::dmvnorm(X, ref$mean[, g], S[, , g]))
    expect_lt(rel_err(r$dens, dens), 1e-4, label = label)
  }
})

test_that("the structures hold: shared volume, shape or orientation as the code says", {
  X <- as.matrix(iris[, 1:4]); z <- hard_z(iris$Species)
  ev <- function(S) lapply(seq_len(dim(S)[3]), function(g) eigen(S[, , g], symmetric = TRUE))
  dets <- function(S) apply(S, 3, det)
  for (model in eigen_models) {
    S <- mstep_eigen(X, z, model)$sigma
    e <- ev(S)
    vals <- sapply(e, `[[`, "values")
    if (substr(model, 1, 1) == "E")
      expect_lt(diff(range(dets(S))) / max(dets(S)), 1e-10, label = model)
    if (model %in% c("EEV")) expect_lt(max(abs(vals - vals[, 1])) / max(vals), 1e-10)
    if (model %in% c("VEV")) {
      shapes <- sweep(vals, 2, apply(vals, 2, prod)^(1 / 4), "/")
      expect_lt(max(abs(shapes - shapes[, 1])), 1e-8, label = model)
    }
    if (substr(model, 3, 3) == "E") {
      # one orientation: every Sigma_g is diagonal in the first one's axes
      V <- e[[1]]$vectors
      for (g in 2:3) {
        R <- t(V) %*% S[, , g] %*% V
        expect_lt(max(abs(R[upper.tri(R)])) / max(abs(R)), 1e-8, label = model)
      }
    }
  }
})

test_that("VEV gives the same fit in any unit of measurement", {
  X <- as.matrix(mclust::banknote[, -1]); z <- hard_z(mclust::banknote$Status)
  ref <- mstep_eigen(X, z, "VEV", tol = 1e-14)
  # Data 100 times smaller: volumes below 1 and a negative objective.
  small <- mstep_eigen(X / 100, z, "VEV", tol = 1e-14)
  expect_lt(rel_err(small$sigma * 1e4, ref$sigma), 1e-10)
  # The alternation matters at this precision: one pass is off by far more.
  one <- mstep_eigen(X, z, "VEV", maxit = 1L)
  expect_gt(rel_err(one$sigma, ref$sigma), 1e-6)
})

test_that("loopU reaches mclust::me's maximum on banknote in two units", {
  skip_if_not_installed("mclust")
  X <- as.matrix(mclust::banknote[, -1])
  z0 <- kmeans_z(X, 2)
  shift <- nrow(X) * ncol(X) * log(100)
  for (model in c(eigen_models, "VEE")) {
    ref <- mclust_me(X, model, z0)
    if (!me_converged(ref)) next
    for (s in c(1, 100)) {
      fit <- fit_loopU(X / s, z0, model, cap = 5000L, eps = 1e-10, tol = 0, maxit = 100000L)
      label <- paste(model, "unit", s)
      expect_lt(fit$iter, 5000, label = label)
      ll <- if (s == 1) fit$final else fit$final - shift
      expect_lt(abs(ll - ref$loglik) / abs(ref$loglik), 1e-9, label = label)
      expect_lt(scaled_err(fit$sigma * s^2, ref$parameters$variance$sigma), 1e-4, label = label)
    }
  }
})
