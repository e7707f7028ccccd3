# The fourteen covariance structures: the one table of their codes, what
# they mean and how many covariance parameters each has.  The checks, the
# model search, the degrees of freedom and the help pages all read it.
#
# Each code's three letters say whether the volume, the shape and the
# orientation of the component covariance matrices Sigma_g = lambda_g D_g A_g D_g'
# are equal across components (E), variable (V) or the identity (I).

tv_structures <- data.frame(
  code = c("EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "VEE",
           "EVE", "VVE", "EEV", "VEV", "EVV", "VVV"),
  description = c(
    "spherical, equal volume",
    "spherical, varying volume",
    "diagonal, equal volume and shape",
    "diagonal, varying volume, equal shape",
    "diagonal, equal volume, varying shape",
    "diagonal, varying volume and shape",
    "ellipsoidal, equal volume, shape and orientation",
    "ellipsoidal, varying volume, equal shape and orientation",
    "ellipsoidal, equal volume and orientation, varying shape",
    "ellipsoidal, equal orientation, varying volume and shape",
    "ellipsoidal, equal volume and shape, varying orientation",
    "ellipsoidal, equal shape, varying volume and orientation",
    "ellipsoidal, equal volume, varying shape and orientation",
    "ellipsoidal, varying volume, shape and orientation"),
  stringsAsFactors = FALSE)
# The letters of each code, and what the fits read from them: a diagonal
# structure (orientation "I") and one covariance matrix common to every
# component (no letter "V").
tv_structures$volume <- substr(tv_structures$code, 1L, 1L)
tv_structures$shape <- substr(tv_structures$code, 2L, 2L)
tv_structures$orientation <- substr(tv_structures$code, 3L, 3L)
tv_structures$diagonal <- tv_structures$orientation == "I"
tv_structures$common <- !grepl("V", tv_structures$code, fixed = TRUE)

tv_model_codes <- tv_structures$code

# Column `what` of the table for each code, a one-dimensional name read as
# the code that fits it (NA for an unknown code).
tv_structure_of <- function(code, what)
  tv_structures[[what]][match(tv_engine_model(code), tv_structures$code)]

# In one dimension the fourteen structures are two models: equal ("E") and
# varying ("V") variance, the volume letter of a code.  The engine fits them
# as "EII" and "VII".
tv_univariate_codes <- c(E = "EII", V = "VII")

# The engine's code of a structure name: a one-dimensional name becomes the
# code that fits it, any other name is kept.
tv_engine_model <- function(model) {
  i <- match(model, names(tv_univariate_codes))
  ifelse(is.na(i), model, tv_univariate_codes[i])
}

# Number of free covariance parameters of structure `code` for G components
# in d dimensions: volumes (1 or G), shapes (d - 1 or G (d - 1), none for a
# sphere) and orientations (d (d - 1) / 2 or G d (d - 1) / 2, none when
# diagonal).  Vectorised over code, d and G.
tv_covariance_df <- function(code, d, G) {
  n <- max(length(code), length(d), length(G))
  code <- tv_engine_model(rep_len(as.character(code), n))
  d <- rep_len(as.numeric(d), n)
  G <- rep_len(as.numeric(G), n)
  letter <- function(what) tv_structure_of(code, what)
  count <- function(l, one, per) ifelse(l == "E", one, ifelse(l == "V", G * per, 0))
  rot <- d * (d - 1) / 2
  volume <- count(letter("volume"), 1, 1)
  shape <- count(letter("shape"), d - 1, d - 1)
  orientation <- count(letter("orientation"), rot, rot)
  # Equal volume, shape and orientation together are one unconstrained
  # matrix: lambda (1) + shape (d - 1) + orientation; the formula holds.
  bad <- !(code %in% tv_model_codes)
  out <- volume + shape + orientation
  out[bad] <- NA_real_
  out
}

# Words for a code, e.g. "VVV (ellipsoidal, varying volume, shape and orientation)".
tv_structure_words <- function(code) {
  i <- match(code, tv_structures$code)
  u <- match(code, names(tv_univariate_codes))
  ifelse(!is.na(u), paste0(code, " (", c("equal", "varying")[u], " variance)"),
         ifelse(is.na(i), code, paste0(code, " (", tv_structures$description[i], ")")))
}
