# Several trees at once: a posterior sample, or several resolutions of a
# megatree, given as an ape "multiPhylo" object, one survey per tree.

#' Diversity partitions over several trees
#'
#' When `dist` is a `"multiPhylo"` object (see [ape::read.nexus()]),
#' [partition_diversity()] partitions the diversity of the plots on each tree
#' and returns the global indices per tree and their spread, so that the
#' uncertainty of the phylogeny shows in the indices. Ist does not depend on
#' the tree. With `depths`, the depth profile is drawn on each tree. The
#' table is checked and its species matched to each tree as
#' for a single tree; messages and warnings about the matching and about
#' undefined pairs are given for the first tree only (they are the same for
#' trees with the same tips).
#'
#' @param x A `"phylopart_trees"` object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @param object A `"phylopart_trees"` object.
#' @param row.names,optional As for [as.data.frame()].
#' @param index For `plot()`, the indices drawn.
#' @return From [partition_diversity()], an object of class
#'   `"phylopart_trees"`: a list with
#'   \describe{
#'     \item{`global`}{a data frame with one row per tree: `tree` (its name,
#'       or its number when the trees have no names) and the global `Ist`,
#'       `Pst`, `Bst` and `PIst` on that tree (NA for those that `indices`
#'       does not ask for; Ist and Pst alone, with `pairwise = FALSE`, take
#'       time linear in the plots on each tree);}
#'     \item{`summary`}{a data frame with one row per index: `index`, `mean`,
#'       `sd`, `min` and `max` over the trees;}
#'     \item{`n_pairs`}{the number of pairs of plots each global index sums
#'       over, as for one tree;}
#'     \item{`partitions`}{with `pairwise = TRUE` (the default), the
#'       partition on each tree, named by the trees: a `"phylopart"` object
#'       each, as [partition_diversity()] gives on that tree alone (its
#'       pairwise indices, between terms, plot means and profile), whose
#'       [dissimilarity()] gives the tree's dissimilarities; NULL with
#'       `pairwise = FALSE`, which keeps no pair;}
#'     \item{`groups`}{with `groups`, the group indices on each tree (see
#'       [phylopart_groups]): the rows of their `as.data.frame()` with a first
#'       column `tree`; each tree's groups are those of its partition in
#'       `partitions`; NULL without groups;}
#'     \item{`profile`}{with `depths`, the depth profile on each tree, as
#'       for one tree with a first column `tree`: one row per tree and depth,
#'       each tree's lineages cut on its own distances; NULL without
#'       depths;}
#'     \item{`abundance`, `engine`, `call`}{the settings.}
#'   }
#'   `as.data.frame()` gives `global`, one row per tree; `tidy()` (the
#'   generic of the generics package) one row per tree and index, with
#'   columns `tree`, `index` and `estimate`; `summary()` the spread of each
#'   index over the trees (`summary`); `plot()` draws each index's values
#'   over the trees, one row of points per index, their mean marked.
#' @seealso [partition_diversity()]; [partition_test()] tests the mean over
#'   the trees when given several; [group_test()], [partition_space()] and
#'   [partition_nodes()] give one result per tree (see [phylopart_per_tree]).
#' @examples
#' data("meadow", package = "phylopart")
#' set.seed(1)
#' # Three trees whose branch lengths vary around the bundled one.
#' trees <- lapply(1:3, function(i) {
#'   tree <- meadow$tree
#'   tree$edge.length <- tree$edge.length * runif(length(tree$edge.length), 0.8, 1.2)
#'   tree
#' })
#' class(trees) <- "multiPhylo"
#' res <- partition_diversity(meadow$comm, trees, abundance = "counts")
#' res
#' res$global
#' as.data.frame(res)
#' plot(res)
#' @name phylopart_trees
NULL

