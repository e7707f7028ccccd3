# The R functions over the host entries: each returns what its raw .C call
# returns, shaped for R, and bad input stops with a message before the entry
# runs.

api_data <- local({
  X <- as.matrix(iris[, 1:4]); sp <- iris$Species; G <- 3L
  mu <- t(sapply(levels(sp), function(s) colMeans(X[sp == s, ])))
  S <- lapply(levels(sp), function(s) cov(X[sp == s, ]))
  Fm <- as.matrix(faithful)
  list(X = X, n = nrow(X), d = ncol(X), G = G, z = hard_z(sp), mu = unname(mu),
       P = lapply(S, solve), Pflat = flat_blocks(lapply(S, solve)),
       pro = as.numeric(table(sp)) / nrow(X),
       Fm = Fm, zF = hard_z(Fm[, "eruptions"] > 3))
})

# .C with what it prints discarded.
quiet_c <- function(...) {
  out <- NULL
  utils::capture.output(out <- .C(..., PACKAGE = "tavolin"))
  out
}

test_that("every function returns its entry's outputs, shaped for R", {
  with(api_data, {
    n <- 150L; d <- 4L; nF <- nrow(Fm)
    yF <- Fm[, "waiting", drop = FALSE]; xF <- Fm[, "eruptions", drop = FALSE]
    Mi <- array(rep(mu, each = n), c(n, G, d))   # per-observation means
    Mi <- aperm(Mi, c(1, 3, 2)) + 0.1
    labels <- c(rep(1L, 5), integer(n - 5))
    vmat <- matrix(seq(0.5, 0.99, length.out = n * G), n, G)
    # Each case: the wrapper's result, the raw call, and for each output of
    # the wrapper (name = raw name) its expected dimensions (NULL: a vector).
    cases <- list(
      dnorm = list(
        api = tv_dnorm(as.data.frame(X), mu, P),
        raw = .C("dN", n, d, G, X, mu, Pflat, density = double(n * G), PACKAGE = "tavolin"),
        out = list(density = c(n, G))),
      mahalanobis = list(
        api = tv_mahalanobis(X, mu, array(Pflat, c(d, d, G)), component = 2),
        raw = .C("Rmala", 1L, n, d, X, G, mu, P[[2]], distance = double(n * G), 0L,
                 PACKAGE = "tavolin"),
        out = list(distance = NULL), part = list(distance = n + seq_len(n))),
      mahalanobis_fitted = list(
        api = tv_mahalanobis(X, Mi, P[[3]], component = 3),
        raw = .C("Rmala", 2L, n, d, X, G, Mi, P[[3]], distance = double(n * G), 1L,
                 PACKAGE = "tavolin"),
        out = list(distance = NULL), part = list(distance = 2 * n + seq_len(n))),
      mstep = list(
        api = tv_mstep(X, z, "VEV", tol = 1e-8, maxit = 50),
        raw = .C("mstepU", n, d, G, z, sigma = double(G * d * d), precision = double(G * d * d),
                 mean = double(G * d), 1e-8, 50L, X, "VEV", density = double(n * G),
                 PACKAGE = "tavolin"),
        out = list(mean = c(G, d), sigma = c(d, d, G), precision = c(d, d, G),
                   density = c(n, G))),
      em = list(
        api = tv_em(X, z, "EVE", labels = as.double(labels), itmax = 200, quiet = TRUE),
        raw = quiet_c("loopU", n, d, G, z = z, sigma = double(G * d * d),
                      precision = double(G * d * d), mean = double(G * d), 1e-14, 100000L, X,
                      labels, "EVE", 200L, 1e-8, pro = double(G), iterations = 0L,
                      loglik_monitored = 0, loglik = 0, classification = integer(n)),
        out = list(z = c(n, G), mean = c(G, d), sigma = c(d, d, G), precision = c(d, d, G),
                   pro = NULL, loglik = NULL, loglik_monitored = NULL, iterations = NULL,
                   classification = NULL)),
      em_classic = list(
        api = tv_em_classic(Fm, zF, "VVV", itmax = 500L),
        raw = .C("main_loop", nF, 2L, 2L, z = zF, sigma = double(8), precision = double(8),
                 mean = double(4), pro = double(2), 500L, 1e-8, 1e-14, 100000L, Fm, 0, "VVV",
                 trace = double(500), iterations = 0L, classification = integer(nF),
                 orientation = double(4), PACKAGE = "tavolin"),
        out = list(z = c(nF, 2L), mean = c(2L, 2L), sigma = c(2L, 2L, 2L),
                   precision = c(2L, 2L, 2L), pro = NULL, iterations = NULL,
                   classification = NULL, orientation = c(2L, 2L))),
      classify = list(
        api = tv_classify(X, mu, P, pro),
        raw = .C("RestepU", classification = integer(n), n, d, G, X, mu, Pflat, pro,
                 PACKAGE = "tavolin"),
        out = list(classification = NULL)),
      loglik = list(
        api = tv_loglik(X, mu, P, pro),
        raw = .C("RllikelihoodU", loglik = 0, n, d, G, X, mu, Pflat, pro, PACKAGE = "tavolin"),
        out = list(loglik = NULL)),
      dcn = list(
        api = tv_dcn(X, mu, Pflat, eta = c(2, 3, 4), alpha = 0.9),
        raw = .C("dCN", n, d, G, X, mu, Pflat, c(2, 3, 4), rep(0.9, 3),
                 density = double(n * G), 0L, PACKAGE = "tavolin"),
        out = list(density = c(n, G))),
      dcn_fitted = list(
        api = tv_dcn(X, Mi, Pflat, eta = 5, alpha = c(0.5, 0.7, 0.9)),
        raw = .C("dCN", n, d, G, X, Mi, Pflat, rep(5, 3), c(0.5, 0.7, 0.9),
                 density = double(n * G), 1L, PACKAGE = "tavolin"),
        out = list(density = c(n, G))),
      cn_fit = list(
        api = tv_cn_fit(X[, 3:4], X[, 1:2], z, model = "EEE", labels = labels, itmax = 30L,
                        alpha_x = 0.9, eta_x = 2, v_x = vmat, hold_y = TRUE, quiet = TRUE),
        raw = quiet_c("loopC", n, 2L, 2L, G, z = z, sigma = double(12), precision = double(12),
                      mean = double(6), 1e-14, 100000L, X[, 3:4], X[, 1:2], labels, "EEE", 30L,
                      1e-8, pro = double(3), iterations = 0L, loglik = 0, loglik_x = 0,
                      classification = integer(n), v_x = as.vector(vmat),
                      v_y = rep(0.99, n * G), eta_x = rep(2, 3), alpha_x = rep(0.9, 3), 0,
                      rep(0.5, 3), alpha_y = rep(0.99, 3), -1, rep(0.5, 3),
                      eta_y = rep(1.01, 3), sigma_y = double(12), precision_y = double(12),
                      fitted = double(n * 2 * G), 0, 1L, 1L, 1L,
                      coefficients = double(G * 3 * 2)),
        out = list(z = c(n, G), classification = NULL, pro = NULL, loglik = NULL,
                   loglik_x = NULL, iterations = NULL, mean = c(G, 2L),
                   sigma = c(2L, 2L, G), precision = c(2L, 2L, G), alpha_x = NULL,
                   eta_x = NULL, v_x = c(n, G), coefficients = c(3L, 2L, G),
                   fitted = c(n, 2L, G), sigma_y = c(2L, 2L, G), precision_y = c(2L, 2L, G),
                   alpha_y = NULL, eta_y = NULL, v_y = c(n, G))),
      cn_regression = list(
        api = tv_cn_fit(xF, yF, zF, model_x = FALSE, contaminate_y = FALSE, quiet = TRUE),
        raw = quiet_c("loopC", nF, 1L, 1L, 2L, z = zF, sigma = double(2), precision = double(2),
                      mean = double(2), 1e-14, 100000L, xF, yF, integer(nF), "VVV", 1000L, 1e-8,
                      pro = double(2), iterations = 0L, loglik = 0, loglik_x = 0,
                      classification = integer(nF), rep(0.99, nF * 2), rep(0.99, nF * 2),
                      rep(1.01, 2), rep(0.99, 2), 0, rep(0.5, 2), rep(0.99, 2), 0,
                      rep(0.5, 2), rep(1.01, 2), sigma_y = double(2), precision_y = double(2),
                      fitted = double(nF * 2), 0, 0L, 0L, 0L, coefficients = double(4)),
        out = list(z = c(nF, 2L), classification = NULL, pro = NULL, loglik = NULL,
                   loglik_x = NULL, iterations = NULL, coefficients = c(2L, 1L, 2L),
                   fitted = c(nF, 1L, 2L), sigma_y = c(1L, 1L, 2L),
                   precision_y = c(1L, 1L, 2L))),
      cn_classify = list(
        api = tv_cn_classify(X, mu, P, eta = 3, alpha = 0.8, pro = pro),
        raw = .C("RestepC", classification = integer(n), n, d, G, X, mu, Pflat, rep(3, 3),
                 rep(0.8, 3), pro, PACKAGE = "tavolin"),
        out = list(classification = NULL)),
      cn_loglik = list(
        api = tv_cn_loglik(X, mu, P, eta = 3, alpha = 0.8, pro = pro),
        raw = .C("RllikelihoodC", loglik = 0, n, d, G, X, mu, Pflat, rep(3, 3), rep(0.8, 3),
                 pro, PACKAGE = "tavolin"),
        out = list(loglik = NULL)),
      random_z = list(
        api = {set.seed(5); tv_random_z(6, 3, labels = c(2, 3, 0, 0, 1, 0), quiet = TRUE)},
        raw = {set.seed(5); quiet_c("rwgpar", z = double(18), 6L, 3L, c(2L, 3L, 0L, 0L, 1L, 0L))},
        out = list(z = c(6L, 3L))),
      crossprod = list(
        api = tv_crossprod(X, Fm[1:150, ], quiet = TRUE),
        raw = quiet_c("Rcrossprod", X, n, d, Fm[1:150, ], 2L, product = double(8)),
        out = list(product = c(d, 2L)))
    )
    for (name in names(cases)) {
      case <- cases[[name]]
      # outputs that a fit does not estimate are left out
      expect_setequal(names(Filter(Negate(is.null), case$api)),
                      c(names(case$out), if (name == "em_classic") c("loglik", "trace")))
      for (o in names(case$out)) {
        got <- case$api[[o]]
        want <- case$raw[[o]]
        if (!is.null(case$part[[o]])) want <- want[case$part[[o]]]
        expect_identical(as.vector(got), as.vector(want), label = paste(name, o))
        expect_identical(dim(got), if (is.null(case$out[[o]])) NULL else as.integer(case$out[[o]]),
                         label = paste(name, o, "dimensions"))
      }
    }
    # main_loop's trace: the log-likelihoods it wrote, the newest last
    ec <- cases$em_classic
    expect_identical(ec$api$trace, ec$raw$trace[seq_len(ec$raw$iterations)])
    expect_identical(ec$api$loglik, ec$raw$trace[ec$raw$iterations])
  })
})

