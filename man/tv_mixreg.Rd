\name{tv_mixreg}
\alias{tv_mixreg}
\title{Mixtures of (contaminated-normal) regressions from a formula}
\description{
  Fits finite mixtures of linear regressions of one or more responses on
  covariates, searching over the number of components, the covariance
  structure of the covariates (when they are modelled) and which parts are
  contaminated, and returns the best fit by BIC or ICL.  Each component
  couples a distribution of the covariates with its own regression; either
  part may be a contaminated normal, which is robust to outlying rows and
  flags them.
}
\usage{
tv_mixreg(formula, data, G = 1:5, covariates = c("modelled", "fixed"), models,
          contamination = c("none", "x", "y", "both"), labels = NULL, start,
          criterion = c("BIC", "ICL"), cores = 1L, verbose = interactive(),
          control = tv_control(), na.action, family = gaussian(),
          weights = NULL, prior = NULL, missing = c("fail", "em", "omit"))
}
\arguments{
  \item{formula}{a two-sided formula: \code{y ~ x1 + x2}, \code{y ~ .}, or
    \code{cbind(y1, y2) ~ x1 + x2} for several responses.  Every component's
    regression has an intercept (a formula without one is an error).
    \code{offset()} terms are subtracted from the response in the fit and
    added back to the fitted values and predictions, as in \code{lm}.
    The grouping bar of other packages' syntaxes (\code{y ~ x | id}) and
    \code{Error()} strata are errors (a logical covariate is written
    \code{I(a | b)}).}
  \item{data}{a data frame holding the formula's variables (else they are
    taken from the formula's environment).  A list is accepted when its
    variables all have the same length.}
  \item{G}{the numbers of components to search (whole numbers, at least 1).}
  \item{covariates}{\code{"modelled"} (the default): each component also
    models its covariates as a multivariate normal under the structure
    \code{models}, optionally contaminated, so the fit maximises the joint
    density \eqn{p(x \mid g)\,p(y \mid x, g)}{p(x | g) p(y | x, g)};
    covariates must then be numeric.  \code{"fixed"}: the covariates are
    conditioned on, factors enter through their contrasts, and the fit is a
    mixture of linear regressions as in flexmix.}
  \item{models}{the covariance structures of the covariates to search (codes
    of \code{tavolin:::tv_structures}: "EII", "VII", ..., "VVV"); by default
    all fourteen, or "EII" and "VII" for one covariate (the others coincide
    with them in one dimension).  Not used with fixed covariates.}
  \item{contamination}{the parts whose components are contaminated normals:
    \code{"none"} (the default), \code{"x"} (the covariates; needs modelled
    covariates), \code{"y"} (the regression errors) or \code{"both"}.
    Several values are searched and compared by the criterion.}
  \item{labels}{optional known components: a factor or whole numbers with
    \code{NA} for unknown rows, one per row of \code{data}, under the rules of
    \code{\link{tv_cluster}}: whole numbers are classes 1..K without gaps, a
    factor's levels each have an observation.  The classes take
    components 1..K in the order of their levels, only G of at least K are
    searched, and the labelled rows keep their classes throughout.
    Class predictions are then a factor with the classes' names.}
  \item{start}{how each fit starts: \code{"em"} (the default: short ECM runs
    of \code{control$em_iterations} iterations from a k-means start and
    \code{control$em_starts} random starts, continuing from the best; with
    fixed covariates or a Poisson or binomial family the random starts are
    random partitions, more of them on small data (up to 50,
    \code{em_starts} x 2000 / n), the cells continue from the best ten of
    them on small data, down to two from n = 1e4, keeping the best fit, and
    on at most 5000 rows each G is also refitted from the fit of G - 1
    components with each component split in two by the sign of its
    residuals),
    \code{"kmeans"} (k-means on the standardised covariates and responses,
    centres from at most 5000 rows drawn at random),
    \code{"random"} (random soft memberships, rows of exponential draws
    divided by their sums; they follow \code{set.seed}), or a
    classification (one entry per row) or n x G membership matrix for a single
    G.  One start per G is shared by every structure; each contaminated cell
    is fitted from the posteriors of the normal fit of the same G and
    structure, from the shared start and from k-means without the gross
    outliers, and keeps the best.}
  \item{criterion}{\code{"BIC"} or \code{"ICL"}; smaller is better.}
  \item{cores}{the starts (one per G) and the cells of the search run on
    this many processes (forked on unix).  Each start and each cell draws its
    own random stream up front, so the result follows \code{set.seed} and
    does not depend on \code{cores}.}
  \item{verbose}{show a progress bar over the cells.}
  \item{control}{settings from \code{\link{tv_control}}: the iteration cap,
    the relative tolerance of the stopping rule, the starts, and the first
    values and lower bound of the proportions of good points.}
  \item{family}{the distribution of the response given the covariates in
    each component: \code{gaussian()} (the default: normal errors, possibly
    contaminated), \code{poisson()} (counts, log link) or \code{binomial()}
    (\code{cbind(successes, failures)} or a 0/1 response, logit link), as a
    family object, its function or its name.  Only the canonical links are
    taken.  Poisson and binomial mixtures are mixtures of GLMs (with fixed
    covariates, as flexmix's \code{FLXMRglm}) or cluster-weighted GLMs
    (modelled covariates); they have no contaminated parts, and their
    \code{offset()} terms enter the linear predictor (as \code{log(exposure)}
    for counts).  Partitioned data take \code{gaussian()} only.}
  \item{weights}{optional nonnegative weights, one per row of \code{data}
    (frequency, replication or survey weights); negative, \code{NA} or
    all-zero weights are an error.  Each row counts \eqn{w_i z_{ig}}{w_i z_ig}
    in every M-step (the regressions' weighted least squares or IRLS, and
    the covariates' means and covariances when they are modelled) and
    \eqn{w_i}{w_i} in the log-likelihood; BIC and ICL take
    \eqn{n = \sum_i w_i}{n = sum(w)}.  A fit with whole-number weights is the
    fit of the data with each row repeated that many times (parameters,
    log-likelihood, df and BIC); rows of weight 0 are classified but do not
    move the fit.  The starts honour the weights: whole-number weights
    (summing to at most a million) start from the start of the repeated
    rows, drawn the same way, so that from the same seed the whole search
    (every cell, and the selected one) is that of the repeated data, to the
    precision of the stopping rule; other weights draw the rows the k-means
    and portfolio subsets sample with probabilities proportional to the
    weights, and the portfolio's short runs are weighted.  Contaminated
    cells count the weights in every sum of their ECM (proportions, alpha,
    means, scatter matrices, regressions, eta), and their own starts (the
    trimmed k-means and the first good-point probabilities) read them too:
    whole-number weights start as the repeated rows.  On partitioned data
    (see \code{\link{tv_fit_partitioned_mixreg}}) \code{weights} may also
    name a column of the partitions.}
  \item{prior}{optional conjugate prior made by \code{\link{tv_prior}}.  With
    modelled covariates it acts on their means and covariances, its defaults
    taken from the covariates (weighted when the rows are); each M-step of
    the covariates' part is then at the posterior mode, under every
    structure.  With normal errors the error covariances also take an
    inverse-Wishart prior with q + 2 degrees of freedom (q responses) and
    scale the one-component regression's residual covariance divided by
    \eqn{G^{2/q}}{G^(2/q)} (neither \code{dof}, \code{location} nor
    \code{spread} of \code{tv_prior} applies to them; with fixed covariates
    these must not be given).  The regression coefficients take no prior.
    The criteria are computed from the log-likelihood at the posterior mode.
    Contaminated parts take the prior on their good-point covariances: the
    covariates' means are weighed with the good and bad points' weights
    \eqn{v + (1 - v)/\eta}{v + (1 - v)/eta}, the counts of the covariances
    are those of the memberships, and the inflations eta are the data's,
    given the covariances at their posterior mode.  A Poisson or binomial
    family with fixed covariates takes no prior (an error).  Partitioned
    data take it too (see \code{\link{tv_fit_partitioned_mixreg}}).}
  \item{na.action}{what to do with rows holding missing values
    (\code{getOption("na.action")} by default, usually \code{na.omit}).  The
    dropped rows are reported by \code{summary}; with \code{na.exclude},
    \code{fitted} and \code{residuals} are padded back to the data's rows.
    Unless \code{missing} is given, rows with a missing covariate or
    response are dropped by \code{na.action}, as before.  A weighted fit
    drops the weights of those rows with them.}
  \item{missing}{what to do with the rows holding missing values (\code{NA}
    or \code{NaN}) in the model's variables, when given (not given,
    \code{na.action} decides): \code{"fail"} stops with an error naming the
    rows; \code{"omit"} drops them with a message saying how many;
    \code{"em"} fits every row by EM on the observed-data likelihood, under
    missing at random (see \sQuote{Missing values}).  Infinite values are an
    error in every mode.}
}
\details{
  Each cell is one ECM fit (the engine's \code{loopC} entry) with relative
  stopping tolerance \code{control$rel_tol} of the log-likelihood.  A
  contaminated part of component g has density
  \eqn{\alpha_g N(\mu, \Sigma_g) + (1 - \alpha_g) N(\mu, \eta_g \Sigma_g)}{alpha_g N(mu, Sigma_g) + (1 - alpha_g) N(mu, eta_g Sigma_g)}:
  a proportion \eqn{\alpha_g}{alpha_g} of good points (at least
  \code{control$alpha_lower}) and bad points whose covariance is inflated by
  \eqn{\eta_g > 1}{eta_g > 1}.

  \strong{Degrees of freedom.} With p design columns (covariates, or the
  contrasts of factors), q responses and G components:
  \deqn{df = (G - 1) + G q (p + 1) + G q (q + 1) / 2 + [\mathrm{modelled}]\,(G p + c(m, p, G)) + 2 G\,([x] + [y])}{df = (G - 1) + G q (p + 1) + G q (q + 1)/2 + [modelled] (G p + c(m, p, G)) + 2 G ([x contaminated] + [y contaminated])}
  where c(m, p, G) is the number of covariance parameters of structure m
  (the same as mclust's) and each contaminated part adds an alpha and an eta
  per component.  A component of a contaminated part whose inflation eta
  falls to its bound 1.01 has no bad points: the cell is refitted with that
  component normal in that part (alpha held at 1) and its two parameters are
  not counted, as in \code{\link{tv_cluster}}.

  \strong{Weights and the prior.} With \code{weights} or \code{prior}, every
  normal cell (normal errors included) is fitted by the EM in R that the
  Poisson and binomial mixtures use, the normal regressions by weighted
  least squares, the covariates' part by the engine's weighted M-step with
  the prior.  Contaminated cells with weights or the prior are the engine's
  ECM with them in its M-step (\code{\link{tv_cn_fit}} with \code{weights},
  \code{prior} and \code{prior_y}).

  \strong{Missing values.} With \code{missing = "em"}, covariates and
  responses may both have missing values.  Each component is then one
  normal distribution of the row (x, y): the covariates'
  \eqn{N(\mu_g, \Sigma_g)}{N(mu_g, Sigma_g)} under the structure, and the
  regression's \eqn{y | x \sim N(b_g + B_g' x, S_g)}{y | x ~ N(b_g + B_g'x, S_g)}.
  A row enters the likelihood, the posteriors and the criteria through the
  density of its observed values under each component (a row with a missing
  covariate integrates it out of both the covariates' density and its
  regression).  The EM is exact for that model: the E-step completes each
  row's missing covariates (and, with several responses, missing responses)
  by their conditional means given all its observed values, covariates and
  responses alike, and corrects the cross-products by their conditional
  covariance; the covariates' M-step reads those expected sums under every
  covariance structure, and each regression is the weighted least squares of
  the expected moments.  A row whose every response is missing is
  classified from \eqn{p(g | x)}{p(g | x)} of its observed covariates and
  does not enter the regressions.  Supported: modelled covariates
  (numeric columns of the design, so a missing value of \code{x} makes its
  transformations such as \code{I(x^2)} missing too), normal errors, one or
  several responses, \code{weights}, \code{labels} and \code{prior} (its
  data-dependent defaults from the observed values: the covariates' means
  and their covariances over the rows where both are observed, and the
  error covariance of the one-component regression of the complete rows);
  one component iterates too.  Not supported (an error that says so): fixed
  covariates, Poisson and binomial families, contaminated parts,
  partitioned data, rows with every variable missing and variables with
  every value missing.  The starts see each missing value replaced by its
  column's mean; the fits then run on the rows as they are.  With nothing
  missing, the fit is the one without \code{missing}.  \code{print} and
  \code{summary} say how many values and rows were missing and how they were
  handled (\code{fit$missing}).  \code{fit$z} holds every row's posteriors;
  \code{predict} classifies and predicts rows with missing values from their
  observed values (\code{\link{predict.tv_mixreg}}); \code{fitted} gives
  rows with a missing covariate each component's conditional expectation of
  the response given the covariates observed, and \code{residuals} the
  observed responses less those (see \code{\link{fitted.tv_mixreg}});
  \code{tv_bootstrap} does not take such fits.

  \strong{Poisson and binomial responses.} Each iteration is an EM step:
  every component's GLM is refitted by Newton's method (iteratively
  reweighted least squares for the canonical links), started from its
  previous coefficients and weighted by the posteriors (and the binomial
  trials), to convergence of its weighted log-likelihood; with modelled
  covariates the covariates' normal components are re-estimated under the
  structure by the engine's M-step.  df then counts no error covariance:
  \eqn{(G - 1) + G (p + 1)}{(G - 1) + G (p + 1)} plus the covariates'
  parameters.  Fitted values and \code{predict(type = "response")} are on
  the response scale (means of the counts, probabilities of success), and
  \code{simulate} draws counts, or proportions of the rows' trials.

  \strong{Rank-deficient designs.} The design (with its intercept) is
  decomposed by pivoted QR as \code{lm} does (tolerance 1e-7): a column that
  is a linear combination of the columns before it is aliased.  It is left
  out of the fit (and of the covariates' model when they are modelled), its
  coefficient is \code{NA} in \code{coef()}, it is not counted in df, and a
  warning of class \code{"tv_warning_aliased"} names it.  p above counts the
  columns that are not aliased.

  \strong{Stopping.} The fits stop by Aitken's test at
  \code{control$rel_tol} times the size of the log-likelihood of one
  component (one normal regression, with the covariates' normal distribution
  when they are modelled), at least n, as \code{tv_cluster} scales its own.

  \strong{Criteria.} BIC = -2 loglik + df log n and ICL = BIC - 2
  \eqn{\sum_i \log z_{i, MAP(i)}}{sum_i log z[i, MAP(i)]}; smaller is better.
  \code{stats::BIC(fit)} and \code{stats::AIC(fit)} agree with them.
  With modelled covariates the log-likelihood is that of the joint density;
  with fixed covariates it is the conditional one.

  \strong{Statuses.} Every cell of the search gets one: "converged",
  "iteration limit", "singular" (a covariance collapsed or not finite, or a
  component left with fewer rows than its regression has coefficients),
  "non-finite log-likelihood", "alpha at bound" (a proportion of good points
  at its lower bound), "eta at bound" (an eta at its floor 1.01 even after the
  components without bad points were made normal, or every component of a
  part at the floor while the search also has the cell with that part normal,
  which is then the one to compare; without that cell in the search the part
  is made normal, alpha held at 1, and its parameters are not counted; a
  search without that cell also makes normal the components whose alpha
  stays at its lower bound, so that contaminated cells alone on clean data
  fall back to normal parts), "too many parameters" (df of at
  least n: not fitted) or "failed".  Only cleanly converged cells are
  selected, and one warning summarises the others; when none is, the best
  cell at its iteration limit is returned with its status.

  \strong{Iterations.} The \code{iterations} column of \code{fit$search}
  counts every EM iteration spent on a cell, over all its starts: the
  cell's own runs from each start it tried (kept or not), its continuation
  to the final tolerance, and, for the cell of each G whose structure the
  start portfolio ran with (the most general one searched, or the one cell
  of fixed covariates), the portfolio's screening and continued runs.  The
  column's sum is the work of the whole search.
}
\value{
  An object of class \code{c("tv_mixreg", "tv_fit")}: a list with the fields
  of every tavolin fit (\code{call}, \code{n}, \code{d} (= p), \code{G},
  \code{model} (NA with fixed covariates), \code{contamination}, \code{criterion},
  \code{loglik}, \code{df}, \code{bic}, \code{icl}, \code{z},
  \code{classification}, \code{uncertainty}, \code{parameters},
  \code{v}, \code{outlier}, \code{converged}, \code{iterations},
  \code{status}, \code{labels}, \code{search}, \code{cells},
  \code{control}) and
  \item{coefficients}{(p + 1) x q x G array; rows the design's columns, columns
    the responses.}
  \item{sigma_y}{q x q x G error covariances (NULL for Poisson and
    binomial responses).}
  \item{family, trials, offset}{the family's name, the binomial trials of
    each row and the formula's offset (NULL when absent).}
  \item{parameters}{\code{pro} (G), and with modelled covariates \code{mean}
    (p x G) and \code{sigma} (p x p x G); also the coefficients, error
    covariances and contamination parameters.}
  \item{alpha_x, eta_x, alpha_y, eta_y}{G proportions of good points and
    inflation factors of a contaminated part (NULL otherwise).}
  \item{v_x, v_y}{n x G good-point probabilities of a contaminated part;
    \code{v} is their product (the probability of a good row).}
  \item{outlier}{a factor with levels "none", "x", "y", "both": the parts in
    which the row is a bad point of its own component (good-point
    probability below \code{control$threshold}).}
  \item{fitted}{n x q x G per-component fitted values.}
  \item{y, X, data}{the responses, the covariates (the design without its
    intercept) and \code{data} = \code{X}.}
  \item{terms, xlevels, contrasts, na.action, covariates, p, q}{what
    \code{predict} needs to rebuild the design.}
  \item{missing}{\code{NULL} when \code{missing} was not given or nothing
    was missing; else \code{list(method, values, rows, n)}: \code{"em"} or
    \code{"omit"}, the numbers of missing values and of incomplete rows, and
    the rows given.  Under \code{"em"}, \code{X} and \code{y} keep their
    \code{NA}s.}
}
\seealso{\code{\link{coef.tv_mixreg}}, \code{\link{predict.tv_mixreg}},
  \code{\link{summary.tv_mixreg}}, \code{\link{tv_bootstrap}},
  \code{\link{tv_outliers.tv_mixreg}}, \code{\link{tv_cluster}}.}
\examples{
# Two regimes of Old Faithful: waiting time against eruption length.
fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 1:3, verbose = FALSE)
fit
coef(fit)
fit$search[, c("G", "model", "bic", "status")]

# Conditioning on the covariates, as flexmix does; a few outlying responses
# handled by contaminated errors.
d <- faithful
d$waiting[1:5] <- d$waiting[1:5] + 60
rob <- tv_mixreg(waiting ~ eruptions, d, G = 2, covariates = "fixed",
                 contamination = c("none", "y"), verbose = FALSE)
table(rob$outlier)

# Counts: a mixture of Poisson regressions.
cnt <- data.frame(x = runif(300))
cnt$y <- rpois(300, exp(ifelse(seq_len(300) <= 150, 1 + 2 * cnt$x, 3 - cnt$x)))
pois <- tv_mixreg(y ~ x, cnt, G = 1:3, covariates = "fixed", family = poisson(),
                  verbose = FALSE)
coef(pois)
}
