# Where a search spends its time and memory: tv_cluster() on the simulated
# groups of bench/common.R with its stages timed (the top-level ones, and
# the engine entries under them), and the peak of R's heap and of the
# resident memory in each top-level stage, in copies of the data above what
# was in use before the call.  One BLAS thread.
#
#   Rscript bench/phases.R                          # n = 1e4, d = 10, default grid
#   Rscript bench/phases.R n=1e5 models=VVV
#   Rscript bench/phases.R n=1e6 d=5 G=1:6 memory=yes
#
# With memory=yes every stage starts from a collected heap (gc()), which
# costs time of its own: the seconds are then not the search's.
local({
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
suppressPackageStartupMessages(attach_tavolin())
n <- as.numeric(arg("n", "1e4"))
d <- as.integer(arg("d", "10"))
models <- arg("models", "all")
models <- if (models == "all") tavolin:::tv_model_codes else strsplit(models, ",")[[1]]
G <- eval(parse(text = arg("G", "1:9")))
memory <- arg("memory", "no") == "yes"
x <- simulate_groups(n, d)
mb <- 8 * length(x) / 2^20

ns <- asNamespace("tavolin")
stages <- c("tv_standardise_observed", "tv_portfolio_starts", "tv_grain", "tv_portfolio_pass",
            "tv_share_starts", "tv_extra_starts", "tv_polish_cells", "tv_settle_cells",
            "tv_refine_cells",
            "tv_cluster_object")
entries <- c("tv_engine_loopU", "tv_engine_fit_summary", "tv_engine_evaluate",
             "tv_engine_kmeans")
acc <- new.env()
acc$stage <- "other"
vm <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
rows <- list()
kinds <- character()
note <- function(key, what, value) {
  old <- rows[[key]]
  # (seconds and calls add up; a stage's peaks are the largest of its calls)
  rows[[key]] <<- if (is.null(old)) value
                  else c(old[1:2] + value[1:2], pmax(old[3:4], value[3:4]))
  kinds[[key]] <<- what
}
wrap <- function(name, top) {
  f0 <- get(name, ns)
  f <- function(...) {
    if (top && acc$stage != "other") return(f0(...))
    t0 <- proc.time()[["elapsed"]]
    if (top) {
      acc$stage <- name
      if (memory) { base_heap <- gc(reset = TRUE)[2, 2]; writeLines("5", "/proc/self/clear_refs") }
    }
    on.exit({
      s <- proc.time()[["elapsed"]] - t0
      if (top) {
        acc$stage <- "other"
        heap <- if (memory) (gc()[2, 6] - acc$heap0) / mb else NA
        rss <- if (memory) (vm("VmHWM") - acc$rss0) / mb else NA
        note(name, "stage", c(seconds = s, calls = 1, heap = heap, rss = rss))
      } else note(paste(acc$stage, name), "engine",
                  c(seconds = s, calls = 1, heap = NA, rss = NA))
    })
    f0(...)
  }
  utils::assignInNamespace(name, f, "tavolin")
}
for (s in stages) wrap(s, TRUE)
for (e in entries) wrap(e, FALSE)

invisible(gc())
acc$heap0 <- gc(reset = TRUE)[2, 2]
acc$rss0 <- vm("VmRSS")
set.seed(1)
t0 <- proc.time()[["elapsed"]]
fit <- suppressWarnings(tv_cluster(x, G = G, models = models, verbose = FALSE))
total <- proc.time()[["elapsed"]] - t0
cat(sprintf("n = %g, d = %d, %d structures, G = %s: %.2f s, selected %s%d, %d EM iterations\n",
            n, d, length(models), paste(range(G), collapse = ":"), total, fit$model, fit$G,
            sum(fit$search$iterations, na.rm = TRUE)))
tab <- data.frame(part = names(rows), kind = unname(kinds[names(rows)]),
                  seconds = vapply(rows, function(r) as.numeric(r[["seconds"]]), 0),
                  calls = vapply(rows, function(r) as.numeric(r[["calls"]]), 0),
                  heap_copies = vapply(rows, function(r) as.numeric(r[["heap"]]), 0),
                  rss_copies = vapply(rows, function(r) as.numeric(r[["rss"]]), 0),
                  stringsAsFactors = FALSE)
tab$share <- round(100 * tab$seconds / total, 1)
tab$seconds <- round(tab$seconds, 3)
tab$heap_copies <- round(tab$heap_copies, 2)
tab$rss_copies <- round(tab$rss_copies, 2)
if (!memory) tab$heap_copies <- tab$rss_copies <- NULL
print(tab[order(tab$kind == "engine", -tab$seconds), ], row.names = FALSE)
print(table(fit$search$status))
