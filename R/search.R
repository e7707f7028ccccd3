# The model search shared by the fitting functions: a grid of cells, each
# fitted by the caller's function, with failure accounting, timing, one random
# stream per cell, optional parallelism, the selection rule and the one
# summarising warning.
#
# How to call it:
#
#   res <- tv_run_search(cells, fit_cell, criterion = "BIC", cores = 1L,
#                        verbose = FALSE, n = nrow(x))
#
# - `cells`: a data frame, one row per cell, with at least the columns G,
#   model and contamination (any other columns are kept in the result).
# - `fit_cell(i, cell)`: fits cell i (`cell` is row i of `cells`, a one-row
#   data frame) and returns a list with at least
#     status      one of tv_statuses ("converged" when cleanly converged);
#     loglik, df, iterations, converged;
#     parameters  the cell's fitted parameters (kept in `cells` of the fit);
#   and either `bic` and `icl` or the memberships `z` (n x G) from which the
#   search computes them (z is dropped after that, so that a grid of large
#   fits does not hold G-column matrices for every cell).  Anything else in
#   the list is kept with the cell's result.  A cell that is not fitted
#   (e.g. "too many parameters") returns its status with NA numbers and
#   parameters NULL.  An error inside fit_cell becomes status "failed" with
#   its message kept in `message`.
# - Every call of fit_cell runs with the random-number state set to the
#   cell's own L'Ecuyer-CMRG stream, drawn up front from the caller's state
#   (so the result follows set.seed() and is identical for any `cores`).
#   The caller's generator and state after the call are those it had, with
#   one draw taken.
# - `cores` > 1 runs the cells through parallel::mclapply (forked workers)
#   on unix and a PSOCK cluster elsewhere (there fit_cell must carry what it
#   needs in its environment).
# - `verbose` shows a progress bar over the cells with the time elapsed and
#   an estimate of the time left.
#
# It returns list(search, results, best): `search` the data frame of
# tv_search_columns followed by the cells' other columns, `results` the list
# of the cells' results (parallel to search's rows) and `best` the index of
# the selected row.  A cell that is not cleanly converged gets criterion NA
# and is never selected while a clean one exists; when none is clean the
# best of the cells that reached their iteration cap is taken, and when
# there is none tv_run_search stops with an error saying why.  One
# warning of class "tv_warning_search" summarises the cells that failed.
#
# The pieces are usable alone: tv_search_streams(), tv_search_map(),
# tv_search_table() and tv_search_select().

tv_run_search <- function(cells, fit_cell, criterion = "BIC", cores = 1L,
                          verbose = FALSE, n = NULL, call = sys.call(-1)) {
  streams <- tv_search_streams(nrow(cells))
  results <- tv_search_map(cells, fit_cell, streams, cores = cores, verbose = verbose)
  results <- lapply(results, tv_search_scores, n = n)
  search <- tv_search_table(cells, results)
  best <- tv_search_select(search, criterion, call = call, results = results)
  tv_search_warn(search, best)
  list(search = search, results = results, best = best)
}

# One L'Ecuyer-CMRG stream per task, drawn from the caller's random state
# (one draw); the caller's generator and state are left as they were after
# that draw.
tv_search_streams <- function(k) {
  seed <- sample.int(.Machine$integer.max, 1L)
  tv_with_rng(NULL, {
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
    s <- get(".Random.seed", envir = globalenv())
    out <- vector("list", k)
    for (i in seq_len(k)) {
      out[[i]] <- s
      s <- parallel::nextRNGStream(s)
    }
    out
  })
}

# Evaluates `expr` with the random state `seed` (a .Random.seed vector, or
# NULL to keep the current one), then restores the caller's generator kinds
# and state.
tv_with_rng <- function(seed, expr) {
  genv <- globalenv()
  kinds <- RNGkind()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (had) assign(".Random.seed", old, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv)
  })
  if (!is.null(seed)) {
    RNGkind("L'Ecuyer-CMRG")
    assign(".Random.seed", seed, envir = genv)
  }
  expr
}

