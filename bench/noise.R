# A uniform noise component: tv_cluster(x, noise = c(FALSE, TRUE)) against
# Mclust's fit with a noise term started from the same guess of the noise
# rows (tavolin's nearest-neighbour guess), on mclust's chevron (754 of its
# 1104 rows noise; columns x, y) and on the banknotes (columns 2:7) with 10%
# uniform noise added over their bounding box.  Per data set and seed: the
# selected cells, BIC in mclust's sign (2 loglik - df log n, larger better),
# recall and precision of the noise rows, and seconds (tavolin's search with
# and without the plain cells, Mclust's noise fit; both over G = 1:9 and
# every structure each package has).
#
#   TAVOLIN_LIB=.Rlib Rscript bench/noise.R [seeds]   (e.g. 1:5)
#
# With a second argument "combined": contaminated components beside the
# background, on the banknotes with 8 gross outliers (10 to 50 standard
# deviations out in every variable) and 20 uniform rows (10%), drawn over
# the banknotes' own box ("bulk") or over the box of the banknotes and the
# outliers ("full").  Per design and seed: the kind of cell the search of
# all four kinds selects, the recall of the outliers and of the uniform
# rows among the flagged rows (fit$outlier: noise rows and bad points), the
# precision of the flags, and seconds against the searches of two kinds
# (contamination only, noise only).
#
#   TAVOLIN_LIB=.Rlib Rscript bench/noise.R 1:10 combined
#
# With "prior": the noise cells under the conjugate prior.  First ms per
# iteration of the noise EM at n = 1e4, d = 10, G = 5 (simulate_groups with
# 10% uniform rows over their box; the same start, eps = 0, paired runs in
# this process), without the prior and under it; then tv_cluster(x, noise =
# c(FALSE, TRUE), prior = tv_prior()) against Mclust(x, prior =
# priorControl()) with a noise term from the same guess, on the data sets
# above: selected cells, BIC in mclust's sign, recall and precision of the
# noise rows, seconds.
#
#   TAVOLIN_LIB=.Rlib Rscript bench/noise.R 1:3 prior
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(mclust))
args <- commandArgs(TRUE)
seeds <- if (!length(args)) 1:3 else eval(parse(text = args[1]))

data(chevron, package = "mclust")
data(banknote, package = "mclust")
sets <- list(
  chevron = function(s) list(x = as.matrix(chevron[, c("x", "y")]),
                             noise = chevron[, 1] == "noise"),
  banknote = function(s) {
    x0 <- as.matrix(banknote[, 2:7])
    set.seed(s)
    k <- round(0.1 * nrow(x0))
    lo <- apply(x0, 2, min); hi <- apply(x0, 2, max)
    u <- sapply(seq_len(ncol(x0)), function(j) runif(k, lo[j], hi[j]))
    colnames(u) <- colnames(x0)
    list(x = rbind(x0, u), noise = rep(c(FALSE, TRUE), c(nrow(x0), k)))
  })

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- expr
  list(value = v, seconds = proc.time()[["elapsed"]] - t0)
}
rp <- function(flag, truth) c(recall = mean(flag[truth]),
                              precision = if (any(flag)) mean(truth[flag]) else NA)
# One row of the comparison of tavolin's search (timed, a) with Mclust's
# (m) on the data set d: the selected cells, BIC in mclust's sign, recall
# and precision of the noise rows, seconds.
versus <- function(nm, s, d, a, m) {
  f <- a$value; mm <- m$value
  qa <- rp(f$classification == 0L, d$noise)
  qm <- rp(mm$classification == 0L, d$noise)
  data.frame(
    data = nm, seed = s,
    tavolin = paste0(f$model, f$G, if (!is.null(f$parameters$noise)) "+noise"),
    mclust = paste0(mm$modelName, mm$G, if (!is.null(mm$hypvol)) "+noise"),
    bic_tavolin = -f$bic, bic_mclust = mm$bic,
    recall = qa[["recall"]], precision = qa[["precision"]],
    recall_mclust = qm[["recall"]], precision_mclust = qm[["precision"]],
    s_search = a$seconds, s_mclust = m$seconds)
}

