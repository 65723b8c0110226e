# The routines' road on the R side, whose native units are in src/legacy/:
# tree_list(), the input of the cophen entry, and the call of the
# single-precision routine, which the package's own functions reach only
# through run_partition() with engine = "mirtana".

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
#' @seealso [tip_distances()], which computes the distances from the phylogeny
#'   itself, without this list.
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
  check_memory(8 * n_tips^2, "phy", sprintf("a buffer (`COPHEN`) of the distances among %s", count_of(n_tips, "tip")),
               "tip_distances(phy, as = \"dist\") holds half of them, without the buffer.")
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

# The native routine reads species by plots (one plot after the other) and
# species by species.
run_mirtana <- function(survey) {
  n_plots <- nrow(survey$comm)
  n_pairs <- n_plots * (n_plots - 1) / 2
  # .C copies what it is given: the distances among the species, the table
  # and four vectors of pairs, twice each, and the pairs once more as "dist".
  n_species <- ncol(survey$comm)
  check_memory(96 * n_pairs + 16 * n_species^2 + 16 * n_plots * n_species, "engine", sprintf(
    "the routine \"mirtana\", whose four pairwise indices of %s pairs of %s it keeps in every call",
    format(n_pairs, big.mark = ",", scientific = FALSE), count_of(n_plots, "plot")),
    "engine = \"double\" with pairwise = FALSE stores no pair.")
  out <- .C(mirtana,
            n_plots = as.integer(n_plots),
            n_species = ncol(survey$comm),
            abund = t(dense_table(survey$comm, "engine", "the routine \"mirtana\"",
                                  "engine = \"double\" reads the sparse table as it is.",
                                  presence = survey$abundance == "presence")),
            dist = survey$dist[survey$index, survey$index, drop = FALSE],
            abund_type = survey$code,
            n_bounds = length(survey$bounds),
            bounds = survey$bounds,
            Ist = double(1), Pst = double(1), Bst = double(1), PIst = double(1),
            Ist_pairs = double(n_pairs), Pst_pairs = double(n_pairs),
            Bst_pairs = double(n_pairs), PIst_pairs = double(n_pairs),
            NAOK = TRUE)
  as_dist <- function(values, index) {
    structure(values, Size = n_plots, Labels = survey$plots,
              Diag = FALSE, Upper = FALSE, method = index, class = "dist")
  }
  pairwise <- list(Ist = out$Ist_pairs, Pst = out$Pst_pairs,
                   Bst = out$Bst_pairs, PIst = out$PIst_pairs)
  list(
    global = c(Ist = out$Ist, Pst = out$Pst, Bst = out$Bst, PIst = out$PIst),
    pairwise = Map(as_dist, pairwise, names(pairwise))
  )
}
