# Whether this build and another (TAVOLIN_OTHER_SO, loaded beside it in the
# same process) give the same bits on a battery of fits and evaluations of
# every entry: Gaussian and contaminated fits of all fourteen structures on
# real data, with labels, far observations and contaminated parts.
#   TAVOLIN_LIB=.Rlib TAVOLIN_OTHER_SO=/path/to/other/tavolin.so Rscript bench/same_bits.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
.libPaths(c(Sys.getenv("TAVOLIN_LIB", ".Rlib"), .libPaths()))
library(tavolin)
copy <- file.path(tempdir(), "tavolin_other.so")
file.copy(Sys.getenv("TAVOLIN_OTHER_SO"), copy, overwrite = TRUE)
dyn.load(copy)
quiet <- function(expr) { sink(nullfile()); on.exit(sink()); expr }
# An entry and its arguments, evaluated now; run(call, pkg) calls it.
call_of <- function(entry, ...) list(entry = entry, args = list(...))
run <- function(call, pkg)
  quiet(do.call(.C, c(list(call$entry), call$args, list(NAOK = TRUE, PACKAGE = pkg))))

codes <- c("EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV", "VEV", "VVV", "EVE",
           "VVE", "VEE", "EVV")
# sim: enough rows for several blocks of every kernel, two far rows among them.
set.seed(11)
sim <- rbind(matrix(rnorm(1200 * 4), 1200, 4) + rep(c(0, 3, 6), each = 400),
             c(40, -40, 20, 0), c(-1e3, 1e3, 0, 5e2))
sets <- list(iris = as.matrix(iris[, 1:4]), faithful = as.matrix(faithful),
             far = rbind(as.matrix(iris[, 1:4]), c(1e3, -1e3, 5e2, 0)), sim = sim)
runs <- list()
for (nm in names(sets)) {
  X <- sets[[nm]]; n <- nrow(X); d <- ncol(X); G <- 3L
  start <- if (nm == "sim") c(rep(1:3, each = 400), 1L, 2L)
           else kmeans(X, X[c(1, 51, 101) %% n + 1, ])$cluster
  z <- diag(G)[start, ]
  labels <- integer(n); labels[c(2, 60)] <- c(1L, 2L)
  for (m in codes) {
    runs[[paste(nm, m, "loopU")]] <- call_of("loopU", n, d, G, z = as.double(z),
      s = double(G * d * d), p = double(G * d * d), mu = double(G * d), 1e-10, 200L,
      as.double(X), labels, m, 200L, 1e-8, pi = double(G), it = 0L, l = 0, f = 0,
      cls = integer(n))
    runs[[paste(nm, m, "main_loop")]] <- call_of("main_loop", n, d, G,
      z = as.double(z), s = double(G * d * d), p = double(G * d * d), mu = double(G * d),
      pi = double(G), 200L, 1e-8, 1e-10, 200L, as.double(X), 0L, m, L = double(200),
      it = 0L, cls = integer(n), D = double(d * d))
    for (KLM in list(c(1L, 1L, 1L), c(1L, 0L, 0L), c(0L, 0L, 1L))) {
      q <- 1L; p <- d - 1L
      runs[[paste(nm, m, "loopC", paste(KLM, collapse = ""))]] <- call_of(
        "loopC", n, p, q, G, z = as.double(z), s = double(G * p * p), ip = double(G * p * p),
        mu = double(G * p), 1e-10, 100L, as.double(X[, -1]), as.double(X[, 1]), labels, m,
        100L, 1e-8, pi = double(G), it = 0L, l = 0, lx = 0, cls = integer(n),
        vX = rep(0.9, n * G), vY = rep(0.9, n * G), eX = rep(1.5, G), aX = rep(0.9, G), 0,
        rep(0.5, G), aY = rep(0.9, G), 0, rep(0.5, G), eY = rep(1.5, G), sY = double(G),
        ipY = double(G), fit = double(n * G), 0L, KLM[2], KLM[3], KLM[1],
        B = double(G * (p + 1)))
    }
    # No responses: the covariates alone, contaminated or not; on sim also
    # with five components (kernels that take four components at a time).
    for (G5 in if (nm == "sim") c(FALSE, TRUE) else FALSE) for (L in 0:1) {
      Gc <- if (G5) 5L else G
      zc <- if (G5) diag(5L)[replace(start, c(1:200, 401:600), rep(4:5, each = 200)), ] else z
      runs[[paste(nm, m, "loopC q=0", L, if (G5) "G=5")]] <- call_of(
        "loopC", n, d, 0L, Gc, z = as.double(zc), s = double(Gc * d * d),
        ip = double(Gc * d * d), mu = double(Gc * d), 1e-10, 100L, as.double(X), double(0),
        labels, m, 100L, 1e-8, pi = double(Gc), it = 0L, l = 0, lx = 0, cls = integer(n),
        vX = rep(0.9, n * Gc), vY = double(n * Gc), eX = rep(1.5, Gc), aX = rep(0.9, Gc), 0,
        rep(0.5, Gc), aY = rep(0.9, Gc), 0, rep(0.5, Gc), eY = rep(1.5, Gc), sY = double(0),
        ipY = double(0), fit = double(0), 0L, L, 0L, 1L, B = double(0))
    }
  }
  # The parameters of the Gaussian VVV fit (NaN where it collapses) as this
  # build's loopU leaves them.
  fit <- run(runs[[paste(nm, "VVV loopU")]], "tavolin")
  P <- fit$p; mu <- fit$mu; pro <- fit$pi
  for (e in c("RestepU", "RllikelihoodU"))
    runs[[paste(nm, e)]] <- call_of(e, out = if (e == "RestepU") integer(n) else 0,
      n, d, G, as.double(X), mu, P, pro)
  for (e in c("RestepC", "RllikelihoodC"))
    runs[[paste(nm, e)]] <- call_of(e, out = if (e == "RestepC") integer(n) else 0,
      n, d, G, as.double(X), mu, P, rep(3, G), rep(0.8, G), pro)
  runs[[paste(nm, "dCN")]] <- call_of("dCN", n, d, G, as.double(X), mu, P,
    rep(3, G), rep(0.8, G), f = double(n * G), 0L)
  runs[[paste(nm, "mstepU")]] <- call_of("mstepU", n, d, G, as.double(z),
    s = double(G * d * d), p = double(G * d * d), mu = double(G * d), 1e-10, 100L,
    as.double(X), "VVV", dens = double(n * G))
}
differ <- character()
for (r in names(runs)) {
  if (nzchar(Sys.getenv("TAVOLIN_TRACE"))) message(r)
  a <- run(runs[[r]], "tavolin"); b <- run(runs[[r]], "tavolin_other")
  if (!identical(a, b)) differ <- c(differ, r)
}
cat(sprintf("%d runs, %d with results that differ%s\n", length(runs), length(differ),
            if (length(differ)) paste0(": ", paste(differ, collapse = ", ")) else ""))
if (nzchar(Sys.getenv("TAVOLIN_TRACE")))
  for (r in differ) {
    a <- run(runs[[r]], "tavolin"); b <- run(runs[[r]], "tavolin_other")
    ll <- function(o) if (!is.null(o$l)) o$l else if (!is.null(o$L)) o$L[max(1, o$it)] else o$out
    cat(sprintf("  %s: this build %s (iterations %s), other %s (iterations %s)\n", r,
                format(ll(a)[1]), format(a$it), format(ll(b)[1]), format(b$it)))
  }
