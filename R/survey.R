# The survey: the one record of what an analysis works on, checked once
# and never edited. Every run of an engine reads a survey; a null model, a
# pooling of plots or a subset of them makes a new survey from the old one
# through the few modifiers below, which build it as the constructor does,
# so that what the record says about itself (its plots, species, shapes)
# stays true.

# Checks and matches the inputs once. The table stays plots by species; the
# distances stay as given, with `index` naming, for each species of the
# table, its row and column in them (or its tip of the tree walked in their
# place), so that a shuffle of the species (the tips null) is a shuffle of
# `index` and no matrix is copied. `threads` NULL leaves the threads to be
# counted where the work runs (survey_threads()).
new_survey <- function(comm, dist, abundance, bounds, engine = "double", threads = NULL,
                       missing = "stop", prune = TRUE, weights = "equal", absent = "drop",
                       linear = FALSE) {
  threads <- check_threads(threads)
  bounds <- check_bounds(bounds, if (engine == "mirtana") "bounds" else "depths")
  # A large tree is walked in place of its distances.
  distances <- check_comm_dist(comm, dist, abundance, engine, threads, missing, prune,
                               tree_route = engine == "double", absent = absent, linear = linear)
  survey <- survey_record(list(comm = distances$comm, dist = distances$dist, index = distances$index,
                               max_distance = distances$max_distance, tree = distances$tree,
                               abundance = abundance, bounds = bounds, lineages = NULL, engine = engine,
                               threads = threads, weights = weights, n_values = distances$n_values))
  if (engine == "double") survey <- revised_survey(survey, lineages = held_lineages(survey))
  survey
}

# The record itself, from its fields: the table (plots by species, a double
# matrix or a column-compressed one), the distances as given or the tree
# walked in their place, `index` (the row or tip of each species of the
# table), the largest distance the index reads (-1: the tree's longest path,
# found by the engine), the reading of the values and its engine code, the
# depths (or the routine's class bounds), the lineages cut at them, the
# engine, the threads (NULL: where the work runs), the weights of the
# plots, the table's values other than 0 (for a dense table, as the checks
# counted them: a memory estimate). The plots are the table's row names
# (numbers where it has none), the species its column names. A broken field
# is a fault of the package. Made for every replicate and every clade's
# table of a test, so kept to a few comparisons.
survey_record <- function(fields) {
  comm <- fields$comm
  dist <- fields$dist
  tree <- fields$tree
  index <- fields$index
  engine <- fields$engine
  weights <- fields$weights
  code <- unname(abundance_codes[fields$abundance])
  dims <- dim(comm)
  # The rows (or tips) that the species index may name.
  rows <- if (is.null(tree)) nrow(dist) else tree[[4L]]
  sound <- length(code) == 1L && !is.na(code) && length(dims) == 2L &&
    ((is.matrix(comm) && is.double(comm)) || is_sparse_table(comm)) &&
    (is.null(tree) || is.null(dist)) &&
    (is.null(dist) || (is.matrix(dist) && is.double(dist) && nrow(dist) == ncol(dist))) &&
    length(rows) == 1L && is.integer(index) && length(index) == dims[2L] &&
    min(index, 1L) >= 1L && max(index, 0L) <= rows &&
    is.character(engine) && length(engine) == 1L && (engine == "double" || engine == "mirtana") &&
    is.character(weights) && length(weights) == 1L && (weights == "equal" || weights == "totals")
  if (!isTRUE(sound)) broken_survey("its fields do not fit together (table, distances, species index, settings)")
  survey <- list(comm = comm, dist = dist, index = index, max_distance = fields$max_distance, tree = tree,
                 code = code, abundance = fields$abundance, bounds = fields$bounds, lineages = fields$lineages,
                 engine = engine, threads = fields$threads, n_values = fields$n_values, plots = table_plots(comm),
                 species = colnames(comm), weights = weights)
  class(survey) <- "phylopart_survey"
  survey
}

# The plots of a table: its row names, numbers where it has none.
table_plots <- function(comm) {
  plots <- rownames(comm)
  if (is.null(plots)) as.character(seq_len(nrow(comm))) else plots
}

# A survey with some fields replaced (NULL included), built again.
revised_survey <- function(survey, ...) {
  fields <- unclass(survey)
  changes <- list(...)
  fields[names(changes)] <- changes
  survey_record(fields)
}

broken_survey <- function(what) {
  abort_arg(NULL, "A survey (the record of checked inputs an analysis works on) cannot be changed so: ", what,
            ". This is a fault of the package.", kind = "internal")
}

#' The record of checked inputs an analysis works on
#'
#' Every analysis of the package checks its table and distances once into a
#' survey, an internal record of class `"phylopart_survey"`, and runs on it.
#' A survey is not edited: setting one of its fields stops with an error of
#' class `phylopart_error_internal`, a fault of the package; a null model, a
#' pooling of plots or a subset of them makes a new survey instead.
#'
#' @param x A `"phylopart_survey"` object.
#' @param name,i The field.
#' @param ... Not used.
#' @param value The value.
#' @return None: these methods stop.
#' @keywords internal
#' @name phylopart_survey
NULL

