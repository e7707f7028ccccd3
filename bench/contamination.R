# The banknotes with 8 gross outliers (10 to 50 standard deviations out in
# every variable) and 3 mild ones (4 to 6): tv_cluster with Gaussian and
# contaminated components searched together, against the clean data's fit.
# Per seed of the added rows: the selected cell, the adjusted Rand index of
# the banknotes' classification against the clean fit's, the recall of the
# gross outliers among the flagged rows and the precision of the flags (the
# share of flagged rows that are added ones); the selected cell's BIC and
# that of the contaminated cell with the clean fit's structure and G
# (`clean_cell_bic`: the margin by which that cell lost); the index against
# the clean data's fit of the selected structure and G (`ari_same_cell`) and
# that fit's BIC on the clean data (`clean_same_bic`); then the
# Gaussian-only search on the same data; the cells whose alpha ended at its
# lower bound and by how much the best of them lost (`bound_gap`).
#
#   TAVOLIN_LIB=.Rlib Rscript bench/contamination.R [seeds]   (e.g. 1:10 or 7,11,23)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(mclust))
args <- commandArgs(TRUE)
seeds <- if (!length(args)) 1:10 else unlist(lapply(strsplit(args[1], ",")[[1]], function(a) {
           r <- as.integer(strsplit(a, ":")[[1]])
           if (length(r) == 2L) r[1]:r[2] else r
         }))
x0 <- as.matrix(banknote[, -1])
n0 <- nrow(x0)
sds <- apply(x0, 2, sd); ctr <- colMeans(x0)
far <- function(k, lo, hi)
  t(replicate(k, ctr + sample(c(-1, 1), ncol(x0), TRUE) * runif(ncol(x0), lo, hi) * sds))
set.seed(1)
clean <- suppressWarnings(tv_cluster(x0, verbose = FALSE))
cat(sprintf("clean fit: %s%d, BIC %.3f\n", clean$model, clean$G, clean$bic))
rows <- list()
for (s in seeds) {
  set.seed(s)
  x <- rbind(x0, far(8, 10, 50), far(3, 4, 6))
  gross <- n0 + 1:8; added <- n0 + 1:11
  set.seed(1)
  t0 <- proc.time()[["elapsed"]]
  f <- suppressWarnings(tv_cluster(x, contamination = c(FALSE, TRUE), verbose = FALSE))
  secs <- proc.time()[["elapsed"]] - t0
  set.seed(1)
  g <- suppressWarnings(tv_cluster(x, verbose = FALSE))
  tab <- f$search
  own <- tab$contamination & tab$model == clean$model & tab$G == clean$G
  flagged <- if (is.null(f$outlier)) integer(0) else which(f$outlier)
  # The clean data's own fit of the selected structure and G: the clean data
  # are close to indifferent between some cells (banknote: EEE4 and VVE3).
  set.seed(1)
  same <- suppressWarnings(tv_cluster(x0, G = f$G, models = f$model, verbose = FALSE))
  rows[[length(rows) + 1L]] <- data.frame(
    seed = s, selected = paste0(f$model, f$G, if (f$contamination) " cn" else ""),
    ari = adjustedRandIndex(f$classification[1:n0], clean$classification),
    ari_same_cell = adjustedRandIndex(f$classification[1:n0], same$classification),
    clean_same_bic = sprintf("%.1f", same$bic),
    recall = mean(gross %in% flagged),
    precision = if (length(flagged)) mean(flagged %in% added) else NA,
    flagged = length(flagged), bic = sprintf("%.1f", f$bic),
    clean_cell_bic = if (any(own)) sprintf("%.1f", tab$bic[own][1]) else NA,
    seconds = secs,
    # cells whose alpha ended at its lower bound, and the best of their BICs
    # less the selected one (negative: such a cell would have been chosen)
    at_bound = sum(tab$status == "alpha at bound"),
    bound_gap = if (any(tab$status == "alpha at bound"))
      sprintf("%.1f", min(-2 * tab$loglik[tab$status == "alpha at bound"] +
                          tab$df[tab$status == "alpha at bound"] * log(nrow(x))) - f$bic)
      else NA,
    gaussian = paste0(g$model, g$G),
    gaussian_ari = adjustedRandIndex(g$classification[1:n0], clean$classification))
}
out <- do.call(rbind, rows)
options(width = max(getOption("width"), 150L))
print(out, digits = 3, row.names = FALSE)
cat(sprintf("ARI >= 0.95 in %d of %d (against the clean fit of the same cell: %d); mean ARI %.3f, mean recall %.3f, mean precision %.3f\n",
            sum(out$ari >= 0.95), nrow(out), sum(out$ari_same_cell >= 0.95), mean(out$ari),
            mean(out$recall), mean(out$precision, na.rm = TRUE)))
