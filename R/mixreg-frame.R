# Mixtures of regressions: from a formula and data to the responses y, the
# covariates X and what predict() needs to rebuild X on new data.

# The model frame of `formula` on `data`, checked: a numeric response (one
# column, or several through cbind()), an intercept, every variable found,
# and numeric covariates when they are modelled.  Returns y (n x q), X
# (n x p, the design without its intercept column), terms, xlevels,
# contrasts and na.action.
# With `missing` ("fail", "omit" or "em"; NULL: na.action decides) the
# rows with missing values are refused, dropped with a message, or kept
# (with NA in X and y) for the EM; the design then records what was missing
# in `missing`.
tv_mixreg_frame <- function(formula, data, covariates, na.action, call, missing = NULL) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    tv_fail(call, "`formula` must be a two-sided formula such as `y ~ x1 + x2`")
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame(2L)
  tv_mixreg_check_formula(formula, call)
  if (missing(data) || is.null(data)) {
    data <- env
  } else if (!is.data.frame(data) && !is.environment(data)) {
    if (is.list(data)) tv_mixreg_check_lengths(data, formula, call)
    data <- tryCatch(as.data.frame(data), error = function(e)
      tv_fail(call, "`data` must be a data frame (or something as.data.frame() turns into one)"))
  }
  # Every variable the formula names must be found before model.frame() looks.
  vars <- setdiff(all.vars(formula), ".")
  found <- vapply(vars, function(v)
    (is.data.frame(data) && v %in% names(data)) ||
      exists(v, envir = if (is.environment(data)) data else env), logical(1))
  if (!all(found))
    tv_fail(call, "`formula` names variable", if (sum(!found) > 1L) "s", " ",
            paste0("`", vars[!found], "`", collapse = ", "), " not found in `data`")
  mf <- tryCatch(
    stats::model.frame(formula, data = data,
                       na.action = if (is.null(missing)) na.action else stats::na.pass,
                       drop.unused.levels = TRUE),
    error = function(e) tv_fail(call, "`formula` could not be evaluated on `data`: ",
                                conditionMessage(e)))
  holes <- NULL
  if (!is.null(missing)) {
    mf <- tv_mixreg_frame_missing(mf, missing, call)
    holes <- attr(mf, "tv_missing")
  }
  tt <- attr(mf, "terms")
  if (attr(tt, "intercept") != 1L)
    tv_fail(call, "every component's regression has an intercept: remove `- 1` or `+ 0` from `formula`")
  y <- stats::model.response(mf)
  yname <- deparse(formula[[2L]], width.cutoff = 500L)
  if (is.null(y) || !is.numeric(y) || is.factor(y))
    tv_fail(call, "the response `", yname, "` must be numeric (",
            class(y)[1L], " given); model a factor with tv_cluster() or recode it")
  if (is.null(dim(y))) {
    y <- matrix(as.double(y), ncol = 1L, dimnames = list(NULL, yname))
  } else {
    y <- unname_rows(y)
    if (is.null(colnames(y))) colnames(y) <- paste0(yname, "[", seq_len(ncol(y)), "]")
    storage.mode(y) <- "double"
  }
  if (nrow(y) < 1L) tv_fail(call, "no complete observations remain in `data`")
  # Under missing = "em" NA marks a missing value; nothing may be infinite.
  finite <- function(v) if (identical(missing, "em")) !any(is.infinite(v)) else all_finite(v)
  if (!finite(y)) tv_fail(call, "the response `", yname, "` must be finite")
  classes <- attr(tt, "dataClasses")[-1L]
  labs <- attr(tt, "term.labels")
  if (covariates == "modelled") {
    bad <- names(classes)[!(classes == "numeric" | grepl("^nmatrix", classes))]
    if (length(bad))
      tv_fail(call, "modelled covariates must be numeric: ",
              paste0("`", bad, "`", collapse = ", "), " ",
              if (length(bad) > 1L) "are" else "is", " not; use `covariates = \"fixed\"` ",
              "to condition on ", if (length(bad) > 1L) "them" else "it",
              " (factors enter through their contrasts)")
    if (!length(labs))
      tv_fail(call, "modelled covariates need at least one covariate in `formula`; ",
              "use `covariates = \"fixed\"` for `", yname, " ~ 1`")
  }
  X <- stats::model.matrix(tt, mf)
  contrasts <- attr(X, "contrasts")
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  X <- unname_rows(X)
  storage.mode(X) <- "double"
  if (!finite(X)) tv_fail(call, "the covariates must be finite")
  offset <- stats::model.offset(mf)
  if (!is.null(offset)) {
    offset <- as.double(offset)
    if (!all_finite(offset)) tv_fail(call, "the `offset()` of `formula` must be finite")
  }
  aliased <- tv_aliased_columns(tv_fill_columns(X))
  if (length(aliased)) {
    warning(structure(class = c("tv_warning_aliased", "warning", "condition"), list(
      message = paste0("the design is rank deficient: ",
                       paste0("`", aliased, "`", collapse = ", "),
                       if (length(aliased) > 1L) " are" else " is",
                       " a linear combination of the columns before it (as lm() finds by ",
                       "pivoted QR); its coefficient is NA and not counted in df"),
      call = call)))
  }
  list(y = y, X = X[, !(colnames(X) %in% aliased), drop = FALSE], terms = tt,
       xlevels = stats::.getXlevels(tt, mf), contrasts = contrasts,
       na.action = attr(mf, "na.action"), response = yname, offset = offset,
       aliased = aliased, design = colnames(X), missing = holes)
}

