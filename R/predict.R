# Evaluating a fitted mixture on data: component log-densities, posterior
# memberships, good-point probabilities and the mixture density, all in the
# log domain so that rows far from every component keep finite posteriors.

# Log-density of the rows of u (n x d) under N(m, S), or under the
# contaminated normal alpha N(m, S) + (1 - alpha) N(m, eta S) when alpha is
# given; m is a d-vector or an n x d matrix of per-row means.  Returns the
# log-densities (-Inf everywhere when S is not positive definite, with
# `singular` TRUE) and, when contaminated, the good-point probabilities v.
tv_log_part <- function(u, m, S, alpha = NULL, eta = NULL) {
  n <- nrow(u); d <- ncol(u)
  R <- if (all(is.finite(S))) tryCatch(chol(S), error = function(e) NULL)
  if (is.null(R) || !all(is.finite(R)) || any(diag(R) <= 0))
    return(list(log = rep(-Inf, n), v = if (!is.null(alpha)) rep(NA_real_, n),
                singular = TRUE))
  r <- if (is.matrix(m)) t(u - m) else t(u) - m
  r <- backsolve(R, r, transpose = TRUE)
  delta <- colSums(r * r)
  base <- -0.5 * (d * tv_log_2pi + 2 * sum(log(diag(R))))
  good <- base - 0.5 * delta
  if (is.null(alpha)) return(list(log = good, v = NULL, singular = FALSE))
  a <- log(alpha) + good
  b <- log1p(-alpha) + base - 0.5 * (d * log(eta) + delta / eta)
  lse <- tv_log_add(a, b)
  list(log = lse, v = exp(a - lse), singular = FALSE)
}

# log(exp(a) + exp(b)) elementwise, exact when either is -Inf.
tv_log_add <- function(a, b) {
  m <- pmax(a, b)
  out <- m + log1p(exp(-abs(a - b)))
  out[m == -Inf] <- -Inf
  out
}

# Row-wise log-sum-exp of an n x G matrix.
tv_row_logsum <- function(l) {
  m <- l[cbind(seq_len(nrow(l)), max.col(l, ties.method = "first"))]
  m[!is.finite(m)] <- 0
  m + log(rowSums(exp(l - m)))
}

# The E-step of a fitted mixture of (contaminated) normal components at the
# rows of x, in the engine: the posterior memberships z, the log mixture
# density, the good-point probabilities v (NULL for normal components), the
# log-likelihood, the classification and 1 - the largest membership.  Rows
# of known class (`labels` > 0; 0 or NA unknown) get indicator memberships.
# A row far from every component gets the limit of its posteriors (its log
# density -Inf); one whose distances overflow even as logarithms gets NA
# memberships, with a warning.
tv_evaluate <- function(x, parameters, labels = NULL, call = sys.call(-1)) {
  e <- tv_engine_evaluate(x, parameters, labels)
  if (e$singular > 0L)
    tv_fail(call, "the covariance matrix of component ", e$singular,
            " is not positive definite: the fit gives no densities")
  if (e$unresolved > 0L)
    warning(structure(class = c("tv_warning_evaluation", "warning", "condition"),
                      list(message = paste0(e$unresolved, " row", if (e$unresolved > 1L) "s",
                                            " too far from every component to be told apart:",
                                            " their memberships are NA (rescale the data)"),
                           call = call)))
  e[c("z", "logdens", "v", "loglik", "classification", "uncertainty")]
}

# The variables a fit was made on, by name (NULL when the data had none).
tv_variables <- function(object) {
  nm <- colnames(object$data)
  if (is.null(nm)) nm <- rownames(object$parameters$mean)
  nm
}

