# The methods R users expect of a fitted mixture: printing, summaries, the
# log-likelihood for stats::AIC/BIC, refitting with changed arguments, one row
# per observation and the flagged points.

# "3 contaminated-normal components" and the like.
tv_components_words <- function(x) {
  kind <- if (isTRUE(x$contamination)) "contaminated-normal"
          else if (is.character(x$contamination) && !identical(x$contamination, "none"))
            paste0("contaminated (", x$contamination, ")")
          else "normal"
  paste0(x$G, " ", kind, " component", if (x$G != 1) "s",
         if (tv_has_noise(x)) " and a uniform noise component")
}

# Components whose share of good points alpha is below `below` (normal
# components held at alpha = 1 aside): their bad points are a heavy tail of
# the component rather than a few isolated outliers.
tv_heavy_tails <- function(x, below = 0.8) {
  a <- x$parameters$alpha
  if (is.null(a)) return(integer())
  which(is.finite(a) & a < below)
}

# The sentence that says what the flags of such components mean.
tv_heavy_tail_note <- function(x) {
  k <- tv_heavy_tails(x)
  if (!length(k)) return(NULL)
  paste0("Note: component", if (length(k) > 1L) "s", " ", paste(k, collapse = ", "),
         if (length(k) > 1L) " have" else " has", " alpha below 0.8 (",
         paste(format(signif(x$parameters$alpha[k], 2)), collapse = ", "),
         "): their bad points describe heavy tails of the component",
         if (length(k) > 1L) "s", " rather than isolated outliers.")
}

# The line on a background component: its proportion, density and rows.
tv_noise_note <- function(x) {
  if (!tv_has_noise(x)) return(NULL)
  p <- x$parameters
  head <- paste0("Noise: proportion ", tv_format_number(p$noise, 4L), ", density 1/",
                 tv_format_number(p$volume, 4L), "; ")
  # A partitioned fit may leave its classification on the workers.
  if (is.null(x$classification))
    return(paste0(head, "rows classified as noise get classification 0 where the ",
                  "memberships are kept"))
  rows <- sum(x$classification == 0L, na.rm = TRUE)
  paste0(head, rows, " row", if (!identical(rows, 1L)) "s", " classified as noise (classification 0)")
}

tv_format_number <- function(v, digits = 6L) format(signif(v, digits), big.mark = "")

print.tv_fit <- function(x, ...) {
  what <- if (inherits(x, "tv_mixreg")) "mixture of regressions" else "mixture"
  cat("tavolin ", what, ": ", tv_components_words(x),
      if (!is.null(x$model)) paste0(", ", tv_structure_words(x$model)), "\n", sep = "")
  cat(format(x$n, scientific = FALSE), " observations of ", x$d, " variable", if (x$d != 1) "s",
      "; log-likelihood ", tv_format_number(x$loglik), ", ", x$df, " parameters, BIC ",
      tv_format_number(x$bic), ", ICL ", tv_format_number(x$icl),
      " (smaller is better; chosen by ", x$criterion, ")\n", sep = "")
  # (the background's rows are counted in its own line)
  flagged <- sum(as.logical(x$outlier) & !(tv_has_noise(x) & x$classification %in% 0L),
                 na.rm = TRUE)
  cat("Status: ", x$status, " after ", x$iterations, " iteration",
      if (!isTRUE(x$iterations == 1)) "s",
      if (!is.null(x$v)) paste0("; ", flagged, " point", if (flagged != 1) "s",
                                " flagged as bad"), "\n", sep = "")
  for (line in c(tv_noise_note(x), tv_heavy_tail_note(x))) cat(strwrap(line), sep = "\n")
  if (!is.null(x$missing)) cat("Missing: ", tv_missing_words(x$missing), "\n", sep = "")
  invisible(x)
}

logLik.tv_fit <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = nobs.tv_fit(object), class = "logLik")
}

# Weighted rows count with their total weight, as in the fit's BIC.
nobs.tv_fit <- function(object, ...)
  if (is.null(object$weights)) object$n else sum(object$weights)

# Refits with changed arguments: the fit's call with the new values, in the
# caller's frame.
update.tv_fit <- function(object, ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  if (is.null(call)) tv_fail(sys.call(), "the fit keeps no call to update")
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras)) {
    if (is.null(names(extras)) || any(!nzchar(names(extras))))
      tv_fail(sys.call(), "the arguments to change must be named, as in update(fit, G = 2:4)")
    existing <- names(extras) %in% names(call)
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  }
  if (isTRUE(evaluate)) eval(call, parent.frame()) else call
}

# Good-point probability of each row in its own component (NULL for normal
# components); beside a background, in its component of largest membership.
tv_own_v <- function(x) {
  if (is.null(x$v)) return(NULL)
  if (tv_has_noise(x)) return(tv_noise_own_v(x))
  x$v[cbind(seq_len(x$n), x$classification)]
}

