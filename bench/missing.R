# Missing values: what fitting them by EM gains over dropping incomplete
# rows or filling them with column means, how the two starts compare, and
# what an EM iteration with holes costs against one on complete data.
#
# 1. Benefit.  On iris (VEV, G = 3), the banknotes (columns 2:7; the cell of
#    their complete-data fit) and simulated data (d = 10, n = 1000, three
#    components, VVV), values are removed completely at random (MCAR) or at
#    random given the first column, which is always observed (MAR: the
#    chance of a hole rises with that column's rank).  For 10, 20 and 30%
#    of the values and each method, over `seeds` draws: the adjusted Rand
#    index of the classification of every row against the complete-data
#    fit, and the parameter errors against it (means: the mean distance of
#    the component means in units of the columns' standard deviations;
#    covariances: the mean relative Frobenius error), components matched
#    by the best permutation.  Complete cases classify their dropped rows
#    from their observed coordinates (predict).
# 2. Starts.  The default start (k-means of the data filled by column means)
#    against memberships from the complete rows' fit evaluated at every row.
# 3. Contaminated components with holes (banknotes and 8 gross outliers, 20%
#    MCAR): recall of the outliers, and the clustering of the clean rows
#    against the complete data's robust fit (the searched cell, the complete
#    fit's cell, and G = 2 against the complete data's VVV fit of G = 2 and
#    against the banknotes' status).
# 4. Speed.  n = 1e4, d = 10, G = 3, VVV, 20% MCAR: seconds per iteration of
#    the EM with holes and of loopU on the complete data, paired runs of 40
#    iterations each.
#
#   TAVOLIN_LIB=.Rlib Rscript bench/missing.R [seeds [parts]]
#   seeds: draws per setting (default 3); parts: some of benefit,cn,speed
#   (default all three; the starts come with the benefit).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
attach_tavolin()
suppressPackageStartupMessages(library(mclust))
args <- commandArgs(TRUE)
nseeds <- if (length(args)) as.integer(args[1]) else 3L
parts <- if (length(args) > 1L) strsplit(args[2], ",")[[1]] else c("benefit", "cn", "speed")

simulate_d10 <- function(n = 1000, seed = 42) {
  set.seed(seed)
  d <- 10; G <- 3
  cl <- sample(G, n, TRUE, prob = c(0.5, 0.3, 0.2))
  mu <- rbind(rep(0, d), c(2.5, rep(0, d - 1)), c(0, 2.5, 2.5, rep(0, d - 3)))
  x <- matrix(0, n, d)
  for (g in 1:G) {
    A <- matrix(rnorm(d * d, sd = 0.3), d) + diag(d)
    S <- crossprod(A) / d * g^0.5
    i <- which(cl == g)
    x[i, ] <- matrix(rnorm(length(i) * d), length(i)) %*% chol(S) + rep(mu[g, ], each = length(i))
  }
  colnames(x) <- paste0("v", 1:d)
  x
}

make_holes <- function(x, share, mech, seed) {
  set.seed(seed)
  n <- nrow(x); d <- ncol(x)
  cols <- 2:d
  k <- round(share * n * d)
  if (mech == "MCAR") {
    cells <- sample(n * length(cols), k)
  } else {
    # the chance of a hole in a row rises with the rank of its first value
    w <- rep(rank(x[, 1]) / n, length(cols))^2
    cells <- sample(n * length(cols), k, prob = w)
  }
  m <- matrix(FALSE, n, length(cols))
  m[cells] <- TRUE
  x[, cols][m] <- NA
  keep <- which(rowSums(!is.na(x)) > 0)
  structure(x[keep, , drop = FALSE], keep = keep)
}

perms <- function(G) {
  if (G == 1) return(matrix(1L))
  q <- perms(G - 1)
  do.call(rbind, lapply(1:G, function(i) cbind(i, q + (q >= i))))
}

# parameter errors of fit f against f0 under the best matching of components
par_error <- function(f, f0, sds) {
  if (is.null(f)) return(c(NA, NA))
  G <- f0$G
  best <- c(Inf, NA)
  P <- perms(G)
  for (r in seq_len(nrow(P))) {
    p <- P[r, ]
    em <- mean(vapply(1:G, function(g)
      sqrt(sum(((f$parameters$mean[, p[g]] - f0$parameters$mean[, g]) / sds)^2)), 0))
    es <- mean(vapply(1:G, function(g)
      norm(f$parameters$sigma[, , p[g]] - f0$parameters$sigma[, , g], "F") /
        norm(f0$parameters$sigma[, , g], "F"), 0))
    if (em < best[1]) best <- c(em, es)
  }
  best
}

