\name{print.tv_fit}
\alias{print.tv_fit}
\title{Print a fitted mixture}
\description{
  Prints one short paragraph about a fit of \code{\link{tv_cluster}} (or of
  another tavolin fitting function): the number and kind of components, the
  covariance structure in words, the log-likelihood, the number of
  parameters, BIC and ICL, the status of the fit and, for contaminated
  components, how many points are flagged as bad.
}
\usage{
\method{print}{tv_fit}(x, \dots)
}
\arguments{
  \item{x}{a fit, of class \code{"tv_fit"}.}
  \item{\dots}{not used.}
}
\details{
  BIC = -2 loglik + df log n and ICL = BIC - 2 sum_i log z_i,MAP(i);
  smaller is better for both.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{summary.tv_cluster}}, \code{\link{tv_cluster}}.}
\examples{
fit <- tv_cluster(iris[, 1:4], G = 3, models = "VEV", verbose = FALSE)
fit
}
