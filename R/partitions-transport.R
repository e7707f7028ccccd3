# The driver's side of the exchanges with the workers of partitioned data.
#
# Every exchange is one message per worker and one answer from each.  On a
# cluster of sockets (PSOCK) a call first starts each worker's exchange loop
# (part_w_serve, through parallel's own protocol); the messages then travel
# as list(tag, name, args), each serialised and written in one piece, and
# the answers come back the same way.  At the end of the call the loops
# end and the workers are back in parallel's loop, so the cluster serves
# parallel's own calls as before.  On other clusters (MPI through snow)
# the messages travel by parallel's sendCall() and its answers, one call
# per exchange.
#
# Each worker's link keeps the tags of the answers still owed.  A call left
# in the middle of an exchange (an interrupt, a worker that timed out)
# leaves them owed; the next call reads and discards them by tag before it
# sends anything, and the workers then forget the fit states of the
# abandoned call.  A link whose stream position is unknown (a read cut
# short) stops every later call with an error asking for a new cluster.

tv_error_worker <- function(message, worker, iteration, call = NULL) {
  structure(class = c("tv_error_worker", "tv_error", "error", "condition"),
            list(message = message, call = call, worker = worker, iteration = iteration))
}

# The links' states, one environment per worker connection, by key.
part_links <- new.env(parent = emptyenv())

# A connection's number and, to tell it from a later connection of the
# same number, its identity (kept in the link and compared).
part_link_key <- function(node) {
  if (inherits(node$con, "connection")) return(paste("con", as.integer(node$con)))
  paste(c(class(node)[1L], unlist(lapply(node[c("rank", "comm", "host")], format))),
        collapse = " ")
}

part_link <- function(node) {
  key <- part_link_key(node)
  st <- part_links[[key]]
  id <- attr(node$con, "conn_id")
  if (!is.null(st) && !identical(st$id, id)) st <- NULL
  if (is.null(st)) {
    st <- new.env(parent = emptyenv())
    st$key <- key
    st$id <- id
    st$mode <- if (inherits(node$con, "sockconn")) "idle" else "generic"
    st$owed <- integer(0)
    st$tag <- 0L
    st$broken <- NULL
    st$orphans <- list()
    assign(key, st, envir = part_links)
  }
  st
}

part_link_free <- function(st) {
  if (!length(st$owed) && is.null(st$broken) && !length(st$orphans) &&
      st$mode %in% c("idle", "generic") &&
      exists(st$key, envir = part_links, inherits = FALSE))
    rm(list = st$key, envir = part_links)
}

# A closure of the global environment (sent by reference) that calls a
# function of the worker's tavolin by name.
part_trampoline <- function() {
  f <- function(name, ...) get(name, envir = asNamespace("tavolin"))(...)
  environment(f) <- globalenv()
  f
}

part_parallel <- function(name) get(name, envir = asNamespace("parallel"))

# Messages in the byte order of parallel's own for the node: native only
# where the cluster was made with useXDR = FALSE (hosts of one byte order).
part_xdr <- function(node) !inherits(node, "SOCK0node")

# Writes one message to a worker; returns its size in bytes.
part_send <- function(node, st, msg) {
  if (st$mode == "generic") {
    part_parallel("sendCall")(node, part_trampoline(), c(list(msg$name), msg$args),
                              tag = msg$tag)
    return(length(serialize(msg, NULL)))
  }
  raw <- serialize(msg, NULL, xdr = part_xdr(node))
  writeBin(raw, node$con)
  flush(node$con)
  length(raw)
}

# parallel's own EXEC message, written in one piece.
part_send_exec <- function(node, name, args = list()) {
  msg <- list(type = "EXEC", data = list(fun = part_trampoline(), args = c(list(name), args),
                                         return = TRUE, tag = NULL), tag = NULL)
  writeBin(serialize(msg, NULL, xdr = part_xdr(node)), node$con)
  flush(node$con)
}

