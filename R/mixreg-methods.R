# Methods of regression-mixture fits: coefficients, fitted values and
# residuals per component, at the MAP component or averaged over the
# posteriors; prediction on new data; print and summary.

# Coefficients of the design's columns; those of aliased columns (linear
# combinations of the columns before them) are NA, as in lm().
coef.tv_mixreg <- function(object, ...) {
  b <- object$coefficients
  if (length(object$aliased)) {
    dn <- dimnames(b)
    rows <- c("(Intercept)", object$design)
    full <- array(NA_real_, c(length(rows), dim(b)[2:3]), c(list(rows), dn[2:3]))
    full[dn[[1L]], , ] <- b
    b <- full
  }
  if (dim(b)[2L] != 1L) return(b)
  matrix(b, dim(b)[1L], dim(b)[3L], dimnames = dimnames(b)[c(1L, 3L)])
}

# Per-component (n x q x G, n x G for one response), MAP-component or
# posterior-weighted (n x q, a vector for one response) values of the
# per-component array `a`, padded to the data's rows for na.exclude.
tv_mixreg_collapse <- function(object, a, type) {
  n <- object$n; q <- object$q
  out <- switch(type,
    component = a,
    map = {
      m <- matrix(0, n, q, dimnames = list(NULL, dimnames(a)[[2L]]))
      for (g in seq_len(object$G)) {
        k <- object$classification == g
        m[k, ] <- a[k, , g]
      }
      m
    },
    marginal = {
      m <- matrix(0, n, q, dimnames = list(NULL, dimnames(a)[[2L]]))
      for (g in seq_len(object$G)) m <- m + object$z[, g] * a[, , g]
      m
    })
  if (type == "component" && q == 1L)
    out <- matrix(out, n, object$G, dimnames = list(NULL, dimnames(a)[[3L]]))
  if (is.matrix(out) && type != "component" && q == 1L) out <- out[, 1L]
  tv_pad_rows(out, object$na.action)
}

# Rows dropped by na.exclude come back as NA rows.
tv_pad_rows <- function(x, na.action) {
  if (!inherits(na.action, "exclude")) return(x)
  if (length(dim(x)) <= 2L) return(stats::naresid(na.action, x))
  dm <- dim(x)
  keep <- seq_len(dm[1L] + length(na.action))[-as.integer(na.action)]
  out <- array(NA_real_, c(dm[1L] + length(na.action), dm[-1L]),
               dimnames = c(list(NULL), dimnames(x)[-1L]))
  out[keep, , ] <- x
  out
}

fitted.tv_mixreg <- function(object, type = c("component", "map", "marginal"), ...) {
  type <- tv_match_choice(type, c("component", "map", "marginal"), "type", sys.call())
  tv_mixreg_collapse(object, object$fitted, type)
}

residuals.tv_mixreg <- function(object, type = c("component", "map", "marginal"), ...) {
  type <- tv_match_choice(type, c("component", "map", "marginal"), "type", sys.call())
  r <- array(object$y, dim(object$fitted), dimnames(object$fitted)) - object$fitted
  # Residuals about the posterior-weighted fitted value: y minus it.
  if (type == "marginal") {
    m <- object$y
    for (g in seq_len(object$G)) m <- m - object$z[, g] * object$fitted[, , g]
    if (object$q == 1L) m <- m[, 1L]
    return(tv_pad_rows(m, object$na.action))
  }
  tv_mixreg_collapse(object, r, type)
}

