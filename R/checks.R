# Argument checks shared by the wrappers of the host entries.  Each check
# coerces its argument to the exact storage type the entry reads (double or
# 32-bit integer), verifies its shape and range, and otherwise stops with a
# message naming the argument.  The error is reported against the call of the
# exported wrapper (`call`, by default the caller of the check).


# The one constructor of the wrappers' errors: a condition of class
# "tv_error_argument" (and "tv_error") whose message is the pasted `...`.
tv_fail <- function(call, ...) {
  stop(structure(class = c("tv_error_argument", "tv_error", "error", "condition"),
                 list(message = paste0(...), call = call)))
}

# The error of a fit that ends without a usable result: a condition of class
# "tv_error_fit" (and "tv_error") whose message is the pasted `...`.
tv_fail_fit <- function(call, ...) {
  stop(structure(class = c("tv_error_fit", "tv_error", "error", "condition"),
                 list(message = paste0(...), call = call)))
}

# What makes a fit's densities or log-likelihood non-finite, and what to do.
singular_advice <- paste0(
  ": a covariance matrix is singular in the data's units (fewer distinct rows ",
  "than variables in a component, a constant column, duplicated rows); give each ",
  "component more distinct rows than variables, remove constant columns, or choose ",
  "a structure with fewer parameters")

# Stops with a "tv_error_fit" unless the log-likelihood `ll` of a fit is finite.
check_fit_loglik <- function(ll, call = sys.call(-1)) {
  if (length(ll) == 1L && is.finite(ll)) return(invisible())
  tv_fail_fit(call, "the fit ended with a log-likelihood of ", format(ll), singular_advice)
}

# Every array handed to an entry must have fewer than 2^31 elements.  Each
# argument of `...` is a named vector of the sizes whose product is one
# array's length (names such as n, G, d), itself named by what the array
# holds; the products are formed in double precision so that they cannot wrap.
check_sizes <- function(call, ...) {
  arrays <- list(...)
  for (what in names(arrays)) {
    dims <- arrays[[what]]
    len <- prod(as.double(dims))
    if (len > .Machine$integer.max) {
      sizes <- unique(names(dims))
      tv_fail(call, "too large: the ", what, " would need ",
              paste(names(dims), collapse = " x "), " = ", format(len, digits = 4),
              " values (", paste(sizes, "=", format(dims[sizes], scientific = FALSE,
                                                    trim = TRUE), collapse = ", "),
              "), more than one array can hold (", .Machine$integer.max,
              "); reduce ", paste(sizes, collapse = " or "))
    }
  }
  invisible(NULL)
}

# TRUE when no value is NA, NaN or infinite; two passes, no copy of x.
all_finite <- function(x) length(x) == 0L || (is.finite(min(x)) && is.finite(max(x)))

# Data: a numeric matrix, a data frame of numeric columns or a vector (one
# column); at least one row and `min_cols` columns; finite.
check_data <- function(x, name, min_cols = 1L, call = sys.call(-1)) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.null(dim(x)) && is.atomic(x)) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || length(dim(x)) != 2L)
    tv_fail(call, "`", name, "` must be a numeric matrix (or a data frame of numeric columns)")
  if (nrow(x) < 1L) tv_fail(call, "`", name, "` has no rows")
  if (length(x) > .Machine$integer.max)
    tv_fail(call, "`", name, "` is too large: ", nrow(x), " x ", ncol(x), " = ",
            format(length(x), digits = 4), " values, more than one array can hold (",
            .Machine$integer.max, ")")
  if (ncol(x) < min_cols)
    tv_fail(call, "`", name, "` must have at least ", min_cols, " column",
            if (min_cols > 1L) "s")
  if (storage.mode(x) != "double") storage.mode(x) <- "double"
  if (!all_finite(x))
    tv_fail(call, "`", name, "` must be finite (it has NA, NaN or infinite values)")
  x
}

# One finite whole number >= lower, as an integer.
check_count <- function(v, name, lower = 1L, call = sys.call(-1)) {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v != round(v))
    tv_fail(call, "`", name, "` must be a single whole number")
  if (v < lower) tv_fail(call, "`", name, "` must be at least ", lower, ", not ", v)
  if (v > .Machine$integer.max) tv_fail(call, "`", name, "` is too large")
  as.integer(v)
}

# One finite non-negative double.
check_tolerance <- function(v, name, call = sys.call(-1)) {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0)
    tv_fail(call, "`", name, "` must be a single finite number >= 0")
  as.double(v)
}

# The cap on iterations and the tolerance of the stopping rule.
check_stopping <- function(itmax, eps, call = sys.call(-1)) {
  list(itmax = check_count(itmax, "itmax", call = call),
       eps = check_tolerance(eps, "eps", call = call))
}

