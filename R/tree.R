#' Tree list of a phylogeny
#'
#' Describes a rooted tree in the flat form that the native distance code
#' reads: node numbers, edge rows, edge lengths and a buffer for the
#' tip-by-tip result.
#'
#' @param phy A rooted phylogeny, an object of class `"phylo"` (see
#'   [ape::read.tree()]) with edge lengths.
#' @return A named list: `ROOT` (the root's node number, number of tips + 1),
#'   `MAXNODE` (tips + internal nodes), `ENDOFCLADE` (number of edges), `ANC`
#'   and `DES` (the two columns of the edge matrix), `EDGES` (the edge lengths
#'   followed by one 0, so that a node-ordered copy has an entry for every
#'   node) and `COPHEN` (zeros, one per pair of tips, tips squared in all).
#' @seealso [tip_distances()], which passes this list to the native code.
#' @examples
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   str(tree_list(ape::read.tree(text = "((A:1,B:2):0.5,(C:1.5,D:0.25):0.75);")))
#' }
#' @export
tree_list <- function(phy) {
  check_phylo(phy)
  n_tips <- length(phy$tip.label)
  # The routine indexes the tip-by-tip buffer in 32 bits.
  if (n_tips > 46340L) {
    stop_arg("phy", sprintf("has %d tips: the buffer `COPHEN` would need %.1f GB; ", n_tips, 8 * n_tips^2 / 1e9),
             "at most 46340 tips are supported. tip_distances(phy, as = \"dist\") takes more.")
  }
  list(
    ROOT = n_tips + 1L,
    MAXNODE = as.integer(n_tips + phy$Nnode),
    ENDOFCLADE = nrow(phy$edge),
    ANC = as.integer(phy$edge[, 1L]),
    DES = as.integer(phy$edge[, 2L]),
    EDGES = c(as.double(phy$edge.length), 0),
    COPHEN = numeric(n_tips * n_tips)
  )
}

#' Cophenetic distances between the tips of a phylogeny
#'
#' The length of the path between every two tips of a rooted tree, summed
#' over the edges that join them.
#'
#' The lengths are added from each of the two tips up to their most recent
#' common ancestor, never as differences of heights from the root, so that
#' a short path below long edges keeps its digits (in
#' `((A:1,B:2):1e16,C:1e16);` A and B are at exactly 3), and the matrix is
#' symmetric to the bit.
#'
#' The distances are written once, straight into the result: a call needs
#' little more memory than the result itself, \eqn{8 N^2}{8 N^2} bytes for
#' \eqn{N}{N} tips as a matrix (512 MB at 8000 tips, 17 GB at 46340) and half
#' that as a `"dist"` object. A matrix can have at most 46340 tips (2^31 - 1
#' entries, the most that every R function takes); `"dist"` objects can be far
#' larger, as far as memory goes. To use a large tree for a few species, cut
#' it down to them first (for example with [ape::keep.tip()]).
#'
#' @inheritParams tree_list
#' @param as The form of the result: `"matrix"`, a symmetric matrix, or
#'   `"dist"`, a [stats::dist] object holding the entries below the diagonal
#'   (half the memory), as [stats::as.dist()] makes from the matrix.
#' @return For `as = "matrix"`, a symmetric numeric matrix, tips by tips in
#'   the tree's tip order, with the tip labels as row and column names and
#'   zeros on the diagonal. For `as = "dist"`, an object of class `"dist"` of
#'   the same distances with the tip labels as `Labels`.
#' @seealso [partition_diversity()], which takes such a matrix (or the tree
#'   itself) as species distances.
#' @examples
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   tree <- ape::read.tree(text = "((A:1,B:2):0.5,(C:1.5,D:0.25):0.75);")
#'   tip_distances(tree)
#'   tip_distances(tree, as = "dist")
#' }
#' @export
tip_distances <- function(phy, as = c("matrix", "dist")) {
  check_phylo(phy)
  as <- check_choice(as, c("matrix", "dist"), "as")
  n_tips <- length(phy$tip.label)
  check_tip_count(n_tips, as)
  edge <- phy$edge
  if (!is.integer(edge)) storage.mode(edge) <- "integer"
  lengths <- phy$edge.length
  if (!is.double(lengths)) lengths <- as.double(lengths)
  distances <- .Call("phylopart_tip_distances", edge, lengths, n_tips, as.integer(phy$Nnode),
                     as == "dist", PACKAGE = "phylopart")
  # Referenced only here, so these change it in place: no copy of N^2 values.
  if (as == "matrix") {
    dimnames(distances) <- list(phy$tip.label, phy$tip.label)
  } else {
    attributes(distances) <- list(Size = n_tips, Labels = phy$tip.label, Diag = FALSE,
                                  Upper = FALSE, class = "dist")
  }
  distances
}