predict.tv_mixreg <- function(object, newdata,
                              type = c("response", "class", "posterior", "outlier"),
                              components = FALSE, ...) {
  call <- sys.call()
  type <- tv_match_choice(type, c("response", "class", "posterior", "outlier"), "type", call)
  if (missing(newdata) || is.null(newdata)) {
    X <- object$X; y <- object$y; offset <- object$offset; trials <- object$trials
    newdata <- NULL
  } else {
    nd <- tv_mixreg_newdata(object, newdata, call)
    X <- nd$X; y <- nd$y; offset <- nd$offset; trials <- nd$trials
  }
  n <- nrow(X); G <- object$G; q <- object$q
  if (is.null(offset)) offset <- rep(0, n)
  par <- object$parameters
  # Rows with missing values, for fits that can integrate them out: from
  # their observed values.
  if ((anyNA(X) || (!is.null(y) && anyNA(y))) && object$covariates == "modelled" &&
      is.null(par$family) && object$contamination == "none") {
    rows <- if (!is.null(newdata)) rownames(newdata)
    if (length(rows) != n) rows <- NULL
    lab <- if (is.null(newdata) && !is.null(object$labels))
      ifelse(is.na(object$labels), 0L, object$labels)
    return(tv_mixreg_predict_holes(object, X, y, offset, type, components, lab, rows))
  }
  ok <- stats::complete.cases(X) & !is.na(offset)
  has_y <- if (is.null(y)) rep(FALSE, n) else ok & stats::complete.cases(y)
  if (is.null(par$family)) {
    # Normal errors: the component terms see the response less its offset.
    tm <- tv_mixreg_terms(par, X[ok, , drop = FALSE],
                          if (any(has_y)) y[ok, , drop = FALSE] - offset[ok], has_y[ok])
    tm$fitted <- tm$fitted + offset[ok]
  } else {
    tm <- tv_mixreg_terms(par, X[ok, , drop = FALSE],
                          if (any(has_y)) y[ok, , drop = FALSE], has_y[ok],
                          offset = offset[ok], trials = trials[ok])
  }
  comp <- tv_mixreg_component_names(G, object$label_levels)
  rows <- if (!is.null(newdata)) rownames(newdata)
  if (length(rows) != n) rows <- NULL
  fill <- function(m, cols) {
    out <- matrix(NA_real_, n, ncol(m), dimnames = list(rows, cols))
    out[ok, ] <- m
    out
  }
  if (type == "response") {
    if (isTRUE(components)) {
      a <- array(NA_real_, c(n, q, G), list(rows, colnames(object$y), comp))
      a[ok, , ] <- tm$fitted
      return(if (q == 1L) matrix(a, n, G, dimnames = list(rows, comp)) else a)
    }
    # The response is predicted from the covariates alone: p(g | x).
    w <- tv_mixreg_posterior(par$pro, tm$logx)$z
    m <- matrix(0, sum(ok), q)
    for (g in seq_len(G)) m <- m + w[, g] * matrix(tm$fitted[, , g], sum(ok), q)
    m <- fill(m, colnames(object$y))
    return(if (q == 1L) stats::setNames(m[, 1L], rows) else m)
  }
  # The fit's own rows keep their known classes.
  lab <- if (is.null(newdata) && !is.null(object$labels)) ifelse(is.na(object$labels), 0L,
                                                               object$labels)[ok]
  z <- tv_mixreg_posterior(par$pro, tm$logx + tm$logy, lab)$z
  if (type == "posterior") return(fill(z, comp))
  cls <- max.col(z, ties.method = "first")
  if (type == "class") {
    out <- rep(NA_integer_, n)
    out[ok] <- cls
    # With known classes, the classes' own names.
    if (!is.null(object$label_levels)) out <- factor(comp[out], levels = comp)
    return(out)
  }
  at_map <- function(v) if (is.null(v)) rep(0, sum(ok)) else 1 - v[cbind(seq_len(sum(ok)), cls)]
  out <- fill(cbind(at_map(tm$v_x), at_map(tm$v_y)), c("x", "y"))
  out[!has_y, "y"] <- NA_real_
  out
}

