# Settling the cells that can be selected on their best maximum.
#
# The first pass, the shared starts, the extra starts and the polish leave
# every cell at a maximum found by a few starts, compared at the search's
# tolerance.  Where a cell has several maxima a few units apart or less
# (components tiling a uniform background or a ring of groups, a flat
# likelihood), which one a seed lands on is a matter of luck, and so is the
# selected criterion.  The cells near the best are therefore settled: each
# is brought to the final tolerance and climbed by split-and-merge moves
# (tv_settle_climb); then fresh portfolio starts are climbed the same way,
# independently, until two have ended at the maximum found so far (to
# tv_settle_agreement) or the cell's budget of EM work runs out.

# The cells within `window` of the best criterion (at most `top` of them,
# one above 5e4 rows; Gaussian, G > 1, no labels, no weights) settled as
# above, at most control$start_settle fresh rounds each.  `fine` holds the
# final inner settings; `eps_final` the final tolerance.  At large n
# (`rows`, the start rows) the moves are compared on those rows and the
# budget is smaller (tv_settle_budget).
tv_settle_cells <- function(xs, cells, fits, codes, control, fine, eps, eps_final, grain,
                            criterion, window, cores = 1L, rows = NULL, top = 3L,
                            confirm = 2L) {
  rounds <- control$start_settle
  if (rounds < 1L || any(codes > 0L) || !is.null(control$weighting)) return(fits)
  n <- nrow(xs)
  score <- tv_cell_scores(fits, n, criterion)
  if (!any(is.finite(score))) return(fits)
  near <- which(is.finite(score) & score <= min(score, na.rm = TRUE) + window &
                cells$G > 1L & !cells$contamination)
  # (above 5e4 rows, the best cell alone: its continuation to the final
  # tolerance is work the search makes anyway, the others' need not be)
  todo <- utils::head(near[order(score[near])], if (n > 5e4) 1L else top)
  if (!length(todo)) return(fits)
  xr <- if (is.null(rows)) xs else xs[rows, , drop = FALSE]
  agree <- tv_settle_agreement(eps_final, fine$rel_tol)
  fresh_ctl <- control
  fresh_ctl$start_kmeans <- fresh_ctl$start_random <- max(1L, control$start_extra)
  fresh_ctl$start_ward <- FALSE
  random_ctl <- fresh_ctl
  random_ctl$start_kmeans <- 0L
  # The budget of each cell, and at most a share of the search's own work
  # so far for them all (15% of it at 1e4 rows and above, up to five times
  # it on small data): a grid that converged fast is not doubled by its
  # settling.
  spent <- sum(vapply(fits, function(r)
    if (is.null(r$iterations) || is.na(r$iterations)) 0 else as.double(r$iterations), 0))
  budget <- min(tv_settle_budget(n, ncol(xs)),
                min(5, 0.15 * max(1, 1e4 / n)^2) * spent * n / length(todo))
  settle <- function(i, cell) {
    r <- fits[[todo[i]]]
    # EM work spent here, in iterations and in rows visited.
    work <- new.env()
    work$iterations <- if (is.null(r$iterations) || is.na(r$iterations)) 0L else r$iterations
    work$rows <- 0
    work$budget <- budget
    # (an iteration of the structures whose M-step iterates costs several
    # of the others)
    work$dear <- if (cell$model %in% tv_settle_iterated) 4 else 1
    spend <- function(iterations, m) {
      work$iterations <- work$iterations + iterations
      work$rows <- work$rows + work$dear * iterations * m
    }
    climb <- function(f) tv_settle_climb(xs, xr, f, cell, codes, control, fine, eps,
                                         eps_final, grain, agree, spend, work)
    best <- tv_settle_final(xs, r, cell, codes, fine, eps_final, grain, spend, work)
    # (the best cell's continuation is work the search makes anyway)
    if (i == 1L) work$rows <- 0
    best <- climb(best)
    # Fresh rounds until `confirm` of them have ended at the best maximum
    # found so far; every other one starts from random partitions alone
    # (k-means starts tend to fall into the same few basins).
    again <- 0L
    for (round in seq_len(rounds)) {
      if (work$rows >= work$budget) break
      ctl <- if (round %% 2L == 1L) fresh_ctl else random_ctl
      st <- tv_portfolio_starts(xs, cell$G, codes, ctl)
      out <- tv_portfolio_fit(xs, st, 1L, cell$G, cell$model, codes, ctl, eps, grain)
      spend(if (is.null(out$iterations)) 0L else out$iterations, n)
      if (!identical(out$status, "converged")) next
      out <- climb(tv_settle_final(xs, out, cell, codes, fine, eps_final, grain, spend, work))
      if (abs(out$loglik - best$loglik) <= agree) {
        again <- again + 1L
        if (again >= confirm) break
      } else if (identical(tv_better_fit(best, out), out)) {
        best <- out
        again <- 0L
      }
    }
    best$iterations <- work$iterations
    best
  }
  tv_refit_cells(cells, fits, todo, settle, cores)
}