test_that("numbers given as doubles or integers, matrices or data frames, give the same call", {
  with(api_data, {
    set.seed(2); a <- tv_random_z(5, 2, labels = c(1, 2, 0, 0, 0), quiet = TRUE)
    set.seed(2); b <- tv_random_z(5L, 2L, labels = c(1L, 2L, 0L, 0L, 0L), quiet = TRUE)
    expect_identical(a, b)
    Xi <- round(X * 10); storage.mode(Xi) <- "integer"
    expect_identical(tv_em(Xi, z, "VVI", itmax = 20, maxit = 100, quiet = TRUE),
                     tv_em(as.data.frame(Xi / 1), z, "VVI", itmax = 20L, maxit = 100L,
                           quiet = TRUE))
    # precision matrices as a list, an array or (one component) a matrix
    expect_identical(tv_loglik(X, mu[1, ], P[1], 1), tv_loglik(X, mu[1, , drop = FALSE], P[[1]], 1))
    expect_identical(tv_dnorm(X, mu, P), tv_dnorm(X, mu, array(Pflat, c(4, 4, 3))))
    # one variable: means and precisions may be plain vectors of length G
    expect_identical(tv_dnorm(faithful$waiting, c(55, 80), c(1 / 36, 1 / 40)),
                     tv_dnorm(faithful[, "waiting", drop = FALSE], matrix(c(55, 80)),
                              array(c(1 / 36, 1 / 40), c(1, 1, 2))))
  })
})

