# Seconds per EM iteration of a partitioned fit on 1, 2, 4 and 8 local PSOCK
# workers: n rows, d = 10, G = 5, "VVV", the rows generated on the workers
# themselves (no data crosses a socket) in eight fixed chunks, so that every
# number of workers holds the same rows.  Per iteration: the seconds of the
# whole iteration, those of the slowest worker's own E-step and sums, and
# the rest (the exchange with the workers and the M-step on the driver);
# the bytes sent and received; the memory of the largest worker.  Then the
# partitioned fit against the fit in one process (tv_em) on the same rows
# from the same start.
#
#   Rscript bench/partitions.R [n] [iterations] [workers...]
#   e.g. Rscript bench/partitions.R 4e6 5 1 2 4 8
#        BENCH_SAME_ROWS=2e5 Rscript bench/partitions.R 2e7 3 1 8
#
# Every process runs with one BLAS thread.  The machine may be shared: the
# times of one run are comparable with each other, not across runs.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
one_blas_thread()
attach_tavolin()
library(parallel)

args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1L]) else 4e6
iters <- if (length(args) >= 2L) as.integer(args[2L]) else 5L
workers <- if (length(args) >= 3L) as.integer(args[-(1:2)]) else c(1L, 2L, 4L, 8L)
same_rows <- as.numeric(Sys.getenv("BENCH_SAME_ROWS", "1e6"))
d <- 10L
G <- 5L
chunks <- 8L
stopifnot(all(chunks %% workers == 0L))

# Chunk c of 8 of n rows: a mixture of five normal groups, its own stream.
make_chunk <- function(c, n, d, G) {
  set.seed(1000L + c)
  m <- as.integer(round(n * c / 8) - round(n * (c - 1) / 8))
  centres <- 4 * matrix(sin(seq_len(G * d)), G, d)
  g <- sample.int(G, m, TRUE, prob = seq_len(G))
  x <- matrix(rnorm(m * d), m, d) + centres[g, , drop = FALSE]
  colnames(x) <- paste0("x", seq_len(d))
  x
}
# The rows of worker w of k: chunks (w - 1) * 8 / k + 1, ..., w * 8 / k.
make_rows <- function(w, k, n, d, G) {
  per <- 8L %/% k
  do.call(rbind, lapply((w - 1L) * per + seq_len(per), make_chunk, n = n, d = d, G = G))
}
environment(make_chunk) <- environment(make_rows) <- globalenv()

peak_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}
environment(peak_mb) <- globalenv()
# Collects garbage and resets the peak resident size of the calling process
# to its current one.
reset_peak <- function() {
  invisible(gc())
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  peak_mb()
}
environment(reset_peak) <- globalenv()

new_cluster <- function(k) {
  cl <- makeCluster(k, type = "PSOCK", rscript_envs = c(OPENBLAS_NUM_THREADS = "1",
                                                        OMP_NUM_THREADS = "1"))
  clusterExport(cl, c("make_chunk", "make_rows", "peak_mb", "n", "d", "G"), envir = globalenv())
  cl
}

cat(sprintf("n = %.3g, d = %d, G = %d, VVV, %d iterations; %d cores on this machine\n",
            n, d, G, iters, parallel::detectCores()))
capped <- tv_control(itmax = iters)
rows <- list()
for (k in workers) {
  cl <- new_cluster(k)
  t0 <- proc.time()[["elapsed"]]
  parts <- tv_partitions(cl, function(w, k) make_rows(w, k, n, d, G))
  t_load <- proc.time()[["elapsed"]] - t0
  loaded <- unlist(clusterCall(cl, reset_peak))
  set.seed(1)
  fit <- suppressWarnings(tv_fit_partitioned_cluster(parts, G = G, model = "VVV",
                                                     control = capped),
                          classes = "tv_warning_search")
  mem <- unlist(clusterCall(cl, peak_mb))
  sec <- fit$traffic$seconds
  rows[[length(rows) + 1L]] <- data.frame(
    workers = k, rows_per_worker = round(n / k), load_s = round(t_load, 1),
    s_per_iter = round(median(sec), 4),
    worker_s = round(median(fit$traffic$worker_seconds), 4),
    overhead_ms = round(1000 * median(sec - fit$traffic$worker_seconds), 2),
    bytes_per_iter = median(fit$traffic$bytes),
    data_mb = round(max(parts$bytes) / 2^20), loaded_mb = round(max(loaded)),
    fit_peak_mb = round(max(mem)))
  print(rows[[length(rows)]], row.names = FALSE)
  stopCluster(cl)
  rm(parts, fit)
  invisible(gc())
}
res <- do.call(rbind, rows)
one <- res$s_per_iter[res$workers == min(res$workers)][1L]
res$speedup <- round(one / res$s_per_iter, 2)
cat("\nPartitioned fits (overhead_ms: an iteration's seconds beyond its slowest worker's own):\n")
print(res, row.names = FALSE)