partition_trees <- function(comm, trees, abundance, bounds, engine, threads, missing, call,
                            indices = names(index_terms), linear = FALSE, weights = "equal", pairwise = FALSE,
                            between = TRUE, groups = NULL) {
  surveys <- tree_surveys(comm, trees, abundance, bounds, engine, threads, missing, weights, linear)
  if (pairwise) check_tree_pairs(length(trees), nrow(surveys[[1L]]$comm), between)
  results <- lapply(surveys, function(p) {
    run <- if (linear) {
      run_partition(p, ist_pst_only = TRUE)
    } else if (pairwise) {
      run_partition(p, pairs = TRUE, between = between, plot_means = TRUE)
    } else {
      run_partition(p)
    }
    keep_indices(run, indices)
  })
  warn_undefined(results[[1L]]$n_pairs[indices], results[[1L]]$within, surveys[[1L]]$plots)
  values <- do.call(rbind, lapply(results, `[[`, "global"))
  # NaN on any tree is said once, for the index.
  if (engine == "mirtana") warn_routine_undefined(colSums(values)[indices], surveys[[1L]])
  global <- data.frame(tree = tree_labels(trees), values, row.names = NULL, stringsAsFactors = FALSE)
  spread <- function(f) apply(values, 2L, f)
  summary <- data.frame(index = colnames(values), mean = spread(mean),
                        sd = if (nrow(values) > 1L) spread(stats::sd) else NA_real_,
                        min = spread(min), max = spread(max), row.names = NULL)
  # Each tree's lineages are its own; said for the first tree, as the rest.
  profiles <- lapply(surveys, lineage_profile)
  note_one_lineage(profiles[[1L]])
  profile <- if (!is.null(profiles[[1L]])) {
    data.frame(tree = rep(global$tree, vapply(profiles, nrow, integer(1))), do.call(rbind, profiles),
               row.names = NULL, stringsAsFactors = FALSE)
  }
  partitions <- if (pairwise) {
    stats::setNames(Map(function(result, p, profile) {
      result$profile <- profile
      with_groups(new_phylopart(result, p, call), p, groups)
    }, results, surveys, profiles), global$tree)
  }
  group_table <- if (!is.null(groups)) {
    do.call(rbind, lapply(names(partitions), function(tree) {
      data.frame(tree = tree, as.data.frame(partitions[[tree]]$groups), stringsAsFactors = FALSE)
    }))
  }
  structure(list(global = global, summary = summary, n_pairs = results[[1L]]$n_pairs, profile = profile,
                 partitions = partitions, groups = group_table, abundance = abundance, engine = engine,
                 call = call),
            class = "phylopart_trees")
}

# The pairs of every tree are kept: 8 bytes a pair for each of the four
# indices and, with `between`, of the four between terms, on each tree.
check_tree_pairs <- function(n_trees, n_plots, between) {
  n_pairs <- n_plots * (n_plots - 1) / 2
  per_pair <- 8 * (4 + 4 * between)
  check_memory(n_trees * per_pair * n_pairs, "pairwise", sprintf(
    "the indices%s of %s pairs of %s on each of %s (%d bytes a pair and tree)",
    if (between) " and between terms" else "", format(n_pairs, big.mark = ",", scientific = FALSE),
    count_of(n_plots, "plot"), count_of(n_trees, "tree", "trees"), per_pair),
    c("With pairwise = FALSE no pair is kept: the global indices of every tree take memory in proportion to the plots.",
      if (between) "between = FALSE keeps the pairwise indices without the between terms."))
}

#' Analyses on several trees, one result per tree
#'
#' Given several trees (an ape `"multiPhylo"` object) for `dist` or `phy`,
#' [group_test()], [partition_space()] and [partition_nodes()] run on each
#' tree and return one result per tree, as [dissimilarity()] does for
#' [partition_diversity()] on several trees: each tree's result is the one the
#' call gives on that tree alone, with the same seed (every tree's
#' permutations or replicates are drawn from the same state of the random
#' numbers, so null models that do not depend on the tree, such as the
#' permutations of plots among groups or of their locations, draw alike on
#' every tree). As for [partition_diversity()] on several trees (see
#' [phylopart_trees]), the table is checked and its species matched to each
#' tree once, on the species that every tree holds (with `missing =
#' "drop"`), and messages are given for the first tree only.
#'
#' @param x A `"phylopart_per_tree"` object.
#' @param n The number of trees whose results are printed.
#' @param ... For `print()`, passed to the print method of each tree's
#'   result; not used otherwise.
#' @param row.names,optional As for [as.data.frame()].
#' @return An object of class `"phylopart_per_tree"`: a list with
#'   \describe{
#'     \item{`results`}{the result on each tree, named by the trees (their
#'       numbers when they have no names);}
#'     \item{`what`, `call`}{the analysis and the call.}
#'   }
#'   `print()` shows the results of the first `n` trees; `as.data.frame()`
#'   and `tidy()` stack the tables of every tree's result (its
#'   `as.data.frame()` and `tidy()`), with a first column `tree`.
#' @seealso [phylopart_trees] for [partition_diversity()] on several trees.
#' @examples
#' data("meadow", package = "phylopart")
#' set.seed(1)
#' trees <- lapply(1:2, function(i) {
#'   tree <- meadow$tree
#'   tree$edge.length <- tree$edge.length * runif(length(tree$edge.length), 0.8, 1.2)
#'   tree
#' })
#' class(trees) <- "multiPhylo"
#' half <- ifelse(meadow$moisture > stats::median(meadow$moisture), "wet", "dry")
#' test <- group_test(meadow$comm, trees, groups = half, abundance = "counts", reps = 49,
#'                    threads = 1)
#' test
#' head(as.data.frame(test))
#' @name phylopart_per_tree
NULL

