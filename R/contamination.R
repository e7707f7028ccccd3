# Contamination: which parts of a fit have contaminated-normal components.
# Users say it in the form of their function: tv_cluster's logical (the
# covariates are its only part), tv_mixreg's "none", "x", "y" or "both",
# tv_cn_fit's two flags.  Inside it is one named logical c(x = , y = ), and
# the engine reads that as integer flags (tv_engine_flags).

# The internal form of a user-level value: TRUE or FALSE (the covariates),
# a logical c(x = , y = ), or "none", "x", "y" or "both".
tv_contamination <- function(value) {
  if (is.character(value))
    return(c(x = value %in% c("x", "both"), y = value %in% c("y", "both")))
  if (!is.null(names(value))) return(c(x = isTRUE(value[["x"]]), y = isTRUE(value[["y"]])))
  c(x = isTRUE(value), y = FALSE)
}

# The engine's flags of a fit whose contamination is `cont` (the internal
# form): whether the covariates are modelled, whether they are contaminated
# and whether the responses are.
tv_engine_flags <- function(cont, modelled = TRUE)
  c(model_x = as.integer(modelled), contaminate_x = as.integer(cont[["x"]]),
    contaminate_y = as.integer(cont[["y"]]))
