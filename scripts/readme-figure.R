# Draws the README's figure, the classification of iris by tv_cluster(), into
# man/figures/README-classification.png.  Run from the repository's root after
# `make install`: `make figures` or `Rscript scripts/readme-figure.R`.
lib <- Sys.getenv("TAVOLIN_LIB", ".Rlib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
library(tavolin)

set.seed(1)
fit <- tv_cluster(iris[, 1:4], verbose = FALSE)
dir.create(file.path("man", "figures"), showWarnings = FALSE, recursive = TRUE)
file <- file.path("man", "figures", "README-classification.png")
if (capabilities("cairo")) {
  grDevices::png(file, width = 900, height = 780, res = 110, type = "cairo")
} else {
  grDevices::png(file, width = 900, height = 780, res = 110)
}
plot(fit, what = "classification",
     main = sprintf("iris: %d components, %s, chosen by BIC", fit$G, fit$model))
invisible(grDevices::dev.off())
cat("wrote", file, "\n")