test_that("bad input stops in the R function with a message naming the argument", {
  with(api_data, {
    Xna <- X; Xna[3, 2] <- NA
    Xinf <- X; Xinf[1, 1] <- Inf
    zneg <- z; zneg[1, 1] <- -0.1
    Pinf <- P; Pinf[[2]][1, 1] <- Inf
    Mi <- array(0, c(150, 4, 3))
    y2 <- X[, 1:2]
    z0 <- cbind(z[, 1] + z[, 2], 0, z[, 3])
    # component 2 negative definite, 3 singular, 1 not symmetric
    Pbad <- replace(P, 2, list(-P[[2]]))
    Psing <- replace(P, 3, list(tcrossprod(1:4)))
    Pasym <- replace(P, 1, list(P[[1]] + upper.tri(P[[1]])))
    cases <- list(
      # dimensions
      list(quote(tv_dnorm(X, mu[, 1:3], P)), "`mean` must be a G x 4 matrix"),
      list(quote(tv_dnorm(X, mu, P[1:2])), "`precision` must be a list of 3"),
      list(quote(tv_dnorm(X, mu, array(Pflat, c(4, 4, 3))[1:3, , ])), "4 x 4 x 3 array"),
      list(quote(tv_dcn(X, Mi[1:100, , ], P, 2, 0.9)), "per-observation `mean` must be a 150 x 4 x G"),
      list(quote(tv_em(X, z[-1, ], "VVV")), "`z` must have 150 rows"),
      list(quote(tv_em(X, as.vector(z), "VVV")), "`z` must be a numeric matrix"),
      list(quote(tv_mstep(X, z[, 0], "VVV")), "at least one column"),
      list(quote(tv_em(X[, 0], z, "VVV")), "`x` must have at least 1 column"),
      list(quote(tv_cn_fit(X[, 3:4], y2[-1, ], z)), "`y` must have 150 rows"),
      list(quote(tv_cn_fit(X, NULL, z, v_x = matrix(0.9, 150, 2))), "`v_x` must be one number or an 150 x 3"),
      list(quote(tv_crossprod(X, X[-1, ])), "same number of rows"),
      list(quote(tv_classify(X, mu, P, pro[1:2])), "one mixing proportion per component"),
      list(quote(tv_cn_loglik(X, mu, P, eta = c(2, 2), alpha = 0.9, pro = pro)), "`eta` must be numeric, of length 1 or 3"),
      # not numbers
      list(quote(tv_em(iris, z, "VVV")), "`x` must be a numeric matrix"),
      list(quote(tv_dnorm(as.character(X), mu, P)), "`x` must be a numeric matrix"),
      list(quote(tv_dnorm(X, "0", P)), "`mean` must be numeric"),
      list(quote(tv_em(X, z, "VVV", labels = as.character(iris$Species))), "`labels` must be a vector of whole numbers"),
      list(quote(tv_em(X, z, "VVV", itmax = "10")), "`itmax` must be a single whole number"),
      list(quote(tv_em(X, z, "VVV", eps = -1)), "`eps` must be a single finite number >= 0"),
      list(quote(tv_mstep(X, z, "VVV", tol = NA)), "`tol` must be a single finite number"),
      # model codes
      list(quote(tv_em(X, z, "XYZ")), "`model` must be one of \"EII\""),
      list(quote(tv_mstep(X, z, "vvv")), "`model` must be one of"),
      list(quote(tv_em_classic(X, z, c("VVV", "EII"))), "`model` must be one of"),
      list(quote(tv_cn_fit(X, NULL, z, model = 3)), "`model` must be one of"),
      # labels
      list(quote(tv_em(X, z, "VVV", labels = rep(4L, 150))), "`labels` must be whole numbers in 0..3"),
      list(quote(tv_em(X, z, "VVV", labels = rep(-1, 150))), "in 0..3"),
      list(quote(tv_cn_fit(X, NULL, z, labels = rep(1.5, 150))), "in 0..3"),
      list(quote(tv_em(X, z, "VVV", labels = c(NA, integer(149)))), "in 0..3"),
      list(quote(tv_em(X, z, "VVV", labels = integer(149))), "one entry per observation \\(150\\)"),
      list(quote(tv_random_z(3, 2, labels = c(3, 0, 0))), "in 0..2"),
      # caps and counts
      list(quote(tv_em(X, z, "VVV", itmax = 0)), "`itmax` must be at least 1, not 0"),
      list(quote(tv_em_classic(X, z, "VVV", maxit = 0L)), "`maxit` must be at least 1"),
      list(quote(tv_cn_fit(X, NULL, z, itmax = 2.5)), "`itmax` must be a single whole number"),
      list(quote(tv_cn_fit(X, NULL, z, maxit = c(10, 20))), "`maxit` must be a single whole number"),
      list(quote(tv_random_z(0, 2)), "`n` must be at least 1"),
      list(quote(tv_random_z(-3, 2)), "`n` must be at least 1"),
      list(quote(tv_random_z(3, 1.5)), "`G` must be a single whole number"),
      list(quote(tv_mahalanobis(X, mu, P, component = 4)), "`component` must be in 1..3"),
      list(quote(tv_mahalanobis(X, mu, P, component = 0)), "`component` must be at least 1"),
      # non-finite values
      list(quote(tv_em(Xna, z, "VVV")), "`x` must be finite"),
      list(quote(tv_cn_fit(Xinf, NULL, z)), "`x` must be finite"),
      list(quote(tv_cn_fit(X[, 3:4], replace(y2, 7, NaN), z)), "`y` must be finite"),
      list(quote(tv_em(X, replace(z, 1, NA), "VVV")), "`z` must hold finite, non-negative"),
      list(quote(tv_mstep(X, zneg, "VVV")), "`z` must hold finite, non-negative"),
      list(quote(tv_loglik(X, mu, Pinf, pro)), "`precision` must be finite"),
      list(quote(tv_classify(X, replace(mu, 2, NA), P, pro)), "`mean` must be finite"),
      # flags and proportions
      list(quote(tv_cn_fit(X, NULL, z, model_x = "yes")), "`model_x` must be TRUE or FALSE"),
      list(quote(tv_cn_fit(X, NULL, z, contaminate_x = NA)), "`contaminate_x` must be TRUE or FALSE"),
      list(quote(tv_cn_fit(X, NULL, z, hold_x = 2)), "`hold_x` must be TRUE or FALSE"),
      list(quote(tv_em(X, z, "VVV", quiet = "no")), "`quiet` must be TRUE or FALSE"),
      list(quote(tv_cn_fit(X[, 3:4], y2, z, model_x = FALSE, contaminate_x = TRUE)), "`contaminate_x = TRUE` needs `model_x = TRUE`"),
      list(quote(tv_cn_fit(X, NULL, z, contaminate_y = TRUE)), "`contaminate_y = TRUE` needs responses"),
      list(quote(tv_cn_fit(X, NULL, z, model_x = FALSE)), "nothing to fit"),
      list(quote(tv_classify(X, mu, P, c(0.5, 0.5, 0.5))), "`pro` must be proportions in \\[0, 1\\] that sum to 1"),
      list(quote(tv_cn_classify(X, mu, P, 2, 0.9, c(1.5, -0.5, 0))), "`pro` must be proportions"),
      list(quote(tv_dcn(X, mu, P, 2, 1.1)), "`alpha` must be finite and >= 0 and <= 1"),
      list(quote(tv_dcn(X, mu, P, 0, 0.9)), "`eta` must be finite and > 0"),
      list(quote(tv_cn_fit(X, NULL, z, eta_x = 0.5)), "`eta_x` must be finite and >= 1"),
      list(quote(tv_cn_fit(X, NULL, z, lower_x = -0.1)), "`lower_x` must be finite and >= 0"),
      list(quote(tv_cn_fit(X[, 3:4], y2, z, v_y = 2)), "`v_y` must hold probabilities"),
      # a start with a component that has no members
      list(quote(tv_em(X, z0, "VVV")), "`z` column 2 is all zero"),
      list(quote(tv_em_classic(X, z0[, c(2, 1, 3)], "EEE")), "`z` column 1 is all zero"),
      list(quote(tv_mstep(X, cbind(z, 0, 0), "VVI")), "`z` columns 4, 5 are all zero"),
      list(quote(tv_cn_fit(X, NULL, z0)), "`z` column 2 is all zero"),
      # precision matrices that are not symmetric positive definite
      list(quote(tv_dnorm(X, mu, Pbad)), "`precision` of component 2 is not positive definite"),
      list(quote(tv_dnorm(X[, 1:2], c(0, 0), -diag(2))), "`precision` of component 1 is not positive definite"),
      list(quote(tv_loglik(X, mu, Psing, pro)), "`precision` of component 3 is not positive definite"),
      list(quote(tv_classify(X, mu, Pasym, pro)), "`precision` of component 1 is not symmetric"),
      list(quote(tv_mahalanobis(X, mu, Pbad, component = 2)), "component 2 is not positive definite"),
      list(quote(tv_mahalanobis(X, mu, Pbad[[2]], component = 3)), "component 3 is not positive definite"),
      list(quote(tv_dcn(X, mu, Pbad, 2, 0.9)), "component 2 is not positive definite"),
      list(quote(tv_cn_classify(X, mu, Psing, 2, 0.9, pro)), "component 3 is not positive definite"),
      list(quote(tv_cn_loglik(X, mu, Pasym, 2, 0.9, pro)), "component 1 is not symmetric"),
      # sizes whose product does not fit one array, found before anything is allocated
      list(quote(tv_random_z(1e6, 3000)), "memberships would need n x G = 3e\\+09 values \\(n = 1000000, G = 3000\\).*reduce n or G"),
      list(quote(tv_dnorm(matrix(0, 5e5, 1), rep(0, 5000), rep(1, 5000))), "densities would need n x G"),
      list(quote(tv_mstep(matrix(0, 1, 5e4), matrix(1), "EII")), "covariance matrices would need d x d x G = 2.5e\\+09"),
      list(quote(tv_cn_fit(matrix(1:2, 2), matrix(0, 2, 2e4), matrix(1, 2, 6), model_x = FALSE)),
           "response covariance matrices would need q x q x G.*reduce q or G"),
      list(quote(tv_crossprod(matrix(0, 1, 5e4), matrix(0, 1, 5e4))), "product would need")
    )
    for (case in cases) {
      err <- tryCatch(eval(case[[1]]), error = function(e) e)
      label <- deparse(case[[1]], width.cutoff = 500L)
      expect_identical(class(err), c("tv_error_argument", "tv_error", "error", "condition"), label = label)
      expect_match(conditionMessage(err), case[[2]], label = label)
      # reported against the exported function, not a helper
      expect_identical(conditionCall(err)[[1]], case[[1]][[1]], label = label)
    }
  })
})

