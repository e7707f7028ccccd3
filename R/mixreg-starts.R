# Starting memberships of the regression mixtures: one start per number of
# components, shared by every structure and contaminated part of that G.
#   "em"      short ECM runs (control$em_iterations each) from a k-means start
#             and control$em_starts random starts; the best log-likelihood's
#             memberships start the full fits
#   "kmeans"  k-means (control$kmeans_starts seeded runs) on the standardised
#             covariates and responses together
#   "random"  random soft memberships (tv_random_z, so it follows set.seed)
#   a classification (one whole number or factor level per row) or an n x G
#   membership matrix, for a single G.
# Rows of known component start as indicator rows.

tv_mixreg_starts <- function(des, Gs, start, models, lab, control, call) {
  n <- nrow(des$y)
  if (is.null(start)) start <- "em"
  if (is.character(start) && length(start) == 1L && is.null(dim(start))) {
    how <- tv_match_choice(start, c("em", "kmeans", "random"), "start", call)
    out <- lapply(Gs, function(G) tv_mixreg_start(des, G, how, models, lab, control))
    return(stats::setNames(out, Gs))
  }
  omitted <- des$na.action
  if (is.data.frame(start)) start <- as.matrix(start)
  if (is.matrix(start)) {
    if (nrow(start) == n + length(omitted) && length(omitted))
      start <- start[-as.integer(omitted), , drop = FALSE]
    if (!is.numeric(start) || nrow(start) != n || !all_finite(start) || min(start) < 0)
      tv_fail(call, "`start` as a matrix must hold non-negative memberships, one row per observation (", n, ")")
    z <- start / pmax(rowSums(start), .Machine$double.xmin)
  } else {
    if (length(start) == n + length(omitted) && length(omitted))
      start <- start[-as.integer(omitted)]
    if (length(start) != n || anyNA(start))
      tv_fail(call, "`start` must be \"em\", \"kmeans\", \"random\", a classification with one ",
              "entry per observation (", n, ") or an n x G membership matrix")
    f <- factor(start)
    z <- matrix(0, n, nlevels(f))
    z[cbind(seq_len(n), as.integer(f))] <- 1
  }
  if (length(Gs) != 1L || ncol(z) != Gs)
    tv_fail(call, "a classification or membership matrix in `start` has ", ncol(z),
            " components: give `G = ", ncol(z), "`")
  stats::setNames(list(list(z = tv_impose_labels(z, lab), loglik = NA_real_)), Gs)
}

tv_impose_labels <- function(z, lab) {
  if (is.null(lab)) return(z)
  k <- which(lab > 0L)
  if (!length(k)) return(z)
  z[k, ] <- 0
  z[cbind(k, lab[k])] <- 1
  z
}

tv_mixreg_start <- function(des, G, how, models, lab, control) {
  n <- nrow(des$y)
  if (G == 1L) return(list(z = matrix(1, n, 1L), loglik = NA_real_))
  km <- function() {
    u <- cbind(des$X, des$y)
    s <- apply(u, 2L, stats::sd)
    u <- sweep(u, 2L, ifelse(s > 0, s, 1), "/")
    cl <- tryCatch(stats::kmeans(u, G, nstart = control$kmeans_starts,
                                 iter.max = 50L)$cluster,
                   error = function(e) NULL, warning = function(w) NULL)
    if (is.null(cl)) return(tv_random_z(n, G, quiet = TRUE)$z)
    z <- matrix(0, n, G)
    z[cbind(seq_len(n), cl)] <- 1
    z
  }
  if (how == "kmeans") return(list(z = tv_impose_labels(km(), lab), loglik = NA_real_))
  if (how == "random")
    return(list(z = tv_impose_labels(tv_random_z(n, G, quiet = TRUE)$z, lab), loglik = NA_real_))
  # Short runs with the most general of the structures searched.
  modelled <- des$covariates == "modelled"
  model <- if (modelled) models[which.max(tv_covariance_df(models, ncol(des$X), G))] else "VVV"
  candidates <- c(list(km()), replicate(control$em_starts, tv_random_z(n, G, quiet = TRUE)$z,
                                        simplify = FALSE))
  best <- list(z = candidates[[1L]], loglik = -Inf)
  for (z in candidates) {
    r <- tryCatch(tv_cn_fit(des$X, des$y, z = tv_impose_labels(z, lab), model = model,
                            model_x = modelled, contaminate_x = FALSE,
                            contaminate_y = FALSE, itmax = control$em_iterations,
                            eps = 0, tol = control$inner_tol,
                            maxit = control$inner_maxit, quiet = TRUE),
                  error = function(e) NULL)
    if (!is.null(r) && is.finite(r$loglik) && r$loglik > best$loglik &&
        all(is.finite(r$z)) && min(colSums(r$z)) > ncol(des$X) + 1)
      best <- list(z = r$z, loglik = r$loglik)
  }
  best$z <- tv_impose_labels(best$z, lab)
  if (!is.finite(best$loglik)) best$loglik <- NA_real_
  best
}
