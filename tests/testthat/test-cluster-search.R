# The search runner shared by the fitting functions: streams, failures,
# selection and the summarising warning.

search_cells <- data.frame(G = 1:4, model = "VVV", contamination = FALSE,
                           stringsAsFactors = FALSE)

# A stand-in fit: its log-likelihood is the cell's first random draw; cell 3
# fails with an error and cell 4 reaches its iteration cap.
fake_fit <- function(i, cell) {
  u <- runif(1)
  if (cell$G == 3L) stop("broken cell")
  list(status = if (cell$G == 4L) "iteration limit" else "converged",
       loglik = -10 * cell$G - u, df = cell$G, iterations = 5L, converged = TRUE,
       parameters = list(pro = rep(1 / cell$G, cell$G)), draw = u)
}

test_that("each cell draws from its own stream, whatever the cores, and the caller's state moves the same way", {
  run <- function(cores) {
    set.seed(9)
    res <- suppressWarnings(tavolin:::tv_run_search(search_cells, fake_fit, cores = cores, n = 100))
    list(res = lapply(res$results, function(r) r[setdiff(names(r), "seconds")]),
         after = runif(1))
  }
  a <- run(1L)
  expect_identical(run(1L), a)
  skip_on_os("windows")
  expect_identical(run(2L), a)
  set.seed(9); expect_false(identical(runif(1), a$after))
  draws <- vapply(a$res[-3], function(r) r$draw, 0)
  expect_false(anyDuplicated(draws) > 0)
})

test_that("failures get statuses and NA criteria, one classed warning, and never the selection", {
  set.seed(1)
  expect_warning(res <- tavolin:::tv_run_search(search_cells, fake_fit, n = 100),
                 class = "tv_warning_search")
  s <- res$search
  expect_identical(s$status, c("converged", "converged", "failed", "iteration limit"))
  expect_identical(res$results[[3]]$message, "broken cell")
  expect_true(all(is.na(s$bic[3:4])))
  expect_equal(s$bic[1:2], -2 * s$loglik[1:2] + s$df[1:2] * log(100))
  expect_identical(res$best, which.min(s$bic))
  expect_error(suppressWarnings(tavolin:::tv_run_search(
    search_cells[3, ], fake_fit, n = 100)), "no cell of the search converged cleanly \\(failed: 1\\)")
})
