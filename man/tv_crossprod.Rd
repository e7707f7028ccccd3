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
  \item{quiet}{\code{TRUE} to discard what is printed.}
}
\value{
  A list with \code{product}, the \code{ncol(a)} x \code{ncol(b)} matrix.
}
\examples{
tv_crossprod(matrix(1:6, 3), c(1, 0, 1))$product
}
