# Every plot kind on real data, as PNG files in build/gallery/: iris (model
# selection), the Swiss banknotes with six gross outliers (contaminated
# components), Old Faithful (a mixture of regressions, clean and with three
# outlying responses) and its bootstrap replicates, chevron (a uniform noise
# component), iris with holes (missing values by EM), a one-variable fit, and
# the patent counts (a mixture of Poisson regressions).  Run by `make gallery`.
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressMessages(library(tavolin))
out <- file.path("build", "gallery")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
png_of <- function(name, expr, width = 1000, height = 900) {
  grDevices::png(file.path(out, paste0(name, ".png")), width = width, height = height,
                 res = 110, type = "cairo")
  on.exit(grDevices::dev.off())
  force(expr)
  invisible()
}

set.seed(1)
iris_fit <- tv_cluster(iris[, 1:4], verbose = FALSE)
for (w in c("criterion", "classification", "uncertainty", "density"))
  png_of(paste0("iris-", w), plot(iris_fit, what = w))

bank <- as.matrix(mclust::banknote[, -1])
set.seed(3)
sds <- apply(bank, 2, sd)
far <- t(replicate(6, colMeans(bank) + sample(c(-1, 1), 6, TRUE) * runif(6, 10, 50) * sds))
bank <- rbind(bank, far)
rownames(bank) <- c(seq_len(200), paste0("out", 1:6))
bank_fit <- tv_cluster(bank, G = 1:4, contamination = c(FALSE, TRUE), verbose = FALSE)
for (w in c("criterion", "classification", "uncertainty", "density", "outliers"))
  png_of(paste0("banknote-", w), plot(bank_fit, what = w))
png_of("banknote-classification-zoom", plot(bank_fit, what = "classification", zoom = TRUE))

set.seed(4)
reg <- tv_mixreg(waiting ~ eruptions, faithful, G = 1:3, verbose = FALSE)
for (w in c("regression", "residuals", "criterion", "classification"))
  png_of(paste0("faithful-", w), plot(reg, what = w))
geyser <- faithful
geyser$waiting[c(10, 100, 200)] <- geyser$waiting[c(10, 100, 200)] + c(40, -45, 35)
robust <- tv_mixreg(waiting ~ eruptions, geyser, G = 2,
                    contamination = c("none", "y", "both"), verbose = FALSE)
for (w in c("regression", "residuals", "outliers"))
  png_of(paste0("faithful-outlying-", w), plot(robust, what = w))
png_of("faithful-bootstrap", plot(tv_bootstrap(reg, B = 50)))
chevron <- mclust::chevron
set.seed(6)
noise_fit <- tv_cluster(chevron[, c("x", "y")], G = 1:4, noise = c(FALSE, TRUE), verbose = FALSE)
for (w in c("criterion", "classification", "uncertainty", "density"))
  png_of(paste0("chevron-noise-", w), plot(noise_fit, what = w))

holed <- as.matrix(iris[, 1:4])
set.seed(7)
holed[sample(length(holed), 60)] <- NA
holed_fit <- tv_cluster(holed, G = 1:4, missing = "em", verbose = FALSE)
for (w in c("criterion", "classification", "uncertainty"))
  png_of(paste0("iris-missing-", w), plot(holed_fit, what = w))

set.seed(8)
wait_fit <- tv_cluster(faithful$waiting, G = 1:4, verbose = FALSE)
for (w in c("criterion", "classification", "uncertainty", "density"))
  png_of(paste0("waiting-", w), plot(wait_fit, what = w))

if (requireNamespace("flexmix", quietly = TRUE)) {
  e <- new.env(); utils::data("patent", package = "flexmix", envir = e); patent <- e$patent
  set.seed(9)
  pat <- tv_mixreg(Patents ~ lgRD, patent, G = 1:3, covariates = "fixed",
                   family = poisson(), verbose = FALSE)
  for (w in c("regression", "residuals", "criterion"))
    png_of(paste0("patent-poisson-", w), plot(pat, what = w))
}
cat("plots in", out, ":", length(list.files(out, "[.]png$")), "files\n")
