#' Cophenetic distances between the tips of a phylogeny
#'
#' The length of the path between every two tips of a rooted tree, summed
#' over the edges that join them.
#'
#' The lengths are added from each of the two tips up to their most recent
#' common ancestor, never as differences of heights from the root, so that
#' a short path below long edges keeps its digits (in
#' `((A:1,B:2):1e16,C:1e16);` A and B are at exactly 3), and the matrix is
#' symmetric to the bit. Negative edge lengths are summed like any other
#' (the partitions refuse them, since their sums are no distances); lengths
#' whose sums overflow the largest double stop the call.
#'
#' The distances are written once, straight into the result: a call needs
#' little more memory than the result itself, \eqn{8 N^2}{8 N^2} bytes for
#' \eqn{N}{N} tips as a matrix (512 MB at 8000 tips, 17 GB at 46340) and half
#' that as a `"dist"` object. When the machine cannot give that much, the
#' call stops before it takes any, with an error of class
#' `phylopart_error_memory` (see the Memory section of
#' [partition_diversity()]). A matrix can have at most 46340 tips (2^31 - 1
#' entries, the most that every R function takes); `"dist"` objects can be far
#' larger, as far as memory goes. To use a large tree for a few species, cut
#' it down to them first (for example with [ape::keep.tip()]).
#'
#' @param phy A rooted phylogeny with edge lengths: a `"phylo"` object
#'   (see [ape::read.tree()]), or any other form of a tree that
#'   [partition_diversity()] takes as `dist` (a Newick string, the path of a
#'   Newick or Nexus file, an [stats::hclust()] tree or dendrogram, an ade4
#'   `"phylog"`), converted through ape.
#' @param as The form of the result: `"matrix"`, a symmetric matrix, or
#'   `"dist"`, a [stats::dist] object holding the entries below the diagonal
#'   (half the memory), as [stats::as.dist()] makes from the matrix.
#' @param threads The most threads that the first writes of a result of 64 MB
#'   or more (from about 2900 tips as a matrix) may use, a positive whole
#'   number; `NULL` takes the option `phylopart.threads`, else
#'   [parallelly::availableCores()], as in [partition_diversity()]. Those
#'   writes, one a page of memory, are what the system makes a process pay
#'   for memory it has just given, most of the call's time; the distances
#'   themselves are written by one thread, so they do not depend on the
#'   number of threads. Huge pages are asked for only while the first writes
#'   in the session show that they pay.
#' @return For `as = "matrix"`, a symmetric numeric matrix, tips by tips in
#'   the tree's tip order, with the tip labels as row and column names and
#'   zeros on the diagonal. For `as = "dist"`, an object of class `"dist"` of
#'   the same distances with the tip labels as `Labels`.
#' @seealso [partition_diversity()], which takes such a matrix (or the tree
#'   itself) as species distances.
#' @examples
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   tree <- ape::read.tree(text = "((A:1,B:2):0.5,(C:1.5,D:0.25):0.75);")
#'   print(tip_distances(tree))
#'   tip_distances(tree, as = "dist")
#' }
#' @export
tip_distances <- function(phy, as = c("matrix", "dist"), threads = NULL) {
  phy <- as_tree_input(phy, "phy")
  check_phylo(phy)
  as <- check_choice(as, c("matrix", "dist"), "as")
  threads <- check_threads(threads)
  n_tips <- length(phy$tip.label)
  check_tip_count(n_tips, as)
  bytes <- if (as == "matrix") 8 * n_tips^2 else 4 * n_tips * (n_tips - 1)
  # Smaller results are not written ahead: no need to count the cores.
  if (is.null(threads)) threads <- if (bytes >= 2^26) default_threads() else 1L
  check_memory(bytes, "phy",
               sprintf("the distances among %s (%s)", count_of(n_tips, "tip"),
                       if (as == "matrix") "a matrix" else "a dist object"),
               c(if (as == "matrix") "as = \"dist\" holds half of them.",
                 "A tree cut down to the species needed (ape::keep.tip()) takes less."))
  edge <- phy$edge
  if (!is.integer(edge)) storage.mode(edge) <- "integer"
  lengths <- phy$edge.length
  if (!is.double(lengths)) lengths <- as.double(lengths)
  distances <- .Call(phylopart_tip_distances, edge, lengths, n_tips, as.integer(phy$Nnode),
                     as == "dist", threads)
  # Only lengths whose magnitudes sum past the largest double can overflow.
  if (!is.finite(sum(abs(lengths))) && !all(is.finite(range(distances)))) stop_path_overflow("phy")
  # Referenced only here, so these change it in place: no copy of N^2 values.
  if (as == "matrix") {
    dimnames(distances) <- list(phy$tip.label, phy$tip.label)
  } else {
    attributes(distances) <- list(Size = n_tips, Labels = phy$tip.label, Diag = FALSE,
                                  Upper = FALSE, class = "dist")
  }
  distances
}
