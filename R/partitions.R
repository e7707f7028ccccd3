# Data spread over the workers of a `parallel` cluster: each worker holds its
# own rows (sent once, read from its own file or built by a function on the
# worker), and the fits run every EM iteration as one exchange with the
# workers -- each its E-step and its partial sums -- plus the M-step on the
# driver from the sums of all workers.  This file holds what users call:
# the partitions themselves and the fits, a data backend of the one model
# search (R/search.R): its cells fitted on the workers.  The workers' side
# is R/partitions-worker.R, the exchanges R/partitions-transport.R and the
# EM loops R/partitions-em.R.

tv_partitions <- function(cl, data, reader_args = list(), lib = .libPaths(),
                          control = tv_control()) {
  call <- sys.call()
  cl <- part_check_cluster(cl, call)
  if (!inherits(control, "tv_control")) tv_fail(call, "`control` must come from tv_control()")
  k <- length(cl)
  if (is.function(data)) {
    kind <- "fun"
    values <- rep(list(data), k)
  } else if (is.character(data)) {
    kind <- "file"
    if (length(data) != k)
      tv_fail(call, "`data` names ", length(data), " file(s) for ", k,
              " workers: give one file per worker")
    values <- as.list(data)
  } else if (is.list(data) && !is.data.frame(data)) {
    kind <- "data"
    if (length(data) != k)
      tv_fail(call, "`data` holds ", length(data), " partition(s) for ", k,
              " workers: give one data frame or matrix per worker")
    ok <- vapply(data, function(d) is.data.frame(d) || (is.matrix(d) && is.numeric(d)), NA)
    if (!all(ok))
      tv_fail(call, "`data[[", which(!ok)[1L], "]]` must be a data frame or a numeric matrix")
    values <- data
  } else {
    tv_fail(call, "`data` must be a list of data frames (one per worker), a character ",
            "vector of files (one per worker) or a function(worker, workers)")
  }
  if (!is.list(reader_args)) tv_fail(call, "`reader_args` must be a list")
  id <- part_new_key("p")
  parts <- structure(list(cl = cl, id = id, timeout = control$worker_timeout),
                     class = "tv_partitions")
  # a call of this package on the cluster left in the middle of an
  # exchange: its answers are read first
  part_settle(parts)
  on.exit(part_release(cl, parts$timeout))
  # every worker loads this package from the driver's libraries first
  setup <- function(lib) {
    .libPaths(unique(c(lib, .libPaths())))
    loadNamespace("tavolin")
    TRUE
  }
  environment(setup) <- globalenv()
  r <- tryCatch(parallel::clusterCall(cl, setup, lib), error = function(e) e)
  if (inherits(r, "error"))
    tv_fail(call, "the workers could not load tavolin: ", conditionMessage(r))
  args <- lapply(seq_len(k), function(i)
    list(id, kind, values[[i]], i, k, reader_args))
  info <- part_exec(parts, part_w_load, args, 0L, per_worker = TRUE,
                    stage = "while loading its partition")$values
  cols <- info[[1L]]$columns
  for (i in seq_len(k))
    if (!identical(info[[i]]$columns, cols))
      tv_fail(call, "the partitions must have the same columns: worker ", i, " has ",
              paste(info[[i]]$columns, collapse = ", "), "; worker 1 has ",
              paste(cols, collapse = ", "))
  parts$source <- kind
  parts$files <- if (kind == "file") unlist(values) else NULL
  parts$rows <- vapply(info, `[[`, 0, "rows")
  parts$columns <- cols
  parts$numeric <- info[[1L]]$numeric
  parts$bytes <- vapply(info, `[[`, 0, "bytes")
  parts$hosts <- vapply(info, `[[`, "", "host")
  parts$pids <- vapply(info, `[[`, 0, "pid")
  parts
}

print.tv_partitions <- function(x, ...) {
  cat("Partitioned data: ", format(sum(x$rows), big.mark = ",", scientific = FALSE), " rows of ",
      length(x$columns), " columns on ", length(x$rows), " worker",
      if (length(x$rows) != 1L) "s", "\n", sep = "")
  cat("Columns:", paste(utils::head(x$columns, 10L), collapse = ", "),
      if (length(x$columns) > 10L) "...", "\n")
  invisible(x)
}

summary.tv_partitions <- function(object, ...) {
  tab <- data.frame(worker = seq_along(object$rows), host = object$hosts,
                    pid = object$pids, rows = object$rows,
                    megabytes = round(object$bytes / 2^20, 1),
                    file = if (is.null(object$files)) NA_character_ else object$files,
                    stringsAsFactors = FALSE)
  structure(list(source = object$source, columns = object$columns,
                 numeric = object$numeric, workers = tab),
            class = "summary.tv_partitions")
}

print.summary.tv_partitions <- function(x, ...) {
  src <- c(data = "data sent from the driver", file = "one file per worker",
           fun = "built on each worker")[[x$source]]
  cat("Partitioned data (", src, "): ", format(sum(x$workers$rows), big.mark = ","),
      " rows\n", sep = "")
  cat("Numeric columns:", paste(x$columns[x$numeric], collapse = ", "), "\n")
  if (any(!x$numeric))
    cat("Other columns:", paste(x$columns[!x$numeric], collapse = ", "), "\n")
  w <- x$workers
  if (all(is.na(w$file))) w$file <- NULL
  print(w, row.names = FALSE)
  invisible(x)
}

# Columns of every partition, brought back to the driver and bound by rows
# in the order of the workers.
tv_partitions_columns <- function(parts, columns) {
  call <- sys.call()
  if (!inherits(parts, "tv_partitions")) tv_fail(call, "`parts` must come from tv_partitions()")
  if (!is.character(columns) || !length(columns))
    tv_fail(call, "`columns` must name columns of the partitions")
  on.exit(part_release(parts$cl, part_timeout(parts)))
  v <- part_exec(parts, part_w_columns, list(parts$id, columns), 0L,
                 stage = "while sending its columns")$values
  do.call(rbind, v)
}

