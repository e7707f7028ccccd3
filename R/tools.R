# Services: random starting memberships and the printed cross-product.

tv_random_z <- function(n, G, labels = NULL, quiet = FALSE) {
  n <- check_count(n, "n")
  G <- check_count(G, "G")
  check_sizes(sys.call(), memberships = c(n = n, G = G))
  labels <- check_labels(labels, n, G)
  quiet <- check_flag(quiet, "quiet")
  list(z = tv_quietly(quiet, tv_engine_random_z(n, G, labels)))
}

# One rwgpar call: n x G random memberships (integer n and G, the labels as
# rwgpar reads them).
tv_engine_random_z <- function(n, G, labels) {
  z <- .C("rwgpar", z = double(n * G), n, G, labels, PACKAGE = "tavolin")$z
  dim(z) <- c(n, G)
  z
}

tv_crossprod <- function(a, b, quiet = FALSE) {
  a <- check_data(a, "a")
  b <- check_data(b, "b")
  if (nrow(b) != nrow(a))
    tv_fail(sys.call(), "`a` and `b` must have the same number of rows (",
            nrow(a), " and ", nrow(b), ")")
  quiet <- check_flag(quiet, "quiet")
  m <- ncol(a); k <- ncol(b)
  check_sizes(sys.call(), product = c("columns of a" = m, "columns of b" = k))
  out <- tv_quietly(quiet, .C("Rcrossprod", a, nrow(a), m, b, k,
                              product = double(m * k), PACKAGE = "tavolin"))
  dim(out$product) <- c(m, k)
  list(product = out$product)
}
