\name{tv_em}
\alias{tv_em}
\alias{tv_em_classic}
\title{EM fits of Gaussian mixtures}
\description{
  Fit a mixture of G multivariate normal distributions by EM from starting
  memberships, under one of the fourteen covariance structures.
  \code{tv_em} accepts observations of known component and stops on an
  Aitken-accelerated test of the log-likelihood; it prints one \code{"*"}
  per iteration.  \code{tv_em_classic} has no known labels, starts with three
  M-steps and returns the trace of its log-likelihoods.
}
\usage{
tv_em(x, z, model, labels = NULL, itmax = 1000L, eps = 1e-8,
      tol = 1e-14, maxit = 100000L, quiet = FALSE)
tv_em_classic(x, z, model, itmax = 1000L, eps = 1e-8, tol = 1e-14,
              maxit = 100000L)
}
\arguments{
  \item{x}{the data: a numeric matrix (n x d), a data frame of numeric
    columns or a vector; finite.}
  \item{z}{the starting memberships, an n x G matrix of finite,
    non-negative weights; G is its number of columns.  A column of zeros
    (a component with no members) is an error naming the column.}
  \item{model}{the covariance structure, one of the fourteen codes listed in
    \code{\link{tv_mstep}}.}
  \item{labels}{\code{NULL} (no known components) or one whole number per
    observation: 0 for unlabelled, k in 1..G for an observation known to
    belong to component k.}
  \item{itmax}{cap on the number of EM iterations (M-steps for
    \code{tv_em_classic}), at least 1.  \code{tv_em_classic} holds a
    log-likelihood for every possible iteration while it runs (24 bytes per
    iteration of the cap): a cap whose trace does not fit in the memory
    available is refused before the fit starts.}
  \item{eps}{tolerance (>= 0) of the stopping test.}
  \item{tol, maxit}{tolerance and iteration cap of the covariance structures
    that are estimated iteratively, as in \code{\link{tv_mstep}}.}
  \item{quiet}{\code{TRUE} to discard the progress printed by the fit: it
    goes to the null device through a \code{\link{sink}} stacked on any the
    caller has, removed when the call ends (by an error or an interrupt
    too).}
}
\value{
  A list with
  \item{z}{the n x G memberships after the last E-step.}
  \item{mean, sigma, precision}{the means (G x d), covariance matrices and
    their inverses (d x d x G arrays) of the last M-step.}
  \item{pro}{the mixing proportions.}
  \item{loglik}{the log-likelihood: for \code{tv_em} the observed-data
    log-likelihood at the final parameters; for \code{tv_em_classic} the
    last value of \code{trace}.}
  \item{loglik_monitored}{(\code{tv_em}) the log-likelihood of the stopping
    rule, complete-data for labelled observations.}
  \item{trace}{(\code{tv_em_classic}) the log-likelihood after each M-step.}
  \item{iterations}{the number of iterations run; for \code{tv_em_classic}
    the number of log-likelihoods in \code{trace}.}
  \item{classification}{the component (1..G) of each observation; 0 for an
    observation whose memberships are not numbers.}
  \item{orientation}{(\code{tv_em_classic}) the d x d orientation matrix
    after the last M-step (the identity except for \code{"EVE"} and
    \code{"VVE"}).}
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
  \code{NaN} or infinite.  An unknown model code passed to the engine entry ends it in an error
  naming the code.  A fit that
  cannot get the memory it needs, or that is interrupted, ends in an error
  naming the routine (\code{"not enough memory for loopU: n = ..., G =
  ..."}, \code{"loopU interrupted at iteration 12"}), with nothing left
  allocated.
}
\seealso{\code{\link{tv_classify}}, \code{\link{tv_random_z}}.}
\examples{
x <- as.matrix(iris[, 1:4])
set.seed(1)
z <- diag(3)[kmeans(x, 3)$cluster, ]
fit <- tv_em(x, z, "VVV", quiet = TRUE)
fit$loglik
table(fit$classification, iris$Species)

fit2 <- tv_em_classic(x, z, "VEV")
fit2$iterations
}