# Every partition written by its worker to its own CSV file.
tv_partitions_write <- function(parts, files, columns = NULL) {
  call <- sys.call()
  if (!inherits(parts, "tv_partitions")) tv_fail(call, "`parts` must come from tv_partitions()")
  if (!is.character(files) || length(files) != length(parts$rows) || anyNA(files))
    tv_fail(call, "`files` must name one file per worker (", length(parts$rows), ")")
  on.exit(part_release(parts$cl, part_timeout(parts)))
  args <- lapply(seq_along(files), function(i) list(parts$id, files[i], columns))
  invisible(unlist(part_exec(parts, part_w_write, args, 0L, per_worker = TRUE,
                             stage = "while writing its file")$values))
}

# Rows of a membership matrix (or a list of one matrix per worker) for each
# worker, in the order of the workers.
part_split_rows <- function(z, rows, G, call) {
  k <- length(rows)
  if (is.list(z) && !is.data.frame(z)) {
    if (length(z) != k) tv_fail(call, "`start` must hold one matrix per worker (", k, ")")
    return(lapply(seq_len(k), function(i) {
      zi <- as.matrix(z[[i]])
      if (!identical(dim(zi), c(as.integer(rows[i]), as.integer(G))))
        tv_fail(call, "`start[[", i, "]]` must be ", rows[i], " x ", G)
      storage.mode(zi) <- "double"
      zi
    }))
  }
  z <- as.matrix(z)
  if (!identical(dim(z), c(as.integer(sum(rows)), as.integer(G))))
    tv_fail(call, "`start` must be a ", sum(rows), " x ", G,
            " membership matrix (rows in the order of the workers)")
  storage.mode(z) <- "double"
  if (!all_finite(z) || min(z) < 0)
    tv_fail(call, "`start` must hold finite, non-negative memberships")
  ends <- cumsum(rows)
  lapply(seq_len(k), function(i) z[seq_len(rows[i]) + ends[i] - rows[i], , drop = FALSE])
}

# A fresh name for a set of partitions or a fit; it leaves the random
# number stream alone (tempfile() draws its names by other means).
part_new_key <- function(prefix = "f")
  paste0(prefix, basename(tempfile("")), format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))

# ---- Fits of partitioned data ------------------------------------------------

part_check_parts <- function(parts, call) {
  if (!inherits(parts, "tv_partitions"))
    tv_fail(call, "`parts` must be partitioned data from tv_partitions()")
  parts
}

# Numeric columns of the partitions named by `columns` (all numeric ones
# when NULL).
part_columns <- function(parts, columns, name, call) {
  if (is.null(columns)) return(parts$columns[parts$numeric])
  if (!is.character(columns) || anyNA(columns))
    tv_fail(call, "`", name, "` must name columns of the partitions")
  miss <- setdiff(columns, parts$columns)
  if (length(miss))
    tv_fail(call, "`", name, "` names column(s) the partitions lack: ", paste(miss, collapse = ", "))
  num <- parts$numeric[match(columns, parts$columns)]
  if (!all(num))
    tv_fail(call, "column ", columns[!num][1L], " is not numeric: leave it out of `", name, "`")
  columns
}

# Known components: the name of a column of the partitions, or a vector with
# one entry per row (in the order of the workers); NA (or an empty string)
# where the component is unknown.  The distinct values, sorted (a factor's
# levels that occur, in their order), are components 1..K.
part_labels <- function(parts, labels, G, call) {
  if (is.null(labels)) return(NULL)
  if (is.character(labels) && length(labels) == 1L && labels %in% parts$columns) {
    lv <- part_exec(parts, part_w_levels, list(parts$id, labels), 0L)$values
    lab <- list(column = labels, levels = sort(unique(unlist(lv))))
    K <- length(lab$levels)
  } else {
    n <- sum(parts$rows)
    if (!is.atomic(labels) || length(labels) != n)
      tv_fail(call, "`labels` must name one column of the partitions, or have one ",
              "entry per row (", n, "), NA where unknown")
    lv <- if (is.factor(labels)) levels(droplevels(labels)) else
      sort(unique(as.character(labels[!is.na(labels)])))
    lv <- setdiff(lv, "")
    codes <- match(as.character(labels), lv)
    codes[is.na(codes)] <- 0L
    ends <- cumsum(parts$rows)
    lab <- list(codes = lapply(seq_along(ends), function(i)
      as.integer(codes[seq_len(parts$rows[i]) + ends[i] - parts$rows[i]])))
    K <- length(lv)
  }
  if (K > min(G))
    tv_fail(call, "`labels` has ", K, " classes: G must be at least that")
  lab
}

# Weights of the rows: the name of a numeric column of the partitions, or a
# vector with one weight per row (in the order of the workers); NULL: every
# row once.  The workers check their own rows' weights.
part_weights <- function(parts, weights, call) {
  if (is.null(weights)) return(NULL)
  if (is.character(weights) && length(weights) == 1L && !is.na(weights)) {
    if (!(weights %in% parts$columns))
      tv_fail(call, "`weights` names a column the partitions lack: ", weights)
    if (!parts$numeric[match(weights, parts$columns)])
      tv_fail(call, "`weights` names column ", weights, ", which is not numeric")
    return(list(column = weights))
  }
  w <- tv_check_weights(weights, sum(parts$rows), call)
  ends <- cumsum(parts$rows)
  list(values = lapply(seq_along(ends), function(i) w[seq_len(parts$rows[i]) + ends[i] - parts$rows[i]]))
}

part_weights_of <- function(weights, i)
  if (is.null(weights$values)) weights else list(values = weights$values[[i]])

part_prepare <- function(parts, key, xcols, ycols, labels, weights = NULL, omit = FALSE) {
  args <- lapply(seq_along(parts$rows), function(i)
    list(parts$id, key, xcols, ycols, part_labels_of(labels, i), part_block_rows(),
         part_weights_of(weights, i), omit))
  part_exec(parts, part_w_prepare, args, 0L, per_worker = TRUE)$values
}