# What kind of model a fit is, in words.
tv_mixreg_words <- function(x) {
  cov <- if (x$covariates == "modelled")
    paste0("modelled covariates ", tv_structure_words(x$model))
  else "fixed covariates"
  cont <- switch(x$contamination, none = "normal errors and covariates",
                 x = "contaminated covariates", y = "contaminated errors",
                 both = "contaminated covariates and errors")
  if (x$covariates == "fixed" && x$contamination == "none") cont <- "normal errors"
  fam <- x$family %||% "gaussian"
  if (fam != "gaussian")
    return(paste0("mixture of ", x$G, " ", if (fam == "poisson") "Poisson" else "binomial",
                  " regression", if (x$G > 1L) "s", " (", tv_glm_links[[fam]], " link) with ",
                  cov))
  paste0("mixture of ", x$G, " regression", if (x$G > 1L) "s", " with ", cov, "; ", cont)
}

# The line of sizes and scores of a fit or its summary, and the rows its
# missing values removed.
tv_mixreg_print_scores <- function(x, digits) {
  cat(sprintf("n = %d, log-likelihood = %s, df = %d, BIC = %s, ICL = %s (%s)\n",
              x$n, format(x$loglik, digits = digits + 3L), as.integer(x$df),
              format(x$bic, digits = digits + 3L), format(x$icl, digits = digits + 3L),
              x$status))
  if (!is.null(x$missing)) cat("Missing: ", tv_missing_words(x$missing), "\n", sep = "")
  else if (length(x$na.action)) cat(stats::naprint(x$na.action), "\n")
}

print.tv_mixreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("tavolin ", tv_mixreg_words(x), "\n", sep = "")
  cat("Call: ", paste(deparse(x$call, width.cutoff = 80L), collapse = "\n  "), "\n", sep = "")
  tv_mixreg_print_scores(x, digits)
  cat("Coefficients:\n")
  print(coef(x), digits = digits)
  cat("Proportions: ", paste(format(x$parameters$pro, digits = digits), collapse = " "), "\n",
      sep = "")
  if (x$contamination != "none" && !is.null(x$outlier))
    cat("Flagged rows: ", paste(names(table(x$outlier))[-1L], table(x$outlier)[-1L],
                                sep = " ", collapse = ", "), "\n", sep = "")
  invisible(x)
}

# Estimates of every parameter with, given bootstrap replicates, standard
# errors, z values, two-sided normal p-values and percentile intervals.
summary.tv_mixreg <- function(object, se = NULL, ...) {
  if (is.null(se)) se <- object$bootstrap
  if (!is.null(se) && !inherits(se, "tv_bootstrap"))
    tv_fail(sys.call(), "`se` must be made by tv_bootstrap() from this fit")
  est <- tv_flatten(tv_estimates(object))
  if (!is.null(se) && !identical(names(se$estimate), names(est)))
    tv_fail(sys.call(), "`se` was made from another fit (its parameters differ)")
  table_of <- function(keys) {
    out <- data.frame(Estimate = unname(est[keys]), row.names = keys)
    if (!is.null(se)) {
      s <- se$se_vector[keys]
      out$`Std. Error` <- unname(s)
      out$`z value` <- unname(est[keys] / s)
      out$`Pr(>|z|)` <- 2 * stats::pnorm(-abs(out$`z value`))
      out$lower <- unname(se$interval[keys, 1L])
      out$upper <- unname(se$interval[keys, 2L])
      names(out)[5:6] <- colnames(se$interval)
    }
    out
  }
  b <- object$coefficients
  terms <- dimnames(b)[[1L]]; resp <- dimnames(b)[[2L]]
  coefs <- lapply(seq_len(object$G), function(g) {
    keys <- paste0("coefficients[", rep(terms, length(resp)), ",",
                   rep(resp, each = length(terms)), ",", g, "]")
    t <- table_of(keys)
    rownames(t) <- if (length(resp) == 1L) terms
                   else paste0(rep(resp, each = length(terms)), ":", terms)
    t
  })
  other <- grep("^coefficients\\[", names(est), value = TRUE, invert = TRUE)
  others <- table_of(other)
  others$`z value` <- others$`Pr(>|z|)` <- NULL
  structure(list(
    words = tv_mixreg_words(object), fitted_with = tv_prior_words(object),
    call = object$call, n = object$n,
    loglik = object$loglik, df = object$df, bic = object$bic, icl = object$icl,
    status = object$status, criterion = object$criterion,
    na.action = object$na.action, missing = object$missing,
    classification = if (!is.null(object$classification))
      table(factor(object$classification, seq_len(object$G))),
    coefficients = coefs, parameters = others, aliased = object$aliased,
    flagged = if (object$contamination != "none" && !is.null(object$outlier))
      table(object$outlier),
    bootstrap = if (!is.null(se)) c(B = se$B, valid = se$valid, type = se$type,
                                    relabelled = sum(se$relabelled), moved = sum(se$moved)),
    search = utils::head(object$search[order(object$search[[tolower(object$criterion)]]), ], 5L)),
    class = "summary.tv_mixreg")
}

