\name{tv_partitions}
\alias{tv_partitions}
\alias{print.tv_partitions}
\alias{summary.tv_partitions}
\alias{print.summary.tv_partitions}
\alias{tv_partitions_columns}
\alias{tv_partitions_write}
\title{Data spread over the workers of a cluster}
\description{
Distributes the rows of a data set over the workers of a \pkg{parallel}
cluster, once: each worker keeps its own rows (its partition) in memory
for as long as the cluster runs.  \code{\link{tv_cluster}} and
\code{\link{tv_mixreg}} accept the result in place of a data frame and then
run every EM iteration as one call per worker (its E-step and its partial
sums) plus the M-step on the driver, so the rows never travel again.
}
\usage{
tv_partitions(cl, data, reader_args = list(), lib = .libPaths(),
              control = tv_control())
\method{print}{tv_partitions}(x, \dots)
\method{summary}{tv_partitions}(object, \dots)
tv_partitions_columns(parts, columns)
tv_partitions_write(parts, files, columns = NULL)
}
\arguments{
\item{cl}{a cluster made by \code{parallel::makeCluster()} (PSOCK
  processes on this or other hosts, or an MPI cluster through \pkg{snow}
  and \pkg{Rmpi}).}
\item{data}{the rows of every worker, in one of three forms:
  a list of data frames or numeric matrices, one per worker (sent once);
  a character vector of file names, one per worker, each a CSV file that
  the worker reads itself (with \code{data.table::fread} where
  \pkg{data.table} is installed on the worker, else \code{utils::read.csv});
  or a function \code{function(worker, workers)} that each worker calls to
  build or read its own rows (\code{worker} is its number, 1 to
  \code{workers}).  Every partition must have the same columns.}
\item{reader_args}{further arguments of the CSV reader, as a list.}
\item{control}{settings from \code{\link{tv_control}}: its
  \code{worker_timeout} bounds how long a worker may stay silent while it
  loads its partition, and later in the calls that use the partitions
  without settings of their own (\code{tv_partitions_columns},
  \code{tv_partitions_write}).}
\item{lib}{library paths the workers search first for \pkg{tavolin}
  (those of the driver by default; paths a host lacks are skipped).}
\item{x, object, parts}{partitioned data from \code{tv_partitions()}.}
\item{columns}{names of columns of the partitions.}
\item{files}{one output file per worker, written by that worker.}
\item{\dots}{ignored.}
}
\details{
A file name is only ever read as a file by the worker it is given to; it
is never run as a command.  The paths are those of the worker's host.

A fit asked for \code{memberships = "partitions"} leaves its results in
every partition as new columns: \code{.tv_class} (the component of largest
membership), \code{.tv_uncertainty}, \code{.tv_z1}, \dots, and, for
contaminated components, \code{.tv_outlier}.  \code{tv_partitions_columns()}
brings columns back to the driver (bound by rows in the order of the
workers) and \code{tv_partitions_write()} has each worker write its
partition, or some of its columns, to a CSV file of its own host.

A worker that dies, raises an error or stays silent for longer than
\code{tv_control(worker_timeout =)} ends the fit with an error of class
\code{"tv_error_worker"} that names the worker and the iteration; no
partial result is returned.

\strong{Exchanges.}  On a PSOCK cluster each call of this package starts
an exchange loop on every worker, over the cluster's own connection, and
ends it before it returns: every message, the driver's and the worker's
answer, is serialised first and written in one piece, so that an
iteration costs the bytes of its parameters and sums and little else (a
message written in many small pieces waits on the network's delayed
acknowledgements, some 40 ms a round).  Between calls the workers serve
\pkg{parallel}'s own calls as usual.  On other clusters (MPI through
\pkg{snow}) every exchange is one call of \pkg{parallel}'s protocol, and
\code{worker_timeout} is not applied.

\strong{Interrupts.}  A call interrupted in the middle of an exchange
leaves the workers' answers on their way; the next call of this package on
the cluster reads and discards them by their tags before it sends
anything, and the workers forget the interrupted fit, so the partitions
stay as they were.  Should a link be left at an unknown point of its
stream, every later call stops with an error asking to re-create the
cluster.  Make that next call one of this package (a fit,
\code{tv_partitions_columns()}, \code{tv_partitions()}) before
\pkg{parallel}'s own calls on the same cluster.

\strong{Several hosts.}  PSOCK workers on other machines are started over
ssh by host name; each host needs R and \pkg{tavolin} installed and
passwordless ssh from the driver:
\preformatted{
cl <- parallel::makeCluster(c("node1", "node1", "node2", "node2"),
                            type = "PSOCK", homogeneous = FALSE,
                            rscript = "/usr/bin/Rscript")
parts <- tv_partitions(cl, sprintf("/data/part-\%02d.csv", 1:4))
fit <- tv_cluster(parts, G = 5, models = "VVV")
}
With MPI, start the R processes with \code{mpirun} and build the cluster
through \pkg{snow} (which uses \pkg{Rmpi}):
\preformatted{
cl <- snow::makeMPIcluster(16)
parts <- tv_partitions(cl, function(w, k) read_my_rows(w, k))
}
}
\value{
\code{tv_partitions()}: an object of class \code{"tv_partitions"}: the
cluster, the rows, columns, memory, host and process id of every
partition.  \code{summary()} gives a table by worker.
\code{tv_partitions_columns()}: a data frame (or matrix) of the columns of
every row.  \code{tv_partitions_write()}: the file names, invisibly.
}
\seealso{\code{\link{tv_fit_partitioned_cluster}} for the fits.}
\examples{
cl <- parallel::makeCluster(2L, type = "PSOCK")
x <- iris[, 1:4]
parts <- tv_partitions(cl, list(x[1:75, ], x[76:150, ]))
parts
summary(parts)
fit <- tv_fit_partitioned_cluster(parts, G = 3, models = "VVV",
                                  memberships = "partitions")
fit$loglik
table(tv_partitions_columns(parts, ".tv_class")[, 1], iris$Species)
parallel::stopCluster(cl)
}