# Runs task(i, row i of cells) for every row, each under its own stream, on
# `cores` processes; results in the rows' order.  Errors become "failed"
# results.  The elapsed seconds of each task are added as `seconds`.
#
# An interrupt ends the whole map with R's interrupt condition: an engine
# entry that saw the user's interrupt raises an error saying so, and that
# error becomes the interrupt again (in a forked worker it comes back as a
# marker and the parent raises it, once the workers are gone).
tv_search_map <- function(cells, task, streams, cores = 1L, verbose = FALSE) {
  k <- nrow(cells)
  if (!k) return(list())
  cores <- max(1L, min(as.integer(cores), k))
  one <- function(i) {
    t0 <- proc.time()[["elapsed"]]
    res <- tryCatch(tv_with_rng(streams[[i]], task(i, cells[i, , drop = FALSE])),
                    error = function(e) {
                      if (tv_engine_interrupted(e)) {
                        if (cores == 1L) tv_interrupt()
                        return(list(status = "interrupted"))
                      }
                      list(status = "failed", message = conditionMessage(e))
                    })
    if (!is.list(res) || is.null(res$status)) res <- list(status = "failed",
      message = "the cell's fitting function returned no status")
    res$seconds <- proc.time()[["elapsed"]] - t0
    res
  }
  bar <- if (isTRUE(verbose) && k > 1L) tv_progress_bar(k)
  if (!is.null(bar)) on.exit(bar$close())
  # Chunks of a few cells per core keep the bar moving while parallel.
  chunk <- if (is.null(bar)) k else max(1L, cores * 2L)
  out <- vector("list", k)
  cl <- NULL
  if (cores > 1L && .Platform$OS.type != "unix") {
    cl <- parallel::makePSOCKcluster(cores)
    on.exit(parallel::stopCluster(cl), add = TRUE)
  }
  for (start in seq(1L, k, by = chunk)) {
    idx <- start:min(k, start + chunk - 1L)
    out[idx] <- if (cores == 1L) lapply(idx, one)
      else if (is.null(cl)) parallel::mclapply(idx, one, mc.cores = cores,
                                               mc.preschedule = TRUE,
                                               mc.set.seed = FALSE)
      else parallel::parLapply(cl, idx, one)
    if (any(vapply(out[idx], function(r) identical(r$status, "interrupted"), TRUE)))
      tv_interrupt()
    if (!is.null(bar)) bar$set(max(idx))
  }
  # A worker that died returns a try-error instead of a list.
  for (i in seq_len(k)) if (!is.list(out[[i]]) || is.null(out[[i]]$status))
    out[[i]] <- list(status = "failed", message = paste(as.character(out[[i]]), collapse = " "),
                     seconds = NA_real_)
  out
}

# Fills in a result's bic and icl from loglik, df and z (then drops z), and
# the NA numbers of a cell that was not fitted.
tv_search_scores <- function(res, n = NULL) {
  na <- function(v) if (is.null(v) || length(v) != 1L) NA_real_ else as.double(v)
  res$loglik <- na(res$loglik)
  res$df <- na(res$df)
  res$iterations <- if (is.null(res$iterations)) NA_integer_ else as.integer(res$iterations)
  res$converged <- isTRUE(res$converged)
  if (!(res$status %in% tv_statuses)) res$status <- "failed"
  if (is.null(res$bic) && !is.null(n)) res$bic <- tv_bic(res$loglik, res$df, n)
  if (is.null(res$icl) && !is.null(res$z) && !is.null(n))
    res$icl <- tv_icl(res$loglik, res$df, n, res$z)
  res$bic <- na(res$bic)
  res$icl <- na(res$icl)
  res$z <- NULL
  res
}

