\name{as.data.frame.tv_cluster}
\alias{as.data.frame.tv_cluster}
\title{One row per observation of a clustering fit}
\description{
  The fit's verdict on each observation as a data frame: its component and
  the uncertainty of that classification and, for contaminated components,
  the probability that it is a good point of its component and whether it
  is flagged as a bad point.
}
\usage{
\method{as.data.frame}{tv_cluster}(x, row.names = NULL, optional = FALSE, \dots)
}
\arguments{
  \item{x}{a fit of \code{\link{tv_cluster}}.}
  \item{row.names}{\code{NULL} (the row names of the fit's data, when they
    are unique) or the row names to use.}
  \item{optional}{not used.}
  \item{\dots}{not used.}
}
\value{
  A data frame with one row per observation: \code{classification} (1..G),
  \code{uncertainty} (1 - the largest posterior probability) and, for
  contaminated fits, \code{v} (the probability that the row is a good point
  of its component) and \code{outlier} (the fit's flag).  A fit that keeps
  no memberships of its rows (a partitioned fit, by default) is an error.
}
\seealso{\code{\link{tv_outliers}}, \code{\link{tv_cluster}}.}
\examples{
fit <- tv_cluster(iris[, 1:4], G = 3, models = "VEV", verbose = FALSE)
head(as.data.frame(fit))
}
