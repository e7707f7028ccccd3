# One worker's Gaussian step of a partitioned fit (the E-step of its rows
# and the sums of the new memberships about the means, part_gauss_pass):
# its results on a table of cases, to compare two builds bit for bit, and
# the seconds per call in one process and in eight processes at once (the
# workers of a partitioned fit on one machine share its memory bandwidth).
#
#   Rscript bench/partition_step.R results out.rds    # results of the attached build
#   Rscript bench/partition_step.R compare a.rds b.rds
#   Rscript bench/partition_step.R time [n] [calls] [processes]   # e.g. 5e5 10 8
#
# Run `results` and `time` once per build (TAVOLIN_LIB=... picks the build).
# Every process runs with one BLAS thread; on a shared machine compare runs
# made close together, and mind the load average that `time` prints.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
one_blas_thread()
attach_tavolin()

# Parameters of G components in d dimensions and rows drawn from them, a
# few far from every component (their densities underflow); labels on a
# share `lab` of the rows; weights (some 0) when `weighted`.
step_case <- function(n, d, G, lab = 0, weighted = FALSE, seed = 1) {
  set.seed(seed)
  mu <- matrix(rnorm(G * d, sd = 3), G, d)
  prec <- array(0, c(d, d, G))
  logdet <- numeric(G)
  for (g in seq_len(G)) {
    A <- matrix(rnorm(d * d), d) / sqrt(d)
    S <- crossprod(A) + diag(0.5, d)
    prec[, , g] <- solve(S)
    logdet[g] <- as.numeric(determinant(S)$modulus)
  }
  cl <- sample.int(G, n, TRUE)
  x <- mu[cl, , drop = FALSE] + matrix(rnorm(n * d), n, d)
  far <- seq_len(min(n, 3L))
  x[far, ] <- x[far, ] + 1e3
  z <- matrix(runif(n * G), n, G)
  z <- z / rowSums(z)
  labels <- integer(n)
  k <- sample.int(n, floor(lab * n))
  labels[k] <- sample.int(G, length(k), TRUE)
  w <- if (weighted) {
    v <- runif(n, 0, 3)
    v[sample.int(n, n %/% 7)] <- 0
    v
  } else NULL
  pro <- as.numeric(prop.table(tabulate(cl, G) + 1))
  list(x = x, labels = labels, pro = pro, mu = as.double(mu), prec = as.double(prec),
       logdet = logdet, z = z, w = w)
}

step_call <- function(a, sums = TRUE) {
  z <- a$z + 0  # a copy of its own: the pass writes the memberships in place
  o <- .Call("part_gauss_pass", a$x, a$labels, a$pro, a$mu, a$prec, a$logdet, z, sums, a$w,
             PACKAGE = "tavolin")
  list(out = o[[1L]], z = if (is.null(o[[2L]])) z else o[[2L]])
}

cases <- expand.grid(n = c(1, 79, 257, 1000, 5003, 40001), d = c(1, 3, 10, 13),
                     G = c(1, 5), stringsAsFactors = FALSE)
cases$lab <- rep(c(0, 0.2, 0.5), length.out = nrow(cases))
cases$weighted <- rep(c(FALSE, TRUE), length.out = nrow(cases))

args <- commandArgs(TRUE)
mode <- if (length(args)) args[1L] else "time"

if (mode == "results") {
  res <- lapply(seq_len(nrow(cases)), function(i) {
    cs <- cases[i, ]
    a <- step_case(cs$n, cs$d, cs$G, cs$lab, cs$weighted, seed = i)
    list(with = step_call(a, TRUE), without = step_call(a, FALSE))
  })
  saveRDS(list(cases = cases, res = res), args[2L])
  cat(nrow(cases), "cases saved to", args[2L], "\n")
} else if (mode == "compare") {
  a <- readRDS(args[2L])
  b <- readRDS(args[3L])
  same <- vapply(seq_along(a$res), function(i) identical(a$res[[i]], b$res[[i]]), NA)
  print(cbind(a$cases, identical = same), row.names = FALSE)
  cat(sum(same), "of", length(same), "cases identical\n")
  if (!all(same)) quit(status = 1)
} else if (mode == "time") {
  n <- if (length(args) >= 2L) as.numeric(args[2L]) else 5e5
  calls <- if (length(args) >= 3L) as.integer(args[3L]) else 10L
  procs <- if (length(args) >= 4L) as.integer(args[4L]) else 8L
  # seconds per call, elapsed and of the processor (which counts the cycles
  # a process waits for memory, but not those it waits for a core on a busy
  # machine): medians of `calls` calls after one to warm up; the memberships
  # held by nothing else, so that the pass writes them in place
  per_call <- function(seed, sums = TRUE) {
    a <- step_case(n, 10L, 5L, lab = 0, seed = seed)
    z <- a$z
    a$z <- NULL
    t <- matrix(0, calls, 2L)
    for (k in 0:calls) {
      s <- system.time(o <- .Call("part_gauss_pass", a$x, a$labels, a$pro, a$mu, a$prec,
                                  a$logdet, z, sums, NULL, PACKAGE = "tavolin"))
      if (!is.null(o[[2L]])) stop("the pass copied the memberships")
      if (k > 0L) t[k, ] <- c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
    }
    c(elapsed = median(t[, 1L]), cpu = median(t[, 2L]))
  }
  cat(sprintf("load average before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
  one <- per_call(1L)
  alone <- per_call(1L, FALSE)
  cat(sprintf("n = %g, d = 10, G = 5, seconds per call (elapsed / processor):\n", n))
  cat(sprintf("  one process       %.4f / %.4f  (E-step alone %.4f / %.4f)\n", one[1L], one[2L],
              alone[1L], alone[2L]))
  many <- simplify2array(parallel::mclapply(seq_len(procs), per_call, mc.cores = procs))
  cat(sprintf("  %d at once median %.4f / %.4f, slowest %.4f / %.4f\n", procs,
              median(many[1L, ]), median(many[2L, ]), max(many[1L, ]), max(many[2L, ])))
  cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
}
