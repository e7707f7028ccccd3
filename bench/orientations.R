# "EVE" and "VVE" fits: time per EM iteration of this build against another
# build of the library (TAVOLIN_OTHER_SO, loaded beside it in the same
# process), whether both give the same bits, and how close the orientation
# updates come to the closed-form maximum at G = 1.
#   TAVOLIN_LIB=.Rlib TAVOLIN_OTHER_SO=/path/to/old/tavolin.so Rscript bench/orientations.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
.libPaths(c(Sys.getenv("TAVOLIN_LIB", ".Rlib"), .libPaths()))
library(tavolin)
other <- Sys.getenv("TAVOLIN_OTHER_SO")
if (nzchar(other)) {
  copy <- file.path(tempdir(), "tavolin_other.so")
  file.copy(other, copy, overwrite = TRUE)
  dyn.load(copy)
}

fit_raw <- function(pkg, x, z, model, iters, tol = 1e-10, maxit = 1000L) {
  n <- nrow(x); d <- ncol(x); G <- ncol(z)
  sink(nullfile()); on.exit(sink())
  .C("loopU", n, d, G, z = as.double(z), sigma = double(G * d * d),
     precision = double(G * d * d), mean = double(G * d), tol = tol, maxit = maxit,
     as.double(x), integer(n), model, as.integer(iters), -1, pro = double(G),
     iter = 0L, loglik = 0, final = 0, cls = integer(n), PACKAGE = pkg)
}

set.seed(1)
n <- 1e4; d <- 20; G <- 10
centres <- matrix(rnorm(G * d, sd = 4), G)
x <- centres[rep(1:G, length.out = n), ] + matrix(rnorm(n * d), n) %*%
  chol(crossprod(matrix(rnorm(d * d), d)) / d + diag(d))
z <- diag(G)[kmeans(x, centres)$cluster, ]
iters <- 5L
for (model in c("EVE", "VVE")) {
  t_new <- system.time(a <- fit_raw("tavolin", x, z, model, iters))[["elapsed"]]
  line <- sprintf("%s n = %g, d = %d, G = %d: %.3f s per iteration", model, n, d, G,
                  t_new / iters)
  if (nzchar(other)) {
    t_old <- system.time(b <- fit_raw("tavolin_other", x, z, model, iters))[["elapsed"]]
    same <- identical(a[c("z", "sigma", "precision", "mean", "pro", "loglik")],
                      b[c("z", "sigma", "precision", "mean", "pro", "loglik")])
    line <- sprintf("%s, other build %.3f s: ratio %.2f, identical results: %s", line,
                    t_old / iters, t_new / t_old, same)
  }
  cat(line, "\n")
}

# G = 1: the maximum is the sample covariance (the "VVV" fit); the inner
# tolerance and cap decide how close the orientation updates come to it.
closed <- function(x, model, tol, maxit) {
  z <- matrix(1, nrow(x), 1)
  fit <- fit_raw("tavolin", x, z, model, 1L, tol, maxit)
  vvv <- fit_raw("tavolin", x, z, "VVV", 1L)
  vvv$final - fit$final
}
data(crabs, package = "MASS")
sets <- list(crabs = as.matrix(crabs[, 4:8]), iris = as.matrix(iris[, 1:4]))
for (nm in names(sets)) for (model in c("EVE", "VVE"))
  for (s in list(c(1e-10, 1000), c(1e-12, 1e4), c(1e-14, 1e5))) {
    t <- system.time(gap <- closed(sets[[nm]], model, s[1], as.integer(s[2])))[["elapsed"]]
    cat(sprintf("G = 1 %s %s tol = %g maxit = %d: loglik below the closed form by %.3g (%.2f s)\n",
                nm, model, s[1], as.integer(s[2]), gap, t))
  }
