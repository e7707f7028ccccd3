# Shared by the benchmark scripts.

# Path of the script that Rscript runs.
bench_script <- function()
  sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])

# Runs the calling script again with one BLAS thread unless it has one
# already: the setting must be fixed before BLAS is loaded.
one_blas_thread <- function() {
  if (Sys.getenv("OPENBLAS_NUM_THREADS") == "1") return(invisible())
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(bench_script()), commandArgs(TRUE)),
                    env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
  quit(status = status)
}

# Attaches tavolin from $TAVOLIN_LIB when that is set, else from the default
# libraries.
attach_tavolin <- function() {
  lib <- Sys.getenv("TAVOLIN_LIB")
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  library(tavolin)
}

# Five groups in d dimensions with unequal sizes and covariances.
simulate_groups <- function(n, d = 10, seed = 42) {
  set.seed(seed)
  pro <- c(0.3, 0.25, 0.2, 0.15, 0.1)
  cl <- sample.int(5, n, TRUE, pro)
  mu <- matrix(rnorm(5 * d, sd = 2.5), 5, d)
  x <- matrix(0, n, d, dimnames = list(NULL, paste0("v", 1:d)))
  for (g in 1:5) {
    A <- matrix(rnorm(d * d), d) / sqrt(d)
    R <- chol(crossprod(A) + diag(0.3, d))
    i <- which(cl == g)
    x[i, ] <- matrix(rnorm(length(i) * d), ncol = d) %*% R + rep(mu[g, ], each = length(i))
  }
  x
}

# Three regression regimes in p = 3 covariates, one response, proportions
# 0.5, 0.3, 0.2 (the regression-mixture benchmarks).
simulate_regimes <- function(n, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, paste0("x", 1:3)))
  B <- rbind(c(0, 1, -1, 2), c(4, -1, 0.5, 0), c(-3, 0, 2, -1))
  g <- sample(3, n, TRUE, prob = c(0.5, 0.3, 0.2))
  y <- rowSums(cbind(1, X) * B[g, ]) + rnorm(n)
  data.frame(y = y, X)
}

# The value of a script argument given as name=value, or `default`.
arg <- function(name, default) {
  args <- commandArgs(TRUE)
  v <- sub(paste0("^", name, "="), "", grep(paste0("^", name, "="), args, value = TRUE))
  if (length(v)) v else default
}