# The search data frame: tv_search_columns, `tolerance` (the relative
# tolerance a cell's stopping rule met, NA when it met none or the fitting
# function does not say) and `message` (a failed cell's error text, else
# NA), then the cells' other columns.  The criterion of a cell that is not
# cleanly converged is NA.
tv_search_table <- function(cells, results) {
  col <- function(name, type) {
    na <- if (type == "integer") NA_integer_ else NA_real_
    vapply(results, function(r) {
      v <- r[[name]]
      if (is.null(v) || length(v) != 1L) na
      else if (type == "integer") as.integer(v) else as.double(v)
    }, na)
  }
  status <- vapply(results, function(r) r$status, "")
  clean <- status == "converged"
  bic <- col("bic", "numeric"); icl <- col("icl", "numeric")
  bic[!clean] <- NA_real_; icl[!clean] <- NA_real_
  out <- data.frame(G = as.integer(cells$G), model = as.character(cells$model),
                    contamination = cells$contamination,
                    loglik = col("loglik", "numeric"), df = col("df", "numeric"),
                    bic = bic, icl = icl,
                    iterations = col("iterations", "integer"),
                    converged = clean, status = status,
                    seconds = col("seconds", "numeric"),
                    tolerance = col("tolerance", "numeric"),
                    message = vapply(results, function(r) {
                      m <- r$message
                      if (is.character(m) && length(m) == 1L && !is.na(m)) m else NA_character_
                    }, ""),
                    stringsAsFactors = FALSE)
  extra <- setdiff(names(cells), tv_search_columns)
  if (length(extra)) out <- cbind(out, cells[extra])
  rownames(out) <- NULL
  out
}

# Index of the selected row: the smallest criterion among clean cells (the
# first on ties).  When no cell is clean but some reached their iteration
# cap or a parameter's bound with a finite criterion (kept in `results`),
# the best of those is taken (its status says so); otherwise it stops,
# saying what happened.
tv_search_select <- function(search, criterion = "BIC", call = sys.call(-1),
                             results = NULL) {
  key <- tolower(criterion)
  score <- search[[key]]
  if (any(is.finite(score))) return(which.min(replace(score, !is.finite(score), Inf)))
  if (!is.null(results)) {
    raw <- vapply(results, function(r) {
      v <- r[[key]]
      if (isTRUE(r$status %in% tv_fallback_statuses) && length(v) == 1L && is.finite(v)) v
      else Inf
    }, 0)
    if (any(is.finite(raw))) return(which.min(raw))
  }
  tab <- table(search$status)
  msg <- if (!is.null(search$message)) search$message else rep(NA_character_, nrow(search))
  memory <- search$status == "failed" & !is.na(msg) &
    grepl("not enough memory|cannot allocate", msg)
  if (any(memory))
    tv_fail(call, "the search ran out of memory: ", sum(memory), " of ", nrow(search),
            " cells failed for lack of it (", tv_cell_labels(search[which(memory)[1L], ]),
            ": ", msg[which(memory)[1L]], "); free memory or fit fewer rows at a time, ",
            "e.g. through tv_partitions()")
  tv_fail(call, "no cell of the search converged cleanly (",
          paste0(names(tab), ": ", tab, collapse = ", "),
          "); try other covariance structures, fewer components or a different `start`")
}

# Short names of cells: structure (when the cell has one), G and its
# contamination: ",cn" for contaminated clustering components, ",cn(x)",
# ",cn(y)" or ",cn(x,y)" for the contaminated parts of a regression mixture.
tv_cell_labels <- function(rows) {
  cont <- rows$contamination
  tag <- if (is.logical(cont)) ifelse(cont %in% TRUE, ",cn", "")
         else ifelse(is.na(cont) | cont == "none", "",
                     paste0(",cn(", ifelse(cont == "both", "x,y", cont), ")"))
  paste0(ifelse(is.na(rows$model), "", paste0(rows$model, ",")), "G=", rows$G, tag)
}

