# Data spread over the workers of a `parallel` cluster: each worker holds its
# own rows (sent once, read from its own file or built by a function on the
# worker) in a worker-side environment, and the fits run every EM iteration
# as one call per worker -- its E-step and its partial sums -- plus the M-step
# on the driver from the sums of all workers.

# ---- Worker side ------------------------------------------------------------
# Everything below named part_w_* runs on a worker.  Each worker keeps one
# environment per set of partitions (key `id`), holding `data` (a data frame
# or a numeric matrix) and, per fit, its working state in `fits[[key]]`.

part_w_store <- function() {
  env <- globalenv()
  if (!exists(".tavolin_partitions", envir = env, inherits = FALSE))
    assign(".tavolin_partitions", new.env(parent = emptyenv()), envir = env)
  get(".tavolin_partitions", envir = env, inherits = FALSE)
}

part_w_get <- function(id) {
  st <- part_w_store()[[id]]
  if (is.null(st)) stop("this worker holds no partition ", id)
  st
}

part_w_describe <- function(data) {
  list(rows = NROW(data), columns = colnames(data),
       numeric = vapply(seq_len(NCOL(data)), function(j) is.numeric(data[, j]), NA),
       bytes = as.numeric(utils::object.size(data)), pid = Sys.getpid(),
       host = Sys.info()[["nodename"]])
}

part_w_load <- function(id, kind, value, index, workers, reader_args) {
  data <- switch(kind,
    data = value,
    file = {
      # The path is only ever read as a file (never run as a command).
      if (requireNamespace("data.table", quietly = TRUE))
        as.data.frame(do.call(data.table::fread, c(list(file = value), reader_args)))
      else do.call(utils::read.csv, c(list(file = value), reader_args))
    },
    fun = value(index, workers))
  if (is.null(dim(data)) && is.atomic(data)) data <- matrix(data, ncol = 1L)
  if (!is.data.frame(data) && !(is.matrix(data) && is.numeric(data)))
    stop("a partition must be a data frame or a numeric matrix, not ", class(data)[1L])
  if (is.null(colnames(data))) colnames(data) <- paste0("V", seq_len(NCOL(data)))
  st <- new.env(parent = emptyenv())
  st$data <- data
  st$file <- if (kind == "file") value else NULL
  st$fits <- list()
  assign(id, st, envir = part_w_store())
  part_w_describe(data)
}

part_w_drop <- function(id) {
  s <- part_w_store()
  if (exists(id, envir = s, inherits = FALSE)) rm(list = id, envir = s)
  TRUE
}

# Numeric columns of the partition as a double matrix (no copy when the
# partition is already that matrix).
part_w_matrix <- function(data, columns) {
  if (!length(columns)) return(matrix(0, NROW(data), 0L))
  if (is.matrix(data)) {
    x <- if (identical(colnames(data), columns)) data else data[, columns, drop = FALSE]
  } else {
    x <- as.matrix(data[, columns, drop = FALSE])
  }
  if (storage.mode(x) != "double") storage.mode(x) <- "double"
  x
}

# Rows of a partition in blocks: every call of an entry copies its
# arguments, so a worker hands the entries one block at a time, and the
# memberships live block by block (no copy of all of them per iteration).
# The driver's option tavolin.block_rows sets the block length.
part_block_rows <- function() {
  b <- getOption("tavolin.block_rows", 65536L)
  if (!is.numeric(b) || length(b) != 1L || !is.finite(b) || b < 1) 65536L else as.integer(b)
}

part_w_blocks <- function(n, size) {
  if (n <= 0L) return(list(integer(0)))
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(a) a:min(n, a + size - 1L))
}

part_w_split <- function(m, blocks) lapply(blocks, function(r) m[r, , drop = FALSE])

part_w_join <- function(chunks) do.call(rbind, chunks)

# The memberships an iteration replaces are garbage that outlived earlier
# collections; for a large partition one full collection per pass keeps the
# worker's memory near that of its data and memberships (it costs little
# next to the pass itself).
part_w_tidy_block <- function(b) if (b %% 16L == 0L) invisible(gc(FALSE, full = FALSE))

part_w_tidy <- function(f) {
  if (nrow(f$x) * max(1L, ncol(f$z[[1L]])) >= 2^20) invisible(gc(FALSE))
}

# Sets up a fit: the data matrices and labels; returns the row count, the
# column sums (for a first shift) and a random sample of rows.
part_w_prepare <- function(id, key, xcols, ycols, labels, sample_size, seed, block_rows) {
  st <- part_w_get(id)
  x <- part_w_matrix(st$data, xcols)
  y <- part_w_matrix(st$data, ycols)
  n <- nrow(x)
  # rows with NA, NaN or infinite values: looked for only when there are some
  bad <- if (all_finite(x) && all_finite(y)) integer(0) else
    which(!is.finite(rowSums(x)) | !is.finite(rowSums(y)))
  if (length(bad))
    stop("rows ", paste(utils::head(bad, 5L), collapse = ", "),
         " of this partition have NA, NaN or infinite values")
  lab <- integer(n)
  if (!is.null(labels$codes)) {
    if (length(labels$codes) != n) stop("the labels do not match the rows of this partition")
    lab <- labels$codes
  } else if (!is.null(labels)) {
    v <- st$data[, labels$column]
    k <- match(as.character(v), labels$levels)
    lab[!is.na(k)] <- k[!is.na(k)]
  }
  f <- list(x = x, y = y, labels = lab, blocks = part_w_blocks(n, block_rows))
  st$fits[[key]] <- f
  rows <- integer(0)
  if (sample_size > 0L) {
    if (!is.null(seed)) set.seed(seed)
    rows <- sort(sample.int(n, min(n, sample_size)))
  }
  list(n = n, sx = colSums(x), sy = colSums(y),
       sample_x = x[rows, , drop = FALSE], sample_y = y[rows, , drop = FALSE],
       sample_labels = lab[rows])
}