# No field of a survey is edited in place: a new survey comes from a
# modifier below.
#' @rdname phylopart_survey
#' @export
`$<-.phylopart_survey` <- function(x, name, value) {
  broken_survey(sprintf("`$%s` was set by hand; use one of its modifiers", name))
}

#' @rdname phylopart_survey
#' @export
`[[<-.phylopart_survey` <- function(x, i, ..., value) {
  broken_survey("a field was set by hand with `[[<-`; use one of its modifiers")
}

#' @rdname phylopart_survey
#' @export
`[<-.phylopart_survey` <- function(x, i, ..., value) {
  broken_survey("fields were set by hand with `[<-`; use one of its modifiers")
}

# Another table of the same shape (a null model's randomization), with the
# plots and species of the observed one.
survey_with_table <- function(survey, comm) {
  old <- survey$comm
  if (length(comm) != length(old) || !(is.null(dim(comm)) || identical(dim(comm), dim(old)))) {
    broken_survey("another table must have the shape of its own")
  }
  if (is_sparse_table(comm) || is_sparse_table(old)) {
    if (!is_sparse_table(comm)) storage.mode(comm) <- "double"
    dimnames(comm) <- dimnames(old)
  } else {
    old[] <- comm
    comm <- old
  }
  revised_survey(survey, comm = comm)
}

# Another species index (a row of the distances, or a tip, for each species
# of the table), with the largest distance it then reads.
survey_with_index <- function(survey, index, max_distance = survey$max_distance) {
  if (length(index) != length(survey$index)) broken_survey("another species index must name one row per species")
  revised_survey(survey, index = as.integer(index), max_distance = max_distance)
}

# The plots of each group (a factor over the plots) pooled into one row:
# the values summed, under "presence" the species present in any plot of
# the group. Without groups, all plots pooled as the engine weighs their
# values (under "presence", the plots that hold each species), read as
# abundances, drawn with replacement: the pooled diversity that weighs the
# plots by their totals. Its row is given twice, the two plots of a pair.
survey_pooled <- function(survey, groups = NULL) {
  table <- survey$comm
  if (is.null(groups)) {
    totals <- species_totals(table, survey$abundance)
    pooled <- rbind(totals, totals, deparse.level = 0)
    dimnames(pooled) <- list(c("pooled", "pooled again"), colnames(table))
    return(revised_survey(survey, comm = pooled, abundance = "abundance", n_values = 2 * sum(totals > 0)))
  }
  pooled <- if (is_sparse_table(table)) {
    # The group sums in the order of the plots, as rowsum() adds them up.
    pooled <- Matrix::fac2sparse(groups, drop.unused.levels = FALSE) %*% table
    dimnames(pooled) <- list(levels(groups), colnames(table))
    methods::as(pooled, "CsparseMatrix")
  } else {
    rowsum(table, groups, reorder = TRUE)
  }
  if (survey$abundance == "presence") {
    if (is_sparse_table(pooled)) pooled@x <- sign(pooled@x) else pooled[] <- as.double(pooled > 0)
  }
  revised_survey(survey, comm = pooled)
}

# The survey whose plots weigh alike: the runs that a weighting by the
# totals is formed from.
survey_weighted_equally <- function(survey) revised_survey(survey, weights = "equal")

# The survey with its threads counted, where the work runs (parallelly
# gives 1 inside a future worker): once for the runs of a test, not at
# each run.
survey_threads <- function(survey, threads = default_threads()) {
  if (!is.null(survey$threads)) return(survey)
  revised_survey(survey, threads = threads)
}

# A survey of a table of plots by groups of species (lineages, child
# clades), for its Ist alone, which takes no distances: every pair of groups
# reads the one entry of a 1 x 1 matrix. One thread: a pass over the plots
# is shorter than a thread takes to start.
survey_of_groups <- function(table, abundance, weights = "equal") {
  survey_record(list(comm = table, dist = matrix(1, 1L, 1L), index = rep(1L, ncol(table)), max_distance = 1,
                     tree = NULL, abundance = abundance, bounds = double(0), lineages = NULL, engine = "double",
                     threads = 1L, weights = weights, n_values = NULL))
}

# The same groups in another table of plots (a node's child clades over the
# plots that hold the node, in each shuffle of the tips): any number of
# plots, named as the table's rows (numbered where it has no names), and
# the rest of the survey as it was. The other fields
# were checked when the survey was made and do not change, so only the
# table is checked, as survey_record() checks it: made for every node of
# every shuffle.
survey_with_groups <- function(survey, table) {
  fields <- unclass(survey)
  if (!is.matrix(table) || !is.double(table) || ncol(table) != length(fields$index) ||
      !is.null(fields$tree) || length(fields$dist) != 1L) {
    broken_survey("a table of its groups must be a double matrix of one column per group")
  }
  fields$comm <- table
  fields$plots <- table_plots(table)
  fields["species"] <- list(colnames(table))
  class(fields) <- "phylopart_survey"
  fields
}

# The values other than 0 of the table, which the engine lists (24 bytes
# each): those of a sparse table, or as the checks counted them.
table_values <- function(survey) {
  if (is_sparse_table(survey$comm)) return(length(survey$comm@x))
  if (is.null(survey$n_values)) 0 else survey$n_values
}
