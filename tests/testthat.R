library(testthat)
library(quenvale)

test_check("quenvale")
