# Plots of a clustering fit: the search's criterion against G, the data by
# component with each component's ellipse, the uncertain points, the fitted
# density and the good-point probabilities.  Each returns what it drew.

plot.tv_cluster <- function(x, what = c("criterion", "classification", "uncertainty",
                                        "density", "outliers"),
                            dimens = NULL, criterion = x$criterion, level = 0.95,
                            threshold = NULL, zoom = FALSE, main = NULL, ...) {
  call <- sys.call()
  what <- match.arg(what)
  if (what == "criterion") return(tv_plot_criterion(x, criterion, main, call))
  parts <- tv_zoom(tv_plot_parts(x, call), zoom, call)
  switch(what,
         classification = tv_plot_classification(parts, dimens, level, main, call),
         uncertainty = tv_plot_uncertainty(parts, dimens, main, call),
         density = tv_plot_density(parts, dimens, main, call),
         outliers = tv_plot_outliers(parts, threshold, main, call))
}

# What the data plots need of a fit, with the same names for both kinds:
# the data drawn, the components' parameters for those variables, each row's
# component, uncertainty, bad-point flags and good-point probabilities.
tv_plot_parts <- function(fit, call) {
  data <- fit$data
  if (is.null(data))
    tv_fail(call, "the fit keeps no data (its rows live elsewhere); only ",
            "`what = \"criterion\"` can be drawn")
  data <- as.matrix(data)
  colnames(data) <- tv_column_names(data)
  p <- fit$parameters
  own <- function(v) if (is.null(v)) NULL else v[cbind(seq_len(nrow(v)), fit$classification)]
  # Rows of a background component are drawn as grey dots (component 0),
  # not ringed as bad points; their good-point probability is that of not
  # being noise.  Contaminated components beside it ring their bad points
  # and have a second panel of good-point probabilities (each row's in its
  # component of largest membership).
  noisy <- tv_has_noise(fit)
  both <- noisy && !is.null(fit$v)
  list(data = data, G = fit$G, pro = p$pro, mean = p$mean, sigma = p$sigma,
       alpha = p$alpha, eta = p$eta, component = fit$classification,
       uncertainty = fit$uncertainty,
       bad = if (is.null(fit$outlier) || (noisy && !both)) rep(FALSE, nrow(data))
             else as.logical(fit$outlier) & !(fit$classification %in% 0L),
       noise = if (noisy) list(pro = p$noise, volume = p$volume,
                               lower = apply(data, 2L, min), upper = apply(data, 2L, max)),
       v = if (both) list(1 - fit$noise, tv_noise_own_v(fit))
           else list(if (noisy) 1 - fit$noise else own(fit$v)),
       v_names = if (both) c("noise", "contaminated") else "",
       v_labels = if (both) c("P(not noise)", "P(good point)") else if (noisy) "P(not noise)",
       threshold = if (is.null(fit$control$threshold)) 0.5 else fit$control$threshold,
       rows = rownames(fit$data), title = "", raw = data)
}

# With `zoom`, the axes span the rows not flagged as bad points, and the
# flagged rows beyond them are drawn on the edge of the panels (their values
# are returned as they are).
tv_zoom <- function(parts, zoom, call) {
  if (!is.logical(zoom) || length(zoom) != 1L || is.na(zoom))
    tv_fail(call, "`zoom` must be TRUE or FALSE")
  if (!zoom || !any(parts$bad) || all(parts$bad)) return(parts)
  good <- parts$data[!parts$bad, , drop = FALSE]
  lo <- apply(good, 2L, min); hi <- apply(good, 2L, max)
  pad <- 0.04 * (hi - lo)
  parts$data <- sweep(sweep(parts$data, 2L, lo - pad, pmax), 2L, hi + pad, pmin)
  parts
}

