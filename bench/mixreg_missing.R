# Mixtures of regressions with missing values: what fitting them by EM
# (missing = "em") gains over dropping incomplete rows or filling them with
# column means, and what an EM iteration with holes costs.
#
# 1. Benefit.  Simulated data (n = 600, three regimes, three correlated
#    modelled covariates, one response) and MASS's Boston (medv ~ lstat + rm,
#    G = 2), both with the VVV structure.  Values of the covariates and the
#    response are removed completely at random (MCAR) or at random given the
#    first covariate, which is always observed (MAR: the chance of a hole
#    rises with its rank).  For 10, 20 and 30% of the values and each
#    method, over `seeds` draws: the adjusted Rand index of the
#    classification of every row against the complete-data fit, and the
#    mean absolute error of the regression coefficients against it
#    (components matched by the best permutation).  Complete cases classify
#    their dropped rows from their observed values under the fit.
# 2. Speed.  n = 1e4, p = 4 and p = 9 (d = 10 with the response), G = 3,
#    VVV, 20% of the covariates MCAR: seconds per iteration of the EM with
#    holes, and of the same EM and of loopC on the complete data, paired in
#    one process.
#
#   TAVOLIN_LIB=.Rlib Rscript bench/mixreg_missing.R [seeds [parts]]
#   seeds: draws per setting (default 3); parts: benefit,speed (default both)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(mclust))
args <- commandArgs(TRUE)
nseeds <- if (length(args)) as.integer(args[1]) else 3L
parts <- if (length(args) > 1L) strsplit(args[2], ",")[[1]] else c("benefit", "speed")
ns <- asNamespace("tavolin")

regimes <- function(n = 600, p = 3, seed = 42) {
  set.seed(seed)
  g <- sample(3, n, TRUE)
  centre <- rbind(c(0, 0, 0, 0), c(4, 1, -2, 1), c(-3, 4, 2, -1))[, seq_len(p), drop = FALSE]
  x <- centre[g, , drop = FALSE] + matrix(rnorm(n * p), n) %*% chol(0.5 ^ abs(outer(1:p, 1:p, "-")))
  b <- rbind(c(1, 2, -1, 0.5, 0), c(8, -1, 1, 0, 1), c(-4, 0.5, 0, 1, -1))[, seq_len(p + 1L)]
  y <- rowSums(cbind(1, x) * b[g, ]) + rnorm(n, sd = 0.7)
  d <- data.frame(y, x)
  names(d) <- c("y", paste0("x", seq_len(p)))
  d
}

# `share` of the values of every column but the first covariate removed,
# completely at random or with a chance rising with that covariate's rank.
punch <- function(d, share, how, keep = 2L) {
  cols <- setdiff(seq_along(d), keep)
  n <- nrow(d)
  k <- round(share * n * length(d) / length(cols))
  for (j in cols) {
    pr <- if (how == "MCAR") NULL else rank(d[[keep]]) / n
    d[[j]][sample.int(n, min(k, n - 1L), prob = pr)] <- NA
  }
  d[rowSums(!is.na(d)) > 1L, , drop = FALSE]
}

coef_error <- function(fit, ref) {
  G <- ref$G
  perms <- if (G == 2L) list(1:2, 2:1) else
    as.list(as.data.frame(t(expand.grid(rep(list(seq_len(G)), G)))))
  perms <- Filter(function(p) length(unique(p)) == G, perms)
  min(vapply(perms, function(p) mean(abs(fit$coefficients[, , p, drop = FALSE] - ref$coefficients)), 0))
}

# Every row's classification under a fit's parameters from its observed values.
classify_all <- function(fit, d, f) {
  mf <- model.frame(f, d, na.action = na.pass)
  X <- model.matrix(f, mf)[, -1L, drop = FALSE]
  y <- as.matrix(model.response(mf))
  des <- list(holes = ns$tv_mixreg_holes(X, y))
  max.col(ns$tv_mixreg_hole_posterior(des, fit$parameters, NULL)$z, ties.method = "first")
}

