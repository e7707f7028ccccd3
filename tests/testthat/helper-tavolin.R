# Shared helpers for the R-level tests: flat host layouts and tolerances.

# Relative difference, elementwise maximum.
rel_err <- function(a, b) {
  a <- as.numeric(a); b <- as.numeric(b)
  max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))
}

# G d x d matrices (a list, or a d x d x G array) as the host's flat layout.
flat_blocks <- function(x) {
  if (is.list(x)) unlist(lapply(x, as.numeric)) else as.numeric(x)
}

# Hard memberships (n x G) from a factor.
hard_z <- function(f) {
  f <- as.factor(f)
  z <- matrix(0, length(f), nlevels(f))
  z[cbind(seq_along(f), as.integer(f))] <- 1
  z
}
