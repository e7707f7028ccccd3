# tavolin demo: model-based clustering and mixtures of regressions on real
# data (the scripts beside this one), then the engine's entries called
# directly: normal densities of R's iris data, one EM fit, one ECM fit.
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(tavolin)

here <- tryCatch(dirname(sys.frame(1)$ofile), error = function(e) "demo")
run_part <- function(part) {
  f <- file.path(here, part)
  if (file.exists(f)) {
    cat("\n")
    source(f, local = new.env())
  }
}
for (part in c("cluster.R", "mixreg.R")) run_part(part)

cat("\n== The engine's entries, called directly ==\n\n")
X <- as.matrix(iris[, 1:4])
species <- iris$Species
G <- nlevels(species)
mu <- t(sapply(levels(species), function(s) colMeans(X[species == s, ])))
prec <- unlist(lapply(levels(species), function(s) solve(cov(X[species == s, ]))))
dens <- matrix(.C("dN", nrow(X), ncol(X), G, as.double(X), as.double(mu), prec,
                  dens = double(nrow(X) * G), PACKAGE = "tavolin")$dens, ncol = G,
               dimnames = list(NULL, levels(species)))

cat("Normal densities of the iris flowers under each species' own mean and covariance\n")
cat("(rows: the flowers' true species; mean log-density under each species' model)\n\n")
tab <- t(sapply(levels(species), function(s) colMeans(log(dens[species == s, ]))))
print(round(tab, 2))
best <- factor(levels(species)[max.col(dens, ties.method = "first")], levels(species))
cat("\nSpecies of highest density against the true species:\n")
print(table(true = species, densest = best))

for (part in c("gaussian.R", "contaminated.R")) run_part(part)
