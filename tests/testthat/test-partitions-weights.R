# Partitioned Gaussian fits with weighted rows and with the conjugate prior,
# against the fits of the repeated rows and of one process.

skip_if_not_installed("parallel")

# runs stopped at their iteration cap on purpose
capped <- function(expr) suppressWarnings(expr)
rel <- function(a, b) max(abs(a - b)) / max(abs(b))

cl <- parallel::makeCluster(2L, type = "PSOCK")

set.seed(5)
n <- 300L
g <- sample(3L, n, TRUE)
x <- matrix(rnorm(n * 3L), n) + cbind(c(0, 3, -2)[g], c(0, 1, 4)[g], 0)
colnames(x) <- c("a", "b", "c")
w <- sample(0:3, n, TRUE)
z0 <- 0.8 * diag(3)[g, ] + 0.2 / 3
half <- list(1:140, 141:n)
wparts <- tv_partitions(cl, lapply(half, function(i) data.frame(x[i, ], w = w[i])))
xparts <- tv_partitions(cl, lapply(half, function(i) as.data.frame(x[i, ])))
rows <- rep(seq_len(n), w)
dparts <- tv_partitions(cl, lapply(split(seq_along(rows), rows > 140L),
                                   function(i) as.data.frame(x[rows[i], ])))

same_fit <- function(a, b, tol, info) {
  expect_equal(a$iterations, b$iterations, info = info)
  expect_lt(abs(a$loglik / b$loglik - 1), tol, label = info)
  expect_lt(rel(a$parameters$mean, b$parameters$mean), tol, label = info)
  expect_lt(rel(a$parameters$sigma, b$parameters$sigma), tol, label = info)
  expect_lt(rel(a$parameters$pro, b$parameters$pro), tol, label = info)
  expect_equal(a$df, b$df, info = info)
  expect_lt(abs(a$bic / b$bic - 1), tol, label = info)
}

# One process's EM of the cell from z, weighted and/or under the prior,
# iteration by iteration (the search of tv_cluster refines its cells).
one_process <- function(m, z, k, w = NULL, prior = NULL) {
  pv <- if (!is.null(prior)) tavolin:::tv_prior_values(prior, x, w, ncol(z),
                                                       list(center = 0, scale = 1))
  ctl <- tv_control()
  o <- tavolin:::tv_em_weighted(x, z, m, integer(n), if (is.null(w)) rep(1, n) else w, pv, k,
                                1e-300, ctl$inner_tol, ctl$inner_maxit)
  list(iterations = o$iterations, loglik = o$loglik, df = tavolin:::tv_mixture_df(m, 3L, ncol(z)),
       bic = tavolin:::tv_bic(o$loglik, tavolin:::tv_mixture_df(m, 3L, ncol(z)), if (is.null(w)) n else sum(w)),
       parameters = list(pro = o$pro, mean = t(matrix(o$mean, ncol(z))),
                         sigma = array(o$sigma, c(3L, 3L, ncol(z)))))
}

test_that("integer weights on the workers fit as the rows repeated that many times", {
  # capped runs compare iteration by iteration; rows of weight 0 are
  # classified but move nothing
  for (m in c("VVV", "EEE", "VII", "VEV")) for (k in c(3L, 20L)) {
    ctl <- tv_control(itmax = k, rel_tol = 1e-300)
    fw <- capped(tv_cluster(wparts, G = 3L, models = m, weights = "w", start = z0,
                            control = ctl, verbose = FALSE))
    fd <- capped(tv_cluster(dparts, G = 3L, models = m, start = z0[rows, ], control = ctl,
                            verbose = FALSE))
    same_fit(fw, fd, 1e-10, paste(m, k, "repeated rows"))
    same_fit(fw, one_process(m, z0, k, w), 1e-10, paste(m, k, "one process"))
    expect_equal(c(fw$n, sum(fw$weights)), c(n, sum(w)))
  }
  # converged: the one-process search's weighted fit of the cell
  ctl <- tv_control(rel_tol = 1e-14, itmax = 5000L)
  fw <- tv_cluster(wparts, G = 3L, models = "VVV", weights = "w", start = z0, control = ctl,
                   verbose = FALSE)
  f1 <- tv_cluster(x, G = 3L, models = "VVV", weights = w, start = z0, control = ctl,
                   verbose = FALSE)
  same_fit(fw, f1, 1e-10, "converged")
  # the weights given per row (in the order of the workers) are the column's
  fv <- tv_cluster(xparts, G = 3L, models = "VVV", weights = w, start = z0, verbose = FALSE)
  fc <- tv_cluster(wparts, G = 3L, models = "VVV", weights = "w", start = z0, verbose = FALSE)
  expect_identical(fv$loglik, fc$loglik)
  expect_match(capture.output(summary(fc)), "weighted", all = FALSE)
})

