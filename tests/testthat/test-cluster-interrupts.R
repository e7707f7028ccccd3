# An interrupt (SIGINT) during a search ends the whole tv_cluster() call with
# R's interrupt condition, for one process and for forked workers: no
# "failed" cell, no returned fit, no worker left behind, R usable after.

# The process ids of the children of process `pid`, read from /proc (so
# that no helper process of our own is among them).
child_pids <- function(pid) {
  stats <- Sys.glob("/proc/[0-9]*/stat")
  ppid <- vapply(stats, function(f) {
    s <- tryCatch(suppressWarnings(readLines(f, warn = FALSE)), error = function(e) "")
    # Fields after the command name (which is in parentheses): state, ppid.
    rest <- strsplit(sub("^.*\\) ", "", s), " ")[[1]]
    if (length(rest) >= 2L) as.integer(rest[2L]) else NA_integer_
  }, 0L)
  as.integer(sub("^/proc/([0-9]+)/stat$", "\\1", stats[ppid %in% pid]))
}

test_that("SIGINTs during a search end the call with an interrupt, whatever the cores", {
  skip_on_os("windows")
  skip_if(!dir.exists("/proc/self") || !nzchar(Sys.which("kill")), "needs /proc and kill")
  set.seed(1)
  x <- matrix(rnorm(40000 * 6), ncol = 6)
  pid <- Sys.getpid()
  for (cores in c(1L, 2L)) for (delay in c(0.7, 1.5)) {
    # A shell in the background sends the signal after the delay.
    system(sprintf("(sleep %s; kill -INT %d) >/dev/null 2>&1 &", delay, pid))
    res <- tryCatch(tv_cluster(x, G = 1:9, cores = cores, verbose = FALSE),
                    interrupt = function(e) "interrupted")
    expect_identical(res, "interrupted", info = paste("cores", cores, "delay", delay))
    # The forked workers are gone (give the kernel a moment to reap them).
    Sys.sleep(0.3)
    expect_length(child_pids(pid), 0L)
  }
  # R is usable afterwards: a search runs to its end.
  fit <- suppressWarnings(tv_cluster(faithful, G = 2, models = "VVV", verbose = FALSE))
  expect_identical(fit$status, "converged")
})

test_that("an engine's report of an interrupt becomes the interrupt, never a failed cell", {
  # What an engine entry raises when it sees the user's interrupt.
  engine <- function(i, cell) {
    if (cell$G == 2L) stop("loopU interrupted at iteration 3")
    list(status = "converged", loglik = -1, df = 1)
  }
  cells <- data.frame(G = 1:4, model = "VVV", contamination = FALSE)
  for (cores in if (.Platform$OS.type == "unix") 1:2 else 1L) {
    res <- tryCatch(tavolin:::tv_search_map(cells, engine, tavolin:::tv_search_streams(4L),
                                            cores = cores),
                    interrupt = function(e) "interrupted")
    expect_identical(res, "interrupted", info = paste("cores", cores))
  }
})
