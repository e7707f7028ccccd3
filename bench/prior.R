# Weighted rows and the conjugate prior: cost per iteration against the
# plain EM, agreement with mclust's posterior-mode EM, the cells the prior
# rescues, and a binned data set against its raw rows.
# The same for contaminated components (cn: cost per iteration against
# loopC, integer weights against repeated rows; cnrescue: the prior's
# contaminated cells on 20 x 30 data and wdbc, some minutes).
# fixedpoint: fractional weights against mclust's me.weighted, both run to
# the fixed point of their EM.  optima: the cells that Mclust and tv_cluster
# select under the prior, and each one's EM from the other's memberships.
#   TAVOLIN_LIB=.Rlib Rscript bench/prior.R [speed|mclust|rescue|binned|cn|cnrescue|fixedpoint|optima ...]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
one_blas_thread()
attach_tavolin()
suppressMessages(library(mclust))
parts <- commandArgs(TRUE)
if (!length(parts))
  parts <- c("speed", "mclust", "rescue", "binned", "cn", "cnrescue", "fixedpoint", "optima")
quiet <- function(expr) { sink(nullfile()); on.exit(sink()); expr }

# Seconds per iteration of the four fits fs (each returning its iteration
# count), timed side by side, their order turned each round: the medians
# over 11 rounds of 4 fits each, and the medians of the rounds' ratios of
# the last three to the first.
per_iteration <- function(fs) {
  tm <- matrix(NA, 11, 4)
  per_it <- function(f) {
    k <- 0L
    t <- system.time(for (rep in 1:4) k <- k + quiet(f()))[[3]]
    t / k
  }
  for (r in 1:11) {
    ord <- c(1:4, 1:4)[(r %% 4) + 1:4]
    for (j in ord) tm[r, j] <- per_it(fs[[j]])
  }
  list(med = apply(tm, 2, median), ratio = apply(tm[, 2:4] / tm[, 1], 2, median))
}
# The statuses of a search's cells with their counts; the 20 x 30 data set.
tab <- function(f) paste(names(table(f$search$status)), table(f$search$status), sep = ": ",
                         collapse = ", ")
wide_data <- function() {
  set.seed(3)
  matrix(rnorm(20 * 30), 20, 30)
}
speed_data <- function(n, d, G) {
  set.seed(1)
  x <- matrix(rnorm(n * d), n, d) + 3 * diag(G)[sample(G, n, TRUE), rep(1:G, length.out = d)]
  list(x = x, z0 = diag(G)[kmeans(x, G)$cluster, ] * 0.9 + 0.1 / G)
}

# ---- cost per iteration: n = 1e4, d = 10 -------------------------------------
if ("speed" %in% parts) {
  n <- 10000L; d <- 10L; G <- 3L
  sd0 <- speed_data(n, d, G); x <- sd0$x; z0 <- sd0$z0
  its <- 100L
  pv <- tavolin:::tv_prior_values(tv_prior(), x, NULL, G, list(center = 0, scale = 1))
  plain <- function(m) .C("loopU", n, d, G, z = z0, double(G * d * d), double(G * d * d),
                          double(G * d), 1e-10, 100L, x, integer(n), m, its, 0,
                          double(G), it = 0L, 0, 0, integer(n), PACKAGE = "tavolin")$it
  wp <- function(m, w, p) .C("gauss_em_wp", n, d, G, z = z0, double(G * d * d),
                             double(G * d * d), double(G * d), 1e-10, 100L, x, integer(n), m,
                             its, 0, double(G), it = 0L, 0, 0, integer(n), w,
                             as.integer(!is.null(p)), if (is.null(p)) 0 else p,
                             PACKAGE = "tavolin")$it
  w1 <- runif(n, 0.5, 2)
  cat(sprintf(paste0("Seconds per iteration, n = %d, d = %d, G = %d (medians over 11 rounds of",
                     " 4 fits of up to %d iterations each;\nratios: medians of the rounds' ratios)\n"),
              n, d, G, its))
  cat(sprintf("%-5s %10s %10s %10s %10s %8s %8s %8s\n", "model", "loopU", "weights", "prior",
              "both", "w/plain", "p/plain", "wp/plain"))
  for (m in c("VVV", "EEE", "VVI", "VEV")) {
    tt <- per_iteration(list(function() plain(m), function() wp(m, w1, NULL),
                             function() wp(m, rep(1, n), pv), function() wp(m, w1, pv)))
    cat(sprintf("%-5s %10.2e %10.2e %10.2e %10.2e %8.3f %8.3f %8.3f\n", m, tt$med[1],
                tt$med[2], tt$med[3], tt$med[4], tt$ratio[1], tt$ratio[2], tt$ratio[3]))
  }
}

