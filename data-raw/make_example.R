# Builds data/meadow.rda, the example used in the demo, the vignette and
# the help pages: a simulated regional flora and a survey of meadow plots
# along a moisture gradient. Run from the package root:
#   Rscript data-raw/make_example.R
#
# The communities are assembled by habitat filtering on a trait that evolved
# by Brownian motion on the tree, so close relatives share habitats and every
# plot holds a phylogenetically clustered subset of the flora.

set.seed(20240611)

n_species <- 150L
n_plots <- 30L
tree_depth <- 100   # root-to-tip length, read as millions of years

# A birth-death tree of the living species: its splits are spread over time
# more evenly than a coalescent's, which gives genera of plausible sizes.
tree <- ape::rphylo(n_species, birth = 0.1, death = 0.02)
tree$edge.length <- tree$edge.length * tree_depth / max(ape::node.depth.edgelength(tree))

# Name the tips after the clades they fall in: tips that split from each
# other less than 30 time units ago share a genus, as a botanist would see it.
genus_of_tip <- stats::cutree(stats::as.hclust(tree), h = 2 * 30)[tree$tip.label]
n_genera <- max(genus_of_tip)
stems <- c("Agr", "Bell", "Card", "Dact", "Erod", "Fest", "Gal", "Hier", "Jac", "Knaut",
           "Leont", "Myos", "Narc", "Ornith", "Plant", "Ranunc", "Sangu", "Thal", "Vic",
           "Alch", "Briz", "Centa", "Dianth", "Euphr", "Filip", "Genti", "Hypoch", "Linar",
           "Medic", "Orig", "Prim", "Rhin", "Scab", "Trif", "Veron")
endings <- c("ia", "ella", "opsis", "aria", "um", "anthus", "ago", "ium", "ina", "is")
stopifnot(n_genera <= length(stems))
genera <- paste0(sample(stems, n_genera), sample(endings, n_genera, replace = TRUE))
epithets <- c("alba", "alpina", "arvensis", "aurea", "campestris", "ciliata", "elegans",
              "erecta", "glabra", "gracilis", "hirsuta", "lanata", "lutea", "major", "minor",
              "montana", "nana", "nitida", "odorata", "officinalis", "pallida", "palustris",
              "pratensis", "pubescens", "repens", "rubra", "serrata", "spicata", "sylvatica",
              "tenuis", "tomentosa", "vernalis", "villosa", "virens", "vulgaris", "acris",
              "amara", "bulbosa", "crispa", "dentata")
labels <- character(n_species)
for (g in seq_len(n_genera)) {
  tips <- which(genus_of_tip == g)
  stopifnot(length(tips) <= length(epithets))
  labels[tips] <- paste(genera[g], sample(epithets, length(tips)), sep = "_")
}
tree$tip.label <- labels

# Moisture optimum of every species: mostly inherited (Brownian motion along
# the tree), partly the species' own, scaled to the range of the gradient.
rescale <- function(x) (x - min(x)) / (max(x) - min(x))
optimum <- rescale(0.7 * rescale(ape::rTraitCont(tree, model = "BM", sigma = 1)) +
                   0.3 * stats::runif(n_species))

# Plots spread along the gradient; a species' expected count in a plot falls
# off with the distance between the plot's moisture and its optimum.
moisture <- sort(stats::runif(n_plots, 0.1, 0.9))
names(moisture) <- sprintf("M%02d", seq_len(n_plots))
niche_width <- 0.05
commonness <- stats::rlnorm(n_species, meanlog = log(4), sdlog = 1)
expected <- outer(moisture, optimum, function(m, o) exp(-(m - o)^2 / (2 * niche_width^2)))
expected <- sweep(expected, 2L, commonness, `*`)
counts <- matrix(stats::rpois(length(expected), expected), n_plots, n_species,
                 dimnames = list(names(moisture), tree$tip.label))

stopifnot(all(rowSums(counts > 0) >= 2L), all(rowSums(counts) >= 2L))

# The table lists the species found; the tree keeps the whole flora.
found <- colSums(counts) > 0
comm <- counts[, found, drop = FALSE]
storage.mode(comm) <- "integer"

meadow <- list(tree = tree, comm = comm, moisture = moisture)
save(meadow, file = file.path("data", "meadow.rda"), compress = "xz")
