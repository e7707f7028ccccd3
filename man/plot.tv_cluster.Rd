\name{plot.tv_cluster}
\alias{plot.tv_cluster}
\title{Plots of a clustering fit}
\description{
Draws, with base graphics, one of five views of a fit of \code{tv_cluster()}:
the search's criterion against the number of components, the data by
component with each component's covariance ellipse, the uncertainty of each
row's classification, the fitted mixture density, or each row's probability
of being a good point of its component.
}
\usage{
\method{plot}{tv_cluster}(x, what = c("criterion", "classification", "uncertainty",
     "density", "outliers"), dimens = NULL, criterion = x$criterion,
     level = 0.95, threshold = NULL, zoom = FALSE, main = NULL, \dots)
}
\arguments{
\item{x}{a fit of \code{tv_cluster()}.}
\item{what}{the view (one of them):
  \describe{
  \item{\code{"criterion"}}{BIC or ICL (smaller is better) against G, one line
    per structure (dashed: contaminated components); cells that did not
    converge cleanly have no criterion and are marked by a cross in a band
    above the lines; the selected cell is ringed.}
  \item{\code{"classification"}}{a scatterplot matrix of the variables
    \code{dimens} (one scatterplot for two, a strip by component for one):
    each row in its component's colour and symbol, each component's mean
    (cross) and the ellipse holding \code{level} of its normal mass; bad
    points of contaminated components are ringed.}
  \item{\code{"uncertainty"}}{the same panels with each point sized by its
    uncertainty \eqn{1 - \max_g z_{ig}}.}
  \item{\code{"density"}}{the fitted mixture density: for one variable its
    curve, each component's share (dashed) and a rug of the data; for two or
    more, the contours of its margin over each pair of variables, drawn at the
    levels that enclose 25, 50, 75, 95 and 99\% of the data.}
  \item{\code{"outliers"}}{contaminated fits: each row's probability of being
    a good point of its own component against its index, the threshold
    (dashed) and the flagged rows labelled by their names.}
  }}
\item{dimens}{the variables to draw, as column numbers or names; all by
  default.}
\item{criterion}{\code{"BIC"} or \code{"ICL"} for \code{what = "criterion"};
  the one the search used by default.}
\item{level}{the mass of each component's ellipse (or interval, for one
  variable).}
\item{threshold}{good-point probability below which a row is flagged;
  the fit's \code{control$threshold} by default.}
\item{zoom}{\code{TRUE}: the axes span the rows that are not flagged as bad
  points, and the flagged rows beyond them are drawn on the panels' edges
  (useful when a few gross outliers would squeeze the rest).}
\item{main}{a title instead of the default one.}
\item{\dots}{ignored.}
}
\details{
Components keep one colour (Okabe and Ito's palette, for readers with any
colour vision) and one symbol each, so that up to nine stay apart in grey
scale too; past nine, colours spread around the HCL wheel and symbols repeat.
The densities of a contaminated fit's margins are contaminated-normal
mixtures with the same proportions, \eqn{\alpha} and \eqn{\eta}.
}
\value{
Invisibly, the data drawn: for \code{"criterion"} a data frame with one row
per cell of the search (\code{G}, \code{model}, \code{contamination}, the
criterion, \code{status}, \code{selected}); for \code{"classification"} and
\code{"uncertainty"} the variables drawn with each row's \code{component} and
\code{flagged} or \code{uncertainty}; for \code{"density"} a data frame of the
curve (\code{x}, \code{density}, one column per component) or a list with
one entry per pair of variables (\code{x}, \code{y}, \code{density} on the
grid, contour \code{levels}); for \code{"outliers"} a data frame with each
row's \code{v}, \code{component} and \code{flagged}.
}
\seealso{\code{\link{tv_cluster}}, \code{\link{plot.tv_mixreg}}}
\examples{
fit <- tv_cluster(iris[, 1:4], G = 1:4, models = c("EII", "VEV", "VVV"),
                  verbose = FALSE)
plot(fit, what = "criterion")
plot(fit, what = "classification")
plot(fit, what = "uncertainty", dimens = c("Petal.Length", "Petal.Width"))
plot(fit, what = "density", dimens = 3:4)

# A few gross outliers: contaminated components flag them.
x <- faithful
x[c(3, 80, 150), ] <- x[c(3, 80, 150), ] + cbind(c(4, -3, 5), c(40, 50, -40))
rob <- tv_cluster(x, G = 2, contamination = TRUE, verbose = FALSE)
plot(rob, what = "outliers")
plot(rob, what = "classification", zoom = TRUE)
}
