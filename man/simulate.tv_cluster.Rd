\name{simulate.tv_cluster}
\alias{simulate.tv_cluster}
\title{Draw data from a clustering fit}
\description{
  Draws data sets from the fitted mixture.  Each row picks a component by
  the mixing proportions and is drawn from that component's normal
  distribution; in a contaminated component it is a bad point with
  probability 1 - alpha and is then drawn with its covariance inflated by
  eta.
}
\usage{
\method{simulate}{tv_cluster}(object, nsim = 1, seed = NULL, n = object$n, \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{tv_cluster}}.}
  \item{nsim}{the number of data sets to draw, each of \code{n} rows.}
  \item{seed}{\code{NULL}, or a seed for \code{set.seed}: the draws are then
    reproducible and the random-number state of the session is restored
    afterwards.}
  \item{n}{rows per data set; by default the number of rows the fit was made
    on (for a fit of weighted rows, their total weight rounded).}
  \item{\dots}{not used.}
}
\value{
  A data frame of \code{nsim * n} rows: the fit's variables, \code{component}
  (the component each row was drawn from), for contaminated fits
  \code{outlier} (\code{TRUE} for a bad point) and, when \code{nsim > 1},
  \code{replicate} (1..nsim, the data set of the row).  As for
  \code{stats::simulate}, attribute \code{"seed"} holds the random-number
  state the draws started from.
}
\seealso{\code{\link{tv_cluster}}, \code{\link{predict.tv_cluster}}.}
\examples{
fit <- tv_cluster(faithful, G = 2, models = "VVV", verbose = FALSE)
s <- simulate(fit, seed = 1)
head(s)
rbind(fitted = fit$parameters$pro, drawn = tabulate(s$component) / nrow(s))
identical(s, simulate(fit, seed = 1))
}