# Reads one answer as list(tag, value, seconds, bytes); the answer to the
# start (tag 0) or the end (tag -1) of an exchange loop comes in parallel's
# form.  A read cut short by an interrupt leaves the link broken.
part_read <- function(node, st) {
  st$broken <- "an answer was cut short"
  if (st$mode == "generic") {
    r <- part_parallel("recvData")(node)
    st$broken <- NULL
    value <- r$value
    if (!isTRUE(r$success) && !inherits(value, "try-error"))
      value <- structure(as.character(value), class = "try-error")
    return(list(tag = r$tag, value = value, seconds = NA_real_,
                bytes = length(serialize(r, NULL))))
  }
  a <- unserialize(node$con)
  st$broken <- NULL
  if (identical(a$type, "VALUE")) {
    a <- list(tag = if (st$mode == "starting") 0L else -1L, value = a$value,
              seconds = NA_real_, parallel = TRUE)
  }
  a$bytes <- NA_real_
  a
}

# Waits for the answers owed by the workers `which` (at most `timeout`
# seconds of silence from each); calls got(i, answer) for each answer that
# settles an owed tag, and discards the others.  Returns one problem per
# worker ("" when fine).
part_collect <- function(cl, links, which, timeout, got = function(i, a) NULL) {
  problem <- character(length(cl))
  deadline <- rep(Inf, length(cl))
  now <- proc.time()[["elapsed"]]
  deadline[which] <- now + timeout
  todo <- which[vapply(links[which], function(st) length(st$owed) > 0L, NA)]
  while (length(todo)) {
    sock <- vapply(links[todo], function(st) st$mode != "generic", NA)
    ready <- todo[!sock]
    if (any(sock)) {
      wait <- max(0, min(deadline[todo[sock]]) - proc.time()[["elapsed"]])
      if (length(ready)) wait <- 0
      cons <- lapply(cl[todo[sock]], function(nd) nd$con)
      r <- tryCatch(socketSelect(cons, FALSE, timeout = if (is.finite(wait)) wait else NULL),
                    error = function(e) rep(TRUE, length(cons)))
      ready <- c(ready, todo[sock][r])
      late <- setdiff(todo[sock][!r], ready)
      late <- late[deadline[late] <= proc.time()[["elapsed"]]]
      for (i in late) {
        problem[i] <- paste0("it has not answered for ", format(timeout), " seconds ",
                             "(tv_control(worker_timeout =))")
      }
      todo <- setdiff(todo, late)
    }
    for (i in intersect(ready, todo)) {
      st <- links[[i]]
      a <- tryCatch(part_read(cl[[i]], st), error = function(e) e)
      if (inherits(a, "error")) {
        st$broken <- paste("its connection failed:", conditionMessage(a))
        st$owed <- integer(0)
        problem[i] <- paste("it stopped answering:", conditionMessage(a))
        todo <- setdiff(todo, i)
        next
      }
      deadline[i] <- proc.time()[["elapsed"]] + timeout
      if (length(a$tag) == 1L && a$tag %in% st$owed) {
        st$owed <- setdiff(st$owed, a$tag)
        got(i, a)
      }
      if (!length(st$owed)) todo <- setdiff(todo, i)
    }
  }
  problem
}

# Starts the exchange loop on the idle socket workers `which`.
part_start_loops <- function(cl, links, which, timeout) {
  idle <- which[vapply(links[which], function(st) st$mode == "idle", NA)]
  problem <- character(length(cl))
  for (i in idle) {
    st <- links[[i]]
    st$mode <- "starting"
    st$owed <- 0L
    ok <- tryCatch({ part_send_exec(cl[[i]], "part_w_serve"); TRUE },
                   error = function(e) conditionMessage(e))
    if (!isTRUE(ok)) {
      st$mode <- "idle"
      st$owed <- integer(0)
      problem[i] <- paste("it could not be reached:", ok)
    }
  }
  p <- part_collect(cl, links, idle, timeout, function(i, a) {
    st <- links[[i]]
    # a worker whose loop cannot reach its connection answers in parallel's
    # form: it is served by parallel's calls from then on
    if (inherits(a$value, "try-error")) {
      st$mode <- "idle"
      problem[i] <<- paste("it could not start its exchange loop:",
                           trimws(as.character(a$value)))
    } else {
      st$mode <- if (isTRUE(a$parallel)) "generic" else "serving"
    }
  })
  problem[nzchar(p)] <- p[nzchar(p)]
  problem
}

