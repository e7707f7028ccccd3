\name{tv_bootstrap}
\alias{tv_bootstrap}
\alias{print.tv_bootstrap}
\title{Bootstrap standard errors of a mixture fit}
\description{
  Refits the selected model of a \code{\link{tv_cluster}} or
  \code{\link{tv_mixreg}} fit on B bootstrap samples and returns the
  replicated parameters, their standard errors and percentile intervals.
}
\usage{
tv_bootstrap(fit, B = 100L, type = c("nonparametric", "parametric"),
             cores = 1L, level = 0.95)
\method{print}{tv_bootstrap}(x, digits = max(3L, getOption("digits") - 3L), max = 30L, \dots)
}
\arguments{
  \item{fit}{a fit of \code{tv_cluster} or \code{tv_mixreg}.}
  \item{B}{the number of replicates (at least 2).}
  \item{type}{\code{"nonparametric"}: rows drawn with replacement, each
    refit starting from the drawn rows' posterior memberships;
    \code{"parametric"}: data drawn from the fitted mixture (a regression
    mixture with fixed covariates keeps the observed covariates), each refit
    starting from the drawn components.  Either way the components keep their
    labels.}
  \item{cores}{replicates run on this many processes; each has its own
    random stream drawn up front, so the result follows \code{set.seed} and
    does not depend on \code{cores}.}
  \item{level}{the confidence level of the percentile intervals.}
  \item{x}{a bootstrap result.}
  \item{digits}{significant digits printed.}
  \item{max}{at most this many parameters are printed.}
  \item{\dots}{not used.}
}
\details{
  Each refit is one run of the fit's own cell (same G, covariance structure
  and contamination) with the fit's \code{control} settings.  A refit that
  fails leaves a row of \code{NA} in \code{replicates} and is left out of the
  standard errors and intervals.  Standard errors are the standard
  deviations of the replicates.

  \strong{Labels.} A refit starts from the fit's posteriors, but its
  components may still come out in another order.  Each replicate's
  components are matched to the fit's by the assignment that maximises the
  posterior mass the two put on the same component of the fit's rows
  (\eqn{\sum_i z_{ig} z^*_{i\sigma(g)}}{sum_i z[i, g] z*[i, s(g)]}, the
  replicate's posteriors \eqn{z^*}{z*} evaluated on the fit's data), found
  over all permutations for up to six components and by the Hungarian
  method beyond; components of known class stay where they are.
  \code{relabelled} says which replicates were reordered.

  \strong{Other solutions.} A replicate may reach another maximum of the
  likelihood, whose components describe other groups.  The fit's own data
  are refitted from the replicate's (matched) posteriors: when that refit
  ends elsewhere than the fit's maximum (log-likelihoods differing by more
  than 1e-6 relative), or when one of its matched parameters lies more than
  6 robust standard deviations (MAD) from the median of the other
  replicates (with at least ten of them), the replicate has \emph{moved}: its
  components play other roles.  It is kept in
  \code{replicates} but left out of the standard errors, the intervals and
  the plot, and \code{print} and \code{summary} say how many.
}
\value{
  An object of class \code{"tv_bootstrap"}: a list with
  \item{estimate}{the fit's parameters as a named vector ("pro[1]",
    "mean[x,2]", "coefficients[(Intercept),y,1]", "sigma_y[y,y,2]",
    "alpha[1]", ...).}
  \item{replicates}{B x k matrix of the refits' parameters, columns named as
    \code{estimate}.}
  \item{se}{standard errors shaped like the fit's parameters: for a
    clustering fit \code{pro}, \code{mean}, \code{sigma} and, when
    contaminated, \code{alpha}, \code{eta}; for a regression mixture
    \code{pro}, \code{coefficients}, \code{sigma_y} and, where estimated,
    \code{mean}, \code{sigma}, \code{alpha_x}, \code{eta_x}, \code{alpha_y},
    \code{eta_y}.}
  \item{se_vector}{the same as a named vector.}
  \item{interval}{k x 2 matrix of percentile intervals.}
  \item{level, B, valid, refitted, status, type, kind, call, seconds}{the
    level, the replicates asked for, used for the standard errors (refitted
    and not moved) and refitted, each refit's status, the type, the class of
    the fit, the call and the elapsed seconds.}
  \item{relabelled, moved, used}{logical B: the replicate's components were
    reordered to match the fit's; it moved to another solution; it is used
    for the standard errors and intervals.}
  \item{agreement}{numeric B: the share of the fit's rows whose most
    probable component is the same under the matched replicate.}
}
\seealso{\code{\link{summary.tv_mixreg}}, \code{\link{summary.tv_cluster}}.}
\examples{
fit <- tv_mixreg(waiting ~ eruptions, faithful, G = 2, covariates = "fixed",
                 verbose = FALSE)
b <- tv_bootstrap(fit, B = 20)
b
b$se$coefficients
cl <- tv_cluster(faithful, G = 2, models = "VVV", verbose = FALSE)
tv_bootstrap(cl, B = 10, type = "parametric")$se$mean
}