part_labels_of <- function(labels, i)
  if (is.null(labels$codes)) labels else list(codes = labels$codes[[i]])

# What the whole search needs once: the row count (the total weight of
# weighted rows), the mean and covariance (about the mean, divided by n) of
# the columns x then y, and a random sample of about sample_size rows drawn
# across the partitions (with omit, of the complete rows only: `missing` then
# counts the values and rows left out).
part_draw <- function(parts, xcols, ycols, labels, sample_size, weights = NULL, omit = FALSE) {
  k <- length(parts$rows)
  n <- sum(parts$rows)
  each <- if (sample_size >= n) parts$rows else ceiling(sample_size * parts$rows / n)
  seeds <- sample.int(.Machine$integer.max, k)
  args <- lapply(seq_len(k), function(i)
    list(parts$id, xcols, ycols, part_labels_of(labels, i), as.integer(each[i]), seeds[i],
         part_weights_of(weights, i), omit))
  v <- part_exec(parts, part_w_sample, args, 0L, per_worker = TRUE)$values
  n <- sum(vapply(v, `[[`, 0, "n"))
  m <- c(part_sum(lapply(v, `[[`, "sx")), part_sum(lapply(v, `[[`, "sy"))) / n
  cov <- part_sum(lapply(v, `[[`, "cross")) / n - tcrossprod(m)
  at <- cumsum(parts$rows) - parts$rows
  # (the rows dropped numbered through the partitions in order, as the rows
  # of one data set: the fit's memberships are those of the others)
  dropped <- as.integer(unlist(lapply(seq_len(k), function(i) at[i] + v[[i]]$dropped_rows)))
  list(n = n, mean = m, cov = cov,
       rows = unlist(lapply(seq_len(k), function(i) at[i] + v[[i]]$sample_rows)),
       x = do.call(rbind, lapply(v, `[[`, "sample_x")),
       y = do.call(rbind, lapply(v, `[[`, "sample_y")),
       labels = unlist(lapply(v, `[[`, "sample_labels")),
       missing = if (omit) list(method = "omit", values = sum(vapply(v, `[[`, 0, "values")),
                                rows = sum(vapply(v, `[[`, 0, "dropped")),
                                n = sum(parts$rows), dropped = dropped),
       kept = sum(vapply(v, `[[`, 0, "kept")))
}

# Hard memberships from k-means on the rows of a sample (best of a few starts).
# Columns without spread are only centred.  A G the sample cannot split
# keeps the error, for its cells to fail with.
part_sample_z <- function(xs, G, control) {
  if (G == 1L) return(matrix(1, nrow(xs), 1L))
  sds <- apply(xs, 2L, stats::sd)
  sds[!(sds > 0)] <- 1
  tryCatch({
    km <- suppressWarnings(stats::kmeans(scale(xs, scale = sds), G,
                                         nstart = control$kmeans_starts, iter.max = 50L))
    diag(G)[km$cluster, , drop = FALSE]
  }, error = identity)
}

part_sample_memberships <- function(zs, G) {
  z <- zs[[as.character(G)]]
  if (inherits(z, "error")) stop("no k-means start for G = ", G, ": ", conditionMessage(z))
  z
}

# The stopping test's tolerance: control$rel_tol times the size of the
# log-likelihood of one normal component on the data's unit scale (the
# columns `which` of the drawn moments), as the fits in one process take it.
part_tolerance <- function(draw, which, control) {
  S <- draw$cov[which, which, drop = FALSE]
  s2 <- mean(diag(S))
  if (is.finite(s2) && s2 > 0) S <- S / s2
  control$rel_tol * tv_loglik_size(S, draw$n)
}

# The user's starting memberships for a cell of G components: its width must be G.
part_start_for <- function(zstart, G, call) {
  if (ncol(zstart$z[[1L]]) != G)
    tv_fail(call, "`start` has ", ncol(zstart$z[[1L]]), " columns for G = ", G)
  zstart
}

# A membership matrix (or one per worker) starts the fit from it; NULL or a
# method's name (the fits of one process take "kmeans", "ward", ...) starts
# from a fit on a sample of rows.
part_start <- function(start, parts, G, call) {
  if (is.null(start) || is.character(start)) return(NULL)
  list(z = part_split_rows(start, parts$rows, G, call))
}

part_finish <- function(parts, key, memberships, threshold, parts_v, prefix,
                        kind = "cluster", noise = FALSE) {
  r <- part_exec(parts, part_w_finish, list(parts$id, key,
                                             memberships == "partitions",
                                             memberships == "driver", threshold, prefix,
                                             parts_v, kind, noise), 0L)$values
  if (memberships != "driver") return(list())
  z <- do.call(rbind, lapply(r, `[[`, "z"))
  v <- if (parts_v == "none") NULL else do.call(rbind, lapply(r, `[[`, "v"))
  if (noise) {
    # rows of the background: class 0, outliers
    bg <- unlist(lapply(r, `[[`, "noise"))
    top <- max.col(z, ties.method = "first")
    zmax <- z[cbind(seq_len(nrow(z)), top)]
    return(list(z = z, classification = ifelse(bg > zmax, 0L, top),
                uncertainty = 1 - pmax(zmax, bg), noise = bg, outlier = bg > zmax))
  }
  list(z = z, classification = max.col(z, ties.method = "first"),
       uncertainty = 1 - apply(z, 1L, max), v = v,
       outlier = if (parts_v == "none") NULL else do.call(c, lapply(r, `[[`, "outlier")))
}

part_memberships <- function(memberships, call) {
  if (isTRUE(memberships)) memberships <- "partitions"
  if (isFALSE(memberships)) memberships <- "none"
  if (!is.character(memberships) || length(memberships) != 1L ||
      !(memberships %in% c("none", "partitions", "driver")))
    tv_fail(call, "`memberships` must be \"none\", \"partitions\" or \"driver\"")
  memberships
}

