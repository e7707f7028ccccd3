# Fitted mixtures: the object model shared by every fitting function.
#
# A fit is a list of class c(<kind>, "tv_fit"), kind "tv_cluster" (mixtures of
# normal or contaminated-normal components for a data matrix) or "tv_mixreg"
# (mixtures of regressions).  A fit is local (its rows in the R session) or
# partitioned (its rows on the workers of tv_partitions(); field
# `partitions` set).  Fields of every fit:
#   call            the matched call of the fitting function
#   data            the n x d data matrix (column names kept); for tv_mixreg
#                   the covariates, the same matrix as X; NULL when partitioned
#   n, d, G         observations, variables (covariates for a regression
#                   mixture), components
#   model           covariance structure code of the (covariate) components
#   contamination   logical (tv_cluster) or "none"/"x"/"y"/"both" (tv_mixreg)
#   criterion       "BIC" or "ICL": the one the search minimised
#   loglik, df, bic, icl
#   z               n x G posterior memberships
#   classification  integer 1..G, the component of largest membership
#   uncertainty     1 - max_g z
#   parameters      list(pro (G), mean (d x G), sigma (d x d x G), ...): for
#                   tv_cluster alpha (G) and eta (G), NULL for normal
#                   components; for tv_mixreg mean and sigma NULL with fixed
#                   covariates, and coefficients ((d + 1) x q x G), sigma_y
#                   (q x q x G), alpha_x, eta_x, alpha_y, eta_y (G each, NULL
#                   for a part that is not contaminated).  A fit with a
#                   uniform background component also has noise (its
#                   proportion; pro then sums to 1 - noise) and volume (the
#                   background's density is 1 / volume, on the data's scale)
#   v               n x G good-point probabilities (NULL without contamination)
#   outlier         the row is a bad point of its own component: logical n
#                   (tv_cluster; with a background component: the row is
#                   noise) or a factor n with levels "none", "x", "y", "both",
#                   the parts in which it is (tv_mixreg); NULL without
#                   contamination
#   noise           (only with a background component) numeric n: each row's
#                   posterior probability of the background; z then holds
#                   the Gaussian components' posteriors, which sum to
#                   1 - noise, and classification is 0 for the rows whose
#                   largest posterior is the background's
#   converged, iterations, status
#   labels          integer n with NA for unlabelled rows, or NULL
#   search          data frame, one row per cell of the search
#   cells           list parallel to search's rows: each cell's parameters
#                   (NULL where the cell was not fitted)
#   control         the tv_control() list used
# A partitioned fit keeps z, classification, uncertainty, v and outlier NULL
# unless the memberships were brought to the driver (they are written into
# the partitions instead), and has
#   partitions      the tv_partitions() object its rows live in
#   tolerance       the absolute tolerance of its log-likelihood
#   traffic         bytes and seconds of its exchanges with the workers
# tv_cluster, partitioned: columns (the variables clustered).
# tv_mixreg, every fit:
#   coefficients, sigma_y, alpha_x, eta_x, alpha_y, eta_y   the entries of
#                   `parameters` of those names, at the top level too (the
#                   documented fields users read); the same values
#   covariates      "modelled" or "fixed"
#   p, q            covariates (p = d) and responses
# tv_mixreg, local: v_x, v_y (n x G per part, NULL where not contaminated),
#   fitted (n x q x G), y, X (the design without its intercept), terms,
#   xlevels, contrasts, na.action, label_levels (what predict and the
#   bootstrap need to rebuild the design).
# tv_mixreg, partitioned: formula, response, regressors (column names),
#   loglik_x (the covariates' part of the log-likelihood).
# tv_cluster, optional:
#   weights, prior  the row weights and the tv_prior() used, when given
#   noise and the background fields, when a noise cell is selected (above)
#   missing         NULL when no value of the data was missing; else
#                   list(method ("em" or "omit"), values, rows, n): how many
#                   values and rows were missing among the n rows given

tv_fit_fields <- c("call", "data", "n", "d", "G", "model", "contamination",
                   "criterion", "loglik", "df", "bic", "icl", "z",
                   "classification", "uncertainty", "parameters", "v", "outlier",
                   "converged", "iterations", "status", "labels", "search",
                   "cells", "control")

# The further fields that every fit of a kind has (`all`) and those of its
# local and partitioned fits; the validator requires these, the others
# above are there where their source has them.
tv_fit_kind_fields <- list(
  tv_cluster = list(all = character(0), local = character(0),
                    partitioned = c("partitions", "tolerance", "traffic", "columns")),
  tv_mixreg = list(all = c("coefficients", "p", "q"),
                   local = c("y", "X", "fitted"),
                   partitioned = c("partitions", "tolerance", "traffic", "formula",
                                   "response", "regressors")))

# The entries of a regression fit's parameters that it has at the top level too.
tv_mixreg_aliases <- c("coefficients", "sigma_y", "alpha_x", "eta_x", "alpha_y", "eta_y")

tv_search_columns <- c("G", "model", "contamination", "loglik", "df", "bic",
                       "icl", "iterations", "converged", "status", "seconds")

# Every status a cell of a search can end with; only "converged" cells are
# selected while one exists.  "not pursued": a cell whose first iterations
# showed that it could not beat the best of the cells already fitted, left
# where those iterations ended.
tv_statuses <- c("converged", "iteration limit", "singular",
                 "non-finite log-likelihood", "alpha at bound", "eta at bound",
                 "too many parameters", "not pursued", "failed")

