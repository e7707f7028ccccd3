# Mixtures of (contaminated-normal) regressions from a formula: the search
# over components x covariate structures x contaminated parts, one ECM fit
# per cell through loopC, and the fit object of class c("tv_mixreg", "tv_fit").

tv_mixreg_contamination <- c("none", "x", "y", "both")

# The part of each row that is a bad point, from the flags of its
# covariates and of its responses: a factor of levels tv_mixreg_contamination.
tv_mixreg_outlier_part <- function(bad_x, bad_y)
  factor(ifelse(bad_x & bad_y, "both", ifelse(bad_x, "x", ifelse(bad_y, "y", "none"))),
         levels = tv_mixreg_contamination)

tv_mixreg <- function(formula, data, G = 1:5, covariates = c("modelled", "fixed"),
                      models, contamination = c("none", "x", "y", "both"),
                      labels = NULL, start, criterion = c("BIC", "ICL"), cores = 1L,
                      verbose = interactive(), control = tv_control(), na.action,
                      family = gaussian(), weights = NULL, prior = NULL,
                      missing = c("fail", "em", "omit")) {
  family <- tv_mixreg_family(family, sys.call())
  # Not given, `na.action` decides as it always has.
  holes <- if (!missing(missing)) tv_missing_mode(missing, sys.call())
  if (!missing(data) && inherits(data, "tv_partitions") && !is.null(holes) && holes != "fail")
    tv_fail(sys.call(), "`missing = \"", holes, "\"` is not available for partitioned data")
  if (!missing(data) && inherits(data, "tv_partitions") && family != "gaussian")
    tv_fail(sys.call(), "partitioned data are fitted with `family = gaussian()` only")
  if (!missing(data) && inherits(data, "tv_partitions"))
    return(tv_fit_partitioned_mixreg(
      formula = formula, data = data, G = G, covariates = covariates,
      models = if (!missing(models)) models, contamination = contamination,
      labels = labels, start = if (!missing(start)) start, criterion = criterion,
      cores = cores, verbose = verbose, control = control, weights = weights,
      prior = prior))
  call <- match.call()
  fcall <- sys.call()
  covariates <- tv_match_choice(covariates, c("modelled", "fixed"), "covariates", fcall)
  criterion <- tv_match_choice(criterion, c("BIC", "ICL"), "criterion", fcall)
  contamination <- if (missing(contamination)) "none"
                   else tv_match_choice(contamination, tv_mixreg_contamination,
                                        "contamination", fcall, several = TRUE)
  if (!inherits(control, "tv_control"))
    tv_fail(fcall, "`control` must be made by tv_control()")
  cores <- check_count(cores, "cores", call = fcall)
  verbose <- isTRUE(verbose)
  if (missing(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")

  des <- tv_mixreg_frame(formula, if (missing(data)) NULL else data, covariates,
                         na.action, fcall, holes)
  des$covariates <- covariates
  if (identical(holes, "em")) des <- tv_mixreg_missing_design(des, family, contamination,
                                                              fcall)
  if (family == "gaussian") {
    # The fits see the response less its offset; the fit object adds it back.
    if (!is.null(des$offset)) des$y <- des$y - des$offset
  } else {
    if (any(contamination != "none"))
      tv_fail(fcall, "contaminated parts are for normal errors: with `family = ", family,
              "()` use `contamination = \"none\"`")
    des[c("y", "trials")] <- tv_glm_response(des$y, family, fcall,
                                             paste0("the response `", des$response, "`"))
    des$family <- family
  }
  des <- tv_mixreg_weighting(des, weights, prior, contamination, fcall)
  # The rows with missing values in the order of their patterns, once the
  # response has lost its offset.
  if (isTRUE(des$holes)) des$holes <- tv_mixreg_holes(des$X, des$y)
  des$scale <- tv_mixreg_scale(tv_mixreg_filled(des))
  if (!is.null(des$weights)) des$scale <- des$scale * sum(des$weights) / nrow(des$y)
  n <- nrow(des$y); p <- ncol(des$X); q <- ncol(des$y)
  # Weighted rows count their weight in the criteria.
  n_eff <- if (is.null(des$weights)) n else sum(des$weights)
  if (covariates == "fixed" && any(contamination %in% c("x", "both")))
    tv_fail(fcall, "`contamination = \"x\"` or \"both\" needs modelled covariates ",
            "(`covariates = \"modelled\"`); with fixed covariates use \"none\" or \"y\"")
  if (!is.numeric(G) || !length(G) || anyNA(G) || any(G != round(G)) || any(G < 1))
    tv_fail(fcall, "`G` must be whole numbers of components, each at least 1")
  G <- sort(unique(as.integer(G)))
  if (any(G > n))
    tv_fail(fcall, "`G` must not exceed the number of observations (", n, ")")
  if (covariates == "modelled") {
    if (missing(models)) models <- if (p == 1L) c("EII", "VII") else tv_model_codes
    if (!is.character(models) || !length(models) || !all(models %in% tv_model_codes))
      tv_fail(fcall, "`models` must be covariance structure codes among ",
              paste0("\"", tv_model_codes, "\"", collapse = ", "))
    models <- unique(models)
  } else {
    models <- NA_character_
  }
  labels <- tv_mixreg_labels(labels, des, G, fcall)
  lab <- if (is.null(labels)) NULL else ifelse(is.na(labels), 0L, labels)
  if (!is.null(lab)) G <- G[G >= max(lab)]

  cells <- expand.grid(G = G, model = models, contamination = contamination,
                       stringsAsFactors = FALSE, KEEP.OUT.ATTRS = FALSE)
  cells <- cells[order(cells$G, match(cells$contamination, tv_mixreg_contamination)), ,
                 drop = FALSE]
  rownames(cells) <- NULL
  cells$df <- tv_mixreg_df(cells$G, p, q, covariates, cells$model, cells$contamination,
                           dispersion = family == "gaussian")

  if (all(cells$df >= n_eff) && is.null(des$prior))
    tv_fail(fcall, "the data have fewer rows (", n, ") than the parameters of the smallest ",
            "model searched (", min(cells$df), "): lower `G`, use fewer covariates or ",
            "`covariates = \"fixed\"`")
  # With missing values the starts see them replaced by their columns' means.
  starts <- tv_mixreg_starts(tv_mixreg_filled(des), G, if (missing(start)) NULL else start,
                             models, lab, control, fcall, cores)
  # GLM cells stop at the search's tolerance, and those that can still
  # matter continue to the final one.
  final <- control
  if (family != "gaussian") control$rel_tol <- max(control$search_tol, control$rel_tol)

  # Normal cells first; each contaminated cell starts from the posteriors of
  # the normal fit of its G and structure.
  normal <- cells$contamination == "none"
  first <- unique(cells[, c("G", "model")])
  first$contamination <- "none"
  first$df <- tv_mixreg_df(first$G, p, q, covariates, first$model, "none",
                           dispersion = family == "gaussian")
  # They stop at the search's tolerance; those that can still change the
  # selection then continue to the final one.
  # A cell that breaks down from its start tries the k-means start instead.
  # (GLM mixtures run to the final tolerance at once.)
  coarse <- if (family == "gaussian") tv_mixreg_coarse(control) else control
  fit1 <- tv_search_map(first, function(i, cell) {
    st <- starts[[as.character(cell$G)]]
    r <- tv_mixreg_cell(des, cell, st, lab, coarse)
    if (r$status %in% c("singular", "non-finite log-likelihood") && !is.null(st$kmeans)) {
      again <- tv_mixreg_cell(des, cell, list(z = st$kmeans, loglik = st$loglik), lab, coarse)
      spent <- (again$iterations %||% 0L) + (r$iterations %||% 0L)
      if (identical(again$status, "converged")) r <- again
      if (!is.null(r$iterations)) r$iterations <- spent
    }
    r
  }, tv_search_streams(nrow(first)), cores = cores, verbose = verbose && all(normal))
  if (is.null(lab)) fit1 <- tv_mixreg_split_refits(des, first, fit1, lab, coarse)
  # The short runs of each G's start count with the cell of the structure
  # they ran with.
  for (st in starts) {
    i <- which(first$G == ncol(st$z) &
                 (first$model %in% st$model | (is.na(first$model) & covariates == "fixed")))
    if (length(st$iterations) && length(i) && !is.null(fit1[[i[1L]]]$iterations))
      fit1[[i[1L]]]$iterations <- fit1[[i[1L]]]$iterations + st$iterations
  }
  ll1 <- vapply(fit1, function(r) if (is.numeric(r$loglik)) r$loglik[1L] else NA_real_, 0)
  size <- max(n, stats::median(abs(ll1[is.finite(ll1)])), na.rm = TRUE)
  if (family == "gaussian")
    fit1 <- tv_mixreg_refine(des, first, fit1, seq_len(nrow(first)), lab, control, criterion,
                             size, cores)
  results <- vector("list", nrow(cells))
  key <- function(d) paste(d$G, d$model, d$contamination)
  results[normal] <- fit1[match(key(cells[normal, ]), key(first))]
  if (any(!normal)) {
    from <- match(paste(cells$G, cells$model), paste(first$G, first$model))
    cont <- which(!normal)
    results[cont] <- tv_search_map(cells[cont, , drop = FALSE], function(i, cell)
      tv_mixreg_cn_cell(des, cell, fit1[[from[cont[i]]]],
                        starts[[as.character(cell$G)]], lab, control, contamination),
      tv_search_streams(length(cont)), cores = cores, verbose = verbose)
  }
  results <- lapply(results, tv_search_scores, n = n_eff)
  if (family != "gaussian")
    results <- tv_glm_refine(des, cells, results, lab, final, control, criterion)
  control <- final
  search <- tv_search_table(cells, results)
  best <- tv_search_select(search, criterion, call = fcall, results = results)
  tv_search_warn(search, best)
  tv_mixreg_object(des, cells[best, ], results[[best]], search, results, lab, labels,
                   criterion, control, call)
}

# One choice (or several) among `choices`, partial matching as match.arg.
tv_match_choice <- function(value, choices, name, call, several = FALSE) {
  if (!several && identical(value, choices)) return(choices[1L])
  if (!is.character(value) || !length(value) || (!several && length(value) != 1L))
    tv_fail(call, "`", name, "` must be ", if (several) "one or more of " else "one of ",
            paste0("\"", choices, "\"", collapse = ", "))
  i <- pmatch(value, choices, duplicates.ok = TRUE)
  if (anyNA(i))
    tv_fail(call, "`", name, "` must be ", if (several) "one or more of " else "one of ",
            paste0("\"", choices, "\"", collapse = ", "), ", not \"", value[is.na(i)][1L], "\"")
  unique(choices[i])
}

# Known components: a factor or whole numbers with NA for unknown rows, one
# per row of `data`, under tv_cluster()'s rules and messages (classes 1..K
# without gaps, or a factor's levels in order, each with an observation).
# Rows dropped for missing values are dropped here too.  Returns NULL, or
# the components of the rows (NA for unknown ones) with the attribute
# "levels".
tv_mixreg_labels <- function(labels, des, G, call) {
  if (is.null(labels)) return(NULL)
  omitted <- des$na.action
  n_all <- nrow(des$y) + length(omitted)
  if (length(labels) != n_all)
    tv_fail(call, "`labels` must have one entry per row of `data` (", n_all, "), not ",
            length(labels))
  lab <- tv_cluster_labels(labels, n_all, call)
  codes <- lab$codes
  if (length(omitted)) {
    codes <- codes[-as.integer(omitted)]
    lost <- setdiff(seq_len(lab$K), codes)
    if (length(lost))
      tv_fail(call, "`labels` class", if (length(lost) > 1L) "es", " ",
              paste0("\"", lab$levels[lost], "\"", collapse = ", "),
              " label", if (length(lost) == 1L) "s", " only rows removed for missing values")
  }
  if (max(G) < lab$K)
    tv_fail(call, "`labels` has ", lab$K, " classes but `G` is at most ", max(G),
            "; give G of at least ", lab$K)
  out <- ifelse(codes > 0L, codes, NA_integer_)
  attr(out, "levels") <- lab$levels
  out
}

# The names of a fit's components: the classes of its labels first (in the
# order of their levels), then the numbers of the other components.
tv_mixreg_component_names <- function(G, levels = NULL) {
  if (is.null(levels)) return(as.character(seq_len(G)))
  make.unique(c(levels, as.character(seq_len(G))[-seq_along(levels)]))
}

# Degrees of freedom of a regression mixture with G components, p covariates
# and q responses:
#   (G - 1) proportions + G q (p + 1) coefficients + G q (q + 1) / 2 error
#   covariances (none for Poisson and binomial responses, `dispersion`
#   FALSE), + G p means and the structure's covariance parameters when the
#   covariates are modelled, + 2 G (alpha and eta) per contaminated part.
# The contamination value of a cell once `part` ("x" or "y") is normal.
tv_without_part <- function(contamination, part) {
  x <- contamination %in% c("x", "both") && part != "x"
  y <- contamination %in% c("y", "both") && part != "y"
  if (x && y) "both" else if (x) "x" else if (y) "y" else "none"
}

tv_mixreg_df <- function(G, p, q, covariates, model, contamination, dispersion = TRUE) {
  n <- max(length(G), length(model), length(contamination))
  G <- rep_len(G, n); model <- rep_len(model, n)
  contamination <- rep_len(contamination, n)
  df <- (G - 1) + G * q * (p + 1) + if (dispersion) G * q * (q + 1) / 2 else 0
  if (covariates == "modelled")
    df <- df + G * p + tv_covariance_df(model, p, G)
  df + 2 * G * ((contamination %in% c("x", "both")) + (contamination %in% c("y", "both")))
}

# The one ECM fit of a cell through loopC, from the start `st` (a list with
# memberships z), stopping at control$rel_tol times the search's scale
# (tv_mixreg_scale).  Rows with known components keep indicator
# memberships: loopC then runs one iteration at a time and the labelled
# rows are reset between them.
#
# A component of a contaminated part whose inflation falls to its bound
# (1.01) has no bad points to speak of: the cell is refitted with that
# component of that part normal (alpha held at 1, v = 1), and its alpha and
# eta are not counted in df.  A part whose every component is at the bound
# is not contaminated: when the search (`searched`, its contamination values)
# has the cell with that part normal, the cell is left with the status "eta
# at bound" and that other cell is the one to compare; otherwise the part is
# made normal like its components.  Without that cell, components whose
# proportion of good points stays at its lower bound are made normal too
# (after the first refit), so that a search of contaminated cells alone on
# clean data falls back to normal parts instead of failing.
tv_mixreg_cell <- function(des, cell, st, lab, control, searched = character(0)) {
  if (!is.null(des$holes)) return(tv_mixreg_hole_cell(des, cell, st, lab, control))
  if (!is.null(des$family) ||
      ((!is.null(des$weights) || !is.null(des$prior)) && cell$contamination == "none"))
    return(tv_glm_cell(des, cell, st, lab, control))
  # Normal cells with other promising starts (st$others) keep the best fit.
  if (length(st$others) && cell$contamination == "none") {
    best <- NULL
    spent <- 0L
    for (z in c(list(st$z), st$others)) {
      r <- tv_mixreg_cell(des, cell, list(z = z), lab, control, searched)
      spent <- spent + (r$iterations %||% 0L)
      if (is.null(best) || tv_mixreg_better(r, best)) best <- r
    }
    if (!is.null(best$iterations)) best$iterations <- spent
    return(best)
  }
  n <- nrow(des$y)
  # Weighted rows count their weight.
  n_eff <- if (is.null(des$weights)) n else sum(des$weights)
  # The prior regularises every covariance: no cell has too many parameters.
  if (cell$df >= n_eff && is.null(des$prior))
    return(list(status = "too many parameters", df = cell$df))
  modelled <- des$covariates == "modelled"
  cx <- tv_contamination(cell$contamination)[["x"]]
  cy <- tv_contamination(cell$contamination)[["y"]]
  G <- cell$G
  eps <- control$rel_tol * (des$scale %||% tv_mixreg_scale(des))
  a0 <- control$alpha_start; e0 <- control$eta_start
  # The prior on the covariates' distribution and on the error covariances.
  px0 <- if (modelled) des$prior
  py0 <- if (!is.null(des$prior)) tv_mixreg_prior_y(des, G)
  state <- list(z = st$z, alpha_x = a0, eta_x = st$eta_x %||% e0, v_x = st$v_x %||% a0,
                alpha_y = a0, eta_y = st$eta_y %||% e0, v_y = st$v_y %||% a0)
  normal <- list(x = rep(FALSE, G), y = rep(FALSE, G))
  # Starting values of a part with the components `held` normal.
  part <- function(alpha, eta, v, held) {
    if (!any(held)) return(list(alpha = alpha %||% a0, eta = eta %||% e0, v = v %||% a0,
                                lower = control$alpha_lower))
    v <- matrix(as.double(v %||% a0), n, G)
    v[, held] <- 1
    list(alpha = ifelse(held, 1, pmax(rep_len(alpha %||% a0, G), control$alpha_lower)),
         eta = ifelse(held, tv_eta_floor, pmax(rep_len(eta %||% e0, G), tv_eta_floor)), v = v,
         lower = ifelse(held, 1, control$alpha_lower))
  }
  one <- function(state, itmax) {
    px <- part(state$alpha_x, state$eta_x, state$v_x, normal$x)
    py <- part(state$alpha_y, state$eta_y, state$v_y, normal$y)
    tv_cn_fit(des$X, des$y, z = state$z, model = if (modelled) cell$model else "VVV",
              model_x = modelled, contaminate_x = cx, contaminate_y = cy,
              alpha_x = px$alpha, eta_x = px$eta, v_x = px$v, lower_x = px$lower,
              alpha_y = py$alpha, eta_y = py$eta, v_y = py$v, lower_y = py$lower,
              itmax = itmax, eps = eps, tol = control$inner_tol,
              maxit = control$inner_maxit, quiet = TRUE, weights = des$weights, prior = px0,
              prior_y = py0)
  }
  labelled <- if (!is.null(lab)) which(lab > 0L) else integer(0)
  run <- function(state) {
    if (!length(labelled) || G == 1L) return(one(state, control$itmax))
    hist <- c(0, 0, 0)
    iterations <- 0L
    repeat {
      r <- one(state, 1L)
      iterations <- iterations + 1L
      r$z[labelled, ] <- 0
      r$z[cbind(labelled, lab[labelled])] <- 1
      state <- r
      hist <- c(r$loglik, hist[1:2])
      if (iterations >= control$itmax || tv_aitken_stop(hist, iterations, eps)) break
    }
    r$iterations <- iterations
    r
  }
  r <- run(state)
  at_floor <- function(e, held) !is.null(e) & !held & is.finite(e) & tv_at_eta_floor(e)
  at_lower <- function(a, held)
    !is.null(a) & !held & is.finite(a) & tv_at_bound(a, control$alpha_lower)
  # Without the cell that has a part normal in the search, a part whose
  # components stay at a bound falls back to normal components there.
  alone_x <- !(tv_without_part(cell$contamination, "x") %in% searched)
  alone_y <- !(tv_without_part(cell$contamination, "y") %in% searched)
  for (round in 1:3) {
    bx <- if (cx) at_floor(r$eta_x, normal$x) else rep(FALSE, G)
    by <- if (cy) at_floor(r$eta_y, normal$y) else rep(FALSE, G)
    # A whole part at the bound is left as it is where the search compares
    # the cell without that part.
    if (all(bx | normal$x) && !alone_x) bx[] <- FALSE
    if (all(by | normal$y) && !alone_y) by[] <- FALSE
    if (round > 1L || !any(bx | by)) {
      if (cx && alone_x) bx <- bx | at_lower(r$alpha_x, normal$x)
      if (cy && alone_y) by <- by | at_lower(r$alpha_y, normal$y)
    }
    if (!(any(bx) || any(by)) || !is.finite(r$loglik)) break
    normal$x <- normal$x | bx; normal$y <- normal$y | by
    first <- r$iterations
    r <- run(r)
    r$iterations <- r$iterations + first
  }
  df <- cell$df - 2 * (sum(normal$x) + sum(normal$y))
  par <- list(pro = r$pro,
              mean = if (modelled) t(r$mean), sigma = if (modelled) r$sigma,
              coefficients = r$coefficients, sigma_y = r$sigma_y,
              alpha_x = r$alpha_x, eta_x = r$eta_x, alpha_y = r$alpha_y, eta_y = r$eta_y)
  status <- tv_mixreg_status(r, par, des, control, n_eff, normal)
  bic <- tv_bic(r$loglik, df, n_eff)
  list(status = status, loglik = r$loglik, df = df, iterations = r$iterations,
       converged = status == "converged", parameters = par, bic = bic,
       icl = bic + tv_entropy_term(r$z, w = des$weights), normal = normal)
}

# A contaminated cell, fitted from each of: the posteriors of the normal fit
# of its G and structure (`base`), the shared start of its G, that start's
# k-means memberships and k-means without the gross outliers; the best log-likelihood among the cleanly
# converged fits is kept (a normal fit spoilt by gross outliers is a poor
# start for the robust one).
tv_mixreg_cn_cell <- function(des, cell, base, st, lab, control, searched) {
  cx <- tv_contamination(cell$contamination)[["x"]]
  cy <- tv_contamination(cell$contamination)[["y"]]
  zs <- list(st$z, st$kmeans,
             if (cell$G > 1L) tv_impose_labels(tv_trimmed_kmeans(des, cell$G, control), lab))
  if (!is.null(base$parameters)) {
    tm <- tv_mixreg_terms(base$parameters, des$X, des$y)
    zs <- c(list(tv_mixreg_posterior(base$parameters$pro, tm$logx + tm$logy, lab)$z), zs)
  }
  zs <- unique(zs[!vapply(zs, is.null, logical(1))])
  best <- NULL
  spent <- 0L
  for (z in zs) {
    r <- tv_mixreg_cell(des, cell, c(list(z = z, loglik = base$loglik %||% st$loglik),
                                     tv_mixreg_cn_start(des, z, cx, cy, control)),
                        lab, control, searched)
    spent <- spent + (r$iterations %||% 0L)
    if (is.null(best) || tv_mixreg_better(r, best)) best <- r
  }
  if (!is.null(best$iterations)) best$iterations <- spent
  if (identical(best$status, "converged")) best$tolerance <- control$rel_tol
  best
}

# TRUE when fit r beats fit best: cleanly converged first, then the larger
# finite log-likelihood.
tv_mixreg_better <- function(r, best) {
  if (!is.finite(r$loglik %||% NA)) return(!is.finite(best$loglik %||% NA) && FALSE)
  if (!is.finite(best$loglik %||% NA)) return(TRUE)
  (r$status == "converged" && best$status != "converged") ||
    ((r$status == "converged") == (best$status == "converged") && r$loglik > best$loglik)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The design of a fit as its cells saw it: the response less its offset.
tv_mixreg_design <- function(fit) {
  des <- fit[c("X", "y", "terms", "xlevels", "contrasts", "na.action", "covariates",
               "offset", "aliased", "design", "trials")]
  if (anyNA(des$X) || anyNA(des$y)) des$holes <- tv_mixreg_holes(des$X, des$y)
  if (!identical(fit$family %||% "gaussian", "gaussian")) des$family <- fit$family
  else if (!is.null(fit$offset)) des$y <- des$y - fit$offset
  des
}

# The engine's stopping test (tv_aitken) for fits run one iteration at a
# time, on the three latest log-likelihoods h (newest first, after
# iteration j).
tv_aitken_stop <- function(h, j, eps) tv_aitken(j, h[2:3], h[1L], eps)$converged

# The scale of the stopping tolerance, as tv_cluster() sets its own: the size
# of the log-likelihood of one component (one normal regression, with the
# covariates' normal distribution when they are modelled), at least n.
tv_mixreg_scale <- function(des) {
  n <- nrow(des$y)
  r <- stats::lm.fit(cbind(rep(1, n), des$X), des$y)$residuals
  u <- cbind(if (des$covariates == "modelled") scale(des$X, scale = FALSE), r)
  tv_loglik_scale(u)
}

# What became of a fit: non-finite log-likelihood; singular (a covariance
# or coefficient not finite, a covariance that collapsed against the data's
# own spread, a component left with fewer rows than its regression has
# coefficients); contamination parameters at their bounds; the iteration cap.
tv_mixreg_status <- function(r, par, des, control, n,
                             normal = list(x = FALSE, y = FALSE)) {
  if (!is.finite(r$loglik)) return("non-finite log-likelihood")
  finite <- vapply(par, function(v) is.null(v) || all(is.finite(v)), logical(1))
  if (!all(finite)) return("singular")
  if (any(par$pro * n < ncol(des$X) + 1)) return("singular")
  if (tv_collapsed(par$sigma_y, des$y)) return("singular")
  if (!is.null(par$sigma) && tv_collapsed(par$sigma, des$X)) return("singular")
  # Components held normal sit at their bounds by construction.
  at_lower <- function(a, held)
    !is.null(a) && any(!held & tv_at_bound(a, control$alpha_lower))
  at_eta <- function(e, held) !is.null(e) && any(!held & tv_at_eta_floor(e))
  if (at_lower(par$alpha_x, normal$x) || at_lower(par$alpha_y, normal$y))
    return("alpha at bound")
  if (at_eta(par$eta_x, normal$x) || at_eta(par$eta_y, normal$y)) return("eta at bound")
  if (r$iterations >= control$itmax) return("iteration limit")
  "converged"
}

# TRUE when a covariance of S (d x d x G) has collapsed against the data's
# own spread: an eigenvalue at most 1e-10 of the largest variance.
tv_collapsed <- function(S, data) {
  ref <- max(apply(data, 2L, stats::var), .Machine$double.xmin)
  any(apply(S, 3L, function(s) {
    e <- eigen(s, symmetric = TRUE, only.values = TRUE)$values
    min(e) <= 1e-10 * ref
  }))
}

# The fit of the selected cell as a c("tv_mixreg", "tv_fit") object: the
# posteriors, good-point probabilities and fitted values rebuilt from the
# cell's parameters by one E-step.  `des$y` is the response less its offset
# (when the formula has one); the object keeps the response itself, and
# fitted values with the offset.
tv_mixreg_object <- function(des, cell, res, search, results, lab, labels,
                             criterion, control, call) {
  par <- res$parameters
  X <- des$X; y <- des$y
  n <- nrow(y); p <- ncol(X); q <- ncol(y); G <- cell$G
  comp <- as.character(seq_len(G))
  glm <- !is.null(des$family)
  # Normal errors: the cells saw y less the offset; a GLM takes it in its
  # linear predictor.
  offset <- if (glm) 0 else des$offset %||% 0
  dimnames(par$coefficients) <- list(c("(Intercept)", colnames(X)), colnames(y), comp)
  if (!glm) dimnames(par$sigma_y) <- list(colnames(y), colnames(y), comp)
  if (!is.null(par$mean)) {
    dimnames(par$mean) <- list(colnames(X), comp)
    dimnames(par$sigma) <- list(colnames(X), colnames(X), comp)
  }
  tm <- tv_mixreg_terms(par, X, y, has_y = if (!is.null(des$holes)) stats::complete.cases(y),
                        offset = des$offset, trials = des$trials)
  z <- if (!is.null(des$holes)) tv_mixreg_hole_posterior(des, par, lab)$z
       else tv_mixreg_posterior(par$pro, tm$logx + tm$logy, lab)$z
  # Rows with a missing covariate: each component's fitted value from the
  # covariates observed.
  short <- if (!is.null(des$holes)) which(!stats::complete.cases(X)) else integer(0)
  if (length(short))
    tm$fitted[short, , ] <- tv_mixreg_hole_fitted(par, X[short, , drop = FALSE], q)
  cls <- max.col(z, ties.method = "first")
  at_map <- function(v) if (is.null(v)) rep(1, n) else v[cbind(seq_len(n), cls)]
  bad_x <- at_map(tm$v_x) < control$threshold
  bad_y <- at_map(tm$v_y) < control$threshold
  outlier <- tv_mixreg_outlier_part(bad_x, bad_y)
  v <- if (!is.null(tm$v_x) && !is.null(tm$v_y)) tm$v_x * tm$v_y else tm$v_x %||% tm$v_y
  fitted <- tm$fitted + offset
  dimnames(fitted) <- list(NULL, colnames(y), comp)
  df <- res$df
  n_eff <- if (is.null(des$weights)) n else sum(des$weights)
  bic <- tv_bic(res$loglik, df, n_eff)
  fields <- list(
    call = call, data = X, n = n, d = p, G = G, model = cell$model,
    contamination = cell$contamination, criterion = criterion,
    loglik = res$loglik, df = df, bic = bic,
    icl = bic + tv_entropy_term(z, w = des$weights),
    z = z, classification = cls, uncertainty = 1 - apply(z, 1L, max),
    parameters = par, v = v, outlier = outlier,
    converged = res$status == "converged", iterations = res$iterations,
    status = res$status,
    labels = if (!is.null(lab)) ifelse(lab > 0L, lab, NA_integer_),
    search = search, cells = lapply(results, function(r) r$parameters),
    control = control,
    coefficients = par$coefficients, sigma_y = par$sigma_y,
    alpha_x = par$alpha_x, eta_x = par$eta_x, alpha_y = par$alpha_y, eta_y = par$eta_y,
    v_x = tm$v_x, v_y = tm$v_y, fitted = fitted, terms = des$terms,
    xlevels = des$xlevels, contrasts = des$contrasts, na.action = des$na.action,
    covariates = des$covariates, p = p, q = q, y = y + offset, X = X,
    offset = des$offset, aliased = des$aliased, design = des$design,
    family = des$family %||% "gaussian", trials = des$trials,
    label_levels = attr(labels, "levels"), weights = des$weights, prior = des$prior,
    missing = des$missing)
  new_tv_mixreg(fields)
}
