# tavolin demo: a mixture of regressions on Old Faithful.  The waiting time
# before an eruption grows with the length of the previous eruption, in two
# regimes (short and long eruptions).  Then a few waiting times are made
# grossly wrong: a normal mixture bends to them, contaminated errors do not,
# and flag them.
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(tavolin)

cat("== Old Faithful: waiting ~ eruptions, the covariate modelled per component ==\n")
set.seed(1)
fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 1:3, verbose = FALSE)
print(fit)
cat("\nSearch (BIC, smaller is better):\n")
print(fit$search[order(fit$search$bic), c("G", "model", "loglik", "df", "bic", "status")],
      row.names = FALSE)
cat("\nWith bootstrap standard errors (50 replicates):\n")
print(summary(fit, se = tv_bootstrap(fit, B = 50)))

cat("\n== The same data with 6 waiting times off by 40 to 60 minutes ==\n")
bad <- faithful
set.seed(2)
rows <- sample(nrow(bad), 6)
bad$waiting[rows] <- bad$waiting[rows] + sample(c(-1, 1), 6, TRUE) * runif(6, 40, 60)
plain <- tv_mixreg(waiting ~ eruptions, bad, G = 2, models = fit$model, verbose = FALSE)
robust <- tv_mixreg(waiting ~ eruptions, bad, G = 2, models = fit$model,
                    contamination = c("none", "y"), verbose = FALSE)
order_of <- function(f) order(f$parameters$mean[1, ])
show <- function(f) round(coef(f)[, order_of(f)], 3)
cat("Coefficients (short regime, long regime):\n")
cat("clean data:\n"); print(show(fit))
cat("normal errors on the spoilt data:\n"); print(show(plain))
cat("contaminated errors on the spoilt data (selected by BIC):\n"); print(show(robust))
cat("\nSelected model: contamination \"", robust$contamination, "\"; error sd per regime ",
    paste(round(sqrt(robust$sigma_y[1, 1, order_of(robust)]), 2), collapse = ", "),
    " (clean fit: ", paste(round(sqrt(fit$sigma_y[1, 1, order_of(fit)]), 2), collapse = ", "),
    ")\n", sep = "")
cat("Rows flagged as outlying responses:\n")
print(tv_outliers(robust))
cat("Rows made outlying: ", paste(sort(rows), collapse = ", "), "\n", sep = "")
