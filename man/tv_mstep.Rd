\name{tv_mstep}
\alias{tv_mstep}
\title{One M-step of a Gaussian mixture}
\description{
  Estimates the component means and covariance matrices of a Gaussian
  mixture from memberships, under one of the fourteen covariance structures,
  and evaluates the component densities at the new parameters.
}
\usage{
tv_mstep(x, z, model, tol = 1e-14, maxit = 100000L)
}
\arguments{
  \item{x}{the data: a numeric matrix (n x d), a data frame of numeric
    columns or a vector; finite.}
  \item{z}{the memberships: an n x G matrix of finite, non-negative weights,
    one column per component; a column of zeros is an error naming it.}
  \item{model}{the covariance structure, one of \code{"EII"}, \code{"VII"},
    \code{"EEI"}, \code{"VEI"}, \code{"EVI"}, \code{"VVI"}, \code{"EEE"},
    \code{"VEE"}, \code{"EVE"}, \code{"VVE"}, \code{"EEV"}, \code{"VEV"},
    \code{"EVV"}, \code{"VVV"}: the three letters say whether the volume,
    the shape and the orientation of the components are equal (E), variable
    (V) or the identity (I).}
  \item{tol, maxit}{tolerance (>= 0) and iteration cap (>= 1) of the
    structures that are estimated iteratively (\code{"VEI"}, \code{"VEE"},
    \code{"VEV"}, \code{"EVE"}, \code{"VVE"}).  Within one M-step the
    updates stop once one changes their objective by no more than
    \code{tol} (relative to its value; in absolute terms for \code{"VEI"}),
    or after \code{maxit} updates.  The
    orientation updates of \code{"EVE"} and \code{"VVE"} converge slowly
    (from the identity, a few thousand updates for one normal sample in 5 to
    30 variables, over ten thousand for one component fitted to a mixture in
    20), hence the tight defaults; in many variables of very different
    variances they may run to \code{maxit} in every M-step, which then
    bounds the time of a fit.}
}
\value{
  A list with \code{mean} (G x d), \code{sigma} and \code{precision} (the
  covariance matrices and their inverses, d x d x G arrays) and
  \code{density} (n x G, the normal densities at the new parameters).
}
\section{Errors}{
  Arguments that cannot be used stop the call before the engine runs, with
  a condition of class \code{c("tv_error_argument", "tv_error", "error",
  "condition")} whose message names the argument.  Sizes whose product is
  more than one array can hold (2^31 - 1 values, such as n x G memberships or
  G x d x d covariance matrices) are among them; the message says which.

  An M-step whose densities are not finite numbers (a covariance matrix
  that is singular: two rows for an unconstrained covariance in two
  variables, say) ends in an error of class \code{c("tv_error_fit",
  "tv_error", "error", "condition")} that says so.
}
\seealso{\code{\link{tv_em}}.}
\examples{
x <- iris[, 1:4]
z <- diag(3)[as.integer(iris$Species), ]
m <- tv_mstep(x, z, "VEV")
m$mean
m$sigma[, , 1]
}
