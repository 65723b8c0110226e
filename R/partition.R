#' Partition the diversity of plots into differentiation indices
#'
#' Compares every pair of plots, and all plots together, by four
#' differentiation indices of the form 1 - within / between, where the within
#' term is the mean of the two plots' own diversities and the between term is
#' the diversity measured across them:
#' \describe{
#'   \item{Ist}{species identity: the probability that two individuals are of
#'     different species (Simpson diversity), abundance-weighted;}
#'   \item{Pst}{phylogenetic: the mean distance between two individuals,
#'     individuals of the same species counting as distance 0 (Rao's
#'     quadratic entropy), abundance-weighted;}
#'   \item{Bst}{phylogenetic: the mean distance between two individuals of
#'     different species, abundance-weighted;}
#'   \item{PIst}{phylogenetic, presence-based: the mean distance between
#'     distinct species present.}
#' }
#' An index is 0 when the plots are no more different from each other than
#' within themselves, positive when they are (differentiation, clustering of
#' species or lineages within plots) and negative when they are less so.
#' Global indices are ratios of the within and between terms summed over all
#' pairs of plots, not means of the pairwise values.
#'
#' Species pairings are accumulated in single precision and sorted into
#' distance classes, so results agree with a double-precision computation to
#' about six significant digits.
#'
#' @param comm A community table: a numeric matrix, a data frame or a
#'   sparse matrix of the Matrix package, with plots in rows and species in
#'   columns, with plot (row) and species (column) names. Values are
#'   abundances, counts of individuals or presences (0/1), none negative or
#'   missing; every plot must hold at least one species. Species that no plot
#'   holds (columns of zeros) are left out. A table with the plot names in a
#'   column, or a long table of plots and species, becomes such a table with
#'   [community_matrix()].
#' @param dist Distances between species: a numeric matrix with species names
#'   as row and column names, a `dist` object with labels, or a phylogeny (a
#'   `"phylo"` object from ape, turned into distances by [tip_distances()]).
#'   Species are matched to the columns of `comm` by name: exactly, or else
#'   once surrounding spaces and quotes are dropped and spaces and
#'   underscores taken alike (`"Abies alba"` matches `"Abies_alba"` and
#'   `"'Abies alba'"`), with a message listing the names so matched. Species
#'   of `dist` that are not in `comm` are dropped.
#' @param missing What to do with species of `comm` that `dist` lacks:
#'   `"stop"` (the default) stops with an error listing them; `"drop"` leaves
#'   them out of the analysis, with a warning listing them.
#' @param abundance How the values of `comm` are read: `"abundance"` takes
#'   them as they are; `"counts"` requires whole numbers of individuals (at
#'   least 2 per plot) and draws the two individuals of a plot without
#'   replacement; `"presence"` turns the table into presences and absences.
#' @param bounds Optional upper bounds of distance classes, finite and
#'   strictly increasing. Pairs of species are sorted into the classes and
#'   the mean distances are formed class by class; the largest distance
#'   closes a last class when it exceeds the last bound.
#' @return An object of class `"phylopart"`: a list with `global` (the four
#'   global indices, named `Ist`, `Pst`, `Bst` and `PIst`), `pairwise` (a
#'   named list of four `dist` objects labelled by plot names), `abundance`,
#'   `bounds` and `call`. `as.data.frame()` gives one row per pair of
#'   plots, `tidy()` one row per pair of plots and index (see
#'   [phylopart_results]).
#' @seealso [partition_test()] for randomization tests of the indices;
#'   [community_matrix()] for community tables from data frames.
#' @examples
#' comm <- rbind(plot1 = c(a = 5, b = 3, c = 0, d = 1),
#'               plot2 = c(a = 0, b = 2, c = 6, d = 4),
#'               plot3 = c(a = 4, b = 4, c = 1, d = 0))
#' d <- matrix(c(0, 1, 4, 4,
#'               1, 0, 4, 4,
#'               4, 4, 0, 2,
#'               4, 4, 2, 0), 4, dimnames = list(letters[1:4], letters[1:4]))
#' res <- partition_diversity(comm, d, abundance = "counts")
#' res
#' as.data.frame(res)
#' @export
partition_diversity <- function(comm, dist, abundance = c("abundance", "counts", "presence"),
                                bounds = NULL, missing = c("stop", "drop")) {
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  prepared <- prepare_partition(comm, dist, abundance, bounds, check_choice(missing, c("stop", "drop"), "missing"))
  result <- run_partition(prepared)
  new_phylopart(result, prepared, match.call())
}

