# tavolin demo: model-based clustering in one call.  Iris with model
# selection over the default grid, then the Swiss banknotes with a few gross
# outliers added, where contaminated-normal components absorb and flag them;
# chevron's uniform noise beside the normal components; iris with holes.
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(tavolin)

cat("== Iris: tv_cluster over 1 to 9 components and the fourteen structures ==\n\n")
set.seed(1)
fit <- tv_cluster(iris[, 1:4], verbose = FALSE)
print(fit)
cat("\nThe best cells of the search (BIC: smaller is better):\n")
s <- fit$search
print(head(s[order(s$bic), c("G", "model", "loglik", "df", "bic", "icl", "iterations", "status")], 5),
      row.names = FALSE)
cat("\nClusters against the species:\n")
print(table(cluster = fit$classification, species = iris$Species))

cat("\n== Swiss banknotes with eight gross outliers (10 to 50 standard deviations out) ==\n\n")
banknote <- if (requireNamespace("mclust", quietly = TRUE)) {
  e <- new.env(); utils::data("banknote", package = "mclust", envir = e); e$banknote
} else NULL
if (is.null(banknote)) {
  cat("(the banknote data come with the mclust package, which is not installed)\n")
} else {
  x0 <- as.matrix(banknote[, -1])
  set.seed(7)
  sds <- apply(x0, 2, sd); ctr <- colMeans(x0)
  gross <- t(replicate(8, ctr + sample(c(-1, 1), 6, TRUE) * runif(6, 10, 50) * sds))
  x <- rbind(x0, gross)
  set.seed(1)
  gauss <- suppressWarnings(tv_cluster(x, G = 1:4, verbose = FALSE))
  cat("Normal components only:\n")
  print(gauss)
  set.seed(1)
  rob <- suppressWarnings(tv_cluster(x, G = 1:4, contamination = c(FALSE, TRUE), verbose = FALSE))
  cat("\nNormal and contaminated-normal components compared by BIC:\n")
  print(rob)
  cat("\nRows flagged as bad points (the added outliers are rows 201 to 208):\n")
  print(which(rob$outlier))
  cat("\nClusters of the 200 banknotes against their status:\n")
  print(table(cluster = rob$classification[1:200], status = banknote$Status))
}

cat("\n== Chevron: a chevron of points in a square of uniform noise ==\n\n")
if (!requireNamespace("mclust", quietly = TRUE)) {
  cat("(the chevron data come with the mclust package, which is not installed)\n")
} else {
  e <- new.env(); utils::data("chevron", package = "mclust", envir = e)
  chevron <- e$chevron
  set.seed(1)
  ch <- tv_cluster(chevron[, c("x", "y")], G = 1:4, noise = c(FALSE, TRUE), verbose = FALSE)
  print(ch)
  cat("\nRows classified as noise (classification 0) against the data's own labels:\n")
  print(table(noise = ch$classification == 0, truth = chevron$class == "noise"))
}

cat("\n== Iris with 60 of its 600 values missing, fitted by EM over the observed values ==\n\n")
holed <- as.matrix(iris[, 1:4])
set.seed(2)
holes <- sample(length(holed), 60)
holed[holes] <- NA
fm <- tv_cluster(holed, G = 3, models = "VEV", missing = "em", verbose = FALSE)
print(fm)
cat("\nClusters against the species:\n")
print(table(cluster = fm$classification, species = iris$Species))
filled <- tv_impute(fm)
cat("\nThe holes filled by tv_impute (conditional means) against the true values:\n")
print(round(head(cbind(filled = filled[holes], true = as.matrix(iris[, 1:4])[holes]), 8), 2))
cat("correlation over the 60 holes:", round(cor(filled[holes], as.matrix(iris[, 1:4])[holes]), 3), "\n")
