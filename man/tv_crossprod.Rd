\name{tv_crossprod}
\alias{tv_crossprod}
\title{Cross-product of two matrices, printed}
\description{
  Computes \code{t(a) \%*\% b} with the library's plain loops and prints
  the result.
}
\usage{
tv_crossprod(a, b, quiet = FALSE)
}
\arguments{
  \item{a, b}{numeric matrices (or data frames, or vectors) with the same
    number of rows; finite.}
  \item{quiet}{\code{TRUE} to discard what is printed (through a
    \code{\link{sink}} to the null device, removed when the call ends).}
}
\value{
  A list with \code{product}, the \code{ncol(a)} x \code{ncol(b)} matrix.
}
\section{Errors}{
  Arguments that cannot be used stop the call before the engine runs, with
  a condition of class \code{c("tv_error_argument", "tv_error", "error",
  "condition")} whose message names the argument.  Sizes whose product is
  more than one array can hold (2^31 - 1 values, such as n x G memberships or
  G x d x d covariance matrices) are among them; the message says which.
}
\examples{
tv_crossprod(matrix(1:6, 3), c(1, 0, 1))$product
}