# Reads the answers the links `which` still owe and discards them; a loop
# that was to start or to end when its call was abandoned has done so.
part_catch_up <- function(cl, links, which, timeout) {
  problem <- part_collect(cl, links, which, timeout)
  for (i in which[!nzchar(problem[which])]) {
    st <- links[[i]]
    if (st$mode == "starting") st$mode <- "serving"
    if (st$mode == "ending") st$mode <- "idle"
  }
  problem
}

# Brings every worker's link into step (answers still owed read and
# discarded, abandoned fit states forgotten) and, on sockets, into the
# exchange loop.  Returns one problem per worker ("" when fine).
part_ready <- function(cl, links, timeout) {
  problem <- character(length(cl))
  for (i in seq_along(links)) if (!is.null(links[[i]]$broken))
    problem[i] <- part_out_of_step(links[[i]])
  p <- part_catch_up(cl, links, which(!nzchar(problem)), timeout)
  problem[nzchar(p)] <- p[nzchar(p)]
  ok <- which(!nzchar(problem))
  p <- part_start_loops(cl, links, ok, timeout)
  problem[nzchar(p)] <- p[nzchar(p)]
  for (i in which(!nzchar(problem))) {
    st <- links[[i]]
    if (!length(st$orphans)) next
    pairs <- st$orphans
    st$orphans <- list()
    p <- part_exchange(cl, links, i, list(list(name = "part_w_forget", args = list(pairs))),
                       timeout)
    if (nzchar(p$problem[i])) problem[i] <- p$problem[i]
  }
  problem
}

# One exchange: msgs[[i]] = list(name, args) to worker i of `which`; the
# answers' values, the bytes each way and the workers' own seconds.
part_exchange <- function(cl, links, which, msgs, timeout) {
  k <- length(cl)
  problem <- character(k)
  values <- vector("list", k)
  secs <- rep(NA_real_, k)
  bytes_out <- 0
  bytes_in <- 0
  sent <- integer(0)
  for (i in which) {
    st <- links[[i]]
    m <- msgs[[if (length(msgs) == 1L) 1L else i]]
    st$tag <- st$tag + 1L
    msg <- list(tag = st$tag, name = m$name, args = m$args)
    st$owed <- c(st$owed, msg$tag)
    b <- tryCatch(part_send(cl[[i]], st, msg), error = function(e) conditionMessage(e))
    if (is.character(b)) {
      st$owed <- setdiff(st$owed, msg$tag)
      problem[i] <- paste("it could not be reached:", b)
      next
    }
    bytes_out <- bytes_out + b
    sent <- c(sent, i)
  }
  p <- part_collect(cl, links, sent, timeout, function(i, a) {
    if (inherits(a$value, "try-error")) {
      problem[i] <<- paste("it raised an error:", trimws(as.character(a$value)))
    } else {
      values[i] <<- list(a$value)
    }
    secs[i] <<- a$seconds
    bytes_in <<- bytes_in + if (is.na(a$bytes)) length(serialize(a$value, NULL)) else a$bytes
  })
  problem[nzchar(p)] <- p[nzchar(p)]
  list(values = values, problem = problem, bytes_out = bytes_out, bytes_in = bytes_in,
       seconds = secs)
}

part_links_of <- function(parts) lapply(parts$cl, part_link)

part_timeout <- function(parts) {
  t <- parts$timeout
  if (is.null(t)) tv_control()$worker_timeout else t
}

