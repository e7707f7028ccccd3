\name{simulate.tv_mixreg}
\alias{simulate.tv_mixreg}
\title{Draw data from a regression mixture}
\description{
  Draws data sets from the fitted model.  Each row picks a component by the
  mixing proportions; its covariates are drawn from that component when the
  covariates are modelled (with fixed covariates every data set keeps the
  fit's own covariate rows); its responses are drawn around that component's
  regression.  In a contaminated part a row is a bad point with probability
  1 - alpha and is then drawn with its covariance inflated by eta.
}
\usage{
\method{simulate}{tv_mixreg}(object, nsim = 1, seed = NULL, \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{tv_mixreg}}.}
  \item{nsim}{the number of data sets, each of the fit's number of rows.}
  \item{seed}{\code{NULL}, or a seed for \code{set.seed}: the draws are then
    reproducible and the session's random-number state is restored
    afterwards.}
  \item{\dots}{not used.}
}
\value{
  A data frame with the covariates (the columns of the fit's design, factors
  as their contrasts), the responses, \code{component}, for a contaminated fit
  \code{outlier} (a factor "none", "x", "y", "both": the parts in which the
  row was drawn as a bad point) and, when \code{nsim > 1},
  \code{replicate}.  Its attribute \code{"seed"} is the random-number state
  (or the seed) used, as for \code{stats::simulate}.
}
\seealso{\code{\link{tv_mixreg}}, \code{\link{tv_bootstrap}}.}
\examples{
fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 2, models = "VII",
                 verbose = FALSE)
d <- simulate(fit, seed = 1)
head(d)
coef(tv_mixreg(waiting ~ eruptions, d, G = 2, models = "VII", verbose = FALSE))
}