sets <- list(iris = as.matrix(iris[, 1:4]), faithful = as.matrix(faithful),
             diabetes = as.matrix(diabetes[, -1]), banknote = as.matrix(banknote[, -1]))

# ---- agreement with mclust's me(prior = priorControl()) from the same z ------
if ("mclust" %in% parts) {
  ctl <- tv_control(rel_tol = 1e-13, search_tol = 1e-13, itmax = 5000L)
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  cat("\nEM under the default prior from the same memberships (G = 3): relative differences",
      "\nto mclust's me(); '-' where mclust gives no finite fit\n")
  cat("(mstep: one M-step from me's memberships against mclust's mstep; last column, where\n",
      "me and tavolin differ: mclust's own mstep and estep iterated from z, and tavolin against it)\n")
  cat(sprintf("%-9s %-4s %14s %14s %9s %9s %9s %9s  %s  %s\n", "data", "code", "mclust loglik",
              "tavolin", "loglik", "mean", "sigma", "pro", "mstep", "mstep/estep loop"))
  for (nm in names(sets)) {
    x <- sets[[nm]]; n <- nrow(x); G <- 3L
    set.seed(1)
    z <- unmap(kmeans(x, G)$cluster)
    z <- 0.8 * z + 0.2 * matrix(runif(n * G), n, G); z <- z / rowSums(z)
    for (m in tv_model_codes) {
      a <- tryCatch(suppressWarnings(me(x, m, z, prior = priorControl(),
                                        control = emControl(tol = c(1e-13, 1e-13)))),
                    error = function(e) NULL)
      b <- tryCatch(suppressWarnings(tv_cluster(x, G = G, models = m, start = z,
                                                prior = tv_prior(), control = ctl,
                                                verbose = FALSE)),
                    error = function(e) NULL)
      tl <- if (is.null(b)) NA else b$loglik
      if (is.null(a) || !is.finite(a$loglik)) {
        cat(sprintf("%-9s %-4s %14s %14.6f %9s %9s %9s %9s\n", nm, m, "-", tl, "", "", "", ""))
        next
      }
      # one M-step from me's final memberships: mclust's own mstep against tavolin's
      ms <- mstep(x, m, a$z, prior = priorControl())
      pv <- tavolin:::tv_prior_values(tv_prior(), x, NULL, G, list(center = 0, scale = 1))
      d <- ncol(x)
      o <- .C("gauss_mstep_wp", n, d, G, a$z, sigma = double(G * d * d), double(G * d * d),
              double(G * d), 1e-14, 100000L, x, m, rep(1, n), 1L, pv, double(G), double(G),
              PACKAGE = "tavolin")
      msd <- rel(array(o$sigma, c(d, d, G)), ms$parameters$variance$sigma)
      # mclust's own M-step and E-step iterated from z, where its me() ends elsewhere
      own <- NA
      if (abs(tl / a$loglik - 1) > 1e-6) {
        zz <- z; prev <- Inf
        for (i in 1:5000) {
          e <- estep(x, m, mstep(x, m, zz, prior = priorControl())$parameters)
          zz <- e$z
          if (abs(e$loglik - prev) < 1e-12 * abs(e$loglik)) break
          prev <- e$loglik
        }
        own <- e$loglik
      }
      cat(sprintf("%-9s %-4s %14.6f %14.6f %9.1e %9.1e %9.1e %9.1e  %.1e  %s\n", nm, m, a$loglik,
                  tl, abs(tl / a$loglik - 1), rel(b$parameters$mean, a$parameters$mean),
                  rel(b$parameters$sigma, a$parameters$variance$sigma),
                  rel(b$parameters$pro, a$parameters$pro), msd,
                  if (is.na(own)) "" else sprintf("%.6f (%.1e)", own, abs(tl / own - 1))))
    }
  }
  cat("\nSelected cells, Mclust(prior = priorControl()) against tv_cluster(prior = tv_prior())",
      "\n(BIC of tavolin's sign: smaller is better)\n")
  for (nm in names(sets)) {
    x <- sets[[nm]]
    a <- Mclust(x, prior = priorControl(), verbose = FALSE)
    b <- suppressWarnings(tv_cluster(x, prior = tv_prior(), verbose = FALSE))
    s <- b$search
    at <- s$bic[s$G == a$G & s$model == a$modelName]
    mb <- -a$BIC[as.character(b$G), b$model]
    cat(sprintf("%-9s mclust %s,%d BIC %.3f (tavolin's fit of it %.3f) | tavolin %s,%d BIC %.3f (mclust's fit of it %.3f)\n",
                nm, a$modelName, a$G, -a$bic, at, b$model, b$G, b$bic, mb))
  }
}