# TRUE/FALSE, or 1/0.
check_flag <- function(v, name, call = sys.call(-1)) {
  if ((!is.logical(v) && !is.numeric(v)) || length(v) != 1L || is.na(v) ||
      !(v %in% c(0, 1)))
    tv_fail(call, "`", name, "` must be TRUE or FALSE")
  as.logical(v)
}

check_model <- function(model, call = sys.call(-1)) {
  if (!is.character(model) || length(model) != 1L || !(model %in% tv_model_codes))
    tv_fail(call, "`model` must be one of ", paste0("\"", tv_model_codes, "\"", collapse = ", "))
  model
}

# Memberships: an n x G numeric matrix, finite, non-negative, G >= 1.
check_z <- function(z, n, call = sys.call(-1)) {
  if (is.data.frame(z)) z <- as.matrix(z)
  if (!is.numeric(z) || length(dim(z)) != 2L)
    tv_fail(call, "`z` must be a numeric matrix with one row per observation and one column per component")
  if (nrow(z) != n)
    tv_fail(call, "`z` must have ", n, " rows (one per observation), not ", nrow(z))
  if (ncol(z) < 1L) tv_fail(call, "`z` must have at least one column (component)")
  if (storage.mode(z) != "double") storage.mode(z) <- "double"
  if (!all_finite(z) || (length(z) > 0L && min(z) < 0))
    tv_fail(call, "`z` must hold finite, non-negative memberships")
  empty <- which(colSums(z) == 0)
  if (length(empty))
    tv_fail(call, "`z` column", if (length(empty) > 1L) "s", " ",
            paste(empty, collapse = ", "), if (length(empty) > 1L) " are" else " is",
            " all zero: every component needs some membership to start from ",
            "(drop the column or give it members)")
  z
}

# Known labels: NULL (none) or n whole numbers in 0..G, 0 for unlabelled.
check_labels <- function(labels, n, G, call = sys.call(-1)) {
  if (is.null(labels)) return(integer(n))
  if (!is.numeric(labels))
    tv_fail(call, "`labels` must be a vector of whole numbers (0 for unlabelled)")
  if (length(labels) != n)
    tv_fail(call, "`labels` must have one entry per observation (", n, "), not ", length(labels))
  if (anyNA(labels) || any(labels != round(labels)) || any(labels < 0) || any(labels > G))
    tv_fail(call, "`labels` must be whole numbers in 0..", G, " (0 for unlabelled)")
  if (storage.mode(labels) != "integer") labels <- as.integer(labels)
  labels
}

# Component means: a G x d matrix (a vector of length d is one component;
# with d = 1 a vector of length G is one mean per component).  With
# `per_observation`, an n x d x G array of per-observation means is accepted
# as well.  Returns the means, G and the layout flag (0: G x d; 1: n x d x G).
check_means <- function(mean, n, d, per_observation = FALSE, call = sys.call(-1)) {
  if (is.data.frame(mean)) mean <- as.matrix(mean)
  if (!is.numeric(mean))
    tv_fail(call, "`mean` must be numeric")
  dm <- dim(mean)
  if (is.null(dm)) {
    if (length(mean) == d) dim(mean) <- c(1L, d)
    else if (d == 1L && length(mean) >= 1L) dim(mean) <- c(length(mean), 1L)
    else tv_fail(call, "`mean` must be a G x ", d, " matrix (one row per component)")
    dm <- dim(mean)
  }
  if (length(dm) == 2L) {
    if (dm[2] != d || dm[1] < 1L)
      tv_fail(call, "`mean` must be a G x ", d, " matrix (one row per component, one column per variable of `x`), not ",
              dm[1], " x ", dm[2])
    G <- dm[1]; flag <- 0L
  } else if (per_observation && length(dm) == 3L) {
    if (dm[1] != n || dm[2] != d || dm[3] < 1L)
      tv_fail(call, "per-observation `mean` must be a ", n, " x ", d, " x G array, not ",
              paste(dm, collapse = " x "))
    G <- dm[3]; flag <- 1L
  } else {
    tv_fail(call, "`mean` must be a G x ", d, " matrix",
            if (per_observation) paste0(" or an ", n, " x ", d, " x G array"))
  }
  if (storage.mode(mean) != "double") storage.mode(mean) <- "double"
  if (!all_finite(mean)) tv_fail(call, "`mean` must be finite")
  list(mean = mean, G = as.integer(G), flag = flag)
}

