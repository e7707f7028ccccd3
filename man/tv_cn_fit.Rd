\name{tv_cn_fit}
\alias{tv_cn_fit}
\title{ECM fit of a mixture of contaminated normal regressions}
\description{
  Fits a mixture of G components by expectation-conditional maximisation.
  Each component couples a model of the covariates \code{x} (a normal or a
  contaminated normal distribution with one of the fourteen covariance
  structures) with a linear regression of the responses \code{y} on the
  covariates whose errors are normal or contaminated normal.  Without
  responses it is a mixture of (contaminated) normal distributions of
  \code{x}; with the covariates not modelled it is a mixture of regressions.
  The fit prints one \code{"*"} per iteration.
}
\usage{
tv_cn_fit(x, y = NULL, z, model = "VVV", labels = NULL,
          model_x = TRUE, contaminate_x = model_x,
          contaminate_y = !is.null(y),
          alpha_x = 0.99, eta_x = 1.01, v_x = 0.99, hold_x = FALSE,
          lower_x = 0.5,
          alpha_y = 0.99, eta_y = 1.01, v_y = 0.99, hold_y = FALSE,
          lower_y = 0.5,
          itmax = 1000L, eps = 1e-8, tol = 1e-14, maxit = 100000L,
          quiet = FALSE, weights = NULL, prior = NULL, prior_y = NULL)
}
\arguments{
  \item{x}{the covariates: a numeric matrix (n x p), a data frame of numeric
    columns or a vector; finite.  It may have no columns when
    \code{model_x} is \code{FALSE} (regressions on an intercept alone).}
  \item{y}{the responses, an n x q numeric matrix (or data frame, or
    vector), finite; \code{NULL} for none.}
  \item{z}{the starting memberships, an n x G matrix of finite,
    non-negative weights; a column of zeros (a component with no members) is
    an error naming the column.}
  \item{model}{the covariance structure of the covariates, one of the
    fourteen codes listed in \code{\link{tv_mstep}}.}
  \item{labels}{\code{NULL} or one whole number per observation in 0..G:
    non-zero marks an observation of known component, whose log-likelihood
    term is then complete-data.}
  \item{model_x}{model the covariates (\code{TRUE}) or not.}
  \item{contaminate_x}{contaminated normal (\code{TRUE}) or normal
    covariates; needs \code{model_x}.}
  \item{contaminate_y}{contaminated normal (\code{TRUE}) or normal
    regression errors; needs \code{y}.}
  \item{alpha_x, alpha_y}{starting proportions of good points, in [0, 1];
    one per component or one for all.}
  \item{eta_x, eta_y}{starting inflation factors, at least 1.}
  \item{v_x, v_y}{starting probabilities that each observation is a good
    point of each component: one number or an n x G matrix.}
  \item{hold_x, hold_y}{\code{TRUE} keeps the proportions of good points at
    their starting values throughout the fit.}
  \item{lower_x, lower_y}{lower bounds of the proportions of good points, in
    [0, 1].}
  \item{itmax}{cap on the number of ECM iterations, at least 1.}
  \item{eps}{tolerance (>= 0) of the Aitken stopping test.}
  \item{tol, maxit}{tolerance and iteration cap of the covariance structures
    that are estimated iteratively, as in \code{\link{tv_mstep}}.}
  \item{quiet}{\code{TRUE} to discard the progress printed by the fit: it
    goes to the null device through a \code{\link{sink}} stacked on any the
    caller has, removed when the call ends (by an error or an interrupt
    too).}
  \item{weights}{optional nonnegative weights, one per observation: every
    sum of the M-step (proportions, proportions of good points, means,
    scatter matrices, regressions, inflation factors) counts an observation
    with its weight, and so does the log-likelihood.  Whole-number weights
    give the fit of the data with each observation repeated that many
    times; observations of weight 0 are classified but do not move the fit.}
  \item{prior}{optional conjugate prior from \code{\link{tv_prior}} on the
    covariate means and good-point covariances (needs \code{model_x});
    its data-based defaults are taken from the (weighted) covariates, and
    the fit is then to the posterior mode.}
  \item{prior_y}{optional inverse-Wishart prior on the error covariances
    (their good-point covariances when \code{contaminate_y}):
    \code{list(dof = , scale = )}, positive degrees of freedom and a
    symmetric positive definite q x q scale.  Each error covariance is then
    \eqn{(scale + S_g) / (n_g + dof + q + 1)}{(scale + S_g) / (n_g + dof + q + 1)}
    from its residual scatter \eqn{S_g}{S_g} (weighted as the M-step weighs
    it) and \eqn{n_g = \sum_i w_i z_{ig}}{n_g = sum_i w_i z_ig}, and the
    inflation factors read it.  \code{\link{tv_mixreg}} under
    \code{tv_prior()} uses q + 2 degrees of freedom and the one-component
    regression's residual covariance divided by \eqn{G^{2/q}}{G^(2/q)}.
    Fixed covariates (\code{model_x = FALSE}) may take it alone.}
}
\value{
  A list with
  \item{z}{the n x G posterior memberships.}
  \item{classification}{the component (1..G) of each observation; 0 for an
    observation whose memberships are not numbers.}
  \item{pro}{the mixing proportions.}
  \item{loglik}{the log-likelihood of the last iteration.}
  \item{loglik_x}{the log-likelihood of the covariates alone (0 when they are
    not modelled).}
  \item{iterations}{the number of iterations run.}
  \item{mean, sigma, precision}{the covariate means (G x p), covariance
    matrices and their inverses (p x p x G); \code{NULL} when the covariates
    are not modelled.}
  \item{alpha_x, eta_x, v_x}{the proportions of good points, the inflation
    factors and the n x G good-point probabilities of the covariates;
    \code{NULL} when they are not contaminated.}
  \item{coefficients}{the regression coefficients, a (p + 1) x q x G array,
    row 1 the intercepts.}
  \item{fitted}{the fitted values, n x q x G.}
  \item{sigma_y, precision_y}{the error covariance matrices and their
    inverses, q x q x G.}
  \item{alpha_y, eta_y, v_y}{as \code{alpha_x}, \code{eta_x} and \code{v_x}
    for the responses; \code{NULL} when they are not contaminated.}
}
\section{Errors}{
  Arguments that cannot be used stop the call before the engine runs, with
  a condition of class \code{c("tv_error_argument", "tv_error", "error",
  "condition")} whose message names the argument.  Sizes whose product is
  more than one array can hold (2^31 - 1 values, such as n x G memberships or
  G x d x d covariance matrices) are among them; the message says which.

  A fit whose log-likelihood is not a finite number (a component collapsed
  on a constant variable or on fewer distinct rows than variables, say)
  ends in an error of class \code{c("tv_error_fit", "tv_error", "error",
  "condition")} that says so: no fit is returned whose log-likelihood is
  \code{NaN} or infinite.  Rows so far from the rest of their component
  (more than 50 median absolute deviations in some variable) that the first
  M-step, in which they still weigh fully, cannot be computed or is
  dominated by them, are fitted once more from a start in which they are
  bad points (good-point probability 0, inflation at least their squared
  distance); that fit is returned when the first has no finite
  log-likelihood or a clearly lower one.  Rows whose squared distances
  overflow double precision (about 1e154 deviations) end in an error
  naming them.  An unknown model code passed to the engine entry ends it in an error
  naming the code.  A fit that
  cannot get the memory it needs, or that is interrupted, ends in an error
  naming the routine (\code{"not enough memory for loopC: n = ..., G =
  ..."}, \code{"loopC interrupted at iteration 12"}), with nothing left
  allocated.
}
\seealso{\code{\link{tv_cn_classify}}, \code{\link{tv_dcn}}.}
\examples{
x <- as.matrix(iris[, 1:4])
z <- diag(3)[kmeans(x, x[c(1, 51, 101), ])$cluster, ]
fit <- tv_cn_fit(x, z = z, itmax = 200, quiet = TRUE)
table(fit$classification, iris$Species)
round(rbind(alpha = fit$alpha_x, eta = fit$eta_x), 3)

# a mixture of two regressions of waiting time on eruption length
zf <- diag(2)[1 + (faithful$eruptions > 3), ]
reg <- tv_cn_fit(faithful$eruptions, faithful$waiting, zf, model_x = FALSE,
                 quiet = TRUE)
reg$coefficients
}
