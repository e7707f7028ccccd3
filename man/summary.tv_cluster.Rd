\name{summary.tv_cluster}
\alias{summary.tv_cluster}
\alias{print.summary.tv_cluster}
\title{Summary of a clustering fit}
\description{
  Summarises a fit of \code{\link{tv_cluster}}: the model in words, the
  number of components, the log-likelihood, n, the degrees of freedom, BIC
  and ICL, the clustering table, the mixing proportions and the means, for
  contaminated components their proportions of good points (alpha),
  inflation factors (eta) and the number of flagged points, and the best
  five models of the search by the criterion it minimised.  Bootstrap
  standard errors, when given, are shown beside the estimates.
}
\usage{
\method{summary}{tv_cluster}(object, se = NULL, \dots)
\method{print}{summary.tv_cluster}(x, digits = 4L, \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{tv_cluster}}.}
  \item{se}{\code{NULL}, or standard errors of the estimates: a result of
    \code{tv_bootstrap(object)} (its element \code{se}), or a list shaped like the fit's
    \code{parameters} (\code{pro} and, where present, \code{alpha} and
    \code{eta} with one value per component, \code{mean} d x G); any of its
    elements may be missing.}
  \item{x}{a \code{"summary.tv_cluster"} object.}
  \item{digits}{significant digits of the printed tables.}
  \item{\dots}{not used.}
}
\details{
  BIC = -2 loglik + df log n and ICL = BIC - 2 sum_i log z_i,MAP(i);
  smaller is better for both.  Cells of the search that did not converge
  cleanly have no criterion and are left out of the best models; the
  summary counts them by status.
}
\value{
  \code{summary} returns a list of class \code{"summary.tv_cluster"} with
  \code{title}, \code{model} (in words), \code{n}, \code{d}, \code{G},
  \code{df}, \code{loglik}, \code{bic}, \code{icl}, \code{criterion},
  \code{status}, \code{iterations}, \code{table} (the clustering table),
  \code{components} (a data frame of \code{proportion} and, for
  contaminated components, \code{alpha}, \code{eta} and \code{flagged}),
  \code{mean} (d x G), \code{se}, \code{top} (the best rows of the search),
  \code{cells}, \code{unclean} (the statuses of the cells that did not
  converge cleanly, tabulated) and \code{labelled} (the number of labelled
  rows).  Its print method returns it invisibly.
}
\seealso{\code{\link{print.tv_fit}}, \code{\link{tv_cluster}}.}
\examples{
fit <- tv_cluster(iris[, 1:4], G = 2:4, models = c("EEE", "VEV", "VVV"),
                  verbose = FALSE)
summary(fit)

# Bootstrap standard errors beside the estimates.
summary(fit, se = tv_bootstrap(fit, B = 20))
}