fit_cell <- function(x, G, model, ...) {
  set.seed(1)
  tryCatch(suppressWarnings(tv_cluster(x, G = G, models = model, verbose = FALSE, ...)),
           error = function(e) NULL)
}

if ("benefit" %in% parts) {
sets <- list(iris = as.matrix(iris[, 1:4]), banknote = as.matrix(banknote[, 2:7]),
             sim10 = simulate_d10())
rows <- list(); starts <- list()
for (nm in names(sets)) {
  x0 <- sets[[nm]]
  sds <- apply(x0, 2, sd)
  f0 <- if (nm == "iris") fit_cell(x0, 3, "VEV")
        else if (nm == "sim10") fit_cell(x0, 3, "VVV")
        else { set.seed(1); suppressWarnings(tv_cluster(x0, verbose = FALSE)) }
  G <- f0$G; model <- f0$model
  for (mech in c("MCAR", "MAR")) for (share in c(0.1, 0.2, 0.3)) for (s in seq_len(nseeds)) {
    xm <- make_holes(x0, share, mech, 1000 * s + 100 * share)
    keep <- attr(xm, "keep")
    attr(xm, "keep") <- NULL
    ref <- f0$classification[keep]
    em <- fit_cell(xm, G, model, missing = "em")
    cc <- fit_cell(xm[stats::complete.cases(xm), , drop = FALSE], G, model)
    mi <- fit_cell(tavolin:::tv_fill_columns(xm), G, model)
    cls <- list(em = em$classification,
                complete_cases = if (!is.null(cc)) predict(cc, xm),
                mean_imputation = mi$classification)
    fits <- list(em = em, complete_cases = cc, mean_imputation = mi)
    for (m in names(fits)) {
      pe <- par_error(fits[[m]], f0, sds)
      rows[[length(rows) + 1L]] <- data.frame(
        data = nm, mech = mech, share = share, seed = s, method = m,
        ari = if (is.null(cls[[m]])) NA else adjustedRandIndex(cls[[m]], ref),
        mean_err = pe[1], cov_err = pe[2])
    }
    if (!is.null(cc)) {
      # the second start: the complete rows' fit evaluated at every row
      z0 <- predict(cc, xm, type = "posterior")
      alt <- fit_cell(xm, G, model, missing = "em", start = z0)
      starts[[length(starts) + 1L]] <- data.frame(
        data = nm, mech = mech, share = share, seed = s,
        loglik_impute = em$loglik, loglik_complete = if (is.null(alt)) NA else alt$loglik,
        ari_impute = adjustedRandIndex(em$classification, ref),
        ari_complete = if (is.null(alt)) NA else adjustedRandIndex(alt$classification, ref))
    }
  }
}
res <- do.call(rbind, rows)
agg <- aggregate(cbind(ari, mean_err, cov_err) ~ data + mech + share + method, res,
                 mean, na.action = na.pass)
options(width = 160)
cat("\nBenefit (means over", nseeds, "draws; ARI against the complete-data fit, higher is better;",
    "errors lower is better)\n")
wide <- reshape(agg, idvar = c("data", "mech", "share"), timevar = "method", direction = "wide")
wide <- wide[order(wide$data, wide$mech, wide$share), ]
print(wide, digits = 3, row.names = FALSE)
best <- with(wide, ari.em >= pmax(ari.complete_cases, ari.mean_imputation, na.rm = TRUE) &
                   share >= 0.2)
cat(sprintf("EM best by ARI at 20%% and 30%%: %d of %d settings\n", sum(best),
            sum(wide$share >= 0.2)))
bestp <- with(wide, mean_err.em <= pmin(mean_err.complete_cases, mean_err.mean_imputation,
                                        na.rm = TRUE) & share >= 0.2)
cat(sprintf("EM best by mean error at 20%% and 30%%: %d of %d settings\n", sum(bestp),
            sum(wide$share >= 0.2)))

st <- do.call(rbind, starts)
cat("\nStarts: column-mean imputation (default) against the complete rows' fit\n")
print(aggregate(cbind(loglik_impute, loglik_complete, ari_impute, ari_complete) ~ data + share,
                st, mean), digits = 5, row.names = FALSE)
cat(sprintf("imputation start at least as high a log-likelihood in %d of %d fits\n",
            sum(st$loglik_impute >= st$loglik_complete - 1e-6, na.rm = TRUE),
            sum(!is.na(st$loglik_complete))))
}

