# The workers' side of partitioned data.  Everything here named part_w_*
# runs on a worker.  Each worker keeps one environment per set of
# partitions (key `id`), holding `data` (a data frame or a numeric matrix)
# and, per fit, its working state in `fits[[key]]`.  The driver reaches
# these functions by name (R/partitions-transport.R), within one exchange
# loop per call (part_w_serve) where the cluster's connection allows it.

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

# Rows of a partition in blocks, for the contaminated fits: every .C call
# of an entry copies its arguments, so a worker hands those entries one
# block at a time, and their memberships live block by block (no copy of
# all of them per iteration).  The driver's option tavolin.block_rows sets
# the block length.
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
  if (nrow(f$x) * max(1L, ncol(part_w_z(f)[[1L]])) >= 2^20) invisible(gc(FALSE))
}

# The component codes of a partition's rows (0 where unknown): given per
# row, or read from one of its columns.
part_w_labels <- function(st, labels, n) {
  lab <- integer(n)
  if (!is.null(labels$codes)) {
    if (length(labels$codes) != n) stop("the labels do not match the rows of this partition")
    lab <- labels$codes
  } else if (!is.null(labels)) {
    v <- st$data[, labels$column]
    k <- match(as.character(v), labels$levels)
    lab[!is.na(k)] <- k[!is.na(k)]
  }
  lab
}

part_w_inputs <- function(st, xcols, ycols) {
  x <- part_w_matrix(st$data, xcols)
  y <- part_w_matrix(st$data, ycols)
  # rows with NA, NaN or infinite values: looked for only when there are some
  bad <- if (all_finite(x) && all_finite(y)) integer(0) else
    which(!is.finite(rowSums(x)) | !is.finite(rowSums(y)))
  if (length(bad))
    stop("rows ", paste(utils::head(bad, 5L), collapse = ", "),
         " of this partition have NA, NaN or infinite values (fit NA and NaN values ",
         "with missing = \"em\")")
  list(x = x, y = y)
}

# The weights of a partition's rows (NULL: every row once): given per row,
# or read from one of its columns; nonnegative and finite.
part_w_weights <- function(st, weights, n) {
  if (is.null(weights)) return(NULL)
  w <- if (!is.null(weights$values)) weights$values else st$data[, weights$column]
  if (!is.numeric(w) || length(w) != n) stop("the weights do not match the rows of this partition")
  bad <- which(!is.finite(w) | w < 0)
  if (length(bad))
    stop("rows ", paste(utils::head(bad, 5L), collapse = ", "),
         " of this partition have NA, negative or infinite weights")
  as.double(w)
}

# The sorted rows of a sample of at most sample_size of n rows, drawn in
# proportion to the weights w (NULL: every row alike).
part_w_sample_rows <- function(n, w, sample_size, seed) {
  if (sample_size <= 0L) return(integer(0))
  if (!is.null(seed)) set.seed(seed)
  pos <- if (is.null(w)) n else sum(w > 0)
  if (pos > 0L) sort(sample.int(n, min(pos, sample_size), prob = w)) else integer(0)
}

# What a search needs once: the row count (the total weight of weighted
# rows), the column sums and cross products of the columns (x then y), each
# row counted with its weight, and a random sample of rows (drawn in
# proportion to the weights).
part_w_sample <- function(id, xcols, ycols, labels, sample_size, seed, weights = NULL) {
  st <- part_w_get(id)
  m <- part_w_inputs(st, xcols, ycols)
  n <- nrow(m$x)
  lab <- part_w_labels(st, labels, n)
  w <- part_w_weights(st, weights, n)
  rows <- part_w_sample_rows(n, w, sample_size, seed)
  xy <- if (ncol(m$y)) cbind(m$x, m$y) else m$x
  wx <- if (is.null(w)) 1 else w
  list(n = if (is.null(w)) n else sum(w), sx = colSums(m$x * wx), sy = colSums(m$y * wx),
       cross = crossprod(xy * wx, xy),
       sample_x = m$x[rows, , drop = FALSE], sample_y = m$y[rows, , drop = FALSE],
       sample_labels = lab[rows])
}