test_that("the entries' console text is kept, or dropped with quiet = TRUE", {
  with(api_data, {
    runs <- list(
      em = function(quiet) tv_em(X, z, "VVV", itmax = 4, quiet = quiet),
      cn_fit = function(quiet) tv_cn_fit(X, NULL, z, itmax = 3, quiet = quiet),
      random_z = function(quiet) {set.seed(1); tv_random_z(2, 2, c(1, 2), quiet = quiet)},
      crossprod = function(quiet) tv_crossprod(diag(2), c(1, 2), quiet = quiet))
    shown <- list(em = "****", cn_fit = "***",
                  random_z = {set.seed(1); capture.output(
                    invisible(.C("rwgpar", double(4), 2L, 2L, 1:2, PACKAGE = "tavolin")))},
                  crossprod = c("", "1.000000e+00 ", "2.000000e+00 "))
    for (name in names(runs)) {
      loud <- NULL; silent <- NULL
      expect_identical(capture.output(loud <- runs[[name]](FALSE)), shown[[name]], label = name)
      expect_identical(capture.output(silent <- runs[[name]](TRUE)), character(0), label = name)
      expect_identical(silent, loud, label = name)
    }
  })
})

test_that("quiet = TRUE stacks a sink on the caller's and removes it however the call ends", {
  depth <- sink.number()
  open_connections <- nrow(showConnections())
  # the caller's own sink keeps what it is given; nothing of the quiet call reaches it
  got <- capture.output({
    r <- tv_random_z(300, 4, quiet = TRUE)
    cat("after\n")
  })
  expect_identical(got, "after")
  expect_identical(dim(r$z), c(300L, 4L))
  # an error and an interrupt in the quiet call leave no sink and no connection behind
  expect_error(tavolin:::tv_quietly(TRUE, stop("inside")), "inside")
  expect_identical(sink.number(), depth)
  skip_on_os("windows")
  r <- tryCatch(tavolin:::tv_quietly(TRUE, {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
    "not interrupted"
  }), interrupt = function(e) "interrupted")
  expect_identical(r, "interrupted")
  expect_identical(sink.number(), depth)
  expect_identical(nrow(showConnections()), open_connections)
})