benefit <- function() {
  sets <- list(sim = list(d = regimes(), f = y ~ x1 + x2 + x3, G = 3L),
               Boston = list(d = MASS::Boston[c("medv", "lstat", "rm")], f = medv ~ lstat + rm,
                             G = 2L))
  rows <- list()
  for (nm in names(sets)) {
    s <- sets[[nm]]
    set.seed(1)
    ref <- tv_mixreg(s$f, s$d, G = s$G, models = "VVV", verbose = FALSE)
    for (how in c("MCAR", "MAR")) for (share in c(0.1, 0.2, 0.3)) for (seed in seq_len(nseeds)) {
      set.seed(100 * seed + round(100 * share))
      dm <- punch(s$d, share, how)
      keep <- as.integer(rownames(dm))
      fits <- list(
        em = tryCatch(tv_mixreg(s$f, dm, G = s$G, models = "VVV", missing = "em",
                                verbose = FALSE), error = function(e) NULL),
        complete = tryCatch(suppressMessages(tv_mixreg(s$f, dm, G = s$G, models = "VVV",
                                                       missing = "omit", verbose = FALSE)),
                            error = function(e) NULL),
        mean = tryCatch(tv_mixreg(s$f, ns$tv_fill_columns(as.matrix(dm)) |> as.data.frame(),
                                  G = s$G, models = "VVV", verbose = FALSE),
                        error = function(e) NULL))
      for (m in names(fits)) {
        f <- fits[[m]]
        ari <- if (is.null(f)) NA else
          adjustedRandIndex(classify_all(f, dm, s$f), ref$classification[keep])
        rows[[length(rows) + 1L]] <- data.frame(
          data = nm, missing = how, share = share, seed = seed, method = m, ARI = ari,
          coef_error = if (is.null(f)) NA else coef_error(f, ref))
      }
    }
  }
  r <- do.call(rbind, rows)
  agg <- aggregate(cbind(ARI, coef_error) ~ data + missing + share + method, r, mean)
  agg <- agg[order(agg$data, agg$missing, agg$share, agg$method), ]
  cat("\nBenefit (mean over", nseeds, "draws; ARI against the complete-data fit, higher",
      "better; coefficient error, lower better)\n")
  print(agg, row.names = FALSE, digits = 3)
  best <- do.call(rbind, lapply(split(agg, agg[c("data", "missing", "share")], drop = TRUE),
                                function(a) data.frame(a[1L, 1:3],
                                                       best_ARI = a$method[which.max(a$ARI)],
                                                       best_coef = a$method[which.min(a$coef_error)])))
  print(best, row.names = FALSE)
}

speed <- function() {
  rows <- list()
  for (p in c(4L, 9L)) {
    d <- regimes(n = 1e4, p = min(p, 4L), seed = 7)
    X <- as.matrix(d[-1]); y <- as.matrix(d[1])
    # more covariates: noise columns correlated with the first
    if (p > ncol(X)) {
      set.seed(8)
      extra <- X[, 1] + matrix(rnorm(nrow(X) * (p - ncol(X))), nrow(X))
      colnames(extra) <- paste0("x", ncol(X) + seq_len(ncol(extra)))
      X <- cbind(X, extra)
    }
    Xm <- X
    Xm[sample(length(Xm), 0.2 * length(Xm))] <- NA
    Xm[rowSums(!is.na(Xm)) == 0L, 1L] <- X[rowSums(!is.na(Xm)) == 0L, 1L]
    set.seed(3)
    z <- matrix(rexp(nrow(X) * 3), ncol = 3)
    z <- z / rowSums(z)
    it <- 40L
    ctl <- tv_control()
    w <- rep(1, nrow(X))
    holes <- ns$tv_mixreg_holes(Xm, y)
    full <- ns$tv_mixreg_holes(X, y)
    t_holes <- t_full <- t_loopC <- numeric(0)
    for (rep in 1:3) {
      t_holes <- c(t_holes, system.time(ns$tv_mixreg_hole_em(holes, z, "VVV", NULL, w, ctl, 0,
                                                             it))[["elapsed"]])
      t_full <- c(t_full, system.time(ns$tv_mixreg_hole_em(full, z, "VVV", NULL, w, ctl, 0,
                                                           it))[["elapsed"]])
      t_loopC <- c(t_loopC, system.time(tv_cn_fit(X, y, z = z, model = "VVV", itmax = it,
                                                  eps = 0, quiet = TRUE))[["elapsed"]])
    }
    sec <- c(median(t_holes), median(t_full), median(t_loopC)) / it
    rows[[length(rows) + 1L]] <- data.frame(
      p = p, run = c("EM with holes", "same EM, complete data", "loopC, complete data"),
      seconds = sec, ratio_to_loopC = sec / sec[3L],
      patterns = c(length(holes$runs), 1L, 1L))
  }
  cat("\nSpeed: n = 1e4, q = 1, G = 3, VVV, 20% of the covariates missing; seconds per",
      "iteration (median of 3 runs of 40 iterations)\n")
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
}

if ("benefit" %in% parts) benefit()
if ("speed" %in% parts) speed()
