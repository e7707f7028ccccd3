# Plots of a mixture of regressions: each component's fitted line (or fitted
# against observed), the residuals of each row's component, and the plots of a
# clustering fit drawn on the covariates.

plot.tv_mixreg <- function(x, what = c("regression", "residuals", "criterion",
                                       "classification", "uncertainty", "density",
                                       "outliers"),
                           dimens = NULL, criterion = x$criterion, level = 0.95,
                           threshold = NULL, zoom = FALSE, main = NULL, ...) {
  call <- sys.call()
  what <- match.arg(what)
  if (what == "criterion") return(tv_plot_criterion(x, criterion, main, call))
  parts <- tv_plot_regression_parts(x, call)
  covariates <- function() tv_zoom(tv_covariate_parts(parts, call), zoom, call)
  switch(what,
         regression = tv_plot_regression(parts, main),
         residuals = tv_plot_residuals(parts, main),
         classification = tv_plot_classification(covariates(), dimens, level, main, call),
         uncertainty = tv_plot_uncertainty(covariates(), dimens, main, call),
         density = tv_plot_density(covariates(), dimens, main, call),
         outliers = tv_plot_outliers(parts, threshold, main, call))
}

# The parts of tv_plot_parts() for the covariates, plus the responses, the
# coefficients and the per-component fitted values.
tv_plot_regression_parts <- function(fit, call) {
  X <- fit$X
  y <- fit$y
  if (is.null(X) || is.null(y))
    tv_fail(call, "the fit keeps no data (its rows live elsewhere); only ",
            "`what = \"criterion\"` can be drawn")
  X <- as.matrix(X); y <- as.matrix(y)
  colnames(X) <- tv_column_names(X)
  colnames(y) <- tv_column_names(y, "y")
  p <- fit$parameters
  n <- nrow(y)
  own <- function(v) if (is.null(v)) NULL else v[cbind(seq_len(n), fit$classification)]
  out <- fit$outlier
  flag <- function(part) {
    if (is.null(out)) return(rep(FALSE, n))
    if (is.matrix(out) && part %in% colnames(out)) return(as.logical(out[, part]))
    if (is.factor(out) || is.character(out))
      return(as.character(out) %in% c(part, "both"))
    rep(FALSE, n)
  }
  modelled <- identical(fit$covariates, "modelled") && !is.null(p$mean)
  list(data = X, y = y, G = fit$G, pro = p$pro,
       mean = if (modelled) p$mean, sigma = if (modelled) p$sigma,
       alpha = fit$alpha_x, eta = fit$eta_x,
       component = fit$classification, uncertainty = fit$uncertainty,
       bad = flag("x"), bad_y = flag("y"),
       v = list(own(fit$v_x), own(fit$v_y)), v_names = c("x", "y"),
       threshold = if (is.null(fit$control$threshold)) 0.5 else fit$control$threshold,
       coefficients = fit$coefficients, fitted = fit$fitted,
       glm = !identical(fit$family %||% "gaussian", "gaussian"),
       rows = rownames(y), title = "", raw = X)
}

# The covariates' parts for the clustering plots; an error when there are none.
tv_covariate_parts <- function(parts, call) {
  if (!ncol(parts$data))
    tv_fail(call, "the fit has no covariates to draw; use `what = \"regression\"`")
  parts$title <- "Covariates: "
  parts
}

# The fitted value of each row under its own component, response by response.
tv_own_fitted <- function(parts) {
  n <- nrow(parts$y)
  vapply(seq_len(ncol(parts$y)), function(r)
    parts$fitted[cbind(seq_len(n), r, parts$component)], double(n))
}