if (identical(args[2], "combined")) {
  x0 <- as.matrix(banknote[, 2:7])
  sds <- apply(x0, 2, sd); ctr <- colMeans(x0)
  kind <- function(f) paste0(if (isTRUE(f$contamination)) "cn" else "gauss",
                             if (!is.null(f$parameters$noise)) "+noise", " ", f$model, f$G)
  rows <- list()
  for (design in c("bulk", "full")) for (s in seeds) {
    set.seed(s)
    far <- t(replicate(8, ctr + sample(c(-1, 1), 6, TRUE) * runif(6, 10, 50) * sds))
    box <- if (design == "bulk") x0 else rbind(x0, far)
    u <- sapply(1:6, function(j) runif(20, min(box[, j]), max(box[, j])))
    x <- rbind(x0, far, u)
    truth <- rep(c(FALSE, TRUE, TRUE), c(200, 8, 20))
    set.seed(s)
    a <- timed(suppressWarnings(tv_cluster(x, contamination = c(FALSE, TRUE),
                                           noise = c(FALSE, TRUE), verbose = FALSE)))
    set.seed(s)
    b <- timed(suppressWarnings(tv_cluster(x, contamination = c(FALSE, TRUE), verbose = FALSE)))
    set.seed(s)
    g <- timed(suppressWarnings(tv_cluster(x, noise = c(FALSE, TRUE), verbose = FALSE)))
    flag <- function(f) if (is.null(f$outlier)) rep(FALSE, nrow(x)) else as.logical(f$outlier)
    q <- function(f) c(outliers = mean(flag(f)[201:208]), uniform = mean(flag(f)[209:228]),
                       precision = if (any(flag(f))) mean(truth[flag(f)]) else NA)
    rows[[length(rows) + 1L]] <- data.frame(
      design = design, seed = s, selected = kind(a$value),
      t(q(a$value)), cn_only = kind(b$value), t(stats::setNames(q(b$value), c("cn_out", "cn_unif", "cn_prec"))),
      noise_only = kind(g$value), t(stats::setNames(q(g$value), c("nz_out", "nz_unif", "nz_prec"))),
      s_all = a$seconds, s_cn = b$seconds, s_noise = g$seconds)
  }
  out <- do.call(rbind, rows)
  options(width = max(getOption("width"), 200L))
  print(out, digits = 3, row.names = FALSE)
  quit(save = "no")
}

if (identical(args[2], "prior")) {
  set.seed(1)
  x0 <- simulate_groups(1e4)
  u <- apply(x0, 2, function(v) runif(1e3, min(v), max(v)))
  x <- rbind(x0, u)
  n <- nrow(x); G <- 5L
  sc <- tavolin:::tv_standardise(x)
  xs <- sc$x
  set.seed(1)
  z0 <- cbind(diag(G)[stats::kmeans(xs, G, nstart = 1)$cluster, ] * rep(c(1, 0), c(1e4, 1e3)),
              rep(c(0, 1), c(1e4, 1e3)))
  logbg <- -sum(log(apply(xs, 2, function(v) diff(range(v)))))
  plain <- tv_control()
  ctl <- plain
  ctl$weighting <- tavolin:::tv_weighting(NULL, tv_prior(), xs, G, sc)
  its <- 30L
  per_it <- function(c) {
    t <- timed(tavolin:::tv_noise_em(xs, z0, m, integer(n), its, 0, logbg, c))
    1e3 * t$seconds / t$value$iterations
  }
  rows <- list()
  for (m in c("VII", "VVI", "EEE", "EVV", "VVV")) {
    a <- b <- numeric(0)
    for (r in 1:3) { a <- c(a, per_it(plain)); b <- c(b, per_it(ctl)) }
    rows[[length(rows) + 1L]] <- data.frame(model = m, ms_noise = median(a),
                                            ms_prior = median(b), ratio = median(b / a))
  }
  cat("ms per iteration, n = 11000 (1000 uniform), d = 10, G = 5\n")
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
  rows <- list()
  for (nm in names(sets)) for (s in seeds) {
    d <- sets[[nm]](s)
    set.seed(s)
    a <- timed(suppressWarnings(tv_cluster(d$x, noise = c(FALSE, TRUE), prior = tv_prior(),
                                           verbose = FALSE)))
    guess <- tavolin:::tv_noise_guess(tavolin:::tv_standardise(d$x)$x)
    m <- timed(Mclust(d$x, prior = priorControl(), initialization = list(noise = guess),
                      verbose = FALSE))
    rows[[length(rows) + 1L]] <- versus(nm, s, d, a, m)
  }
  options(width = max(getOption("width"), 180L))
  print(do.call(rbind, rows), digits = 4, row.names = FALSE)
  quit(save = "no")
}

rows <- list()
for (nm in names(sets)) for (s in seeds) {
  d <- sets[[nm]](s)
  set.seed(s)
  a <- timed(suppressWarnings(tv_cluster(d$x, noise = c(FALSE, TRUE), verbose = FALSE)))
  set.seed(s)
  b <- timed(suppressWarnings(tv_cluster(d$x, noise = TRUE, verbose = FALSE)))
  set.seed(s)
  guess <- tavolin:::tv_noise_guess(tavolin:::tv_standardise(d$x)$x)
  m <- timed(Mclust(d$x, initialization = list(noise = guess), verbose = FALSE))
  rows[[length(rows) + 1L]] <- cbind(
    versus(nm, s, d, a, m), guess_recall = rp(guess, d$noise)[["recall"]],
    s_noise_only = b$seconds, ratio = a$seconds / m$seconds,
    ratio_noise_only = b$seconds / m$seconds)
}
out <- do.call(rbind, rows)
options(width = max(getOption("width"), 180L))
print(out, digits = 4, row.names = FALSE)
cat(sprintf("BIC at least mclust's in %d of %d; recall >= 0.95 and precision >= 0.9 in %d of %d\n",
            sum(out$bic_tavolin >= out$bic_mclust - 1e-6), nrow(out),
            sum(out$recall >= 0.95 & out$precision >= 0.9), nrow(out)))
