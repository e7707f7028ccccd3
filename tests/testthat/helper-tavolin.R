# Shared helpers for the R-level tests: flat host layouts and tolerances.

# Relative difference, elementwise maximum.
rel_err <- function(a, b) {
  a <- as.numeric(a); b <- as.numeric(b)
  max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))
}

# G d x d matrices (a list, or a d x d x G array) as the host's flat layout.
flat_blocks <- function(x) {
  if (is.list(x)) unlist(lapply(x, as.numeric)) else as.numeric(x)
}

# Hard memberships (n x G) from a factor.
hard_z <- function(f) {
  f <- as.factor(f)
  z <- matrix(0, length(f), nlevels(f))
  z[cbind(seq_along(f), as.integer(f))] <- 1
  z
}

# ---- Gaussian fits ---------------------------------------------------------
gaussian_models <- c("EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "VEE",
                     "EVE", "VVE", "EEV", "VEV", "EVV", "VVV")

# TRUE when modeltype runs an estimator for the code: one M-step then gives
# finite covariance matrices (the working lists start as NaN).
dispatched <- function(model) {
  X <- as.matrix(iris[, 1:4])
  z <- hard_z(iris$Species)
  r <- .C("mstepU", 150L, 4L, 3L, as.double(z), sigma = double(48), double(48),
          double(12), 1e-8, 100L, as.double(X), model, double(450), PACKAGE = "tavolin")
  all(is.finite(r$sigma))
}
skip_if_not_dispatched <- function(model) {
  if (!dispatched(model)) testthat::skip(paste(model, "is not dispatched yet"))
}

# Hard k-means start with a fixed seed.
kmeans_z <- function(X, G, seed = 1) {
  set.seed(seed)
  hard_z(stats::kmeans(X, G, nstart = 5)$cluster)
}

# loopU and main_loop with their outputs named.
fit_loopU <- function(X, z, model, labels = integer(nrow(X)), cap = 1000L,
                      eps = 1e-10, tol = 1e-10, maxit = 1000L) {
  X <- as.matrix(X); n <- nrow(X); d <- ncol(X); G <- ncol(z)
  out <- NULL
  txt <- utils::capture.output(
    out <- .C("loopU", n, d, G, z = as.double(z), sigma = double(G * d * d),
              invsigma = double(G * d * d), mu = double(G * d), as.double(tol),
              as.integer(maxit), as.double(X), as.integer(labels), model,
              as.integer(cap), as.double(eps), pi = double(G), iter = 0L, llik = 0,
              final = 0, cls = integer(n), PACKAGE = "tavolin"))
  out$z <- matrix(out$z, n, G)
  out$mu <- matrix(out$mu, G, d)
  out$printed <- paste(txt, collapse = "")
  out
}
fit_main_loop <- function(X, z, model, cap = 5000L, eps = 1e-10, tol = 1e-10,
                          maxit = 1000L) {
  X <- as.matrix(X); n <- nrow(X); d <- ncol(X); G <- ncol(z)
  out <- .C("main_loop", n, d, G, z = as.double(z), sigma = double(G * d * d),
            invsigma = double(G * d * d), mu = double(G * d), pi = double(G),
            as.integer(cap), as.double(eps), as.double(tol), as.integer(maxit),
            as.double(X), 0, model, L = double(max(3, cap)), count = 0L,
            cls = integer(n), D = rep(-1, d * d), PACKAGE = "tavolin")
  out$z <- matrix(out$z, n, G)
  out$mu <- matrix(out$mu, G, d)
  out$trace <- out$L[seq_len(out$count)]
  out
}

# The real data sets of the agreement tests, with their numbers of components.
gaussian_data <- function() {
  list(iris = list(X = as.matrix(iris[, 1:4]), G = 3),
       faithful = list(X = as.matrix(faithful), G = 2),
       diabetes = list(X = as.matrix(mclust::diabetes[, -1]), G = 3))
}

# mclust's own EM fit of one model from memberships z, with tight tolerances;
# converged when its return code is 0 and its log-likelihood finite.
mclust_me <- function(X, model, z) {
  fitter <- get(paste0("me", model), envir = asNamespace("mclust"))
  suppressWarnings(fitter(data = X, z = z,
                          control = mclust::emControl(tol = c(1e-12, 1e-12),
                                                      itmax = c(5000, 1000))))
}
me_converged <- function(ref) {
  is.finite(ref$loglik) && identical(as.numeric(attr(ref, "returnCode")), 0)
}

# ---- Regression mixtures ---------------------------------------------------
# flexmix's Gaussian regression component with the maximum-likelihood
# variance (FLXMRglm divides by the residual degrees of freedom instead).
ml_regression <- function(formula = . ~ .) {
  m <- new("FLXMR", weighted = TRUE, formula = formula, name = "ML gaussian regression")
  m@defineComponent <- function(para) {
    predict <- function(x, ...) x %*% para$coef
    logLik <- function(x, y, ...) dnorm(y, mean = predict(x), sd = para$sigma, log = TRUE)
    new("FLXcomponent", parameters = list(coef = para$coef, sigma = para$sigma),
        df = para$df, logLik = logLik, predict = predict)
  }
  m@fit <- function(x, y, w, ...) {
    f <- lm.wfit(x, y, w = w)
    m@defineComponent(list(coef = coef(f), sigma = sqrt(sum(w * f$residuals^2) / sum(w)),
                           df = ncol(x) + 1))
  }
  m
}

# Two regression regimes on two covariates a, b (n rows, seed 5): the
# covariates, the response, the true components and a start z0 near them.
two_regression_regimes <- function(n = 240L) {
  set.seed(5)
  g <- sample(2L, n, TRUE)
  x <- matrix(rnorm(n * 2L), n) + cbind(c(0, 3)[g], c(0, 1)[g])
  colnames(x) <- c("a", "b")
  y <- ifelse(g == 1L, 1 + 2 * x[, 1], -2 + 0.5 * x[, 2]) + rnorm(n, sd = 0.5)
  list(x = x, y = y, g = g, z0 = 0.8 * diag(2)[g, ] + 0.1)
}
