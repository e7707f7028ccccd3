# Drawing tools shared by the plot methods: component colours and symbols,
# covariance ellipses, mixture densities of a few variables, the grid of
# panels of a scatterplot matrix and the legend below it.  Base graphics only.

# Okabe and Ito's colours, reordered so that the first ones differ most in
# lightness too (yellow, the faintest on white, last); each comes with its own
# symbol, filled ones first, so that components stay apart in grey scale.  No
# component uses the open circle or square: they ring the bad points.
tv_component_colours <- c("#0072B2", "#D55E00", "#009E73", "#E69F00", "#CC79A7",
                          "#56B4E9", "#000000", "#999999", "#F0E442")
tv_component_symbols <- c(16L, 17L, 15L, 18L, 2L, 6L, 8L, 7L, 4L)

# Colour and symbol of each of G components; past nine, colours spread
# around the HCL wheel and the symbols repeat.
tv_component_style <- function(G) {
  col <- if (G <= length(tv_component_colours)) tv_component_colours[seq_len(G)]
         else grDevices::hcl.colors(G, "Dark 3")
  list(col = col, pch = rep_len(tv_component_symbols, G))
}

# Bad points are ringed in black, larger than any component's symbol.
tv_ring <- list(pch = 1L, cex = 2, lwd = 1.3, col = "black")
tv_ring_x <- list(pch = 0L, cex = 2.2, lwd = 1.3, col = "black")

tv_draw_rings <- function(x, y, ring = tv_ring) {
  if (length(x))
    graphics::points(x, y, pch = ring$pch, cex = ring$cex, lwd = ring$lwd,
                     col = ring$col)
}

# Points of an n-vector of components 1..G (0 or NA: none), drawn component by
# component in the style of `style`; `cex` may vary by point.
tv_draw_components <- function(x, y, component, style, cex = 0.8) {
  cex <- rep_len(cex, length(x))
  for (g in seq_along(style$col)) {
    i <- which(component == g)
    if (length(i))
      graphics::points(x[i], y[i], col = style$col[g], pch = style$pch[g], cex = cex[i])
  }
  i <- which(is.na(component) | component == 0L)
  if (length(i)) graphics::points(x[i], y[i], col = "grey60", pch = 20L, cex = cex[i])
}

# The ellipse {u : (u - mu)' S^-1 (u - mu) <= qchisq(level, 2)}: the region
# holding `level` of a bivariate normal's mass, as a polygon of k points.
tv_ellipse <- function(mu, S, level = 0.95, k = 120L) {
  e <- eigen(S, symmetric = TRUE)
  half <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), 2L) * sqrt(stats::qchisq(level, 2))
  a <- seq(0, 2 * pi, length.out = k)
  sweep(cbind(cos(a), sin(a)) %*% t(half), 2L, mu, "+")
}

tv_draw_ellipses <- function(mean, sigma, vars, style, level) {
  for (g in seq_len(ncol(mean))) {
    S <- sigma[vars, vars, g]
    if (!all(is.finite(S))) next
    e <- tv_ellipse(mean[vars, g], S, level)
    graphics::lines(e[, 1L], e[, 2L], col = style$col[g], lwd = 1.6)
    graphics::points(mean[vars[1L], g], mean[vars[2L], g], pch = 3L, cex = 1.6,
                     lwd = 2, col = style$col[g])
  }
}

# Density of N(mu, S) at the rows of u (m x k).
tv_normal_density <- function(u, mu, S) {
  k <- length(mu)
  ch <- chol(S)
  r <- backsolve(ch, t(u) - mu, transpose = TRUE)
  exp(-0.5 * colSums(r^2) - sum(log(diag(ch))) - 0.5 * k * tv_log_2pi)
}

# The mixture's density at the rows of u for the variables `vars`: the
# margin of a (contaminated-)normal mixture keeps each component's proportion,
# alpha and eta, with the means and covariances of those variables.  Returns
# the m x G matrix of the components' weighted densities.
tv_component_densities <- function(u, parts, vars) {
  G <- length(parts$pro)
  out <- matrix(0, nrow(u), G)
  for (g in seq_len(G)) {
    mu <- parts$mean[vars, g]
    S <- parts$sigma[vars, vars, g, drop = FALSE][, , 1L]
    S <- matrix(S, length(vars))
    f <- tv_normal_density(u, mu, S)
    if (!is.null(parts$alpha))
      f <- parts$alpha[g] * f +
        (1 - parts$alpha[g]) * tv_normal_density(u, mu, parts$eta[g] * S)
    out[, g] <- parts$pro[g] * f
  }
  out
}

