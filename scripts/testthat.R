# Runs the testthat suite against the package installed in $TAVOLIN_LIB and
# ends with one summary line: "testthat: N passed, N failed, N skipped".
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(tavolin)
})
filter <- Sys.getenv("TAVOLIN_TEST_FILTER")
res <- testthat::test_dir("tests/testthat",
                          filter = if (nzchar(filter)) filter else NULL,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, load_package = "none")
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