tv_plot_classification <- function(parts, dimens, level, main, call) {
  data <- parts$data
  vars <- tv_plot_dimens(dimens, data, call)
  style <- tv_component_style(parts$G)
  cl <- parts$component
  bad <- which(parts$bad)
  if (is.null(main)) main <- paste0(parts$title, "Classification",
                                    if (!is.null(parts$noise))
                                      paste0(" (grey: ", sum(cl == 0L, na.rm = TRUE), " noise)"))
  if (length(vars) == 1L) {
    tv_plot_strip(parts, vars, style, cl, bad, level, main)
  } else {
    has_sigma <- !is.null(parts$sigma) && !is.null(parts$mean)
    tv_scatter_panels(data, vars, function(i, j) {
      tv_draw_components(data[, i], data[, j], cl, style)
      tv_draw_rings(data[bad, i], data[bad, j])
      if (has_sigma) tv_draw_ellipses(parts$mean, parts$sigma, c(i, j), style, level)
    }, main, legend = TRUE)
    tv_component_legend(style, flagged = length(bad) > 0L)
  }
  invisible(data.frame(parts$raw[, vars, drop = FALSE], component = cl, flagged = parts$bad,
                       check.names = FALSE))
}

# One variable: the values by component along the axis (spread a little
# across it, always the same way, so that ties show), with each component's
# mean and an interval holding `level` of its normal mass.
tv_plot_strip <- function(parts, var, style, cl, bad, level, main) {
  op <- graphics::par(mar = c(7.3, 6.1, 3.1, 1.1))
  on.exit(graphics::par(op))
  x <- parts$data[, var]
  G <- parts$G
  low <- if (is.null(parts$noise)) 1L else 0L
  graphics::plot.default(range(x, na.rm = TRUE), c(low - 0.5, G + 0.5), type = "n", yaxt = "n",
                         xlab = colnames(parts$data)[var], ylab = "", main = main)
  graphics::axis(2L, at = low:G, labels = c(if (low == 0L) "noise", paste("comp.", seq_len(G))),
                 las = 1L)
  up <- cl + 0.04 * ((seq_along(x) %% 7L) - 3L)
  tv_draw_components(x, up, cl, style)
  tv_draw_rings(x[bad], up[bad])
  if (!is.null(parts$mean) && !is.null(parts$sigma)) {
    half <- stats::qnorm(0.5 + 0.5 * level) * sqrt(parts$sigma[var, var, ])
    m <- parts$mean[var, ]
    graphics::segments(m - half, seq_len(G) + 0.3, m + half, seq_len(G) + 0.3,
                       col = style$col, lwd = 2)
    graphics::points(m, seq_len(G) + 0.3, pch = 3L, cex = 1.6, lwd = 2, col = style$col)
  }
  tv_component_legend(style, flagged = length(bad) > 0L)
}

# Points sized by their uncertainty 1 - max_g z: the surest are dots, the
# most uncertain large.
tv_plot_uncertainty <- function(parts, dimens, main, call) {
  data <- parts$data
  vars <- tv_plot_dimens(dimens, data, call)
  if (length(vars) < 2L) vars <- c(vars, vars)[seq_len(2L)]
  style <- tv_component_style(parts$G)
  u <- parts$uncertainty
  if (is.null(u)) tv_fail(call, "the fit has no `uncertainty` to draw")
  top <- max(1 - 1 / parts$G, u)
  size <- function(u) 0.45 + 2.2 * sqrt(u / top)
  cex <- size(u)
  if (is.null(main)) main <- paste0(parts$title, "Uncertainty")
  if (vars[1L] == vars[2L]) {
    op <- graphics::par(mar = c(7.3, 4.1, 3.1, 1.1))
    on.exit(graphics::par(op))
    x <- data[, vars[1L]]
    graphics::plot.default(x, u, type = "n", xlab = colnames(data)[vars[1L]],
                           ylab = "uncertainty (1 - largest membership)", main = main)
    tv_draw_components(x, u, parts$component, style, cex = cex)
    vars <- vars[1L]
  } else {
    tv_scatter_panels(data, vars, function(i, j) {
      tv_draw_components(data[, i], data[, j], parts$component, style, cex = cex)
    }, main, legend = TRUE)
  }
  tv_component_legend(style, sizes = c(size(0), size(top)),
                      size_labels = c("uncertainty 0", sprintf("%.2g", top)))
  invisible(data.frame(parts$raw[, vars, drop = FALSE], component = parts$component,
                       uncertainty = u, check.names = FALSE))
}