# 3. contaminated components with holes: the banknotes with 8 gross outliers
# (10 to 50 standard deviations out in every variable) and 20% of the
# values removed at random; the complete data's robust search against the
# one with holes.
far <- function(x0, k, lo, hi) {
  sds <- apply(x0, 2, sd); ctr <- colMeans(x0)
  t(replicate(k, ctr + sample(c(-1, 1), ncol(x0), TRUE) * runif(ncol(x0), lo, hi) * sds))
}
if ("cn" %in% parts) {
x0 <- as.matrix(banknote[, 2:7]); n0 <- nrow(x0)
cn <- list()
for (s in seq_len(max(nseeds, 5L))) {
  set.seed(s)
  x <- rbind(x0, far(x0, 8, 10, 50))
  gross <- n0 + 1:8
  rob <- fit_cell(x, 1:9, tv_model_codes, contamination = TRUE)
  set.seed(500 + s)
  xm <- x
  xm[sample(length(x), round(0.2 * length(x)))] <- NA
  keep <- which(rowSums(!is.na(xm)) > 0)
  xm <- xm[keep, ]
  f <- fit_cell(xm, 1:9, tv_model_codes, contamination = TRUE, missing = "em")
  same <- fit_cell(xm, rob$G, rob$model, contamination = TRUE, missing = "em")
  two <- fit_cell(xm, 2, "VVV", contamination = TRUE, missing = "em")
  rob2 <- fit_cell(x, 2, "VVV", contamination = TRUE)
  clean <- keep <= n0
  ari <- function(fit, ref) if (is.null(fit)) NA else adjustedRandIndex(fit$classification[clean], ref)
  recall <- function(fit) if (is.null(fit)) NA else mean(gross %in% keep[fit$outlier])
  cn[[s]] <- data.frame(
    seed = s, complete_fit = paste0(rob$model, rob$G), holes_fit = paste0(f$model, f$G),
    recall = recall(f), flagged = sum(f$outlier), false_flags = sum(f$outlier[clean]),
    ari = ari(f, rob$classification[keep[clean]]),
    ari_same_cell = ari(same, rob$classification[keep[clean]]),
    recall_same_cell = recall(same),
    ari_G2 = ari(two, rob2$classification[keep[clean]]),
    ari_G2_status = ari(two, banknote$Status[keep[clean]]), recall_G2 = recall(two))
}
cat("\nContaminated components, banknotes + 8 gross outliers, 20% MCAR (ARI of the clean rows)\n")
cn <- do.call(rbind, cn)
print(cn, digits = 3, row.names = FALSE)
cat(sprintf(paste0("ARI >= 0.9 against the complete data's selected fit in %d of %d draws ",
                   "(median %.3f); against its fit of the cell selected with holes in %d ",
                   "(median %.3f); recall 1 in %d\n"),
            sum(cn$ari >= 0.9), nrow(cn), stats::median(cn$ari),
            sum(cn$ari_same_cell >= 0.9, na.rm = TRUE), stats::median(cn$ari_same_cell, na.rm = TRUE),
            sum(cn$recall == 1)))
}

# 4. speed
if ("speed" %in% parts) {
set.seed(7)
n <- 1e4; d <- 10; G <- 3
x <- simulate_d10(n, 7)
xm <- x
xm[sample(length(x), 0.2 * length(x))] <- NA
keep <- rowSums(!is.na(xm)) > 0
xm <- xm[keep, ]
xc <- x[keep, ]
sc <- tavolin:::tv_standardise(xc); scm <- tavolin:::tv_standardise_observed(xm)
z0 <- tavolin:::tv_hard_z(kmeans(sc$x, G, nstart = 2)$cluster, G)
ctl <- tv_control()
it <- 40L
tm <- matrix(NA, 3, 2, dimnames = list(NULL, c("complete", "missing")))
for (r in 1:3) {
  tm[r, 1] <- system.time(a <- tavolin:::tv_loopU(sc$x, z0, "VVV", integer(nrow(xc)), it, 0,
                                                  ctl))[["elapsed"]] / a$iterations
  tm[r, 2] <- system.time(b <- tavolin:::tv_loopU_missing(scm$x, z0, "VVV", integer(nrow(xm)),
                                                          it, 0, ctl))[["elapsed"]] / b$iterations
}
cat(sprintf("\nSpeed, n = %d, d = %d, G = %d, VVV, 20%% MCAR (%d patterns): %.2f ms per iteration complete, %.2f ms with holes, ratio %.2f\n",
            nrow(xm), d, G, nrow(unique(is.na(xm))), 1e3 * median(tm[, 1]),
            1e3 * median(tm[, 2]), median(tm[, 2]) / median(tm[, 1])))
}
