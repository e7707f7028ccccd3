\name{update.tv_fit}
\alias{update.tv_fit}
\title{Refit a mixture with changed arguments}
\description{
  Refits by the fit's own call with some arguments changed or added, the way
  \code{stats::update} does: the call is evaluated in the caller's frame,
  so the data it names must be found there.
}
\usage{
\method{update}{tv_fit}(object, \dots, evaluate = TRUE)
}
\arguments{
  \item{object}{a fit, of class \code{"tv_fit"}.}
  \item{\dots}{the arguments to change or add, named, as in
    \code{update(fit, G = 2:5)}.}
  \item{evaluate}{\code{FALSE} returns the changed call instead of
    evaluating it.}
}
\value{The new fit, or the call when \code{evaluate} is \code{FALSE}.}
\seealso{\code{\link{tv_cluster}}, \code{\link{tv_select}}.}
\examples{
fit <- tv_cluster(faithful, G = 2, models = "EEE", verbose = FALSE)
update(fit, models = c("EEE", "VVV"), evaluate = FALSE)
fit2 <- update(fit, models = c("EEE", "VVV"))
fit2$model
}
