# A whole analysis of the bundled meadow survey: distances from the tree,
# the diversity partition, its randomization test and the two pictures.
# The pictures go to the directory named by PHYLOPART_DEMO_DIR (default: a
# temporary directory).

library(phylopart)
data("meadow", package = "phylopart")
tree <- meadow$tree
comm <- meadow$comm
cat("The meadow survey:", nrow(comm), "plots,", ncol(comm), "species found,",
    length(tree$tip.label), "species in the tree\n\n")

cat("Distances between the first five tips of the tree:\n")
print(round(tip_distances(tree)[1:5, 1:5], 3))

res <- partition_diversity(comm, tree, abundance = "counts")
cat("\nGlobal indices:\n")
print(res$global)
cat("\nThe first pairs of plots:\n")
print(head(as.data.frame(res)))

set.seed(2024)
test <- partition_test(comm, tree, abundance = "counts", null = "tips", reps = 199)
cat("\n")
print(test)

out_dir <- Sys.getenv("PHYLOPART_DEMO_DIR", tempdir())
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
heat_map <- file.path(out_dir, "phylopart_pst_heatmap.png")
null_plot <- file.path(out_dir, "phylopart_null_distributions.png")
grDevices::png(heat_map, width = 900, height = 760)
plot(res, index = "Pst")
grDevices::dev.off()
grDevices::png(null_plot, width = 900, height = 760)
plot(test)
grDevices::dev.off()
cat("\nPictures written:\n ", normalizePath(heat_map), "\n ", normalizePath(null_plot), "\n")
