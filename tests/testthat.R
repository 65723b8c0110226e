library(testthat)
library(phylopart)

test_check("phylopart")
