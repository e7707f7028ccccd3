# The search's criterion (BIC or ICL, smaller is better) against the number
# of components: one line per structure, contamination and noise, broken where a
# cell has no criterion; cells that did not converge cleanly marked in a band
# above the lines (they have no criterion), the selected cell ringed.  Shared by both kinds of fit.

tv_plot_criterion <- function(fit, criterion, main, call) {
  s <- fit$search
  if (!is.data.frame(s) || !nrow(s)) tv_fail(call, "the fit has no search to draw")
  if (!is.character(criterion) || length(criterion) != 1L ||
      !(toupper(criterion) %in% c("BIC", "ICL")))
    tv_fail(call, "`criterion` must be \"BIC\" or \"ICL\"")
  criterion <- toupper(criterion)
  value <- s[[tolower(criterion)]]
  model <- as.character(s$model)
  model[is.na(model) | !nzchar(model)] <- "fixed"
  cont <- tv_contamination_words(s$contamination)
  # Cells with a noise component are a line type of their own.
  with_noise <- function(words, noisy) ifelse(noisy, ifelse(nzchar(words), paste(words, "+ noise"), "noise"), words)
  if (is.logical(s$noise)) cont <- with_noise(cont, !is.na(s$noise) & s$noise)
  key <- ifelse(nzchar(cont), paste0(model, ", ", cont), model)
  keys <- unique(key[order(match(tv_engine_model(model), tv_model_codes), cont)])
  ok <- s$status == "converged" & is.finite(value)
  selected <- s$G == fit$G & model == tv_fill_model(fit$model) &
    cont == with_noise(tv_contamination_words(fit$contamination),
                       is.logical(s$noise) && tv_has_noise(fit))

  # Each structure's colour and symbol, the same in every plot; the
  # contaminated variants share them with dashed lines.
  base <- tv_component_colours[c(1:7, 9L)][-8L]
  mi <- match(tv_engine_model(model), c(tv_model_codes, "fixed"))
  col_of <- base[(mi - 1L) %% length(base) + 1L]
  pch_of <- c(0:13, 16L)[mi]
  lty_levels <- unique(cont[order(cont != "")])
  lty_of <- match(cont, lty_levels)
  # Each contamination a little to the side, so that its cells stay apart
  # from the others' at the same G (and a single G shows them side by side).
  xg <- s$G + 0.06 * (lty_of - (length(lty_levels) + 1) / 2)

  op <- graphics::par(mar = c(4.1, 4.1, 3.1, 11))
  on.exit(graphics::par(op))
  yr <- if (any(ok)) range(value[ok]) else c(0, 1)
  band <- 0.08 * diff(yr) + (diff(yr) == 0)
  failed <- !ok
  Gs <- sort(unique(s$G))
  if (is.null(main))
    main <- paste0(criterion, " by number of components (smaller is better)")
  graphics::plot.default(range(Gs) + c(-0.2, 0.2), c(yr[1L], yr[2L] + if (any(failed)) 2 * band else 0),
                         type = "n", xaxt = "n", xlab = "number of components G",
                         ylab = criterion, main = main)
  graphics::axis(1L, at = Gs)
  # Each line runs over the searched G in order and breaks (NA) wherever its
  # cell has no criterion or is not in the search.
  for (k in keys) {
    i <- which(key == k)
    i <- i[order(s$G[i])]
    j <- i[ok[i]]
    if (!length(j)) next
    at <- match(Gs, s$G[j])
    graphics::lines(Gs + (xg[i[1L]] - s$G[i[1L]]), value[j][at], type = "b",
                    col = col_of[i[1L]], pch = pch_of[i[1L]], lty = lty_of[i[1L]], cex = 0.9)
  }
  if (any(failed)) {
    top <- yr[2L] + band
    graphics::abline(h = yr[2L] + 0.5 * band, col = "grey85")
    # Several failed cells at one G sit side by side.
    off <- ave(seq_along(key), s$G, failed, FUN = seq_along) - 1
    n_at <- ave(seq_along(key), s$G, failed, FUN = length)
    i <- which(failed)
    dx <- 0.25 / pmax(n_at[i], 1)
    graphics::points(s$G[i] + (off[i] - (n_at[i] - 1) / 2) * pmin(dx, 0.04), rep(top, length(i)),
                     pch = 4L, col = col_of[i], cex = 0.9, lwd = 1.5)
    graphics::text(sum(graphics::par("usr")[1:2] * c(0.98, 0.02)), yr[2L] + 1.8 * band, "not converged (no criterion)", adj = 0,
                   cex = 0.7, col = "grey30")
  }
  sel <- which(selected & ok)
  if (length(sel)) {
    graphics::points(xg[sel], value[sel], pch = 1L, cex = 2.6, lwd = 2)
    graphics::abline(v = s$G[sel], lty = 3L, col = "grey50")
  }
  # One legend entry per structure, one per line type, and the selected cell.
  models <- unique(model[order(mi)])
  first <- match(models, model)
  lty_words <- ifelse(nzchar(lty_levels), lty_levels, "normal components")
  several <- length(lty_levels) > 1L
  graphics::legend(graphics::par("usr")[2L], graphics::par("usr")[4L], xpd = NA,
                   legend = c(models, if (several) lty_words, if (length(sel)) "selected"),
                   col = c(col_of[first], if (several) rep("grey30", length(lty_levels)),
                           if (length(sel)) "black"),
                   pch = c(pch_of[first], if (several) rep(NA, length(lty_levels)),
                           if (length(sel)) 1L),
                   lty = c(rep(1L, length(models)), if (several) seq_along(lty_levels),
                           if (length(sel)) NA),
                   pt.cex = c(rep(0.9, length(models)), if (several) rep(1, length(lty_levels)),
                              if (length(sel)) 1.8),
                   bty = "n", cex = 0.75, y.intersp = 0.9)
  out <- data.frame(G = s$G, model = model, contamination = s$contamination,
                    criterion = ifelse(ok, value, NA_real_), status = s$status,
                    selected = selected, stringsAsFactors = FALSE)
  names(out)[4L] <- tolower(criterion)
  invisible(out)
}

# "" for normal components, else the part(s) that are contaminated.
tv_contamination_words <- function(cont) {
  if (is.logical(cont)) return(ifelse(!is.na(cont) & cont, "contaminated", ""))
  cont <- as.character(cont)
  ifelse(is.na(cont) | cont == "none", "", paste("contaminated", cont))
}

tv_fill_model <- function(model) {
  if (is.null(model) || is.na(model) || !nzchar(model)) "fixed" else model
}