# Runs fun (a part_w_* function) on every worker (args: one list for all,
# or one list per worker when per_worker), all at once; waits for every
# answer.  A worker that has died, raised an error or stayed silent longer
# than the timeout ends the call with an error naming it and the iteration.
# Returns the values, the bytes sent and received and the workers' seconds.
part_exec <- function(parts, fun, args, iteration, per_worker = FALSE,
                      stage = "while starting the fit") {
  # the workers look the function up by name in their own copy of the
  # package: only its name travels
  name <- as.character(substitute(fun))
  if (length(name) != 1L || !startsWith(name, "part_w_")) stop("not a worker function")
  cl <- parts$cl
  k <- length(cl)
  links <- part_links_of(parts)
  timeout <- part_timeout(parts)
  problem <- part_ready(cl, links, timeout)
  msgs <- if (per_worker) lapply(args, function(a) list(name = name, args = a))
          else list(list(name = name, args = args))
  r <- part_exchange(cl, links, which(!nzchar(problem)), msgs, timeout)
  problem[nzchar(r$problem)] <- r$problem[nzchar(r$problem)]
  bad <- which(nzchar(problem))
  if (length(bad)) {
    w <- bad[1L]
    when <- if (iteration == 0L) stage else paste("in iteration", iteration)
    stop(tv_error_worker(paste0("worker ", w, " of ", k, " failed ", when, ": ", problem[w],
                                if (length(bad) > 1L)
                                  paste0(" (workers ", paste(bad, collapse = ", "), " failed)")),
                         worker = w, iteration = iteration))
  }
  list(values = r$values, bytes_out = r$bytes_out, bytes_in = r$bytes_in,
       seconds = r$seconds)
}

# Whether every link of the cluster is in step (nothing owed, nothing
# broken): then a call can end its loops and tidy up without waiting.
part_in_step <- function(parts) {
  all(vapply(part_links_of(parts), function(st)
    !length(st$owed) && is.null(st$broken), NA))
}

# The end of a call: each worker in step leaves its exchange loop (and the
# link is forgotten); the others stay as they are for the next call.
part_release <- function(cl, timeout = tv_control()$worker_timeout) {
  links <- lapply(cl, part_link)
  serving <- which(vapply(links, function(st)
    st$mode == "serving" && !length(st$owed) && is.null(st$broken), NA))
  for (i in serving) {
    st <- links[[i]]
    st$mode <- "ending"
    st$owed <- -1L
    ok <- tryCatch({
      part_send(cl[[i]], st, list(tag = -1L, name = "", args = list()))
      TRUE
    }, error = function(e) FALSE)
    if (!ok) {
      st$owed <- integer(0)
      st$broken <- "it could not be told to end its exchange loop"
    }
  }
  part_collect(cl, links, serving, timeout, function(i, a) links[[i]]$mode <- "idle")
  for (st in links) part_link_free(st)
  invisible(NULL)
}

# Fit states the workers are to forget at the next call (the call that
# made them was abandoned in the middle of an exchange).
part_orphan <- function(parts, keys) {
  for (st in part_links_of(parts))
    for (k in keys) st$orphans <- c(st$orphans, list(c(parts$id, k)))
}

part_sum <- function(values) Reduce(`+`, values)

part_check_cluster <- function(cl, call) {
  if (!inherits(cl, "cluster") || !length(cl))
    tv_fail(call, "`cl` must be a cluster of the parallel package (parallel::makeCluster())")
  cl
}

# Before parallel's own calls on a cluster: the links this package knows
# (a call of it left in the middle of an exchange) are read up to date
# and leave their exchange loops.  A link out of step stops with an error.
part_settle <- function(parts) {
  cl <- parts$cl
  known <- which(vapply(cl, function(nd)
    exists(part_link_key(nd), envir = part_links, inherits = FALSE), NA))
  if (!length(known)) return(invisible(NULL))
  links <- lapply(cl, part_link)
  timeout <- part_timeout(parts)
  problem <- character(length(cl))
  for (i in known) if (!is.null(links[[i]]$broken))
    problem[i] <- part_out_of_step(links[[i]])
  p <- part_catch_up(cl, links, setdiff(known, which(nzchar(problem))), timeout)
  problem[nzchar(p)] <- p[nzchar(p)]
  part_release(cl, timeout)
  bad <- which(nzchar(problem))
  if (length(bad))
    stop(tv_error_worker(paste0("worker ", bad[1L], " of ", length(cl), " failed: ",
                                problem[bad[1L]]), worker = bad[1L], iteration = 0L))
  invisible(NULL)
}

part_out_of_step <- function(st)
  paste0("its link to the driver is out of step (", st$broken,
         "): re-create the cluster (parallel::stopCluster(), ",
         "parallel::makeCluster(), then tv_partitions())")