print.summary.tv_mixreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("tavolin ", x$words, "\n", sep = "")
  for (line in x$fitted_with) cat("  ", line, "\n", sep = "")
  tv_mixreg_print_scores(x, digits)
  if (is.null(x$classification)) {
    cat("The memberships of the rows are not kept with the fit.\n")
  } else {
    cat("Clustering table:\n")
    print(x$classification)
  }
  if (!is.null(x$bootstrap))
    cat(sprintf("Standard errors from %s of %s %s bootstrap replicates",
                x$bootstrap[["valid"]], x$bootstrap[["B"]], x$bootstrap[["type"]]),
        if (!is.na(x$bootstrap["moved"]))
          sprintf(" (%s relabelled to the fit's components, %s moved to another solution and left out)",
                  x$bootstrap[["relabelled"]], x$bootstrap[["moved"]]), "\n", sep = "")
  for (g in seq_along(x$coefficients)) {
    cat("\nComponent ", g, ":\n", sep = "")
    t <- x$coefficients[[g]]
    if (ncol(t) > 1L) {
      stats::printCoefmat(as.matrix(t[, 1:4]), digits = digits, P.values = TRUE,
                          has.Pvalue = TRUE)
    } else print(t, digits = digits)
  }
  if (length(x$aliased))
    cat("\nNot estimated (aliased with the columns before them): ",
        paste0("`", x$aliased, "`", collapse = ", "), "\n", sep = "")
  cat("\nOther parameters:\n")
  print(x$parameters, digits = digits)
  if (!is.null(x$flagged)) {
    cat("\nFlagged rows:\n")
    print(x$flagged)
  }
  cat("\nBest cells of the search (by ", x$criterion, "):\n", sep = "")
  print(x$search, digits = digits, row.names = FALSE)
  invisible(x)
}

# Rows flagged as bad points of their own component in a contaminated part:
# the data's row, the component, the part ("x", "y" or "both") and the
# good-point probabilities of each contaminated part there.
tv_outliers.tv_mixreg <- function(fit, threshold = fit$control$threshold, ...) {
  threshold <- check_unit(threshold, "threshold", call = sys.call())
  n <- fit$n
  own <- function(v) if (is.null(v)) rep(NA_real_, n) else v[cbind(seq_len(n), fit$classification)]
  vx <- own(fit$v_x); vy <- own(fit$v_y)
  bx <- !is.na(vx) & vx < threshold
  by <- !is.na(vy) & vy < threshold
  rows <- which(bx | by)
  data_rows <- if (length(fit$na.action)) seq_len(n + length(fit$na.action))[-as.integer(fit$na.action)]
               else seq_len(n)
  data.frame(row = data_rows[rows], component = fit$classification[rows],
             part = ifelse(bx & by, "both", ifelse(bx, "x", "y"))[rows],
             v_x = vx[rows], v_y = vy[rows])
}

