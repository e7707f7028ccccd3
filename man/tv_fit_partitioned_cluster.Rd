\name{tv_fit_partitioned_cluster}
\alias{tv_fit_partitioned_cluster}
\alias{tv_fit_partitioned_mixreg}
\title{Mixtures fitted to partitioned data}
\description{
The fits \code{\link{tv_cluster}} and \code{\link{tv_mixreg}} run when they
are given partitioned data from \code{\link{tv_partitions}}: every EM
iteration is one call per worker, which runs the E-step on its own rows
and returns its partial sums (weighted counts, sums and scatter matrices,
the sums behind the proportions of good points and the inflation factors,
the weighted cross-products of the regressions, and its terms of the
log-likelihood), and one M-step on the driver from the sums of all
workers.  From the same start the iterations are those of the fit in one
process, to rounding.
}
\usage{
tv_fit_partitioned_cluster(parts, G = 3L, models = "VVV",
                           contamination = FALSE, labels = NULL, start = NULL,
                           criterion = c("BIC", "ICL"), verbose = FALSE,
                           control = tv_control(), columns = NULL,
                           memberships = c("none", "partitions", "driver"),
                           sample_size = NULL, callback = NULL, model = NULL,
                           prefix = ".tv_", weights = NULL, prior = NULL,
                           noise = FALSE, noise_rows = NULL,
                           noise_region = "box", missing = "fail", \dots)
tv_fit_partitioned_mixreg(parts, formula, G = 2L,
                          covariates = c("modelled", "fixed"), models = NULL,
                          contamination = c("none", "x", "y", "both"),
                          labels = NULL, start = NULL,
                          criterion = c("BIC", "ICL"), verbose = FALSE,
                          control = tv_control(),
                          memberships = c("none", "partitions", "driver"),
                          sample_size = NULL, callback = NULL, model = NULL,
                          prefix = ".tv_", data = NULL, weights = NULL,
                          prior = NULL, \dots)
}
\arguments{
\item{parts, data}{partitioned data from \code{\link{tv_partitions}}
  (\code{data} is the same, for calls in the form of \code{tv_mixreg}).}
\item{G}{numbers of components; every value is fitted and the best by the
  criterion is returned (\code{NULL}: 3).}
\item{models, model}{covariance structures of the (covariate) components,
  codes of \code{tv_structures}; \code{model} is a synonym.}
\item{contamination}{\code{tv_fit_partitioned_cluster}: \code{FALSE}
  (normal components), \code{TRUE} (contaminated-normal components) or
  both.  \code{tv_fit_partitioned_mixreg}: which parts are contaminated.}
\item{labels}{name of a column of the partitions holding known components
  (\code{NA} where unknown); its sorted distinct values are components 1, 2,
  \dots}
\item{start}{\code{NULL} or a method's name: the fit starts from the
  parameters of a fit on a random sample of rows drawn across the
  partitions (k-means, then EM on the sample).  Or a membership matrix
  with one row per row of the partitions, in the order of the workers, or
  a list of one such matrix per worker.}
\item{criterion}{\code{"BIC"} or \code{"ICL"}.}
\item{verbose}{print a line per fitted cell.}
\item{control}{settings from \code{\link{tv_control}}.  The EM stops by
  the Aitken test of the fits in one process, with tolerance \code{rel_tol}
  times the size of the log-likelihood (that of one normal component on
  the data's unit scale, at least the number of rows), or after
  \code{itmax} iterations; a fit whose test is met on its last allowed
  iteration has converged.  \code{worker_timeout} bounds the silence of a
  worker.}
\item{columns}{numeric columns to cluster (all numeric columns but the
  labels by default).}
\item{formula}{\code{response ~ covariates}, plain column names (\code{.}
  for all others).}
\item{covariates}{\code{"modelled"}: the covariates have a normal
  (or contaminated) distribution per component; \code{"fixed"}: they are
  conditioned on.}
\item{memberships}{\code{"none"}: memberships stay on the workers and are
  dropped; \code{"partitions"}: every worker writes them into its
  partition (see \code{\link{tv_partitions}}); \code{"driver"}: they are
  brought back into the fit's \code{z}, \code{classification}, \code{v}
  and \code{outlier}.}
\item{sample_size}{rows of the starting sample (at least 2000 by default).}
\item{callback}{\code{NULL} or a function of the iteration and the
  log-likelihood, called after every iteration.}
\item{prefix}{prefix of the columns written into the partitions.}
\item{weights}{\code{NULL} (every row once), the name of a numeric column
  of the partitions holding the rows' weights (nonnegative and finite; the
  column is then neither clustered nor a covariate), or a vector of one
  weight per row, in the order of the workers.  Every row's terms count
  with its weight: a fit with integer weights is the fit of the rows
  repeated that many times (parameters, log-likelihood, df, and the
  criteria with \eqn{n = \sum w}{n = sum of the weights}), for normal and
  contaminated components and for mixtures of regressions; rows of weight
  0 are classified but do not move the fit.  The weights stay on the
  workers; the fit's \code{weights} holds their total (with the column's
  name), and \code{n} is the number of rows, as in one process.}
