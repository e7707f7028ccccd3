\name{tv_cluster}
\alias{tv_cluster}
\title{Model-based clustering: search components, covariance structures and contamination}
\description{
Fits finite mixtures of multivariate normal or contaminated-normal
components to the rows of a numeric data matrix for every cell of a grid
(number of components \eqn{\times}{x} covariance structure \eqn{\times}{x}
contamination), and returns the fit of the cell with the best criterion.
Contaminated-normal components estimate, in each component, the proportion
of good points and the inflation of the bad points' covariance, and flag the
bad points (outliers).
}
\usage{
tv_cluster(x, G = 1:9, models = tv_model_codes, contamination = FALSE,
           labels = NULL, start = "portfolio", criterion = c("BIC", "ICL"),
           cores = 1L, verbose = interactive(), control = tv_control(),
           noise = FALSE, noise_rows = NULL, noise_region = "box",
           weights = NULL, prior = NULL, missing = c("fail", "em", "omit"))
}
\arguments{
\item{x}{a numeric matrix, a data frame of numeric columns or a numeric
  vector (one variable).  Missing values (\code{NA}, \code{NaN}) are
  handled as \code{missing} says; infinite values are an error.  Partitioned data from \code{\link{tv_partitions}} are handed to
  \code{\link{tv_fit_partitioned_cluster}} with the other arguments.}
\item{G}{the numbers of components to fit, whole numbers from 1 to the
  number of rows.}
\item{models}{covariance structure codes, some of the fourteen below.  In
  one dimension they are two models, equal (\code{"E"}) and varying
  (\code{"V"}) variance, the first letter of a code: the distinct ones are
  fitted and reported under these names (which are accepted there too).}
\item{contamination}{\code{FALSE}: normal components; \code{TRUE}:
  contaminated-normal components; \code{c(FALSE, TRUE)}: both, compared by
  the same criterion.}
\item{labels}{optional known components (semi-supervised fitting): a factor
  or whole numbers 1..K, \code{NA} for rows of unknown component.  Class k
  is component k, only cells with \code{G >= K} are fitted, and labelled rows
  keep their class.}
\item{start}{how each cell starts: \code{"portfolio"}, \code{"kmeans"}, \code{"trimmed"},
  \code{"ward"}, \code{"random"} or \code{"emEM"} (see Details), or the
  user's own start, a classification (n whole numbers 1..G) or an
  \eqn{n \times G}{n x G} membership matrix, which fixes G.}
\item{criterion}{\code{"BIC"} or \code{"ICL"}, the criterion the search
  minimises.}
\item{cores}{number of processes the grid runs on (through the
  \pkg{parallel} package).  The result does not depend on it.}
\item{verbose}{show a progress bar over the grid.}
\item{control}{settings from \code{\link{tv_control}}: stopping rule,
  starts, contaminated components.}
\item{noise}{\code{FALSE}: no background component; \code{TRUE}: the
  components (normal, or contaminated as \code{contamination} says) beside a
  uniform noise component; \code{c(FALSE, TRUE)}: both, compared by the same
  criterion (see Details).  With \code{contamination = c(FALSE, TRUE)} too,
  all four kinds of cell are searched.}
\item{noise_rows}{optional first guess of the noise rows, a logical vector
  with one entry per row (\code{TRUE} for noise); by default a guess from
  each row's distance to its 10th nearest neighbour.}
\item{noise_region}{the region whose volume V gives the noise density 1/V:
  \code{"box"}, the data's bounding box, or \code{"hull"}, their convex
  hull (with more than two variables its volume is qhull's, through the
  suggested package geometry; its cost grows quickly with the number of
  variables).}
\item{weights}{optional nonnegative weights, one per row (frequencies of
  binned or deduplicated rows, replication or survey weights).  Every row
  enters the M-step, the log-likelihood and the criterion with its weight,
  and the number of observations in BIC is the sum of the weights: with
  whole-number weights the fit (parameters, log-likelihood, df and BIC)
  is that of the data with each row repeated that many times.  Rows of
  weight 0 are classified but do not move the fit (nor the noise
  component's region).  Negative, missing or all-zero weights are an
  error.  Not available with a noise component and missing values
  together.}
\item{prior}{optional conjugate prior on the component means and
  covariances from \code{\link{tv_prior}}: every cell is then fitted to its
  posterior mode, and no cell is refused for having too many parameters.
  Contaminated components take it on their means and good-point
  covariances.  Beside a noise component it is on the normal (or
  contaminated) components only: the noise proportion takes none, and the
  prior's default scale divides by G, the number of those components.}
\item{missing}{what to do with missing values: \code{"fail"} (the default)
  stops with an error naming the incomplete rows; \code{"omit"} drops
  them (with a message saying how many) and fits the complete rows;
  \code{"em"} fits every row by EM on the likelihood of its observed
  values, under missing at random (see Details).  A row or a column with
  every value missing is an error with \code{"em"}.  Partitioned data
  take \code{"fail"}, \code{"em"} (normal or contaminated components,
  with weights, the prior and labels) or \code{"omit"} (normal
  components).}
}
\details{
  \emph{Missing values} (\code{missing = "em"}).  Each row contributes the
  mixture density of its observed coordinates, so the log-likelihood,
  BIC and ICL are those of the observed data.  The E-step gives each row's
  posterior probabilities from its observed coordinates and, per
  component, the conditional mean and covariance of its missing
  coordinates; the M-step takes the expected sums of the complete data
  (the scatter matrices with the conditional covariances added), so every
  covariance structure, contaminated components (whose good-point
  probabilities and inflation come from the observed coordinates' distances)
  known labels, row weights and the prior are available.  A noise
  component over the data's bounding box is available too (with normal
  components): its density at a row with holes is one over the product of
  the ranges of the row's observed variables, the margin of the uniform
  box; the hull has no such margin in closed form, and contaminated
  components beside the background are not available with holes.  Rows are grouped by their pattern of
  missing coordinates.  The starts are computed from the data with each
  missing value replaced by its column's mean (for contaminated
  components, its median); with the default \code{start}, a second pass
  then fills the holes by their conditional means under the best cell so
  far, searches those data as complete data, and continues each of that
  search's cells on the data with holes, every cell keeping the better of
  its two fits by the criterion.  With no value missing the
  fit is the one of complete data.  \code{\link{predict.tv_cluster}}
  classifies incomplete rows and \code{\link{tv_impute}} fills them in.

\strong{Covariance structures.}  Component g has covariance
\eqn{\Sigma_g = \lambda_g D_g A_g D_g'}{Sigma_g = lambda_g D_g A_g D_g'}
with volume \eqn{\lambda_g}{lambda_g}, shape \eqn{A_g} and orientation
\eqn{D_g}.  The three letters of a code say whether the volume, the shape and
the orientation are equal across components (E), variable (V) or the
identity (I):
\tabular{ll}{
  EII \tab spherical, equal volume\cr
  VII \tab spherical, varying volume\cr
  EEI \tab diagonal, equal volume and shape\cr
  VEI \tab diagonal, varying volume, equal shape\cr
  EVI \tab diagonal, equal volume, varying shape\cr
  VVI \tab diagonal, varying volume and shape\cr
  EEE \tab ellipsoidal, equal volume, shape and orientation\cr
  VEE \tab ellipsoidal, varying volume, equal shape and orientation\cr
  EVE \tab ellipsoidal, equal volume and orientation, varying shape\cr
  VVE \tab ellipsoidal, equal orientation, varying volume and shape\cr
  EEV \tab ellipsoidal, equal volume and shape, varying orientation\cr
  VEV \tab ellipsoidal, equal shape, varying volume and orientation\cr
  EVV \tab ellipsoidal, equal volume, varying shape and orientation\cr
  VVV \tab ellipsoidal, varying volume, shape and orientation
}

\strong{Criteria.}  Both are to be minimised:
\deqn{BIC = -2 \log L + df \log n, \qquad ICL = BIC - 2 \sum_i \log z_{i, MAP(i)}}{BIC = -2 log L + df log n,   ICL = BIC - 2 sum_i log z[i, MAP(i)]}
where \eqn{z_{i,MAP(i)}}{z[i, MAP(i)]} is row i's largest membership.
(mclust reports BIC with the opposite sign: larger is better there.)
\code{stats::BIC(fit)} and \code{stats::AIC(fit)} agree with the stored
values, because \code{logLik(fit)} carries \code{df} and \code{nobs}.
The degrees of freedom are
\deqn{df = G d + (G - 1) + c(model, d, G) + 2 G_c}{df = G d + (G - 1) + c(model, d, G) + 2 G_c}
with \eqn{c} the covariance parameter count of the structure (volumes: 1
or G; shapes: \eqn{d - 1} or \eqn{G(d - 1)}, none when spherical;
orientations: \eqn{d(d - 1)/2} or \eqn{G d(d - 1)/2}, none when diagonal) and
\eqn{G_c} the number of contaminated components, each with its alpha and
eta.  A contaminated component with no bad points to speak of (its
inflation at its bound 1.01, or its bad points worth less than half a row
together: its alpha has risen to 1) is refitted as a normal component
(alpha held at 1) and its two parameters are not counted; the starts of a
contaminated cell are compared after a few iterations by their criterion,
counted that way.  With known labels the log-likelihood counts
the labelled rows in their classes.

\strong{Noise.}  With \code{noise = TRUE} a cell holds G normal components
and one uniform component of density 1/V everywhere, V the volume of the
data's bounding box or convex hull; its proportion is one more parameter
(df).  Its start takes the noise rows from \code{noise_rows} or from the
rows' distances to their 10th nearest neighbour (each variable divided by
its standard deviation): the volumes of the balls reaching those neighbours
are split by a mixture of two gamma laws, the rows of the sparser one being
the guess; the other rows get the start of \code{start}.  With the plain
cells searched too (\code{noise = c(FALSE, TRUE)}), each noise cell also
starts from the plain cell of its structure and G (that fit's posteriors on
the rows not guessed to be noise); both starts run ten iterations and the
one of larger log-likelihood continues.  The M-step of the
normal components weights the rows by their own memberships; under a
\code{prior} it is the posterior mode's, as in the cells without noise, and
the criterion is computed from the log-likelihood at that mode.  Rows whose
largest posterior is the noise component's have classification 0.

With \code{contamination = TRUE} and \code{noise = TRUE} a cell holds G
contaminated-normal components beside the background, fitted by the
contaminated components' ECM with the background one more term of every
row's mixture; df counts the noise proportion besides the contaminated
parameters (two fewer for each component held normal, as in the
contaminated cells).  It starts from the fit of the noise cell of normal
components of its structure and G (the tenth of its component rows farthest
from their components as bad points), and from the contaminated cell's fit,
once with the guessed noise rows as background and once with a share of 1\%
of every row (from which a background the data do not need fades), and from
the noise cell's own start; each runs ten iterations and the best
continues.  Its flags (\code{outlier}, \code{\link{tv_outliers}}) are the
noise rows and the bad points of the components.  A point far from the
bulk of the data widens the bounding box, and so lowers the background's
density: such points are then the background's, and uniform rows within
the bulk's own range may be taken for bad points of the components.

\strong{Starts.}  The default \code{"portfolio"} gives every cell several
starts and keeps the most promising: \code{control$start_kmeans} k-means
runs from k-means++ seeds and a cut of one Ward tree (computed once per
number of components and shared by the structures) and
\code{control$start_random} partitions around random rows of the cell's
own each run \code{control$screen_iterations} EM iterations; the best two
run twice as many more, and the better continues to the search's tolerance
(the other when it ends singular).  Then every cell runs a few iterations
from the memberships of the best cell of its number of components, of the
best cell with one more component (its two most overlapping components
merged) and of the best cell with one fewer (its largest component split
along its main axis); a start that has passed the cell's own fit by then
continues, and the cell keeps the better fit (\code{control$start_share}); the
cells within twenty search tolerances of the best get
\code{control$start_extra} more k-means and random starts, and then
split-and-merge moves (\code{control$start_polish}); the best of them are
then settled on their best maximum (\code{control$start_settle}).  Above
\code{control$start_rows} rows the starts and these short runs use a
random subset of rows, the chosen run continues there to the search's
tolerance, and one E-step on every row follows.  There, too, every cell's
criterion is first estimated from its best run on those rows (with the
standard error of its difference to the best estimate): a cell whose
estimate lies more than ten times twenty search tolerances plus four
standard errors beyond the best one is not fitted on every row (status
\code{"not pursued"}, the estimate's distance in \code{message}).  The other
choices give one start per number of components, shared by the
structures:
\describe{
\item{\code{"kmeans"}}{\code{control$kmeans_starts} k-means runs
  from k-means++ seeds on the columns divided by their standard deviations,
  the run of smallest within-cluster sum of squares;}
\item{\code{"trimmed"}}{k-means that ignores the 10\% of rows farthest from
  their centres, so that far outliers take no component of their own;}
\item{\code{"ward"}}{Ward's hierarchical clustering of at most
  \code{control$ward_rows} rows (a random subset of larger data), the other
  rows joining the nearest cluster centre;}
\item{\code{"random"}}{random soft memberships (\code{\link{tv_random_z}});}
\item{\code{"emEM"}}{for each cell, \code{control$em_starts} runs of
  \code{control$em_iterations} EM iterations from random memberships, the
  one of largest log-likelihood.}
}
A start component with fewer than \eqn{d + 1} rows (a far outlier alone in
its cluster) gets a share of \eqn{(d + 1)/n} of every unlabelled row, so that
its first covariance is not singular.  Each contaminated cell has two
starts, the memberships of the Gaussian fit of the same cell and a trimmed
k-means start (centres searched on at most 2000 rows; with one component,
the Gaussian fit's farthest tenth of the rows as bad points instead).  Both
run three iterations; when even ten times the gain of the better one's third
iteration could not bring the cell within reach of the best cell so far, the
cell stops there with status \code{"not pursued"} (when some rows lie over
50 median absolute deviations from the rest of their component and the
better start gives one of them more weight in its covariance than all the
other rows, a start that holds them out as bad points is glanced at first,
and the cell goes on if it can reach).  Otherwise both run to
ten iterations and the one of smaller BIC (its components without bad points
held normal, as below) continues; when that fit ends singular and some rows
lie over 50 median absolute deviations from the rest of their component,
the cell also runs from a start that holds those rows out as bad points
and keeps the better ending.  The
contaminated twins of the best tenth of the Gaussian cells are fitted first,
so that the best cell so far is the better of the best Gaussian cell and
the best of those.  With known labels, the classes'
means seed components 1..K.

\strong{Stopping.}  The EM (or, for contaminated components, ECM) of a cell
stops when Aitken's estimate of the distance to the limit of the
log-likelihood falls below \code{control$search_tol} times the size of the
log-likelihood (that of the one-component fit, at least n).  The cells that
can still change the selection then continue toward \code{control$rel_tol}
times that size: every cell within twenty search tolerances of the best runs two short
probes at that tolerance, whose Aitken estimate of the log-likelihood still
to gain bounds the criterion the cell can reach; the cells that cannot reach
the best stop there and the others run to \code{rel_tol} or the cap.  A cell
keeps the status \code{"converged"} whatever these later passes do, and the
column \code{tolerance} of \code{fit$search} gives the relative tolerance
its log-likelihood met: \code{rel_tol}, or \code{search_tol} for a cell
left short of it (\code{\link{tv_select}} continues such a cell to
\code{rel_tol} before returning it).  \code{iterations} counts every EM
iteration a cell ran, over all its starts and passes.  Cells that reach \code{control$itmax}
iterations get the status \code{"iteration limit"}.  A contaminated fit
runs in chunks of 200 iterations; when it is still moving after one, its
component of smallest inflation (one whose alpha and eta can trade off along
a ridge of nearly equal likelihood for thousands of iterations) is tried as
a normal component, once per component, and kept so if the criterion
prefers it.  The data are centred
and divided by one scale for the fits (every structure is invariant under
that map); parameters and log-likelihoods are reported on the data's own
scale.  The centre is the mean and the scale the root mean variance, unless
that scale is over a million times the spread of the bulk (the root mean
squared MAD of at most 2000 evenly spaced rows), as when a row lies at
1e13 beside data of unit spread: the data are then centred at those rows'
medians and divided by that spread, so that the bulk keeps its digits.  A
row more than 1e152 such spreads out is an error (its squared distances
overflow double precision).

\strong{Statuses.}  Every cell of \code{fit$search} has one:
\describe{
\item{\code{"converged"}}{the cell stopped by its tolerance with a usable fit;}
\item{\code{"iteration limit"}}{it reached \code{control$itmax};}
\item{\code{"singular"}}{a covariance matrix or its inverse is not finite,
  collapsed (a variance at the data's own rounding precision, or a
  variable's spread in the component below 0.6 times the smallest gap between
  its recorded values: a component on rows tied at one value, a spurious
  maximum), or a component lost its weight;}
\item{\code{"non-finite log-likelihood"}}{the log-likelihood is NaN or infinite;}
\item{\code{"alpha at bound"}}{a contaminated component's proportion of good
  points is at its lower bound \code{control$alpha_lower};}
\item{\code{"eta at bound"}}{a contaminated component's inflation is at its
  bound 1.01 even after the components without bad points were made normal,
  or every component is at that bound while the search also has the Gaussian
  cell of the same G and structure (that cell is the one to compare); when
  it does not, such a cell is fitted with every component normal (alpha held
  at 1) and counts their parameters only;}
\item{\code{"too many parameters"}}{df is at least n: the cell is not fitted;}
\item{\code{"not pursued"}}{a contaminated cell that its first iterations
  showed could not beat the best cell so far, left where they ended, or
  (above \code{control$start_rows} rows) a cell whose criterion estimated
  from the start rows is far beyond the best estimate, not fitted on every
  row (no parameters);}
\item{\code{"failed"}}{the fit stopped with an error.}
}
Only \code{"converged"} cells have a criterion and can be selected while
one exists; the search ends with one warning of class
\code{"tv_warning_search"} that summarises the other cells (cells not fitted
for too many parameters, and cells not pursued, are not counted).  A cell at
alpha's lower bound is a constrained estimate (a component of which a large
share are bad points, i.e. heavy tails): on the banknotes with outliers and
on wdbc such cells always lost to clean ones by 25 to 600 BIC units, so they
are not selected beside clean cells.  When no cell converged cleanly, the
best of the cells at the iteration cap or at a bound of alpha or eta is
returned with its status and a warning of class \code{"tv_warning_fallback"};
when there is none either, \code{tv_cluster} stops with an error saying why.

\strong{Reproducibility.}  The starts and every cell draw their own
L'Ecuyer-CMRG random stream, set up front from R's random state, so a fit
follows \code{set.seed()} and is the same for any \code{cores} (all but the
\code{seconds} of the search).  R's random state advances by one draw.
}
\value{
An object of class \code{c("tv_cluster", "tv_fit")}, a list with
\item{call, data, n, d, G, model, contamination, criterion}{the call, the
  data matrix, their size, and the selected cell;}
\item{loglik, df, bic, icl}{its log-likelihood, degrees of freedom and criteria;}
\item{z, classification, uncertainty}{n x G posterior memberships, the
  component of largest membership (1..G) and \eqn{1 - \max_g z_{ig}}{1 - max_g z[i, g]};}
\item{parameters}{\code{pro} (G), \code{mean} (d x G, column g the mean of
  component g), \code{sigma} (d x d x G) and, for contaminated components,
  \code{alpha} and \code{eta} (G each);}
\item{v, outlier}{for contaminated components, the n x G good-point
  probabilities and whether each row is a bad point of its own component
  (v below \code{control$threshold}); \code{NULL} otherwise.  With a noise
  component and normal components \code{v} is \code{NULL} and
  \code{outlier} marks the rows of classification 0; beside contaminated
  components it marks those and the rows whose v in their component of
  largest membership is below the threshold;}
\item{noise}{with a noise component only: each row's posterior probability
  of noise (\code{z} then holds the normal components' posteriors, which sum
  to 1 - noise); \code{parameters} then also has \code{noise}, the noise
  proportion (\code{pro} sums to 1 minus it), and \code{volume}, V (and,
  when the data had missing values, \code{ranges}, the box's side in each
  variable);}
\item{converged, iterations, status}{of the selected cell;}
\item{labels}{the known labels (integer, NA for unknown rows) or \code{NULL};}
\item{search}{a data frame with one row per cell: \code{G}, \code{model},
  \code{contamination}, \code{loglik}, \code{df}, \code{bic}, \code{icl},
  \code{iterations}, \code{converged}, \code{status}, \code{seconds},
  \code{tolerance} (the relative tolerance the cell's stopping met, NA when
  none) \code{message} (a failed cell's error text, else NA), and \code{noise}
  when noise cells were searched;}
\item{cells}{the parameters of every cell (\code{NULL} where not fitted),
  used by \code{\link{tv_select}};}
\item{control}{the settings used;}
\item{missing}{\code{NULL} when no value was missing; else
  \code{list(method, values, rows, n)}: \code{"em"} or \code{"omit"}, and
  how many values and rows were missing among the \code{n} rows given;
  with \code{"omit"} also \code{dropped}, the indices of the rows left
  out (\code{z}, \code{classification} and the other per-row results hold
  the remaining rows, in their order).}
}
\seealso{
\code{\link{print.tv_fit}}, \code{\link{summary.tv_cluster}},
\code{\link{predict.tv_cluster}}, \code{\link{tv_select}},
\code{\link{tv_outliers}}, \code{\link{plot.tv_cluster}},
\code{\link{tv_control}}.
}
\examples{
set.seed(1)
fit <- tv_cluster(iris[, 1:4], verbose = FALSE)
fit$model; fit$G; fit$bic
head(fit$search[order(fit$search$bic), 1:7], 3)
table(fit$classification, iris$Species)

# Semi-supervised: five flowers of each species known
lab <- factor(rep(NA, 150), levels = levels(iris$Species))
known <- c(1:5, 51:55, 101:105)
lab[known] <- iris$Species[known]
semi <- tv_cluster(iris[, 1:4], labels = lab, models = c("VEV", "VVV"),
                   verbose = FALSE)
table(semi$classification, iris$Species)

# Outliers: contaminated components absorb and flag them
x <- rbind(as.matrix(faithful), c(10, 20), c(0, 150), c(8, 160))
rob <- tv_cluster(x, G = 1:3, models = c("EEE", "VVV"),
                  contamination = c(FALSE, TRUE), verbose = FALSE)
rob$contamination
which(rob$outlier)

# A uniform background: mclust's chevron, most of whose rows are noise
if (requireNamespace("mclust", quietly = TRUE)) {
  data(chevron, package = "mclust")
  ch <- tv_cluster(chevron[, c("x", "y")], G = 1:4, noise = c(FALSE, TRUE),
                   verbose = FALSE)
  table(ch$classification == 0, chevron$class == "noise")
}

# Missing values fitted rather than dropped
xm <- as.matrix(iris[, 1:4])
set.seed(2)
xm[sample(length(xm), 60)] <- NA
fm <- tv_cluster(xm, G = 3, models = "VEV", missing = "em", verbose = FALSE)
fm
head(tv_impute(fm))
}