abundance_codes <- c(presence = 0L, abundance = 1L, counts = 2L)

# Checks and matches the inputs once. The table stays plots by species; the
# distances stay as given, with `index` naming, for each species of the
# table, its row and column in them, so that a shuffle of the species (the
# tips null) is a shuffle of `index` and no matrix is copied.
prepare_partition <- function(comm, dist, abundance, bounds, missing = "stop") {
  distances <- check_comm_dist(comm, dist, abundance, missing)
  table <- distances$comm
  list(
    comm = table,
    dist = distances$dist,
    index = distances$index,
    code = abundance_codes[[abundance]],
    abundance = abundance,
    bounds = check_bounds(bounds),
    plots = rownames(table),
    species = colnames(table)
  )
}

# One run of the native routine on prepared inputs: it reads species by
# plots (one plot after the other) and species by species.
run_partition <- function(prepared) {
  n_plots <- nrow(prepared$comm)
  n_pairs <- n_plots * (n_plots - 1) / 2
  out <- .C("mirtana",
            n_plots = as.integer(n_plots),
            n_species = ncol(prepared$comm),
            abund = t(prepared$comm),
            dist = prepared$dist[prepared$index, prepared$index, drop = FALSE],
            abund_type = prepared$code,
            n_bounds = length(prepared$bounds),
            bounds = prepared$bounds,
            Ist = double(1), Pst = double(1), Bst = double(1), PIst = double(1),
            Ist_pairs = double(n_pairs), Pst_pairs = double(n_pairs),
            Bst_pairs = double(n_pairs), PIst_pairs = double(n_pairs),
            NAOK = TRUE, PACKAGE = "phylopart")
  list(
    global = c(Ist = out$Ist, Pst = out$Pst, Bst = out$Bst, PIst = out$PIst),
    pairwise = list(Ist = out$Ist_pairs, Pst = out$Pst_pairs,
                    Bst = out$Bst_pairs, PIst = out$PIst_pairs)
  )
}

new_phylopart <- function(result, prepared, call) {
  as_dist <- function(values, index) {
    structure(values, Size = length(prepared$plots), Labels = prepared$plots,
              Diag = FALSE, Upper = FALSE, method = index, class = "dist")
  }
  pairwise <- Map(as_dist, result$pairwise, names(result$pairwise))
  structure(list(global = result$global, pairwise = pairwise,
                 abundance = prepared$abundance, bounds = prepared$bounds, call = call),
            class = "phylopart")
}

#' @rdname phylopart_results
#' @export
print.phylopart <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  n_plots <- attr(x$pairwise$Ist, "Size")
  classes <- if (length(x$bounds)) paste0("; ", count_of(length(x$bounds), "distance class bound")) else ""
  cat(sprintf("Diversity partitioning among %s (values read as %s%s)\n\nGlobal indices:\n",
              count_of(n_plots, "plot"), x$abundance, classes))
  print(x$global, digits = digits)
  cat(sprintf("\nPairwise indices (%s):\n", count_of(n_plots * (n_plots - 1) / 2, "pair of plots", "pairs of plots")))
  pairs <- vapply(x$pairwise, function(d) {
    finite <- d[is.finite(d)]
    c(if (length(finite)) stats::quantile(finite, c(0, 0.5, 1), names = FALSE) else rep(NA, 3),
      sum(!is.finite(d)))
  }, numeric(4))
  dimnames(pairs) <- list(c("min", "median", "max", "not finite"), names(x$pairwise))
  print(t(pairs), digits = digits)
  invisible(x)
}

#' @rdname phylopart_results
#' @export
as.data.frame.phylopart <- function(x, row.names = NULL, optional = FALSE, ...) {
  plots <- attr(x$pairwise$Ist, "Labels")
  n <- length(plots)
  first <- rep.int(seq_len(n - 1L), rev(seq_len(n - 1L)))
  second <- unlist(lapply(seq_len(n - 1L), function(a) seq.int(a + 1L, n)))
  data.frame(plot1 = plots[first], plot2 = plots[second],
             lapply(x$pairwise, as.vector),
             row.names = row.names, stringsAsFactors = FALSE)
}
