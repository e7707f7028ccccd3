# Evaluating a fitted mixture on data: component log-densities, posterior
# memberships, good-point probabilities and the mixture density, all in the
# log domain so that rows far from every component keep finite posteriors.

# Log-densities of the rows of x (n x d) under each component's normal
# distribution ("good") and, for contaminated components, under the same
# normal with its covariance inflated by eta ("bad").  Works from the
# covariance matrices through their Cholesky factors.
tv_log_densities <- function(x, parameters, call = sys.call(-1)) {
  mean <- parameters$mean
  sigma <- parameters$sigma
  d <- nrow(mean); G <- ncol(mean); n <- nrow(x)
  contaminated <- !is.null(parameters$eta)
  good <- matrix(0, n, G)
  bad <- if (contaminated) matrix(0, n, G)
  const <- d * log(2 * pi)
  xt <- t(x)
  for (g in seq_len(G)) {
    R <- if (all(is.finite(sigma[, , g])))
      tryCatch(chol(sigma[, , g]), error = function(e) NULL)
    if (is.null(R))
      tv_fail(call, "the covariance matrix of component ", g,
              " is not positive definite: the fit gives no densities")
    r <- backsolve(R, xt - mean[, g], transpose = TRUE)
    delta <- colSums(r * r)
    logdet <- 2 * sum(log(diag(R)))
    good[, g] <- -0.5 * (delta + logdet + const)
    if (contaminated) {
      eta <- parameters$eta[g]
      bad[, g] <- -0.5 * (delta / eta + logdet + d * log(eta) + const)
    }
  }
  list(good = good, bad = bad)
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

# Everything a fit says about the rows of x: the posterior memberships z,
# the log mixture density, and the good-point probabilities v (NULL for
# normal components).
tv_evaluate <- function(x, parameters, call = sys.call(-1)) {
  ld <- tv_log_densities(x, parameters, call = call)
  G <- length(parameters$pro)
  if (is.null(ld$bad)) {
    comp <- ld$good
    v <- NULL
  } else {
    n <- nrow(x)
    la <- matrix(log(parameters$alpha), n, G, byrow = TRUE)
    lb <- matrix(log1p(-parameters$alpha), n, G, byrow = TRUE)
    good <- la + ld$good
    comp <- tv_log_add(good, lb + ld$bad)
    v <- exp(good - comp)
  }
  joint <- comp + matrix(log(parameters$pro), nrow(x), G, byrow = TRUE)
  logdens <- tv_row_logsum(joint)
  z <- exp(joint - logdens)
  list(z = z, logdens = logdens, v = v)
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
  ok <- rowSums(!is.finite(x)) == 0L
  e <- tv_evaluate(x[ok, , drop = FALSE], object$parameters, call = call)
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