# Statuses of fits that are estimates all the same: the iteration cap
# reached, or a parameter held at its bound (a constrained estimate).  When
# no cell of a search is clean, the best of these is returned with its
# status and a warning.
tv_fallback_statuses <- c("iteration limit", "alpha at bound", "eta at bound")

new_tv_fit <- function(fields, kind) {
  stopifnot(is.list(fields), is.character(kind), length(kind) == 1L)
  structure(fields, class = c(kind, "tv_fit"))
}

new_tv_cluster <- function(fields) validate_tv_fit(new_tv_fit(fields, "tv_cluster"))

new_tv_mixreg <- function(fields) validate_tv_fit(new_tv_fit(fields, "tv_mixreg"))

# Checks the invariants every method relies on; returns the fit.
validate_tv_fit <- function(x) {
  bad <- function(...) stop(simpleError(paste0("invalid tv_fit object: ", ...)))
  kind <- tv_fit_kind_fields[[class(x)[1L]]]
  if (is.null(kind)) bad("unknown kind ", class(x)[1L])
  where <- if (is.null(x$partitions)) "local" else "partitioned"
  missing_fields <- setdiff(c(tv_fit_fields, kind$all, kind[[where]]), names(x))
  if (length(missing_fields))
    bad("missing field(s) ", paste(missing_fields, collapse = ", "))
  n <- x$n; G <- x$G; d <- x$d
  if (!is.numeric(n) || length(n) != 1L || n < 1) bad("`n` must be a positive count")
  if (!is.numeric(G) || length(G) != 1L || G < 1) bad("`G` must be a positive count")
  if (!is.null(x$z) && !identical(dim(x$z), c(as.integer(n), as.integer(G))))
    bad("`z` must be ", n, " x ", G)
  if (!is.null(x$classification) && length(x$classification) != n)
    bad("`classification` must have ", n, " entries")
  cl <- x$classification
  if (!is.null(cl) && length(cl) && any(!is.na(cl) & (cl < 0 | cl > G)))
    bad("`classification` must be in 0..", G)
  p <- x$parameters
  if (!is.list(p) || is.null(p$pro) || length(p$pro) != G)
    bad("`parameters$pro` must have ", G, " entries")
  if (!is.null(p$mean) && !identical(dim(p$mean), c(as.integer(d), as.integer(G))))
    bad("`parameters$mean` must be d x G")
  if (!is.null(p$sigma) &&
      !identical(dim(p$sigma), c(as.integer(d), as.integer(d), as.integer(G))))
    bad("`parameters$sigma` must be d x d x G")
  if (!is.null(x$v) && !identical(dim(x$v), dim(x$z))) bad("`v` must be n x G")
  if (!is.null(x$outlier) && length(x$outlier) != n) bad("`outlier` must have n entries")
  if (inherits(x, "tv_mixreg")) {
    if (!is.null(x$outlier) &&
        !(is.factor(x$outlier) && identical(levels(x$outlier), c("none", "x", "y", "both"))))
      bad("`outlier` must be a factor with levels none, x, y, both")
    if (!isTRUE(x$p == x$d)) bad("`p` and `d` must be the same count")
    for (a in tv_mixreg_aliases)
      if (!is.null(x[[a]]) && !is.null(p[[a]]) && !identical(x[[a]], p[[a]]))
        bad("`", a, "` must be `parameters$", a, "`")
  } else if (!is.null(x$outlier) && !is.logical(x$outlier)) {
    bad("`outlier` must be logical")
  }
  if (!is.null(p$noise)) {
    if (!is.numeric(p$noise) || length(p$noise) != 1L || !(p$noise >= 0 && p$noise <= 1))
      bad("`parameters$noise` must be a proportion in [0, 1]")
    if (!is.numeric(p$volume) || length(p$volume) != 1L || !(p$volume > 0))
      bad("`parameters$volume` must be a positive volume")
    if (!is.null(x$noise) && length(x$noise) != n) bad("`noise` must have n entries")
  }
  if (!(x$criterion %in% c("BIC", "ICL"))) bad("`criterion` must be \"BIC\" or \"ICL\"")
  if (!is.data.frame(x$search) || !all(tv_search_columns %in% names(x$search)))
    bad("`search` must be a data frame with columns ",
        paste(tv_search_columns, collapse = ", "))
  if (!is.list(x$cells) || length(x$cells) != nrow(x$search))
    bad("`cells` must be a list with one entry per row of `search`")
  x
}

# BIC = -2 loglik + df log n and ICL = BIC - 2 sum_i log z_{i, MAP(i)};
# smaller is better for both.
tv_bic <- function(loglik, df, n) -2 * loglik + df * log(n)

tv_icl <- function(loglik, df, n, z) tv_bic(loglik, df, n) + tv_entropy_term(z)

# Degrees of freedom of a mixture of G components in d dimensions: means,
# proportions, covariance parameters, plus alpha and eta per component of a
# contaminated part (`held` counts values held fixed rather than estimated).
tv_mixture_df <- function(model, d, G, contaminated = FALSE, held = 0) {
  G * d + (G - 1) + tv_covariance_df(model, d, G) +
    if (contaminated) 2 * G - held else 0
}