# The call a fit records: that of tv_cluster() or tv_mixreg() when one of
# them handed the partitions over.
part_call <- function(frame) {
  if (frame > 1L) {
    up <- sys.call(frame - 1L)
    f <- up[[1L]]
    if (is.name(f) && as.character(f) %in% c("tv_cluster", "tv_mixreg")) return(up)
  }
  sys.call(frame)
}

# The checked arguments both partitioned fits share.
part_common <- function(parts, G, models, model, memberships, control, call) {
  parts <- part_check_parts(parts, call)
  if (!is.null(model)) models <- model
  if (!inherits(control, "tv_control")) tv_fail(call, "`control` must come from tv_control()")
  for (m in models) check_model(m, call = call)
  parts$timeout <- control$worker_timeout
  list(parts = parts, models = models, control = control,
       memberships = part_memberships(memberships[1L], call),
       G = vapply(G, check_count, 0L, name = "G", call = call))
}

# ---- The search over partitioned data -------------------------------------
# The cells of a search are fitted one after the other on the workers, each
# by fit_cell(i, cell, key) (key: the name of its state on the workers),
# through the one search's own runner, table, selection and warning.  Only
# the cell the search would select so far keeps its memberships on the
# workers.  A failure of a worker or of the cluster ends the search with its
# own error (the other cells would meet the same cluster).  The workers
# forget every state of the search when it ends, however it ends.
part_search <- function(parts, cells, fit_cell, criterion, call) {
  state <- new.env(parent = emptyenv())
  state$held <- character(0)
  state$results <- list()
  state$fatal <- NULL
  task <- function(i, cell) {
    if (!is.null(state$fatal))
      return(list(status = "failed", message = "not fitted after a worker failed"))
    key <- part_new_key()
    state$held <- c(state$held, key)
    r <- tryCatch(fit_cell(i, cell, key),
                  tv_error_worker = function(e) {
                    state$fatal <- e
                    list(status = "failed", message = conditionMessage(e))
                  },
                  error = function(e) list(status = "failed", message = conditionMessage(e)))
    r$key <- key
    state$results[[i]] <- r
    part_keep(parts, state, cells[seq_len(i), , drop = FALSE], criterion)
    r
  }
  finished <- FALSE
  on.exit(part_leave(parts, if (finished) character(0) else state$held))
  results <- tv_search_map(cells, task, tv_search_streams(nrow(cells)))
  if (!is.null(state$fatal)) stop(state$fatal)
  search <- tv_search_table(cells, results)
  best <- tv_search_select(search, criterion, call = call, results = results)
  tv_search_warn(search, best)
  finished <- TRUE
  list(search = search, results = results, best = best, key = results[[best]]$key)
}

# The cell the search would select among the cells fitted so far keeps its
# state on the workers; the others' states are forgotten.
part_keep <- function(parts, state, cells, criterion) {
  res <- lapply(state$results, function(r) { r$seconds <- NA_real_; r })
  sel <- tryCatch(tv_search_select(tv_search_table(cells, res), criterion, results = res),
                  error = function(e) NA_integer_)
  keep <- if (is.na(sel)) character(0) else res[[sel]]$key
  part_drop(parts, setdiff(state$held, keep))
  state$held <- intersect(state$held, keep)
}

# The workers forget the states of these fits.
part_drop <- function(parts, keys) {
  if (!length(keys)) return(invisible(NULL))
  part_exec(parts, part_w_forget, list(lapply(keys, function(k) c(parts$id, k))), 0L,
            stage = "while forgetting a fit")
  invisible(NULL)
}

# The end of a call of the fits: the workers forget `keys` and leave their
# exchange loops; a link still owed answers (an interrupt or a timeout in
# the middle of an exchange) keeps the keys for the next call to forget.
part_leave <- function(parts, keys) {
  if (part_in_step(parts)) {
    try(part_drop(parts, keys), silent = TRUE)
  } else {
    part_orphan(parts, keys)
  }
  part_release(parts$cl, part_timeout(parts))
}

# A search's row of numbers for a fitted cell: its status, BIC and ICL
# (from the workers' share of the ICL term), kept with the whole fit.
part_cell_result <- function(parts, key, res, df, n, control) {
  lz <- sum(unlist(part_exec(parts, part_w_log_zmax, list(parts$id, key), 0L)$values))
  bic <- tv_bic(res$loglik, df, n)
  list(status = part_status(res, n, length(res$pro), control), loglik = res$loglik, df = df,
       bic = bic, icl = bic - 2 * lz, iterations = res$iterations,
       converged = res$converged, fit = res)
}