# Stops when the fit keeps no per-row results (a partitioned fit leaves its
# memberships on the workers unless asked for them).
tv_need_memberships <- function(x, call) {
  if (is.null(x$classification) || (!is.null(x$parameters$alpha) && is.null(x$v)))
    tv_fail(call, "the fit keeps no memberships of its rows (a partitioned fit keeps them ",
            "on the workers); refit with memberships = \"driver\" to have them here")
}

as.data.frame.tv_cluster <- function(x, row.names = NULL, optional = FALSE, ...) {
  tv_need_memberships(x, sys.call())
  out <- data.frame(classification = as.integer(x$classification),
                    uncertainty = x$uncertainty)
  if (!is.null(x$v)) {
    out$v <- tv_own_v(x)
    out$outlier <- as.logical(x$outlier)
  }
  if (tv_has_noise(x) && !is.null(x$noise)) out$noise <- x$noise
  rn <- if (!is.null(row.names)) row.names else rownames(x$data)
  if (!is.null(rn) && !anyDuplicated(rn)) rownames(out) <- rn
  out
}

tv_outliers <- function(fit, threshold = 0.5, ...) UseMethod("tv_outliers")

tv_outliers.default <- function(fit, threshold = 0.5, ...) {
  tv_fail(sys.call(), "`fit` must be a fit of tv_cluster(), not an object of class ",
          class(fit)[1L])
}

tv_outliers.tv_cluster <- function(fit, threshold = 0.5, ...) {
  threshold <- check_unit(threshold, "threshold", call = sys.call())
  if (tv_has_noise(fit)) return(tv_noise_outliers(fit, threshold))
  if (is.null(fit$parameters$alpha))
    return(data.frame(row = integer(), component = integer(), v = double()))
  tv_need_memberships(fit, sys.call())
  own <- tv_own_v(fit)
  rows <- which(own < threshold)
  out <- data.frame(row = rows, component = as.integer(fit$classification[rows]),
                    v = own[rows])
  names_of_rows <- rownames(fit$data)
  if (!is.null(names_of_rows)) out$name <- names_of_rows[rows]
  out
}

# Rows of a fit with a background component whose probability of not being
# noise is below the threshold: component 0, v that probability.  With
# contaminated components, the other rows whose good-point probability in
# their component is below it too: that component, v that probability.
tv_noise_outliers <- function(fit, threshold) {
  tv_need_memberships(fit, sys.call(-1))
  good <- 1 - fit$noise
  comp <- rep(0L, length(good))
  if (!is.null(fit$v)) {
    own <- tv_noise_own_v(fit)
    bad <- good >= threshold & own < threshold
    comp[bad] <- fit$classification[bad]
    good[bad] <- own[bad]
  }
  rows <- which(good < threshold)
  out <- data.frame(row = rows, component = comp[rows], v = good[rows])
  names_of_rows <- rownames(fit$data)
  if (!is.null(names_of_rows)) out$name <- names_of_rows[rows]
  out
}

# ---- summary ------------------------------------------------------------------

# Standard errors to show beside the estimates: a bootstrap result (its `se`
# element) or a list shaped like the fit's parameters.
tv_summary_se <- function(se, object, call) {
  if (is.null(se)) return(NULL)
  s <- if (is.list(se) && is.list(se$se)) se$se else se
  if (!is.list(s))
    tv_fail(call, "`se` must be a tv_bootstrap result or a list shaped like the fit's parameters")
  G <- object$G; d <- object$d
  shape_ok <- function(v, len) is.null(v) || (is.numeric(v) && length(v) == len)
  if (!shape_ok(s$pro, G) || !shape_ok(s$mean, d * G) || !shape_ok(s$alpha, G) ||
      !shape_ok(s$eta, G))
    tv_fail(call, "`se` does not match the fit: it needs pro (", G, "), mean (", d,
            " x ", G, "), alpha and eta (", G, ") for a fit of ", G, " components")
  if (!is.null(s$mean))
    s$mean <- matrix(s$mean, d, G, dimnames = list(rownames(object$parameters$mean), seq_len(G)))
  s
}