test_that("tv_em_classic refuses a cap whose trace of log-likelihoods cannot be held", {
  x <- as.matrix(faithful)
  z <- hard_z(x[, "eruptions"] > 3)
  # 2^31 - 1 iterations need 48 GB: refused before anything is allocated
  if (tavolin:::available_memory() < 48 * 2^30)
    expect_error(tv_em_classic(x, z, "VVV", itmax = .Machine$integer.max),
                 "`itmax` = 2147483647 would need 48 GB .* more than the .* of memory available",
                 class = "tv_error_argument")
  # under a memory limit the allocation fails: the same refusal, and R goes on
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tavolin); x <- as.matrix(faithful); z <- cbind(x[, 1] > 3, x[, 1] <= 3) + 0",
    "e <- tryCatch(tv_em_classic(x, z, 'VVV', itmax = 5e8), error = function(e) e)",
    "cat(class(e)[1], conditionMessage(e), tv_em_classic(x, z, 'VVV', itmax = 1e5)$iterations)"),
    script)
  out <- system2("sh", c("-c", shQuote(paste("ulimit -v 2500000;",
                                             shQuote(file.path(R.home("bin"), "Rscript")),
                                             shQuote(script)))),
                 stdout = TRUE, stderr = TRUE)
  expect_match(paste(out, collapse = " "),
               "^tv_error_argument `itmax` = 500000000 would need .* cannot be had; choose a smaller `itmax` [0-9]+$")
})

