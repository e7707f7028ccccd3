# Constants that the R layer shares with the engine.

# The lower bound of every inflation factor eta of a contaminated part: a
# part whose eta has fallen to it has no bad points to speak of.
tv_eta_floor <- 1.01

# The relative slack of a comparison with a bound the engine clips to: a
# value within it of the bound is at the bound.
tv_bound_slack <- 1e-12

# log(2 pi), as the engine's normal densities use it.
tv_log_2pi <- 1.8378770664093453

# Whether a value is at a lower bound (within the relative slack), elementwise.
tv_at_bound <- function(value, bound) value <= bound * (1 + tv_bound_slack)

# Whether an inflation factor has fallen to its floor, elementwise.
tv_at_eta_floor <- function(eta) tv_at_bound(eta, tv_eta_floor)
