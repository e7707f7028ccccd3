\name{tv_outliers}
\alias{tv_outliers}
\alias{tv_outliers.tv_cluster}
\alias{tv_outliers.default}
\title{Rows flagged as bad points}
\description{
  The observations that a fit with contaminated-normal components takes for
  bad points of their own components: those whose good-point probability in
  their most probable component is below \code{threshold}.  With a noise
  component, the rows whose probability of not being noise is below it are
  flagged too, with component 0.
}
\usage{
tv_outliers(fit, threshold = 0.5, \dots)
\method{tv_outliers}{tv_cluster}(fit, threshold = 0.5, \dots)
}
\arguments{
  \item{fit}{a fit of \code{\link{tv_cluster}}.}
  \item{threshold}{a good-point probability in [0, 1]; rows below it are
    flagged.  The fit's own \code{outlier} flags use the threshold of its
    \code{\link{tv_control}} settings (0.5 by default).}
  \item{\dots}{not used.}
}
\value{
  A data frame with one row per flagged observation, in the data's order:
  \code{row} (its row number in the data), \code{component} (its component)
  and \code{v} (its good-point probability), and \code{name} (its row name)
  when the data had row names.  A fit of normal components flags nothing: the
  data frame then has no rows.  A contaminated fit that keeps no
  good-point probabilities of its rows (a partitioned fit, by default) is
  an error.
}
\seealso{\code{\link{as.data.frame.tv_cluster}}, \code{\link{predict.tv_cluster}}.}
\examples{
x <- as.matrix(iris[, 1:4])
far <- rbind(colMeans(x) + 20 * apply(x, 2, sd), colMeans(x) - 15 * apply(x, 2, sd))
fit <- tv_cluster(rbind(x, far), G = 2, models = "VVV", contamination = TRUE,
                  verbose = FALSE)
tv_outliers(fit)
}
