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
#
# With `cost` the cost of the contaminated search instead:
# tv_cluster(x, contamination = c(FALSE, TRUE)) against tv_cluster(x) at
# n = 1e4, d = 5 and 10 (five groups; clean, and with 1% gross outliers),
# paired in one process, the faster of two runs each; the iterations and
# seconds spent in loopC (screens included) and in loopU; and the ratio the
# search would have with loopC's seconds per iteration at 1.5 times loopU's
# (`at_1.5`).  `cost full` searches the default grid (G = 1:9, all 14
# structures), else G = 1:6 and VVV, EEE, VVI, VII.
#
#   TAVOLIN_LIB=.Rlib Rscript bench/contamination.R cost [full]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(mclust))
args <- commandArgs(TRUE)
if (length(args) && args[1] == "cost") {
  groups <- function(n, d, outliers, seed = 42) {
    set.seed(seed)
    cl <- sample.int(5, n, TRUE, c(0.3, 0.25, 0.2, 0.15, 0.1))
    mu <- matrix(rnorm(5 * d, sd = 2.5), 5, d)
    x <- matrix(0, n, d)
    for (g in 1:5) {
      i <- which(cl == g)
      R <- chol(rWishart(1, d + 2, diag(d) / (d + 2))[, , 1])
      x[i, ] <- matrix(rnorm(length(i) * d), ncol = d) %*% R + rep(mu[g, ], each = length(i))
    }
    k <- round(outliers * n)
    if (k) x[seq_len(k), ] <- matrix(runif(k * d, -40, 40), k, d)
    x
  }
  full <- length(args) > 1L && args[2] == "full"
  Gs <- if (full) 1:9 else 1:6
  models <- if (full) tv_model_codes else c("VVV", "EEE", "VVI", "VII")
  # iterations and seconds inside the two entries' wrappers
  acct <- new.env()
  reset <- function() { acct$C <- acct$U <- 0L; acct$tC <- acct$tU <- 0 }
  ns <- asNamespace("tavolin")
  for (f in c("tv_loopC", "tv_loopU")) {
    key <- substr(f, 8, 8)
    suppressMessages(trace(f, where = ns, print = FALSE,
      tracer = bquote(assign(.(paste0("t0", key)), proc.time()[["elapsed"]], envir = .(acct))),
      exit = bquote({
        assign(.(key), get(.(key), envir = .(acct)) + returnValue()$iterations, envir = .(acct))
        assign(.(paste0("t", key)), get(.(paste0("t", key)), envir = .(acct)) +
                 proc.time()[["elapsed"]] - get(.(paste0("t0", key)), envir = .(acct)),
               envir = .(acct))
      })))
  }
  best_of_two <- function(contamination, x) {
    runs <- lapply(1:2, function(r) {
      reset(); set.seed(1)
      t0 <- proc.time()[["elapsed"]]
      f <- suppressWarnings(tv_cluster(x, G = Gs, models = models,
                                       contamination = contamination, verbose = FALSE))
      list(s = proc.time()[["elapsed"]] - t0, fit = f, C = acct$C, U = acct$U,
           tC = acct$tC, tU = acct$tU)
    })
    runs[[which.min(vapply(runs, function(r) r$s, 0))]]
  }
  rows <- list()
  for (d in c(5L, 10L)) for (out in c(0, 0.01)) {
    x <- groups(1e4, d, out)
    g <- best_of_two(FALSE, x)
    b <- best_of_two(c(FALSE, TRUE), x)
    # loopC's seconds per iteration against loopU's, in this search
    per_C <- b$tC / max(b$C, 1); per_U <- g$tU / max(g$U, 1)
    rows[[length(rows) + 1L]] <- data.frame(
      d = d, outliers = out, gaussian_s = g$s, both_s = b$s, ratio = b$s / g$s,
      loopU_iter = g$U, loopC_iter = b$C, loopC_s = b$tC, ms_per_iter_C_over_U = per_C / per_U,
      at_1.5 = (b$s - b$tC + b$C * 1.5 * per_U) / g$s,
      selected = paste0(b$fit$model, b$fit$G, if (b$fit$contamination) " cn" else ""),
      not_pursued = sum(b$fit$search$status == "not pursued"),
      cn_cells = sum(b$fit$search$contamination))
  }
  options(width = max(getOption("width"), 150L))
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
  quit(save = "no")
}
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
