# Fits for the plot tests, assembled from the engine's wrappers so that the
# drawings depend on fixed data and starts only.

# Hard memberships from a vector of components 1..G.
plot_hard_z <- function(cl, G = max(cl)) {
  z <- matrix(0, length(cl), G)
  z[cbind(seq_along(cl), cl)] <- 1
  z
}

# The search data frame's columns for one fitted cell.
plot_search_row <- function(G, model, contamination, loglik, df, n, z, iterations,
                            status = "converged") {
  if (!is.finite(loglik) && status == "converged") status <- "non-finite log-likelihood"
  ok <- status == "converged"
  data.frame(G = G, model = model, contamination = contamination, loglik = loglik,
             df = df, bic = if (ok) tavolin:::tv_bic(loglik, df, n) else NA_real_,
             icl = if (ok) tavolin:::tv_icl(loglik, df, n, z) else NA_real_,
             iterations = iterations, converged = ok, status = status, seconds = 0,
             stringsAsFactors = FALSE)
}

# One clustering cell from a starting membership matrix: Gaussian (loopU) or
# contaminated (loopC without responses).
plot_cluster_cell <- function(x, z, model, contaminated = FALSE) {
  if (contaminated) {
    f <- tv_cn_fit(x, z = z, model = model, quiet = TRUE)
    list(z = f$z, loglik = f$loglik, iterations = f$iterations,
         parameters = list(pro = f$pro, mean = t(f$mean), sigma = f$sigma,
                           alpha = f$alpha_x, eta = f$eta_x),
         v = f$v_x)
  } else {
    f <- tv_em(x, z, model, quiet = TRUE)
    list(z = f$z, loglik = f$loglik, iterations = f$iterations,
         parameters = list(pro = f$pro, mean = t(f$mean), sigma = f$sigma),
         v = NULL)
  }
}

# A tv_cluster fit of the best converged cell of the grid G x models x
# contamination (k-means starts with a fixed seed, or `starts[[G]]`);
# `failed` names cells recorded as failed without fitting them, as a list of
# (G, model).
plot_cluster_fit <- function(x, G, models, contamination = FALSE, failed = list(),
                             criterion = "BIC", starts = list()) {
  x <- as.matrix(x)
  n <- nrow(x); d <- ncol(x)
  if (is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(d))
  rows <- list(); cells <- list()
  for (g in G) {
    set.seed(g)
    z0 <- if (g == 1L) matrix(1, n, 1L)
          else if (length(starts) >= g && !is.null(starts[[g]])) starts[[g]]
          else plot_hard_z(stats::kmeans(x, g, nstart = 5)$cluster)
    for (cont in contamination) for (m in models) {
      df <- tavolin:::tv_mixture_df(m, d, g, cont)
      is_failed <- any(vapply(failed, function(f) f[[1L]] == g && f[[2L]] == m, logical(1L)))
      if (is_failed) {
        rows[[length(rows) + 1L]] <- plot_search_row(g, m, cont, NA_real_, df, n, NULL, 0L,
                                                     "singular")
        cells[length(cells) + 1L] <- list(NULL)
        next
      }
      cell <- plot_cluster_cell(x, z0, m, cont)
      rows[[length(rows) + 1L]] <- plot_search_row(g, m, cont, cell$loglik, df, n, cell$z,
                                                   cell$iterations)
      cells[[length(cells) + 1L]] <- cell
    }
  }
  search <- do.call(rbind, rows)
  value <- search[[tolower(criterion)]]
  best <- which.min(ifelse(is.na(value), Inf, value))
  cell <- cells[[best]]
  z <- cell$z
  colnames(x) <- colnames(x)
  rownames(cell$parameters$mean) <- colnames(x)
  cont <- search$contamination[best]
  own <- if (cont) cell$v[cbind(seq_len(n), max.col(z, "first"))]
  tavolin:::new_tv_cluster(list(
    call = quote(tv_cluster(x)), data = x, n = n, d = d, G = search$G[best],
    model = search$model[best], contamination = cont, criterion = criterion,
    loglik = search$loglik[best], df = search$df[best], bic = search$bic[best],
    icl = search$icl[best], z = z, classification = max.col(z, "first"),
    uncertainty = 1 - apply(z, 1L, max), parameters = cell$parameters, v = cell$v,
    outlier = if (cont) own < 0.5 else rep(FALSE, n), converged = TRUE,
    iterations = cell$iterations, status = "converged", labels = NULL,
    search = search, cells = lapply(cells, function(c) c$parameters),
    control = tv_control()))
}