# ---- rescues -----------------------------------------------------------------
if ("rescue" %in% parts) {
  cat("\nCells refused or singular without the prior, fitted with it\n")
  wide <- wide_data()
  a <- tryCatch(suppressWarnings(tv_cluster(wide, verbose = FALSE)), error = function(e) e)
  t1 <- system.time(b <- suppressWarnings(tv_cluster(wide, prior = tv_prior(), verbose = FALSE)))[[3]]
  cat(sprintf("20 x 30: without %s\n         with: %s (%.1f s), selected %s,%d\n",
              if (inherits(a, "error")) "an error" else tab(a), tab(b), t1, b$model, b$G))
  data(wdbc, package = "mclust")
  xw <- as.matrix(wdbc[, -(1:2)])
  t0 <- system.time(a <- suppressWarnings(tv_cluster(xw, verbose = FALSE)))[[3]]
  t1 <- system.time(b <- suppressWarnings(tv_cluster(xw, prior = tv_prior(), verbose = FALSE)))[[3]]
  cat(sprintf("wdbc (569 x 30): without %s (%.1f s)\n                 with %s (%.1f s), selected %s,%d\n",
              tab(a), t0, tab(b), t1, b$model, b$G))
  set.seed(4)
  r <- cbind(rnorm(300), rnorm(300), rep(0:1, each = 150))
  r[, 1] <- r[, 1] + 3 * r[, 3]
  a <- suppressWarnings(tv_cluster(r, G = 1:4, models = c("EII", "VVV", "EEE"), verbose = FALSE))
  b <- suppressWarnings(tv_cluster(r, G = 1:4, models = c("EII", "VVV", "EEE"),
                                   prior = tv_prior(), verbose = FALSE))
  cat(sprintf("rounded (a variable of two values), VVV cells: without %s\n                                               with %s\n",
              paste(a$search$status[a$search$model == "VVV"], collapse = ", "),
              paste(b$search$status[b$search$model == "VVV"], collapse = ", ")))
  set.seed(5)
  big <- matrix(rnorm(5000 * 100), 5000, 100)
  a <- tryCatch(tv_cluster(big, G = 1L, models = "VVV", verbose = FALSE), error = function(e) e)
  t1 <- system.time(b <- tv_cluster(big, G = 1L, models = "VVV", prior = tv_prior(),
                                    verbose = FALSE))[[3]]
  cat(sprintf("n = 5000, d = 100, G = 1 VVV: without %s; with %s, df %d (%.1f s)\n",
              if (inherits(a, "error")) "refused" else a$status, b$status, b$df, t1))
}

# ---- binned data -------------------------------------------------------------
if ("binned" %in% parts) {
  cat("\nBinned data (unique rows with their counts) against the raw rows\n")
  for (nm in c("faithful", "rounded")) {
    if (nm == "faithful") raw <- as.matrix(faithful)[rep(seq_len(nrow(faithful)), 20), ]
    else {
      set.seed(8)
      raw <- round(rbind(matrix(rnorm(6000, 0, 1), ncol = 2),
                         matrix(rnorm(4000, 3, 0.7), ncol = 2)), 1)
    }
    key <- paste(raw[, 1], raw[, 2])
    u <- !duplicated(key)
    bins <- raw[u, ]
    counts <- as.vector(table(factor(key, levels = key[u])))
    t0 <- system.time(a <- suppressWarnings(tv_cluster(raw, G = 1:5, verbose = FALSE)))[[3]]
    t1 <- system.time(b <- suppressWarnings(tv_cluster(bins, G = 1:5, weights = counts,
                                                       verbose = FALSE)))[[3]]
    cat(sprintf("%-9s raw %5d rows: %s,%d BIC %.3f (%.2f s) | %4d bins: %s,%d BIC %.3f (%.2f s)\n",
                nm, nrow(raw), a$model, a$G, a$bic, t0, nrow(bins), b$model, b$G, b$bic, t1))
  }
}

