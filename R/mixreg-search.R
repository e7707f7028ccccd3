# Running the cells of a regression-mixture search: each cell on its own
# L'Ecuyer random stream drawn up front (the result does not depend on
# `cores`), in parallel through the parallel package, timed and with its
# failures caught as statuses.

tv_search <- function(cells, fit_cell, criterion, cores = 1L, verbose = FALSE) {
  k <- nrow(cells)
  bar <- if (verbose && k > 1L && cores == 1L) utils::txtProgressBar(max = k, style = 3)
  results <- tv_parallel_streams(k, function(i) {
    t0 <- proc.time()[["elapsed"]]
    r <- tryCatch(fit_cell(i, cells[i, , drop = FALSE]),
                  error = function(e) list(status = "failed", message = conditionMessage(e)))
    r$seconds <- proc.time()[["elapsed"]] - t0
    if (!is.null(bar)) utils::setTxtProgressBar(bar, i)
    r
  }, cores)
  if (!is.null(bar)) close(bar)
  list(results = results)
}

# The search table: the cells' own columns, their fits' figures and the
# criteria (NA for a cell that is not cleanly converged).
tv_search_table <- function(cells, results, n, criterion) {
  get <- function(name, fill) vapply(results, function(r) {
    v <- r[[name]]
    if (is.null(v) || length(v) != 1L) fill else v
  }, fill)
  status <- get("status", "failed")
  loglik <- get("loglik", NA_real_)
  df <- as.numeric(cells$df)
  bic <- tv_bic(loglik, df, n)
  icl <- bic + get("icl_penalty", NA_real_)
  clean <- status == "converged"
  out <- data.frame(G = cells$G, model = cells$model, contamination = cells$contamination,
                    loglik = loglik, df = df, bic = ifelse(clean, bic, NA_real_),
                    icl = ifelse(clean, icl, NA_real_),
                    iterations = get("iterations", NA_integer_),
                    converged = clean, status = status,
                    seconds = get("seconds", NA_real_), stringsAsFactors = FALSE)
  attr(out, "fallback") <- if (criterion == "BIC") bic else icl
  out
}

# The selected cell: the smallest criterion among cleanly converged cells;
# when none converged cleanly, the smallest finite one, with a warning. One
# warning summarises the cells that failed.
tv_search_pick <- function(search, criterion, call) {
  crit <- if (criterion == "BIC") search$bic else search$icl
  bad <- search$status != "converged"
  if (any(bad)) {
    tab <- table(search$status[bad])
    warning(structure(class = c("tv_warning_search", "warning", "condition"), list(
      message = paste0(sum(bad), " of ", nrow(search), " cells of the search did not converge cleanly (",
                       paste0(names(tab), ": ", tab, collapse = ", "),
                       "); see the fit's `search` table"),
      call = call)))
  }
  if (any(!is.na(crit))) return(which.min(crit))
  fall <- attr(search, "fallback")
  fitted <- search$status %in% c("iteration limit", "alpha at bound", "eta at bound")
  fall[!fitted | !is.finite(fall)] <- NA
  if (all(is.na(fall)))
    tv_fail(call, "no cell of the search could be fitted (",
            paste(unique(search$status), collapse = ", "), "); ",
            if (all(search$status == "too many parameters"))
              "the data have fewer rows than any model's parameters: lower `G` or use fewer covariates"
            else "try other starts, fewer components or simpler structures")
  which.min(fall)
}