# One row per observation of the fit: classification, uncertainty, and for
# contaminated parts the good-point probabilities in the own component and
# the outlier flag; for one response also the MAP component's fitted value
# and residual.
as.data.frame.tv_mixreg <- function(x, row.names = NULL, optional = FALSE, ...) {
  n <- x$n
  out <- data.frame(classification = as.integer(x$classification),
                    uncertainty = x$uncertainty)
  own <- function(v) v[cbind(seq_len(n), x$classification)]
  if (!is.null(x$v_x)) out$v_x <- own(x$v_x)
  if (!is.null(x$v_y)) out$v_y <- own(x$v_y)
  if (x$contamination != "none") out$outlier <- x$outlier
  if (x$q == 1L) {
    f <- matrix(x$fitted[, 1L, ], n)[cbind(seq_len(n), x$classification)]
    out$fitted <- f
    out$residual <- x$y[, 1L] - f
  }
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}

# The fit of another cell of the search, from its kept parameters and one
# E-step on the fit's data.
tv_select.tv_mixreg <- function(fit, G = fit$G, model = fit$model,
                                contamination = fit$contamination, ...) {
  call <- sys.call()
  G <- check_count(G, "G", call = call)
  contamination <- tv_match_choice(contamination, tv_mixreg_contamination, "contamination", call)
  s <- fit$search
  same_model <- if (fit$covariates == "fixed") TRUE else s$model %in% model
  row <- which(s$G == G & same_model & s$contamination == contamination)
  if (length(row) != 1L)
    tv_fail(call, "the search has no cell G = ", G,
            if (fit$covariates == "modelled") paste0(", model \"", model, "\""),
            ", contamination \"", contamination, "\"; it searched G in ",
            paste(sort(unique(s$G)), collapse = ", "),
            if (fit$covariates == "modelled")
              paste0(", models ", paste0("\"", unique(s$model), "\"", collapse = ", ")),
            " and contamination ", paste0("\"", unique(s$contamination), "\"", collapse = ", "))
  par <- fit$cells[[row]]
  if (is.null(par))
    tv_fail(call, "that cell was not fitted (status \"", s$status[row], "\")")
  des <- tv_mixreg_design(fit)
  lab <- if (!is.null(fit$labels)) ifelse(is.na(fit$labels), 0L, fit$labels)
  res <- list(parameters = par, loglik = s$loglik[row], status = s$status[row],
              iterations = s$iterations[row])
  out <- tv_mixreg_object(des, s[row, , drop = FALSE], res, s,
                          lapply(fit$cells, function(p) list(parameters = p)), lab,
                          if (!is.null(fit$labels)) structure(fit$labels, levels = fit$label_levels),
                          fit$criterion, fit$control, fit$call)
  out
}

# Data sets drawn from the fitted model: the covariates from their components
# when modelled (the fit's own rows when fixed), the responses around each
# row's component regression, bad points where a part is contaminated.
simulate.tv_mixreg <- function(object, nsim = 1, seed = NULL, ...) {
  call <- sys.call()
  nsim <- check_count(nsim, "nsim", call = call)
  if (!is.null(seed)) {
    # set.seed(seed) for this call only; the session's state is restored.
    return(tv_with_rng(NULL, {
      set.seed(seed)
      out <- simulate.tv_mixreg(object, nsim)
      attr(out, "seed") <- structure(seed, kind = as.list(RNGkind()))
      out
    }))
  }
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  state <- get(".Random.seed", envir = globalenv())
  sets <- lapply(seq_len(nsim), function(k) {
    s <- tv_mixreg_draw(object)
    bx <- attr(s$X, "bad") %||% logical(object$n)
    by <- attr(s$y, "bad")
    cols <- cbind(matrix(as.double(s$X), object$n), matrix(as.double(s$y), object$n))
    d <- as.data.frame(cols)
    names(d) <- c(colnames(object$X), colnames(object$y))
    d$component <- s$component
    if (object$contamination != "none")
      d$outlier <- tv_mixreg_outlier_part(bx, by)
    if (nsim > 1L) d$replicate <- k
    d
  })
  out <- do.call(rbind, sets)
  rownames(out) <- NULL
  attr(out, "seed") <- state
  out
}
