# Fits of data spread over the workers of a local PSOCK cluster against the
# same fits in one process.

skip_if_not_installed("parallel")

# Fits whose states a worker still holds, per worker.
held_fits <- function(cl, parts)
  unlist(parallel::clusterCall(cl, function(id)
    length(get(".tavolin_partitions", envir = globalenv())[[id]]$fits), parts$id))

sim_groups <- function(n, seed = 11) {
  set.seed(seed)
  g <- sample(3L, n, TRUE, prob = c(0.5, 0.3, 0.2))
  centres <- rbind(c(0, 0, 0), c(3, 1, -2), c(-2, 4, 1))
  x <- centres[g, ] + matrix(rnorm(n * 3L), n) %*% diag(c(1, 0.7, 1.3))
  colnames(x) <- c("a", "b", "c")
  list(x = x, g = g)
}

# A fit stopped at its iteration cap on purpose: the search's warning
# about it is expected.
capped <- function(expr)
  suppressWarnings(expr, classes = c("tv_warning_search", "tv_warning_fallback"))

# Rows 1..n cut into the uneven blocks of `sizes`.
blocks <- function(n, sizes) split(seq_len(n), rep(seq_along(sizes), sizes))

cl <- parallel::makeCluster(4L, type = "PSOCK")

dat <- sim_groups(2000L)
sizes <- c(300L, 700L, 450L, 550L)
idx <- blocks(2000L, sizes)
parts <- tv_partitions(cl, lapply(idx, function(i) as.data.frame(dat$x[i, ])))
z0 <- local({ set.seed(3); z <- matrix(runif(2000L * 3L), 2000L); z / rowSums(z) })

test_that("the partial sums of two blocks added are the sums of their union", {
  x <- dat$x; n <- nrow(x); G <- 3L; d <- 3L
  shift <- matrix(c(0.5, 1, -0.5), G, d, byrow = TRUE)
  gsum <- function(rows) {
    len <- .C("part_gauss_length", d, G, len = 0L, PACKAGE = "tavolin")$len
    .C("part_gauss_sums", length(rows), d, G, x[rows, , drop = FALSE],
       z0[rows, , drop = FALSE], shift, s = double(len), PACKAGE = "tavolin")$s
  }
  a <- 1:777; b <- 778:n
  expect_lt(rel_err(gsum(a) + gsum(b), gsum(seq_len(n))), 1e-12)
  y <- x[, 1] * 2 + rnorm(n)
  v <- matrix(runif(n * G), n)
  csum <- function(rows) {
    len <- .C("part_cn_length", 2L, 1L, G, len = 0L, PACKAGE = "tavolin")$len
    .C("part_cn_sums", length(rows), 2L, 1L, G, c(1L, 1L, 1L), x[rows, 1:2],
       y[rows], z0[rows, ], v[rows, ], v[rows, ], c(1.5, 2, 3), c(2, 4, 1.2),
       shift[, 1:2], array(0.3, c(3L, 1L, G)), s = double(len), PACKAGE = "tavolin")$s
  }
  expect_lt(max(abs(csum(a) + csum(b) - csum(seq_len(n))) /
                  pmax(abs(csum(seq_len(n))), 1)), 1e-12)
})

test_that("partitioned Gaussian EM equals the one-process EM iteration by iteration", {
  for (model in c("VVV", "EEE", "VVI", "VEV")) {
    for (k in c(4L, 1000L)) {
      ctl <- tv_control(itmax = k)
      fit <- capped(tv_fit_partitioned_cluster(parts, G = 3L, model = model, start = z0,
                                               control = ctl, memberships = "driver"))
      ref <- tv_em(dat$x, z0, model, itmax = k, eps = fit$tolerance, tol = ctl$inner_tol,
                   maxit = ctl$inner_maxit, quiet = TRUE)
      info <- paste(model, "itmax", k)
      if (k < 1000L) expect_equal(fit$iterations, k, info = info)
      expect_lte(abs(fit$iterations - ref$iterations), 1L)
      if (fit$iterations == ref$iterations) {
        expect_lt(abs(fit$loglik - ref$loglik) / abs(ref$loglik), 1e-12, label = info)
        expect_lt(rel_err(fit$parameters$mean, t(ref$mean)), 1e-10, label = info)
        expect_lt(max(abs(fit$parameters$sigma - ref$sigma)), 1e-10, label = info)
        expect_lt(max(abs(fit$parameters$pro - ref$pro)), 1e-10, label = info)
        expect_lt(max(abs(fit$z - ref$z)), 1e-10, label = info)
      }
    }
  }
})

