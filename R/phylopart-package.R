#' @section Functions:
#' \describe{
#'   \item{Data:}{[community_matrix()] turns a long table (one row per plot
#'     and species) or a data frame into the plots by species table;
#'     [tip_distances()] gives the distances between the tips of a
#'     phylogeny; [meadow] is a survey of thirty plots and a tree of their
#'     flora.}
#'   \item{Indices:}{[partition_diversity()] partitions the diversity of the
#'     plots into Ist, Pst, Bst and PIst, for every pair of plots and over
#'     all, by groups of plots (`groups`) or at depths of the tree
#'     (`depths`); [dissimilarity()] turns them into distances between
#'     plots for ordinations and clusterings.}
#'   \item{Tests:}{[partition_test()] compares the indices with those of
#'     randomized communities (the null models of the package or of vegan);
#'     [group_test()] permutes the plots among their groups;
#'     [partition_space()] sorts the pairs of plots into classes of
#'     distance between them; [partition_nodes()] asks in which clades of
#'     the tree the plots differ.}
#'   \item{Results:}{`print()`, `summary()`, `as.data.frame()` and
#'     `generics::tidy()` give each result as text and tables;
#'     [plot.phylopart()], [plot.phylopart_test()],
#'     [plot.phylopart_nodes()], and the `plot()` methods of the group,
#'     space and several-trees results draw them.}
#'   \item{Other:}{[tree_list()] gives the tree as the original
#'     single-precision routine reads it (`engine = "mirtana"`); runs can be
#'     spread over workers with the future framework (see
#'     [phylopart_plans]).}
#' }
#'
#' @section Conditions:
#' Every error of the package has the classes
#' `c("phylopart_error_<kind>", "phylopart_error", "error", "condition")`
#' and holds the argument it names in `$arg`: kind `"input"` for the
#' community table and the other arguments, `"dist"` for the distances or
#' the tree, `"null"` for the null model and its steps, `"memory"` for a
#' need of memory the machine cannot meet (with `$bytes` and `$available`)
#' and `"dependency"` for a package that is not installed; distances too
#' far apart in scale for double precision give `phylopart_distance_range`.
#' Warnings and messages have classes of their own, so that `tryCatch()`,
#' `withCallingHandlers()` and `suppressWarnings(classes = )` can tell them
#' apart without reading their words:
#' \describe{
#'   \item{Warnings:}{`phylopart_species_dropped` (species left out with
#'     `missing = "drop"`), `phylopart_undefined` (pairs of plots without an
#'     index, said once a session for the same data) and
#'     `phylopart_null_dropped` (replicates left out of a test).}
#'   \item{Messages:}{`phylopart_names_matched` (species names matched up to
#'     spaces, dots or underscores), `phylopart_threads_capped`,
#'     `phylopart_rows_repeated` and `phylopart_columns_ignored` (from
#'     [community_matrix()]), `phylopart_one_lineage` (a depth that joins all
#'     species), `phylopart_too_few_reps` (too few replicates for an adjusted
#'     p-value to reach 0.05, with the number needed) and
#'     `phylopart_progress_hint` (how to see the progress of a long test).}
#' }
#' Some hold what they found: an error about values matched to the plots by
#' name holds `$absent` (plots without a value), `$foreign` (names that are
#' no plot) and `$duplicated`; one about negative edge lengths, `$edges`
#' (their rows in the edge matrix); the `phylopart_species_dropped` warning,
#' `$species` and `$individuals` (what they held of the table).
#'
#' @section Options:
#' `phylopart.threads` (the number of threads), `phylopart.memory_limit`
#' (the memory a run may take), `phylopart.progress_hint` (`FALSE` keeps
#' the progress hint quiet), `phylopart.warn_once` (`FALSE` repeats the
#' undefined pairs' warning at every call), `phylopart.tree_route` and
#' `phylopart.thread_work` (see [partition_diversity()]).
#'
#' @examples
#' # Thirty meadow plots along a moisture gradient, and the tree of their
#' # flora: do the plots differ in their lineages more than in species?
#' data("meadow", package = "phylopart")
#' res <- partition_diversity(meadow$comm, meadow$tree, abundance = "counts")
#' res$global
#' # More than random placements of the species on the tree would make
#' # them? (Ist is kept by this null model, and not tested.)
#' set.seed(1)
#' test <- partition_test(meadow$comm, meadow$tree, abundance = "counts",
#'                        reps = 99)
#' test$summary[, c("observed", "null_mean", "ses", "p_value")]
#' plot(test)
#' @useDynLib phylopart, .registration = TRUE
"_PACKAGE"