# Density: the mixture density's curve over one variable (with each
# component's share and a rug of the data), or the contours of its margin
# over each pair of variables.  The contours are drawn at the density values
# that enclose 25, 50, 75, 95 and 99% of the data.
tv_plot_density <- function(parts, dimens, main, call, ngrid = 100L) {
  data <- parts$data
  if (is.null(parts$mean) || is.null(parts$sigma))
    tv_fail(call, "the density needs the components' means and covariances; ",
            "this fit has none (covariates held fixed)")
  vars <- tv_plot_dimens(dimens, data, call)
  style <- tv_component_style(parts$G)
  if (is.null(main)) main <- paste0(parts$title, "Density")
  if (length(vars) == 1L) {
    x <- data[, vars]
    r <- range(x, na.rm = TRUE); pad <- 0.1 * diff(r) + (diff(r) == 0)
    grid <- seq(r[1L] - pad, r[2L] + pad, length.out = 4L * ngrid)
    f <- tv_component_densities(matrix(grid), parts, vars)
    total <- rowSums(f) + tv_noise_margin(matrix(grid), parts, vars)
    op <- graphics::par(mar = c(7.3, 4.1, 3.1, 1.1))
    on.exit(graphics::par(op))
    graphics::plot.default(grid, total, type = "l", lwd = 2, main = main,
                           xlab = colnames(data)[vars], ylab = "density",
                           ylim = c(0, max(total)))
    for (g in seq_len(parts$G))
      graphics::lines(grid, f[, g], col = style$col[g], lty = 2L, lwd = 1.5)
    for (g in seq_len(parts$G))
      graphics::rug(x[parts$component == g], col = style$col[g], ticksize = 0.03)
    tv_bottom_legend(legend = c("mixture", if (parts$G <= 5L) paste("component", seq_len(parts$G))
                                           else paste0("comp. ", seq_len(parts$G))),
                     col = c("black", style$col), lty = c(1L, rep(2L, parts$G)),
                     lwd = c(2, rep(1.5, parts$G)))
    return(invisible(data.frame(x = grid, density = total,
                                stats::setNames(as.data.frame(f),
                                                paste0("component", seq_len(parts$G))))))
  }
  probs <- c(0.99, 0.95, 0.75, 0.5, 0.25)
  grids <- list()
  tv_scatter_panels(data, vars, function(i, j) {
    gx <- seq(graphics::par("usr")[1L], graphics::par("usr")[2L], length.out = ngrid)
    gy <- seq(graphics::par("usr")[3L], graphics::par("usr")[4L], length.out = ngrid)
    u <- as.matrix(expand.grid(gx, gy))
    dens <- matrix(rowSums(tv_component_densities(u, parts, c(i, j))) +
                     tv_noise_margin(u, parts, c(i, j)), ngrid)
    at_data <- rowSums(tv_component_densities(parts$raw[, c(i, j)], parts, c(i, j))) +
      tv_noise_margin(parts$raw[, c(i, j), drop = FALSE], parts, c(i, j))
    lev <- unique(stats::quantile(at_data, 1 - probs, names = FALSE, na.rm = TRUE))
    graphics::points(data[, i], data[, j], pch = 16L, cex = 0.4, col = "grey65")
    graphics::contour(gx, gy, dens, levels = lev, add = TRUE, drawlabels = length(vars) == 2L,
                      labels = paste0(round(100 * probs[seq_along(lev)]), "%"),
                      col = "#0072B2", lwd = 1.2, labcex = 0.7)
    nm <- colnames(data)
    grids[[paste(nm[i], nm[j], sep = ":")]] <<-
      list(x = gx, y = gy, density = dens, levels = lev)
  }, main, legend = TRUE)
  tv_bottom_legend(legend = paste("contours enclose", paste0(round(100 * rev(probs)), "%",
                                                              collapse = ", "), "of the data"))
  invisible(grids)
}

