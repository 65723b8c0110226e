# The surveys that several benchmarks time: plots of about `per_plot`
# species (give or take 10 %) drawn from `n_species`, counts of 1 to 50
# individuals, distances on a random ultrametric tree (picante's raoD() asks
# for one), the table's columns in the tree's tip order. Sourced from the
# package's top directory.
community <- function(n_plots, n_species, per_plot, seed) {
  set.seed(seed)
  tree <- ape::rcoal(n_species, tip.label = sprintf("s%05d", seq_len(n_species)))
  comm <- matrix(0, n_plots, n_species,
                 dimnames = list(sprintf("p%04d", seq_len(n_plots)), tree$tip.label))
  for (p in seq_len(n_plots)) {
    size <- min(n_species, round(per_plot * runif(1, 0.9, 1.1)))
    comm[p, sample.int(n_species, size)] <- sample.int(50L, size, replace = TRUE)
  }
  list(comm = comm, tree = tree, d = tip_distances(tree))
}
