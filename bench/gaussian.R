# Milliseconds per EM iteration: tavolin's loopU (and the classic driver
# main_loop) against mclust::me on the same simulated data, the same starting
# memberships and the same model, with the same fixed number of iterations,
# timed alternately in one R process.  loglik_rel_diff compares loopU's final
# log-likelihood with mclust's after the same iterations.
#
#   OPENBLAS_NUM_THREADS=1 Rscript bench/gaussian.R [reps] [iterations]
#
# TAVOLIN_LIB names the library the package is installed in, if not the default.
if (Sys.getenv("OPENBLAS_NUM_THREADS") != "1") {
  # one BLAS thread, fixed before BLAS is loaded
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), commandArgs(TRUE)),
                    env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
  quit(status = status)
}
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(tavolin)
suppressPackageStartupMessages(library(mclust))

args <- as.integer(commandArgs(TRUE))
reps <- if (length(args) >= 1) args[1] else 3L
iters <- if (length(args) >= 2) args[2] else 10L
n <- 1e5L; d <- 10L; G <- 5L
models <- c("VVV", "EEE", "VVI")

# Five well-separated components with random covariance matrices.
set.seed(42)
truth <- sample(G, n, replace = TRUE)
X <- matrix(0, n, d)
for (g in seq_len(G)) {
  A <- matrix(rnorm(d * d), d) / sqrt(d)
  idx <- which(truth == g)
  X[idx, ] <- matrix(rnorm(length(idx) * d), ncol = d) %*% A +
    matrix(rnorm(d, sd = 3), length(idx), d, byrow = TRUE)
}
start <- kmeans(X, G, nstart = 1, iter.max = 20)$cluster
z0 <- matrix(0, n, G)
z0[cbind(seq_len(n), start)] <- 1

run_tavolin <- function(model) {
  # eps < 0: the Aitken test never passes, so exactly `iters` iterations run
  out <- NULL
  invisible(capture.output(
    out <- .C("loopU", n, d, G, z = as.double(z0), double(G * d * d), double(G * d * d),
              double(G * d), 1e-8, 100L, as.double(X), integer(n), model, iters, -1,
              double(G), iter = 0L, 0, ll = 0, integer(n), PACKAGE = "tavolin")))
  list(iter = out$iter, ll = out$ll)
}
run_main_loop <- function(model) {
  # eps < 0: the loop goes on to the cap, `iters` M-steps in all
  out <- .C("main_loop", n, d, G, z = as.double(z0), double(G * d * d), double(G * d * d),
            double(G * d), double(G), iters, -1, 1e-8, 100L, as.double(X), 0, model,
            L = double(max(3L, iters)), count = 0L, integer(n), double(d * d),
            PACKAGE = "tavolin")
  list(iter = out$count, ll = out$L[out$count])
}
run_mclust <- function(model) {
  # tol = 0: the relative-change test passes only on an exact repeat
  out <- mclust::me(X, model, z0, control = emControl(tol = c(0, 1e-8),
                                                      itmax = c(iters, 100)),
                    warn = FALSE)
  list(iter = abs(attr(out, "info")[[1]]), ll = out$loglik)  # negative at the limit
}
elapsed <- function(f) {
  t <- system.time(r <- f())[["elapsed"]]
  c(ms = 1000 * t / r$iter, iter = r$iter, ll = r$ll)
}

cat(sprintf("n = %d, d = %d, G = %d, %d iterations per fit, %d alternating repetitions, one BLAS thread\n\n",
            n, d, G, iters, reps))
rows <- list()
for (model in models) {
  a <- b <- cl <- NULL
  for (r in seq_len(reps)) {              # A B C A B C ...
    a <- rbind(a, elapsed(function() run_tavolin(model)))
    cl <- rbind(cl, elapsed(function() run_main_loop(model)))
    b <- rbind(b, elapsed(function() run_mclust(model)))
  }
  rows[[model]] <- data.frame(
    model = model, loopU_ms = median(a[, "ms"]), main_loop_ms = median(cl[, "ms"]),
    mclust_ms = median(b[, "ms"]),
    loopU_ratio = median(a[, "ms"]) / median(b[, "ms"]),
    main_loop_ratio = median(cl[, "ms"]) / median(b[, "ms"]),
    iterations = paste(a[1, "iter"], cl[1, "iter"], b[1, "iter"], sep = "/"),
    loglik_rel_diff = abs(a[1, "ll"] - b[1, "ll"]) / abs(b[1, "ll"]))
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
print(format(tab, digits = 3), row.names = FALSE)
