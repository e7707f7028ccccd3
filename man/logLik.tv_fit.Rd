\name{logLik.tv_fit}
\alias{logLik.tv_fit}
\alias{nobs.tv_fit}
\title{Log-likelihood and number of observations of a fitted mixture}
\description{
  The maximised log-likelihood of a fit, with its degrees of freedom and
  number of observations as attributes, so that \code{stats::BIC} and
  \code{stats::AIC} work on the fit; \code{stats::BIC} agrees with the
  fit's stored \code{bic}.
}
\usage{
\method{logLik}{tv_fit}(object, \dots)
\method{nobs}{tv_fit}(object, \dots)
}
\arguments{
  \item{object}{a fit, of class \code{"tv_fit"}.}
  \item{\dots}{not used.}
}
\value{
  \code{logLik}: an object of class \code{"logLik"}, the log-likelihood with
  attributes \code{df} (the number of estimated parameters: means,
  proportions, covariance parameters and, for contaminated components,
  alpha and eta) and \code{nobs}.  \code{nobs}: the number of observations
  (for a fit of weighted rows, their total weight).
}
\seealso{\code{\link{tv_cluster}}.}
\examples{
fit <- tv_cluster(faithful, G = 2:3, models = c("EEE", "VVV"), verbose = FALSE)
logLik(fit)
nobs(fit)
c(BIC = BIC(fit), stored = fit$bic, AIC = AIC(fit))
}