# ---- contaminated components -------------------------------------------------
if ("cn" %in% parts) {
  n <- 10000L; d <- 10L; G <- 3L
  sd0 <- speed_data(n, d, G); x <- sd0$x; z0 <- sd0$z0
  # a tenth of the rows scattered widely: bad points for the contamination
  far <- sample(n, n / 10)
  x[far, ] <- x[far, ] + matrix(rnorm(length(far) * d, 0, 4), length(far), d)
  its <- 60L
  pv <- tavolin:::tv_prior_values(tv_prior(), x, NULL, G, list(center = 0, scale = 1))
  w1 <- runif(n, 0.5, 2)
  fit <- function(m, w = NULL, p = NULL)
    tavolin:::tv_engine_loopC(x, matrix(0, n, 0L), z0, integer(n), m, its, 0, 1e-10, 100L,
                              c(contaminate_x = 1L, contaminate_y = 0L, model_x = 1L),
                              rep(0.9, n * G), rep(2, G), rep(0.9, G), 0, rep(0.5, G),
                              double(n * G), rep(1.01, G), rep(1, G), 0, rep(0.5, G),
                              weights = w, prior = p)$iterations
  cat(sprintf(paste0("\nContaminated components: seconds per iteration, n = %d, d = %d, G = %d",
                     " (medians over 11 rounds\nof 4 fits of %d iterations each; ratios:",
                     " medians of the rounds' ratios)\n"), n, d, G, its))
  cat(sprintf("%-5s %10s %10s %10s %10s %8s %8s %8s\n", "model", "loopC", "weights", "prior",
              "both", "w/plain", "p/plain", "wp/plain"))
  for (m in c("VVV", "EEE", "VVI", "VEV")) {
    tt <- per_iteration(list(function() fit(m), function() fit(m, w1),
                             function() fit(m, NULL, pv), function() fit(m, w1, pv)))
    cat(sprintf("%-5s %10.2e %10.2e %10.2e %10.2e %8.3f %8.3f %8.3f\n", m, tt$med[1],
                tt$med[2], tt$med[3], tt$med[4], tt$ratio[1], tt$ratio[2], tt$ratio[3]))
  }

  cat("\nContaminated search, integer weights against the repeated rows (iris, G = 3,",
      "\nVVV and EEE, start from the species): largest relative differences\n")
  X <- as.matrix(iris[, 1:4])
  set.seed(6)
  w <- sample(0:3, nrow(X), replace = TRUE)
  reps <- rep(seq_len(nrow(X)), w)
  z <- diag(3)[as.integer(iris$Species), ] * 0.8 + 0.2 / 3
  rel <- function(a, b) max(abs(unlist(a) - unlist(b))) / max(abs(unlist(b)))
  cat(sprintf("%-6s %10s %10s %10s %10s %s\n", "prior", "loglik", "BIC", "parameters", "df",
              "status"))
  for (p in list(NULL, tv_prior())) {
    a <- suppressWarnings(tv_cluster(X, G = 3L, models = c("VVV", "EEE"), contamination = TRUE,
                                     start = z, weights = w, prior = p, verbose = FALSE))
    b <- suppressWarnings(tv_cluster(X[reps, ], G = 3L, models = c("VVV", "EEE"),
                                     contamination = TRUE, start = z[reps, ], prior = p,
                                     verbose = FALSE))
    cat(sprintf("%-6s %10.1e %10.1e %10.1e %10s %s\n", !is.null(p),
                rel(a$search$loglik, b$search$loglik), rel(a$search$bic, b$search$bic),
                rel(a$parameters, b$parameters),
                if (identical(a$search$df, b$search$df)) "equal" else "DIFFER",
                paste(a$search$status, collapse = ", ")))
  }
}
if ("cnrescue" %in% parts) {
  cat("\nContaminated cells under the prior (every structure, G = 1:9; statuses)\n")
  wide <- wide_data()
  t1 <- system.time(b <- suppressWarnings(tv_cluster(wide, contamination = TRUE,
                                                     prior = tv_prior(), verbose = FALSE)))[[3]]
  cat(sprintf("20 x 30: %s (%.1f s), selected %s,%d\n", tab(b), t1, b$model, b$G))
  data(wdbc, package = "mclust")
  xw <- as.matrix(wdbc[, -(1:2)])
  t1 <- system.time(b <- suppressWarnings(tv_cluster(xw, contamination = TRUE,
                                                     prior = tv_prior(), verbose = FALSE)))[[3]]
  cat(sprintf("wdbc (569 x 30): %s (%.1f s), selected %s,%d\n", tab(b), t1, b$model, b$G))
}

