# Quality panel: tv_cluster(x)'s default search against mclust::Mclust(x) on
# public data and on simulated three-group VVV data (bench/sim_vvv.R), in one
# R process with one BLAS thread.
#
#   Rscript bench/panel.R                 # every data set, 10 seeds
#   Rscript bench/panel.R seeds=3 data=iris,geyser
#   Rscript bench/panel.R settle=0        # without settling the best cells
#
# Columns: the data set and its size; Mclust's best cell and BIC (converted
# to tavolin's sign: -BIC, smaller is better); tavolin's cell and BIC for the
# first seed; `worst_rel` the largest (tavolin - mclust) / |mclust| over the
# seeds (at most 1e-6 is the target); `spread` the largest relative BIC
# difference between the seeds' selections (stability; 0 is the target) and
# `cells` the distinct selected cells; EM iterations of the whole grid
# (tavolin: every start's; mclust: every me() call's); seconds and their
# ratio (tavolin's mean over the seeds / Mclust's).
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
seeds <- seq_len(as.integer(arg("seeds", "10")))
sims <- seq_len(as.integer(arg("sims", "10")))
settle <- arg("settle", "")
control <- if (nzchar(settle)) tv_control(start_settle = as.integer(settle)) else tv_control()

panel <- function() {
  e <- new.env()
  get_data <- function(name, pkg) {
    utils::data(list = name, package = pkg, envir = e)
    get(name, e)
  }
  out <- list(
    iris = as.matrix(iris[, 1:4]),
    faithful = as.matrix(faithful),
    diabetes = as.matrix(get_data("diabetes", "mclust")[, -1]),
    banknote = as.matrix(get_data("banknote", "mclust")[, -1]),
    GvHD.pos = { utils::data("GvHD", package = "mclust", envir = e); as.matrix(e$GvHD.pos) },
    chevron = as.matrix(get_data("chevron", "mclust")[, -1]),
    cross = as.matrix(get_data("cross", "mclust")[, -1]),
    wreath = as.matrix(get_data("wreath", "mclust")),
    acidity = as.numeric(get_data("acidity", "mclust")),
    geyser = as.matrix(MASS::geyser))
  if (requireNamespace("cluster", quietly = TRUE))
    out$xclara <- as.matrix(get_data("xclara", "cluster"))
  out
}

# Iterations of every me() call Mclust makes: me() wrapped in mclust's namespace.
.me_counter <- new.env()
.me_counter$total <- 0
local({
  me0 <- mclust::me
  wrapped <- function(...) {
    out <- me0(...)
    it <- as.numeric(attr(out, "info")[1])
    if (length(it) == 1L && is.finite(it)) .me_counter$total <- .me_counter$total + it
    out
  }
  utils::assignInNamespace("me", wrapped, "mclust")
})

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  val <- expr
  list(value = val, seconds = proc.time()[["elapsed"]] - t0)
}

one_data <- function(name, x, seeds) {
  .me_counter$total <- 0
  m <- elapsed(Mclust(x, verbose = FALSE))
  m_it <- .me_counter$total
  mb <- -max(m$value$BIC, na.rm = TRUE)
  fits <- lapply(seeds, function(s) {
    set.seed(s)
    elapsed(suppressWarnings(tv_cluster(x, verbose = FALSE, control = control)))
  })
  bic <- vapply(fits, function(f) f$value$bic, 0)
  cells <- unique(vapply(fits, function(f) paste0(f$value$model, f$value$G), ""))
  f1 <- fits[[1]]$value
  data.frame(data = name, n = NROW(x), d = NCOL(x),
             mclust = paste0(m$value$modelName, m$value$G), mclust_bic = mb,
             tavolin = paste0(f1$model, f1$G), tavolin_bic = f1$bic,
             worst_rel = max((bic - mb) / abs(mb)),
             spread = (max(bic) - min(bic)) / abs(mb),
             cells = paste(cells, collapse = " "),
             it_tv = sum(f1$search$iterations, na.rm = TRUE), it_mclust = m_it,
             s_tv = mean(vapply(fits, function(f) f$seconds, 0)), s_mclust = m$seconds,
             stringsAsFactors = FALSE)
}

want <- strsplit(arg("data", ""), ",")[[1]]
sets <- panel()
if (length(want)) sets <- sets[intersect(names(sets), want)]
rows <- lapply(names(sets), function(nm) one_data(nm, sets[[nm]], seeds))
if (!length(want) || "sim" %in% want)
  rows <- c(rows, lapply(sims, function(s)
    one_data(paste0("sim", s), sim_vvv(seed = s), s)))
tab <- do.call(rbind, rows)
tab$ratio <- tab$s_tv / tab$s_mclust
fmt <- tab
for (k in c("mclust_bic", "tavolin_bic")) fmt[[k]] <- sprintf("%.3f", tab[[k]])
for (k in c("worst_rel", "spread")) fmt[[k]] <- sprintf("%.1e", tab[[k]])
for (k in c("s_tv", "s_mclust", "ratio")) fmt[[k]] <- sprintf("%.2f", tab[[k]])
print(fmt, row.names = FALSE, right = FALSE)
cat(sprintf("\nworst relative BIC vs Mclust: %.2e; data sets within 1e-6: %d of %d; stable (spread <= 1e-6): %d of %d\n",
            max(tab$worst_rel), sum(tab$worst_rel <= 1e-6), nrow(tab),
            sum(tab$spread <= 1e-6), nrow(tab)))
cat(sprintf("iterations: tavolin %d, mclust %d; seconds: tavolin %.1f, mclust %.1f (ratio %.2f)\n",
            sum(tab$it_tv), sum(tab$it_mclust), sum(tab$s_tv), sum(tab$s_mclust),
            sum(tab$s_tv) / sum(tab$s_mclust)))
