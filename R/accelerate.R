# The Gaussian EM accelerated by squared extrapolation of its map: cycles of
# two EM steps, a step along them, and one EM step from the extrapolated
# point, kept only when its log-likelihood is not below the plain steps'.
# The stopping rule is the EM's own (the Aitken test on three consecutive
# EM steps, the iteration cap), applied to the two plain steps of a cycle
# and, once an extrapolation has been kept, to the cycles' starts as well.
# It pays where the EM crawls: over-fitted cells, flat likelihoods, and the
# orientation of "EVE" and "VVE" (bench/accelerate.R).

# The engine's accelerated EM from memberships z: call_loopU's results, then
# cycles, accepted, evaluations and trace (see include/tavolin.h).
tv_engine_squared_em <- function(x, z, labels, model, itmax, eps, tol, maxit,
                                 step_max = 4, trace = 0L) {
  .Call("call_squared_em", tv_as_doubles(x), tv_as_doubles(z), as.integer(labels),
        as.character(model), as.integer(itmax), as.double(eps), as.double(tol),
        as.integer(maxit), as.double(step_max), as.integer(trace), PACKAGE = "tavolin")
}

# The accelerated EM of a Gaussian cell on complete, unweighted rows xs
# (labels in `codes`, 0 for unknown), from memberships z0 or from parameters
# `from` (list(pro, mean, sigma); their memberships start it): the result of
# tv_engine_squared_em, or NULL when `from` gives no memberships.  Rows with
# holes, weights and the prior are not handled: the caller fits those with
# the plain EM.
tv_squared_em <- function(xs, z0, model, codes, control, eps, from = NULL) {
  if (anyNA(xs) || !is.null(control$weighting))
    tv_fail(sys.call(), "the accelerated EM takes complete rows without weights or prior; ",
            "fit these with the plain EM (tv_control(accelerate = FALSE))")
  if (!is.null(from)) {
    post <- tv_try(tv_evaluate_rows(xs, from, codes))
    if (is.null(post) || !all_finite(post$z)) return(NULL)
    z0 <- post$z
  }
  tv_engine_squared_em(xs, z0, codes, model, control$itmax, eps, control$inner_tol,
                       control$inner_maxit)
}
