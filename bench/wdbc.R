# mclust's wdbc (569 rows, 30 variables): the default search against
# Mclust(x), and the slowest cells of the search fitted alone against
# Mclust's same cell, paired in one R process with one BLAS thread.
#
#   Rscript bench/wdbc.R              # the search, then its 3 slowest cells
#   Rscript bench/wdbc.R cells=5
#
# The target: the search and each cell within 0.2 times Mclust's time for
# the same components and structures.
local({
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "common.R"))
})
one_blas_thread()
suppressPackageStartupMessages({
  attach_tavolin()
  library(mclust)
})
e <- new.env()
utils::data("wdbc", package = "mclust", envir = e)
x <- as.matrix(e$wdbc[, -(1:2)])
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
set.seed(1)
t_tv <- elapsed(fit <- suppressWarnings(tv_cluster(x, verbose = FALSE)))
t_m <- elapsed(m <- Mclust(x, verbose = FALSE))
rows <- list(data.frame(case = "default search, G = 1:9", tavolin_s = round(t_tv, 2),
                        mclust_s = round(t_m, 2), ratio = round(t_tv / t_m, 3),
                        tavolin = paste0(fit$model, fit$G), tavolin_bic = round(fit$bic, 2),
                        mclust = paste0(m$modelName, m$G),
                        mclust_bic = round(-max(m$BIC, na.rm = TRUE), 2)))
s <- fit$search
slow <- utils::head(order(s$seconds, decreasing = TRUE), as.integer(arg("cells", "3")))
for (i in slow) {
  set.seed(1)
  t1 <- elapsed(f1 <- suppressWarnings(tv_cluster(x, G = s$G[i], models = s$model[i],
                                                  verbose = FALSE)))
  t2 <- elapsed(m1 <- Mclust(x, G = s$G[i], modelNames = s$model[i], verbose = FALSE))
  rows[[length(rows) + 1L]] <- data.frame(
    case = paste0("cell ", s$model[i], ", G = ", s$G[i]), tavolin_s = round(t1, 2),
    mclust_s = round(t2, 2), ratio = round(t1 / t2, 3), tavolin = f1$status,
    tavolin_bic = round(f1$bic, 2), mclust = if (is.null(m1)) "none" else "fitted",
    mclust_bic = if (is.null(m1)) NA else round(-max(m1$BIC, na.rm = TRUE), 2))
}
print(do.call(rbind, rows), row.names = FALSE)
cat("statuses of the search's cells: ",
    paste(names(table(s$status)), table(s$status), sep = ": ", collapse = ", "), "\n")