# An analysis on several trees: `one(i)` for each tree i, each from the
# same state of the random numbers, so that each tree's result is the one a
# call on that tree alone gives with the same seed. Messages are given for
# the first tree only. `arg` names the trees.
on_each_tree <- function(trees, what, call, one, arg = "dist") {
  if (!length(trees)) stop_arg(arg, "is a \"multiPhylo\" object without trees.")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  results <- lapply(seq_along(trees), function(i) {
    if (i == 1L) return(one(i))
    assign(".Random.seed", seed, envir = globalenv())
    suppressMessages(one(i))
  })
  names(results) <- tree_labels(trees)
  structure(list(results = results, what = what, call = call), class = "phylopart_per_tree")
}

#' @rdname phylopart_per_tree
#' @export
print.phylopart_per_tree <- function(x, n = 3L, ...) {
  trees <- names(x$results)
  cat(sprintf("%s on %s, one result per tree (`$results`)\n", x$what, count_of(length(trees), "tree", "trees")))
  for (i in utils::head(seq_along(trees), n)) {
    cat(sprintf("\n-- Tree %s --\n", trees[i]))
    print(x$results[[i]], ...)
  }
  more <- length(trees) - n
  if (more > 0L) {
    cat(sprintf("\n... and %d more %s (print(x, n = %d) shows all)\n", more, if (more > 1L) "trees" else "tree",
                length(trees)))
  }
  invisible(x)
}

#' @rdname phylopart_per_tree
#' @export
as.data.frame.phylopart_per_tree <- function(x, row.names = NULL, optional = FALSE, ...) {
  table <- stacked_by_tree(x, as.data.frame)
  if (!is.null(row.names)) rownames(table) <- row.names
  table
}

#' @rdname phylopart_per_tree
#' @exportS3Method generics::tidy
tidy.phylopart_per_tree <- function(x, ...) {
  as_tidy_table(stacked_by_tree(x, generics::tidy))
}

# The tables of every tree's result, one after the other, with the tree; a
# dist object gives one row per pair of plots.
stacked_by_tree <- function(x, table_of) {
  tables <- lapply(names(x$results), function(tree) {
    result <- x$results[[tree]]
    table <- if (inherits(result, "dist")) {
      data.frame(plot_pairs(attr(result, "Labels")), value = as.vector(result), stringsAsFactors = FALSE)
    } else {
      as.data.frame(table_of(result))
    }
    data.frame(tree = rep(tree, nrow(table)), table, row.names = NULL, stringsAsFactors = FALSE,
               check.names = FALSE)
  })
  do.call(rbind, tables)
}

# The names of the trees, or their numbers when they have none.
tree_labels <- function(trees) {
  labels <- names(trees)
  if (is.null(labels) || anyNA(labels) || any(labels == "")) labels <- as.character(seq_along(trees))
  labels
}

# Each tree prepared like a single one, on the species that every tree
# holds, its distances in its own tip order (the order the engine reads them
# in), so that a tree gives the bits it gives alone; one randomization of
# the table, or one shuffle of its species, applies to every tree alike, and
# each tree's distances are scaled on their own. Messages about the matching
# are given for the first tree only.
tree_surveys <- function(comm, trees, abundance, bounds, engine, threads, missing, weights = "equal",
                         linear = FALSE) {
  if (!length(trees)) stop_arg("dist", "is a \"multiPhylo\" object without trees.")
  labels <- tree_labels(trees)
  for (i in seq_along(trees)) {
    if (!inherits(trees[[i]], "phylo")) {
      stop_arg("dist", sprintf("holds an object that is not a tree: tree %s.", labels[i]))
    }
  }
  table <- check_comm(comm, abundance)
  if (missing == "drop") table <- common_species(table, trees, labels, abundance)
  lapply(seq_along(trees), function(i) {
    prepare <- function() new_survey(table, trees[[i]], abundance, bounds, engine, threads, missing,
                                     weights = weights, linear = linear)
    if (i == 1L) prepare() else suppressMessages(prepare())
  })
}

# The table on the species that every tree holds, with one warning naming
# what each tree lacks.
common_species <- function(table, trees, labels, abundance) {
  species <- colnames(table)
  held <- vapply(trees, function(tree) {
    !is.na(suppressMessages(match_species(species, tree$tip.label, "dist", "drop_quietly")))
  }, logical(length(species)))
  held <- matrix(held, length(species))
  kept <- rowSums(!held) == 0
  if (all(kept)) return(table)
  if (!any(kept)) stop_arg("dist", "holds trees that share none of the species of `comm`.")
  lacks <- vapply(which(colSums(!held) > 0), function(i) {
    sprintf("tree %s lacks %s", labels[i], format_items(species[!held[, i]], 5L))
  }, character(1))
  totals <- species_totals(table, abundance)
  warning(structure(class = c("phylopart_species_dropped", "warning", "condition"), list(
    message = sprintf("%s of `comm` are left out%s, so that every tree is analysed on the same species: %s.",
                      count_of(sum(!kept), "species", "species"), dropped_share(totals[!kept], sum(totals), abundance),
                      paste(lacks, collapse = "; ")),
    call = NULL, species = species[!kept], individuals = sum(totals[!kept]))))
  table <- table[, kept, drop = FALSE]
  check_plots(table, abundance, "comm", " once the species missing from a tree of `dist` are left out")
  table
}

