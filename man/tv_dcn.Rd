\name{tv_dcn}
\alias{tv_dcn}
\title{Contaminated normal component densities}
\description{
  Evaluates, for every observation and component, the contaminated normal
  density \eqn{\alpha_g N(x; m, \Sigma_g) + (1 - \alpha_g) N(x; m,
  \eta_g \Sigma_g)}{alpha_g N(x; m, Sigma_g) + (1 - alpha_g) N(x; m,
  eta_g Sigma_g)}: a proportion \eqn{\alpha_g}{alpha_g} of good points and
  bad points whose covariance is inflated by \eqn{\eta_g}{eta_g}.
}
\usage{
tv_dcn(x, mean, precision, eta, alpha)
}
\arguments{
  \item{x}{the data: a numeric matrix (n x d), a data frame of numeric
    columns or a vector; finite.}
  \item{mean}{the component means, a G x d matrix, or an n x d x G array of
    per-observation means (observation i of component g centred on
    \code{mean[i, , g]}, as the fitted values of \code{\link{tv_cn_fit}}).}
  \item{precision}{the precision matrices \eqn{\Sigma_g^{-1}}{Sigma_g^-1}: a
    d x d x G array, a list of G d x d matrices, a d x d matrix when G = 1
    or a vector of G * d * d values.  Each must be symmetric positive
    definite: one that is not (it has no Cholesky factor) is an error naming
    its component.}
  \item{eta}{the inflation factors, positive; one per component or one for
    all.}
  \item{alpha}{the proportions of good points, in [0, 1]; one per component
    or one for all.}
}
\value{
  A list with \code{density}, the n x G matrix of contaminated densities.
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
\seealso{\code{\link{tv_dnorm}}, \code{\link{tv_cn_fit}}.}
\examples{
tv_dcn(c(0, 1, 5), mean = 0, precision = 1, eta = 4, alpha = 0.9)$density
}
