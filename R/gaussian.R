# Gaussian mixtures: densities, distances, the M-step, the two EM drivers and
# the evaluation entries, each a validated call of one host entry.

tv_dnorm <- function(x, mean, precision) {
  x <- check_data(x, "x")
  n <- nrow(x); d <- ncol(x)
  m <- check_means(mean, n, d)
  G <- m$G
  check_sizes(sys.call(), densities = c(n = n, G = G))
  precision <- check_blocks(precision, d, G, "precision")
  check_definite(precision, "precision")
  out <- .C("dN", n, d, G, x, m$mean, precision, density = double(n * G),
            PACKAGE = "tavolin")
  dim(out$density) <- c(n, G)
  list(density = out$density)
}

tv_mahalanobis <- function(x, mean, precision, component = 1L) {
  x <- check_data(x, "x")
  n <- nrow(x); d <- ncol(x)
  m <- check_means(mean, n, d, per_observation = TRUE)
  G <- m$G
  g <- check_count(component, "component")
  if (g > G) tv_fail(sys.call(), "`component` must be in 1..", G, ", not ", g)
  # The precision matrix of that component, or all G of them.
  all_G <- if (is.list(precision)) length(precision) != 1L
           else if (is.null(dim(precision))) length(precision) > d * d
           else length(dim(precision)) == 3L
  precision <- if (all_G) check_blocks(precision, d, G, "precision")[, , g, drop = FALSE]
               else check_blocks(precision, d, 1L, "precision")
  check_sizes(sys.call(), distances = c(n = n, G = G))
  check_definite(precision, "precision", components = g)
  out <- .C("Rmala", g - 1L, n, d, x, G, m$mean, precision, delta = double(n * G),
            m$flag, PACKAGE = "tavolin")
  list(distance = out$delta[(g - 1L) * n + seq_len(n)])
}

# Shared checks of the Gaussian fits: data, memberships, model code and the
# settings of the iterating covariance estimators.
check_gaussian_fit <- function(x, z, model, tol, maxit, call = sys.call(-1)) {
  x <- check_data(x, "x", call = call)
  z <- check_z(z, nrow(x), call = call)
  n <- nrow(x); d <- ncol(x); G <- ncol(z)
  check_sizes(call, "covariance matrices" = c(d = d, d = d, G = G),
              "component densities" = c(n = n, G = G))
  list(x = x, z = z, n = n, d = d, G = G,
       model = check_model(model, call = call),
       tol = check_tolerance(tol, "tol", call = call),
       maxit = check_count(maxit, "maxit", call = call))
}

tv_mstep <- function(x, z, model, tol = 1e-14, maxit = 100000L) {
  a <- check_gaussian_fit(x, z, model, tol, maxit)
  n <- a$n; d <- a$d; G <- a$G
  out <- .C("mstepU", n, d, G, a$z, sigma = double(G * d * d),
            precision = double(G * d * d), mean = double(G * d), a$tol, a$maxit,
            a$x, a$model, density = double(n * G), PACKAGE = "tavolin")
  dim(out$mean) <- c(G, d)
  dim(out$sigma) <- dim(out$precision) <- c(d, d, G)
  dim(out$density) <- c(n, G)
  if (!all_finite(out$density))
    tv_fail_fit(sys.call(), "the M-step gives densities that are not finite numbers",
                singular_advice)
  out[c("mean", "sigma", "precision", "density")]
}

tv_em <- function(x, z, model, labels = NULL, itmax = 1000L, eps = 1e-8,
                  tol = 1e-14, maxit = 100000L, quiet = FALSE) {
  a <- check_gaussian_fit(x, z, model, tol, maxit)
  s <- check_stopping(itmax, eps)
  n <- a$n; d <- a$d; G <- a$G
  labels <- check_labels(labels, n, G)
  quiet <- check_flag(quiet, "quiet")
  out <- tv_quietly(quiet, tv_engine_loopU(a$x, a$z, labels, a$model, s$itmax, s$eps,
                                            a$tol, a$maxit))
  check_fit_loglik(out$loglik, sys.call())
  dim(out$mean) <- c(G, d)
  dim(out$sigma) <- dim(out$precision) <- c(d, d, G)
  out[c("z", "mean", "sigma", "precision", "pro", "loglik", "loglik_monitored",
        "iterations", "classification")]
}

