# Settings of the fitting functions, gathered in one checked list.

tv_control <- function(itmax = 1000L, rel_tol = 1e-8, search_tol = 1e-4,
                       inner_tol = 1e-14, inner_maxit = 10000L,
                       search_inner_tol = 1e-7, search_inner_maxit = 1000L,
                       kmeans_starts = 3L,
                       start_kmeans = 2L, start_ward = TRUE, start_random = 1L,
                       screen_iterations = 3L, start_rows = 2500L,
                       start_share = TRUE, start_extra = 4L, start_polish = 10L, start_settle = 6L,
                       ward_rows = 2000L, em_starts = 5L, em_iterations = 10L,
                       alpha_start = 0.99, alpha_lower = 0.5, eta_start = 1.01,
                       threshold = 0.5, worker_timeout = 3600, accelerate = FALSE) {
  call <- sys.call()
  out <- list(
    itmax = check_count(itmax, "itmax", call = call),
    rel_tol = check_tolerance(rel_tol, "rel_tol", call = call),
    search_tol = check_tolerance(search_tol, "search_tol", call = call),
    inner_tol = check_tolerance(inner_tol, "inner_tol", call = call),
    inner_maxit = check_count(inner_maxit, "inner_maxit", call = call),
    search_inner_tol = check_tolerance(search_inner_tol, "search_inner_tol", call = call),
    search_inner_maxit = check_count(search_inner_maxit, "search_inner_maxit", call = call),
    kmeans_starts = check_count(kmeans_starts, "kmeans_starts", call = call),
    start_kmeans = check_count(start_kmeans, "start_kmeans", lower = 0L, call = call),
    start_ward = check_flag(start_ward, "start_ward", call = call),
    start_random = check_count(start_random, "start_random", lower = 0L, call = call),
    screen_iterations = check_count(screen_iterations, "screen_iterations", call = call),
    start_rows = check_count(start_rows, "start_rows", lower = 2L, call = call),
    start_share = check_flag(start_share, "start_share", call = call),
    start_extra = check_count(start_extra, "start_extra", lower = 0L, call = call),
    start_polish = check_count(start_polish, "start_polish", lower = 0L, call = call),
    start_settle = check_count(start_settle, "start_settle", lower = 0L, call = call),
    ward_rows = check_count(ward_rows, "ward_rows", lower = 2L, call = call),
    em_starts = check_count(em_starts, "em_starts", call = call),
    em_iterations = check_count(em_iterations, "em_iterations", call = call),
    alpha_start = check_unit(alpha_start, "alpha_start", call = call),
    alpha_lower = check_unit(alpha_lower, "alpha_lower", call = call),
    eta_start = check_tolerance(eta_start, "eta_start", call = call),
    threshold = check_unit(threshold, "threshold", call = call),
    worker_timeout = check_tolerance(worker_timeout, "worker_timeout", call = call),
    accelerate = check_flag(accelerate, "accelerate", call = call))
  if (out$eta_start < tv_eta_floor)
    tv_fail(call, "`eta_start` must be at least ", tv_eta_floor, ", not ", out$eta_start)
  if (!(out$worker_timeout > 0))
    tv_fail(call, "`worker_timeout` must be a number of seconds above 0")
  if (out$alpha_start < out$alpha_lower)
    tv_fail(call, "`alpha_start` must be at least `alpha_lower` (", out$alpha_lower, ")")
  structure(out, class = "tv_control")
}

# One number in [0, 1].
check_unit <- function(v, name, call = sys.call(-1)) {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0 || v > 1)
    tv_fail(call, "`", name, "` must be a single number in [0, 1]")
  as.double(v)
}

print.tv_control <- function(x, ...) {
  cat("tavolin settings\n")
  utils::str(unclass(x), no.list = TRUE, give.head = FALSE)
  invisible(x)
}