summary.tv_cluster <- function(object, se = NULL, ...) {
  call <- sys.call()
  p <- object$parameters
  G <- object$G
  components <- data.frame(proportion = p$pro, row.names = seq_len(G))
  noisy <- tv_has_noise(object)
  if (!is.null(p$alpha)) {
    components$alpha <- p$alpha
    components$eta <- p$eta
    components$flagged <- if (is.null(object$outlier)) NA_integer_
      else tabulate(object$classification[as.logical(object$outlier)], nbins = G)
  }
  # (the background's row: its proportion, and its rows among the flagged)
  if (noisy) {
    bg <- components[1L, , drop = FALSE]
    bg[1L, ] <- NA
    bg$proportion <- p$noise
    if (!is.null(bg$flagged) && !is.null(object$classification))
      bg$flagged <- sum(object$classification == 0L, na.rm = TRUE)
    rownames(bg) <- "noise"
    components <- rbind(components, bg)
  }
  s <- object$search
  key <- tolower(object$criterion)
  ranked <- s[!is.na(s[[key]]), , drop = FALSE]
  ranked <- ranked[order(ranked[[key]]), , drop = FALSE]
  top <- utils::head(ranked, 5L)
  rownames(top) <- NULL
  # Cells with more parameters than rows were never fitted: not failures.
  unclean <- s$status[!(s$status %in% c("converged", "too many parameters"))]
  unfitted <- sum(s$status == "too many parameters")
  out <- list(title = tv_components_words(object),
              model = tv_structure_words(object$model),
              n = object$n, d = object$d, G = G, df = object$df,
              loglik = object$loglik, bic = object$bic, icl = object$icl,
              criterion = object$criterion, status = object$status,
              iterations = object$iterations,
              table = if (!is.null(object$classification))
                table(factor(object$classification, levels = c(seq_len(G), if (noisy) 0L),
                             labels = c(seq_len(G), if (noisy) "noise")), dnn = NULL),
              notes = c(tv_noise_note(object), tv_heavy_tail_note(object)),
              components = components,
              mean = structure(p$mean, dimnames = list(rownames(p$mean), seq_len(G))),
              se = tv_summary_se(se, object, call),
              top = top[, intersect(c("G", "model", "contamination", "noise", "loglik", "df",
                                      "bic", "icl", "status"), names(top)), drop = FALSE],
              cells = nrow(s), unclean = table(unclean, dnn = NULL),
              unfitted = unfitted,
              fitted_with = tv_prior_words(object),
              missing = tv_missing_words(object$missing),
              labelled = if (is.null(object$labels)) 0L
                         else sum(!is.na(object$labels) & object$labels > 0L))
  structure(out, class = "summary.tv_cluster")
}

print.summary.tv_cluster <- function(x, digits = 4L, ...) {
  cat("Mixture of ", x$title, " fitted by tavolin\n", sep = "")
  cat("  model:  ", x$model, "\n", sep = "")
  cat("  n = ", format(x$n, scientific = FALSE), ", d = ", x$d, ", df = ", x$df,
      if (x$labelled) paste0(", ", x$labelled, " labelled rows"), "\n", sep = "")
  cat("  log-likelihood = ", tv_format_number(x$loglik), ", BIC = ",
      tv_format_number(x$bic), ", ICL = ", tv_format_number(x$icl),
      "\n  (BIC = -2 loglik + df log n, ICL = BIC - 2 sum log z_MAP; smaller is better; chosen by ",
      x$criterion, ")\n", sep = "")
  cat("  status: ", x$status, " after ", x$iterations, " iterations\n", sep = "")
  for (line in x$fitted_with) cat("  ", line, "\n", sep = "")
  if (!is.null(x$missing)) cat("  missing: ", x$missing, "\n", sep = "")
  if (is.null(x$table)) {
    cat("\nThe memberships of the rows are not kept with the fit.\n")
  } else {
    cat("\nClustering table:\n")
    print(x$table)
  }
  comp <- x$components
  se <- x$se
  if (!is.null(se)) {
    shown <- list()
    for (nm in names(comp)) {
      shown[[nm]] <- comp[[nm]]
      key <- c(proportion = "pro", alpha = "alpha", eta = "eta")[nm]
      if (!is.na(key) && !is.null(se[[key]])) shown[[paste0("se(", nm, ")")]] <- se[[key]]
    }
    comp <- data.frame(shown, check.names = FALSE, row.names = rownames(comp))
  }
  cat("\nComponents:\n")
  print(comp, digits = digits)
  if (length(x$notes)) cat("\n", paste(strwrap(x$notes), collapse = "\n"), "\n", sep = "")
  cat("\nMeans:\n")
  print(x$mean, digits = digits)
  if (!is.null(se$mean)) {
    cat("\nStandard errors of the means:\n")
    print(se$mean, digits = digits)
  }
  if (nrow(x$top)) {
    cat("\nBest models of the search by ", x$criterion, ":\n", sep = "")
    print(x$top, digits = digits, row.names = FALSE)
  }
  if (length(x$unclean)) {
    cat("\n", sum(x$unclean), " of ", x$cells, " cells did not converge cleanly: ",
        paste0(names(x$unclean), " ", as.integer(x$unclean), collapse = ", "), "\n", sep = "")
  }
  if (isTRUE(x$unfitted > 0))
    cat(if (!length(x$unclean)) "\n", x$unfitted, " of ", x$cells,
        " cells not fitted: more parameters than observations\n", sep = "")
  invisible(x)
}
