# The level of partition_test(null = "tips") where every arrangement of the
# species is taken once (exact p-values): tables of counts, 6 plots x 4
# species (24 arrangements, Poisson 2 a cell, every plot with two species
# or more), the plots in two groups of 3, each table drawn
# apart from a random tree with its tips labelled at random, so that every
# placement of the species on the tips is alike. Half the trees are
# non-ultrametric (ape::rtree(), every arrangement its own distances), half
# ultrametric (ape::rcoal(), whose sister tips can swap without changing a
# distance, so arrangements tie). Global Pst and the different-groups Pst,
# alternative "greater": rejection rates at 0.05 and at 0.25, and how often
# the message that no p-value can reach 0.05 was given.
#
# Rscript bench/exact_tips_level.R library [data sets of each kind of tree]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[[1L]])) .libPaths(c(args[[1L]], .libPaths()))
n_sets <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1000L
suppressPackageStartupMessages(library(phylopart))
set.seed(2027)
groups <- rep(c("u", "v"), each = 3)
one_set <- function(tree) {
  repeat {
    comm <- matrix(rpois(24, 2), 6, 4, dimnames = list(sprintf("p%d", 1:6), letters[1:4]))
    if (all(rowSums(comm > 0) >= 2)) break
  }
  unreachable <- FALSE
  res <- withCallingHandlers(
    suppressWarnings(partition_test(comm, tree, groups = groups, reps = 99, alternative = "greater",
                                    p_adjust = "none", threads = 1)),
    phylopart_too_few_reps = function(m) {
      unreachable <<- TRUE
      invokeRestart("muffleMessage")
    })
  stopifnot(res$exact, nrow(res$null_values) == 24L)
  g <- res$groups
  c(global = res$summary["Pst", "p_value"],
    different = g$p_value[g$level == "different groups" & g$index == "Pst"],
    unreachable = unreachable)
}
started <- proc.time()[["elapsed"]]
rows <- list()
for (kind in c("rtree", "rcoal")) {
  draw_tree <- switch(kind, rtree = ape::rtree, rcoal = ape::rcoal)
  p <- t(replicate(n_sets, one_set(draw_tree(4, tip.label = sample(letters[1:4])))))
  for (test in c("global", "different")) {
    rows[[length(rows) + 1L]] <- data.frame(tree = kind, test = paste(test, "Pst"),
                                            at_0.05 = mean(p[, test] <= 0.05), at_0.25 = mean(p[, test] <= 0.25 + 1e-12),
                                            unreachable_said = mean(p[, "unreachable"] == 1))
  }
}
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
cat(sprintf("%d data sets of each kind, %.0f s; 95 %% band of a rate at 1/24: [%.3f, %.3f], at 0.25: [%.3f, %.3f]\n",
            n_sets, proc.time()[["elapsed"]] - started,
            1 / 24 - 1.96 * sqrt(1 / 24 * 23 / 24 / n_sets), 1 / 24 + 1.96 * sqrt(1 / 24 * 23 / 24 / n_sets),
            0.25 - 1.96 * sqrt(0.25 * 0.75 / n_sets), 0.25 + 1.96 * sqrt(0.25 * 0.75 / n_sets)))
