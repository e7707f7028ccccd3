# The bootstrap replicates' distribution of each parameter: one histogram per
# parameter with the fit's estimate (solid) and the percentile interval
# (dashed), sixteen to a page; replicates that moved to another solution are
# left out, as they are of the standard errors.

plot.tv_bootstrap <- function(x, parameters = NULL, breaks = "Sturges", main = NULL, ...) {
  call <- sys.call()
  reps <- x$replicates
  if (is.null(reps) || !length(dim(reps)) == 2L || !ncol(reps))
    tv_fail(call, "`x` holds no replicates to draw")
  reps <- as.matrix(reps)
  # Replicates that moved to another solution are not drawn.
  index <- if (!is.null(x$used) && length(x$used) == nrow(reps)) which(x$used)
           else seq_len(nrow(reps))
  B <- nrow(reps)
  reps <- reps[index, , drop = FALSE]
  nm <- colnames(reps)
  if (is.null(nm)) nm <- colnames(reps) <- names(x$estimate)
  if (is.null(nm)) nm <- colnames(reps) <- paste0("parameter", seq_len(ncol(reps)))
  keep <- if (is.null(parameters)) seq_along(nm)
          else if (is.character(parameters)) {
            k <- which(nm %in% parameters)
            if (!length(k)) k <- grep(paste(parameters, collapse = "|"), nm)
            k
          } else if (is.numeric(parameters)) {
            parameters[parameters >= 1 & parameters <= length(nm)]
          } else integer()
  if (!length(keep))
    tv_fail(call, "`parameters` selects none of the replicates' parameters; they are ",
            paste(utils::head(nm, 8L), collapse = ", "), if (length(nm) > 8L) ", ...")
  # Parameters held fixed (no spread) and failed replicates (NA) carry no
  # histogram of their own; NA rows are left out.
  est <- x$estimate
  interval <- x$interval
  per_page <- 16L
  pages <- split(keep, (seq_along(keep) - 1L) %/% per_page)
  if (is.null(main))
    main <- sprintf("Bootstrap distributions (%s of %s replicates)",
                    sum(stats::complete.cases(reps)), B)
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  if (length(pages) > 1L && grDevices::dev.interactive()) grDevices::devAskNewPage(TRUE)
  for (page in pages) {
    k <- length(page)
    nc <- ceiling(sqrt(k)); nr <- ceiling(k / nc)
    graphics::par(mfrow = c(nr, nc), mar = c(3.1, 3.1, 2.1, 0.6), mgp = c(1.9, 0.6, 0),
                  oma = c(2.5, 0, 2.5, 0))
    for (j in page) {
      v <- reps[, j]
      v <- v[is.finite(v)]
      if (!length(v)) {
        graphics::plot.new(); graphics::title(main = nm[j])
        graphics::text(0.5, 0.5, "no finite replicate")
        next
      }
      r <- range(v, if (!is.null(est)) est[nm[j]], finite = TRUE)
      if (diff(r) == 0) r <- r + c(-0.5, 0.5) * max(abs(r[1L]), 1) * 1e-3
      # Long names shrink to the panel's width.
      wide <- graphics::strwidth(nm[j], units = "inches", cex = 0.85, font = 2L)
      graphics::hist(v, breaks = if (diff(range(v)) == 0) 1L else breaks, xlim = r,
                     main = nm[j], xlab = "", col = "grey85", border = "grey55",
                     cex.main = 0.85 * min(1, 0.98 * graphics::par("pin")[1L] / wide))
      if (!is.null(interval) && nm[j] %in% rownames(interval))
        graphics::abline(v = interval[nm[j], ], lty = 2L, col = "#D55E00", lwd = 1.5)
      if (!is.null(est) && nm[j] %in% names(est))
        graphics::abline(v = est[nm[j]], col = "#0072B2", lwd = 2)
    }
    graphics::mtext(main, side = 3L, outer = TRUE, line = 0.7, font = 2)
    graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
    graphics::plot.new()
    graphics::legend("bottom", horiz = TRUE, bty = "n", cex = 0.85, xpd = NA,
                     legend = c("estimate", "percentile interval"),
                     col = c("#0072B2", "#D55E00"), lty = c(1L, 2L), lwd = c(2, 1.5))
  }
  out <- data.frame(parameter = rep(nm[keep], each = nrow(reps)),
                    replicate = rep(index, length(keep)),
                    value = as.vector(reps[, keep, drop = FALSE]),
                    stringsAsFactors = FALSE)
  invisible(out)
}