test_that("known labels and the smoothing of small components follow the one-process E-step", {
  # a fourth component that empties: its column sum falls below d, so every
  # membership is smoothed; the labelled rows keep indicator rows
  lab <- integer(2000L)
  lab[c(1:20, 400:420)] <- dat$g[c(1:20, 400:420)]
  df <- as.data.frame(dat$x)
  df$known <- ifelse(lab > 0L, lab, NA)
  lparts <- tv_partitions(cl, lapply(idx, function(i) df[i, ]))
  z4 <- cbind(z0 * 0.999, 0.001 * 3)
  z4 <- z4 / rowSums(z4)
  ctl <- tv_control(itmax = 6L)
  fit <- capped(tv_fit_partitioned_cluster(lparts, G = 4L, model = "VVV", labels = "known",
                                           start = z4, control = ctl, memberships = "driver"))
  ref <- tv_em(dat$x, z4, "VVV", labels = lab, itmax = 6L, quiet = TRUE)
  # with labels the fit's log-likelihood is the one its EM maximises, in
  # which the labelled rows count with their classes, as in one process
  expect_lt(abs(fit$loglik - ref$loglik_monitored) / abs(ref$loglik_monitored), 1e-12)
  expect_lt(max(abs(fit$z - ref$z)), 1e-10)
  expect_true(all(fit$z[lab > 0L, ] %in% c(0, 1)))
  # the same labels given as a vector of the rows
  fit2 <- capped(tv_fit_partitioned_cluster(lparts, G = 4L, model = "VVV",
                                            labels = factor(df$known), columns = c("a", "b", "c"),
                                            start = z4, control = ctl))
  expect_equal(fit2$loglik, fit$loglik, tolerance = 1e-14)
  expect_true(all(ref$z[lab == 0L, 4L] > 0))
})

