# Another cell of a fit's search as a fit of its own: the cell's kept
# parameters, memberships rebuilt by one E-step on the fit's data, status and
# criteria from the cell's row of the search.

tv_select <- function(fit, G, model, contamination, ...) UseMethod("tv_select")

tv_select.default <- function(fit, G, model, contamination, ...) {
  tv_fail(sys.call(), "`fit` must be a fit of tv_cluster(), not an object of class ",
          class(fit)[1L])
}

tv_select.tv_cluster <- function(fit, G = fit$G, model = fit$model,
                                 contamination = fit$contamination, ...) {
  call <- sys.call()
  G <- check_count(G, "G", call = call)
  if (!is.character(model) || length(model) != 1L)
    tv_fail(call, "`model` must be one structure code, such as \"", fit$model, "\"")
  contamination <- check_flag(contamination, "contamination", call = call)
  s <- fit$search
  row <- which(s$G == G & s$model == model & as.logical(s$contamination) == contamination)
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
  e <- tv_evaluate_rows(x, par, fit$labels, call = call)
  z <- e$z
  classification <- max.col(z, ties.method = "first")
  v <- e$v
  threshold <- if (is.null(fit$control$threshold)) 0.5 else fit$control$threshold
  outlier <- if (!is.null(v)) v[cbind(seq_len(fit$n), classification)] < threshold
  vars <- tv_variables(fit)
  dimnames(par$mean) <- list(vars, NULL)
  dimnames(par$sigma) <- list(vars, vars, NULL)
  loglik <- cell$loglik
  df <- cell$df
  # A cell the search did not rank keeps NA criteria in the search; as a fit
  # of its own it gets them from its log-likelihood.
  bic <- if (is.na(cell$bic)) tv_bic(loglik, df, fit$n) else cell$bic
  icl <- if (is.na(cell$icl)) tv_icl(loglik, df, fit$n, z) else cell$icl
  new_call <- fit$call
  if (!is.null(new_call)) {
    new_call$G <- G
    new_call$models <- model
    new_call$contamination <- contamination
  }
  out <- unclass(fit)
  out[c("call", "G", "model", "contamination", "loglik", "df", "bic", "icl", "z",
        "classification", "uncertainty", "parameters", "v", "outlier", "converged",
        "iterations", "status")] <-
    list(new_call, G, model, contamination, loglik, df, bic, icl, z,
         classification, 1 - z[cbind(seq_len(fit$n), classification)], par, v,
         outlier, as.logical(cell$converged), cell$iterations, cell$status)
  validate_tv_fit(new_tv_fit(out, class(fit)[1L]))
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
