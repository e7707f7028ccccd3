\name{tv_impute}
\alias{tv_impute}
\title{Fill in missing values from a clustering fit}
\description{
  Replaces the missing values of incomplete rows by their conditional means
  given the row's observed values under the fitted mixture, or draws them
  from their fitted conditional distribution (multiple imputation).
}
\usage{
tv_impute(fit, newdata = NULL, draws = 0L)
}
\arguments{
  \item{fit}{a fit of \code{\link{tv_cluster}}, typically with
    \code{missing = "em"}.}
  \item{newdata}{a matrix or data frame of the fit's variables with
    \code{NA} where values are missing; \code{NULL} for the fit's own data.}
  \item{draws}{0 for the conditional means; a positive number for that many
    random completions.}
}
\details{
  Under the fitted mixture the missing coordinates \eqn{m} of a row with
  observed coordinates \eqn{o} have the conditional mean
  \eqn{\sum_g z_g (\mu_{gm} + \Sigma_{gmo}\Sigma_{goo}^{-1}(x_o - \mu_{go}))},
  \eqn{z_g} the posterior probability of component \eqn{g} given \eqn{x_o}.
  A draw picks a component by those probabilities (and, for contaminated
  components, a good or bad point by its good-point probability) and then
  the missing values from the normal conditional distribution of that
  component (its covariance inflated by \eqn{\eta} for a bad point).
  Observed values are returned unchanged; rows with every value missing are
  left as they are.  Draws follow R's random number stream.
}
\value{
  With \code{draws = 0}, the data matrix with its holes filled; otherwise a
  list of \code{draws} such matrices.
}
\seealso{\code{\link{tv_cluster}}, \code{\link{predict.tv_cluster}}.}
\examples{
x <- as.matrix(iris[, 1:4])
set.seed(1)
x[sample(length(x), 60)] <- NA
fit <- tv_cluster(x, G = 3, models = "VEV", missing = "em", verbose = FALSE)
head(tv_impute(fit))
completions <- tv_impute(fit, draws = 5)
length(completions)
}
