# The stopping of the regression-mixture search.  Every normal cell first
# stops at the search's tolerance (control$search_tol, with the search's
# inner settings); only the cells that can still change the selection then
# continue to the final tolerance (control$rel_tol).

# The settings of the first pass: the search's tolerance and inner settings
# when they are looser than the final ones, else `control` itself.
tv_mixreg_coarse <- function(control) {
  if (control$search_tol <= control$rel_tol) return(control)
  control$rel_tol <- control$search_tol
  control$inner_tol <- control$search_inner_tol
  control$inner_maxit <- control$search_inner_maxit
  control
}

# Continues toward the final tolerance the normal cells `which` of `results`
# whose criterion is within twenty search tolerances of the best: two probes
# of `probe` iterations, from which the Aitken estimate of the limit of the
# log-likelihood bounds the criterion a cell can reach (three times the
# estimated remaining gain, the estimate being optimistic on flat
# likelihoods); the cells that can still reach the best current criterion
# run to the final tolerance or the iteration cap.  A cell keeps the status
# "converged" whatever the later passes do; `tolerance` records the relative
# tolerance its log-likelihood met (control$search_tol for the cells left
# at the search's tolerance).  `size` is the log-likelihood the relative
# tolerances refer to.
tv_mixreg_refine <- function(des, cells, results, which, lab, control, criterion, size,
                             cores = 1L, probe = 10L) {
  n <- nrow(des$y)
  coarse <- tv_mixreg_coarse(control)
  for (i in which) if (!is.null(results[[i]]$loglik))
    results[[i]]$tolerance <- if (identical(results[[i]]$status, "converged"))
      coarse$rel_tol else NA_real_
  # One component is fitted in closed form, exactly, unless values are
  # missing (its EM then iterates).
  g1 <- if (is.null(des$holes)) which[cells$G[which] == 1L] else integer(0)
  for (i in g1) if (identical(results[[i]]$status, "converged"))
    results[[i]]$tolerance <- control$rel_tol  # closed form: exact
  if (identical(coarse, control)) return(results)
  eps <- coarse$rel_tol * size
  eps_final <- control$rel_tol * size
  key <- if (criterion == "ICL") "icl" else "bic"
  score <- function(results, i) {
    r <- results[[i]]
    if (!(r$status %in% c("converged", "iteration limit")) || is.null(r[[key]]) ||
        !is.finite(r[[key]])) return(NA_real_)
    r[[key]]
  }
  scores <- vapply(which, function(i) score(results, i), 0)
  clean <- vapply(results[which], function(r) identical(r$status, "converged"), TRUE)
  if (!any(is.finite(scores))) return(results)
  best <- if (any(clean & is.finite(scores))) min(scores[clean], na.rm = TRUE)
          else min(scores, na.rm = TRUE)
  active <- setdiff(which[is.finite(scores) & scores <= best + 20 * 2 * eps], g1)
  continue <- function(results, todo, itmax) {
    ctl <- control
    ctl$itmax <- itmax
    tv_search_map(cells[todo, , drop = FALSE], function(k, cell) {
      r <- results[[todo[k]]]
      z <- tv_mixreg_rows_z(des, r$parameters, lab)
      out <- if (all(is.finite(z)))
        tryCatch(tv_mixreg_cell(des, cell, list(z = z, loglik = r$loglik), lab, ctl),
                 error = function(e) NULL)
      # The continued fit is kept unless it broke down or lost
      # log-likelihood; its iterations count with the cell either way.
      kept <- !is.null(out) && out$loglik >= r$loglik - eps_final
      m <- tv_merge_continued(r, out, itmax, control, kept = kept, at_once = TRUE)
      if (!is.null(out$iterations) && identical(m$iterations, r$iterations))
        m$iterations <- m$iterations + out$iterations
      m
    }, tv_search_streams(length(todo)), cores = cores)
  }
  scores_of <- function(results) vapply(seq_along(results), function(i)
    if (i %in% which) score(results, i) else NA_real_, 0)
  tv_continue_race(results, active, continue, scores_of, eps_final, probe, control$itmax)
}
