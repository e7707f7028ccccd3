\name{predict.tv_cluster}
\alias{predict.tv_cluster}
\title{Classify new data by a clustering fit}
\description{
  Evaluates a fitted mixture on new rows: their most probable components,
  posterior membership probabilities, the mixture density, or the
  probability that each row is a bad point of its most probable component.
}
\usage{
\method{predict}{tv_cluster}(object, newdata,
        type = c("class", "posterior", "density", "outlier"),
        log = FALSE, \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{tv_cluster}}.}
  \item{newdata}{a matrix or data frame of the fit's variables (a vector
    is one row, or one column for a fit of one variable); when missing, the
    fit's own data.  Columns are matched by name when the fit's data had
    column names, by position otherwise; columns the fit does not use are
    ignored.  A missing variable, or one that is not numeric (a factor, say),
    is an error.}
  \item{type}{what to return: \code{"class"}, the component of largest
    posterior probability (1..G); \code{"posterior"}, the n x G matrix of
    posterior probabilities; \code{"density"}, the mixture density
    \eqn{\sum_g \pi_g f_g(x)}{sum_g pro_g f_g(x)}; \code{"outlier"}, for
    contaminated components one minus the probability that the row is a
    good point of its most probable component (0 for normal components).
    With a noise component, class 0 is the background's, the posteriors
    have a last column \code{"noise"}, the density includes the
    background's, and the outlier score is the probability of noise (beside
    contaminated components, of noise or else of a bad point of the most
    probable component).}
  \item{log}{for \code{type = "density"}: \code{TRUE} returns the log of
    the mixture density, which stays finite where the density itself
    under- or overflows (data on a scale far from 1, rows far out).}
  \item{\dots}{not used.}
}
\details{
  Densities are computed on the log scale, so rows far from every component
  still get posterior probabilities that sum to 1.  On the fit's own data
  the posterior probabilities equal the fit's \code{z}, except that
  labelled rows are not set to their classes.  A row with missing values
  is evaluated from its observed coordinates (their marginal densities
  under each component); rows with every value missing, or with infinite
  values, give \code{NA}.
}
\value{
  An integer vector (\code{"class"}), an n x G matrix (\code{"posterior"}) or
  a numeric vector (\code{"density"}, \code{"outlier"}), named by the rows of
  \code{newdata}.
}
\seealso{\code{\link{tv_cluster}}, \code{\link{tv_outliers}}.}
\examples{
train <- seq(1, 150, by = 2)
fit <- tv_cluster(iris[train, 1:4], G = 3, models = "VEV", verbose = FALSE)
cl <- predict(fit, iris[-train, ])   # the Species column is ignored
table(cl, iris$Species[-train])
head(predict(fit, iris[-train, ], type = "posterior"))
predict(fit, colMeans(iris[, 1:4]), type = "density")
sum(predict(fit, type = "density", log = TRUE))   # the log-likelihood
}
