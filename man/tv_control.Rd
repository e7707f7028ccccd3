\name{tv_control}
\alias{tv_control}
\alias{print.tv_control}
\title{Settings of the fitting functions}
\description{
Gathers the stopping rule, the settings of the starting values and of the
contaminated components in one checked list, for the \code{control}
argument of the fitting functions.
}
\usage{
tv_control(itmax = 1000L, rel_tol = 1e-8, inner_tol = 1e-10,
           inner_maxit = 1000L, kmeans_starts = 10L, ward_rows = 2000L,
           em_starts = 5L, em_iterations = 10L, alpha_start = 0.99,
           alpha_lower = 0.5, eta_start = 1.01, threshold = 0.5)
\method{print}{tv_control}(x, \dots)
}
\arguments{
\item{itmax}{cap on EM iterations of one fit.}
\item{rel_tol}{stopping tolerance relative to the size of the log-likelihood.}
\item{inner_tol, inner_maxit}{tolerance and cap of the iterating covariance
  estimators.}
\item{kmeans_starts}{number of k-means++ seeded k-means runs of a k-means start.}
\item{ward_rows}{largest number of rows hierarchical clustering starts from.}
\item{em_starts, em_iterations}{number and length of the short EM runs of an
  em-EM start.}
\item{alpha_start, alpha_lower}{starting value and lower bound of each
  component's proportion of good points.}
\item{eta_start}{starting inflation of the bad points (at least 1.01).}
\item{threshold}{good-point probability below which a row is flagged.}
\item{x}{a \code{tv_control} object.}
\item{\dots}{ignored.}
}
\value{A list of class \code{"tv_control"}.}
\examples{
tv_control(itmax = 200)
}
