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
tv_control(itmax = 1000L, rel_tol = 1e-8, search_tol = 1e-4,
           inner_tol = 1e-7, inner_maxit = 1000L, kmeans_starts = 3L,
           ward_rows = 2000L,
           em_starts = 5L, em_iterations = 10L, alpha_start = 0.99,
           alpha_lower = 0.5, eta_start = 1.01, threshold = 0.5)
\method{print}{tv_control}(x, \dots)
}
\arguments{
\item{itmax}{cap on EM iterations of one fit.}
\item{rel_tol}{final stopping tolerance, relative to the size of the
  log-likelihood: the EM stops when Aitken's estimate of the distance to the
  limit of the log-likelihood is below \code{rel_tol} times that size (the
  one-component fit's log-likelihood, at least n).}
\item{search_tol}{the same for the first pass of a search: every cell stops
  at \code{search_tol}, then the cells whose criterion is within reach of the
  best continue to \code{rel_tol}.  A value at most \code{rel_tol} fits every
  cell to \code{rel_tol} in one pass.}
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
\details{
The defaults were chosen by measurement over the default grid of
\code{\link{tv_cluster}} (nine numbers of components, fourteen structures) on
iris, faithful, mclust's diabetes and banknote data and simulated data of
ten thousand rows: with them the selected cell is that of a search run to
a relative tolerance of 1e-12, its BIC equal to within 1e-8 relative and at
least as good as mclust's, while the
grid runs about as many EM iterations as mclust's.
}
\value{A list of class \code{"tv_control"}.}
\examples{
tv_control(itmax = 200)
# every cell of a search to the final tolerance
tv_control(search_tol = 1e-8)
}