# newdata as the n x d double matrix of the fit's variables: columns matched
# by name when the fit has names, by position otherwise.  Columns the fit
# does not use are ignored.
tv_newdata <- function(object, newdata, call = sys.call(-1)) {
  d <- object$d
  vars <- tv_variables(object)
  # A vector is one column when the fit has one variable, else one row.
  if (is.null(dim(newdata)) && is.atomic(newdata)) {
    if (d > 1L && length(newdata) != d)
      tv_fail(call, "`newdata` must be a matrix or data frame with the fit's ", d,
              " variables (a vector is one row of ", d, " values)")
    newdata <- if (d == 1L) matrix(newdata, ncol = 1L, dimnames = list(names(newdata), vars))
               else matrix(newdata, nrow = 1L, dimnames = list(NULL, names(newdata)))
  }
  if (!is.data.frame(newdata) && !is.matrix(newdata))
    tv_fail(call, "`newdata` must be a matrix or data frame with the fit's variables")
  have <- colnames(newdata)
  if (!is.null(vars) && !is.null(have)) {
    missing_vars <- setdiff(vars, have)
    if (length(missing_vars))
      tv_fail(call, "`newdata` lacks the column", if (length(missing_vars) > 1L) "s",
              " ", paste0("\"", missing_vars, "\"", collapse = ", "),
              " the fit was made on; give every one of ",
              paste0("\"", vars, "\"", collapse = ", "))
    newdata <- newdata[, vars, drop = FALSE]
  } else if (ncol(newdata) != d) {
    tv_fail(call, "`newdata` must have the fit's ", d, " columns",
            if (!is.null(vars)) paste0(" (", paste(vars, collapse = ", "), ")"),
            ", not ", ncol(newdata))
  }
  if (is.data.frame(newdata)) {
    bad <- !vapply(newdata, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (any(bad))
      tv_fail(call, "column", if (sum(bad) > 1L) "s", " ",
              paste0("\"", names(newdata)[bad], "\"", collapse = ", "),
              " of `newdata` must be numeric, not ",
              class(newdata[[which(bad)[1]]])[1])
    newdata <- as.matrix(newdata)
  }
  if (!is.numeric(newdata) && !is.logical(newdata))
    tv_fail(call, "`newdata` must be numeric")
  storage.mode(newdata) <- "double"
  newdata
}

predict.tv_cluster <- function(object, newdata, type = c("class", "posterior",
                                                         "density", "outlier"),
                               log = FALSE, ...) {
  call <- sys.call()
  type <- match.arg(type)
  log <- check_flag(log, "log", call = call)
  x <- if (missing(newdata) || is.null(newdata)) object$data
       else tv_newdata(object, newdata, call = call)
  if (is.null(x))
    tv_fail(call, "the fit keeps no data: give `newdata`")
  n <- nrow(x); G <- object$G
  # a row with missing values is evaluated from its observed coordinates
  ok <- rowSums(is.infinite(x)) == 0L & rowSums(!is.na(x)) > 0L
  if (tv_has_noise(object)) return(tv_predict_noise(object, x, ok, type, log, call))
  e <- tv_evaluate_rows(x[ok, , drop = FALSE], object$parameters, call = call)
  rows <- rownames(x)
  switch(type,
    class = {
      out <- rep(NA_integer_, n)
      out[ok] <- max.col(e$z, ties.method = "first")
      names(out) <- rows
      out
    },
    posterior = {
      out <- matrix(NA_real_, n, G, dimnames = list(rows, NULL))
      out[ok, ] <- e$z
      out
    },
    density = {
      out <- rep(NA_real_, n)
      out[ok] <- if (log) e$logdens else exp(e$logdens)
      names(out) <- rows
      out
    },
    outlier = {
      out <- rep(NA_real_, n)
      out[ok] <- if (is.null(e$v)) 0
                 else 1 - e$v[cbind(seq_len(sum(ok)), max.col(e$z, ties.method = "first"))]
      names(out) <- rows
      out
    })
}

# predict() of a fit with a background component: classification 0 for the
# rows the background explains best, posteriors with a last column "noise",
# the mixture density with the background's 1/V, and as the outlier score
# each row's probability of being noise (with contaminated components, of
# being noise or, if not, a bad point of its component of largest
# membership).
tv_predict_noise <- function(object, x, ok, type, log, call) {
  n <- nrow(x); G <- object$G
  e <- tv_noise_evaluate(x[ok, , drop = FALSE], object$parameters, call = call)
  rows <- rownames(x)
  vec <- function(v, na) {
    out <- rep(na, n)
    out[ok] <- v
    names(out) <- rows
    out
  }
  switch(type,
    class = vec(e$classification, NA_integer_),
    posterior = {
      out <- matrix(NA_real_, n, G + 1L, dimnames = list(rows, c(seq_len(G), "noise")))
      out[ok, ] <- cbind(e$z, e$noise)
      out
    },
    density = vec(if (log) e$logdens else exp(e$logdens), NA_real_),
    outlier = vec(if (is.null(e$v)) e$noise
                  else e$noise + (1 - e$noise) *
                    (1 - e$v[cbind(seq_along(e$noise), max.col(e$z, ties.method = "first"))]),
                  NA_real_))
}
