# tv_cluster(x) over its default grid against mclust::Mclust(x) over its
# default, in one R process with one BLAS thread: seconds, the best three
# cells of both BIC tables (tavolin's sign: smaller is better), EM
# iterations of the grid, the precision of the default stopping rule, the
# share of a fit spent outside the engine, and the parallel search.
#
#   Rscript bench/cluster.R            # iris, faithful, diabetes, banknote, n = 1e4
#   Rscript bench/cluster.R large      # n = 1e5 too, and cores = 4 on it
#
# Timings on a shared machine are noisy; compare the ratios of one run.
local({
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
lib <- Sys.getenv("TAVOLIN_LIB", file.path(getwd(), ".Rlib"))
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(tavolin)
  library(mclust)
})
large <- "large" %in% commandArgs(TRUE)

sets <- list(iris = as.matrix(iris[, 1:4]), faithful = as.matrix(faithful),
             diabetes = as.matrix(diabetes[, -1]), banknote = as.matrix(banknote[, -1]),
             sim_1e4 = simulate_groups(1e4))
if (large) sets$sim_1e5 <- simulate_groups(1e5)

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
top3 <- function(bic, G, model) {
  o <- order(bic)[1:3]
  paste(sprintf("%s%d %.3f", model[o], G[o], bic[o]), collapse = ", ")
}

cat("== tv_cluster(x) against Mclust(x), default grids, one core ==\n")
rows <- list()
for (nm in names(sets)) {
  x <- sets[[nm]]
  t_m <- elapsed(m <- Mclust(x, verbose = FALSE))
  b <- -m$BIC[, , drop = FALSE]
  mG <- as.integer(rownames(b))[row(b)]; mM <- colnames(b)[col(b)]
  ok <- is.finite(b)
  set.seed(1)
  t_t <- elapsed(f <- suppressWarnings(tv_cluster(x, verbose = FALSE)))
  s <- f$search
  # The same search with every cell to a relative tolerance of 1e-12 (not
  # at n = 1e5, where it would take long).
  small <- nrow(x) <= 1e4
  set.seed(1)
  tight <- if (small) suppressWarnings(tv_cluster(x, verbose = FALSE,
    control = tv_control(rel_tol = 1e-12, search_tol = 1e-12, itmax = 10000L))) else f
  cat(sprintf("\n%s (n = %d, d = %d)\n", nm, nrow(x), ncol(x)))
  cat(sprintf("  Mclust     %7.2f s  best: %s\n", t_m, top3(b[ok], mG[ok], mM[ok])))
  cat(sprintf("  tv_cluster %7.2f s  best: %s\n", t_t, top3(s$bic, s$G, s$model)))
  cat(sprintf("  time ratio %.3f; best BIC tavolin - mclust = %+.4f (relative %+.1e); ",
              t_t / t_m, f$bic - min(b[ok]), (f$bic - min(b[ok])) / abs(min(b[ok]))))
  cat(sprintf("default - tight = %+.2e relative, same cell: %s\n",
              (f$bic - tight$bic) / abs(tight$bic),
              identical(c(f$G, f$model), c(tight$G, tight$model))))
  rows[[nm]] <- data.frame(data = nm, mclust_s = t_m, tavolin_s = t_t, ratio = t_t / t_m,
                           mclust_bic = min(b[ok]), tavolin_bic = f$bic)
  cat(sprintf("  iterations of the grid: tavolin %d (search + continued cells)",
              sum(s$iterations, na.rm = TRUE)))
  if (!small) { cat("\n"); next }
  cat(", ")
  # mclust's EM from the same starting memberships as tavolin's cells.
  sc <- tavolin:::tv_standardise(x)
  sds <- sqrt(colSums(sc$x^2) / nrow(x))
  it_m <- 0
  set.seed(1)
  for (G in 2:9) {
    z <- tavolin:::tv_start_kmeans(sweep(sc$x, 2, sds, "/"), G, tv_control()$kmeans_starts)
    for (mod in tavolin:::tv_model_codes) {
      r <- suppressWarnings(me(mod, data = x, z = z))
      it <- suppressWarnings(as.numeric(unlist(attr(r, "info")))[1])
      if (length(it) && is.finite(it)) it_m <- it_m + it
    }
  }
  cat(sprintf("mclust's me from k-means starts %d (G > 1; tight search %d)\n", it_m,
              sum(tight$search$iterations, na.rm = TRUE)))
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 6)

# Share of a fit spent outside the engine at n = 1e4: one cell's whole fit
# (start copied in, status checks, memberships' entropy, parameters
# reshaped) against its bare .C() call, from the same start.
x <- tavolin:::tv_standardise(sets$sim_1e4)$x
n <- nrow(x); d <- ncol(x)
ctl <- tv_control()
set.seed(1)
z <- tavolin:::tv_start_kmeans(x, 5L, ctl$kmeans_starts)
eps <- ctl$rel_tol * tavolin:::tv_loglik_scale(x)
cat("\nn = 1e4, G = 5: a cell's fit against its bare .C() call (seconds, 50 runs each)\n")
for (mod in c("EII", "VVI", "EEE", "VVV")) {
  t_c <- elapsed(for (r in 1:50) capture.output(out <- .C("loopU", n, d, 5L, z = z, double(5 * d * d), double(5 * d * d),
    double(5 * d), ctl$inner_tol, ctl$inner_maxit, x, integer(n), mod, ctl$itmax, eps,
    double(5), 0L, 0, 0, integer(n), PACKAGE = "tavolin")))
  t_f <- elapsed(for (r in 1:50) tavolin:::tv_fit_gaussian_cell(x, z, mod, integer(n), ctl, eps))
  cat(sprintf("  %s: cell %.4f s, .C %.4f s: R work %.2f ms per cell\n", mod, t_f / 50, t_c / 50,
              1000 * (t_f - t_c) / 50))
}
set.seed(1)
s <- suppressWarnings(tv_cluster(sets$sim_1e4, verbose = FALSE))$search
cat(sprintf("  the default grid's cells take %.1f ms on average (median %.1f ms)\n",
            1000 * mean(s$seconds), 1000 * median(s$seconds)))

if (large) {
  x <- sets$sim_1e5
  set.seed(1)
  t1 <- elapsed(f1 <- suppressWarnings(tv_cluster(x, verbose = FALSE, cores = 1L)))
  set.seed(1)
  t4 <- elapsed(f4 <- suppressWarnings(tv_cluster(x, verbose = FALSE, cores = 4L)))
  strip <- function(f) { f$call <- NULL; f$search$seconds <- NULL; f }
  cat(sprintf("\nn = 1e5: cores = 1 %.2f s, cores = 4 %.2f s: %.2fx less wall time; identical fits: %s\n",
              t1, t4, t1 / t4, identical(strip(f1), strip(f4))))
}