\item{prior}{\code{NULL} or \code{\link{tv_prior}()}: the conjugate
  prior on the component means and covariances, as in
  \code{\link{tv_cluster}}; its default values come from the (weighted)
  mean and covariance of all rows of the partitions, and the criteria from
  the log-likelihood at the posterior mode.  Normal components only.
  \code{tv_fit_partitioned_mixreg} (normal errors) applies it as
  \code{\link{tv_mixreg}} does: modelled covariates take it on their means
  and covariances under every structure, and the error covariances take
  their inverse-Wishart prior, whose scale is the residual covariance of
  the one-component regression computed from the (weighted) moments of all
  rows; the coefficients take none.  Each M-step from the workers' summed
  statistics is then the M-step of the fit in one process: from the same
  start and for as many iterations, the two fits agree to rounding.
  Contaminated parts take it on their good-point covariances, as in one
  process.}
\item{noise, noise_rows, noise_region}{a uniform background component
  beside the normal ones, as in \code{\link{tv_cluster}}: \code{noise =
  c(FALSE, TRUE)} searches cells with and without it.  Its density is one
  over the volume of the bounding box of all rows of the partitions
  (\code{"box"}) or of their convex hull (\code{"hull"}, the hull of the
  workers' hulls; with more than two variables through the suggested
  package geometry, on every worker).  Its rows start from
  \code{noise_rows} (a logical vector, one entry per row in the order of
  the workers; needed with a \code{start} matrix) or from a
  nearest-neighbour guess on the starting sample.  Rows whose largest
  posterior is the background's get class 0; with \code{memberships =
  "partitions"} each worker also writes the background's posterior as a
  column \code{<prefix>noise}.  Not with \code{weights} or missing values; under
  \code{prior} the normal components take it as the cells without noise do.}
\item{missing}{\code{tv_fit_partitioned_cluster}: \code{"fail"} (rows
  with NA or NaN values are an error), \code{"omit"}: the fit reads only
  the complete rows of each partition and says how many it dropped (the
  partitions keep every row; memberships written are NA in the rows
  dropped, memberships brought back are those of the fitted rows, as in
  \code{\link{tv_cluster}}, and \code{missing$dropped} numbers the rows
  dropped through the partitions in order; Gaussian cells without a noise
  component), or
  \code{"em"}: every row is fitted
  by EM on the likelihood of its observed values, as
  \code{\link{tv_cluster}} does (normal or contaminated components;
  weights, the prior and labels as for complete rows).  Each worker sorts its rows by their
  pattern of missing values once and returns the expected sums of the
  complete data in every iteration; from the same start the fit is the one
  of one process, to rounding.}
\item{\dots}{other arguments of \code{tv_cluster} or \code{tv_mixreg}
  (such as \code{cores}), ignored.}
}
\details{
The cells (numbers of components, structures, contamination) form the
search of \code{\link{tv_cluster}}, fitted one after the other on the
workers, and the selection follows the same rule: a cell that did not
converge cleanly (the iteration cap, a singular covariance, a contaminated
part at its bound, an error) gets no criterion in \code{search} and is not
selected while a clean cell exists; with none, the best cell at its
iteration cap is returned with its \code{status}, and with none of those
the fit stops with an error.  One warning of class
\code{"tv_warning_search"} sums up the cells that did not converge
cleanly.  A worker that fails (dies, raises an error, or stays silent
longer than \code{worker_timeout}) ends the whole fit with an error of
class \code{"tv_error_worker"} naming it.

The traffic of an iteration is a few numbers per component and pair of
variables for every worker, whatever the number of rows: the parameters go
out, the sums come back.  A worker runs the Gaussian E-step and sums over
its whole partition in one call of the engine, on its rows as they are,
and updates its memberships in place, so that an iteration copies nothing
of the size of its rows.  The contaminated fits do the same (memberships
and good-point probabilities updated in place); within the call the
engine takes the rows in blocks of
\code{getOption("tavolin.block_rows", 65536)}, so that its scratch stays
of the size of a block.
}
\value{
A fit of class \code{c("tv_cluster", "tv_fit")} or
\code{c("tv_mixreg", "tv_fit")} with \code{data = NULL} (the rows stay on
the workers), and besides the usual fields \code{partitions},
\code{tolerance} (the Aitken test's tolerance) and \code{traffic}: the
bytes sent and received, the seconds of every iteration and the seconds
the slowest worker spent on its own share of it (\code{worker_seconds}).
}
\seealso{\code{\link{tv_partitions}}}
\examples{
cl <- parallel::makeCluster(2L, type = "PSOCK")
set.seed(1)
n <- 600
g <- rep(1:2, each = n / 2)
x <- rnorm(n, mean = ifelse(g == 1, 0, 3))
y <- ifelse(g == 1, 1 + 2 * x, 3 - x) + rnorm(n, sd = 0.3)
# gross errors in the responses of both groups
bad <- c(sample(300, 15), 300 + sample(300, 15))
y[bad] <- y[bad] + runif(30, -10, 10)
d <- data.frame(x = x, y = y)
parts <- tv_partitions(cl, list(d[1:250, ], d[251:600, ]))
fit <- tv_fit_partitioned_mixreg(parts, y ~ x, G = 2, contamination = "y")
fit$coefficients
fit$parameters$eta_y
parallel::stopCluster(cl)
}
