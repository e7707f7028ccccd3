test_that("dN agrees with mclust's densities on iris, each species its own parameters", {
  skip_if_not_installed("mclust")
  X <- as.matrix(iris[, 1:4])
  sp <- iris$Species
  G <- nlevels(sp)
  mu <- t(sapply(levels(sp), function(s) colMeans(X[sp == s, ])))   # G x d
  S <- lapply(levels(sp), function(s) cov(X[sp == s, ]))
  P <- flat_blocks(lapply(S, solve))
  out <- .C("dN", nrow(X), ncol(X), G, as.double(X), as.double(mu), P,
            dens = double(nrow(X) * G), PACKAGE = "tavolin")$dens
  ref <- sapply(seq_len(G), function(g)
    mclust::dmvnorm(X, mean = mu[g, ], sigma = S[[g]]))
  expect_lt(rel_err(out, ref), 1e-12)
})

test_that("dN of the standard normal", {
  out <- .C("dN", 2L, 1L, 1L, c(0, 1), 0, 1, dens = double(2), PACKAGE = "tavolin")$dens
  expect_equal(out, dnorm(c(0, 1)), tolerance = 1e-15)
})

test_that("Rmala writes only its (0-based) component's column", {
  set.seed(1)
  X <- matrix(rnorm(20), 10, 2)
  mu <- rbind(c(0, 0), c(1, -1), c(2, 2))
  P <- solve(matrix(c(2, 0.5, 0.5, 1), 2))
  out <- .C("Rmala", 1L, 10L, 2L, as.double(X), 3L, as.double(mu), as.double(P),
            delta = rep(-1, 30), 0L, PACKAGE = "tavolin")$delta
  expect_equal(out[c(1:10, 21:30)], rep(-1, 20))
  expect_equal(out[11:20], mahalanobis(X, mu[2, ], P, inverted = TRUE), tolerance = 1e-14)
  # per-observation means: block g of an n x d x G array
  M <- array(rnorm(60), c(10, 2, 3))
  out <- .C("Rmala", 2L, 10L, 2L, as.double(X), 3L, as.double(M), as.double(P),
            delta = double(30), 1L, PACKAGE = "tavolin")$delta
  expect_equal(out[21:30], rowSums(((X - M[, , 3]) %*% P) * (X - M[, , 3])), tolerance = 1e-14)
})

test_that("Rmala ignores a component outside the output's columns", {
  out <- .C("Rmala", 3L, 2L, 1L, c(1, 2), 3L, c(0, 0, 0), 1, delta = rep(-1, 6),
            0L, PACKAGE = "tavolin")$delta
  expect_equal(out, rep(-1, 6))
  out <- .C("Rmala", -1L, 2L, 1L, c(1, 2), 3L, c(0, 0, 0), 1, delta = rep(-1, 6),
            0L, PACKAGE = "tavolin")$delta
  expect_equal(out, rep(-1, 6))
})

test_that("Rcrossprod computes t(A) %*% B and prints it", {
  A <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)
  B <- matrix(c(1, 0, 1), 3, 1)
  txt <- capture.output(
    res <- .C("Rcrossprod", as.double(A), 3L, 2L, as.double(B), 1L,
              P = double(2), PACKAGE = "tavolin")$P)
  expect_equal(res, as.numeric(crossprod(A, B)))
  expect_equal(txt, c("", "4.000000e+00 ", "1.000000e+01 "))
})

test_that("every routine is exported under its plain name", {
  so <- getLoadedDLLs()[["tavolin"]][["path"]]
  syms <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  names <- sub(".* ", "", syms)
  want <- c("crossprod", "tcrossprod", "prod", "printMatrix", "Rcrossprod",
            "get_group", "maxi", "maxi_loc", "copymx", "determinant", "ginv",
            "inverse", "mahalanobis2", "get_delta", "get_PX", "get_PXbad", "dN",
            "Rmala")
  expect_true(all(want %in% names), info = paste(setdiff(want, names), collapse = " "))
  expect_false("aitken_converged" %in% names)
  expect_false(any(grepl("aitken_converged", names)))
})
