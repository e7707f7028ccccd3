library(testthat)
library(tavolin)
test_check("tavolin")