# Sets up a fit: the data matrices, labels, weights and blocks of rows;
# returns the row count (the total weight of weighted rows) and the column
# sums (for a first shift).
part_w_prepare <- function(id, key, xcols, ycols, labels, block_rows, weights = NULL) {
  st <- part_w_get(id)
  m <- part_w_inputs(st, xcols, ycols)
  n <- nrow(m$x)
  w <- part_w_weights(st, weights, n)
  st$fits[[key]] <- list(x = m$x, y = m$y, labels = part_w_labels(st, labels, n),
                         blocks = part_w_blocks(n, block_rows), w = w)
  wx <- if (is.null(w)) 1 else w
  list(n = if (is.null(w)) n else sum(w), sx = colSums(m$x * wx), sy = colSums(m$y * wx))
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

# Gaussian mixtures.  The engine's .Call entries run over the whole
# partition at once, on the worker's own matrices (no copies), and update
# its memberships in place.  The memberships live alone in an environment
# (f$z$z), so that nothing else holds them: an iteration then allocates
# nothing of the size of the rows.
part_w_gauss_hold <- function(z) {
  e <- new.env(parent = emptyenv())
  e$z <- z
  e
}

# The memberships of a fit as a list of blocks of rows.
part_w_z <- function(f) if (is.environment(f$z)) list(f$z$z) else f$z

part_w_gauss_sums <- function(f, shift) .Call("part_gauss_total", f$x, f$z$z, shift, f$w,
                                              PACKAGE = "tavolin")

# One E-step over the rows; with sums, also the sums of the new memberships
# about the means.  Returns c(out, sums).
part_w_gauss_pass <- function(f, par, sums) {
  held <- f$z
  z <- held$z
  rm("z", envir = held)
  o <- .Call("part_gauss_pass", f$x, f$labels, as.double(par$pro), as.double(par$mean),
             as.double(par$precision), as.double(par$logdet), z, sums, f$w,
             PACKAGE = "tavolin")
  if (!is.null(o[[2L]])) {
    z <- o[[2L]]
    o[2L] <- list(NULL)
  }
  held$z <- z
  z <- NULL
  o[[1L]]
}

# First call of a Gaussian fit: memberships given, or from an E-step with
# given parameters; returns the sums.
part_w_gauss_start <- function(id, key, z, par, shift, G) {
  f <- part_w_fit(id, key)
  if (isTRUE(f$holes)) return(part_w_miss_start(id, key, f, z, par, shift, G))
  if (!is.null(z)) {
    # (storage.mode<- would wrap a double matrix, and a wrapper is not
    # updated in place)
    if (!is.double(z)) storage.mode(z) <- "double"
    f$z <- part_w_gauss_hold(z)
  } else {
    f$z <- part_w_gauss_hold(matrix(0, nrow(f$x), G))
    part_w_gauss_pass(f, par, FALSE)
  }
  part_w_set(id, key, f)
  part_w_gauss_sums(f, shift)
}

part_w_gauss_step <- function(id, key, par) {
  f <- part_w_fit(id, key)
  if (isTRUE(f$holes)) part_w_miss_step(f, par) else part_w_gauss_pass(f, par, TRUE)
}

part_w_gauss_smooth <- function(id, key, shift, G) {
  f <- part_w_fit(id, key)
  if (isTRUE(f$holes)) return(part_w_miss_smooth(f, shift, G))
  n <- nrow(f$x)
  f$z$z <- matrix(.C("part_gauss_smooth", n, G, z = f$z$z, f$labels,
                     NAOK = TRUE, PACKAGE = "tavolin")$z, n, G)
  part_w_gauss_sums(f, shift)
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
  z <- part_w_join(part_w_z(f))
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
  res <- list(log_zmax = sum(part_w_weighted(f, log(pmax(zmax, .Machine$double.xmin)))))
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

# sum_i log max_g z_ig of the worker's rows (the ICL's term), a million
# rows at a time (the temporaries stay small beside the memberships).
# Weighted rows count with their weights (rows of weight 0 not at all).
part_w_log_zmax <- function(id, key) {
  tot <- 0
  f <- part_w_get(id)$fits[[key]]
  at <- 0L
  for (z in part_w_z(f)) {
    n <- nrow(z)
    for (a in seq.int(1L, n, by = 2^20)[n > 0L]) {
      r <- a:min(n, a + 2^20 - 1L)
      zr <- z[r, , drop = FALSE]
      lz <- log(pmax(zr[cbind(seq_along(r), max.col(zr, ties.method = "first"))],
                     .Machine$double.xmin))
      tot <- tot + sum(part_w_weighted(f, lz, at + r))
    }
    at <- at + n
  }
  tot
}

# Terms of rows `r` of a fit, times the rows' weights when it has some.
part_w_weighted <- function(f, v, r = seq_along(v)) {
  if (is.null(f$w)) return(v)
  w <- f$w[r]
  ifelse(w == 0, 0, w * v)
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

# Fit states of calls the driver abandoned (an interrupt or a timeout in
# the middle of an exchange), named by c(id, key) pairs.
part_w_forget <- function(pairs) {
  s <- part_w_store()
  for (p in pairs) {
    st <- s[[p[1L]]]
    if (!is.null(st)) st$fits[[p[2L]]] <- NULL
  }
  TRUE
}

# ---- The exchange loop ------------------------------------------------------
# One call of parallel's own protocol starts it; it then reads the driver's
# messages, list(tag, name, args), straight from the worker's connection,
# runs part_w_<name> and writes list(tag, value, seconds) back, each answer
# serialised first and written in one piece (a message written in small
# pieces waits on the network's acknowledgements).  An empty name ends the
# loop, and the call of parallel's protocol returns.  A message of
# parallel's protocol that arrives meanwhile is served as its worker loop
# would serve it.

# The connection this worker's parallel loop reads: its `master` node, found
# in the frames of that loop (NULL where the cluster is not one of sockets).
part_w_master <- function() {
  for (f in rev(sys.frames())) {
    m <- get0("master", envir = f, inherits = FALSE)
    if (is.list(m) && inherits(m$con, "sockconn")) return(m)
  }
  NULL
}

part_w_write_one <- function(con, value, xdr) {
  writeBin(serialize(value, NULL, xdr = xdr), con)
  flush(con)
}

part_w_serve <- function() {
  master <- part_w_master()
  if (is.null(master)) return(FALSE)
  con <- master$con
  ns <- asNamespace("tavolin")
  # answers in the byte order of parallel's own on this cluster
  xdr <- !inherits(master, "SOCK0node")
  part_w_write_one(con, list(tag = 0L, value = "serving", seconds = 0), xdr)
  repeat {
    msg <- tryCatch(unserialize(con), interrupt = function(e) NULL)
    if (is.null(msg)) next
    if (!is.null(msg$type)) {
      if (!part_w_parallel(master, msg)) quit(save = "no")
      next
    }
    if (!nzchar(msg$name)) return(TRUE)
    t0 <- proc.time()[["elapsed"]]
    value <- tryCatch(do.call(get(msg$name, envir = ns), msg$args),
                      error = function(e) structure(conditionMessage(e), class = "try-error"),
                      interrupt = function(e) structure("interrupted", class = "try-error"))
    part_w_write_one(con, list(tag = msg$tag, value = value,
                               seconds = proc.time()[["elapsed"]] - t0), xdr)
    value <- NULL
  }
}

# A message of parallel's protocol met inside the exchange loop: "EXEC" runs
# and answers as parallel's worker does; "DONE" closes the connection
# (FALSE: the worker is to end).
part_w_parallel <- function(master, msg) {
  if (identical(msg$type, "DONE")) {
    close(master$con)
    return(FALSE)
  }
  if (!identical(msg$type, "EXEC")) return(TRUE)
  success <- TRUE
  t1 <- proc.time()
  value <- tryCatch(do.call(msg$data$fun, msg$data$args, quote = TRUE), error = function(e) {
    success <<- FALSE
    structure(conditionMessage(e), class = c("snow-try-error", "try-error"))
  })
  part_w_write_one(master$con, list(type = "VALUE", value = value, success = success,
                                    time = proc.time() - t1, tag = msg$data$tag),
                   xdr = !inherits(master, "SOCK0node"))
  TRUE
}