# G d x d matrices: a d x d x G array, a list of G d x d matrices, a d x d
# matrix when G = 1, or the entries' flat layout, a vector of G*d*d values
# (block g after block g - 1).
check_blocks <- function(P, d, G, name, call = sys.call(-1)) {
  if (is.list(P)) {
    if (length(P) != G || !all(vapply(P, function(b) is.numeric(b) && length(b) == d * d &&
                                        (is.null(dim(b)) && d == 1L || identical(as.integer(dim(b)), c(d, d))),
                                      logical(1))))
      tv_fail(call, "`", name, "` must be a list of ", G, " numeric ", d, " x ", d, " matrices")
    P <- array(as.double(unlist(P, use.names = FALSE)), c(d, d, G))
  }
  if (!is.numeric(P))
    tv_fail(call, "`", name, "` must be a numeric ", d, " x ", d, " x ", G, " array")
  dm <- dim(P)
  ok <- if (is.null(dm)) length(P) == d * d * G
        else if (length(dm) == 2L) G == 1L && all(dm == d)
        else length(dm) == 3L && all(dm == c(d, d, G))
  if (!ok)
    tv_fail(call, "`", name, "` must be a ", d, " x ", d, " x ", G,
            " array (one ", d, " x ", d, " matrix per component), not ",
            if (is.null(dm)) paste("a vector of length", length(P)) else paste(dm, collapse = " x "))
  if (storage.mode(P) != "double") storage.mode(P) <- "double"
  if (!all_finite(P)) tv_fail(call, "`", name, "` must be finite")
  if (length(dm) != 3L) dim(P) <- c(d, d, G)
  P
}

# G values (a single value is recycled) in [lower, upper]; `open_lower`
# excludes the lower end.
check_per_component <- function(v, G, name, lower, upper = Inf, open_lower = FALSE,
                                call = sys.call(-1)) {
  if (!is.numeric(v) || !(length(v) %in% c(1L, G)))
    tv_fail(call, "`", name, "` must be numeric, of length 1 or ", G, " (one per component)")
  if (!all(is.finite(v)) || any(if (open_lower) v <= lower else v < lower) || any(v > upper))
    tv_fail(call, "`", name, "` must be finite and ", if (open_lower) "> " else ">= ", lower,
            if (is.finite(upper)) paste0(" and <= ", upper))
  if (length(v) == 1L) rep(as.double(v), G) else as.double(v)
}

# Mixing proportions: G values in [0, 1] that sum to 1.
check_pro <- function(pro, G, call = sys.call(-1)) {
  if (!is.numeric(pro) || length(pro) != G)
    tv_fail(call, "`pro` must be numeric, one mixing proportion per component (", G, ")")
  if (!all(is.finite(pro)) || any(pro < 0) || any(pro > 1) || abs(sum(pro) - 1) > 1e-6)
    tv_fail(call, "`pro` must be proportions in [0, 1] that sum to 1")
  as.double(pro)
}

# Precision matrices (a d x d x G array) must each be symmetric positive
# definite.  Each is scaled to unit diagonal first (the test then does not
# depend on the variables' units) and must be symmetric to rounding and have a
# Cholesky factor; the first component that fails is named.  `components`
# labels the blocks when they are not components 1..G.
check_definite <- function(P, name, call = sys.call(-1), components = NULL) {
  d <- dim(P)[1]; G <- dim(P)[3]
  for (g in seq_len(G)) {
    B <- P[, , g]
    if (d > 1L) {
      s <- diag(B)
      if (all(s > 0)) {
        r <- 1 / sqrt(s)
        B <- B * r[row(B)] * r[col(B)]
        if (max(abs(B - t(B))) > 1e-8) {
          tv_fail(call, "`", name, "` of component ",
                  if (is.null(components)) g else components[g],
                  " is not symmetric")
        }
      }
    }
    ok <- d == 1L && B > 0 ||
          d > 1L && all(diag(B) > 0) &&
          !is.null(tryCatch(chol.default(B), error = function(e) NULL))
    if (!ok)
      tv_fail(call, "`", name, "` of component ", if (is.null(components)) g else components[g],
              " is not positive definite (it has no Cholesky factor); ",
              "a precision matrix is the inverse of a covariance matrix")
  }
  invisible(P)
}

# Runs `expr`, sending what it prints to the null device when `quiet` is
# TRUE.  The diversion is stacked on any sink the caller has and removed when
# `expr` ends, by an error or an interrupt too.
tv_quietly <- function(quiet, expr) {
  if (!isTRUE(quiet)) return(expr)
  con <- file(nullfile(), open = "w")
  depth <- sink.number()
  sink(con)
  on.exit({
    while (sink.number() > depth) sink()
    close(con)
  })
  expr
}