# The structures whose M-step runs an iteration of its own.
tv_settle_iterated <- c("VEI", "VEV", "VEE", "EVE", "VVE")

# Log-likelihoods this close are one maximum: a hundredth of the relative
# tolerance a criterion must be stable to (1e-6), on the log-likelihood
# scale that the final tolerance `eps_final` (relative `rel_tol`) refers to.
tv_settle_agreement <- function(eps_final, rel_tol) 1e-8 * eps_final / rel_tol

# The EM work a cell may spend on being settled, in rows visited (EM
# iterations times rows), for n rows of d variables: many restarts on small
# data, 100 iterations' worth on every row at n = 1e4, d = 10, fewer at
# larger n; an iteration costs about d^2 per row and component, so data of
# fewer variables get more of them.
tv_settle_budget <- function(n, d) {
  n * min(5000, max(1e6 / n, 100 * sqrt(1e4 / n)) * max(1, 10 / d)^2)
}

# A cell's fit r continued to the final tolerance (with the final inner
# settings, within the budget in `work`); r itself when the continuation
# breaks down, stops at that cap or ends lower: the structures of one
# shared orientation (EVE, VVE) update their shapes from the orientation
# before its last update, so that their EM can pass through points of
# higher likelihood than the one it converges to.
tv_settle_final <- function(xs, r, cell, codes, fine, eps_final, grain, spend, work) {
  # (within what is left of the budget: a continuation that crawls stops
  # there, and r stays)
  n <- nrow(xs)
  fine$itmax <- as.integer(max(10, min(fine$itmax,
                                       floor((work$budget - work$rows) / (work$dear * n)))))
  out <- tv_fit_gaussian_cell(xs, NULL, cell$model, codes, fine, eps_final, grain,
                              from = r$parameters)
  if (is.null(out) || is.null(out$iterations)) return(r)
  spend(out$iterations, n)
  if (!identical(out$status, "converged") || !(out$loglik >= r$loglik)) return(r)
  out
}

# Split-and-merge climbing from the fit f (a cleanly converged Gaussian
# fit): the moves of tv_split_merge_moves run on the rows xr by successive
# halving (tv_settle_halving) until some pass the fit's own log-likelihood
# there; the best that passes is continued to the final tolerance on every
# row and, when it gains more than `agree`, replaces f and the climb goes
# on.  (On the start rows of large data a move may pass there and still
# lose on every row: the next that passes is tried then, three in all.)
# Ends at a fit no move improves, or when the budget in `work` is spent.
tv_settle_climb <- function(xs, xr, f, cell, codes, control, fine, eps, eps_final, grain,
                            agree, spend, work, pairs = 5L, splits = 3L, cheapest = 6L) {
  n <- nrow(xs); m <- nrow(xr)
  full <- m == n
  er <- eps * m / n
  quick <- control
  quick$inner_maxit <- min(control$inner_maxit, 20L)
  while (identical(f$status, "converged") && work$rows < work$budget) {
    z <- tv_try(tv_evaluate(xr, f$parameters)$z)
    if (is.null(z) || !all_finite(z)) break
    # What a move must pass: the fit's own log-likelihood there (on the
    # start rows, after the fit continued there).
    own <- if (full) f$loglik else {
      w <- tv_warm_start(xs, xr, list(z = z, parameters = f$parameters), cell$model,
                         integer(m), NULL, control, er, grain)
      spend(w$iterations, m)
      w$loglik
    }
    if (!is.finite(own)) break
    state <- list(runs = lapply(tv_split_merge_moves(xr, z, f$parameters, pairs, splits,
                                                     cheapest, resplit = TRUE),
                                function(zm) list(z = zm)),
                  step = 2L * control$screen_iterations, ran = FALSE,
                  map = max.col(z, ties.method = "first"))
    gained <- FALSE
    for (try in 1:3) {
      # (the runs stop at the final tolerance: at the search's, a slow
      # climb towards a better maximum looks converged)
      h <- tv_settle_halving(xr, state, own, agree * m / n, cell$model, quick,
                             eps_final * m / n, spend, work)
      if (is.null(h)) break
      state <- h$state
      out <- tv_fit_from_short(xs, if (!full) xr, h$win, cell, codes, control, eps, er, grain)
      spend(out$warm, m)
      if (is.null(out$fit) || is.null(out$fit$iterations)) next
      spend(out$fit$iterations, n)
      out <- tv_settle_final(xs, out$fit, cell, codes, fine, eps_final, grain, spend, work)
      if (identical(out$status, "converged") && out$loglik > f$loglik + agree) {
        f <- out
        gained <- TRUE
        break
      }
    }
    if (!gained) break
  }
  f
}

