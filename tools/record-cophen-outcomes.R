# Records what the cophen entry of the installed package gives on the tree
# lists of tests/testthat/fixtures/cophen-cases.R into
# tests/testthat/fixtures/cophen-outcomes.rds, the reference the tests hold
# the entry to. Run it only to record an entry known to be right:
#   Rscript tools/record-cophen-outcomes.R build/lib
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(phylopart)
source("tests/testthat/helper-fixtures.R")
source("tests/testthat/fixtures/cophen-cases.R")
outcomes <- lapply(cophen_cases(), cophen_outcome)
outcomes$contexts <- cophen_contexts()
saveRDS(outcomes, "tests/testthat/fixtures/cophen-outcomes.rds", version = 2)
cat(length(outcomes), "outcomes recorded\n")
