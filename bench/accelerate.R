# The accelerated EM (squared extrapolation, tv_control(accelerate = TRUE))
# against the plain EM in the search's continuation of cells to the final
# tolerance: the same search (same seed, so the same starts and the same
# fits at the search's tolerance) run both ways in one R process with one
# BLAS thread, cell by cell: iterations, seconds and final log-likelihood.
#
#   Rscript bench/accelerate.R                 # small panel: iris, faithful, diabetes
#   Rscript bench/accelerate.R case=vvv sims=1,2,3   # n = 1e5, d = 10, VVV, G = 6:9
#   Rscript bench/accelerate.R case=wdbc       # wdbc VVE and EVE, G = 2
#   Rscript bench/accelerate.R case=wreath     # wreath, default structures, G = 12:16
#   Rscript bench/accelerate.R case=cells      # single cells from k-means starts
#   Rscript bench/accelerate.R case=wdbc_cells # wdbc VVE, EVE, G = 2:3 from k-means
#   Rscript bench/accelerate.R case=quality seeds=3   # default searches vs Mclust's best
#
# Only cells continued by either run (more iterations than the search's
# tolerance needed) are listed; `totals` sums every cell.
local({
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "common.R"))
  source(file.path(here, "sim_vvv.R"), local = globalenv())
})
one_blas_thread()
suppressPackageStartupMessages({
  attach_tavolin()
  library(mclust)
})

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# The search of x over G and models, plain then accelerated (seed 1 each).
paired <- function(name, x, G, models = NULL, seed = 1L) {
  run <- function(acc) {
    set.seed(seed)
    args <- list(x, G = G, control = tv_control(accelerate = acc), verbose = FALSE)
    if (!is.null(models)) args$models <- models
    t <- elapsed(fit <- suppressWarnings(do.call(tv_cluster, args)))
    list(fit = fit, seconds = t)
  }
  p <- run(FALSE)
  a <- run(TRUE)
  sp <- p$fit$search; sa <- a$fit$search
  cells <- data.frame(data = name, cell = paste0(sp$model, sp$G),
                      it_plain = sp$iterations, it_acc = sa$iterations,
                      s_plain = round(sp$seconds, 2), s_acc = round(sa$seconds, 2),
                      ll_plain = round(sp$loglik, 3), ll_acc = round(sa$loglik, 3),
                      gain = signif(sa$loglik - sp$loglik, 3),
                      st_plain = sp$status, st_acc = sa$status)
  changed <- cells$it_plain != cells$it_acc | is.na(cells$it_plain != cells$it_acc)
  totals <- data.frame(data = name, cells = nrow(sp), continued = sum(changed, na.rm = TRUE),
                       it_plain = sum(sp$iterations, na.rm = TRUE),
                       it_acc = sum(sa$iterations, na.rm = TRUE),
                       s_plain = round(p$seconds, 2), s_acc = round(a$seconds, 2),
                       pick_plain = paste0(p$fit$model, p$fit$G),
                       pick_acc = paste0(a$fit$model, a$fit$G),
                       bic_plain = round(p$fit$bic, 3), bic_acc = round(a$fit$bic, 3))
  list(cells = cells[which(changed), , drop = FALSE], totals = totals)
}

# Single cells from one k-means start, fitted to the final tolerance by the
# engine's plain EM and the accelerated one (no search around them).
single_cells <- function(name, x, G, models, inner_tol = 1e-14, inner_maxit = 10000L) {
  ns <- asNamespace("tavolin")
  xs <- ns$tv_standardise(as.matrix(x))$x
  eps <- tv_control()$rel_tol * ns$tv_loglik_scale(xs)
  lab <- integer(nrow(xs))
  rows <- list()
  for (g in G) for (m in models) {
    set.seed(1)
    z <- diag(g)[stats::kmeans(xs, g, nstart = 1L)$cluster, , drop = FALSE]
    tp <- elapsed(p <- ns$tv_quietly(TRUE, ns$tv_engine_loopU(xs, z, lab, m, 20000L, eps,
                                                              inner_tol, inner_maxit)))
    ta <- elapsed(a <- ns$tv_engine_squared_em(xs, z, lab, m, 20000L, eps, inner_tol,
                                               inner_maxit))
    rows[[length(rows) + 1L]] <- data.frame(
      data = name, cell = paste0(m, g), it_plain = p$iterations, it_acc = a$iterations,
      estep_acc = a$evaluations, kept = paste0(a$accepted, "/", a$cycles),
      ms_plain = round(1e3 * tp, 1), ms_acc = round(1e3 * ta, 1),
      ll_plain = round(p$loglik, 4), ll_acc = round(a$loglik, 4),
      gain = signif(a$loglik - p$loglik, 3))
  }
  do.call(rbind, rows)
}

