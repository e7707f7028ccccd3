\name{coef.tv_mixreg}
\alias{coef.tv_mixreg}
\alias{fitted.tv_mixreg}
\alias{residuals.tv_mixreg}
\title{Coefficients, fitted values and residuals of a regression mixture}
\description{
  The regression coefficients of each component, and the fitted values and
  residuals per component, at each row's most probable (MAP) component, or
  averaged over the posterior membership probabilities.
}
\usage{
\method{coef}{tv_mixreg}(object, \dots)
\method{fitted}{tv_mixreg}(object, type = c("component", "map", "marginal"), \dots)
\method{residuals}{tv_mixreg}(object, type = c("component", "map", "marginal"), \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{tv_mixreg}}.}
  \item{type}{\code{"component"}: every component's fitted value
    \eqn{\beta_g' (1, x_i)}{beta_g' (1, x_i)}; \code{"map"}: that of the
    row's most probable component; \code{"marginal"}: the posterior average
    \eqn{\sum_g z_{ig} \beta_g' (1, x_i)}{sum_g z[i, g] beta_g' (1, x_i)}.
    Residuals are the responses minus these.}
  \item{\dots}{not used.}
}
\value{
  \code{coef}: a (p + 1) x G matrix for one response (rows the design's
  columns, "(Intercept)" first), else the (p + 1) x q x G array.  The
  coefficients of aliased columns (see \code{\link{tv_mixreg}}) are
  \code{NA}; \code{fit$coefficients} holds those of the columns fitted.
  \code{fitted} and \code{residuals}: for \code{"component"} an n x G matrix
  (one response) or n x q x G array; otherwise a vector (one response) or an
  n x q matrix.  With \code{na.action = na.exclude} the rows dropped for
  missing values come back as \code{NA}.
}
\seealso{\code{\link{tv_mixreg}}, \code{\link{predict.tv_mixreg}}.}
\examples{
fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 2, models = "VII",
                 verbose = FALSE)
coef(fit)
head(fitted(fit))
head(fitted(fit, "map"))
summary(residuals(fit, "marginal"))
}
