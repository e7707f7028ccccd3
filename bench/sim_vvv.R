# Three groups in d dimensions with unequal sizes and their own (VVV)
# covariance matrices: the simulated rows of the quality panel.
#
#   source("bench/sim_vvv.R"); x <- sim_vvv(seed = 1)   # 1000 x 10
#
# Means are drawn N(0, 2^2) per coordinate; each covariance is Q diag(l) Q'
# with a random orthogonal Q and eigenvalues l between 0.2 and 3, so the
# groups overlap a little and differ in volume, shape and orientation.
sim_vvv <- function(n = 1000L, d = 10L, seed = 1L, groups = 3L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  pro <- c(0.5, 0.3, 0.2)[seq_len(groups)]
  pro <- pro / sum(pro)
  cl <- sample.int(groups, n, TRUE, pro)
  x <- matrix(0, n, d, dimnames = list(NULL, paste0("v", seq_len(d))))
  for (g in seq_len(groups)) {
    Q <- qr.Q(qr(matrix(rnorm(d * d), d, d)))
    l <- stats::runif(d, 0.2, 3)
    R <- t(Q %*% diag(sqrt(l)))
    rows <- which(cl == g)
    x[rows, ] <- matrix(rnorm(length(rows) * d), ncol = d) %*% R +
      matrix(rnorm(d, sd = 2), length(rows), d, byrow = TRUE)
  }
  structure(x, class_labels = cl)
}