part_w_fit <- function(id, key) {
  f <- part_w_get(id)$fits[[key]]
  if (is.null(f)) stop("this worker has no fit ", key)
  f
}

part_w_set <- function(id, key, f) {
  st <- part_w_get(id)
  st$fits[[key]] <- f
}

# Gaussian mixtures.  Each function runs over the blocks of rows and adds
# their sums (and E-step terms).
part_w_gauss_len <- function(d, G) .C("part_gauss_length", d, G, len = 0L, PACKAGE = "tavolin")$len

part_w_gauss_sums <- function(f, shift, G) {
  d <- ncol(f$x)
  len <- part_w_gauss_len(d, G)
  tot <- double(len)
  for (b in seq_along(f$blocks)) {
    r <- f$blocks[[b]]
    tot <- tot + .C("part_gauss_sums", length(r), d, G, f$x[r, , drop = FALSE], f$z[[b]],
                    shift, sums = double(len), NAOK = TRUE, PACKAGE = "tavolin")$sums
  }
  tot
}

# One E-step over the blocks; with sums, also the sums of the new
# memberships about the means (one call per block).
part_w_gauss_pass <- function(f, par, sums) {
  d <- ncol(f$x); G <- length(par$pro)
  len <- if (sums) part_w_gauss_len(d, G) else 0L
  tot <- double(2L + G + len)
  entry <- if (sums) "part_gauss_step" else "part_gauss_estep"
  for (b in seq_along(f$blocks)) {
    part_w_tidy_block(b)
    r <- f$blocks[[b]]
    args <- list(entry, length(r), d, G, f$x[r, , drop = FALSE], f$labels[r], par$pro,
                 par$mean, par$precision, par$logdet, z = f$z[[b]], out = double(2L + G))
    if (sums) args$sums <- double(len)
    o <- do.call(.C, c(args, NAOK = TRUE, PACKAGE = "tavolin"))
    f$z[[b]] <- matrix(o$z, length(r), G)
    tot <- tot + c(o$out, o$sums)
  }
  list(f = f, tot = tot)
}

# First call of a Gaussian fit: memberships given, or from an E-step with
# given parameters; returns the sums.
part_w_gauss_start <- function(id, key, z, par, shift, G) {
  f <- part_w_fit(id, key)
  if (!is.null(z)) {
    f$z <- part_w_split(z, f$blocks)
  } else {
    f$z <- lapply(f$blocks, function(r) matrix(0, length(r), G))
    f <- part_w_gauss_pass(f, par, FALSE)$f
  }
  part_w_set(id, key, f)
  part_w_tidy(f)
  part_w_gauss_sums(f, shift, G)
}

part_w_gauss_step <- function(id, key, par) {
  p <- part_w_gauss_pass(part_w_fit(id, key), par, TRUE)
  part_w_set(id, key, p$f)
  part_w_tidy(p$f)
  p$tot
}

part_w_gauss_smooth <- function(id, key, shift, G) {
  f <- part_w_fit(id, key)
  for (b in seq_along(f$blocks)) {
    r <- f$blocks[[b]]
    f$z[[b]] <- matrix(.C("part_gauss_smooth", length(r), G, z = f$z[[b]], f$labels[r],
                          NAOK = TRUE, PACKAGE = "tavolin")$z, length(r), G)
  }
  part_w_set(id, key, f)
  part_w_gauss_sums(f, shift, G)
}

# Contaminated mixtures (of regressions).
part_w_cn_len <- function(p, q, G) .C("part_cn_length", p, q, G, len = 0L, PACKAGE = "tavolin")$len

part_w_cn_sums <- function(f, par, flags, G) {
  p <- ncol(f$x); q <- ncol(f$y)
  len <- part_w_cn_len(p, q, G)
  tot <- double(len)
  for (b in seq_along(f$blocks)) {
    r <- f$blocks[[b]]
    tot <- tot + .C("part_cn_sums", length(r), p, q, G, flags, f$x[r, , drop = FALSE],
                    f$y[r, , drop = FALSE], f$z[[b]], f$v_x[[b]], f$v_y[[b]], par$eta_x,
                    par$eta_y, par$shift, par$coefficients, sums = double(len),
                    NAOK = TRUE, PACKAGE = "tavolin")$sums
  }
  tot
}

part_w_cn_pass <- function(f, par, flags, sums) {
  p <- ncol(f$x); q <- ncol(f$y); G <- length(par$pro)
  len <- if (sums) part_w_cn_len(p, q, G) else 0L
  tot <- double(2L + len)
  entry <- if (sums) "part_cn_step" else "part_cn_estep"
  for (b in seq_along(f$blocks)) {
    part_w_tidy_block(b)
    r <- f$blocks[[b]]
    args <- list(entry, length(r), p, q, G, flags, f$x[r, , drop = FALSE],
                 f$y[r, , drop = FALSE], f$labels[r], par$pro, par$mean, par$precision,
                 par$eta_x, par$alpha_x, par$coefficients, par$precision_y, par$eta_y,
                 par$alpha_y, z = f$z[[b]], v_x = f$v_x[[b]], v_y = f$v_y[[b]],
                 out = double(2L))
    if (sums) args$sums <- double(len)
    o <- do.call(.C, c(args, NAOK = TRUE, PACKAGE = "tavolin"))
    f$z[[b]] <- matrix(o$z, length(r), G)
    f$v_x[[b]] <- matrix(o$v_x, length(r), G)
    f$v_y[[b]] <- matrix(o$v_y, length(r), G)
    tot <- tot + c(o$out, o$sums)
  }
  list(f = f, tot = tot)
}

part_w_cn_start <- function(id, key, z, v, par, flags, G) {
  f <- part_w_fit(id, key)
  f$v_x <- f$v_y <- lapply(f$blocks, function(r) matrix(v, length(r), G))
  if (!is.null(z)) {
    f$z <- part_w_split(z, f$blocks)
  } else {
    f$z <- lapply(f$blocks, function(r) matrix(0, length(r), G))
    f <- part_w_cn_pass(f, par, flags, FALSE)$f
  }
  part_w_set(id, key, f)
  part_w_tidy(f)
  part_w_cn_sums(f, par, flags, G)
}

