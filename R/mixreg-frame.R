# Mixtures of regressions: from a formula and data to the responses y, the
# covariates X and what predict() needs to rebuild X on new data.

# The model frame of `formula` on `data`, checked: a numeric response (one
# column, or several through cbind()), an intercept, every variable found,
# and numeric covariates when they are modelled.  Returns y (n x q), X
# (n x p, the design without its intercept column), terms, xlevels,
# contrasts and na.action.
tv_mixreg_frame <- function(formula, data, covariates, na.action, call) {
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
    stats::model.frame(formula, data = data, na.action = na.action,
                       drop.unused.levels = TRUE),
    error = function(e) tv_fail(call, "`formula` could not be evaluated on `data`: ",
                                conditionMessage(e)))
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
  if (!all_finite(y)) tv_fail(call, "the response `", yname, "` must be finite")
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
  if (!all_finite(X)) tv_fail(call, "the covariates must be finite")
  offset <- stats::model.offset(mf)
  if (!is.null(offset)) {
    offset <- as.double(offset)
    if (!all_finite(offset)) tv_fail(call, "the `offset()` of `formula` must be finite")
  }
  aliased <- tv_aliased_columns(X)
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
       aliased = aliased, design = colnames(X))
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
