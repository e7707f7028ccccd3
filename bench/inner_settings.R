# How close the iterated orientation of "EVE" and "VVE" comes to the maximum
# under several inner settings (tol, maxit) of the wrappers, and at what cost.
#
# G = 1: every ellipsoidal structure has the closed-form maximum of "VVV", so
# the gap to it is exact.  G > 1: the log-likelihood is compared with
# mclust::me from the same hard k-means start, run with tight tolerances.
# Seconds are elapsed times in one R process with one BLAS thread; on a
# shared machine only their ratios mean much.
#
#   Rscript bench/inner_settings.R            (crabs if MASS is installed,
#                                              iris, diabetes, simulated)
#   Rscript bench/inner_settings.R wdbc       (adds mclust's wdbc, 30
#                                              variables: minutes)
#
# TAVOLIN_LIB names the library the package is installed in, if not the
# default.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(mclust))

settings <- list(c(1e-10, 1e3), c(1e-12, 1e4), c(1e-14, 1e4), c(1e-14, 1e5))

closed_form <- function(X) {
  n <- nrow(X); d <- ncol(X)
  S <- crossprod(sweep(X, 2, colMeans(X))) / n
  -n / 2 * (d * log(2 * pi) + as.numeric(determinant(S)$modulus) + d)
}
hard <- function(cl) diag(max(cl))[cl, , drop = FALSE]
# n observations of G components in d variables whose standard deviations
# range over a factor `spread`, each component with its own orientation.
simulate <- function(n, d, G, spread, seed = 1) {
  set.seed(seed)
  cl <- sample(G, n, replace = TRUE)
  X <- matrix(0, n, d)
  for (g in seq_len(G)) {
    Q <- qr.Q(qr(matrix(rnorm(d * d), d)))
    i <- cl == g
    X[i, ] <- matrix(rnorm(sum(i) * d), sum(i)) %*% (t(Q) * exp(seq(0, log(spread), length.out = d))) +
      rep(rnorm(d, 0, 6), each = sum(i))
  }
  X
}

data(diabetes, package = "mclust")
sets <- list(iris = list(X = as.matrix(iris[, 1:4]), G = 3),
             diabetes = list(X = as.matrix(diabetes[, -1]), G = 3),
             sim_d10 = list(X = simulate(5000, 10, 4, 10), G = 4),
             sim_d20 = list(X = simulate(5000, 20, 3, 10), G = 3))
if (requireNamespace("MASS", quietly = TRUE))
  sets <- c(list(crabs = list(X = as.matrix(MASS::crabs[, 4:8]), G = 4)), sets)
if ("wdbc" %in% commandArgs(TRUE)) {
  data(wdbc, package = "mclust")
  sets$wdbc <- list(X = as.matrix(wdbc[, 3:32]), G = 2)
}

rows <- list()
for (name in names(sets)) {
  X <- sets[[name]]$X
  for (G in unique(c(1, sets[[name]]$G))) {
    z <- if (G == 1) matrix(1, nrow(X), 1) else {set.seed(1); hard(kmeans(X, G, nstart = 5)$cluster)}
    for (model in c("EVE", "VVE")) {
      ref <- if (G == 1) closed_form(X) else
        suppressWarnings(get(paste0("me", model), asNamespace("mclust"))(
          X, z = z, control = emControl(tol = c(1e-10, 1e-14), itmax = c(5000, 1e5))))$loglik
      for (s in settings) {
        if (name == "wdbc" && G > 1 && s[2] > 1e4) next
        t <- system.time(fit <- tv_em(X, z, model, tol = s[1], maxit = s[2], quiet = TRUE))[["elapsed"]]
        rows[[length(rows) + 1L]] <- data.frame(
          data = name, G = G, model = model, tol = s[1], maxit = s[2],
          reference = if (G == 1) "closed form" else "mclust tight",
          gap = ref - fit$loglik, iterations = fit$iterations, seconds = t)
      }
    }
  }
}
out <- do.call(rbind, rows)
out$gap <- signif(out$gap, 3)
print(out, row.names = FALSE)