#' @rdname phylopart_trees
#' @export
print.phylopart_trees <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Diversity partitioning on %s (values read as %s; %s engine)\n\n",
              count_of(nrow(x$global), "tree", "trees"), x$abundance, x$engine))
  cat("Global indices over the trees:\n")
  print_numbers(x$summary, digits, row.names = FALSE)
  if (!is.null(x$profile)) {
    cat("\nDepth profile over the trees (Ist of the lineages at each depth; lineages: their mean number):\n")
    by_depth <- split(x$profile, factor(x$profile$depth, unique(x$profile$depth)))
    print_numbers(data.frame(depth = unique(x$profile$depth),
                             lineages = vapply(by_depth, function(d) mean(d$lineages), numeric(1)),
                             mean = vapply(by_depth, function(d) mean(d$Ist), numeric(1)),
                             min = vapply(by_depth, function(d) min(d$Ist), numeric(1)),
                             max = vapply(by_depth, function(d) max(d$Ist), numeric(1))),
                  digits, row.names = FALSE)
  }
  if (!is.null(x$groups)) {
    cat("\nGroup indices, their mean over the trees (each tree's in `groups`):\n")
    means <- t(vapply(group_levels, function(level) {
      colMeans(x$groups[x$groups$level == level, names(index_terms), drop = FALSE])
    }, numeric(4)))
    print_numbers(means, digits)
  }
  invisible(x)
}

#' @rdname phylopart_trees
#' @export
as.data.frame.phylopart_trees <- function(x, row.names = NULL, optional = FALSE, ...) {
  table <- x$global
  if (!is.null(row.names)) rownames(table) <- row.names
  table
}

#' @rdname phylopart_trees
#' @exportS3Method generics::tidy
tidy.phylopart_trees <- function(x, ...) {
  indices <- setdiff(names(x$global), "tree")
  as_tidy_table(data.frame(tree = rep(x$global$tree, length(indices)),
                           index = rep(indices, each = nrow(x$global)),
                           estimate = unlist(x$global[indices], use.names = FALSE),
                           stringsAsFactors = FALSE))
}

#' @rdname phylopart_trees
#' @export
summary.phylopart_trees <- function(object, ...) {
  structure(list(table = object$summary, n_trees = nrow(object$global), abundance = object$abundance,
                 engine = object$engine), class = "summary.phylopart_trees")
}

#' @rdname phylopart_trees
#' @export
print.summary.phylopart_trees <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Global indices over %s (values read as %s; %s engine)\n",
              count_of(x$n_trees, "tree", "trees"), x$abundance, x$engine))
  print_numbers(x$table, digits, row.names = FALSE)
  invisible(x)
}

#' @rdname phylopart_trees
#' @export
plot.phylopart_trees <- function(x, index = c("Ist", "Pst", "Bst", "PIst"), ...) {
  index <- unique(vapply(index, check_choice, character(1), choices = c("Ist", "Pst", "Bst", "PIst"),
                         arg = "index"))
  values <- x$global[index]
  rows <- rev(seq_along(index))
  args <- utils::modifyList(
    list(x = range(unlist(values), 0, na.rm = TRUE), y = range(rows) + c(-0.5, 0.5), type = "n",
         yaxt = "n", xlab = "Global index", ylab = "",
         main = sprintf("Global indices on %s", count_of(nrow(x$global), "tree", "trees"))),
    list(...))
  do.call(graphics::plot, args)
  graphics::axis(2L, at = rows, labels = index, las = 1L)
  graphics::abline(v = 0, col = grDevices::grey(0.6), lty = 3L)
  for (k in seq_along(index)) {
    graphics::points(values[[k]], rep(rows[k], nrow(values)), pch = 19L,
                     col = grDevices::adjustcolor("black", 0.4))
    graphics::points(mean(values[[k]]), rows[k], pch = "|", cex = 2, col = "red")
  }
  graphics::legend("bottomright", bty = "n", cex = 0.85, legend = c("one tree", "mean over the trees"),
                   pch = c(19L, 124L), col = c(grDevices::adjustcolor("black", 0.4), "red"))
  invisible(x)
}
