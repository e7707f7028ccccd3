\name{tv_outliers.tv_mixreg}
\alias{tv_outliers.tv_mixreg}
\alias{as.data.frame.tv_mixreg}
\alias{tv_select.tv_mixreg}
\title{Rows of a regression mixture: flagged rows, one row per observation, other cells}
\description{
  The rows that a regression mixture with contaminated parts takes for bad
  points of their own components; the fit as one row per observation; and
  the fit of another cell of its search.
}
\usage{
\method{tv_outliers}{tv_mixreg}(fit, threshold = fit$control$threshold, \dots)
\method{as.data.frame}{tv_mixreg}(x, row.names = NULL, optional = FALSE, \dots)
\method{tv_select}{tv_mixreg}(fit, G = fit$G, model = fit$model,
          contamination = fit$contamination, \dots)
}
\arguments{
  \item{fit, x}{a fit of \code{\link{tv_mixreg}}.}
  \item{threshold}{a good-point probability in [0, 1]; rows below it in
    their own component, in either contaminated part, are flagged.}
  \item{row.names}{row names of the result.}
  \item{optional}{not used.}
  \item{G, model, contamination}{the cell of the search to select (the
    model is ignored with fixed covariates).}
  \item{\dots}{not used.}
}
\value{
  \code{tv_outliers}: a data frame with one row per flagged observation:
  \code{row} (its row number in the data), \code{component}, \code{part}
  ("x", "y" or "both") and the good-point probabilities \code{v_x},
  \code{v_y} (NA for a part that is normal).
  \code{as.data.frame}: classification, uncertainty, the good-point
  probabilities in the own component and the outlier factor for contaminated
  parts, and for one response the MAP component's fitted value and residual.
  \code{tv_select}: a \code{tv_mixreg} fit of that cell, its memberships
  rebuilt by one E-step from the cell's kept parameters.
}
\seealso{\code{\link{tv_mixreg}}, \code{\link{tv_outliers}}, \code{\link{tv_select}}.}
\examples{
d <- faithful
d$waiting[c(10, 20, 30)] <- d$waiting[c(10, 20, 30)] + c(50, -45, 60)
fit <- tv_mixreg(waiting ~ eruptions, d, G = 1:2, covariates = "fixed",
                 contamination = c("none", "y"), verbose = FALSE)
tv_outliers(fit)
head(as.data.frame(fit))
tv_select(fit, G = 1, contamination = "none")
}
