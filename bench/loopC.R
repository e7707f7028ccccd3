# Two benchmarks of loopC, each timed in one R process with one BLAS thread.
#
# bench_loopC_structures(): milliseconds per iteration of loopC against
# loopU for every covariance structure, on the same data (n = 1e4, d = 10,
# G = 5 overlapping components), the same hard start, the same cap on the
# iterations and eps = 0; loopC has no responses (q = 0) and its covariates
# contaminated (L = 1) or not (L = 0).  The three fits of a structure are
# timed alternately (U, C L=1, C L=0, U, ...) by the processor time they
# take (each figure over as many fits in a row as fill `window` seconds),
# and the medians reported: of the times, and of each round's ratios.
# With `other` (a path to another build's tavolin.so, e.g. one of an earlier
# commit; TAVOLIN_OTHER_SO for the script) that build's loopC L=1 is timed
# in the same rounds too, and its figures and ratio to this build's loopU
# reported beside them: a before and after under the same load.  The load
# averages of /proc/loadavg head the table.
#
# bench_loopC(): milliseconds per ECM iteration of loopC (covariates not
# modelled, no contamination: K = 0, M = 0, q = 1) against flexmix's
# gaussian mixture of regressions (FLXMRglm), n = 1e5, p = 3, G = 3, on the
# same simulated data and the same starting posteriors, each with a fixed
# number of iterations, timed alternately (A B A B ...).
#
#   OPENBLAS_NUM_THREADS=1 [TAVOLIN_OTHER_SO=other.so] \
#     Rscript bench/loopC.R structures [reps] [iterations]
#   OPENBLAS_NUM_THREADS=1 Rscript bench/loopC.R [reps] [iterations]
#
# bench_loopC(reps, iters) returns the table (one row: ms per iteration of
# each, their ratio); bench/fits.R calls it.  With verbose it also prints the
# table and every repetition's figures, as the script does.  loglik_rel_diff compares the two final log-likelihoods: FLXMRglm takes
# the error variance with the n - rank divisor, loopC the maximum-likelihood
# one, so they differ by O(1/n).  TAVOLIN_LIB names the library the package is installed in, if not the
# default.