test_that("partitioned contaminated fits equal the one-process ECM", {
  # workers hand their rows to the engine in blocks of 200 (several per worker)
  old <- options(tavolin.block_rows = 200L)
  on.exit(options(old))
  set.seed(5)
  x <- dat$x
  x[sample(2000L, 30L), ] <- x[sample(2000L, 30L), ] + matrix(rnorm(90L, 0, 12), 30L)
  y <- ifelse(dat$g == 1L, 1 + 2 * x[, 1] - x[, 2], -2 + 0.5 * x[, 3]) + rnorm(2000L, sd = 0.4)
  y[1:15] <- y[1:15] + 20
  df <- data.frame(x, y = y)
  cparts <- tv_partitions(cl, lapply(idx, function(i) df[i, ]))
  ctl <- tv_control(itmax = 12L)
  fit <- capped(tv_fit_partitioned_cluster(cparts, G = 3L, model = "VVV", contamination = TRUE,
                                           columns = c("a", "b", "c"), start = z0, control = ctl,
                                           memberships = "driver"))
  ref <- tv_cn_fit(x, NULL, z0, "VVV", itmax = 12L, quiet = TRUE)
  expect_lt(abs(fit$loglik - ref$loglik) / abs(ref$loglik), 1e-12)
  expect_lt(max(abs(fit$parameters$mean - t(ref$mean))), 1e-10)
  expect_lt(max(abs(fit$parameters$sigma - ref$sigma)), 1e-10)
  expect_lt(rel_err(fit$parameters$eta, ref$eta_x), 1e-10)
  expect_lt(rel_err(fit$parameters$alpha, ref$alpha_x), 1e-10)
  expect_lt(max(abs(fit$v - ref$v_x)), 1e-10)
  expect_identical(fit$outlier, ref$v_x[cbind(1:2000, ref$classification)] < 0.5)
  # run to convergence, the two stop within one iteration of each other;
  # the contaminated cell ends with one inflation at its bound, so it is
  # not selected beside the clean Gaussian cell, yet its row of the search
  # shows the run
  conv <- suppressWarnings(
    tv_fit_partitioned_cluster(cparts, G = 3L, model = "VVV", contamination = c(FALSE, TRUE),
                               columns = c("a", "b", "c"), start = z0),
    classes = "tv_warning_search")
  row <- conv$search[conv$search$contamination, ]
  expect_equal(row$status, "eta at bound")
  expect_true(is.na(row$bic) && is.na(row$icl))
  expect_false(conv$contamination)
  refc <- tv_cn_fit(x, NULL, z0, "VVV", eps = conv$tolerance, quiet = TRUE)
  expect_lte(abs(row$iterations - refc$iterations), 1L)
  expect_lt(abs(row$loglik - refc$loglik) / abs(refc$loglik), 1e-10)

  # regression mixture, covariates modelled; contamination of x and of y
  rz <- z0[, 1:2] / rowSums(z0[, 1:2])
  for (cont in c("x", "both")) {
    # called as tv_mixreg(formula, data = parts, ...) calls it
    fit <- capped(tv_fit_partitioned_mixreg(formula = y ~ a + b, data = cparts, G = 2L,
                                            models = "VVV", contamination = cont, start = rz,
                                            control = ctl, memberships = "driver"))
    ref <- tv_cn_fit(x[, 1:2], y, rz, "VVV", contaminate_x = TRUE,
                     contaminate_y = cont == "both", itmax = 12L, quiet = TRUE)
    expect_lt(abs(fit$loglik - ref$loglik) / abs(ref$loglik), 1e-12, label = cont)
    expect_lt(max(abs(fit$parameters$coefficients - ref$coefficients)), 1e-10, label = cont)
    expect_lt(rel_err(fit$parameters$sigma_y, ref$sigma_y), 1e-10, label = cont)
    expect_lt(max(abs(fit$parameters$sigma - ref$sigma)), 1e-10, label = cont)
    expect_lt(rel_err(fit$parameters$eta_x, ref$eta_x), 1e-10, label = cont)
    expect_lt(max(abs(fit$z - ref$z)), 1e-10, label = cont)
    if (cont == "both") {
      expect_lt(rel_err(fit$parameters$eta_y, ref$eta_y), 1e-10)
      bad_y <- ref$v_y[cbind(1:2000, ref$classification)] < 0.5
      expect_true(all(fit$outlier[bad_y] %in% c("y", "both")))
      expect_true(all(1:15 %in% which(bad_y)))
      conv <- tv_fit_partitioned_mixreg(cparts, y ~ a + b, G = 2L, models = "VVV",
                                        contamination = cont, start = rz)
      refc <- tv_cn_fit(x[, 1:2], y, rz, "VVV", eps = conv$tolerance, quiet = TRUE)
      expect_lte(abs(conv$iterations - refc$iterations), 1L)
      # tv_mixreg hands partitions over to the same fit
      via <- tv_mixreg(y ~ a + b, data = cparts, G = 2L, models = "VVV",
                       contamination = cont, start = rz, verbose = FALSE)
      expect_identical(via$loglik, conv$loglik)
      expect_identical(via$search$status, conv$search$status)
    }
  }
})

test_that("a fit from a sample start runs and writes its memberships to the partitions", {
  set.seed(9)
  fit <- tv_fit_partitioned_cluster(parts, G = 2:3, model = "VVV",
                                    memberships = "partitions", sample_size = 500L)
  expect_s3_class(fit, "tv_cluster")
  expect_equal(fit$G, 3L)
  expect_null(fit$z)
  back <- tv_partitions_columns(parts, c(".tv_class", ".tv_z1", ".tv_z2", ".tv_z3"))
  expect_equal(nrow(back), 2000L)
  tab <- table(back$.tv_class, dat$g)
  expect_gt(sum(apply(tab, 1L, max)) / 2000, 0.95)
  ref <- tv_em(dat$x, as.matrix(back[, 2:4]), "VVV", itmax = 1L, quiet = TRUE)
  expect_lt(abs(ref$loglik - fit$loglik) / abs(fit$loglik), 1e-6)
  expect_lt(max(fit$traffic$bytes), 20000)
  expect_equal(held_fits(cl, parts), rep(0L, 4L))
  # the sample follows set.seed()
  one <- function() {
    set.seed(4)
    tv_fit_partitioned_cluster(parts, G = 3L, model = "EEE", sample_size = 300L)$loglik
  }
  expect_identical(one(), one())
})