test_that("the partitioned prior fit equals the one-process prior fit from the same start", {
  for (m in c("VVV", "EEE", "VII", "VEV", "EVI")) {
    ctl <- tv_control(itmax = 6L, rel_tol = 1e-300)
    fp <- capped(tv_cluster(xparts, G = 3L, models = m, prior = tv_prior(), start = z0,
                            control = ctl, verbose = FALSE))
    same_fit(fp, one_process(m, z0, 6L, prior = tv_prior()), 1e-10, m)
    # converged: the one-process search's prior fit of the cell
    if (m == "EVI") next
    ctl <- tv_control(rel_tol = 1e-13)
    fp <- tv_cluster(xparts, G = 3L, models = m, prior = tv_prior(), start = z0,
                     control = ctl, verbose = FALSE)
    f1 <- tv_cluster(x, G = 3L, models = m, prior = tv_prior(), start = z0, control = ctl,
                     verbose = FALSE)
    expect_lte(abs(fp$iterations - f1$iterations), 1L)
    expect_lt(abs(fp$loglik / f1$loglik - 1), 1e-10, label = m)
    expect_lt(rel(fp$parameters$sigma, f1$parameters$sigma), 1e-10, label = m)
    expect_lt(rel(fp$parameters$mean, f1$parameters$mean), 1e-10, label = m)
    expect_lt(abs(fp$bic / f1$bic - 1), 1e-10, label = m)
  }
  # the prior with weights
  ctl <- tv_control(itmax = 8L, rel_tol = 1e-300)
  fb <- capped(tv_cluster(wparts, G = 3L, models = "VVV", weights = "w", prior = tv_prior(),
                          start = z0, control = ctl, verbose = FALSE))
  same_fit(fb, one_process("VVV", z0, 8L, w, tv_prior()), 1e-10, "weights and prior")
  # a search from the sample's starts runs under the prior too
  fs <- tv_cluster(wparts, G = 1:2, models = c("VVV", "EII"), weights = "w",
                   prior = tv_prior(), verbose = FALSE)
  expect_true(all(fs$search$status == "converged"))
  expect_match(capture.output(summary(fs)), "prior", all = FALSE)
})

