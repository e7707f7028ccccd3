# Interrupts and memory limits, as a user meets them.
#  1. 20 interrupts (SIGINT from a child process) of each of three long fits:
#     the time from the signal to the return of control, and the resident
#     memory of this process after every interrupt.
#  2. Each of four entries run under a range of address-space limits
#     (ulimit -v in a child shell): what every run ends with.
#   TAVOLIN_LIB=.Rlib Rscript bench/limits.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
.libPaths(c(Sys.getenv("TAVOLIN_LIB", ".Rlib"), .libPaths()))
library(tavolin)

rss_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", s, value = TRUE))) / 1024
}

set.seed(1)
n <- 2e5
x <- matrix(rnorm(n * 3), n)
z <- matrix(runif(n * 4), n)
z <- z / rowSums(z)
fits <- list(
  tv_em = function() tv_em(x, z, "VVV", eps = 0, itmax = 1e6L, quiet = TRUE),
  tv_em_classic = function() tv_em_classic(x, z, "VVV", eps = 0, itmax = 1e5L),
  tv_cn_fit = function() tv_cn_fit(x, z = z, eps = 0, itmax = 1e6L, quiet = TRUE))
delay <- 0.5
if (Sys.getenv("TAVOLIN_BENCH_PART") != "2") for (nm in names(fits)) {
  lag <- rss <- numeric(20); msgs <- character(20)
  for (k in 1:20) {
    parent <- Sys.getpid()
    child <- parallel::mcparallel({ Sys.sleep(delay); tools::pskill(parent, tools::SIGINT) })
    t0 <- proc.time()[["elapsed"]]
    msgs[k] <- tryCatch({ fits[[nm]](); "finished" },
                        error = function(e) conditionMessage(e),
                        interrupt = function(e) "R interrupt")
    lag[k] <- proc.time()[["elapsed"]] - t0 - delay
    parallel::mccollect(child)
    gc()
    rss[k] <- rss_mb()
  }
  cat(sprintf("%-13s 20 interrupts: returned %.3f s after the signal at most (median %.3f); RSS %.0f MB after the 1st, %.0f MB after the 20th; %s\n",
              nm, max(lag), median(lag), rss[1], rss[20],
              paste(unique(sub("[0-9]+$", "k", msgs)), collapse = " / ")))
}
cat("R still usable:", sum(1:10) == 55, "\n")

script <- tempfile(fileext = ".R")
run_limited <- function(call, limit_mb) {
  writeLines(c(sprintf(".libPaths(%s); library(tavolin)", paste(deparse(.libPaths()), collapse = "")),
               "set.seed(1); n <- 2e6; x <- matrix(rnorm(n * 2), n); z <- matrix(0.2, n, 5)",
               "P <- array(diag(2), c(2, 2, 20)); m <- matrix(0, 20, 2)",
               sprintf("r <- tryCatch({ %s; 'no error' }, error = function(e) paste('error:', conditionMessage(e)))", call),
               "cat(r, '\\n')"), script)
  out <- suppressWarnings(system2("bash", c("-c", shQuote(sprintf(
    "ulimit -v %d; OPENBLAS_NUM_THREADS=1 timeout 60 '%s' --vanilla '%s' || echo status $?",
    limit_mb * 1024L,
    file.path(R.home("bin"), "Rscript"), script))), stdout = TRUE, stderr = TRUE))
  # OpenBLAS's own allocator spins when mmap fails: such a run is ended at 60 s
  r <- tail(out, 1)
  if (identical(r, "status 124")) return("timed out in the BLAS allocator")
  if (grepl("^status", r)) r <- paste(r, "after", paste(tail(out, 3)[1:2], collapse = " | "))
  r
}
calls <- c(tv_cn_fit = "tv_cn_fit(x, z = z, quiet = TRUE, itmax = 3L)",
           tv_em = "tv_em(x, z, 'VVV', quiet = TRUE, itmax = 3L)",
           tv_loglik = "tv_loglik(x, m, P, rep(0.05, 20))",
           tv_dcn = "tv_dcn(x, m, P, rep(2, 20), rep(0.9, 20))")
for (nm in names(calls)) {
  seen <- character()
  for (lim in seq(500, 1600, by = 50)) {
    r <- run_limited(calls[[nm]], lim)
    r <- sub("^Error.*cannot allocate.*", "R: cannot allocate", r)
    if (!(r %in% seen)) {
      cat(sprintf("%-10s limit %4d MB: %s\n", nm, lim, r))
      seen <- c(seen, r)
    }
  }
}
