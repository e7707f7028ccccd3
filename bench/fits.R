# Milliseconds per EM iteration of tavolin's Gaussian fits, loopU and the
# classic driver main_loop, against mclust::me: the same simulated data, the
# same starting memberships, the same model and the same fixed number of
# iterations, timed alternately (A B C A B C ...) in one R process with one
# BLAS thread.  Ratios below 1 mean tavolin is faster.  loglik_rel compares
# loopU's final log-likelihood with mclust's after the same iterations.
#
#   Rscript bench/fits.R [reps] [iterations]
#   BENCH_MODELS=VVV,EEE Rscript bench/fits.R     (only these structures)
#
# TAVOLIN_LIB names the library the package is installed in, if not the
# default.  `make bench` runs this script after the kernel benchmarks.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(mclust))

args <- as.integer(commandArgs(TRUE))
reps <- if (length(args) >= 1 && !is.na(args[1])) args[1] else 3L
iters <- if (length(args) >= 2 && !is.na(args[2])) args[2] else 10L

all_models <- c("EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV", "VEV", "VVV",
                "EVE", "VVE", "VEE", "EVV")
# n = 1e5 and G = 5 throughout: every structure at d = 10, the larger
# structures again at d = 20.
cases <- rbind(data.frame(d = 10L, model = all_models),
               data.frame(d = 20L, model = c("VVV", "EEE", "VVI", "VEV")))
n <- 1e5L; G <- 5L
# BENCH_MODELS (e.g. "VVV,EEE") keeps only those structures.
only <- strsplit(Sys.getenv("BENCH_MODELS"), ",")[[1]]
if (length(only)) cases <- cases[cases$model %in% only, ]

# Five well-separated components with random covariance matrices; the start
# is a hard k-means partition.
simulate <- function(n, d, G, seed = 42) {
  set.seed(seed)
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
  list(X = X, z0 = z0)
}

run_loopU <- function(X, z0, model) {
  # eps < 0: the Aitken test never passes, so exactly `iters` iterations run
  n <- nrow(X); d <- ncol(X); G <- ncol(z0)
  out <- NULL
  invisible(capture.output(
    out <- .C("loopU", n, d, G, z = as.double(z0), double(G * d * d), double(G * d * d),
              double(G * d), 1e-8, 100L, as.double(X), integer(n), model, iters, -1,
              double(G), iter = 0L, 0, ll = 0, integer(n), PACKAGE = "tavolin")))
  list(iter = out$iter, ll = out$ll)
}
run_main_loop <- function(X, z0, model) {
  # eps < 0: the loop goes on to the cap, `iters` M-steps in all
  n <- nrow(X); d <- ncol(X); G <- ncol(z0)
  out <- .C("main_loop", n, d, G, z = as.double(z0), double(G * d * d), double(G * d * d),
            double(G * d), double(G), iters, -1, 1e-8, 100L, as.double(X), 0, model,
            L = double(max(3L, iters)), count = 0L, integer(n), double(d * d),
            PACKAGE = "tavolin")
  list(iter = out$count, ll = out$L[out$count])
}
run_mclust <- function(X, z0, model) {
  # tol = 0: the relative-change test passes only on an exact repeat
  out <- mclust::me(X, model, z0, control = emControl(tol = c(0, 1e-8),
                                                      itmax = c(iters, 100)),
                    warn = FALSE)
  list(iter = abs(attr(out, "info")[[1]]), ll = out$loglik)  # negative at the limit
}
timed <- function(f) {
  t <- system.time(r <- f())[["elapsed"]]
  c(ms = 1000 * t / r$iter, iter = r$iter, ll = r$ll)
}

# loopC against flexmix (K = 0, M = 0, q = 1, n = 1e5, G = 3).
source(file.path(dirname(bench_script()), "loopC.R"))

cat(sprintf(paste0("n = %d, G = %d, %d iterations per fit, %d alternating repetitions, ",
                   "one BLAS thread, ms per iteration (median)\n\n"), n, G, iters, reps))
rows <- list()
data_d <- NULL
for (k in seq_len(nrow(cases))) {
  d <- cases$d[k]; model <- cases$model[k]
  if (is.null(data_d) || ncol(data_d$X) != d) data_d <- simulate(n, d, G)
  X <- data_d$X; z0 <- data_d$z0
  a <- b <- cl <- NULL
  for (r in seq_len(reps)) {              # A B C A B C ...
    a <- rbind(a, timed(function() run_loopU(X, z0, model)))
    cl <- rbind(cl, timed(function() run_main_loop(X, z0, model)))
    b <- rbind(b, timed(function() run_mclust(X, z0, model)))
  }
  ms <- c(median(a[, "ms"]), median(cl[, "ms"]), median(b[, "ms"]))
  rows[[k]] <- data.frame(
    d = d, model = model, loopU = ms[1], main_loop = ms[2], mclust = ms[3],
    loopU_ratio = ms[1] / ms[3], main_loop_ratio = ms[2] / ms[3],
    iterations = paste(a[1, "iter"], cl[1, "iter"], b[1, "iter"], sep = "/"),
    loglik_rel = abs(a[1, "ll"] - b[1, "ll"]) / abs(b[1, "ll"]))
  cat(".")
}
cat("\n")
tab <- do.call(rbind, rows)
options(width = 200)
print(format(tab, digits = 3), row.names = FALSE)

loopC_tab <- bench_loopC()
if (!is.null(loopC_tab)) {
  cat("\n")
  print(format(loopC_tab, digits = 3), row.names = FALSE)
}