tv_fit_partitioned_cluster <- function(parts, G = 3L, models = "VVV", contamination = FALSE,
                                       labels = NULL, start = NULL,
                                       criterion = c("BIC", "ICL"), verbose = FALSE,
                                       control = tv_control(), columns = NULL,
                                       memberships = c("none", "partitions", "driver"),
                                       sample_size = NULL, callback = NULL, model = NULL,
                                       prefix = ".tv_", weights = NULL, prior = NULL,
                                       noise = FALSE, noise_rows = NULL,
                                       noise_region = "box", missing = "fail", ...) {
  call <- part_call(sys.nframe())
  criterion <- match.arg(criterion)
  if (is.null(G)) G <- 3L
  if (is.null(models)) models <- "VVV"
  list2env(part_common(parts, G, models, model, memberships, control, call),
           environment())
  if (!is.logical(contamination) || !length(contamination) || anyNA(contamination))
    tv_fail(call, "`contamination` must be TRUE, FALSE or c(FALSE, TRUE)")
  on.exit(part_release(parts$cl, part_timeout(parts)))
  xcols <- part_columns(parts, columns, "columns", call)
  if (!is.null(labels)) xcols <- setdiff(xcols, labels)
  if (is.character(weights) && length(weights) == 1L) xcols <- setdiff(xcols, weights)
  lab <- part_labels(parts, labels, G, call)
  wts <- part_weights(parts, weights, call)
  d <- length(xcols)
  prior <- tv_check_prior(prior, d, call)
  holes <- tv_missing_mode(missing, call) == "em"
  omit <- tv_missing_mode(missing, call) == "omit"
  if (omit && (any(contamination) || !isFALSE(noise)))
    tv_fail(call, "`missing = \"omit\"` with contaminated components or a noise component ",
            "is not available for partitioned data; fit Gaussian cells without noise, or ",
            "give missing = \"em\"")
  n <- sum(parts$rows)
  noise <- tv_cluster_noise(noise, noise_rows, noise_region, n, d, call)
  # (the partitioned noise cells have normal components)
  if (!(FALSE %in% noise$search) && any(contamination))
    tv_fail(call, "contaminated components beside a noise component are not available for ",
            "partitioned data: with `noise = TRUE` give contamination = FALSE, or give ",
            "noise = c(FALSE, TRUE) to compare noise cells (of normal components) with ",
            "contaminated ones")
  if (!is.null(wts) && any(noise$search))
    tv_fail(call, "a noise component with `weights` is not available for ",
            "partitioned data; give noise = FALSE")
  if (holes && any(noise$search))
    tv_fail(call, "a noise component with missing values is not available for ",
            "partitioned data; give noise = FALSE")
  if (is.null(sample_size)) sample_size <- min(n, max(2000L, 50L * max(G) * d))
  zstart <- part_start(start, parts, max(G), call)
  if (!is.null(zstart) && any(noise$search) && is.null(noise$rows))
    tv_fail(call, "a `start` for cells with a noise component needs `noise_rows`, ",
            "the rows guessed to be noise")
  cells <- expand.grid(G = G, model = models, contamination = contamination,
                       stringsAsFactors = FALSE)
  cells <- part_noise_cells(cells, noise$search)
  # one sample of rows for the whole search, one k-means start per G
  smp <- if (holes) part_miss_draw(parts, xcols, lab, if (is.null(zstart)) sample_size else 0L,
                                   wts, call)
         else part_draw(parts, xcols, character(0), lab,
                        if (is.null(zstart)) sample_size else 0L, wts, omit)
  if (omit) {
    # the fit's rows are the complete ones; the partitions keep all of theirs
    if (smp$kept < 2)
      tv_fail(call, "the partitions have ", smp$kept, " complete row",
              if (smp$kept != 1) "s", " left once the rows with missing values are dropped; ",
              "use missing = \"em\"")
    if (smp$missing$rows > 0)
      message("tv_cluster: dropped ", smp$missing$rows, " of ", n, " rows with missing values")
    n <- smp$kept
  }
  # the criteria count weighted rows with their weights; the fit's n is
  # its rows, as in one process
  nw <- if (!is.null(wts)) smp$n else n
  if (!(nw > 0)) tv_fail(call, "`weights` are all zero; at least one row must carry weight")
  eps <- part_tolerance(smp, seq_len(d), control)
  pvs <- if (!is.null(prior))
    lapply(stats::setNames(nm = unique(G)), function(g) part_prior_values(prior, smp, d, g))
  zs <- if (is.null(zstart)) lapply(stats::setNames(nm = unique(G)), function(g)
    part_sample_z(smp$x, g, control))
  bg <- if (any(noise$search)) part_noise_setup(parts, xcols, noise, smp, zstart, G, control,
                                                call)
  fit_cell <- function(i, cell, key) {
    Gc <- cell$G; mc <- cell$model; cc <- cell$contamination; nc <- isTRUE(cell$noise)
    st <- if (nc) part_noise_start(bg, smp, Gc, mc, eps, control)
          else if (!is.null(zstart)) part_start_for(zstart, Gc, call)
          else part_sample_start(smp, part_sample_memberships(zs, Gc), Gc, mc, cc, eps, control)
    prep <- if (holes) part_miss_prepare(parts, key, xcols, lab, wts, smp$mean)
            else part_prepare(parts, key, xcols, character(0), lab, wts, omit)
    res <- if (!cc) part_em_gauss(parts, key, prep, Gc, mc, st, control, callback, eps,
                                  pvs[[as.character(Gc)]], logbg = if (nc) bg$logbg)
           else part_em_cn(parts, key, prep, Gc, mc, tv_engine_flags(tv_contamination(TRUE)),
                           st, control, callback, eps, pv = pvs[[as.character(Gc)]])
    # With known labels the EM maximises the log-likelihood in which the
    # labelled rows count with their classes: the cell's, as in one process.
    if (!cc && !is.null(lab)) res$loglik <- res$loglik_monitored
    if (isTRUE(verbose))
      message(sprintf("G = %d, %s%s: log-likelihood %.6g in %d iterations", Gc, mc,
                      if (cc) " (contaminated)" else if (nc) " with noise" else "",
                      res$loglik, res$iterations))
    part_cell_result(parts, key, res, tv_mixture_df(mc, d, Gc, contaminated = cc) + nc, nw,
                     control)
  }
  run <- part_search(parts, cells, fit_cell, criterion, call)
  search <- run$search
  best <- run$best
  r <- run$results[[best]]
  res <- r$fit
  cc <- search$contamination[best]
  nc <- isTRUE(search$noise[best])
  mem <- part_finish(parts, run$key, memberships, control$threshold,
                     if (cc) "x" else "none", prefix, noise = nc)
  mean <- res$mean; dimnames(mean) <- list(xcols, NULL)
  sigma <- res$sigma; dimnames(sigma) <- list(xcols, xcols, NULL)
  fields <- list(
    call = call, data = NULL, n = n, d = d, G = search$G[best], model = search$model[best],
    contamination = cc, criterion = criterion, loglik = res$loglik,
    df = search$df[best], bic = r$bic, icl = r$icl,
    z = mem$z, classification = mem$classification, uncertainty = mem$uncertainty,
    parameters = list(pro = res$pro, mean = mean, sigma = sigma,
                      alpha = if (cc) res$alpha_x, eta = if (cc) res$eta_x,
                      noise = if (nc) res$noise, volume = if (nc) bg$volume),
    v = mem$v, outlier = mem$outlier, converged = search$converged[best],
    iterations = res$iterations, status = search$status[best], labels = NULL,
    search = search,
    cells = lapply(run$results, function(f) if (!is.null(f$fit)) f$fit[c("pro", "mean", "sigma")]),
    control = control, partitions = parts, columns = xcols, tolerance = eps,
    traffic = part_traffic(res))
  if (nc) fields$noise <- mem$noise
  obj <- new_tv_cluster(fields)
  # the weights stay with their rows on the workers: the fit keeps their
  # total (what the criteria and the summary read), with the column's name
  obj$weights <- if (!is.null(wts)) structure(nw, column = wts$column)
  obj$prior <- prior
  obj$missing <- if ((holes || omit) && smp$missing$values > 0) smp$missing
  obj
}

