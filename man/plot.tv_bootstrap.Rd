\name{plot.tv_bootstrap}
\alias{plot.tv_bootstrap}
\title{Distributions of bootstrap replicates}
\description{
Draws a histogram of each parameter's bootstrap replicates, with the fit's
estimate (solid) and the percentile interval (dashed), sixteen parameters to
a page.
}
\usage{
\method{plot}{tv_bootstrap}(x, parameters = NULL, breaks = "Sturges", main = NULL, \dots)
}
\arguments{
\item{x}{the result of \code{tv_bootstrap()}.}
\item{parameters}{the parameters to draw: names of the replicates' columns
  (such as \code{"pro[1]"}), patterns matched against them (such as
  \code{"coefficients"}), or column numbers; all by default.}
\item{breaks}{passed to \code{\link[graphics]{hist}}.}
\item{main}{a title instead of the default one.}
\item{\dots}{ignored.}
}
\details{Replicates that failed to refit (rows of NA) are left out; the title
  says how many are drawn.}
\value{Invisibly, a data frame of the values drawn: \code{parameter},
  \code{replicate}, \code{value}.}
\seealso{\code{\link{tv_bootstrap}}}
\examples{
fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 2, verbose = FALSE)
boot <- tv_bootstrap(fit, B = 20)
plot(boot, parameters = c("coefficients", "pro"))
}