part_w_cn_step <- function(id, key, par, flags) {
  par$shift <- par$mean
  p <- part_w_cn_pass(part_w_fit(id, key), par, flags, TRUE)
  part_w_set(id, key, p$f)
  part_w_tidy(p$f)
  p$tot
}

# End of a fit: the worker's share of the ICL term and, on request, its
# memberships, classification, uncertainty and outlier flags, written into
# its partition (columns prefixed by `prefix`) and returned or not.
part_w_finish <- function(id, key, write, bring, threshold, prefix, parts_v,
                          kind = "cluster") {
  st <- part_w_get(id)
  f <- st$fits[[key]]
  st$fits[[key]] <- NULL
  if (!write && !bring) return(NULL)
  z <- part_w_join(f$z)
  if (!is.null(f$v_x)) {
    f$v_x <- part_w_join(f$v_x)
    f$v_y <- part_w_join(f$v_y)
  }
  G <- ncol(z)
  n <- nrow(z)
  cls <- if (n) max.col(z, ties.method = "first") else integer(0)
  zmax <- z[cbind(seq_len(n), cls)]
  own <- function(v) v[cbind(seq_len(n), cls)]
  bad_x <- if (parts_v %in% c("x", "both")) own(f$v_x) < threshold else logical(n)
  bad_y <- if (parts_v %in% c("y", "both")) own(f$v_y) < threshold else logical(n)
  v <- switch(parts_v, none = NULL, x = f$v_x, y = f$v_y, both = f$v_x * f$v_y)
  outlier <- if (parts_v == "none") NULL else if (kind == "cluster") bad_x else
    factor(ifelse(bad_x & bad_y, "both", ifelse(bad_x, "x", ifelse(bad_y, "y", "none"))),
           levels = c("none", "x", "y", "both"))
  res <- list(log_zmax = sum(log(pmax(zmax, .Machine$double.xmin))))
  if (write) {
    cols <- data.frame(cls, 1 - zmax, z)
    names(cols) <- paste0(prefix, c("class", "uncertainty", paste0("z", seq_len(G))))
    if (!is.null(outlier)) cols[[paste0(prefix, "outlier")]] <- outlier
    if (is.matrix(st$data)) {
      keep <- setdiff(colnames(st$data), names(cols))
      st$data <- cbind(st$data[, keep, drop = FALSE], data.matrix(cols))
    } else {
      for (nm in names(cols)) st$data[[nm]] <- cols[[nm]]
    }
  }
  if (bring) {
    res$z <- z
    res$v <- v
    res$outlier <- outlier
  }
  res
}

# sum_i log max_g z_ig of the worker's rows (the ICL's term).
part_w_log_zmax <- function(id, key) {
  tot <- 0
  for (z in part_w_get(id)$fits[[key]]$z) {
    if (!length(z)) next
    tot <- tot + sum(log(pmax(z[cbind(seq_len(nrow(z)), max.col(z, ties.method = "first"))],
                              .Machine$double.xmin)))
  }
  tot
}

part_w_levels <- function(id, column) {
  d <- part_w_get(id)$data
  if (!(column %in% colnames(d))) stop("no column ", column)
  v <- d[, column]
  sort(unique(as.character(v[!is.na(v)])))
}

part_w_columns <- function(id, columns) {
  d <- part_w_get(id)$data
  miss <- setdiff(columns, colnames(d))
  if (length(miss)) stop("no column ", paste(miss, collapse = ", "))
  d[, columns, drop = FALSE]
}

part_w_write <- function(id, file, columns) {
  d <- part_w_get(id)$data
  if (is.null(columns)) columns <- colnames(d)
  utils::write.csv(d[, columns, drop = FALSE], file = file, row.names = FALSE)
  file
}

# ---- Driver side ------------------------------------------------------------

tv_error_worker <- function(message, worker, iteration, call = NULL) {
  structure(class = c("tv_error_worker", "tv_error", "error", "condition"),
            list(message = message, call = call, worker = worker, iteration = iteration))
}

# Runs fun on every worker (args: one list for all, or one list per worker
# when per_worker), all at once; waits for every answer.  A worker that has
# died or raised an error ends the call with an error naming it and the
# iteration.  Returns the values and the bytes sent and received.
part_exec <- function(parts, fun, args, iteration, per_worker = FALSE,
                      stage = "while starting the fit") {
  cl <- parts$cl
  send <- get("sendCall", envir = asNamespace("parallel"))
  recv <- get("recvResult", envir = asNamespace("parallel"))
  k <- length(cl)
  out <- vector("list", k)
  problem <- character(k)
  sent <- logical(k)
  bytes_out <- 0
  # The workers look the function up by name in their own copy of the
  # package: only its name travels.
  name <- part_worker_name(fun)
  tramp <- part_trampoline()
  for (i in seq_len(k)) {
    a <- c(list(name), if (per_worker) args[[i]] else args)
    bytes_out <- bytes_out + length(serialize(list(tramp, a), NULL))
    r <- tryCatch({ send(cl[[i]], tramp, a); TRUE },
                  error = function(e) conditionMessage(e))
    if (isTRUE(r)) sent[i] <- TRUE else problem[i] <- paste("it could not be reached:", r)
  }
  bytes_in <- 0
  for (i in which(sent)) {
    r <- tryCatch(recv(cl[[i]]), error = function(e) e)
    if (inherits(r, "error")) {
      problem[i] <- paste("it stopped answering:", conditionMessage(r))
    } else if (inherits(r, "try-error")) {
      problem[i] <- paste("it raised an error:", trimws(as.character(r)))
    } else {
      out[i] <- list(r)
      bytes_in <- bytes_in + length(serialize(r, NULL))
    }
  }
  bad <- which(nzchar(problem))
  if (length(bad)) {
    w <- bad[1L]
    when <- if (iteration == 0L) stage else paste("in iteration", iteration)
    stop(tv_error_worker(paste0("worker ", w, " of ", k, " failed ", when, ": ", problem[w],
                                if (length(bad) > 1L)
                                  paste0(" (workers ", paste(bad, collapse = ", "), " failed)")),
                         worker = w, iteration = iteration))
  }
  list(values = out, bytes_out = bytes_out, bytes_in = bytes_in)
}

