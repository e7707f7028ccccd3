\name{tv_structures}
\alias{tv_structures}
\alias{tv_model_codes}
\docType{data}
\title{The fourteen covariance structures}
\description{
The codes of the covariance structures of the Gaussian and contaminated
components, with what each means.  Component g has covariance
\eqn{\Sigma_g = \lambda_g D_g A_g D_g'}{Sigma_g = lambda_g D_g A_g D_g'} (volume,
shape, orientation); the three letters say whether each is equal across
components (E), variable (V) or the identity (I).
}
\usage{
tv_structures
tv_model_codes
}
\format{
\code{tv_structures}: a data frame, one row per structure, with columns
\code{code}, \code{description}, the code's three letters \code{volume},
\code{shape} and \code{orientation}, \code{diagonal} (TRUE where the
covariance matrices are diagonal, orientation "I") and \code{common} (TRUE
where every component has the same covariance matrix, no letter "V").  \code{tv_model_codes}: its
codes, the default \code{models} of \code{\link{tv_cluster}}.
}
\examples{
tv_structures
tv_cluster(faithful, G = 2, models = tv_model_codes[1:6], verbose = FALSE)$model
}