# The rows of a model frame with missing values (NA or NaN) under
# `missing`: "fail" stops naming them (and the choices), "omit" drops them
# with a message (the frame's na.action as na.omit gives it), "em" keeps
# them.  The attribute "tv_missing" says what was missing (NULL: nothing).
tv_mixreg_frame_missing <- function(mf, missing, call) {
  rows <- which(!stats::complete.cases(mf))
  if (!length(rows)) return(mf)
  values <- sum(vapply(mf, function(v) sum(is.na(v)), 0))
  if (missing == "fail")
    tv_fail(call, "`data` has ", length(rows), " row", if (length(rows) > 1L) "s",
            " with missing values in the model's variables (row", if (length(rows) > 1L) "s",
            " ", tv_missing_list(rows), "); fit them with missing = \"em\" (modelled ",
            "covariates, normal errors), or drop them with missing = \"omit\"")
  info <- list(method = missing, values = values, rows = length(rows), n = nrow(mf))
  if (missing == "omit") {
    message("tv_mixreg: dropped ", length(rows), " of ", nrow(mf), " rows with missing values")
    mf <- stats::na.omit(mf)
  } else {
    gone <- names(mf)[vapply(mf, function(v) all(is.na(v)), TRUE)]
    if (length(gone))
      tv_fail(call, "every value of ", paste0("`", gone, "`", collapse = ", "),
              " is missing: remove ", if (length(gone) > 1L) "them" else "it", " from `formula`")
  }
  attr(mf, "tv_missing") <- info
  mf
}

# The columns of the design X (without its intercept) that are linear
# combinations of the intercept and the columns before them: the pivoted QR
# decomposition of lm() (LINPACK's, tolerance 1e-7) on the design with its
# intercept.
tv_aliased_columns <- function(X) {
  if (!ncol(X) || !nrow(X)) return(character(0))
  X1 <- cbind("(Intercept)" = 1, X)
  qx <- qr(X1, tol = 1e-7)
  if (qx$rank == ncol(X1)) return(character(0))
  colnames(X1)[sort(qx$pivot[-seq_len(qx$rank)])]
}

