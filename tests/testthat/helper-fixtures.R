# Fixtures that several test files share.

# The tests ask the same data again and look for the undefined pairs'
# warning each time; a session of use says it once (see test-partition.R).
options(phylopart.warn_once = FALSE)

# The worked example ((A:1, B:2):0.5, (C:1.5, D:0.25):0.75): as a phylogeny
# built without ape, as the tree list the native entry reads, and its
# cophenetic distances, column after column.
example_phylo <- function() {
  structure(list(edge = cbind(c(5L, 6L, 6L, 5L, 7L, 7L), c(6L, 1L, 2L, 7L, 3L, 4L)),
                 edge.length = c(0.5, 1, 2, 0.75, 1.5, 0.25),
                 tip.label = c("A", "B", "C", "D"), Nnode = 3L),
            class = "phylo")
}
example_list <- function() {
  list(
    ROOT = 5L, MAXNODE = 7L, ENDOFCLADE = 6L,
    ANC = c(5L, 6L, 6L, 5L, 7L, 7L),
    DES = c(6L, 1L, 2L, 7L, 3L, 4L),
    EDGES = c(0.5, 1.0, 2.0, 0.75, 1.5, 0.25, 0),
    COPHEN = numeric(16)
  )
}
example_cophenetic <- c(0, 3, 3.75, 2.5, 3, 0, 4.75, 3.5,
                        3.75, 4.75, 0, 1.75, 2.5, 3.5, 1.75, 0)

# The native entry for tree lists, called as the package calls it.
cophen <- function(x) .Call("cophen", x, PACKAGE = "phylopart")

# Two plots of three species, and distances between the species.
two_plots <- function() rbind(a = c(x = 1, y = 2, z = 3), b = c(x = 2, y = 0, z = 1))
three_species_dist <- function(species = c("x", "y", "z")) {
  matrix(c(0, 1, 2, 1, 0, 3, 2, 3, 0), 3, dimnames = list(species, species))
}

# Draws `code` into a PNG file and returns what it returned, after checking
# that something was written.
draw_to_file <- function(code) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 500)
  on.exit(unlink(file))
  value <- tryCatch(code, finally = grDevices::dev.off())
  expect_gt(file.size(file), 1000)
  value
}

# What `draw(n)` gives for each block of `reps` replicates, block after
# block, each in its own stream: the randomizations of partition_test() in
# their order.
in_blocks <- function(model, reps, draw, chains = 1L) {
  sizes <- phylopart:::block_sizes(model, reps, chains)
  streams <- phylopart:::rng_streams(length(sizes))
  unlist(lapply(seq_along(sizes), function(b) phylopart:::with_rng_stream(streams[[b]], draw(sizes[[b]]))),
         recursive = FALSE)
}
drawn_in_blocks <- function(model, reps) in_blocks(model, reps, function(n) model$start()(n))