# ---- fractional weights: both EMs to their fixed points ----------------------
if ("fixedpoint" %in% parts) {
  cat("\nFractional weights (iris, G = 3) against mclust's me.weighted from the same z.",
      "\nOne me.weighted call stops short of its EM's fixed point whatever its tolerance;",
      "\nrestarted from its own memberships until they move by less than 1e-15 it reaches",
      "\nit.  tavolin's weighted EM, one iteration per call from the last memberships,",
      "\nlikewise.  Largest relative differences:\n")
  X <- as.matrix(iris[, 1:4]); n <- nrow(X); d <- ncol(X); G <- 3L
  set.seed(2)
  w <- runif(n, 0.2, 2)
  set.seed(1)
  z <- diag(G)[kmeans(X, G)$cluster, ]
  z <- 0.8 * z + 0.2 * matrix(runif(n * G), n, G)
  z <- z / rowSums(z)
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  ctl <- emControl(tol = c(1e-14, 1e-14))
  cat(sprintf("%-4s %20s %9s | %22s %9s %9s %9s %9s\n", "code", "one call vs fixed pt",
              "restarts", "tavolin vs mclust, at", "iters", "mean", "sigma", "loglik"))
  for (m in c("VII", "EEE", "EEV", "VVV", "VEV")) {
    first <- me.weighted(X, m, z, weights = w, control = ctl)
    r <- first; k <- 1L
    repeat {
      nx <- me.weighted(X, m, r$z, weights = w, control = ctl)
      k <- k + 1L; dz <- max(abs(nx$z - r$z)); r <- nx
      if (dz < 1e-15 || k > 1000L) break
    }
    zz <- z; j <- 0L
    repeat {
      o <- tavolin:::tv_em_weighted(X, zz, m, integer(n), w, NULL, 1L, 0, 1e-14, 100000L)
      j <- j + 1L; dz <- max(abs(o$z - zz)); zz <- o$z
      if (dz < 1e-15 || j > 20000L) break
    }
    cat(sprintf("%-4s %9.1e %10.1e %9d | %22s %9d %9.1e %9.1e %9.1e\n", m,
                rel(first$parameters$mean, r$parameters$mean),
                rel(first$parameters$variance$sigma, r$parameters$variance$sigma), k,
                "fixed points:", j, rel(t(matrix(o$mean, G, d)), r$parameters$mean),
                rel(array(o$sigma, c(d, d, G)), r$parameters$variance$sigma),
                abs(o$loglik / max(w) / r$loglik - 1)))
  }
}

# ---- the cells selected under the prior, and whose optimum -------------------
if ("optima" %in% parts) {
  cat("\nSelected cells under the prior, and each package's EM run tightly from the",
      "\nother's memberships (log-likelihoods at the posterior modes)\n")
  tight <- tv_control(rel_tol = 1e-13, search_tol = 1e-13, itmax = 20000L)
  for (nm in c("diabetes", "banknote")) {
    x <- sets[[nm]]
    a <- Mclust(x, prior = priorControl(), verbose = FALSE)
    b <- suppressWarnings(tv_cluster(x, prior = tv_prior(), verbose = FALSE))
    cat(sprintf("%s: Mclust selects %s,%d (BIC %.3f); tv_cluster %s,%d (BIC %.3f)\n", nm,
                a$modelName, a$G, -a$bic, b$model, b$G, b$bic))
    for (cell in list(list(m = a$modelName, g = a$G), list(m = b$model, g = b$G))) {
      fa <- Mclust(x, G = cell$g, modelNames = cell$m, prior = priorControl(), verbose = FALSE)
      tb <- suppressWarnings(tv_select(b, G = cell$g, model = cell$m))
      me_t <- me(x, cell$m, tb$z, prior = priorControl(),
                 control = emControl(tol = c(1e-13, 1e-13)))
      tv_a <- suppressWarnings(tv_cluster(x, G = cell$g, models = cell$m, start = fa$z,
                                          prior = tv_prior(), control = tight, verbose = FALSE))
      cat(sprintf(paste0("  %s,%d: Mclust %.4f (BIC %.3f), tavolin from it %.4f | ",
                         "tv_cluster %.4f (BIC %.3f), mclust's me from it %.4f\n"),
                  cell$m, cell$g, fa$loglik, -fa$bic, tv_a$loglik, tb$loglik, tb$bic,
                  me_t$loglik))
    }
  }
}