bench_loopC_structures <- function(reps = 5L, iters = 40L, n = 1e4L, d = 10L, G = 5L,
                                   verbose = FALSE, window = 0.25, other = "") {
  attach_tavolin()
  if (nzchar(other)) {
    # a copy, so that the other build loads beside this one under its own name
    copy <- file.path(tempdir(), "tavolin_before.so")
    file.copy(other, copy, overwrite = TRUE)
    dyn.load(copy)
  }
  load <- readLines("/proc/loadavg", warn = FALSE)
  n <- as.integer(n); d <- as.integer(d); G <- as.integer(G); iters <- as.integer(iters)
  codes <- c("EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV", "VEV", "VVV", "EVE",
             "VVE", "VEE", "EVV")
  # Components one standard deviation apart in every variable, so that the
  # fits move for many iterations; the start is the true labels.
  set.seed(2025)
  truth <- sample(G, n, replace = TRUE)
  x <- matrix(rnorm(n * d), n, d) + truth
  z0 <- as.double(diag(G)[truth, ])
  x <- as.double(x)
  quiet <- function(expr) { sink(nullfile()); on.exit(sink()); expr }
  run_U <- function(m) quiet(.C("loopU", n, d, G, z = z0, double(G * d * d),
    double(G * d * d), double(G * d), 1e-10, 100L, x, integer(n), m, iters, 0,
    double(G), it = 0L, ll = 0, 0, integer(n), PACKAGE = "tavolin"))
  run_C <- function(m, L, pkg = "tavolin") quiet(.C("loopC", n, d, 0L, G, z = z0, double(G * d * d),
    double(G * d * d), double(G * d), 1e-10, 100L, x, double(0), integer(n), m, iters, 0,
    double(G), it = 0L, ll = 0, 0, integer(n), rep(0.99, n * G), double(n * G),
    rep(1.01, G), rep(0.99, G), 0, rep(0.5, G), rep(0.99, G), 0, rep(0.5, G),
    rep(1.01, G), double(0), double(0), double(0), 0, as.integer(L), 0L, 1L, double(0),
    PACKAGE = pkg))
  # Processor time of this process (user and system): on a shared machine it
  # moves less with the other processes' load than the elapsed time does.
  # Its clock ticks are coarse (10 ms), so each figure times as many fits in
  # a row as take about `window` seconds.
  cpu <- function() { t <- proc.time(); t[["user.self"]] + t[["sys.self"]] }
  runs <- function(f) {
    t0 <- cpu(); f(); t1 <- cpu()
    max(1L, as.integer(ceiling(window / max(t1 - t0, 1e-3))))
  }
  per_iter <- function(f, k) {
    t0 <- cpu()
    for (i in seq_len(k)) r <- f()
    c(ms = 1000 * (cpu() - t0) / (k * r$it), it = r$it)
  }
  rows <- lapply(codes, function(m) {
    fU <- function() run_U(m); f1 <- function() run_C(m, 1L); f0 <- function() run_C(m, 0L)
    fb <- function() run_C(m, 1L, "tavolin_before")
    kU <- runs(fU); k1 <- runs(f1); k0 <- runs(f0)
    kb <- if (nzchar(other)) runs(fb) else 0L
    t <- replicate(reps, c(per_iter(fU, kU), per_iter(f1, k1), per_iter(f0, k0),
                           if (kb > 0L) per_iter(fb, kb) else c(NA, NA)))
    u <- median(t[1, ]); c1 <- median(t[3, ]); c0 <- median(t[5, ])
    # each ratio the median of the rounds' own ratios: a round's fits run
    # back to back, under much the same load
    row <- data.frame(model = m, loopU_ms = u, loopC_L1_ms = c1, loopC_L0_ms = c0,
                      ratio_L1 = median(t[3, ] / t[1, ]), ratio_L0 = median(t[5, ] / t[1, ]),
                      iterations = sprintf("%d/%d/%d", t[2, 1], t[4, 1], t[6, 1]))
    if (kb > 0L) {
      row$before_L1_ms <- median(t[7, ])
      row$before_ratio_L1 <- median(t[7, ] / t[1, ])
    }
    row
  })
  tab <- do.call(rbind, rows)
  if (verbose) {
    cat(sprintf(paste("processor ms per iteration, n = %d, d = %d, G = %d, cap %d iterations,",
                      "eps = 0, medians of %d alternating repetitions, one BLAS thread\n"),
                n, d, G, iters, reps))
    cat(sprintf("load averages (1, 5, 15 min): %s\n",
                paste(strsplit(load, " ")[[1]][1:3], collapse = " ")))
    print(format(tab, digits = 3), row.names = FALSE)
    cat(sprintf("largest ratio: %.2f\n", max(tab$ratio_L1, tab$ratio_L0)))
  }
  invisible(tab)
}

