# Ctrl-C as a terminal sends it: SIGINT to a whole process group, here that
# of a child R session (its own session, so that the signals cannot reach
# the test's process), while its search is inside engine calls.

test_that("five SIGINTs inside engine calls end the search each time, with 1 and 4 cores", {
  skip_on_os(c("windows", "mac"))
  skip_if(!dir.exists("/proc/self") || !nzchar(Sys.which("setsid")), "needs /proc and setsid")
  # the child loads the package from where this session found it
  lib <- dirname(find.package("tavolin"))
  script <- tempfile(fileext = ".R")
  out_file <- tempfile()
  on.exit(unlink(c(script, out_file)), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(tavolin))",
    "stat <- function(f) strsplit(sub('^.*\\\\) ', '', readLines(f, warn = FALSE)), ' ')[[1]]",
    "pgid <- as.integer(stat('/proc/self/stat')[3])",
    "me <- Sys.getpid()",
    # the processes whose parent is this session (forked workers, shells)
    "children <- function() {",
    "  f <- Sys.glob('/proc/[0-9]*/stat')",
    "  pp <- vapply(f, function(g) tryCatch(as.integer(stat(g)[2]), error = function(e) NA_integer_,",
    "               warning = function(w) NA_integer_), 0L)",
    "  sum(pp %in% me)",
    "}",
    "rss <- function() { gc(); as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) / 1024 }",
    # The first EM call on every row (in whichever process makes it)
    # schedules the signal 50 ms later, to the whole group: at tolerances
    # this tight such a call runs for close to a second, so that it is then
    # under way in that process.
    "lock <- tempfile()",
    "ns <- asNamespace('tavolin')",
    "for (entry in c('tv_engine_loopU', 'tv_engine_loopU_from', 'tv_engine_fit_summary'))",
    "  suppressMessages(trace(entry, where = ns, print = FALSE, tracer = quote(",
    "    if (nrow(x) >= 15000L && itmax >= 100L && dir.create(.GlobalEnv$lock, showWarnings = FALSE))",
    "      system(sprintf('(sleep 0.05; kill -s INT -- -%d) >/dev/null 2>&1 &', .GlobalEnv$pgid)))))",
    "set.seed(1)",
    "x <- matrix(rnorm(15000 * 5), ncol = 5) + 1.5 * diag(5)[sample.int(5, 15000, TRUE), ]",
    "ctl <- tv_control(search_tol = 1e-15, rel_tol = 1e-15)",
    "for (cores in c(1L, 4L)) for (trial in 1:5) {",
    "  unlink(lock, recursive = TRUE)",
    "  res <- tryCatch(tv_cluster(x, G = 3:6, models = c('VVV', 'VVI', 'EEE', 'VII'), control = ctl,",
    "                             cores = cores, verbose = FALSE),",
    "                  interrupt = function(e) paste0('interrupt:', conditionMessage(e)),",
    "                  error = function(e) paste0('error:', conditionMessage(e)))",
    "  if (!is.character(res)) res <- 'returned a fit'",
    "  Sys.sleep(0.3)",
    "  cat(sprintf('trial %d %d %s %d %.1f %s\\n', cores, trial, dir.exists(lock), children(),",
    "              rss(), res))",
    "}",
    "fit <- suppressWarnings(tv_cluster(faithful, G = 2, models = 'VVV', verbose = FALSE))",
    "cat('usable', fit$status, '\\n')"), script)
  system2("setsid", c(file.path(R.home("bin"), "Rscript"), "--vanilla", shQuote(script)),
          stdout = out_file, stderr = out_file,
          env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"), timeout = 120)
  out <- readLines(out_file)
  trials <- grep("^trial ", out, value = TRUE)
  expect_length(trials, 10L)
  f <- do.call(rbind, strsplit(sub("^trial ", "", trials), " "))
  info <- paste(out, collapse = "\n")
  # every signal was sent from inside an engine call...
  expect_true(all(f[, 3] == "TRUE"), info = info)
  # ... and ended the call with the interrupt condition, never a fit or an
  # error; with one process the engine itself reported it
  expect_true(all(startsWith(f[, 6], "interrupt:")), info = info)
  expect_true(all(f[f[, 1] == "1", 6] == "interrupt:interrupted"), info = info)
  # no worker or shell left behind
  expect_true(all(f[, 4] == "0"), info = info)
  # memory flat: once R's heap has grown to the search's needs (the first
  # trials), no trial adds to it
  mb <- as.numeric(f[, 5])
  expect_lte(max(mb[4:10]), max(mb[1:3]) + 10)
  expect_true(any(out == "usable converged "), info = info)
})