test_that("the default inner settings take EVE and VVE to the maximum at G = 1", {
  # one component: every ellipsoidal structure has the closed-form maximum of
  # VVV.  Three groups of different orientations make the orientation
  # updates from the identity slow: over ten thousand of them
  set.seed(3)
  d <- 12L; n <- 300L
  X <- do.call(rbind, lapply(1:3, function(g) {
    Q <- qr.Q(qr(matrix(rnorm(d * d), d)))
    matrix(rnorm(n / 3 * d), n / 3) %*% (t(Q) * exp(seq(0, log(10), length.out = d))) +
      rep(rnorm(d, 0, 6), each = n / 3)
  }))
  S <- crossprod(sweep(X, 2, colMeans(X))) / n
  closed <- -n / 2 * (d * log(2 * pi) + as.numeric(determinant(S)$modulus) + d)
  z <- matrix(1, n, 1)
  for (model in c("EVE", "VVE"))
    expect_lt(closed - tv_em(X, z, model, quiet = TRUE)$loglik, 1e-7, label = model)
  expect_lt(closed - tv_em_classic(X, z, "VVE")$loglik, 1e-7)
  expect_lt(max(abs(tv_mstep(X, z, "EVE")$sigma[, , 1] - S)) / max(abs(S)), 1e-5)
})