# Formula parts that a mixture of regressions does not read: the grouping
# bar of random-effect and concomitant-variable syntaxes (`y ~ x | id`) and
# the error strata of aov().  Anything inside I() is the user's own
# arithmetic and is left alone.
tv_mixreg_check_formula <- function(formula, call) {
  bad <- character(0)
  walk <- function(e) {
    if (!is.call(e)) return()
    f <- e[[1L]]
    if (is.name(f)) {
      fn <- as.character(f)
      if (fn == "I") return()
      if (fn %in% c("|", "||", "Error", "strata", "cluster", "frailty"))
        bad <<- c(bad, fn)
    }
    for (a in as.list(e)[-1L]) walk(a)
  }
  walk(formula[[3L]])
  if (length(bad)) {
    what <- if (bad[1L] %in% c("|", "||"))
      paste0("the grouping bar `", bad[1L], "` (as in `y ~ x | id`)")
    else paste0("`", bad[1L], "()`")
    tv_fail(call, "`formula` has ", what, ", which tv_mixreg() does not support: ",
            "its right-hand side takes covariates, their interactions and transformations, ",
            "and offset() terms; for a logical covariate write I(a | b)")
  }
}

# A list given as `data`: the variables of the formula must all have the
# same number of rows (as.data.frame() would recycle the shorter ones).
tv_mixreg_check_lengths <- function(data, formula, call) {
  vars <- intersect(all.vars(formula), names(data))
  if (length(vars) < 2L) return()
  rows <- vapply(data[vars], NROW, 1L)
  if (length(unique(rows)) > 1L)
    tv_fail(call, "the variables of `data` have different lengths (",
            paste0("`", vars, "` ", rows, collapse = ", "),
            "): give every variable one value per observation")
}

unname_rows <- function(m) {
  if (!is.null(rownames(m))) rownames(m) <- NULL
  m
}

# The covariates (and, when present, the responses) of new data, built with
# the fit's terms.  Returns X (without the aliased columns), y or NULL when a
# response is missing (a GLM's counts or proportions, with its binomial
# trials), and the offset (NULL when the fit has none).
tv_mixreg_newdata <- function(object, newdata, call) {
  tt <- stats::delete.response(object$terms)
  if (!is.data.frame(newdata)) newdata <- as.data.frame(newdata)
  vars <- all.vars(tt)
  miss <- setdiff(vars, names(newdata))
  if (length(miss))
    tv_fail(call, "`newdata` lacks variable", if (length(miss) > 1L) "s", " ",
            paste0("`", miss, "`", collapse = ", "), " used by the fit")
  mf <- tryCatch(
    stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels),
    error = function(e) tv_fail(call, "`newdata` does not fit the fit's covariates: ",
                                conditionMessage(e)))
  X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  X <- unname_rows(X[, colnames(X) != "(Intercept)" & !(colnames(X) %in% object$aliased),
                     drop = FALSE])
  storage.mode(X) <- "double"
  offset <- if (!is.null(object$offset)) {
    o <- stats::model.offset(mf)
    if (is.null(o)) rep(0, nrow(X)) else as.double(o)
  }
  # The response, when newdata has every variable it needs.
  yvars <- all.vars(object$terms[[2L]])
  y <- trials <- NULL
  if (length(yvars) && all(yvars %in% names(newdata))) {
    y <- eval(object$terms[[2L]], newdata, environment(object$terms))
    if (is.null(dim(y))) y <- matrix(y, ncol = 1L)
    glm <- !identical(object$family %||% "gaussian", "gaussian")
    if (!is.numeric(y) || nrow(y) != nrow(X) || (!glm && ncol(y) != object$q)) y <- NULL
    else storage.mode(y) <- "double"
    if (glm && !is.null(y)) {
      r <- tv_glm_response(y, object$family, call, "the response of `newdata`")
      y <- r$y
      trials <- r$trials
    }
  }
  list(X = X, y = y, offset = offset, trials = if (!is.null(y)) trials)
}