# One covariate: each response against it, with each component's line over
# the range of its own rows.  Several: each response against its fitted value
# under each component, one panel per component, with the identity line.
tv_plot_regression <- function(parts, main) {
  X <- parts$data; y <- parts$y
  G <- parts$G; q <- ncol(y)
  style <- tv_component_style(G)
  cl <- parts$component
  bad_x <- which(parts$bad); bad_y <- which(parts$bad_y)
  # No covariates: each response against the row's position, with each
  # component's mean.
  none <- ncol(X) == 0L
  if (none) X <- matrix(seq_len(nrow(y)), dimnames = list(NULL, "observation"))
  one <- ncol(X) == 1L
  if (is.null(main))
    main <- if (none) "Component means" else if (one) "Regression lines by component"
            else "Observed against fitted, by component"
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  panels <- if (one) q else q * G
  nc <- ceiling(sqrt(panels)); nr <- ceiling(panels / nc)
  graphics::par(mfrow = c(nr, nc), mar = c(4.1, 4.1, 2.1, 1.1), oma = c(3.2, 0, 2, 0))
  out <- list()
  for (r in seq_len(q)) {
    if (one) {
      x <- X[, 1L]
      graphics::plot.default(x, y[, r], type = "n", xlab = colnames(X),
                             ylab = colnames(y)[r])
      tv_draw_components(x, y[, r], cl, style)
      tv_draw_part_rings(x, y[, r], bad_x, bad_y)
      for (g in seq_len(G)) {
        own <- if (any(cl == g)) which(cl == g) else seq_along(x)
        if (isTRUE(parts$glm)) {
          # A GLM's mean curve, through its fitted values (offsets included).
          o <- own[order(x[own])]
          graphics::lines(x[o], parts$fitted[o, r, g], col = style$col[g], lwd = 2)
          next
        }
        rx <- range(x[own])
        b <- parts$coefficients[, r, g]
        slope <- if (none) 0 else b[2L]
        graphics::segments(rx[1L], b[1L] + slope * rx[1L], rx[2L], b[1L] + slope * rx[2L],
                           col = style$col[g], lwd = 2)
      }
      out[[r]] <- data.frame(x, y = y[, r], response = colnames(y)[r], component = cl,
                             fitted = parts$fitted[cbind(seq_len(nrow(y)), r, cl)],
                             flagged_x = parts$bad, flagged_y = parts$bad_y,
                             stringsAsFactors = FALSE)
      names(out[[r]])[1L] <- colnames(X)
    } else {
      for (g in seq_len(G)) {
        f <- parts$fitted[, r, g]
        mine <- cl == g
        lim <- range(f[mine], y[mine, r], finite = TRUE)
        if (!all(is.finite(lim))) lim <- range(f, y[, r])
        graphics::plot.default(lim, lim, type = "n",
                               xlab = paste0("fitted ", colnames(y)[r], " (component ", g, ")"),
                               ylab = colnames(y)[r])
        graphics::abline(0, 1, col = style$col[g], lwd = 2)
        graphics::points(f[mine], y[mine, r], col = style$col[g], pch = style$pch[g], cex = 0.8)
        tv_draw_part_rings(f, y[, r], intersect(bad_x, which(mine)),
                           intersect(bad_y, which(mine)))
        out[[length(out) + 1L]] <- data.frame(fitted = f[mine], y = y[mine, r],
                                              response = rep(colnames(y)[r], sum(mine)),
                                              component = rep(g, sum(mine)),
                                              flagged_x = parts$bad[mine],
                                              flagged_y = parts$bad_y[mine],
                                              stringsAsFactors = FALSE)
      }
    }
  }
  tv_close_regression_figure(main, style, bad_x, bad_y, out)
}

# Residuals under each row's own component against its fitted value.
tv_plot_residuals <- function(parts, main) {
  y <- parts$y; q <- ncol(y)
  style <- tv_component_style(parts$G)
  cl <- parts$component
  fit <- tv_own_fitted(parts)
  res <- y - fit
  bad_x <- which(parts$bad); bad_y <- which(parts$bad_y)
  if (is.null(main)) main <- "Residuals under each row's component"
  op <- graphics::par(mfrow = c(q, 1L), mar = c(4.1, 4.1, 2.1, 1.1), oma = c(3.2, 0, 2, 0))
  on.exit(graphics::par(op))
  out <- list()
  for (r in seq_len(q)) {
    nm <- colnames(y)[r]
    graphics::plot.default(fit[, r], res[, r], type = "n", xlab = paste("fitted", nm),
                           ylab = paste("residual of", nm))
    graphics::abline(h = 0, col = "grey50", lty = 2L)
    tv_draw_components(fit[, r], res[, r], cl, style)
    tv_draw_part_rings(fit[, r], res[, r], bad_x, bad_y)
    out[[r]] <- data.frame(response = nm, fitted = fit[, r], residual = res[, r],
                           component = cl, flagged_x = parts$bad, flagged_y = parts$bad_y,
                           stringsAsFactors = FALSE)
  }
  tv_close_regression_figure(main, style, bad_x, bad_y, out)
}

# Rings round the rows flagged in y (circles) and in x (squares).
tv_draw_part_rings <- function(x, y, bad_x, bad_y) {
  tv_draw_rings(x[bad_y], y[bad_y])
  tv_draw_rings(x[bad_x], y[bad_x], tv_ring_x)
}

# The title over the panels, the legend below them, and the drawn data as one
# data frame.
tv_close_regression_figure <- function(main, style, bad_x, bad_y, out) {
  graphics::mtext(main, side = 3L, outer = TRUE, line = 0.5, font = 2, cex = 1.2)
  tv_component_legend(style, flagged = length(bad_y) > 0L, flagged_x = length(bad_x) > 0L,
                      flagged_label = "bad in y")
  out <- do.call(rbind, out)
  rownames(out) <- NULL
  invisible(out)
}
