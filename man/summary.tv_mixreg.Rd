\name{summary.tv_mixreg}
\alias{summary.tv_mixreg}
\alias{print.summary.tv_mixreg}
\alias{print.tv_mixreg}
\title{Summaries of regression mixtures}
\description{
  Prints a regression-mixture fit, or summarises it with one coefficient table
  per component and, given bootstrap replicates, standard errors, z values,
  p-values and percentile intervals.
}
\usage{
\method{summary}{tv_mixreg}(object, se = NULL, \dots)
\method{print}{summary.tv_mixreg}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{print}{tv_mixreg}(x, digits = max(3L, getOption("digits") - 3L), \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{tv_mixreg}}.}
  \item{se}{\code{NULL}, or the result of \code{\link{tv_bootstrap}} on this
    fit (a fit with a field \code{bootstrap} holding one uses it).}
  \item{x}{a fit, or its summary.}
  \item{digits}{significant digits printed.}
  \item{\dots}{not used.}
}
\value{
  \code{summary} returns an object of class \code{"summary.tv_mixreg"}: a
  list with the model in words, n, the log-likelihood, df, BIC, ICL, status,
  the rows dropped for missing values, the clustering table,
  \code{coefficients} (a list of G data frames with columns Estimate and,
  with \code{se}, Std. Error, z value, Pr(>|z|) (two-sided, normal) and the
  percentile interval), \code{parameters} (proportions, covariances and
  contamination parameters with their standard errors), \code{aliased}
  (the design's columns left out as linear combinations of those before
  them), the flagged rows, the bootstrap's counts (replicates used,
  relabelled to the fit's components, moved to another solution) and the
  best five cells of the search.  The print methods return their
  argument invisibly.
}
\seealso{\code{\link{tv_mixreg}}, \code{\link{tv_bootstrap}}.}
\examples{
fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 2, covariates = "fixed",
                 verbose = FALSE)
summary(fit)
summary(fit, se = tv_bootstrap(fit, B = 20))
}