# Variables to draw: all columns by default, else column indices or names.
tv_plot_dimens <- function(dimens, data, call, max = Inf) {
  nm <- colnames(data)
  if (is.null(dimens)) dimens <- seq_len(min(ncol(data), max))
  if (is.character(dimens)) {
    i <- match(dimens, nm)
    if (anyNA(i))
      tv_fail(call, "`dimens` names unknown column(s) ", paste(dimens[is.na(i)], collapse = ", "),
              "; the data has ", paste(nm, collapse = ", "))
    dimens <- i
  }
  if (!is.numeric(dimens) || !length(dimens) || anyNA(dimens) ||
      any(dimens != round(dimens)) || any(dimens < 1 | dimens > ncol(data)) ||
      anyDuplicated(dimens))
    tv_fail(call, "`dimens` must be distinct column numbers in 1..", ncol(data),
            " or column names")
  if (length(dimens) > max)
    tv_fail(call, "`dimens` must name at most ", max, " variables here, not ", length(dimens))
  as.integer(dimens)
}

# Column names of a matrix, made up where it has none.
tv_column_names <- function(x, prefix = "x") {
  nm <- colnames(x)
  if (is.null(nm)) nm <- sprintf("%s%d", prefix, seq_len(ncol(x)))
  nm
}

# Draws a scatterplot matrix of the columns `vars` of `data` (one scatterplot
# when there are two): `panel(i, j)` draws the points of variable i (across)
# against variable j (up) in a window already set up; the diagonal shows the
# variables' names.  Leaves room below for a legend when `legend` is TRUE.
# Restores the graphics settings on exit.
tv_scatter_panels <- function(data, vars, panel, main, legend = FALSE) {
  nm <- tv_column_names(data)
  k <- length(vars)
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  bottom <- if (legend) 3.2 else 0
  if (k == 2L) {
    graphics::par(mar = c(4.1 + bottom, 4.1, 3.1, 1.1))
    i <- vars[1L]; j <- vars[2L]
    graphics::plot.default(range(data[, i], na.rm = TRUE), range(data[, j], na.rm = TRUE),
                           type = "n", xlab = nm[i], ylab = nm[j], main = main)
    panel(i, j)
    return(invisible())
  }
  graphics::par(mfrow = c(k, k), mar = rep(0.25, 4), oma = c(3 + bottom, 3.5, 3.5, 3.5),
                mgp = c(2, 0.5, 0), tcl = -0.25, cex.axis = 0.8)
  for (row in seq_len(k)) for (col in seq_len(k)) {
    i <- vars[col]; j <- vars[row]
    graphics::plot.new()
    if (row == col) {
      graphics::plot.window(range(data[, i], na.rm = TRUE), c(0, 1))
      graphics::text(mean(range(data[, i], na.rm = TRUE)), 0.5, nm[i], cex = 1.1)
    } else {
      graphics::plot.window(range(data[, i], na.rm = TRUE), range(data[, j], na.rm = TRUE))
      panel(i, j)
    }
    graphics::box(col = "grey40")
    # Axes on alternate sides, as in a scatterplot matrix of base R.
    if (row == 1L && col %% 2L == 0L) graphics::axis(3L)
    if (row == k && col %% 2L == 1L) graphics::axis(1L)
    if (col == 1L && row %% 2L == 0L && row != col) graphics::axis(2L)
    if (col == k && row %% 2L == 1L && row != col) graphics::axis(4L)
  }
  graphics::mtext(main, side = 3L, outer = TRUE, line = 1.7, font = 2, cex = 1.2)
  invisible()
}

# A legend in one row across the bottom of the figure, whatever the panels.
tv_bottom_legend <- function(...) {
  op <- graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                      new = TRUE)
  on.exit(graphics::par(op))
  graphics::plot.new()
  graphics::legend("bottom", horiz = TRUE, bty = "n", xpd = NA, inset = 0.01, text.width = NA,
                   cex = 0.85, ...)
}

# Legend entries of the components (and of the rings of bad points).
tv_component_legend <- function(style, flagged = FALSE, flagged_x = FALSE,
                                flagged_label = "bad point", sizes = NULL,
                                size_labels = NULL) {
  G <- length(style$col)
  # Past five components the entries are numbers after one word, so that
  # the legend keeps to one row.
  lab <- if (G <= 5L) paste("component", seq_len(G)) else c("components:", seq_len(G))
  col <- style$col; pch <- style$pch; cex <- rep(1, G)
  if (G > 5L) { col <- c(NA, col); pch <- c(NA, pch); cex <- c(1, cex) }
  if (flagged) {
    lab <- c(lab, flagged_label)
    col <- c(col, tv_ring$col); pch <- c(pch, tv_ring$pch); cex <- c(cex, 1.6)
  }
  if (flagged_x) {
    lab <- c(lab, "bad in x")
    col <- c(col, tv_ring_x$col); pch <- c(pch, tv_ring_x$pch); cex <- c(cex, 1.6)
  }
  if (length(sizes)) {
    lab <- c(lab, size_labels)
    col <- c(col, rep("grey40", length(sizes))); pch <- c(pch, rep(16L, length(sizes)))
    cex <- c(cex, sizes)
  }
  tv_bottom_legend(legend = lab, col = col, pch = pch, pt.cex = cex)
}