# One warning (class "tv_warning_search") summarising the cells that did
# not converge cleanly, by status; with the selected row `best`, a second
# (class "tv_warning_fallback") when that cell is not cleanly converged.
tv_search_warn <- function(search, best = NULL) {
  if (!is.null(best)) on.exit(tv_warn_fallback(search, best), add = TRUE)
  # Cells with more parameters than observations are not fitted; the
  # search table shows them, the warning does not count them.
  bad <- !(search$status %in% c("converged", "too many parameters", "not pursued"))
  if (!any(bad)) return(invisible(FALSE))
  tab <- table(factor(search$status[bad], levels = setdiff(tv_statuses, "converged")))
  tab <- tab[tab > 0]
  label <- function(s) {
    rows <- search[search$status == s, , drop = FALSE]
    cells <- tv_cell_labels(rows)
    if (length(cells) > 4L) cells <- c(cells[1:4], "...")
    paste0(tab[[s]], " ", s, " (", paste(cells, collapse = " "), ")")
  }
  msg <- paste0(sum(bad), " of ", nrow(search), " cells not cleanly converged and not selected: ",
                paste(vapply(names(tab), label, ""), collapse = "; "))
  warning(structure(class = c("tv_warning_search", "warning", "condition"),
                    list(message = msg, call = NULL, search = search[bad, , drop = FALSE])))
  invisible(TRUE)
}

# The value of `expr`, or NULL when it fails; an engine's report of an
# interrupt is raised again (to the search's map, which ends the search).
tv_try <- function(expr) {
  tryCatch(expr, error = function(e) if (tv_engine_interrupted(e)) stop(e) else NULL)
}

# Whether an error is an engine entry's report of the user's interrupt.
tv_engine_interrupted <- function(e) {
  grepl(" interrupted at iteration ", conditionMessage(e), fixed = TRUE)
}

# Raises R's interrupt condition (class "interrupt") and, when no handler
# takes it, ends the computation as R's own interrupt does.
tv_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "interrupted", call = NULL)))
  invokeRestart("abort")
}

# A text progress bar over k tasks: the share done, the seconds elapsed and
# the time left at the pace so far.  list(set(i), close()).
tv_progress_bar <- function(k, width = 30L) {
  t0 <- proc.time()[["elapsed"]]
  shown <- FALSE
  clock <- function(s) {
    s <- round(s)
    if (s >= 3600) sprintf("%dh%02dm", s %/% 3600, (s %% 3600) %/% 60)
    else if (s >= 60) sprintf("%dm%02ds", s %/% 60, s %% 60)
    else sprintf("%ds", s)
  }
  set <- function(i) {
    el <- proc.time()[["elapsed"]] - t0
    full <- round(width * i / k)
    left <- if (i > 0 && i < k) paste0(", about ", clock(el * (k - i) / i), " left") else ""
    cat("\r|", strrep("=", full), strrep(" ", width - full), "| ", i, "/", k, " cells, ",
        clock(el), left, "   ", sep = "")
    shown <<- TRUE
    utils::flush.console()
  }
  set(0L)
  list(set = set, close = function() if (shown) cat("\n"))
}

# When no cell of the search converged cleanly, the fit returned is the best
# of those at the iteration cap or at a parameter's bound: one warning (class
# "tv_warning_fallback") says which and why.
tv_warn_fallback <- function(search, best) {
  status <- search$status[best]
  if (identical(status, "converged")) return(invisible(FALSE))
  what <- switch(status,
    "alpha at bound" = paste0("a component's share of good points is at its lower bound ",
                              "(tv_control(alpha_lower = )): a constrained estimate, whose ",
                              "bad points are a large part of that component"),
    "eta at bound" = "a component's inflation is at its lower bound 1.01: no bad points to speak of",
    "iteration limit" = "the iteration cap was reached (tv_control(itmax = ))",
    status)
  warning(structure(class = c("tv_warning_fallback", "warning", "condition"),
                    list(message = paste0("no cell of the search converged cleanly; the fit ",
                                          "returned is the best cell, ",
                                          tv_cell_labels(search[best, , drop = FALSE]),
                                          ", with status \"", status, "\": ", what),
                         call = NULL)))
  invisible(TRUE)
}