# The background's share of the density at the points u of the variables
# vars: its proportion times 1/V over all variables, or, on fewer variables,
# times one over the volume of the data's range in those variables, inside
# that range (the margin of a uniform box).  0 without a background.
tv_noise_margin <- function(u, parts, vars) {
  nz <- parts$noise
  if (is.null(nz)) return(0)
  if (length(vars) == length(nz$lower) && !anyDuplicated(vars)) return(nz$pro / nz$volume)
  lo <- nz$lower[vars]; hi <- nz$upper[vars]
  inside <- rowSums(sweep(u, 2L, lo, ">=") & sweep(u, 2L, hi, "<=")) == length(vars)
  nz$pro / prod(hi - lo) * inside
}

# Index plot of each row's probability of being a good point of its own
# component, with the threshold below which a row is flagged; flagged rows
# are labelled by their names (or numbers).  One panel per contaminated part.
tv_plot_outliers <- function(parts, threshold, main, call) {
  keep <- !vapply(parts$v, is.null, logical(1L))
  if (!any(keep))
    tv_fail(call, "`what = \"outliers\"` needs a fit with contaminated components ",
            "(it has no good-point probabilities)")
  if (is.null(threshold)) threshold <- parts$threshold
  if (!is.numeric(threshold) || length(threshold) != 1L || !is.finite(threshold) ||
      threshold < 0 || threshold > 1)
    tv_fail(call, "`threshold` must be a single number in [0, 1]")
  v <- parts$v[keep]; v_names <- parts$v_names[keep]
  style <- tv_component_style(parts$G)
  n <- length(v[[1L]])
  rows <- if (is.null(parts$rows)) as.character(seq_len(n)) else parts$rows
  if (is.null(main)) main <- paste0(parts$title, "Good-point probabilities")
  op <- graphics::par(mfrow = c(length(v), 1L), mar = c(4.1, 4.1, 2.1, 1.1),
                      oma = c(3.2, 0, 2, 0))
  on.exit(graphics::par(op))
  out <- list()
  for (k in seq_along(v)) {
    flagged <- v[[k]] < threshold
    graphics::plot.default(seq_len(n), v[[k]], type = "n", ylim = c(0, 1.05),
                           xlab = "observation",
                           ylab = if (!is.null(parts$v_labels)) parts$v_labels[keep][k]
                                  else paste0("P(good point", if (nzchar(v_names[k]))
                                    paste0(" in ", v_names[k]), ")"))
    graphics::abline(h = threshold, lty = 2L, col = "grey40")
    graphics::segments(seq_len(n), 1, seq_len(n), v[[k]], col = "grey80")
    tv_draw_components(seq_len(n), v[[k]], parts$component, style, cex = 0.7)
    i <- which(flagged)
    if (length(i)) {
      tv_draw_rings(i, v[[k]][i], list(pch = 1L, cex = 1.6, lwd = 1.2, col = "black"))
      graphics::text(i, v[[k]][i] + 0.06 * tv_label_tiers(i, v[[k]][i], n), rows[i],
                     pos = 4L, cex = 0.7, offset = 0.5, xpd = NA)
    }
    if (length(v) > 1L) graphics::title(main = paste(v_names[k], "part"), cex.main = 1, font.main = 1)
    out[[k]] <- data.frame(observation = seq_len(n), row = rows,
                           part = if (nzchar(v_names[k])) v_names[k] else NA_character_,
                           v = v[[k]], component = parts$component, flagged = flagged,
                           stringsAsFactors = FALSE)
  }
  graphics::mtext(main, side = 3L, outer = TRUE, line = 0.5, font = 2, cex = 1.2)
  tv_component_legend(style)
  out <- do.call(rbind, out)
  if (all(is.na(out$part))) out$part <- NULL
  rownames(out) <- NULL
  invisible(out)
}

# Labels of nearby points go up in tiers so that they do not overlap: a
# point within 3% of the index range and 0.05 in probability of the previous
# labelled one takes the next tier.
tv_label_tiers <- function(i, v, n) {
  tier <- integer(length(i))
  for (k in seq_along(i)[-1L])
    if (i[k] - i[k - 1L] < 0.03 * n && abs(v[k] - v[k - 1L]) < 0.05)
      tier[k] <- tier[k - 1L] + 1L
  tier
}