# Successive halving of short runs on the rows x, resumable: `state` is
# list(runs, step, ran, map), each run list(z) or a loopU result, `ran` whether
# they have just run `step` iterations.  Each stage runs every remaining
# run `step` more iterations (from its memberships); then the runs that
# pass `own` by more than `by` are handed out, best first, one per call
# (list(win, state)); when none does, the better half is kept (at least
# `keep_least` runs; a run converged below `own`, or back at the partition
# `state$map` of the fit or at that of a better run, drops out) and `step`
# doubles, up to `max_step`.  NULL when no run is left to pass `own`, or
# the budget in `work` is spent.
tv_settle_halving <- function(x, state, own, by, model, control, eps, spend, work,
                              keep_least = 6L, max_step = 200L) {
  m <- nrow(x)
  runs <- state$runs; step <- state$step; ran <- state$ran
  loglik <- function(runs) vapply(runs, function(r) r$loglik, 0)
  while (length(runs) && work$rows < work$budget && step <= max_step) {
    if (!ran) {
      runs <- lapply(runs, function(r) {
        o <- tv_loopU(x, r$z, model, integer(m), step, eps, control)
        spend(o$iterations, m)
        if (!is.finite(o$loglik) || !all_finite(o$z)) return(NULL)
        # (done: converged, or no gain over a whole stage, as in the slow
        # drift of the structures of one shared orientation)
        gain <- if (is.null(r$loglik)) Inf else o$loglik - r$loglik
        c(o, done = o$iterations < step || !(gain > by))
      })
      runs <- Filter(Negate(is.null), runs)
      ran <- TRUE
      next
    }
    ll <- loglik(runs)
    # (by more than `by`: the move that undoes itself climbs back to `own`)
    pass <- which(ll > own + by)
    if (length(pass)) {
      b <- pass[which.max(ll[pass])]
      return(list(win = runs[[b]], state = list(runs = runs[-b], step = step, ran = TRUE,
                                                map = state$map)))
    }
    # A run that has converged below `own` leaves its place to another, and
    # so does one back at the fit's own partition (a move that undoes
    # itself) or at the partition of a better run.
    map <- lapply(runs, function(r) max.col(r$z, ties.method = "first"))
    seen <- list(state$map)
    back <- logical(length(runs))
    for (j in order(ll, decreasing = TRUE)) {
      back[j] <- any(vapply(seen, function(s) tv_same_partition(map[[j]], s), TRUE))
      if (!back[j]) seen <- c(seen, map[j])
    }
    live <- which(!vapply(runs, function(r) r$done, TRUE) & !back)
    keep <- live[order(ll[live], decreasing = TRUE)]
    runs <- runs[utils::head(keep, max(keep_least, ceiling(length(runs) / 2)))]
    step <- 2L * step
    ran <- FALSE
  }
  NULL
}

# Whether two classifications (in 1..G) are one partition of all but a
# hundredth of the rows, whatever their numbering: each class of `a` lies
# in one class of `b`.
tv_same_partition <- function(a, b) {
  G <- max(a, b)
  tab <- matrix(tabulate(a + G * (b - 1L), G * G), G, G)
  need <- 0.99 * length(a)
  sum(tv_row_max(tab)) >= need && sum(tv_row_max(t(tab))) >= need
}

tv_row_max <- function(m) m[cbind(seq_len(nrow(m)), max.col(m, ties.method = "first"))]

