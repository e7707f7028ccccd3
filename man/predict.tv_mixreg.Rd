\name{predict.tv_mixreg}
\alias{predict.tv_mixreg}
\title{Predict responses and components of new rows by a regression mixture}
\description{
  Predicts the responses of new rows from their covariates, classifies the
  rows into components, or gives their posterior membership probabilities or
  their probabilities of being bad points.
}
\usage{
\method{predict}{tv_mixreg}(object, newdata,
        type = c("response", "class", "posterior", "outlier"),
        components = FALSE, \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{tv_mixreg}}.}
  \item{newdata}{a data frame with the fit's covariates (and, optionally, its
    responses); when missing, the fit's own rows.  A covariate that is missing
    is an error naming it; factor levels unseen in the fit are an error.}
  \item{type}{\code{"response"}: the predicted responses
    \eqn{\sum_g p(g \mid x)\,\beta_g' (1, x)}{sum_g p(g | x) beta_g' (1, x)},
    where \eqn{p(g \mid x) \propto \pi_g p(x \mid g)}{p(g | x) is proportional to pro_g p(x | g)}
    with modelled covariates and \eqn{\pi_g}{pro_g} with fixed ones (the
    responses of \code{newdata}, if any, are not used);
    \code{"class"} and \code{"posterior"}: the most probable component and the
    posterior probabilities, from the joint density
    \eqn{\pi_g p(x \mid g) p(y \mid x, g)}{pro_g p(x | g) p(y | x, g)} for
    rows that have their responses and from the covariates alone for the
    others; \code{"outlier"}: for each contaminated part, one minus the
    probability that the row is a good point of its most probable component
    (0 for a part that is normal, \code{NA} in column "y" for rows without
    responses).}
  \item{components}{with \code{type = "response"}, return every component's
    prediction \eqn{\beta_g' (1, x)}{beta_g' (1, x)} instead.}
  \item{\dots}{not used.}
}
\details{
  Densities are computed on the log scale, so rows far from every component
  keep posterior probabilities that sum to 1.  Rows with missing covariates
  give \code{NA}, except for fits of modelled covariates with normal errors
  and no contaminated part (such as those of \code{missing = "em"}): there
  each row is predicted from its observed values, its posteriors from the
  density of its observed covariates and responses under each component,
  its response as \eqn{\sum_g p(g \mid x_o) E[y \mid x_o, g]}{sum_g p(g | x_o) E[y | x_o, g]}
  from its observed covariates \eqn{x_o}{x_o} (the conditional mean of the
  component's joint normal of covariates and response; with
  \code{components = TRUE}, each \eqn{E[y \mid x_o, g]}{E[y | x_o, g]}), and
  only rows with nothing observed give \code{NA}.  Offsets of the formula are evaluated on \code{newdata}
  and added to the predicted responses.  Without \code{newdata}, rows of
  known class keep it.  \code{newdata} with no rows gives results with no
  rows.
}
\value{
  \code{"response"}: a vector (one response) or an n x q matrix; with
  \code{components = TRUE} an n x G matrix or n x q x G array.
  \code{"class"}: integers in 1..G, or, for a fit with \code{labels}, a
  factor whose levels are the classes' names (then the numbers of the other
  components).  \code{"posterior"}: an n x G matrix.
  \code{"outlier"}: an n x 2 matrix with columns "x" and "y".
}
\seealso{\code{\link{tv_mixreg}}, \code{\link{fitted.tv_mixreg}}.}
\examples{
train <- seq(1, 272, by = 2)
fit <- tv_mixreg(waiting ~ eruptions, faithful[train, ], G = 2, models = "VII",
                 verbose = FALSE)
new <- faithful[-train, ]
mean((new$waiting - predict(fit, new["eruptions"]))^2)
head(predict(fit, new, type = "posterior"))
table(predict(fit, new, type = "class"))
}
