# Shared by the benchmark scripts.

# Path of the script that Rscript runs.
bench_script <- function()
  sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])

# Runs the calling script again with one BLAS thread unless it has one
# already: the setting must be fixed before BLAS is loaded.
one_blas_thread <- function() {
  if (Sys.getenv("OPENBLAS_NUM_THREADS") == "1") return(invisible())
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(bench_script()), commandArgs(TRUE)),
                    env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
  quit(status = status)
}

# Attaches tavolin from $TAVOLIN_LIB when that is set, else from the default
# libraries.
attach_tavolin <- function() {
  lib <- Sys.getenv("TAVOLIN_LIB")
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  library(tavolin)
}