test_that("partitions come from data frames, files or a function on each worker", {
  dir <- tempfile("parts")
  dir.create(dir)
  files <- file.path(dir, paste0("p", 1:4, ".csv"))
  for (i in 1:4) utils::write.csv(as.data.frame(dat$x[idx[[i]], ]), files[i], row.names = FALSE)
  fparts <- tv_partitions(cl, files)
  expect_equal(fparts$rows, sizes)
  expect_equal(fparts$columns, c("a", "b", "c"))
  fun <- function(i, k) { set.seed(i); matrix(rnorm(100 * i), ncol = 2L) }
  gparts <- tv_partitions(cl, fun)
  expect_equal(gparts$rows, 50L * (1:4))
  out <- capture.output(print(summary(fparts)))
  expect_true(any(grepl("one file per worker", out)))
  expect_output(expect_invisible(print(gparts)), "500 rows of 2 columns on 4 workers")
  f1 <- capped(tv_fit_partitioned_cluster(fparts, G = 3L, model = "EEE", start = z0,
                                          control = tv_control(itmax = 5L)))
  f2 <- capped(tv_fit_partitioned_cluster(parts, G = 3L, model = "EEE", start = z0,
                                          control = tv_control(itmax = 5L)))
  expect_equal(f1$loglik, f2$loglik, tolerance = 1e-13)
  outs <- file.path(dir, paste0("m", 1:4, ".csv"))
  tv_partitions_write(fparts, outs, columns = "a")
  expect_equal(read.csv(outs[2])$a, dat$x[idx[[2]], "a"], tolerance = 1e-14)
})

test_that("bad input and failing workers end with errors that name them", {
  expect_error(tv_partitions(cl, list(dat$x)), "one data frame or matrix per worker")
  expect_error(tv_partitions(cl, "a.csv"), "one file per worker")
  expect_error(tv_partitions(1, list()), "cluster of the parallel package")
  expect_error(tv_partitions(cl, file.path(tempdir(), paste0("none", 1:4, ".csv"))),
               "worker 1 of 4 failed while loading its partition", class = "tv_error_worker")
  expect_error(tv_fit_partitioned_cluster(parts, G = 3L, columns = "zz"), "lack: zz")
  expect_error(tv_fit_partitioned_cluster(parts, G = 3L, start = z0[1:10, ]), "2000 x 3")
  bad <- lapply(idx, function(i) as.data.frame(dat$x[i, ]))
  bad[[3]][5, 2] <- NA
  bparts <- tv_partitions(cl, bad)
  err <- tryCatch(tv_fit_partitioned_cluster(bparts, G = 3L, start = z0), error = identity)
  expect_s3_class(err, "tv_error_worker")
  expect_equal(err$worker, 3L)
  expect_match(conditionMessage(err), "worker 3 of 4 failed while starting the fit.*rows 5")
  expect_equal(held_fits(cl, bparts), rep(0L, 4L))

  # a worker killed in the middle of a fit: the fit stops at once with an
  # error naming that worker and the iteration, no result
  kcl <- parallel::makeCluster(3L, type = "PSOCK")
  kparts <- tv_partitions(kcl, lapply(blocks(2000L, c(600L, 700L, 700L)),
                                      function(i) dat$x[i, ]))
  victim <- kparts$pids[2]
  kill <- function(j, l) if (j == 3L) tools::pskill(victim)
  t0 <- proc.time()[["elapsed"]]
  err <- tryCatch(tv_fit_partitioned_cluster(kparts, G = 3L, start = z0, callback = kill,
                                             control = tv_control(itmax = 50L)),
                  error = identity)
  expect_lt(proc.time()[["elapsed"]] - t0, 10)
  expect_s3_class(err, "tv_error_worker")
  expect_equal(err$worker, 2L)
  expect_equal(err$iteration, 4L)
  expect_match(conditionMessage(err), "worker 2 of 3 failed in iteration 4")
  for (i in c(1L, 3L)) parallel::stopCluster(kcl[i])
  close(kcl[[2L]]$con)
})

