\name{plot.tv_mixreg}
\alias{plot.tv_mixreg}
\title{Plots of a mixture of regressions}
\description{
Draws, with base graphics, a fit of \code{tv_mixreg()}: each component's
regression with the flagged rows, the residuals under each row's component,
and the views of \code{\link{plot.tv_cluster}} drawn on the covariates.
}
\usage{
\method{plot}{tv_mixreg}(x, what = c("regression", "residuals", "criterion",
     "classification", "uncertainty", "density", "outliers"), dimens = NULL,
     criterion = x$criterion, level = 0.95, threshold = NULL, zoom = FALSE,
     main = NULL, \dots)
}
\arguments{
\item{x}{a fit of \code{tv_mixreg()}.}
\item{what}{the view (one of them):
  \describe{
  \item{\code{"regression"}}{with one covariate, each response against it
    with each component's fitted line over the range of its rows; with
    several, each response against its fitted value under each component, one
    panel per component, with the identity line.  Rows flagged as bad in the
    response are ringed, rows bad in the covariates boxed.}
  \item{\code{"residuals"}}{each row's residual under its own component
    against its fitted value, one panel per response.}
  \item{\code{"criterion"}}{the search's criterion against G, one line per
    covariate structure and contaminated part.}
  \item{\code{"classification"}, \code{"uncertainty"}, \code{"density"}}{as
    for \code{tv_cluster} fits, on the covariates; the ellipses and the
    density need modelled covariates.}
  \item{\code{"outliers"}}{each row's good-point probability in each
    contaminated part (x, y), one panel per part.}
  }}
\item{dimens, criterion, level, threshold, zoom, main}{as in
  \code{\link{plot.tv_cluster}}; \code{dimens} and \code{zoom} apply to the
  covariates.}
\item{\dots}{ignored.}
}
\value{
Invisibly, the data drawn: for \code{"regression"} and \code{"residuals"} a
data frame with one row per row (and response) drawn, its component, fitted
value (and residual) and flags \code{flagged_x}, \code{flagged_y}; for the
other views what \code{\link{plot.tv_cluster}} returns.
}
\seealso{\code{\link{tv_mixreg}}, \code{\link{plot.tv_cluster}}}
\examples{
fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 2, verbose = FALSE)
plot(fit, what = "regression")
plot(fit, what = "residuals")
plot(fit, what = "classification")
}