part_worker_name <- function(fun) {
  ns <- asNamespace("tavolin")
  for (nm in ls(ns, pattern = "^part_w_")) if (identical(get(nm, envir = ns), fun)) return(nm)
  stop("not a worker function")
}

# A closure of the global environment (sent by reference) that calls a
# function of the worker's tavolin by name.
part_trampoline <- function() {
  f <- function(name, ...) get(name, envir = asNamespace("tavolin"))(...)
  environment(f) <- globalenv()
  f
}

part_sum <- function(values) Reduce(`+`, values)

part_check_cluster <- function(cl, call) {
  if (!inherits(cl, "cluster") || !length(cl))
    tv_fail(call, "`cl` must be a cluster of the parallel package (parallel::makeCluster())")
  cl
}

tv_partitions <- function(cl, data, reader_args = list(), lib = .libPaths()) {
  call <- sys.call()
  cl <- part_check_cluster(cl, call)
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
  parts <- structure(list(cl = cl, id = id), class = "tv_partitions")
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
  v <- part_exec(parts, part_w_columns, list(parts$id, columns), 0L)$values
  do.call(rbind, v)
}

# Every partition written by its worker to its own CSV file.
tv_partitions_write <- function(parts, files, columns = NULL) {
  call <- sys.call()
  if (!inherits(parts, "tv_partitions")) tv_fail(call, "`parts` must come from tv_partitions()")
  if (!is.character(files) || length(files) != length(parts$rows) || anyNA(files))
    tv_fail(call, "`files` must name one file per worker (", length(parts$rows), ")")
  args <- lapply(seq_along(files), function(i) list(parts$id, files[i], columns))
  invisible(unlist(part_exec(parts, part_w_write, args, 0L, per_worker = TRUE)$values))
}

# ---- The distributed EM -------------------------------------------------------

# The stopping rule of the fits: the cap, one component, or the Aitken test
# on the history of the last three log-likelihoods (newest first).
part_aitken <- function(j, h, l) {
  h <- c(l, h[1L], h[2L])
  conv <- FALSE
  if (j > 2L) {
    if (isTRUE(h[2L] - h[3L] == 0)) {
      conv <- TRUE
    } else {
      a <- (h[1L] - h[2L]) / (h[2L] - h[3L])
      linf <- (h[1L] - h[2L]) * (1 / (1 - a)) + h[2L]
      conv <- NA
      attr(h, "linf") <- linf
    }
  }
  list(h = h, conv = conv)
}