test_that("a search whose every cell fails follows the rule of the one-process search", {
  # a column without spread: every cell fails, in one process and here
  x <- cbind(dat$x[, 1:2], c = 1)
  sparts <- tv_partitions(cl, lapply(idx, function(i) as.data.frame(x[i, ])))
  for (data in list(x, sparts))
    expect_error(tv_cluster(data, G = 2:3, models = c("VVV", "EEE"), verbose = FALSE),
                 "no cell of the search converged cleanly", class = "tv_error_argument")
  # every cell at its iteration cap: the best of them, with its status and
  # the search's warning, as in one process
  warned <- function(expr) {
    w <- NULL
    v <- withCallingHandlers(expr, tv_warning_search = function(c) {
      w <<- c
      invokeRestart("muffleWarning")
    }, tv_warning_fallback = function(c) invokeRestart("muffleWarning"))
    expect_s3_class(w, "tv_warning_search")
    v
  }
  ctl <- tv_control(itmax = 2L)
  one <- warned(tv_cluster(dat$x, G = 2:3, models = c("VVV", "EEE"), control = ctl,
                           verbose = FALSE))
  fit <- warned(tv_cluster(parts, G = 2:3, models = c("VVV", "EEE"), control = ctl))
  for (f in list(one, fit)) {
    expect_equal(f$status, "iteration limit")
    expect_true(all(is.na(f$search$bic)) && all(!f$search$converged))
    expect_false(f$converged)
  }
  # a clean cell beside them is the one selected
  fit <- expect_warning(tv_cluster(parts, G = 3L, models = c("VVV", "EEE"),
                                   start = z0), NA)
  expect_equal(fit$status, "converged")
})

test_that("a fit that meets its stopping test on its last allowed iteration has converged", {
  free <- tv_fit_partitioned_cluster(parts, G = 3L, model = "VVV", start = z0)
  expect_true(free$converged)
  at <- tv_fit_partitioned_cluster(parts, G = 3L, model = "VVV", start = z0,
                                   control = tv_control(itmax = free$iterations))
  expect_true(at$converged)
  expect_equal(at$status, "converged")
  expect_equal(at$loglik, free$loglik)
})

# Signals sent to processes after `after` seconds, from a shell in the
# background: list(c(signal, pid), ...) in order, `gap` seconds apart.
signal_later <- function(after, signals, gap = 0.4) {
  cmd <- paste0("sleep ", after, "; ",
                paste(vapply(signals, function(s) paste("kill", s[1], s[2]), ""),
                      collapse = paste0("; sleep ", gap, "; ")))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
}