tv_em_classic <- function(x, z, model, itmax = 1000L, eps = 1e-8, tol = 1e-14,
                          maxit = 100000L) {
  a <- check_gaussian_fit(x, z, model, tol, maxit)
  s <- check_stopping(itmax, eps)
  n <- a$n; d <- a$d; G <- a$G
  trace <- trace_storage(s$itmax, sys.call())
  out <- .C("main_loop", n, d, G, z = a$z, sigma = double(G * d * d),
            precision = double(G * d * d), mean = double(G * d), pro = double(G),
            s$itmax, s$eps, a$tol, a$maxit, a$x, 0L, a$model,
            trace = trace,
            iterations = 0L, classification = integer(n), orientation = double(d * d),
            PACKAGE = "tavolin")
  out$trace <- out$trace[seq_len(out$iterations)]
  out$loglik <- out$trace[out$iterations]
  check_fit_loglik(out$loglik, sys.call())
  dim(out$mean) <- c(G, d)
  dim(out$sigma) <- dim(out$precision) <- c(d, d, G)
  dim(out$orientation) <- c(d, d)
  out[c("z", "mean", "sigma", "precision", "pro", "loglik", "trace",
        "iterations", "classification", "orientation")]
}

# The log-likelihood of every iteration that main_loop writes: one value per
# iteration up to the cap, at least 3.  A cap whose trace (held three times
# over while the entry runs) does not fit in the memory available is refused
# before anything is allocated; an allocation that fails is refused too.
trace_storage <- function(itmax, call) {
  len <- max(3, itmax)
  need <- 3 * 8 * len
  gb <- function(b) paste(format(b / 2^30, digits = 3), "GB")
  refuse <- function(why)
    tv_fail(call, "`itmax` = ", format(itmax, scientific = FALSE),
            " would need ", gb(need), " for the log-likelihood of every iteration, ", why,
            "; choose a smaller `itmax`")
  if (need > 2^26) {
    free <- available_memory()
    if (need > free) refuse(paste0("more than the ", gb(free), " of memory available"))
  }
  tryCatch(double(len), error = function(e) refuse("and that memory cannot be had"))
}

# Bytes of memory available to a new allocation, as the system reports them
# (Linux); Inf where it is not known.
available_memory <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 5L)),
                   error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) != 1L) return(Inf)
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line)))
  if (is.finite(kb)) 1024 * kb else Inf
}

# Shared checks of the two evaluation entries.
check_gaussian_parameters <- function(x, mean, precision, pro, call = sys.call(-1)) {
  x <- check_data(x, "x", call = call)
  m <- check_means(mean, nrow(x), ncol(x), call = call)
  P <- check_blocks(precision, ncol(x), m$G, "precision", call = call)
  list(x = x, mean = m$mean, G = m$G,
       precision = check_definite(P, "precision", call = call),
       pro = check_pro(pro, m$G, call = call))
}

tv_classify <- function(x, mean, precision, pro) {
  a <- check_gaussian_parameters(x, mean, precision, pro)
  n <- nrow(a$x)
  out <- .C("RestepU", classification = integer(n), n, ncol(a$x), a$G, a$x,
            a$mean, a$precision, a$pro, PACKAGE = "tavolin")
  list(classification = out$classification)
}

tv_loglik <- function(x, mean, precision, pro) {
  a <- check_gaussian_parameters(x, mean, precision, pro)
  out <- .C("RllikelihoodU", loglik = 0, nrow(a$x), ncol(a$x), a$G, a$x,
            a$mean, a$precision, a$pro, PACKAGE = "tavolin")
  list(loglik = out$loglik)
}
