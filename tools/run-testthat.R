# Runs the testthat suite against the package installed in the library given
# as first argument and writes "passed failed" counts to the file given second.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1L], .libPaths()))
library(testthat)
# Run everything, the slow tests that CRAN skips included.
Sys.setenv(NOT_CRAN = "true")
results <- test_dir("tests/testthat", package = "phylopart", load_package = "installed",
                    stop_on_failure = FALSE, reporter = ProgressReporter$new(show_praise = FALSE))
counts <- as.data.frame(results)
passed <- sum(counts$passed)
failed <- sum(counts$failed) + sum(counts$error)
writeLines(sprintf("%d %d", passed, failed), args[2L])