part_converged <- function(j, h, l, eps) {
  a <- part_aitken(j, h, l)
  if (is.na(a$conv)) a$conv <- isTRUE(abs(attr(a$h, "linf") - a$h[1L]) < eps)
  attr(a$h, "linf") <- NULL
  a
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

# The Gaussian EM over partitions.  `prep` comes from part_w_prepare on every
# worker; `start` is a list(z = per-worker memberships) or list(par =
# parameters of the first E-step).
part_em_gauss <- function(parts, key, prep, G, model, start, control, callback, eps) {
  n <- sum(vapply(prep, `[[`, 0, "n"))
  d <- length(prep[[1L]]$sx)
  k <- length(parts$cl)
  shift <- matrix(rep(part_sum(lapply(prep, `[[`, "sx")) / n, each = G), G, d)
  t0 <- proc.time()[["elapsed"]]
  if (!is.null(start$z)) {
    args <- lapply(seq_len(k), function(i) list(parts$id, key, start$z[[i]], NULL, shift, G))
  } else {
    args <- rep(list(list(parts$id, key, NULL, start$par, shift, G)), k)
  }
  r <- part_exec(parts, part_w_gauss_start, args, 0L, per_worker = TRUE)
  sums <- part_sum(r$values)
  D <- diag(d)
  h <- c(0, 0, 0)
  j <- 0L
  traffic <- numeric(0)
  secs <- numeric(0)
  nout <- 2L + G
  repeat {
    j <- j + 1L
    ti <- proc.time()[["elapsed"]]
    ms <- .C("part_gauss_mstep", d, G, as.double(n), sums, shift, control$inner_tol,
             control$inner_maxit, model, D = D, mean = double(G * d),
             sigma = double(G * d * d), precision = double(G * d * d),
             logdet = double(G), pro = double(G), PACKAGE = "tavolin")
    D <- ms$D
    par <- list(pro = ms$pro, mean = ms$mean, precision = ms$precision, logdet = ms$logdet)
    r <- part_exec(parts, part_w_gauss_step, list(parts$id, key, par), j)
    tot <- part_sum(r$values)
    bytes <- r$bytes_out + r$bytes_in
    l <- tot[1L]
    lall <- tot[2L]
    cs <- tot[2L + seq_len(G)]
    sums <- tot[-seq_len(nout)]
    shift <- ms$mean
    if (j == control$itmax || G == 1L) {
      stop_now <- TRUE
    } else {
      a <- part_converged(j, h, l, eps)
      h <- a$h
      stop_now <- a$conv
    }
    # A component whose expected size does not exceed d gets every
    # membership smoothed (an extra call, only then).
    if (isTRUE(any(d >= cs, na.rm = TRUE))) {
      r2 <- part_exec(parts, part_w_gauss_smooth, list(parts$id, key, shift, G), j)
      sums <- part_sum(r2$values)
      bytes <- bytes + r2$bytes_out + r2$bytes_in
    }
    traffic <- c(traffic, bytes)
    secs <- c(secs, proc.time()[["elapsed"]] - ti)
    if (is.function(callback)) callback(j, l)
    if (stop_now) break
  }
  mean <- t(matrix(ms$mean, G, d))
  sigma <- array(ms$sigma, c(d, d, G))
  precision <- array(ms$precision, c(d, d, G))
  list(n = n, d = d, G = G, pro = ms$pro, mean = mean, sigma = sigma,
       precision = precision, logdet = ms$logdet, loglik = lall, loglik_monitored = l,
       iterations = j, converged = j < control$itmax || G == 1L,
       bytes = traffic, seconds = secs, total_seconds = proc.time()[["elapsed"]] - t0)
}

# The contaminated EM (mixtures of regressions with modelled or fixed
# covariates, contaminated or not).  flags = c(modelled, contaminated x,
# contaminated y).
part_em_cn <- function(parts, key, prep, G, model, flags, start, control, callback, eps,
                       hold_x = FALSE, hold_y = FALSE) {
  n <- sum(vapply(prep, `[[`, 0, "n"))
  p <- length(prep[[1L]]$sx)
  q <- length(prep[[1L]]$sy)
  k <- length(parts$cl)
  c1 <- p + 1L
  flags <- as.integer(flags)
  mx <- part_sum(lapply(prep, `[[`, "sx")) / n
  my <- part_sum(lapply(prep, `[[`, "sy")) / n
  par <- start$par
  if (is.null(par)) {
    par <- list(pro = rep(1 / G, G), mean = rep(0, G * p),
                precision = rep(0, G * p * p), alpha_x = rep(control$alpha_start, G),
                eta_x = rep(control$eta_start, G), alpha_y = rep(control$alpha_start, G),
                eta_y = rep(control$eta_start, G), precision_y = rep(0, G * q * q))
  }
  # the first shift of the sums: the overall means, and coefficients that
  # fit them
  par$shift <- matrix(rep(mx, each = G), G, p)
  B0 <- array(0, c(c1, q, G))
  if (q > 0L) B0[1L, , ] <- my
  par$coefficients <- if (is.null(par$coefficients)) B0 else par$coefficients
  v0 <- control$alpha_start
  t0 <- proc.time()[["elapsed"]]
  if (!is.null(start$z)) {
    args <- lapply(seq_len(k), function(i)
      list(parts$id, key, start$z[[i]], v0, par, flags, G))
  } else {
    args <- rep(list(list(parts$id, key, NULL, v0, par, flags, G)), k)
  }
  r <- part_exec(parts, part_w_cn_start, args, 0L, per_worker = TRUE)
  sums <- part_sum(r$values)
  shift <- par$shift
  Bprev <- par$coefficients
  alpha_x <- par$alpha_x; alpha_y <- par$alpha_y
  eta_x <- par$eta_x; eta_y <- par$eta_y
  mean <- as.double(par$mean); sigma <- double(G * p * p); precision <- as.double(par$precision)
  D <- diag(p)
  h <- c(0, 0, 0)
  j <- 0L
  traffic <- numeric(0)
  secs <- numeric(0)
  contX <- flags[1L] == 1L && flags[2L] == 1L
  contY <- flags[3L] == 1L
  repeat {
    j <- j + 1L
    ti <- proc.time()[["elapsed"]]
    ms <- .C("part_cn_mstep", p, q, G, flags, as.double(n), sums, shift, Bprev,
             control$inner_tol, control$inner_maxit, model, D = D,
             if (hold_x) -1 else 0, rep(control$alpha_lower, G),
             if (hold_y) -1 else 0, rep(control$alpha_lower, G),
             pro = double(G), alpha_x = alpha_x, alpha_y = alpha_y, eta_x = eta_x,
             eta_y = eta_y, mean = mean, sigma = sigma, precision = precision,
             coefficients = double(G * c1 * q), sigma_y = double(G * q * q),
             precision_y = double(G * q * q), PACKAGE = "tavolin")
    D <- ms$D
    alpha_x <- ms$alpha_x; alpha_y <- ms$alpha_y; eta_x <- ms$eta_x; eta_y <- ms$eta_y
    mean <- ms$mean; sigma <- ms$sigma; precision <- ms$precision
    par <- ms[c("pro", "mean", "precision", "eta_x", "alpha_x", "coefficients",
                "precision_y", "eta_y", "alpha_y")]
    r <- part_exec(parts, part_w_cn_step, list(parts$id, key, par, flags), j)
    tot <- part_sum(r$values)
    l <- tot[1L]
    lx <- tot[2L]
    sums <- tot[-(1:2)]
    shift <- ms$mean
    Bprev <- ms$coefficients
    stop_now <- (G == 1L && !contX && !contY) || j >= control$itmax
    if (!stop_now) {
      a <- part_converged(j, h, l, eps)
      h <- a$h
      stop_now <- a$conv
    }
    traffic <- c(traffic, r$bytes_out + r$bytes_in)
    secs <- c(secs, proc.time()[["elapsed"]] - ti)
    if (is.function(callback)) callback(j, l)
    if (stop_now) break
  }
  list(n = n, p = p, q = q, G = G, pro = ms$pro,
       mean = if (flags[1L] == 1L) t(matrix(ms$mean, G, p)) else NULL,
       sigma = if (flags[1L] == 1L) array(ms$sigma, c(p, p, G)) else NULL,
       precision = if (flags[1L] == 1L) array(ms$precision, c(p, p, G)) else NULL,
       alpha_x = if (contX) ms$alpha_x else NULL, eta_x = if (contX) ms$eta_x else NULL,
       coefficients = array(ms$coefficients, c(c1, q, G)),
       sigma_y = array(ms$sigma_y, c(q, q, G)),
       precision_y = array(ms$precision_y, c(q, q, G)),
       alpha_y = if (contY) ms$alpha_y else NULL, eta_y = if (contY) ms$eta_y else NULL,
       loglik = l, loglik_x = lx, iterations = j,
       converged = j < control$itmax || (G == 1L && !contX && !contY),
       bytes = traffic, seconds = secs, total_seconds = proc.time()[["elapsed"]] - t0)
}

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

part_prepare <- function(parts, key, xcols, ycols, labels, sample_size, call) {
  k <- length(parts$rows)
  n <- sum(parts$rows)
  each <- if (sample_size >= n) parts$rows else ceiling(sample_size * parts$rows / n)
  seeds <- sample.int(.Machine$integer.max, k)
  args <- lapply(seq_len(k), function(i)
    list(parts$id, key, xcols, ycols,
         if (is.null(labels$codes)) labels else list(codes = labels$codes[[i]]),
         as.integer(each[i]), seeds[i], part_block_rows()))
  part_exec(parts, part_w_prepare, args, 0L, per_worker = TRUE)$values
}

part_sample <- function(prep, what) do.call(rbind, lapply(prep, `[[`, what))

# Hard memberships from k-means on the rows of a sample (best of a few starts).
part_sample_z <- function(xs, G, control) {
  if (G == 1L) return(matrix(1, nrow(xs), 1L))
  km <- suppressWarnings(stats::kmeans(scale(xs), G, nstart = control$kmeans_starts,
                                       iter.max = 50L))
  diag(G)[km$cluster, , drop = FALSE]
}

# The Aitken test's tolerance: control$rel_tol times the size of the
# log-likelihood, that of one normal component (estimated from the sample's
# covariance), at least n.
part_tolerance <- function(xs, n, control) {
  l1 <- NA_real_
  if (ncol(xs) > 0L && nrow(xs) > ncol(xs)) {
    m <- nrow(xs)
    S <- stats::cov(xs) * ((m - 1) / m)
    ld <- determinant(S, logarithm = TRUE)
    if (ld$sign > 0)
      l1 <- -0.5 * n * (ncol(xs) * log(2 * pi) + as.numeric(ld$modulus) + ncol(xs))
  }
  control$rel_tol * (if (is.finite(l1)) max(abs(l1), n) else n)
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

# The workers forget the states of these fits (best effort: a worker that
# has died is passed over).
part_drop <- function(parts, keys) {
  for (k in keys)
    try(part_exec(parts, part_w_finish, list(parts$id, k, FALSE, FALSE, NA, "", "none"), 0L),
        silent = TRUE)
}

# After each cell of a search, only the best cell so far keeps its
# memberships on the workers; returns the keys still held.
part_keep <- function(parts, held, cell_keys, search, criterion) {
  best <- cell_keys[part_pick(search, criterion)]
  part_drop(parts, setdiff(held, best))
  best
}

part_finish <- function(parts, key, memberships, threshold, parts_v, prefix,
                        kind = "cluster") {
  r <- part_exec(parts, part_w_finish, list(parts$id, key,
                                             memberships == "partitions",
                                             memberships == "driver", threshold, prefix,
                                             parts_v, kind), 0L)$values
  if (memberships != "driver") return(list())
  z <- do.call(rbind, lapply(r, `[[`, "z"))
  v <- if (parts_v == "none") NULL else do.call(rbind, lapply(r, `[[`, "v"))
  list(z = z, classification = max.col(z, ties.method = "first"),
       uncertainty = 1 - apply(z, 1L, max), v = v,
       outlier = if (parts_v == "none") NULL else do.call(c, lapply(r, `[[`, "outlier")))
}

# A cell's status, in the words of the one-process searches: a non-finite
# log-likelihood; singular (a covariance not finite or numerically singular,
# a component with less than one row's weight); the iteration cap; a
# contaminated part whose proportion of good points or inflation sits at its
# bound; or converged.
part_status <- function(res, n, G, control) {
  if (!is.finite(res$loglik)) return("non-finite log-likelihood")
  pro <- res$pro
  if (any(!is.finite(pro)) || any(pro * n < 1)) return("singular")
  for (S in list(res$sigma, res$sigma_y)) {
    if (is.null(S) || !length(S)) next
    if (!all_finite(S)) return("singular")
    for (g in seq_len(G)) {
      ev <- eigen(S[, , g], symmetric = TRUE, only.values = TRUE)$values
      if (!(min(ev) > max(ev) * 1e3 * .Machine$double.eps)) return("singular")
    }
  }
  if (G > 1L && !res$converged) return("iteration limit")
  alphas <- c(res$alpha_x, res$alpha_y)
  etas <- c(res$eta_x, res$eta_y)
  if (any(!is.finite(alphas)) || any(!is.finite(etas))) return("singular")
  if (any(alphas <= control$alpha_lower * (1 + 1e-12))) return("alpha at bound")
  if (any(etas <= 1.01 * (1 + 1e-12))) return("eta at bound")
  "converged"
}

part_search_row <- function(G, model, contamination, res, df, n, log_zmax, secs, control) {
  bic <- tv_bic(res$loglik, df, n)
  status <- part_status(res, n, G, control)
  data.frame(G = G, model = model, contamination = contamination, loglik = res$loglik,
             df = df, bic = bic, icl = bic - 2 * log_zmax, iterations = res$iterations,
             converged = res$converged, status = status, seconds = secs,
             stringsAsFactors = FALSE)
}

part_pick <- function(search, criterion) {
  score <- if (criterion == "BIC") search$bic else search$icl
  ok <- search$status == "converged" & is.finite(score)
  if (!any(ok)) ok <- is.finite(score)
  if (!any(ok)) return(1L)
  which(ok)[which.min(score[ok])]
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
  list(parts = parts, models = models, control = control,
       memberships = part_memberships(memberships[1L], call),
       G = vapply(G, check_count, 0L, name = "G", call = call))
}

tv_fit_partitioned_cluster <- function(parts, G = 3L, models = "VVV", contamination = FALSE,
                                       labels = NULL, start = NULL,
                                       criterion = c("BIC", "ICL"), verbose = FALSE,
                                       control = tv_control(), columns = NULL,
                                       memberships = c("none", "partitions", "driver"),
                                       sample_size = NULL, callback = NULL, model = NULL,
                                       prefix = ".tv_", ...) {
  call <- part_call(sys.nframe())
  criterion <- match.arg(criterion)
  list2env(part_common(parts, G, models, model, memberships, control, call),
           environment())
  if (!is.logical(contamination) || !length(contamination) || anyNA(contamination))
    tv_fail(call, "`contamination` must be TRUE, FALSE or c(FALSE, TRUE)")
  xcols <- part_columns(parts, columns, "columns", call)
  if (!is.null(labels)) xcols <- setdiff(xcols, labels)
  lab <- part_labels(parts, labels, G, call)
  n <- sum(parts$rows)
  d <- length(xcols)
  if (is.null(sample_size)) sample_size <- min(n, max(2000L, 50L * max(G) * d))
  zstart <- part_start(start, parts, max(G), call)
  cells <- expand.grid(G = G, model = models, contamination = contamination,
                       stringsAsFactors = FALSE)
  search <- NULL
  fits <- list()
  held <- cell_keys <- character(0)
  # a fit that fails leaves nothing on the workers
  on.exit(part_drop(parts, held))
  for (ci in seq_len(nrow(cells))) {
    Gc <- cells$G[ci]; mc <- cells$model[ci]; cc <- cells$contamination[ci]
    key <- part_new_key()
    held <- c(held, key)
    cell_keys <- c(cell_keys, key)
    # one sample of rows for the whole search, one k-means start per G
    prep <- part_prepare(parts, key, xcols, character(0), lab,
                         if (ci == 1L) sample_size else 0L, call)
    if (ci == 1L) {
      smp <- list(x = part_sample(prep, "sample_x"),
                  labels = unlist(lapply(prep, `[[`, "sample_labels")))
      eps <- part_tolerance(smp$x, n, control)
      zcache <- list()
    }
    if (!is.null(zstart)) {
      st <- part_start_for(zstart, Gc, call)
    } else {
      # parameters of a fit on a random sample of rows drawn across partitions
      xs <- smp$x
      ls <- smp$labels
      key_G <- as.character(Gc)
      if (is.null(zcache[[key_G]])) zcache[[key_G]] <- part_sample_z(xs, Gc, control)
      zs <- zcache[[key_G]]
      if (any(ls > 0L)) zs[ls > 0L, ] <- diag(Gc)[ls[ls > 0L], , drop = FALSE]
      sf <- tv_em(xs, zs, mc, labels = if (any(ls > 0L)) ls, itmax = control$itmax,
                  eps = eps * nrow(xs) / n, tol = control$inner_tol,
                  maxit = control$inner_maxit, quiet = TRUE)
      if (!cc) {
        st <- list(par = list(pro = sf$pro, mean = sf$mean, precision = sf$precision,
                              logdet = apply(sf$sigma, 3L, function(s)
                                as.numeric(determinant(s)$modulus))))
      } else {
        cf <- tv_cn_fit(xs, NULL, sf$z, mc, labels = if (any(ls > 0L)) ls,
                        alpha_x = control$alpha_start, eta_x = control$eta_start,
                        lower_x = control$alpha_lower, itmax = control$itmax,
                        eps = eps * nrow(xs) / n, tol = control$inner_tol,
                        maxit = control$inner_maxit, quiet = TRUE)
        st <- list(par = list(pro = cf$pro, mean = cf$mean, precision = cf$precision,
                              eta_x = cf$eta_x, alpha_x = cf$alpha_x,
                              coefficients = array(0, c(d + 1L, 0L, Gc)),
                              precision_y = double(0), eta_y = rep(1.01, Gc),
                              alpha_y = rep(1, Gc)))
      }
    }
    t0 <- proc.time()[["elapsed"]]
    res <- if (!cc) {
      part_em_gauss(parts, key, prep, Gc, mc, st, control, callback, eps)
    } else {
      part_em_cn(parts, key, prep, Gc, mc, c(1L, 1L, 0L), st, control, callback, eps)
    }
    lz <- sum(unlist(part_exec(parts, part_w_log_zmax, list(parts$id, key), 0L)$values))
    df <- tv_mixture_df(mc, d, Gc, contaminated = cc)
    row <- part_search_row(Gc, mc, cc, res, df, n, lz, proc.time()[["elapsed"]] - t0,
                           control)
    if (isTRUE(verbose))
      message(sprintf("G = %d, %s%s: log-likelihood %.6g in %d iterations", Gc, mc,
                      if (cc) " (contaminated)" else "", res$loglik, res$iterations))
    search <- rbind(search, row)
    fits[[ci]] <- res
    held <- part_keep(parts, held, cell_keys, search, criterion)
  }
  best <- part_pick(search, criterion)
  res <- fits[[best]]
  cc <- search$contamination[best]
  mem <- part_finish(parts, held, memberships, control$threshold,
                     if (cc) "x" else "none", prefix)
  held <- character(0)
  Gb <- search$G[best]
  dimnames_mean <- list(xcols, NULL)
  mean <- res$mean; dimnames(mean) <- dimnames_mean
  sigma <- res$sigma; dimnames(sigma) <- list(xcols, xcols, NULL)
  fields <- list(
    call = call, data = NULL, n = n, d = d, G = Gb, model = search$model[best],
    contamination = cc, criterion = criterion, loglik = res$loglik,
    df = search$df[best], bic = search$bic[best], icl = search$icl[best],
    z = mem$z, classification = mem$classification, uncertainty = mem$uncertainty,
    parameters = list(pro = res$pro, mean = mean, sigma = sigma,
                      alpha = if (cc) res$alpha_x, eta = if (cc) res$eta_x),
    v = mem$v, outlier = mem$outlier, converged = res$converged,
    iterations = res$iterations, status = search$status[best], labels = NULL,
    search = search, cells = lapply(fits, function(f) f[c("pro", "mean", "sigma")]),
    control = control, partitions = parts, columns = xcols, tolerance = eps,
    traffic = list(bytes = res$bytes, seconds = res$seconds))
  new_tv_cluster(fields)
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
                                      prefix = ".tv_", data = NULL, ...) {
  call <- part_call(sys.nframe())
  # tv_mixreg(formula, data = parts) hands the partitions over as `data`
  if (missing(parts)) parts <- data
  if (is.null(models)) models <- "VVV"
  covariates <- match.arg(covariates)
  contamination <- match.arg(contamination)
  criterion <- match.arg(criterion)
  list2env(part_common(parts, G, models, model, memberships, control, call),
           environment())
  vars <- part_formula(formula, parts, call)
  modelled <- covariates == "modelled"
  if (modelled && !length(vars$x))
    tv_fail(call, "modelled covariates need at least one covariate in `formula`")
  if (contamination %in% c("x", "both") && !modelled)
    tv_fail(call, "contaminated covariates need `covariates = \"modelled\"`")
  if (!modelled) models <- models[1L]
  flags <- c(as.integer(modelled), as.integer(contamination %in% c("x", "both")),
             as.integer(contamination %in% c("y", "both")))
  lab <- part_labels(parts, labels, G, call)
  n <- sum(parts$rows)
  p <- length(vars$x); q <- length(vars$y)
  if (is.null(sample_size)) sample_size <- min(n, max(2000L, 50L * max(G) * (p + q)))
  zstart <- part_start(start, parts, max(G), call)
  cells <- expand.grid(G = G, model = models, stringsAsFactors = FALSE)
  search <- NULL
  fits <- list()
  held <- cell_keys <- character(0)
  # a fit that fails leaves nothing on the workers
  on.exit(part_drop(parts, held))
  for (ci in seq_len(nrow(cells))) {
    Gc <- cells$G[ci]; mc <- cells$model[ci]
    key <- part_new_key()
    held <- c(held, key)
    cell_keys <- c(cell_keys, key)
    prep <- part_prepare(parts, key, vars$x, vars$y, lab,
                         if (ci == 1L) sample_size else 0L, call)
    if (ci == 1L) {
      smp <- list(x = part_sample(prep, "sample_x"), y = part_sample(prep, "sample_y"),
                  labels = unlist(lapply(prep, `[[`, "sample_labels")))
      eps <- part_tolerance(cbind(if (modelled) smp$x, smp$y), n, control)
      zcache <- list()
    }
    if (!is.null(zstart)) {
      st <- part_start_for(zstart, Gc, call)
    } else {
      xs <- smp$x; ys <- smp$y; ls <- smp$labels
      key_G <- as.character(Gc)
      if (is.null(zcache[[key_G]]))
        zcache[[key_G]] <- part_sample_z(cbind(xs, ys), Gc, control)
      zs <- zcache[[key_G]]
      cf <- tv_cn_fit(xs, ys, zs, mc, labels = if (any(ls > 0L)) ls, model_x = modelled,
                      contaminate_x = flags[2L] == 1L, contaminate_y = flags[3L] == 1L,
                      alpha_x = control$alpha_start, eta_x = control$eta_start,
                      lower_x = control$alpha_lower, alpha_y = control$alpha_start,
                      eta_y = control$eta_start, lower_y = control$alpha_lower,
                      itmax = control$itmax, eps = eps * nrow(xs) / n,
                      tol = control$inner_tol, maxit = control$inner_maxit, quiet = TRUE)
      or <- function(a, b) if (is.null(a)) b else a
      st <- list(par = list(pro = cf$pro, mean = or(cf$mean, double(Gc * p)),
                            precision = or(cf$precision, double(Gc * p * p)),
                            eta_x = or(cf$eta_x, rep(1.01, Gc)),
                            alpha_x = or(cf$alpha_x, rep(1, Gc)),
                            coefficients = cf$coefficients, precision_y = cf$precision_y,
                            eta_y = or(cf$eta_y, rep(1.01, Gc)),
                            alpha_y = or(cf$alpha_y, rep(1, Gc))))
    }
    t0 <- proc.time()[["elapsed"]]
    res <- part_em_cn(parts, key, prep, Gc, mc, flags, st, control, callback, eps)
    lz <- sum(unlist(part_exec(parts, part_w_log_zmax, list(parts$id, key), 0L)$values))
    df <- Gc * ((p + 1) * q + q * (q + 1) / 2) + (Gc - 1) +
      (if (modelled) Gc * p + tv_covariance_df(mc, p, Gc) else 0) + 2 * Gc * sum(flags[2:3])
    row <- part_search_row(Gc, if (modelled) mc else NA_character_, contamination, res, df,
                           n, lz, proc.time()[["elapsed"]] - t0, control)
    if (isTRUE(verbose))
      message(sprintf("G = %d: log-likelihood %.6g in %d iterations", Gc, res$loglik,
                      res$iterations))
    search <- rbind(search, row)
    fits[[ci]] <- res
    held <- part_keep(parts, held, cell_keys, search, criterion)
  }
  best <- part_pick(search, criterion)
  res <- fits[[best]]
  parts_v <- c(none = "none", x = "x", y = "y", both = "both")[[contamination]]
  mem <- part_finish(parts, held, memberships, control$threshold, parts_v, prefix,
                     "mixreg")
  held <- character(0)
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
    loglik = res$loglik, df = search$df[best], bic = search$bic[best],
    icl = search$icl[best], z = mem$z, classification = mem$classification,
    uncertainty = mem$uncertainty, parameters = par,
    v = mem$v, outlier = mem$outlier, converged = res$converged,
    iterations = res$iterations, status = search$status[best], labels = NULL,
    search = search, cells = lapply(fits, function(f) f[c("pro", "coefficients")]),
    control = control, coefficients = coef, sigma_y = sigma_y,
    alpha_x = res$alpha_x, eta_x = res$eta_x, alpha_y = res$alpha_y, eta_y = res$eta_y,
    p = p, q = q, covariates = covariates, partitions = parts, tolerance = eps,
    formula = formula, response = vars$y, regressors = vars$x, loglik_x = res$loglik_x,
    traffic = list(bytes = res$bytes, seconds = res$seconds))
  new_tv_mixreg(fields)
}
