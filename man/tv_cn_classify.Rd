\name{tv_cn_classify}
\alias{tv_cn_classify}
\alias{tv_cn_loglik}
\title{Classification and log-likelihood under a contaminated normal mixture}
\description{
  Evaluate given parameters of a mixture of contaminated normal
  distributions on data: \code{tv_cn_classify} assigns each observation to
  its most probable component and \code{tv_cn_loglik} returns the
  log-likelihood of the data.
}
\usage{
tv_cn_classify(x, mean, precision, eta, alpha, pro)
tv_cn_loglik(x, mean, precision, eta, alpha, pro)
}
\arguments{
  \item{x}{the data: a numeric matrix (n x d), a data frame of numeric
    columns or a vector; finite.}
  \item{mean}{the component means, a G x d matrix.}
  \item{precision}{the precision matrices: a d x d x G array, a list of G
    d x d matrices, a d x d matrix when G = 1 or a vector of G * d * d
    values.  Each must be symmetric positive definite: one that is not (it
    has no Cholesky factor) is an error naming its component.}
  \item{eta}{the inflation factors, positive; one per component or one for
    all.}
  \item{alpha}{the proportions of good points, in [0, 1]; one per component
    or one for all.}
  \item{pro}{the G mixing proportions, in [0, 1] and summing to 1.}
}
\value{
  \code{tv_cn_classify}: a list with \code{classification}, the component
  (1..G) of each observation.

  \code{tv_cn_loglik}: a list with \code{loglik}, the log-likelihood.
}
\section{Errors}{
  Arguments that cannot be used stop the call before the engine runs, with
  a condition of class \code{c("tv_error_argument", "tv_error", "error",
  "condition")} whose message names the argument.  Sizes whose product is
  more than one array can hold (2^31 - 1 values, such as n x G memberships or
  G x d x d covariance matrices) are among them; the message says which.
  An evaluation that cannot get the memory it needs ends in an error naming
  the routine.
}
\seealso{\code{\link{tv_cn_fit}}, \code{\link{tv_classify}}.}
\examples{
x <- as.matrix(iris[, 1:4])
z <- diag(3)[kmeans(x, x[c(1, 51, 101), ])$cluster, ]
fit <- tv_cn_fit(x, z = z, itmax = 200, quiet = TRUE)
tv_cn_loglik(x, fit$mean, fit$precision, fit$eta_x, fit$alpha_x,
             fit$pro)$loglik
table(tv_cn_classify(x, fit$mean, fit$precision, fit$eta_x, fit$alpha_x,
                     fit$pro)$classification)
}