# The prior's values for G components from the drawn (weighted) moments of
# the partitions, on the data's own scale.
part_prior_values <- function(prior, draw, d, G) {
  S <- if (!is.null(draw$pairwise)) draw$pairwise
       else draw$cov[seq_len(d), seq_len(d), drop = FALSE] * draw$n / (draw$n - 1)
  tv_prior_values_of(prior, draw$mean[seq_len(d)], S, G, list(center = 0, scale = 1))
}

part_traffic <- function(res)
  list(bytes = res$bytes, seconds = res$seconds, worker_seconds = res$worker_seconds)

# The parameters of a cell's first E-step: a fit of the cell on the sample
# of rows from the start memberships zs (k-means), with the known labels.
part_sample_start <- function(smp, zs, G, model, contaminated, eps, control) {
  xs <- smp$x
  ls <- smp$labels
  if (any(ls > 0L)) zs[ls > 0L, ] <- diag(G)[ls[ls > 0L], , drop = FALSE]
  known <- if (any(ls > 0L)) ls
  e <- eps * nrow(xs) / smp$n
  gauss <- function() tv_em(xs, zs, model, labels = known, itmax = control$itmax, eps = e,
                            tol = control$inner_tol, maxit = control$inner_maxit, quiet = TRUE)
  # A row far out of the bulk (at 1e13 beside unit spread) can leave the
  # Gaussian fit singular in double precision; the contaminated fit then
  # starts from the sample's own memberships and holds such rows out itself.
  if (contaminated) {
    far <- part_far_start(xs, G, model, known, control)
    if (!is.null(far)) return(far)
  }
  sf <- if (!contaminated) gauss()
        else tryCatch(gauss(), error = function(e) if (tv_engine_interrupted(e)) stop(e))
  if (contaminated && (is.null(sf) || !all(is.finite(sf$z)))) sf <- list(z = zs)
  if (!contaminated)
    return(list(par = list(pro = sf$pro, mean = sf$mean, precision = sf$precision,
                           logdet = apply(sf$sigma, 3L, function(s)
                             as.numeric(determinant(s)$modulus)))))
  cf <- tv_cn_fit(xs, NULL, sf$z, model, labels = known,
                  alpha_x = control$alpha_start, eta_x = control$eta_start,
                  lower_x = control$alpha_lower, itmax = control$itmax, eps = e,
                  tol = control$inner_tol, maxit = control$inner_maxit, quiet = TRUE)
  list(par = list(pro = cf$pro, mean = cf$mean, precision = cf$precision,
                  eta_x = cf$eta_x, alpha_x = cf$alpha_x,
                  coefficients = array(0, c(ncol(xs) + 1L, 0L, G)),
                  precision_y = double(0), eta_y = rep(tv_eta_floor, G), alpha_y = rep(1, G)))
}

# The start of a contaminated cell from a sample with rows far out of its
# bulk (those for which one process standardises by the bulk's medians and
# spread, tv_standardise): the one-process fit of the cell to the sample,
# whose starts hold such rows out as bad points.  NULL for other samples,
# or when that fit fails.
part_far_start <- function(xs, G, model, known, control) {
  if (tv_standardise(xs)$scale == tv_engine_standardise(xs)$scale) return(NULL)
  f <- tryCatch(suppressWarnings(tv_cluster(
    xs, G = G, models = model, contamination = TRUE, start = "kmeans", verbose = FALSE,
    labels = if (!is.null(known)) ifelse(known > 0L, known, NA_integer_), control = control)),
    error = function(e) if (tv_engine_interrupted(e)) stop(e))
  p <- f$parameters
  if (is.null(p$alpha)) return(NULL)
  prec <- tryCatch(vapply(seq_len(G), function(g) chol2inv(chol(p$sigma[, , g])),
                          matrix(0, ncol(xs), ncol(xs))), error = function(e) NULL)
  if (is.null(prec)) return(NULL)
  list(par = list(pro = p$pro, mean = t(unname(p$mean)), precision = prec,
                  eta_x = p$eta, alpha_x = p$alpha,
                  coefficients = array(0, c(ncol(xs) + 1L, 0L, G)),
                  precision_y = double(0), eta_y = rep(tv_eta_floor, G), alpha_y = rep(1, G)))
}

# ---- A uniform background component ------------------------------------------
# Cells of G Gaussian components beside a background of density 1 / V, V
# the volume of the region all rows fill (their bounding box, or their
# convex hull), as the one-process search has them.

# The search's cells with those of a background (noise TRUE) after them, or
# instead of them when only those are asked for.
part_noise_cells <- function(cells, search) {
  if (!any(search)) return(cells)
  nz <- unique(cells[c("G", "model")])
  nz$contamination <- FALSE
  nz$noise <- TRUE
  if (!(FALSE %in% search)) return(nz)
  cells$noise <- FALSE
  rbind(cells, nz)
}