test_that("weighted regression and contaminated fits on the workers fit the repeated rows", {
  y <- ifelse(g == 1L, 1 + 2 * x[, 1], -2 + 0.5 * x[, 2]) + rnorm(n, sd = 0.5)
  y[1:6] <- y[1:6] + 15
  rparts <- tv_partitions(cl, lapply(half, function(i) data.frame(x[i, ], y = y[i], w = w[i])))
  rz <- z0[, 1:2] / rowSums(z0[, 1:2])
  ctl <- tv_control(itmax = 7L, rel_tol = 1e-300)
  # one process's contaminated EM of the rows repeated by their weights,
  # from the same start, for as many iterations
  cases <- rbind(expand.grid(covariates = "modelled", contamination = c("none", "y", "both"),
                             stringsAsFactors = FALSE),
                 expand.grid(covariates = "fixed", contamination = c("none", "y"),
                             stringsAsFactors = FALSE))
  for (i in seq_len(nrow(cases))) {
    cov <- cases$covariates[i]; cont <- cases$contamination[i]
    info <- paste(cov, cont)
    f <- capped(tv_fit_partitioned_mixreg(rparts, y ~ a + b, G = 2L, covariates = cov,
                                          models = "VVV", contamination = cont, start = rz,
                                          weights = "w", control = ctl,
                                          memberships = "driver"))
    ref <- tv_cn_fit(x[rows, 1:2], y[rows], rz[rows, ], "VVV", model_x = cov == "modelled",
                     contaminate_x = cont == "both", contaminate_y = cont != "none",
                     itmax = 7L, eps = 1e-300, quiet = TRUE)
    expect_equal(f$iterations, ref$iterations, info = info)
    expect_lt(abs(f$loglik / ref$loglik - 1), 1e-10, label = info)
    expect_lt(rel(f$parameters$coefficients, ref$coefficients), 1e-10, label = info)
    expect_lt(rel(f$parameters$sigma_y, ref$sigma_y), 1e-10, label = info)
    if (cov == "modelled") expect_lt(rel(f$parameters$sigma, ref$sigma), 1e-10, label = info)
    if (cont != "none") expect_lt(rel(f$parameters$eta_y, ref$eta_y), 1e-10, label = info)
    # every row classified, those of weight 0 too, at the memberships of its copies
    expect_equal(nrow(f$z), n)
    expect_lt(max(abs(f$z[rows, ] - ref$z)), 1e-10, label = info)
    expect_equal(f$bic, tavolin:::tv_bic(f$loglik, f$df, sum(w)))
  }
  # the contaminated clustering cell likewise
  f <- capped(tv_fit_partitioned_cluster(rparts, G = 3L, models = "VVV", columns = c("a", "b", "c"),
                                         contamination = TRUE, start = z0, weights = "w",
                                         control = ctl, memberships = "driver"))
  ref <- tv_cn_fit(x[rows, ], NULL, z0[rows, ], "VVV", itmax = 7L, eps = 1e-300, quiet = TRUE)
  expect_lt(abs(f$loglik / ref$loglik - 1), 1e-10)
  expect_lt(rel(f$parameters$sigma, ref$sigma), 1e-10)
  expect_lt(rel(f$parameters$alpha, ref$alpha_x), 1e-10)
  expect_lt(rel(f$parameters$eta, ref$eta_x), 1e-10)
  expect_lt(max(abs(f$v[rows, ] - ref$v_x)), 1e-10)
  # the Gaussian cell's memberships brought back: one row per row, n the rows
  fg <- capped(tv_fit_partitioned_cluster(rparts, G = 3L, models = "VVV",
                                          columns = c("a", "b", "c"), start = z0, weights = "w",
                                          control = ctl, memberships = "driver"))
  expect_equal(c(dim(fg$z), fg$n, sum(fg$weights)), c(n, 3L, n, sum(w)))
  # converged: the one-process search's weighted regression
  ctl <- tv_control(rel_tol = 1e-13, itmax = 5000L)
  fp <- tv_mixreg(y ~ a + b, data = rparts, G = 2L, models = "VVV", start = rz, weights = "w",
                  control = ctl, verbose = FALSE)
  f1 <- tv_mixreg(y ~ a + b, data = data.frame(x, y = y), G = 2L, models = "VVV", start = rz,
                  weights = w, control = ctl, verbose = FALSE)
  expect_equal(fp$df, f1$df)
  # (one process runs its own weighted EM: the two meet at the optimum)
  expect_lt(abs(fp$loglik / f1$loglik - 1), 1e-12)
  expect_lt(abs(fp$bic / f1$bic - 1), 1e-12)
  expect_lt(rel(fp$parameters$coefficients, f1$parameters$coefficients), 1e-6)
})

test_that("bad weights and unsupported combinations are clear errors", {
  bad <- tv_partitions(cl, lapply(half, function(i)
    data.frame(x[i, ], w = replace(w[i], 3L, -1), z = 0)))
  cases <- list(
    list(quote(tv_cluster(bad, G = 2L, weights = "w", verbose = FALSE)), "negative"),
    list(quote(tv_cluster(wparts, G = 2L, weights = "nope", verbose = FALSE)), "weights.*lack"),
    list(quote(tv_cluster(bad, G = 2L, weights = "z", verbose = FALSE)), "all zero"),
    list(quote(tv_cluster(xparts, G = 2L, weights = w[-1], verbose = FALSE)), "weights"),
    list(quote(tv_cluster(xparts, G = 2L, prior = list(), verbose = FALSE)), "prior"))
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse(cs[[1L]]))
})

parallel::stopCluster(cl)