# A cell's result r after a continuation `out` of at most `itmax` iterations
# (NULL when it could not run).  The continuation is kept unless it broke
# down or `kept` is not TRUE; then r is marked done, and an `out` that
# converged before its cap (and `at_once`: it stopped at once, within the
# final tolerance) says r had met the final tolerance already.  A kept
# continuation adds r's iterations and seconds, keeps r's "converged", and is
# done when it stopped before its cap.
tv_merge_continued <- function(r, out, itmax, control, kept, at_once) {
  if (is.null(out) || !(out$status %in% c("converged", "iteration limit")) || !isTRUE(kept)) {
    if (!is.null(out) && identical(out$status, "converged") && out$iterations < itmax &&
        isTRUE(at_once))
      r$tolerance <- control$rel_tol
    r$done <- TRUE
    return(r)
  }
  out$done <- out$iterations < itmax
  out$iterations <- out$iterations + r$iterations
  out$seconds_before <- r$seconds
  if (identical(r$status, "converged")) out$status <- "converged"
  else if (!out$done && out$iterations >= control$itmax) out$status <- "iteration limit"
  out$converged <- out$status == "converged"
  out$tolerance <- if (out$done && out$converged) control$rel_tol else r$tolerance
  out
}

# Continues the cells `active` of a search towards the final tolerance
# without crawling: two probes of `probe` iterations, then only the cells
# whose Aitken-estimated limit could still reach the best criterion (within
# 2 * eps_final) run on to `itmax`.  `continue(results, todo, cap)` runs the
# cells `todo` for at most `cap` iterations and returns their results (each
# merged by tv_merge_continued, so marked done when it stopped for good);
# `score(results)` gives every cell's criterion, NA where it takes no part;
# `bound(results)` the best criterion each cell can end with at its
# log-likelihood (its own, unless its parameters can still drop).
tv_continue_race <- function(results, active, continue, score, eps_final, probe, itmax,
                             bound = score) {
  history <- lapply(results, function(r) r$loglik)
  step <- function(todo, cap) {
    more <- continue(results, todo, cap)
    for (k in seq_along(todo)) {
      r <- more[[k]]
      if (!is.null(r$seconds_before)) r$seconds <- r$seconds + r$seconds_before
      r$seconds_before <- NULL
      results[[todo[k]]] <<- r
      history[[todo[k]]] <<- c(history[[todo[k]]], r$loglik)
    }
  }
  finished <- function(todo) todo[vapply(results[todo], function(r) isTRUE(r$done), TRUE)]
  for (round in 1:2) {
    if (!length(active)) break
    step(active, probe)
    active <- setdiff(active, finished(active))
  }
  if (length(active)) {
    s <- score(results)
    # (a cell whose probe failed has no score: it is not continued)
    best <- min(s, Inf, na.rm = TRUE)
    b <- bound(results)
    reach <- vapply(active, function(i) {
      gain <- tv_aitken_remaining(utils::tail(history[[i]], 3L))
      isTRUE(b[i] - 2 * 3 * gain <= best + 2 * eps_final)
    }, TRUE)
    active <- active[reach]
  }
  if (length(active)) step(active, itmax)
  for (i in seq_along(results)) if (!is.null(results[[i]]$done)) results[[i]]$done <- NULL
  results
}

# Aitken's estimate of the log-likelihood still to gain after the last of
# three values taken at equal numbers of iterations apart: Inf when the
# increments do not shrink geometrically.
tv_aitken_remaining <- function(h) {
  if (length(h) < 3L || !all(is.finite(h))) return(Inf)
  d1 <- h[2L] - h[1L]; d2 <- h[3L] - h[2L]
  if (d2 <= 0) return(0)
  if (d1 <= 0) return(Inf)
  q <- d2 / d1
  if (q >= 1) return(Inf)
  d2 * q / (1 - q)
}