# What every background cell shares: the region's volume and log-density,
# and the guess of the background rows -- the user's (noise_rows, in the
# order of the workers) or, from a nearest-neighbour rule, on the sample.
# With the user's starting memberships the guess joins them per worker.
part_noise_setup <- function(parts, xcols, noise, smp, zstart, G, control, call) {
  corners <- part_exec(parts, part_w_region, list(parts$id, xcols, noise$region == "hull"),
                       0L)$values
  volume <- tv_noise_volume(do.call(rbind, corners), noise$region, call)
  out <- list(volume = volume, logbg = -log(volume))
  ends <- cumsum(parts$rows)
  if (!is.null(zstart)) {
    out$z <- lapply(seq_along(ends), function(i) {
      g <- noise$rows[seq_len(parts$rows[i]) + ends[i] - parts$rows[i]]
      cbind(zstart$z[[i]] * (1 - g), as.numeric(g))
    })
    return(out)
  }
  xs <- sweep(smp$x, 2L, smp$mean[seq_along(xcols)])
  out$guess <- if (!is.null(noise$rows)) noise$rows[smp$rows] else tv_noise_guess(xs)
  out$guess[smp$labels > 0L] <- FALSE
  keep <- !out$guess
  if (sum(keep) <= max(G) + ncol(xs)) keep <- rep(TRUE, nrow(xs))
  out$z <- lapply(stats::setNames(nm = unique(G)), function(g) {
    zk <- part_sample_z(smp$x[keep, , drop = FALSE], g, control)
    if (inherits(zk, "error")) return(zk)
    z <- matrix(0, nrow(xs), g + 1L)
    z[keep, seq_len(g)] <- zk
    z[out$guess, g + 1L] <- 1
    z[keep & out$guess, seq_len(g)] <- 0
    z
  })
  out
}

# The first E-step of a background cell: from the user's memberships, or
# from the cell's fit on the sample of rows.
part_noise_start <- function(bg, smp, G, model, eps, control) {
  if (is.null(bg$guess)) {
    if (ncol(bg$z[[1L]]) != G + 1L)
      stop("`start` has ", ncol(bg$z[[1L]]) - 1L, " columns for G = ", G)
    return(list(z = bg$z))
  }
  z <- part_sample_memberships(bg$z, G)
  ls <- smp$labels
  if (any(ls > 0L)) {
    z[ls > 0L, ] <- 0
    z[cbind(which(ls > 0L), ls[ls > 0L])] <- 1
  }
  f <- tv_noise_em(smp$x, z, model, as.integer(ls), control$itmax,
                   eps * nrow(smp$x) / smp$n, bg$logbg, control)
  sigma <- array(f$sigma, c(ncol(smp$x), ncol(smp$x), G))
  list(par = list(pro = f$pro, mean = f$mean, precision = f$precision,
                  logdet = apply(sigma, 3L, function(s) as.numeric(determinant(s)$modulus))))
}

# Response and covariate columns of a formula of plain column names.
part_formula <- function(formula, parts, call) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    tv_fail(call, "`formula` must be a two-sided formula such as y ~ x1 + x2")
  num <- parts$columns[parts$numeric]
  frame <- as.data.frame(matrix(0, 0L, length(num), dimnames = list(NULL, num)))
  tt <- stats::terms(formula, data = frame)
  lhs <- all.vars(formula[[2L]])
  rhs <- setdiff(attr(tt, "term.labels"), lhs)
  bad <- setdiff(c(lhs, rhs), num)
  if (length(bad))
    tv_fail(call, "`formula` must use numeric columns of the partitions by name; not: ",
            paste(bad, collapse = ", "))
  list(y = lhs, x = rhs)
}

