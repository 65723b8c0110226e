# The trees that the distance benchmarks time: a random tree, and a
# caterpillar (the deepest tree of n tips) with random edge lengths, each
# from a seed of its size and shape. Sourced from the package's top
# directory.
shapes <- c("random", "caterpillar")
make_tree <- function(shape, n) {
  set.seed(n + match(shape, shapes))
  if (shape == "random") return(ape::rtree(n))
  tree <- ape::stree(n, "left")
  tree$edge.length <- stats::runif(nrow(tree$edge))
  tree
}
