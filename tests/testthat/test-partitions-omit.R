# Partitioned fits that leave out the incomplete rows against the fit of
# one process that drops them, from the same start.

skip_if_not_installed("parallel")

rel <- function(a, b) max(abs(a - b)) / max(abs(b))

cl <- parallel::makeCluster(2L, type = "PSOCK")

set.seed(7)
x <- as.matrix(iris[, 1:4])
holes <- sample(nrow(x), 18)
x[cbind(holes, sample(4, 18, TRUE))] <- c(NA, NaN)
n <- nrow(x)
w <- sample(1:3, n, TRUE)
z0 <- 0.8 * diag(3)[as.integer(iris$Species), ] + 0.2 / 3
half <- list(1:70, 71:n)
stored <- lapply(half, function(i) data.frame(x[i, ], w = w[i]))
parts <- tv_partitions(cl, stored)
cols <- colnames(x)

test_that("a partitioned fit of the complete rows is the one-process fit of them", {
  cases <- list(list(model = "VVV", weights = FALSE, memberships = "partitions"),
                list(model = "EEV", weights = TRUE, memberships = "driver"),
                list(model = "VII", weights = FALSE, memberships = "driver"))
  # a tight stop: both fits end at the same maximum
  ctl <- tv_control(rel_tol = 1e-13)
  for (cs in cases) {
    info <- paste(cs$model, cs$memberships, if (cs$weights) "weighted")
    one <- suppressWarnings(suppressMessages(
      tv_cluster(x, G = 3L, models = cs$model, start = z0, verbose = FALSE, control = ctl,
                 weights = if (cs$weights) w, missing = "omit")))
    expect_message(
      pf <- tv_fit_partitioned_cluster(parts, G = 3L, models = cs$model, start = z0,
                                       columns = cols, control = ctl, weights = if (cs$weights) "w",
                                       memberships = cs$memberships, missing = "omit"),
      "dropped 18 of 150 rows", info = info)
    expect_equal(pf$n, n - 18L, info = info)
    expect_equal(pf$n, one$n, info = info)
    expect_equal(pf$missing, one$missing, info = info)
    expect_identical(pf$missing$dropped, sort(holes), info = info)
    expect_lt(abs(pf$loglik / one$loglik - 1), 1e-10, label = info)
    expect_lt(abs(pf$iterations - one$iterations), 3, label = info)
    for (p in c("pro", "mean", "sigma"))
      expect_lt(rel(pf$parameters[[p]], one$parameters[[p]]), 1e-10, label = paste(info, p))
    expect_lt(abs(pf$bic - one$bic), 1e-7 * abs(one$bic), label = info)
    expect_lt(abs(pf$icl - one$icl), 1e-7 * abs(one$icl), label = info)
    # memberships: written, NA in the rows left out and the one-process ones
    # elsewhere; brought to the driver, those of the fitted rows alone
    if (cs$memberships == "driver") {
      z <- pf$z
      cls <- pf$classification
    } else {
      z <- as.matrix(tv_partitions_columns(parts, paste0(".tv_z", 1:3)))
      cls <- tv_partitions_columns(parts, ".tv_class")[[1L]]
      expect_equal(nrow(z), n, info = info)
      expect_true(all(is.na(z[holes, ])) && all(is.na(cls[holes])), info = info)
      z <- z[-holes, ]
      cls <- cls[-holes]
    }
    expect_lt(rel(unname(z), unname(one$z)), 1e-8, label = info)
    expect_identical(as.integer(cls), as.integer(one$classification), info = info)
    # the partitions keep every row and value as stored
    got <- tv_partitions_columns(parts, c(cols, "w"))
    expect_identical(unname(as.matrix(got)), unname(as.matrix(do.call(rbind, stored))),
                     info = info)
  }
})

test_that("the omitting partitioned fit refuses what it cannot take", {
  expect_error(tv_fit_partitioned_cluster(parts, G = 2L, models = "VVV", columns = cols,
                                          contamination = TRUE, missing = "omit"),
               "omit", class = "tv_error")
  expect_error(tv_cluster(parts, G = 2L, models = "VVV", noise = TRUE, missing = "omit"),
               "omit")
  # with every row missing somewhere nothing is left to fit
  gone <- tv_partitions(cl, lapply(half, function(i) data.frame(a = NA_real_, b = x[i, 1])))
  expect_error(suppressMessages(tv_cluster(gone, G = 2L, models = "VVV", missing = "omit")),
               "0 complete rows")
})

parallel::stopCluster(cl)
