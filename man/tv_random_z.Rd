\name{tv_random_z}
\alias{tv_random_z}
\title{Random starting memberships}
\description{
  Draws an n x G matrix of random memberships, each row summing to 1, from
  R's random-number generator (so \code{\link{set.seed}} reproduces it), and
  gives the leading observations of known component indicator rows.  The
  draws and the matrix are printed.
}
\usage{
tv_random_z(n, G, labels = NULL, quiet = FALSE)
}
\arguments{
  \item{n}{the number of observations, at least 1.}
  \item{G}{the number of components, at least 1.}
  \item{labels}{\code{NULL} or n whole numbers in 0..G.  The leading run of
    non-zero labels gives those observations the rows of their components;
    the first 0 ends the run (a message \code{"broke"} says so) and later
    labels are not used.}
  \item{quiet}{\code{TRUE} to discard what is printed (through a
    \code{\link{sink}} to the null device, removed when the call ends).}
}
\value{
  A list with \code{z}, the n x G matrix of memberships.
}
\section{Errors}{
  Arguments that cannot be used stop the call before the engine runs, with
  a condition of class \code{c("tv_error_argument", "tv_error", "error",
  "condition")} whose message names the argument.  Sizes whose product is
  more than one array can hold (2^31 - 1 values, such as n x G memberships or
  G x d x d covariance matrices) are among them; the message says which.
}
\seealso{\code{\link{tv_em}}.}
\examples{
set.seed(1)
tv_random_z(4, 2, labels = c(2, 0, 0, 0))$z
}
