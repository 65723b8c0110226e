# The level of partition_test() under vegan's "r0" when the table's species
# pool holds species that no plot holds: rejection rates at alpha = 0.05
# over tables drawn exactly under r0 over 40 species (10 plots, each with 2
# to 12 species drawn with equal probability), a random tree of the 40
# species drawn once. "pool of 40" gives the table as drawn, its absent
# species kept for the null model; "present only" gives the table without
# its absent columns, the pool the null model had before it kept them.
#
# Rscript bench/pool_level.R library [data sets] [replicates]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[[1L]])) .libPaths(c(args[[1L]], .libPaths()))
n_sets <- if (length(args) >= 2L) as.integer(args[[2L]]) else 400L
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 199L
suppressPackageStartupMessages(library(phylopart))
options(phylopart.threads = 1L)

set.seed(20240)
tree <- ape::rcoal(40L)
species <- tree$tip.label
draw_table <- function() {
  comm <- matrix(0, 10L, 40L, dimnames = list(sprintf("p%02d", 1:10), species))
  for (i in 1:10) comm[i, sample.int(40L, sample(2:12, 1L))] <- 1
  comm
}
indices <- c("Ist", "Pst", "Bst", "PIst")
rejected <- list(pool = matrix(NA, n_sets, 4L), present = matrix(NA, n_sets, 4L))
absent <- integer(n_sets)
started <- Sys.time()
for (k in seq_len(n_sets)) {
  comm <- draw_table()
  absent[k] <- sum(colSums(comm) == 0)
  for (what in names(rejected)) {
    table <- if (what == "pool") comm else comm[, colSums(comm) > 0, drop = FALSE]
    test <- partition_test(table, tree, abundance = "presence", null = "r0", reps = reps)
    rejected[[what]][k, ] <- test$summary[indices, "p_value"] <= 0.05
  }
}
band <- 0.05 + c(-1, 1) * qnorm(0.975) * sqrt(0.05 * 0.95 / n_sets)
cat(sprintf("%d tables (absent species: median %g, range %d-%d), %d replicates, two-sided, %.0f s, load %s\n",
            n_sets, stats::median(absent), min(absent), max(absent), reps,
            as.numeric(difftime(Sys.time(), started, units = "secs")),
            paste(utils::tail(strsplit(system("uptime", intern = TRUE), " ")[[1]], 3), collapse = " ")))
cat(sprintf("binomial band (95 %%) of a level of 0.05: %.3f-%.3f\n\n", band[1], band[2]))
cat("| pool | ", paste(indices, collapse = " | "), " |\n|---|---|---|---|---|\n", sep = "")
for (what in names(rejected)) {
  cat(sprintf("| %s | %s |\n", c(pool = "pool of 40 (the table's columns)", present = "present only")[[what]],
              paste(sprintf("%.3f", colMeans(rejected[[what]], na.rm = TRUE)), collapse = " | ")))
}
