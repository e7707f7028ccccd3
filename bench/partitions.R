# Seconds per EM iteration of a partitioned fit on 1, 2, 4 and 8 local PSOCK
# workers: n = 2e7 rows, d = 10, G = 5, "VVV", the rows generated on the
# workers themselves (no data crosses a socket).  Also the bytes sent and
# received per iteration (serialize() lengths of the calls and of their
# answers), the memory of the largest worker (its partition, its resident
# size once the rows are built, its peak during the fit), and the one-process fit
# (tv_em, the same iterations) on as many rows as fit comfortably.
#
#   Rscript bench/partitions.R [n] [iterations] [workers...]
#   e.g. Rscript bench/partitions.R 2e7 4 1 2 4 8
#
# Every process runs with one BLAS thread.  The machine may be shared: the
# times of one run are comparable with each other, not across runs.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
one_blas_thread()
attach_tavolin()
library(parallel)

args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1L]) else 2e7
iters <- if (length(args) >= 2L) as.integer(args[2L]) else 4L
workers <- if (length(args) >= 3L) as.integer(args[-(1:2)]) else c(1L, 2L, 4L, 8L)
one_process_rows <- as.numeric(Sys.getenv("BENCH_ONE_PROCESS_ROWS", "2e6"))
d <- 10L
G <- 5L

# Rows i of worker `w` of `k`: a mixture of five normal groups, the same
# distribution on every worker, each worker's own random stream.
make_rows <- function(w, k, n, d, G) {
  set.seed(1000L + w)
  m <- as.integer(round(n * w / k) - round(n * (w - 1) / k))
  centres <- 4 * matrix(sin(seq_len(G * d)), G, d)
  g <- sample.int(G, m, TRUE, prob = seq_len(G))
  x <- matrix(rnorm(m * d), m, d)
  x <- x + centres[g, , drop = FALSE]
  colnames(x) <- paste0("x", seq_len(d))
  x
}
environment(make_rows) <- globalenv()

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

cat(sprintf("n = %.3g, d = %d, G = %d, VVV, %d iterations; %d cores on this machine\n",
            n, d, G, iters, parallel::detectCores()))
rows <- list()
for (k in workers) {
  cl <- makeCluster(k, type = "PSOCK", rscript_envs = c(OPENBLAS_NUM_THREADS = "1",
                                                        OMP_NUM_THREADS = "1"))
  clusterExport(cl, c("make_rows", "peak_mb", "n", "d", "G"), envir = globalenv())
  t0 <- proc.time()[["elapsed"]]
  parts <- tv_partitions(cl, function(w, k) make_rows(w, k, n, d, G))
  t_load <- proc.time()[["elapsed"]] - t0
  loaded <- unlist(clusterCall(cl, reset_peak))
  set.seed(1)
  fit <- tv_fit_partitioned_cluster(parts, G = G, model = "VVV",
                                    control = tv_control(itmax = iters))
  mem <- unlist(clusterCall(cl, peak_mb))
  sec <- fit$traffic$seconds
  rows[[length(rows) + 1L]] <- data.frame(
    workers = k, rows_per_worker = round(n / k), load_s = round(t_load, 1),
    s_per_iter = median(sec), bytes_per_iter = median(fit$traffic$bytes),
    data_mb = round(max(parts$bytes) / 2^20), loaded_mb = round(max(loaded)),
    fit_peak_mb = round(max(mem)), loglik = fit$loglik)
  print(rows[[length(rows)]], row.names = FALSE)
  stopCluster(cl)
  rm(parts, fit)
  invisible(gc())
}
res <- do.call(rbind, rows)
res$speedup <- round(res$s_per_iter[res$workers == min(res$workers)][1L] / res$s_per_iter, 2)
cat("\nPartitioned fits:\n")
print(res, row.names = FALSE)

# One process, tv_em on one_process_rows rows, the same number of iterations.
x <- make_rows(1L, 1L, one_process_rows, d, G)
set.seed(2)
z0 <- matrix(runif(nrow(x) * G), nrow(x))
z0 <- z0 / rowSums(z0)
t0 <- proc.time()[["elapsed"]]
ref <- tv_em(x, z0, "VVV", itmax = iters, quiet = TRUE)
t1 <- proc.time()[["elapsed"]] - t0
cat(sprintf("\nOne process, tv_em on %.3g rows: %.3f s per iteration (%.3g s per 1e6 rows); peak %.0f MB\n",
            one_process_rows, t1 / ref$iterations, t1 / ref$iterations / (one_process_rows / 1e6),
            peak_mb()))
cat(sprintf("Partitioned, 1 worker: %.3g s per 1e6 rows per iteration\n",
            res$s_per_iter[res$workers == min(res$workers)][1L] / (n / 1e6)))