data_of <- function(what, package = "mclust") {
  e <- new.env()
  utils::data(list = what, package = package, envir = e)
  e[[what]]
}

# The default search, plain and accelerated, over seeds: the selected BIC of
# each against Mclust's best (sign converted; the target is at most 1e-6
# relative above it), and the seconds of both.
quality <- function(name, x, seeds) {
  x <- as.matrix(x)
  m <- Mclust(x, verbose = FALSE)
  mb <- -max(m$BIC, na.rm = TRUE)
  rows <- lapply(seeds, function(s) {
    one <- paired(name, x, 1:9, seed = s)$totals
    data.frame(data = name, seed = s, mclust_bic = round(mb, 3),
               pick_plain = one$pick_plain, pick_acc = one$pick_acc,
               rel_plain = signif((one$bic_plain - mb) / abs(mb), 3),
               rel_acc = signif((one$bic_acc - mb) / abs(mb), 3),
               it_plain = one$it_plain, it_acc = one$it_acc,
               s_plain = one$s_plain, s_acc = one$s_acc)
  })
  do.call(rbind, rows)
}

case <- arg("case", "panel")
out <- switch(case,
  panel = list(paired("iris", iris[, 1:4], 1:9), paired("faithful", faithful, 1:9),
               paired("diabetes", data_of("diabetes")[, -1], 1:9)),
  vvv = lapply(as.integer(strsplit(arg("sims", "1"), ",")[[1]]), function(s)
    paired(paste0("sim_vvv n=1e5 seed ", s), sim_vvv(n = 1e5, seed = s), 6:9, models = "VVV")),
  wdbc = list(paired("wdbc", as.matrix(data_of("wdbc")[, -(1:2)]), 2L,
                     models = c("VVE", "EVE"))),
  wreath = list(paired("wreath", data_of("wreath"), 12:16)),
  cells = NULL, wdbc_cells = NULL, quality = NULL,
  stop("unknown case ", case))
if (case == "quality") {
  seeds <- seq_len(as.integer(arg("seeds", "3")))
  sets <- list(iris = iris[, 1:4], faithful = faithful, diabetes = data_of("diabetes")[, -1],
               banknote = data_of("banknote")[, -1], chevron = data_of("chevron")[, -1],
               cross = data_of("cross")[, -1], wreath = data_of("wreath"),
               geyser = MASS::geyser, xclara = data_of("xclara", "cluster"))
  for (s in seeds) sets[[paste0("sim", s)]] <- sim_vvv(seed = s)
  tab <- do.call(rbind, lapply(names(sets), function(nm)
    quality(nm, sets[[nm]], if (grepl("^sim", nm)) 1L else seeds)))
  print(tab, row.names = FALSE)
  cat(sprintf("\nworst relative BIC vs Mclust: plain %.2e, accelerated %.2e; seconds %.1f vs %.1f\n",
              max(tab$rel_plain), max(tab$rel_acc), sum(tab$s_plain), sum(tab$s_acc)))
} else if (case == "wdbc_cells") {
  # the search's inner settings: the default final ones take minutes a cell
  print(single_cells("wdbc", as.matrix(data_of("wdbc")[, -(1:2)]), 2:3, c("VVE", "EVE"),
                     inner_tol = 1e-7, inner_maxit = 1000L), row.names = FALSE)
} else if (case == "cells") {
  print(rbind(single_cells("iris", iris[, 1:4], 2:5, c("VVV", "EEE", "VVE", "EVE", "VEV")),
              single_cells("faithful", faithful, c(3, 5, 7), c("VVV", "EEE", "VVE", "VVI")),
              single_cells("diabetes", data_of("diabetes")[, -1], 3:5, c("VVV", "VEV", "EVE")),
              single_cells("wreath", data_of("wreath"), 13:15, c("EEV", "VVV", "EEE"))),
        row.names = FALSE)
} else {
  cat("cells whose iterations differ\n")
  print(do.call(rbind, lapply(out, `[[`, "cells")), row.names = FALSE)
  cat("\nsearches\n")
  print(do.call(rbind, lapply(out, `[[`, "totals")), row.names = FALSE)
}