# A tv_mixreg fit of one cell: responses y on covariates x, covariates
# modelled or fixed, contamination "none", "x", "y" or "both".
plot_mixreg_fit <- function(x, y, z, model = "VVV", covariates = "modelled",
                            contamination = "none") {
  x <- as.matrix(x); y <- as.matrix(y)
  n <- nrow(y); p <- ncol(x); q <- ncol(y); G <- ncol(z)
  modelled <- covariates == "modelled"
  cx <- contamination %in% c("x", "both"); cy <- contamination %in% c("y", "both")
  f <- tv_cn_fit(x, y, z = z, model = model, model_x = modelled, contaminate_x = cx,
                 contaminate_y = cy, quiet = TRUE)
  dimnames(f$coefficients) <- list(c("(Intercept)", colnames(x)), colnames(y), NULL)
  dimnames(f$fitted) <- list(NULL, colnames(y), NULL)
  cl <- max.col(f$z, "first")
  own <- function(v) if (is.null(v)) rep(FALSE, n) else v[cbind(seq_len(n), cl)] < 0.5
  bad_x <- own(f$v_x); bad_y <- own(f$v_y)
  outlier <- factor(ifelse(bad_x & bad_y, "both", ifelse(bad_x, "x", ifelse(bad_y, "y", "none"))),
                    levels = c("none", "x", "y", "both"))
  df <- G * (p + 1L) * q + G * q * (q + 1L) / 2 + (G - 1L) +
    if (modelled) tavolin:::tv_mixture_df(model, p, G, cx) - (G - 1L) else 0
  df <- df + if (cy) 2 * G else 0
  search <- plot_search_row(G, if (modelled) model else NA_character_, contamination,
                            f$loglik, df, n, f$z, f$iterations)
  mean <- if (modelled) t(f$mean)
  if (modelled) rownames(mean) <- colnames(x)
  tavolin:::new_tv_mixreg(list(
    call = quote(tv_mixreg(formula, data)), data = x, n = n, d = p, G = G,
    model = if (modelled) model else NA_character_, contamination = contamination,
    criterion = "BIC", loglik = f$loglik, df = df, bic = search$bic, icl = search$icl,
    z = f$z, classification = cl, uncertainty = 1 - apply(f$z, 1L, max),
    parameters = list(pro = f$pro, mean = mean, sigma = if (modelled) f$sigma),
    v = NULL, outlier = outlier, converged = TRUE,
    iterations = f$iterations, status = "converged", labels = NULL, search = search,
    cells = list(NULL), control = tv_control(),
    coefficients = f$coefficients, sigma_y = f$sigma_y, alpha_x = f$alpha_x,
    eta_x = f$eta_x, alpha_y = f$alpha_y, eta_y = f$eta_y, v_x = f$v_x, v_y = f$v_y,
    fitted = f$fitted, terms = NULL, xlevels = NULL, na.action = NULL,
    covariates = covariates, p = p, q = q, y = y, X = x))
}

# Small fixtures: two groups in two dimensions with three gross outliers,
# and a two-regime regression on one covariate with three shifted responses.
plot_two_groups <- function() {
  set.seed(11)
  a <- cbind(rnorm(40, 0, 1), rnorm(40, 0, 0.6))
  b <- cbind(rnorm(40, 4, 0.8), rnorm(40, 3, 1.2))
  x <- rbind(a, b, c(12, -8), c(-9, 10), c(14, 12))
  colnames(x) <- c("width", "height")
  rownames(x) <- c(paste0("r", 1:80), "far1", "far2", "far3")
  x
}

plot_two_regimes <- function() {
  set.seed(12)
  x <- c(rnorm(40, 2, 0.5), rnorm(40, 5, 0.6))
  y <- c(1 + 2 * x[1:40], 12 - 0.5 * x[41:80]) + rnorm(80, 0, 0.4)
  y[c(5, 45, 70)] <- y[c(5, 45, 70)] + c(9, -8, 10)
  list(x = matrix(x, dimnames = list(NULL, "dose")),
       y = matrix(y, dimnames = list(NULL, "response")),
       z = plot_hard_z(rep(1:2, each = 40)))
}

# Records a base-graphics drawing as an SVG snapshot.  testthat only warns
# when a snapshot is new; on CI a missing snapshot is a failure instead, so
# that an uncommitted one never passes unseen.
expect_plot_snapshot <- function(title, draw) {
  testthat::skip_if_not_installed("vdiffr")
  stopifnot(grepl("^[a-z0-9]+(-[a-z0-9]+)*$", title))  # vdiffr keeps such names as they are
  file <- file.path(testthat::test_path("_snaps", "plots"), paste0(title, ".svg"))
  if (isTRUE(as.logical(Sys.getenv("CI"))) && !file.exists(file))
    return(testthat::fail(paste0("no committed snapshot ", basename(file),
                                 "; run the tests locally and commit tests/testthat/_snaps/")))
  vdiffr::expect_doppelganger(title, draw, cran = TRUE)
}
