# Random starting memberships: what rwgpar must draw and print from a seed.
# The draws alternate runif(1) and rexp(1), observation by observation and,
# within one, component by component.
rwgpar_reference <- function(seed, n, G) {
  set.seed(seed)
  U <- matrix(0, n, G)
  e <- numeric(0)
  for (i in seq_len(n)) for (j in seq_len(G)) {
    U[i, j] <- runif(1)
    e <- c(e, rexp(1))
  }
  z <- U / rowSums(U)
  table <- apply(z, 1, function(r) paste(sprintf("%f", r), collapse = ""))
  list(z = z, console = c(sprintf("%f", e), table), after = runif(1))
}

run_rwgpar <- function(seed, n, G, labels) {
  set.seed(seed)
  txt <- capture.output(
    z <- .C("rwgpar", z = double(n * G), as.integer(n), as.integer(G),
            as.integer(labels), PACKAGE = "tavolin")$z)
  list(z = matrix(z, n, G), console = txt, after = runif(1))
}

test_that("rwgpar reproduces runif/rexp draws, prints them and saves the generator", {
  for (case in list(c(seed = 1, n = 5, G = 3), c(seed = 42, n = 1, G = 1),
                    c(seed = 2024, n = 7, G = 2))) {
    want <- rwgpar_reference(case[["seed"]], case[["n"]], case[["G"]])
    got <- run_rwgpar(case[["seed"]], case[["n"]], case[["G"]], rep(0L, case[["n"]]))
    expect_identical(got$z, want$z)
    expect_identical(got$console, c(want$console, "broke"))
    expect_identical(got$after, want$after)
    expect_equal(rowSums(got$z), rep(1, case[["n"]]), tolerance = 1e-15)
  }
})

test_that("known labels are imposed on the leading run of valid labels only", {
  n <- 3; G <- 2
  want <- rwgpar_reference(9, n, G)
  cases <- list(
    list(labels = c(2, 0, 0), rows = 1, broke = TRUE),
    list(labels = c(0, 0, 0), rows = 0, broke = TRUE),
    list(labels = c(1, 0, 2), rows = 1, broke = TRUE),   # the 2 follows a 0
    list(labels = c(2, 1, 2), rows = 3, broke = FALSE),
    list(labels = c(1, 3, 1), rows = 1, broke = TRUE),   # 3 names no component
    list(labels = c(-1, 1, 1), rows = 0, broke = TRUE),
    list(labels = c(1, 2, .Machine$integer.max), rows = 2, broke = TRUE))
  for (cs in cases) {
    got <- run_rwgpar(9, n, G, cs$labels)
    z <- want$z
    for (i in seq_len(cs$rows)) z[i, ] <- as.numeric(seq_len(G) == cs$labels[i])
    expect_identical(got$z, z, label = paste(cs$labels, collapse = ","))
    # the table shows the random matrix, before the labels
    expect_identical(got$console, c(want$console, if (cs$broke) "broke"))
  }
  # n = 2, G = 2, labels (2, 0): row 1 becomes (0, 1)
  got <- run_rwgpar(5, 2, 2, c(2L, 0L))
  expect_identical(got$z[1, ], c(0, 1))
  expect_identical(got$z[2, ], rwgpar_reference(5, 2, 2)$z[2, ])
})

test_that("rwgpar with no observations leaves the generator where it was", {
  set.seed(3)
  before <- .Random.seed
  txt <- capture.output(
    z <- .C("rwgpar", z = -1, 0L, 2L, 1L, PACKAGE = "tavolin")$z)
  expect_identical(.Random.seed, before)
  expect_identical(z, -1)
  expect_identical(txt, character(0))
  # no components: nothing drawn, one empty line per observation
  txt <- capture.output(
    out <- .C("rwgpar", z = double(0), 2L, 0L, c(0L, 0L), PACKAGE = "tavolin"))
  expect_identical(.Random.seed, before)
  expect_identical(txt, c("", "", "broke"))
})
