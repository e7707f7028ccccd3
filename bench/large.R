# Large data: tv_cluster() against mclust::Mclust() and scikit-learn's
# GaussianMixture, one R process, one BLAS thread, each pair run back to
# back on the same data.  Seconds, the ratio, the best BIC of each
# (tavolin's sign: smaller is better) and peak memory.
#
#   Rscript bench/large.R                 # every part below, in order
#   Rscript bench/large.R grid vvv        # chosen parts:
#     grid     default grids, n = 1e4 and 1e5, d = 10
#     vvv      models = "VVV" (G = 1:9), n = 1e5, d = 10
#     sklearn  full/tied/diag/spherical x 1..9 at n = 1e5, d = 10 (python3-sklearn),
#              against tavolin's same four structures and its default grid
#     big      n = 1e6, d = 5, G = 1:6, against Mclust(x, G = 1:6)
#     memory   peak memory of tv_cluster(x, models = "VVV", G = 5) and of the
#              default grid at G = 1:6, n = 1e6, d = 5, in copies of the data
#     profile  where the time of tv_cluster(x, models = "VVV", G = 5) goes (Rprof)
#
# Timings on a shared machine are noisy; compare the ratios of one run.
local({
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
suppressPackageStartupMessages({
  attach_tavolin()  # from $TAVOLIN_LIB when set
  library(mclust)
})
parts <- commandArgs(TRUE)
if (!length(parts)) parts <- c("profile", "memory", "grid", "vvv", "sklearn", "big")

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
quiet_fit <- function(...) suppressWarnings(tv_cluster(..., verbose = FALSE))
mclust_bic <- function(m) -max(m$BIC, na.rm = TRUE)
row_of <- function(what, t_tv, t_m, bic_tv, bic_m, peer = "Mclust") {
  data.frame(case = what, tavolin_s = round(t_tv, 2), peer = peer, peer_s = round(t_m, 2),
             ratio = round(t_tv / t_m, 3), tavolin_bic = round(bic_tv, 2),
             peer_bic = round(bic_m, 2), bic_gain = round(bic_m - bic_tv, 2))
}

# Resident memory: the peak since the last reset, and the reset (Linux).
vm <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
reset_peak <- function() {
  invisible(tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL))
}

if ("profile" %in% parts) {
  for (nd in list(c(1e5, 5), c(1e5, 10), c(1e6, 5), c(1e6, 10))) {
    x <- simulate_groups(nd[1], nd[2])
    f <- tempfile(fileext = ".out")
    set.seed(1)
    Rprof(f, interval = 0.02)
    t <- elapsed(fit <- quiet_fit(x, models = "VVV", G = 5))
    Rprof(NULL)
    s <- summaryRprof(f)$by.total
    share <- function(fn) {
      fn <- paste0("\"", fn, "\"")
      if (fn %in% rownames(s)) round(100 * s[fn, "total.time"] / t, 1) else 0
    }
    cat(sprintf(paste("== profile n = %g, d = %d: %.2f s; %%: starts %.1f (k-means %.1f),",
                      "EM %.1f, evaluation %.1f, fit object %.1f\n"),
                nd[1], nd[2], t, share("tv_cluster_starts"), share("tv_engine_kmeans"),
                share("tv_engine_loopU"), share("tv_engine_evaluate"),
                share("tv_cluster_object")))
  }
}

if ("memory" %in% parts) {
  cat("== peak memory, n = 1e6, d = 5 (data 38.1 MB) ==\n")
  x <- simulate_groups(1e6, 5)
  mb <- 8 * length(x) / 2^20
  for (case in list(list(models = "VVV", G = 5), list(models = tv_model_codes, G = 1:6))) {
    invisible(gc())
    base_heap <- gc(reset = TRUE)[2, 2]
    reset_peak()
    base_rss <- vm("VmRSS")
    set.seed(1)
    t <- elapsed(fit <- do.call(quiet_fit, c(list(x), case)))
    heap <- gc()[2, 6] - base_heap
    rss <- vm("VmHWM") - base_rss
    cat(sprintf(paste("%-28s %6.1f s  R heap peak %6.1f MB (%.1f copies),",
                      "resident peak %6.1f MB (%.1f copies)\n"),
                paste0("models ", if (length(case$models) > 1) "all" else case$models,
                       ", G = ", paste(range(case$G), collapse = ":")),
                t, heap, heap / mb, rss, rss / mb))
    rm(fit)
  }
  invisible(gc())
  base_heap <- gc(reset = TRUE)[2, 2]
  reset_peak()
  base_rss <- vm("VmRSS")
  t <- elapsed(m <- Mclust(x, G = 5, modelNames = "VVV", verbose = FALSE))
  heap <- gc()[2, 6] - base_heap
  rss <- vm("VmHWM") - base_rss
  cat(sprintf("%-28s %6.1f s  R heap peak %6.1f MB (%.1f copies), resident peak %6.1f MB (%.1f copies)\n",
              "Mclust VVV, G = 5", t, heap, heap / mb, rss, rss / mb))
  rm(m)
}

if ("grid" %in% parts) {
  cat("== default grids, d = 10 ==\n")
  rows <- list()
  for (n in c(1e4, 1e5)) {
    x <- simulate_groups(n, 10)
    set.seed(1)
    t_tv <- elapsed(fit <- quiet_fit(x))
    t_m <- elapsed(m <- Mclust(x, verbose = FALSE))
    rows[[length(rows) + 1L]] <- row_of(sprintf("default, n = %g", n), t_tv, t_m, fit$bic,
                                        mclust_bic(m))
    print(do.call(rbind, rows), row.names = FALSE)
  }
}

if ("vvv" %in% parts) {
  cat("== models = \"VVV\", G = 1:9, n = 1e5, d = 10 ==\n")
  x <- simulate_groups(1e5, 10)
  set.seed(1)
  t_tv <- elapsed(fit <- quiet_fit(x, models = "VVV"))
  t_m <- elapsed(m <- Mclust(x, modelNames = "VVV", verbose = FALSE))
  print(row_of("VVV, n = 1e5", t_tv, t_m, fit$bic, mclust_bic(m)), row.names = FALSE)
  print(table(fit$search$status))
}

if ("sklearn" %in% parts) {
  py <- "/usr/bin/python3"
  ok <- file.exists(py) &&
    system2(py, c("-c", shQuote("import sklearn")), stdout = FALSE, stderr = FALSE) == 0
  if (!ok) {
    cat("== sklearn: /usr/bin/python3 with scikit-learn not found (apt-get install python3-sklearn) ==\n")
  } else {
    cat("== against scikit-learn's GaussianMixture, full/tied/diag/spherical x 1..9, n = 1e5, d = 10 ==\n")
    x <- simulate_groups(1e5, 10)
    f <- tempfile(fileext = ".bin")
    writeBin(as.vector(t(x)), f)
    script <- tempfile(fileext = ".py")
    writeLines(c(
      "import os, sys, time",
      "os.environ['OPENBLAS_NUM_THREADS'] = '1'; os.environ['OMP_NUM_THREADS'] = '1'",
      "import numpy as np",
      "from sklearn.mixture import GaussianMixture",
      "n, d = int(sys.argv[2]), int(sys.argv[3])",
      "x = np.fromfile(sys.argv[1], dtype=np.float64).reshape(n, d)",
      "best = np.inf; t0 = time.time()",
      "for cov in ['full', 'tied', 'diag', 'spherical']:",
      "    for k in range(1, 10):",
      "        g = GaussianMixture(n_components=k, covariance_type=cov, random_state=0).fit(x)",
      "        best = min(best, g.bic(x))",
      "print(time.time() - t0, best)"), script)
    out <- system2(py, c(script, f, nrow(x), ncol(x)), stdout = TRUE,
                   env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
    sk <- as.numeric(strsplit(tail(out, 1), " ")[[1]])
    # The same four structures (VVV, EEE, VVI, VII), then the default grid.
    set.seed(1)
    t_4 <- elapsed(fit4 <- quiet_fit(x, models = c("VVV", "EEE", "VVI", "VII")))
    set.seed(1)
    t_tv <- elapsed(fit <- quiet_fit(x))
    print(rbind(row_of("4 structures x 1..9, n = 1e5", t_4, sk[1], fit4$bic, sk[2],
                       peer = "sklearn"),
                row_of("default grid, n = 1e5", t_tv, sk[1], fit$bic, sk[2], peer = "sklearn")),
          row.names = FALSE)
  }
}

if ("big" %in% parts) {
  cat("== n = 1e6, d = 5, G = 1:6 ==\n")
  x <- simulate_groups(1e6, 5)
  set.seed(1)
  t_tv <- elapsed(fit <- quiet_fit(x, G = 1:6))
  cat(sprintf("tavolin %.1f s, BIC %.2f, %s\n", t_tv, fit$bic,
              paste(names(table(fit$search$status)), table(fit$search$status), collapse = ", ")))
  t_m <- elapsed(m <- Mclust(x, G = 1:6, verbose = FALSE))
  print(row_of("G = 1:6, n = 1e6", t_tv, t_m, fit$bic, mclust_bic(m)), row.names = FALSE)
}
