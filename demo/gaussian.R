# tavolin demo: a three-component Gaussian mixture ("VVV") fitted to the four
# measurements of R's iris flowers by loopU, from a k-means start.
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(tavolin)

X <- as.matrix(iris[, 1:4])
n <- nrow(X); d <- ncol(X); G <- 3L
set.seed(2024)
start <- kmeans(X, G, nstart = 10)$cluster
z <- matrix(0, n, G)
z[cbind(seq_len(n), start)] <- 1

cat("Gaussian mixture, model \"VVV\", G = 3, on iris[, 1:4] (EM progress: one * per iteration)\n")
fit <- .C("loopU", n, d, G, z = as.double(z), sigma = double(G * d * d),
          invsigma = double(G * d * d), mu = double(G * d), 1e-10, 1000L, as.double(X),
          integer(n), "VVV", 1000L, 1e-8, pi = double(G), iter = 0L, llik = 0,
          loglik = 0, cls = integer(n), PACKAGE = "tavolin")
cat("\n\n")
cat(sprintf("EM iterations:    %d\n", fit$iter))
cat(sprintf("log-likelihood:   %.6f\n", fit$loglik))
cat("mixing proportions:", sprintf("%.4f", fit$pi), "\n")
cat("component means (rows: components):\n")
print(round(matrix(fit$mu, G, d, dimnames = list(1:G, colnames(X))), 3))
cat("\nClassification against the species:\n")
print(table(component = fit$cls, species = iris$Species))
