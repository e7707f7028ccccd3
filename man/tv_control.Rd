\name{tv_control}
\alias{tv_control}
\alias{print.tv_control}
\title{Settings of the fitting functions}
\description{
Gathers the stopping rule, the settings of the starting values and of the
contaminated components in one checked list, for the \code{control}
argument of the fitting functions.
}
\usage{
tv_control(itmax = 1000L, rel_tol = 1e-8, search_tol = 1e-4,
           inner_tol = 1e-14, inner_maxit = 10000L,
           search_inner_tol = 1e-7, search_inner_maxit = 1000L,
           kmeans_starts = 3L, start_kmeans = 2L, start_ward = TRUE,
           start_random = 1L, screen_iterations = 3L, start_rows = 2500L,
           start_share = TRUE, start_extra = 4L, start_polish = 10L,
           start_settle = 6L, ward_rows = 2000L,
           em_starts = 5L, em_iterations = 10L, alpha_start = 0.99,
           alpha_lower = 0.5, eta_start = 1.01, threshold = 0.5,
           worker_timeout = 3600, accelerate = FALSE)
\method{print}{tv_control}(x, \dots)
}
\arguments{
\item{itmax}{cap on EM iterations of one fit.}
\item{rel_tol}{final stopping tolerance, relative to the size of the
  log-likelihood: the EM stops when Aitken's estimate of the distance to the
  limit of the log-likelihood is below \code{rel_tol} times that size (the
  one-component fit's log-likelihood, at least n).}
\item{search_tol}{the same for the first pass of a search: every cell stops
  at \code{search_tol}, then the cells whose criterion is within reach of the
  best continue to \code{rel_tol}.  A value at most \code{rel_tol} fits every
  cell to \code{rel_tol} in one pass.}
\item{inner_tol, inner_maxit}{tolerance and cap of the updates that the
  iterated covariance structures ("VEI", "VEE", "VEV", "EVE", "VVE") run
  within each M-step, in every fit that goes to \code{rel_tol}: the cells
  of a search that continue to it, the fits of \code{\link{tv_mixreg}} and
  of \code{\link{tv_bootstrap}}.  With looser settings "EVE" and "VVE" stop
  short of the maximum (by 0.004 to 0.01 in log-likelihood at one component
  on the banknote and crabs data).}
\item{search_inner_tol, search_inner_maxit}{the same for the first pass of a
  search of \code{\link{tv_cluster}}, whose cells stop at \code{search_tol}
  anyway; not used when \code{search_tol} is at most \code{rel_tol}.}
\item{kmeans_starts}{number of k-means++ seeded k-means runs of a k-means start.}
\item{start_kmeans, start_ward, start_random}{the portfolio of starts of
  \code{\link{tv_cluster}} (its default \code{start = "portfolio"}): for
  every number of components, \code{start_kmeans} k-means runs from
  k-means++ seeds (the distinct ones kept), a cut of one Ward tree when
  \code{start_ward} is \code{TRUE}, and in every cell \code{start_random}
  partitions around randomly drawn rows.}
\item{screen_iterations}{EM iterations every start of the portfolio runs
  in a cell; the best two then run twice as many more, and the better of
  them continues (the other when it does not end cleanly).}
\item{start_share}{after the portfolio's pass, every cell runs
  \code{screen_iterations} iterations from the memberships of the best cell
  of its number of components, of the best cell with one component more
  (its two most overlapping components merged) and of the best cell with
  one fewer (its largest component split); a start that has passed the
  cell's own fit continues, and the better fit is kept.}
\item{start_extra}{the cells whose criterion is within twenty search
  tolerances of the best, and the best cell of every number of components
  within two hundred, then run a portfolio of their own, of
  \code{start_extra} k-means runs and as many random partitions, and keep
  the better fit; 0 for none.}
\item{start_polish}{the cells within twenty search tolerances of the best
  (above \code{start_rows} rows, the best cell alone) then try
  split-and-merge moves: two overlapping components merged and a large or
  wide one split along its main axis; a move whose short run has passed the
  cell's fit continues, and a cell that gained tries again, at most
  \code{start_polish} rounds; 0 for none.}
\item{start_settle}{the (at most three) cells within twenty search
  tolerances of the best are then settled on their best maximum: each is
  continued to the final tolerance and climbed by split-and-merge moves
  (also moves that pass rows between two neighbouring components; run by
  successive halving, each continued to the final tolerance when it has
  passed the cell's fit), and then fresh k-means or random starts are
  climbed the same way, at most \code{start_settle} of them, until two
  end at the best maximum found so far or the cell's budget of EM
  iterations (larger for small data and for few variables) is spent; 0
  for none.}
\item{start_rows}{above this many rows, the starts and their screening
  runs use a random subset of this many rows, the chosen run continues
  there to the search's tolerance, and its parameters give every row its
  memberships by one E-step; the cells whose criterion estimated from those
  rows is far beyond the best are not pursued on every row.}
\item{ward_rows}{largest number of rows hierarchical clustering starts from.}
\item{em_starts, em_iterations}{number and length of the short EM runs of an
  em-EM start.}
\item{alpha_start, alpha_lower}{starting value and lower bound of each
  component's proportion of good points.}
\item{eta_start}{starting inflation of the bad points (at least 1.01).}
\item{threshold}{good-point probability below which a row is flagged.}
\item{worker_timeout}{seconds a worker of partitioned data
  (\code{\link{tv_partitions}}) may stay silent within one exchange of a
  fit before the fit stops with an error of class \code{"tv_error_worker"}
  naming it.}
\item{accelerate}{continue the cells of complete, unweighted data without
  a prior to the final tolerance by the EM accelerated by squared
  extrapolation (cycles of two EM steps, a step along them and one EM step
  from there, kept only when the log-likelihood does not fall) instead of
  the plain EM; the same stopping rule.  On flat likelihoods (components
  beyond the data's groups, at large n) it reaches higher maxima in fewer
  iterations; elsewhere the search's results are the same.  Off by default,
  so that a fit in one process keeps the iterations of the partitioned fit
  from the same start.}
\item{x}{a \code{tv_control} object.}
\item{\dots}{ignored.}
}
\details{
The defaults were chosen by measurement over the default grid of
\code{\link{tv_cluster}} (nine numbers of components, fourteen structures) on
iris, faithful, mclust's diabetes and banknote data and simulated data of
ten thousand rows: with them the selected cell is that of a search run to
a relative tolerance of 1e-12, its BIC equal to within 1e-8 relative and at
least as good as mclust's, while the
grid runs about as many EM iterations as mclust's.

The inner settings: on those data and MASS's crabs, the selected cell and
its log-likelihood (to 1e-9) are those of a search run with the tight inner
settings in every cell, at the cost of the loose ones (a search with tight
settings throughout takes four to five times as long on banknote and
crabs).  Cells that stop at \code{search_tol} because they are out of reach
of the best keep the search pass's fit (and its log-likelihood in the
search table).
}
\value{A list of class \code{"tv_control"}.}
\examples{
tv_control(itmax = 200)
# every cell of a search to the final tolerance
tv_control(search_tol = 1e-8)
}
