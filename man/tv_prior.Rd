\name{tv_prior}
\alias{tv_prior}
\alias{print.tv_prior}
\title{Conjugate prior on the component means and covariances}
\description{
A conjugate prior for the Gaussian mixtures of \code{\link{tv_cluster}}
(Fraley and Raftery, 2007): a normal prior on each component mean given its
covariance, and an inverse-Wishart prior on the covariances (inverse-gamma
priors on the variances of the diagonal and spherical structures).  With
\code{prior = tv_prior()} every cell of the search is fitted by EM to the
posterior mode of its parameters, which keeps the covariances regular where
the data alone would make them singular: rounded or strongly correlated
variables, components with fewer rows than variables, and data with fewer
rows than variables.
}
\usage{
tv_prior(strength = 0.01, location = NULL, dof = NULL, spread = NULL)
\method{print}{tv_prior}(x, ...)
}
\arguments{
\item{strength}{the prior's weight on the means, in observations: component
  g's mean has the prior \eqn{N(\mu_P, \Sigma_g / \kappa)}{N(mu_P, Sigma_g / kappa)}
  with \eqn{\kappa}{kappa} = \code{strength}.  The posterior mean of a
  component with total weight \eqn{n_g} and data mean \eqn{\bar x_g}{xbar_g}
  is \eqn{(n_g \bar x_g + \kappa \mu_P) / (n_g + \kappa)}{(n_g xbar_g + kappa mu_P) / (n_g + kappa)}.}
\item{location}{the prior mean \eqn{\mu_P}{mu_P}, one value per variable;
  \code{NULL}: the data's mean (weighted when the rows are).}
\item{dof}{degrees of freedom \eqn{\nu}{nu} of the prior on the covariances;
  \code{NULL}: d + 2.}
\item{spread}{the prior's scale: \code{NULL} for the data's covariance
  divided by \eqn{G^{2/d}}{G^(2/d)} (G the cell's number of components; for
  the spherical and diagonal structures the mean of its diagonal, divided
  in the same way), a positive number (the scale of every variance) or a
  symmetric positive definite d x d matrix.  When the data's covariance is
  singular (no more rows than variables) its diagonal serves instead.}
\item{x}{a prior.}
\item{...}{unused.}
}
\details{
The prior's scale and degrees of freedom augment each component's scatter
matrix and total weight in the M-step, so that each structure's own
estimator (within its own iteration where the structure iterates) returns
the posterior mode.  All fourteen structures have it.  For the structures of
one shared covariance (or volume) the prior enters once; the counts follow
mclust's conventions for the ten structures mclust fits under this prior
(EII, VII, EEI, VEI, EVI, VVI, EEE, EEV, VEV, VVV); for the other four,
VVE and VEE take those of VVV, and EVE and EVV those of EEE with the scale
in every component (as EVI and EEV take it).  With one component every
structure is the spherical (EII, VII), diagonal or unrestricted covariance
of that component and takes its prior, as mclust's one-component fits do.  The prior's
scale enters EII as it enters VII (mclust leaves it out of EII).  As in mclust,
the reported means of EEI and EEV are the data's component means, and the
prior of EEV has no term for the means.

The criteria are computed as Fraley and Raftery do: BIC (and ICL) from the
log-likelihood at the posterior mode, with the usual number of parameters.
}
\value{An object of class \code{"tv_prior"}: the arguments as given, the
defaults taken from the data of each fit.}
\references{
Fraley, C. and Raftery, A. E. (2007) Bayesian regularization for normal
mixture estimation and model-based clustering.  \emph{Journal of
Classification} 24, 155--181.
}
\seealso{\code{\link{tv_cluster}}}
\examples{
fit <- tv_cluster(iris[, 1:4], G = 1:4, prior = tv_prior())
summary(fit)
# more rows than variables is not needed under the prior
set.seed(1)
wide <- matrix(rnorm(20 * 30), 20, 30)
tv_cluster(wide, G = 1:2, models = c("VII", "VVV"), prior = tv_prior())$model
}
