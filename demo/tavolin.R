# tavolin demo: normal component densities on R's iris data, then the fits
# of the demo scripts beside this one.
lib <- Sys.getenv("TAVOLIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(tavolin)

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

here <- tryCatch(dirname(sys.frame(1)$ofile), error = function(e) "demo")
for (part in c("cluster.R", "mixreg.R", "gaussian.R", "contaminated.R")) {
  f <- file.path(here, part)
  if (file.exists(f)) {
    cat("\n")
    source(f, local = new.env())
  }
}
