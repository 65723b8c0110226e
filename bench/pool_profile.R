# Whether the observed depth profile of partition_test(pool = "tree") is
# partition_diversity()'s on the same data: tables of 8 plots over 15 of the
# 30 tips of a random tree that is not ultrametric (ape::rtree()), profiles
# at 6 depths between the shortest and the longest distance among the
# table's species, on the matrix route and on the tree route.
#
# Rscript bench/pool_profile.R library [data sets]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[[1L]])) .libPaths(c(args[[1L]], .libPaths()))
n_sets <- if (length(args) >= 2L) as.integer(args[[2L]]) else 100L
suppressPackageStartupMessages(library(phylopart))
options(phylopart.threads = 1L)
set.seed(7)
differ <- c(matrix = 0L, tree = 0L)
for (k in seq_len(n_sets)) {
  tree <- ape::rtree(30L)
  species <- sample(tree$tip.label, 15L)
  comm <- matrix(rpois(8L * 15L, 1), 8L, 15L, dimnames = list(sprintf("p%d", 1:8), species))
  comm[, 1L] <- comm[, 1L] + 1
  d <- ape::cophenetic.phylo(tree)[species, species]
  depths <- seq(min(d[d > 0]), max(d), length.out = 6L)
  for (route in names(differ)) {
    options(phylopart.tree_route = route == "tree")
    expected <- suppressMessages(partition_diversity(comm, tree, depths = depths))$profile
    test <- suppressMessages(partition_test(comm, tree, depths = depths, pool = "tree", reps = 3))$profile
    same <- identical(test$lineages, expected$lineages) &&
      isTRUE(all.equal(test$observed, expected$Ist, tolerance = 1e-12))
    differ[[route]] <- differ[[route]] + !same
  }
}
cat(sprintf("%d data sets: observed profile differs from partition_diversity()'s on %d (matrix route), %d (tree route)\n",
            n_sets, differ[["matrix"]], differ[["tree"]]))
