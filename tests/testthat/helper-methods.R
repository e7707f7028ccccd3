# Fits of known make-up for the methods' tests: every cell of a small grid
# fitted by tv_em / tv_cn_fit from one k-means start per G, assembled into
# the fit object with new_tv_cluster().

# One cell: parameters in the fit's layout (means d x G), the engine's z and
# v, log-likelihood and iteration count.
methods_cell <- function(x, G, model, contaminated, labels = NULL, itmax = 1000L) {
  n <- nrow(x)
  set.seed(G)
  cl <- stats::kmeans(x, G, nstart = 5)$cluster
  known <- if (is.null(labels)) integer(n) else ifelse(is.na(labels), 0L, as.integer(labels))
  cl[known > 0L] <- known[known > 0L]
  z0 <- hard_z(factor(cl, levels = seq_len(G)))
  d <- ncol(x)
  failed <- function(e) {   # a cell whose fit has no finite log-likelihood
    nan <- function(...) array(NaN, c(...))
    par <- list(pro = nan(G), mean = nan(d, G), sigma = nan(d, d, G),
                alpha = if (contaminated) nan(G), eta = if (contaminated) nan(G))
    list(z = nan(n, G), v = if (contaminated) nan(n, G), loglik = NaN,
         parameters = par, iterations = NA_integer_,
         df = tavolin:::tv_mixture_df(model, d, G, contaminated), status = "failed")
  }
  tryCatch(methods_cell_fit(x, G, model, contaminated, known, z0, itmax),
           tv_error_fit = failed)
}

methods_cell_fit <- function(x, G, model, contaminated, known, z0, itmax) {
  if (!contaminated) {
    f <- tv_em(x, z0, model, labels = known, itmax = itmax, eps = 1e-10, quiet = TRUE)
    par <- list(pro = f$pro, mean = t(f$mean), sigma = f$sigma, alpha = NULL, eta = NULL)
    out <- list(z = f$z, v = NULL, loglik = f$loglik)
  } else {
    f <- tv_cn_fit(x, z = z0, model = model, itmax = itmax, eps = 1e-10, quiet = TRUE)
    par <- list(pro = f$pro, mean = t(f$mean), sigma = f$sigma, alpha = f$alpha_x,
                eta = f$eta_x)
    out <- list(z = f$z, v = f$v_x, loglik = f$loglik_x)
  }
  dimnames(par$mean) <- list(colnames(x), NULL)
  dimnames(par$sigma) <- list(colnames(x), colnames(x), NULL)
  c(out, list(parameters = par, iterations = f$iterations,
              df = tavolin:::tv_mixture_df(model, ncol(x), G, contaminated),
              status = if (f$iterations < itmax) "converged" else "iteration limit"))
}

# A fit over G x models x contamination, the best cell by BIC (or the cell
# `pick`, a row number of the grid).  `unfitted` lists grid rows to leave
# out as if the search had not fitted them.
methods_fit <- function(x, G = 2:3, models = c("EEE", "VVV"), contamination = FALSE,
                        labels = NULL, pick = NULL, unfitted = integer()) {
  x <- as.matrix(x)
  n <- nrow(x); d <- ncol(x)
  grid <- expand.grid(G = as.integer(G), model = models, contamination = contamination,
                      stringsAsFactors = FALSE)
  fits <- lapply(seq_len(nrow(grid)), function(i)
    methods_cell(x, grid$G[i], grid$model[i], grid$contamination[i], labels))
  num <- function(f) vapply(fits, f, numeric(1))
  search <- data.frame(grid, loglik = num(function(f) f$loglik), df = num(function(f) f$df),
                       stringsAsFactors = FALSE)
  search$bic <- tavolin:::tv_bic(search$loglik, search$df, n)
  search$icl <- num(function(f) tavolin:::tv_icl(f$loglik, f$df, n, f$z))
  search$iterations <- as.integer(num(function(f) f$iterations))
  search$status <- vapply(fits, function(f) f$status, "")
  search$converged <- search$status == "converged"
  search$seconds <- 0
  search[unfitted, c("loglik", "bic", "icl")] <- NA
  search$status[unfitted] <- "too many parameters"
  search$converged[unfitted] <- FALSE
  cells <- lapply(fits, function(f) f$parameters)
  cells[unfitted] <- list(NULL)
  best <- if (is.null(pick)) which.min(search$bic) else pick
  f <- fits[[best]]
  # The fit's memberships are the posteriors at its parameters, labelled rows
  # set to their classes (the engine's own z may be smoothed).
  if (!is.null(labels)) {
    known <- which(!is.na(labels))
    f$z[known, ] <- 0
    f$z[cbind(known, labels[known])] <- 1
  }
  cl <- max.col(f$z, ties.method = "first")
  v <- f$v
  tavolin:::new_tv_cluster(list(
    call = match.call(), data = x, n = n, d = d, G = grid$G[best],
    model = grid$model[best], contamination = grid$contamination[best],
    criterion = "BIC", loglik = f$loglik, df = f$df, bic = search$bic[best],
    icl = search$icl[best], z = f$z, classification = cl,
    uncertainty = 1 - f$z[cbind(seq_len(n), cl)], parameters = f$parameters, v = v,
    outlier = if (!is.null(v)) v[cbind(seq_len(n), cl)] < 0.5,
    converged = search$converged[best], iterations = f$iterations, status = f$status,
    labels = if (is.null(labels)) NULL else as.integer(labels),
    search = search, cells = cells, control = tv_control()))
}

# Iris with a few gross outliers appended (rows 151 onwards).
iris_with_outliers <- function() {
  x <- as.matrix(iris[, 1:4])
  s <- apply(x, 2, sd)
  far <- rbind(colMeans(x) + 15 * s, colMeans(x) - c(20, -20, 20, -20) * s,
               colMeans(x) + c(30, 0, -30, 0) * s)
  rownames(far) <- paste0("far", 1:3)
  rbind(x, far)
}

# The inverses of a d x d x G array's blocks.
solve_blocks <- function(s) array(apply(s, 3, solve), dim(s))
