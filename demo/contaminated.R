# tavolin demo: a mixture of two contaminated-normal regressions fitted by
# loopC to the Swiss banknotes (mclust's banknote): the diagonal regressed on
# the five other measurements, the covariates modelled ("VVV") and both the
# covariates and the regression errors contaminated.
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(tavolin)

if (!requireNamespace("mclust", quietly = TRUE)) {
  cat("The contaminated demo needs mclust's banknote data; mclust is not installed.\n")
} else {
  data("banknote", package = "mclust", envir = environment())
  x <- as.matrix(banknote[, c("Length", "Left", "Right", "Bottom", "Top")])
  y <- as.matrix(banknote[, "Diagonal", drop = FALSE])
  n <- nrow(x); p <- ncol(x); q <- ncol(y); G <- 2L
  set.seed(2024)
  start <- kmeans(scale(cbind(x, y)), G, nstart = 10)$cluster
  z <- matrix(0, n, G)
  z[cbind(seq_len(n), start)] <- 1

  cat("Mixture of contaminated-normal regressions, G = 2, on mclust's banknote:\n")
  cat("Diagonal ~ Length + Left + Right + Bottom + Top; covariates \"VVV\".\n")
  cat("(ECM progress: one * per iteration)\n")
  fit <- .C("loopC", n, p, q, G, z = as.double(z), sigma = double(G * p * p),
            invsigma = double(G * p * p), mu = double(G * p), 1e-10, 1000L,
            as.double(x), as.double(y), integer(n), "VVV", 1000L, 1e-8,
            pi = double(G), iter = 0L, llik = 0, llikX = 0, cls = integer(n),
            vX = rep(0.95, n * G), vY = rep(0.95, n * G), etaX = rep(2, G),
            alphaX = rep(0.95, G), 0, rep(0.5, G), alphaY = rep(0.95, G), 0,
            rep(0.5, G), etaY = rep(2, G), sigmaY = double(G * q * q),
            invsigmaY = double(G * q * q), fitted = double(n * q * G), 0,
            1L, 1L, 1L, B = double(G * (p + 1) * q), PACKAGE = "tavolin")
  cat("\n\n")
  cat(sprintf("ECM iterations:            %d\n", fit$iter))
  cat(sprintf("log-likelihood:            %.4f\n", fit$llik))
  cat(sprintf("covariate log-likelihood:  %.4f\n", fit$llikX))

  comp <- paste("component", 1:G)
  cat("\nPer component:\n")
  print(round(rbind(`mixing proportion` = fit$pi,
                    `alpha (covariates)` = fit$alphaX, `eta (covariates)` = fit$etaX,
                    `alpha (responses)` = fit$alphaY, `eta (responses)` = fit$etaY,
                    `error sd` = sqrt(fit$sigmaY)), 4) |>
          `colnames<-`(comp))
  cat("(eta at its floor 1.01: no inflated points found in that part)\n")
  cat("\nCovariate means:\n")
  print(round(matrix(fit$mu, G, p, dimnames = list(comp, colnames(x))), 3))
  cat("\nRegression coefficients of Diagonal:\n")
  print(round(matrix(fit$B, p + 1, G, dimnames = list(c("(Intercept)", colnames(x)), comp)), 4))

  cat("\nClassification against the known status:\n")
  print(table(component = fit$cls, status = banknote$Status))

  vX <- matrix(fit$vX, n, G)[cbind(seq_len(n), fit$cls)]
  vY <- matrix(fit$vY, n, G)[cbind(seq_len(n), fit$cls)]
  bad <- which(vX < 0.5 | vY < 0.5)
  cat(sprintf("\nBad points (good-point probability below 0.5 in their component): %d\n",
              length(bad)))
  if (length(bad) > 0)
    print(data.frame(note = bad, status = banknote$Status[bad], component = fit$cls[bad],
                     `v covariates` = round(vX[bad], 3), `v responses` = round(vY[bad], 3),
                     check.names = FALSE), row.names = FALSE)
}
