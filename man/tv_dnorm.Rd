\name{tv_dnorm}
\alias{tv_dnorm}
\alias{tv_mahalanobis}
\title{Normal component densities and Mahalanobis distances}
\description{
  \code{tv_dnorm} evaluates the multivariate normal density of every
  observation under every component; \code{tv_mahalanobis} gives the squared
  Mahalanobis distances of the observations from one component.  Components
  are given by their means and their precision matrices (inverse covariance
  matrices).
}
\usage{
tv_dnorm(x, mean, precision)
tv_mahalanobis(x, mean, precision, component = 1L)
}
\arguments{
  \item{x}{the data: a numeric matrix with one row per observation (n) and
    one column per variable (d), a data frame of numeric columns, or a
    vector (one variable).  Must be finite.}
  \item{mean}{the component means, a G x d matrix (one row per component); a
    vector of length d is one component, and with d = 1 a vector of length
    G gives one mean per component.  \code{tv_mahalanobis} also accepts an
    n x d x G array of per-observation means (for instance the fitted values
    of a regression), observation i of component g centred on
    \code{mean[i, , g]}.}
  \item{precision}{the precision matrices: a d x d x G array, a list of G
    d x d matrices, a single d x d matrix when G = 1, or a vector of
    G * d * d values (block g after block g - 1).  \code{tv_mahalanobis}
    takes the precision matrix of \code{component} alone or all G of them.
    Each must be symmetric positive definite: one that is not (it has no
    Cholesky factor) is an error naming its component.}
  \item{component}{the component (1 to G) whose distances are computed.}
}
\value{
  \code{tv_dnorm}: a list with \code{density}, the n x G matrix of densities.

  \code{tv_mahalanobis}: a list with \code{distance}, the n squared distances
  \eqn{(x_i - m_i)' P (x_i - m_i)}{(x_i - m_i)' P (x_i - m_i)}.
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
\seealso{\code{\link{tv_dcn}} for contaminated densities.}
\examples{
tv_dnorm(c(0, 1), mean = 0, precision = 1)$density

x <- as.matrix(iris[, 1:4])
sp <- iris$Species
mu <- t(sapply(levels(sp), function(s) colMeans(x[sp == s, ])))
prec <- lapply(levels(sp), function(s) solve(cov(x[sp == s, ])))
head(tv_dnorm(x, mu, prec)$density)
head(tv_mahalanobis(x, mu, prec, component = 2)$distance)
}
