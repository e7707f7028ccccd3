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

# The length of the blocks of rows the contaminated fits hand to the engine
# (its scratch is of the size of a block): the driver's option
# tavolin.block_rows.
part_block_rows <- function() {
  b <- getOption("tavolin.block_rows", 65536L)
  if (!is.numeric(b) || length(b) != 1L || !is.finite(b) || b < 1) 65536L else as.integer(b)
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

# The fit's columns x and y of a partition.  Rows with NA, NaN or infinite
# values are an error, unless `omit`: then the rows with NA or NaN values are
# left out of the fit (keep: the rows kept, NULL when every row is), while
# the partition's data stay whole.
part_w_inputs <- function(st, xcols, ycols, omit = FALSE) {
  x <- part_w_matrix(st$data, xcols)
  y <- part_w_matrix(st$data, ycols)
  # rows with NA, NaN or infinite values: looked for only when there are some
  if (all_finite(x) && all_finite(y)) return(list(x = x, y = y, keep = NULL))
  ok <- is.finite(rowSums(x)) & is.finite(rowSums(y))
  bad <- which(!ok)
  if (omit) {
    inf <- which(rowSums(is.infinite(x)) + rowSums(is.infinite(y)) > 0)
    if (length(inf))
      stop("rows ", paste(utils::head(inf, 5L), collapse = ", "),
           " of this partition have infinite values; replace them by NA to treat them as ",
           "missing, or remove them")
    return(list(x = x[ok, , drop = FALSE], y = y[ok, , drop = FALSE], keep = ok,
                values = sum(is.na(x)) + sum(is.na(y))))
  }
  stop("rows ", paste(utils::head(bad, 5L), collapse = ", "),
       " of this partition have NA, NaN or infinite values (fit NA and NaN values ",
       "with missing = \"em\")")
}

# A fit's rows of the partition (part_w_inputs) with their labels and
# weights; `all` counts every row of the partition.
part_w_rows <- function(st, xcols, ycols, labels, weights, omit) {
  m <- part_w_inputs(st, xcols, ycols, omit)
  m$all <- NROW(st$data)
  m$labels <- part_w_kept(part_w_labels(st, labels, m$all), m$keep)
  m$w <- part_w_kept(part_w_weights(st, weights, m$all), m$keep)
  m
}

# The rows of a per-row vector or matrix v that a fit keeps.
part_w_kept <- function(v, keep) {
  if (is.null(keep) || is.null(v)) return(v)
  if (is.matrix(v)) v[keep, , drop = FALSE] else v[keep]
}

# A per-row vector or matrix of the kept rows brought out to every row of
# the partition, NA in the rows left out.
part_w_spread <- function(v, keep) {
  if (is.null(keep) || is.null(v)) return(v)
  if (is.matrix(v)) {
    out <- matrix(NA_real_, length(keep), ncol(v))
    out[keep, ] <- v
  } else {
    out <- rep(v[NA_integer_], length(keep))
    out[keep] <- v
  }
  out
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
part_w_sample <- function(id, xcols, ycols, labels, sample_size, seed, weights = NULL,
                          omit = FALSE) {
  m <- part_w_rows(part_w_get(id), xcols, ycols, labels, weights, omit)
  n <- nrow(m$x)
  w <- m$w
  rows <- part_w_sample_rows(n, w, sample_size, seed)
  xy <- if (ncol(m$y)) cbind(m$x, m$y) else m$x
  wx <- if (is.null(w)) 1 else w
  list(n = if (is.null(w)) n else sum(w), sx = colSums(m$x * wx), sy = colSums(m$y * wx),
       cross = crossprod(xy * wx, xy),
       sample_x = m$x[rows, , drop = FALSE], sample_y = m$y[rows, , drop = FALSE],
       sample_labels = m$labels[rows],
       sample_rows = if (is.null(m$keep)) rows else which(m$keep)[rows],
       kept = n, dropped = m$all - n, values = if (is.null(m$values)) 0 else m$values,
       dropped_rows = if (is.null(m$keep)) integer(0) else which(!m$keep))
}

# The corners of the region the rows of the columns fill: their smallest
# and largest values, or (hull) the rows on their convex hull; the region
# of all rows is that of every worker's corners.
part_w_region <- function(id, xcols, hull) {
  x <- part_w_inputs(part_w_get(id), xcols, character(0))$x
  if (!nrow(x)) return(x)
  if (hull && ncol(x) >= 2L) return(tv_hull_rows(x))
  rbind(apply(x, 2L, min), apply(x, 2L, max))
}

# Sets up a fit: the data matrices, labels, weights and blocks of rows;
# returns the row count (the total weight of weighted rows) and the column
# sums (for a first shift).
part_w_prepare <- function(id, key, xcols, ycols, labels, block_rows, weights = NULL,
                           omit = FALSE) {
  st <- part_w_get(id)
  m <- part_w_rows(st, xcols, ycols, labels, weights, omit)
  n <- nrow(m$x)
  w <- m$w
  st$fits[[key]] <- list(x = m$x, y = m$y, labels = m$labels,
                         block = as.integer(block_rows), w = w, keep = m$keep)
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

# The memberships of a fit (as a list of blocks of rows).
part_w_z <- function(f) list(f$z$z)

# (A fit beside a background component keeps its log-density in f$logbg
# and its memberships one column wider.)
part_w_gauss_sums <- function(f, shift) {
  if (!is.null(f$logbg))
    return(.Call("part_noise_total", f$x, f$z$z, shift, PACKAGE = "tavolin"))
  .Call("part_gauss_total", f$x, f$z$z, shift, f$w, PACKAGE = "tavolin")
}

# One E-step over the rows; with sums, also the sums of the new memberships
# about the means.  Returns c(out, sums).
part_w_gauss_pass <- function(f, par, sums) {
  held <- f$z
  z <- held$z
  rm("z", envir = held)
  o <- if (is.null(f$logbg))
    .Call("part_gauss_pass", f$x, f$labels, as.double(par$pro), as.double(par$mean),
          as.double(par$precision), as.double(par$logdet), z, sums, f$w,
          PACKAGE = "tavolin")
  else
    .Call("part_noise_pass", f$x, f$labels, as.double(par$pro), as.double(par$mean),
          as.double(par$precision), as.double(par$logdet), f$logbg, z, sums,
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
# given parameters; returns the sums.  logbg: the log-density of a
# background component beside the G Gaussian ones, or NULL.
part_w_gauss_start <- function(id, key, z, par, shift, G, logbg = NULL) {
  f <- part_w_fit(id, key)
  if (isTRUE(f$holes)) {
    if (!is.null(logbg)) stop("a background component takes no missing values")
    return(part_w_miss_start(id, key, f, z, par, shift, G))
  }
  if (!is.null(logbg)) {
    if (!is.null(f$w)) stop("a background component takes no weights")
    f$logbg <- as.double(logbg)
    G <- G + 1L
  }
  if (!is.null(z)) {
    z <- part_w_kept(z, f$keep)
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

# Contaminated mixtures (of regressions).  As in the Gaussian fits, the
# engine's .Call entries run over the whole partition on the worker's own
# matrices; the memberships and both sets of good-point probabilities live
# alone in one environment (f$z holds z, v_x and v_y) and are updated in
# place.  The entries hand the rows to the engine f$block at a time, so that
# its scratch stays of the size of a block.
part_w_cn_sums <- function(f, par, flags) {
  h <- f$z
  .Call("part_cn_total", f$x, f$y, as.integer(flags), h$z, h$v_x, h$v_y,
        as.double(par$eta_x), as.double(par$eta_y), as.double(par$shift),
        as.double(par$coefficients), f$w, f$block, PACKAGE = "tavolin")
}

# One E-step over the rows; with sums, also the sums of the new memberships
# about the parameters' means and coefficients.  Returns c(out, sums).
part_w_cn_pass <- function(f, par, flags, sums) {
  h <- f$z
  z <- h$z; v_x <- h$v_x; v_y <- h$v_y
  rm(list = c("z", "v_x", "v_y"), envir = h)
  o <- .Call("part_cn_pass", f$x, f$y, f$labels, as.integer(flags), as.double(par$pro),
             as.double(par$mean), as.double(par$precision), as.double(par$eta_x),
             as.double(par$alpha_x), as.double(par$coefficients), as.double(par$precision_y),
             as.double(par$eta_y), as.double(par$alpha_y), z, v_x, v_y, sums, f$w, f$block,
             PACKAGE = "tavolin")
  # copies where something else held them
  h$z <- if (is.null(o[[2L]])) z else o[[2L]]
  h$v_x <- if (is.null(o[[3L]])) v_x else o[[3L]]
  h$v_y <- if (is.null(o[[4L]])) v_y else o[[4L]]
  o[[1L]]
}

part_w_cn_start <- function(id, key, z, v, par, flags, G) {
  f <- part_w_fit(id, key)
  if (isTRUE(f$holes)) return(part_w_miss_cn_start(id, key, f, z, v, par, G))
  n <- nrow(f$x)
  h <- new.env(parent = emptyenv())
  h$v_x <- matrix(as.double(v), n, G)
  h$v_y <- matrix(as.double(v), n, G)
  if (!is.null(z) && !is.double(z)) storage.mode(z) <- "double"
  h$z <- if (!is.null(z)) z else matrix(0, n, G)
  f$z <- h
  if (is.null(z)) part_w_cn_pass(f, par, flags, FALSE)
  part_w_set(id, key, f)
  part_w_cn_sums(f, par, flags)
}

part_w_cn_step <- function(id, key, par, flags) {
  f <- part_w_fit(id, key)
  if (isTRUE(f$holes)) return(part_w_miss_cn_step(f, par))
  par$shift <- par$mean
  part_w_cn_pass(f, par, flags, TRUE)
}

# End of a fit: the worker's share of the ICL term and, on request, its
# memberships, classification, uncertainty and outlier flags, written into
# its partition (columns prefixed by `prefix`) and returned or not.
part_w_finish <- function(id, key, write, bring, threshold, prefix, parts_v,
                          kind = "cluster", noise = FALSE) {
  st <- part_w_get(id)
  f <- st$fits[[key]]
  st$fits[[key]] <- NULL
  if (!write && !bring) return(NULL)
  z <- part_w_z(f)[[1L]]
  if (is.environment(f$z) && !is.null(f$z$v_x)) {
    f$v_x <- f$z$v_x
    f$v_y <- f$z$v_y
  }
  # the background's column is no component's: its rows are class 0
  if (noise) {
    bg <- z[, ncol(z)]
    z <- z[, -ncol(z), drop = FALSE]
  }
  G <- ncol(z)
  n <- nrow(z)
  cls <- if (n) max.col(z, ties.method = "first") else integer(0)
  zmax <- z[cbind(seq_len(n), cls)]
  if (noise) {
    cls[bg > zmax] <- 0L
    zmax <- pmax(zmax, bg)
  }
  own <- function(v) v[cbind(seq_len(n), cls)]
  bad_x <- if (parts_v %in% c("x", "both")) own(f$v_x) < threshold else logical(n)
  bad_y <- if (parts_v %in% c("y", "both")) own(f$v_y) < threshold else logical(n)
  v <- switch(parts_v, none = NULL, x = f$v_x, y = f$v_y, both = f$v_x * f$v_y)
  outlier <- if (parts_v == "none") NULL else if (kind == "cluster") bad_x else
    tv_mixreg_outlier_part(bad_x, bad_y)
  res <- list(log_zmax = sum(part_w_weighted(f, log(pmax(zmax, .Machine$double.xmin)))))
  if (write) {
    # (the rows a fit left out: NA in every column; the driver's copy, as
    # the fit's n, holds the fitted rows alone)
    k <- f$keep
    cols <- data.frame(part_w_spread(cls, k), 1 - part_w_spread(zmax, k), part_w_spread(z, k))
    names(cols) <- paste0(prefix, c("class", "uncertainty", paste0("z", seq_len(G))))
    if (!is.null(outlier)) cols[[paste0(prefix, "outlier")]] <- part_w_spread(outlier, k)
    if (noise) cols[[paste0(prefix, "noise")]] <- part_w_spread(bg, k)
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
    if (noise) res$noise <- bg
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
