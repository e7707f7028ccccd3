\name{tv_select}
\alias{tv_select}
\alias{tv_select.tv_cluster}
\alias{tv_select.default}
\title{Another model of the search}
\description{
  Returns the fit of another cell of a fit's search (another number of
  components, structure or kind of component) without fitting it again: the
  fit keeps every cell's parameters, and \code{tv_select} rebuilds the
  memberships by one E-step on the fit's data, with the cell's status,
  iterations and criteria from its row of the search.
}
\usage{
tv_select(fit, G, model, contamination, \dots)
\method{tv_select}{tv_cluster}(fit, G = fit$G, model = fit$model,
           contamination = fit$contamination, noise = !is.null(fit$parameters$noise),
           \dots)
}
\arguments{
  \item{fit}{a fit of \code{\link{tv_cluster}}.}
  \item{G}{the number of components of the cell; by default the fit's.}
  \item{model}{the covariance structure code of the cell; by default the
    fit's.}
  \item{contamination}{\code{TRUE} for contaminated-normal components,
    \code{FALSE} for normal ones; by default the fit's.}
  \item{noise}{whether the cell has a uniform noise component (searched with
    \code{noise = c(FALSE, TRUE)} in \code{\link{tv_cluster}}).}
  \item{\dots}{not used.}
}
\details{
  A cell that is not in the search, or that the search did not fit (for
  instance with status \code{"too many parameters"}), is an error that says
  what was searched.  A cell that did not converge cleanly keeps its status;
  its BIC and ICL, left out of the search's ranking, are computed from its
  log-likelihood.  Labelled rows keep their classes.  The returned fit's
  call names the cell, so \code{update} refits that cell alone.
}
\value{A fit of the same class as \code{fit}, with the same search.}
\seealso{\code{\link{tv_cluster}}, \code{\link{summary.tv_cluster}}.}
\examples{
fit <- tv_cluster(iris[, 1:4], G = 2:4, models = c("EEE", "VEV"), verbose = FALSE)
fit$search[, c("G", "model", "bic")]
three <- tv_select(fit, G = 3)
table(three$classification, iris$Species)
}
