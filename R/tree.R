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
#' @inheritParams tree_list
#' @return A symmetric numeric matrix, tips by tips in the tree's tip order,
#'   with the tip labels as row and column names and zeros on the diagonal.
#' @seealso [partition_diversity()], which takes such a matrix (or the tree
#'   itself) as species distances.
#' @examples
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   tree <- ape::read.tree(text = "((A:1,B:2):0.5,(C:1.5,D:0.25):0.75);")
#'   tip_distances(tree)
#' }
#' @export
tip_distances <- function(phy) {
  tree <- tree_list(phy)
  n_tips <- tree$ROOT - 1L
  result <- .Call("cophen", tree, PACKAGE = "phylopart")
  tree <- NULL  # the zero buffer can go; rm() would keep this frame's values shared
  # Tips squared doubles, 512 MB at 8000 tips: once the list lets go of the
  # vector it is referenced only here, so shaping it (and the caller's later
  # changes) do not copy it.
  distances <- result[[1L]]
  result[1L] <- list(NULL)
  attributes(distances) <- list(dim = c(n_tips, n_tips),
                                dimnames = list(phy$tip.label, phy$tip.label))
  distances
}