# The partitioned fit against tv_em on the same rows from the same start:
# same_rows rows on the largest number of workers, capped at 30 iterations,
# at the partitioned fit's own tolerance.
k <- max(workers)
x <- do.call(rbind, lapply(seq_len(chunks), make_chunk, n = same_rows, d = d, G = G))
set.seed(2)
z0 <- matrix(runif(nrow(x) * G), nrow(x))
z0 <- z0 / rowSums(z0)
cl <- new_cluster(k)
ends <- round(nrow(x) * seq_len(k) / k)
idx <- split(seq_len(nrow(x)), rep(seq_len(k), diff(c(0, ends))))
parts <- tv_partitions(cl, lapply(idx, function(i) x[i, , drop = FALSE]))
ctl <- tv_control(itmax = 30L)
fit <- suppressWarnings(tv_fit_partitioned_cluster(parts, G = G, model = "VVV", start = z0,
                                                   control = ctl, memberships = "driver"),
                        classes = "tv_warning_search")
stopCluster(cl)
t0 <- proc.time()[["elapsed"]]
ref <- tv_em(x, z0, "VVV", itmax = ctl$itmax, eps = fit$tolerance, tol = ctl$inner_tol,
             maxit = ctl$inner_maxit, quiet = TRUE)
t1 <- proc.time()[["elapsed"]] - t0
cat(sprintf(paste0("\nThe same %.3g rows from the same start, %d workers against one process ",
                   "(tv_em, %.3f s per iteration):\n"), nrow(x), k, t1 / ref$iterations))
# relative differences: the largest difference over the largest value
rel <- function(a, b) signif(max(abs(a - b)) / max(abs(b)), 3)
print(data.frame(
  iterations = fit$iterations, iterations_one_process = ref$iterations,
  loglik = rel(fit$loglik, ref$loglik), mean = rel(fit$parameters$mean, t(ref$mean)),
  sigma = rel(fit$parameters$sigma, ref$sigma), pro = rel(fit$parameters$pro, ref$pro),
  z = rel(fit$z, ref$z)), row.names = FALSE)

# What the machine allows now: a worker's step (E-step and sums, no
# exchange at all) on n / k rows, in one process alone and in k forked
# processes at once.  k times the lone time over the slowest of the k is the
# speed-up a perfect exchange would reach; on a machine shared with other
# work it falls short of k.
k <- max(workers)
m <- round(n / k)
step_alone <- function(i) {
  ns <- asNamespace("tavolin")
  set.seed(i)
  x <- matrix(rnorm(m * d), m, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  st <- ns$part_w_store()
  e <- new.env()
  e$data <- x
  e$fits <- list()
  assign("probe", e, envir = st)
  ns$part_w_prepare("probe", "k", colnames(x), character(0), NULL, 65536L)
  ns$part_w_gauss_start("probe", "k", NULL, list(pro = rep(1 / G, G), mean = rep(0, G * d),
                        precision = rep(c(diag(d)), G), logdet = rep(0, G)),
                        matrix(0, G, d), G)
  par <- list(pro = rep(1 / G, G), mean = rep(0, G * d), precision = rep(c(diag(d)), G),
              logdet = rep(0, G))
  t <- system.time(for (j in 1:3) ns$part_w_gauss_step("probe", "k", par))[["elapsed"]] / 3
  rm("probe", envir = st)
  t
}
t_one <- step_alone(1L)
t_all <- unlist(mclapply(seq_len(k), step_alone, mc.cores = k))
cat(sprintf(paste0("\nThe machine now: a step on %.3g rows takes %.3f s alone, %.3f s ",
                   "(slowest of %d) with %d at once: the speed-up of %d workers is at most %.2f\n"),
            m, t_one, max(t_all), k, k, k, k * t_one / max(t_all)))