tv_fit_partitioned_mixreg <- function(parts, formula, G = 2L,
                                      covariates = c("modelled", "fixed"), models = NULL,
                                      contamination = c("none", "x", "y", "both"),
                                      labels = NULL, start = NULL,
                                      criterion = c("BIC", "ICL"), verbose = FALSE,
                                      control = tv_control(),
                                      memberships = c("none", "partitions", "driver"),
                                      sample_size = NULL, callback = NULL, model = NULL,
                                      prefix = ".tv_", data = NULL, weights = NULL,
                                      prior = NULL, ...) {
  call <- part_call(sys.nframe())
  # tv_mixreg(formula, data = parts) hands the partitions over as `data`
  if (missing(parts)) parts <- data
  if (is.null(models)) models <- "VVV"
  covariates <- match.arg(covariates)
  contamination <- match.arg(contamination)
  criterion <- match.arg(criterion)
  list2env(part_common(parts, G, models, model, memberships, control, call),
           environment())
  on.exit(part_release(parts$cl, part_timeout(parts)))
  vars <- part_formula(formula, parts, call)
  if (is.character(weights) && length(weights) == 1L) vars$x <- setdiff(vars$x, weights)
  modelled <- covariates == "modelled"
  if (modelled && !length(vars$x))
    tv_fail(call, "modelled covariates need at least one covariate in `formula`")
  if (contamination %in% c("x", "both") && !modelled)
    tv_fail(call, "contaminated covariates need `covariates = \"modelled\"`")
  if (!modelled) models <- models[1L]
  flags <- tv_engine_flags(tv_contamination(contamination), modelled)
  lab <- part_labels(parts, labels, G, call)
  wts <- part_weights(parts, weights, call)
  n <- sum(parts$rows)
  p <- length(vars$x); q <- length(vars$y)
  prior <- part_mixreg_prior(prior, covariates, p, q, contamination, call)
  if (is.null(sample_size)) sample_size <- min(n, max(2000L, 50L * max(G) * (p + q)))
  zstart <- part_start(start, parts, max(G), call)
  cells <- expand.grid(G = G, model = if (modelled) models else NA_character_,
                       contamination = contamination, stringsAsFactors = FALSE)
  smp <- part_draw(parts, vars$x, vars$y, lab, if (is.null(zstart)) sample_size else 0L, wts)
  # the criteria count weighted rows with their weights; the fit's n is
  # its rows, as in one process
  nw <- if (!is.null(wts)) smp$n else n
  if (!(nw > 0)) tv_fail(call, "`weights` are all zero; at least one row must carry weight")
  eps <- part_tolerance(smp, c(if (modelled) seq_len(p), p + seq_len(q)), control)
  zs <- if (is.null(zstart)) lapply(stats::setNames(nm = unique(G)), function(g)
    part_sample_z(cbind(smp$x, smp$y), g, control))
  # the prior's values per G, from the moments of all rows
  each_G <- function(f) lapply(stats::setNames(nm = unique(G)), f)
  pvs <- if (!is.null(prior) && modelled) each_G(function(g) part_prior_values(prior, smp, p, g))
  pys <- if (!is.null(prior)) each_G(function(g) part_prior_y(smp, p, q, g))
  fit_cell <- function(i, cell, key) {
    Gc <- cell$G
    mc <- if (modelled) cell$model else models[1L]
    st <- if (!is.null(zstart)) part_start_for(zstart, Gc, call)
          else part_sample_start_mixreg(smp, part_sample_memberships(zs, Gc), Gc, mc, modelled,
                                        flags, eps, control)
    prep <- part_prepare(parts, key, vars$x, vars$y, lab, wts)
    res <- part_em_cn(parts, key, prep, Gc, mc, flags, st, control, callback, eps,
                      pv = pvs[[as.character(Gc)]], py = pys[[as.character(Gc)]])
    if (isTRUE(verbose))
      message(sprintf("G = %d: log-likelihood %.6g in %d iterations", Gc, res$loglik,
                      res$iterations))
    df <- Gc * ((p + 1) * q + q * (q + 1) / 2) + (Gc - 1) +
      (if (modelled) Gc * p + tv_covariance_df(mc, p, Gc) else 0) + 2 * Gc * sum(flags[2:3])
    part_cell_result(parts, key, res, df, nw, control)
  }
  run <- part_search(parts, cells, fit_cell, criterion, call)
  search <- run$search
  best <- run$best
  r <- run$results[[best]]
  res <- r$fit
  parts_v <- c(none = "none", x = "x", y = "y", both = "both")[[contamination]]
  mem <- part_finish(parts, run$key, memberships, control$threshold, parts_v, prefix,
                     "mixreg")
  comp <- as.character(seq_len(search$G[best]))
  coef <- res$coefficients
  dimnames(coef) <- list(c("(Intercept)", vars$x), vars$y, comp)
  sigma_y <- res$sigma_y
  dimnames(sigma_y) <- list(vars$y, vars$y, comp)
  mean <- res$mean
  sigma <- res$sigma
  if (!is.null(mean)) {
    dimnames(mean) <- list(vars$x, comp)
    dimnames(sigma) <- list(vars$x, vars$x, comp)
  }
  par <- list(pro = res$pro, mean = mean, sigma = sigma, alpha_x = res$alpha_x,
              eta_x = res$eta_x, coefficients = coef, sigma_y = sigma_y,
              alpha_y = res$alpha_y, eta_y = res$eta_y)
  fields <- list(
    call = call, data = NULL, n = n, d = p, G = search$G[best],
    model = search$model[best], contamination = contamination, criterion = criterion,
    loglik = res$loglik, df = search$df[best], bic = r$bic, icl = r$icl,
    z = mem$z, classification = mem$classification,
    uncertainty = mem$uncertainty, parameters = par,
    v = mem$v, outlier = mem$outlier, converged = search$converged[best],
    iterations = res$iterations, status = search$status[best], labels = NULL,
    search = search,
    cells = lapply(run$results, function(f) if (!is.null(f$fit)) f$fit[c("pro", "coefficients")]),
    control = control, coefficients = coef, sigma_y = sigma_y,
    alpha_x = res$alpha_x, eta_x = res$eta_x, alpha_y = res$alpha_y, eta_y = res$eta_y,
    p = p, q = q, covariates = covariates, partitions = parts, tolerance = eps,
    formula = formula, response = vars$y, regressors = vars$x, loglik_x = res$loglik_x,
    traffic = part_traffic(res))
  obj <- new_tv_mixreg(fields)
  # as in the clustering fits: the weights' total, with the column's name
  obj$weights <- if (!is.null(wts)) structure(nw, column = wts$column)
  obj$prior <- prior
  obj
}

# The parameters of a regression cell's first E-step: its fit on the sample
# of rows from the start memberships zs.
part_sample_start_mixreg <- function(smp, zs, G, model, modelled, flags, eps, control) {
  xs <- smp$x; ys <- smp$y; ls <- smp$labels
  p <- ncol(xs)
  cf <- tv_cn_fit(xs, ys, zs, model, labels = if (any(ls > 0L)) ls, model_x = modelled,
                  contaminate_x = flags[["contaminate_x"]] == 1L,
                  contaminate_y = flags[["contaminate_y"]] == 1L,
                  alpha_x = control$alpha_start, eta_x = control$eta_start,
                  lower_x = control$alpha_lower, alpha_y = control$alpha_start,
                  eta_y = control$eta_start, lower_y = control$alpha_lower,
                  itmax = control$itmax, eps = eps * nrow(xs) / smp$n,
                  tol = control$inner_tol, maxit = control$inner_maxit, quiet = TRUE)
  or <- function(a, b) if (is.null(a)) b else a
  list(par = list(pro = cf$pro, mean = or(cf$mean, double(G * p)),
                  precision = or(cf$precision, double(G * p * p)),
                  eta_x = or(cf$eta_x, rep(tv_eta_floor, G)), alpha_x = or(cf$alpha_x, rep(1, G)),
                  coefficients = cf$coefficients, precision_y = cf$precision_y,
                  eta_y = or(cf$eta_y, rep(tv_eta_floor, G)), alpha_y = or(cf$alpha_y, rep(1, G))))
}
