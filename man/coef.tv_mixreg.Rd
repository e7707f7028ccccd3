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
\details{
  A fit of \code{missing = "em"} keeps its rows with missing covariates.
  Their fitted value under component g is the conditional expectation of
  the response given the covariates observed, under the fitted joint
  normal component:
  \eqn{E[y | x_o, g] = \beta_g' (1, \hat x_{ig})}{E[y | x_o, g] = beta_g' (1, xhat_ig)},
  with the missing covariates \eqn{\hat x_{ig}}{xhat_ig} at their
  conditional means given the observed ones,
  \eqn{\mu_m + \Sigma_{mo} \Sigma_{oo}^{-1} (x_o - \mu_o)}{mu_m + Sigma_mo Sigma_oo^-1 (x_o - mu_o)}
  (the component's mean when none is observed); the row's own response is
  not read.  \code{"map"} and \code{"marginal"} take these at the row's
  most probable component or averaged over its posteriors (\code{fit$z},
  from its observed covariates and responses), as for complete rows; the
  residuals are the observed responses minus them, and \code{NA} for a
  missing response.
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