test_that("an interrupt in the middle of an exchange leaves the partitions usable", {
  ref <- capped(tv_fit_partitioned_cluster(parts, G = 3L, model = "VVV", start = z0,
                                           control = tv_control(itmax = 8L),
                                           memberships = "driver"))
  # iteration 2 stops worker 2; the driver, waiting for its answer in
  # iteration 3, is interrupted; worker 2 then wakes and answers late
  victim <- parts$pids[2]
  on.exit(tools::pskill(victim, tools::SIGCONT))
  hold <- function(j, l) if (j == 2L) {
    tools::pskill(victim, tools::SIGSTOP)
    signal_later(0.3, list(c("-INT", Sys.getpid()), c("-CONT", victim)))
  }
  interrupted <- function() {
    r <- tryCatch(tv_fit_partitioned_cluster(parts, G = 3L, model = "VVV", start = z0,
                                             callback = hold, control = tv_control(itmax = 50L)),
                  interrupt = function(e) "interrupted")
    expect_identical(r, "interrupted")
    Sys.sleep(0.6)
  }
  interrupted()
  again <- capped(tv_fit_partitioned_cluster(parts, G = 3L, model = "VVV", start = z0,
                                             control = tv_control(itmax = 8L),
                                             memberships = "partitions"))
  expect_identical(again$loglik, ref$loglik)
  expect_identical(again$parameters, ref$parameters)
  back <- tv_partitions_columns(parts, c("a", ".tv_class"))
  expect_identical(back$a, dat$x[, "a"])
  expect_identical(back$.tv_class, ref$classification)
  # the interrupted fit's states are gone from the workers, which answer
  # parallel's own calls again
  expect_equal(held_fits(cl, parts), rep(0L, 4L))
  # new partitions on the same cluster after an interrupt
  interrupted()
  more <- tv_partitions(cl, lapply(idx, function(i) as.data.frame(dat$x[i, ])))
  expect_equal(more$rows, sizes)
  expect_identical(tv_partitions_columns(more, "b")$b, dat$x[, "b"])
  expect_equal(held_fits(cl, parts), rep(0L, 4L))
})

test_that("a worker silent for longer than worker_timeout ends the fit with an error naming it", {
  victim <- parts$pids[3]
  on.exit(tools::pskill(victim, tools::SIGCONT))
  stall <- function(j, l) if (j == 2L) tools::pskill(victim, tools::SIGSTOP)
  t0 <- proc.time()[["elapsed"]]
  err <- tryCatch(tv_fit_partitioned_cluster(parts, G = 3L, model = "VVV", start = z0,
                                             callback = stall,
                                             control = tv_control(worker_timeout = 1)),
                  error = identity)
  took <- proc.time()[["elapsed"]] - t0
  tools::pskill(victim, tools::SIGCONT)
  expect_s3_class(err, "tv_error_worker")
  expect_equal(err$worker, 3L)
  expect_equal(err$iteration, 3L)
  expect_match(conditionMessage(err), "worker 3 of 4 failed in iteration 3: it has not answered for 1 seconds")
  expect_lt(took, 4)
  # once it answers again, the next call reads its late answer first
  fit <- capped(tv_fit_partitioned_cluster(parts, G = 3L, model = "EEE", start = z0,
                                           control = tv_control(itmax = 3L)))
  expect_equal(fit$iterations, 3L)
  expect_equal(held_fits(cl, parts), rep(0L, 4L))
  expect_error(tv_control(worker_timeout = 0), "worker_timeout")
})

test_that("a cluster whose nodes are not sockets is served by parallel's own calls", {
  # nodes of a class of their own over the workers of `cl`, as an MPI
  # cluster's nodes are to this package: parallel's protocol, no exchange loop
  ns <- asNamespace("parallel")
  registerS3method("sendData", "tv_test_node",
                   function(node, data) serialize(data, node$sock$con), envir = ns)
  registerS3method("recvData", "tv_test_node",
                   function(node) unserialize(node$sock$con), envir = ns)
  gcl <- structure(lapply(seq_along(cl), function(i)
    structure(list(sock = cl[[i]], rank = i), class = "tv_test_node")),
    class = c("tv_test_cluster", "cluster"))
  gparts <- tv_partitions(gcl, lapply(idx, function(i) as.data.frame(dat$x[i, ])))
  expect_equal(gparts$rows, sizes)
  ctl <- tv_control(itmax = 6L)
  a <- capped(tv_fit_partitioned_cluster(gparts, G = 3L, model = "VVV", start = z0,
                                         control = ctl, memberships = "driver"))
  b <- capped(tv_fit_partitioned_cluster(parts, G = 3L, model = "VVV", start = z0,
                                         control = ctl, memberships = "driver"))
  expect_identical(a$loglik, b$loglik)
  expect_identical(a$z, b$z)
  expect_identical(tv_partitions_columns(gparts, "c")$c, dat$x[, "c"])
  expect_equal(held_fits(cl, parts), rep(0L, 4L))
})

parallel::stopCluster(cl)
