# Another cell of a fit's search as a fit of its own: the cell's kept
# parameters, memberships rebuilt by one E-step on the fit's data, status and
# criteria from the cell's row of the search.

tv_select <- function(fit, G, model, contamination, ...) UseMethod("tv_select")

tv_select.default <- function(fit, G, model, contamination, ...) {
  tv_fail(sys.call(), "`fit` must be a fit of tv_cluster(), not an object of class ",
          class(fit)[1L])
}

tv_select.tv_cluster <- function(fit, G = fit$G, model = fit$model,
                                 contamination = fit$contamination,
                                 noise = !is.null(fit$parameters$noise), ...) {
  call <- sys.call()
  G <- check_count(G, "G", call = call)
  if (!is.character(model) || length(model) != 1L)
    tv_fail(call, "`model` must be one structure code, such as \"", fit$model, "\"")
  contamination <- check_flag(contamination, "contamination", call = call)
  if (fit$d == 1L && model %in% tv_model_codes) model <- tv_structure_of(model, "volume")
  s <- fit$search
  noise <- check_flag(noise, "noise", call = call)
  row <- which(s$G == G & s$model == model & as.logical(s$contamination) == contamination &
                 (if (is.null(s$noise)) !noise else s$noise %in% noise))
  if (!length(row)) {
    tv_fail(call, "the search has no cell G = ", G, ", model \"", model,
            "\", contamination = ", contamination, "; it searched G in ",
            paste(sort(unique(s$G)), collapse = ", "), ", models ",
            paste0("\"", unique(s$model), "\"", collapse = ", "),
            " and contamination ", paste(unique(as.logical(s$contamination)), collapse = ", "))
  }
  row <- row[1L]
  if (is.null(fit$data))
    tv_fail(call, "the fit keeps no data, so the memberships of another cell cannot be rebuilt")
  cell <- s[row, , drop = FALSE]
  par <- tv_cell_parameters(fit$cells[[row]])
  what <- paste0("the cell G = ", G, ", model \"", model, "\", contamination = ",
                 contamination)
  if (is.null(par))
    tv_fail(call, what, " was not fitted (status \"", cell$status,
            "\"): it has no parameters to select")
  if (!tv_usable_parameters(par, fit$d, G, contamination))
    tv_fail(call, what, " (status \"", cell$status, "\") has parameters that are not ",
            "finite: it cannot be selected")
  x <- fit$data
  loglik <- cell$loglik
  df <- cell$df
  iterations <- cell$iterations
  tolerance <- cell$tolerance
  bic <- cell$bic
  icl <- cell$icl
  # A cell the search left at its own tolerance continues to the final one.
  if (!noise && is.null(fit$missing) && is.null(fit$weights) && is.null(fit$prior) &&
      !is.null(tolerance) && is.finite(tolerance) && tolerance > fit$control$rel_tol &&
      cell$status %in% c("converged", "iteration limit")) {
    more <- tv_select_continue(fit, par, model, contamination)
    if (!is.null(more)) {
      par <- more$parameters
      loglik <- more$loglik
      iterations <- iterations + more$iterations
      tolerance <- more$tolerance
      bic <- icl <- NA_real_
    }
  }
  e <- if (noise) tv_noise_evaluate(x, par, fit$labels, call = call)
       else tv_evaluate_rows(x, par, fit$labels, call = call)
  z <- e$z
  classification <- if (noise) e$classification else max.col(z, ties.method = "first")
  v <- e$v
  threshold <- if (is.null(fit$control$threshold)) 0.5 else fit$control$threshold
  outlier <- if (noise) classification == 0L
             else if (!is.null(v)) v[cbind(seq_len(fit$n), classification)] < threshold
  # (beside the background, bad points in their component of largest membership too)
  if (noise && !is.null(v))
    outlier <- outlier | v[cbind(seq_len(fit$n), max.col(z, ties.method = "first"))] < threshold
  vars <- tv_variables(fit)
  dimnames(par$mean) <- list(vars, NULL)
  dimnames(par$sigma) <- list(vars, vars, NULL)
  # A cell the search did not rank keeps NA criteria in the search; as a fit
  # of its own it gets them from its log-likelihood.
  nw <- if (is.null(fit$weights)) fit$n else sum(fit$weights)
  if (is.na(bic)) bic <- tv_bic(loglik, df, nw)
  if (is.na(icl)) icl <- bic + tv_entropy_term(if (noise) cbind(z, e$noise) else z,
                                               w = fit$weights)
  new_call <- fit$call
  if (!is.null(new_call)) {
    new_call$G <- G
    new_call$models <- model
    new_call$contamination <- contamination
    if (noise || !is.null(new_call$noise)) new_call$noise <- noise
  }
  out <- unclass(fit)
  out[c("call", "G", "model", "contamination", "loglik", "df", "bic", "icl", "z",
        "classification", "uncertainty", "parameters", "v", "outlier", "converged",
        "iterations", "status")] <-
    list(new_call, G, model, contamination, loglik, df, bic, icl, z,
         classification, if (noise) e$uncertainty
                          else 1 - z[cbind(seq_len(fit$n), classification)], par, v,
         outlier, as.logical(cell$converged), iterations, cell$status)
  if (noise || "noise" %in% names(out)) out["noise"] <- list(if (noise) e$noise)
  validate_tv_fit(new_tv_fit(out, class(fit)[1L]))
}

# Continues a cell of a fit's search from its parameters to the final
# tolerance (on the data standardised as the search did).  Returns
# list(parameters, loglik, iterations, tolerance) on the data's own scale,
# or NULL when the continued fit broke down.
tv_select_continue <- function(fit, par, model, contamination) {
  x <- fit$data
  n <- nrow(x); d <- ncol(x)
  ctl <- fit$control
  sc <- tv_standardise(x)
  xs <- sc$x
  codes <- if (is.null(fit$labels)) integer(n) else ifelse(is.na(fit$labels), 0L, fit$labels)
  eps <- ctl$rel_tol * tv_loglik_scale(xs)
  sp <- tv_standard_parameters(par, sc)
  r <- list(parameters = sp,
            normal = if (contamination) !is.null(sp$alpha) & sp$alpha >= 1 - 1e-12)
  cell <- list(model = tv_engine_model(model), contamination = contamination)
  out <- tryCatch(tv_continue_cell(xs, r, cell, codes, ctl, eps, grain = tv_grain(x, sc)),
                  error = function(e) if (tv_engine_interrupted(e)) tv_interrupt() else NULL)
  if (is.null(out) || !(out$status %in% c("converged", "iteration limit"))) return(NULL)
  out <- tv_unstandardise(out, sc, n, d)
  list(parameters = out$parameters, loglik = out$loglik, iterations = out$iterations,
       tolerance = if (out$iterations < ctl$itmax) ctl$rel_tol else ctl$search_tol)
}

# A cell's entry of `cells`: its parameters, or a list holding them.
tv_cell_parameters <- function(cell) {
  if (is.list(cell) && is.list(cell$parameters)) cell$parameters else cell
}

tv_usable_parameters <- function(par, d, G, contaminated) {
  ok <- is.list(par) && length(par$pro) == G && all(is.finite(par$pro)) &&
    identical(dim(par$mean), c(as.integer(d), as.integer(G))) && all(is.finite(par$mean)) &&
    identical(dim(par$sigma), c(as.integer(d), as.integer(d), as.integer(G))) &&
    all(is.finite(par$sigma))
  if (ok && contaminated)
    ok <- length(par$alpha) == G && length(par$eta) == G &&
      all(is.finite(par$alpha)) && all(is.finite(par$eta))
  ok
}