bench_loopC <- function(reps = 5L, iters = 20L, n = 1e5L, p = 3L, G = 3L,
                        verbose = FALSE) {
  if (Sys.getenv("OPENBLAS_NUM_THREADS") != "1")
    warning("OPENBLAS_NUM_THREADS is not 1: flexmix may use several BLAS threads")
  lib <- Sys.getenv("TAVOLIN_LIB")
  if (nzchar(lib) && !(lib %in% .libPaths())) .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages({
    library(tavolin)
    library(flexmix)
  })
  n <- as.integer(n); p <- as.integer(p); G <- as.integer(G); q <- 1L

  # Three regressions with different slopes and noise; soft starting
  # posteriors that lean towards the true components.
  set.seed(2024)
  truth <- sample(G, n, replace = TRUE)
  x <- matrix(rnorm(n * p), n, p)
  beta <- matrix(rnorm((p + 1) * G, sd = 2), p + 1, G)
  y <- numeric(n)
  for (g in seq_len(G)) {
    idx <- which(truth == g)
    y[idx] <- cbind(1, x[idx, , drop = FALSE]) %*% beta[, g] + rnorm(length(idx), sd = g / 2)
  }
  z0 <- matrix(runif(n * G), n, G)
  z0[cbind(seq_len(n), truth)] <- z0[cbind(seq_len(n), truth)] + 1
  z0 <- z0 / rowSums(z0)
  dat <- data.frame(y = y, x)
  form <- as.formula(paste("y ~", paste(colnames(dat)[-1], collapse = " + ")))

  # The arguments are built once, as flexmix's data frame is; .C copies them
  # on every call.  eps < 0: the Aitken test never passes, so exactly `iters`
  # iterations run.
  args <- list("loopC", n, p, q, G, z = as.double(z0), double(G * p * p),
               double(G * p * p), double(G * p), 1e-8, 100L, as.double(x), as.double(y),
               integer(n), "VVV", as.integer(iters), -1, double(G), iter = 0L, ll = 0, 0,
               integer(n), double(n * G), double(n * G), rep(1.01, G), rep(1, G), 0,
               rep(0.5, G), rep(1, G), 0, rep(0.5, G), rep(1.01, G), double(G * q * q),
               double(G * q * q), double(n * q * G), 0, 0L, 0L, 0L,
               double(G * (p + 1) * q), PACKAGE = "tavolin")
  run_loopC <- function() {
    out <- NULL
    invisible(capture.output(out <- do.call(.C, args)))
    list(iter = out$iter, ll = out$ll)
  }
  run_flexmix <- function() {
    # tolerance 0: the relative-change test never passes; minprior 0 keeps
    # every component
    f <- flexmix(form, data = dat, k = G, cluster = z0, model = FLXMRglm(),
                 control = list(iter.max = iters, tolerance = 0, minprior = 0,
                                verbose = 0))
    list(iter = f@iter, ll = as.numeric(logLik(f)))
  }
  elapsed <- function(f) {
    t <- system.time(r <- f(), gcFirst = TRUE)[["elapsed"]]
    c(ms = 1000 * t / r$iter, iter = r$iter, ll = r$ll)
  }

  a <- b <- NULL
  for (r in seq_len(reps)) {               # A B A B ...
    a <- rbind(a, elapsed(run_loopC))
    b <- rbind(b, elapsed(run_flexmix))
  }
  tab <- data.frame(
    case = sprintf("loopC K=0 M=0 q=1, n=%d p=%d G=%d", n, p, G),
    loopC_ms = median(a[, "ms"]), flexmix_ms = median(b[, "ms"]),
    ratio = median(a[, "ms"]) / median(b[, "ms"]),
    iterations = paste(a[1, "iter"], b[1, "iter"], sep = "/"),
    loglik_rel_diff = abs(a[1, "ll"] - b[1, "ll"]) / abs(b[1, "ll"]))
  if (verbose) {
    cat(sprintf("%d iterations per fit, %d alternating repetitions (medians), one BLAS thread\n",
                iters, reps))
    cat(sprintf("loopC per repetition (ms/iter):   %s\n",
                paste(sprintf("%.2f", a[, "ms"]), collapse = " ")))
    cat(sprintf("flexmix per repetition (ms/iter): %s\n",
                paste(sprintf("%.2f", b[, "ms"]), collapse = " ")))
    print(format(tab, digits = 3), row.names = FALSE)
  }
  tab
}

if (sys.nframe() == 0L) {                  # run as a script
  source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                   "common.R"))
  one_blas_thread()
  args <- commandArgs(TRUE)
  structures <- length(args) >= 1 && args[1] == "structures"
  if (structures) args <- args[-1]
  args <- as.integer(args)
  reps <- if (length(args) >= 1) args[1] else 5L
  if (structures) {
    invisible(bench_loopC_structures(reps = reps, iters = if (length(args) >= 2) args[2] else 40L,
                                     verbose = TRUE, other = Sys.getenv("TAVOLIN_OTHER_SO")))
  } else {
    invisible(bench_loopC(reps = reps, iters = if (length(args) >= 2) args[2] else 20L,
                          verbose = TRUE))
  }
}
