# Plots within groups (habitats, regions, treatments): the indices over the
# pairs of plots of the same group, over the pairs of different groups, and
# among the groups pooled. Built on the terms the engine gives for every
# plot and pair of plots, so that a permutation of the plots among groups
# costs sums over pairs, not runs of the engine (except for the pooled
# groups, a table of a few rows).

#' Diversity partitions of plots in groups
#'
#' With `groups`, [partition_diversity()] also partitions the diversity of
#' the plots by group: how differentiated the plots of one group are among
#' themselves, how differentiated plots of different groups are, and how
#' differentiated the groups are once the plots of each are pooled.
#' [group_test()] tests these indices by permuting the plots among the
#' groups.
#'
#' @section Estimators:
#' Every index is a ratio of sums over a set of pairs of plots, as the
#' global indices are: for index k with within-plot term \eqn{w} and
#' between-plots term \eqn{b} (D for Ist, M for Pst, B for Bst and P for
#' PIst; see [partition_diversity()]),
#' \deqn{k_S = 1 - \frac{\sum_{(a, b) \in S} (w_a + w_b) / 2}{\sum_{(a, b)
#' \in S} b_{ab}}}{k_S = 1 - sum over (a, b) in S of (w_a + w_b) / 2, over
#' the sum over (a, b) in S of b_ab}
#' summed over the pairs of S where both terms are defined, S being
#' \describe{
#'   \item{same group}{the pairs of plots of the same group, all groups
#'     together (and, in `by_group`, the pairs of each group);}
#'   \item{different groups}{the pairs of plots of different groups;}
#' }
#' and the pairs of all plots giving the global index. Since the pairs of
#' the same group and of different groups together are all pairs, the global
#' index lies between the two. A group of one plot has no pair of its own.
#'
#' \describe{
#'   \item{among groups}{the global indices of the table of the groups, each
#'     group's plots pooled: the values of its plots summed (under
#'     `"counts"` its individuals put together, under `"presence"` the
#'     species present in any of its plots). So within a group each plot
#'     weighs as its total (its number of individuals, or the sum of its
#'     abundances); give relative abundances (`comm / rowSums(comm)`) with
#'     `abundance = "abundance"` to weigh the plots of a group equally.
#'     Every pair of groups counts the same, whatever the groups' sizes.}
#' }
#'
#' @section Relation to ade4's apqe:
#' [ade4::apqe()] apportions Rao's quadratic entropy (the term M, with its
#' distances \eqn{d} given as \eqn{\sqrt{2 d}}{sqrt(2 d)}) among the levels
#' of a hierarchy, weighting each plot by its total: within plots
#' \eqn{W = \sum_a \pi_a M_a}{W = sum of pi_a M_a}, total \eqn{T =
#' \sum_{a,b} \pi_a \pi_b M_{ab}}{T = sum of pi_a pi_b M_ab} (with
#' \eqn{M_{aa} = M_a}{M_aa = M_a} taken with replacement), and between groups \eqn{T - \sum_g
#' \Pi_g T_g}{T - sum of Pi_g T_g}, \eqn{T_g} the entropy of group g
#' pooled and \eqn{\Pi_g} its share of the total. The two coincide for Pst
#' when the weights are equal: with \eqn{n} plots of equal totals,
#' \eqn{\sum_{pairs} (M_{ab} - (M_a + M_b) / 2) = n^2 (T - W) / 2}{sum over
#' pairs of (M_ab - (M_a + M_b) / 2) = n^2 (T - W) / 2}, so that the global
#' Pst is \eqn{(T - W) / (T - W / n)}; the same-group numerator is
#' \eqn{n n_g / 2}{n n_g / 2} times apqe's "between samples within groups"
#' component when the \eqn{G} groups have \eqn{n_g = n / G} plots each; and
#' the among-groups Pst is \eqn{B / (T - (T - B) / G)} with \eqn{B} apqe's
#' between-groups component, for groups of equal totals. Here each pair of
#' plots (or of groups) counts the same and the within term is compared with
#' the diversity between two different plots, not with the diversity of all
#' plots pooled (which holds each plot's own pairs); the indices are thus
#' comparable between data sets of different numbers of plots and groups,
#' and defined for Ist, Bst and PIst as for Pst. Under `"counts"` the
#' within-plot terms are drawn without replacement, which apqe does not do.
#'
#' @param x A `"phylopart_groups"` object, the `groups` element of a
#'   [partition_diversity()] result, or (for `print()`) the result itself.
#' @param row.names,optional As for [as.data.frame()]: row names to give
#'   the result, or `NULL` for the default ones; `optional` is not used.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return The result of [partition_diversity()] with `groups` has class
#'   `c("phylopart_grouped", "phylopart")`, and its element `groups`, of
#'   class `"phylopart_groups"`, is a list with
#'   \describe{
#'     \item{`indices`}{a data frame with one row per set of pairs, `level`
#'       (`"same group"`, `"different groups"`, `"among groups"`), and the
#'       indices `Ist`, `Pst`, `Bst` and `PIst`;}
#'     \item{`n_pairs`}{a data frame of the same shape: the pairs of plots
#'       (for `"among groups"`, of groups) each index sums over;}
#'     \item{`by_group`}{a data frame with one row per group: `group`,
#'       `plots` (its number of plots) and the four indices over the pairs
#'       of its plots (NaN for a group of one plot);}
#'     \item{`pooled`}{the partition of the pooled groups, a `"phylopart"`
#'       object: its pairwise indices are those between every two groups;}
#'     \item{`plots`}{a data frame with one row per plot: `plot`, `group`
#'       and `weight`, the share of the plot in its group's pooled values
#'       (NA under `"presence"`).}
#'   }
#'   `as.data.frame()` gives `indices` with a column `n_pairs_` for each
#'   index; `tidy()` one row per level and index: `level`, `index`,
#'   `estimate` and `n_pairs`.
#' @seealso [group_test()] for the permutation test of these indices.
#' @examples
#' comm <- rbind(dry1 = c(a = 5, b = 3, c = 0, d = 1),
#'               dry2 = c(a = 4, b = 4, c = 1, d = 0),
#'               wet1 = c(a = 0, b = 2, c = 6, d = 4),
#'               wet2 = c(a = 1, b = 0, c = 5, d = 5))
#' d <- matrix(c(0, 1, 4, 4,
#'               1, 0, 4, 4,
#'               4, 4, 0, 2,
#'               4, 4, 2, 0), 4, dimnames = list(letters[1:4], letters[1:4]))
#' res <- partition_diversity(comm, d, abundance = "counts",
#'                            groups = c("dry", "dry", "wet", "wet"))
#' res$groups
#' res$groups$by_group
#' as.data.frame(res$groups)
#' @name phylopart_groups
NULL

#' @param groups Optional: the group of every plot (habitat, region,
#'   treatment), a factor or a character, numeric or logical vector, without
#'   missing values (unused levels are dropped). Named values are matched to
#'   the plots by name: a name that is no plot of `comm`, a plot without a
#'   value and a name given twice stop with an error of class
#'   `phylopart_error_input` listing them. Values without names are taken in
#'   the order of the rows of `comm`. The result then holds, in
#'   `groups`, the indices over the pairs of plots of the same group, over
#'   the pairs of different groups and among the groups pooled (see
#'   [phylopart_groups]); needs the double engine. On several trees, each
#'   tree's partition holds its groups, stacked in the result's `groups`
#'   (see [phylopart_trees]).
#' @rdname partition_diversity
#' @name partition_diversity
NULL

# The plot-level result with its groups; the result as it was without.
with_groups <- function(result, survey, groups) {
  if (is.null(groups)) return(result)
  if (survey$engine != "double") {
    stop_arg("groups", "needs the within-plot and between-plots terms of the double engine: ",
             "use engine = \"double\".")
  }
  groups <- check_groups(groups, survey$plots)
  result$groups <- group_partition(result, survey, groups)
  class(result) <- c("phylopart_grouped", class(result))
  result
}

# One value per plot, matched by name when the values are named (see
# match_plot_names()), else taken in the order of the rows of `comm`; a
# factor without its unused levels.
check_groups <- function(groups, plots, arg = "groups") {
  if (is.data.frame(groups)) {
    if (ncol(groups) != 1L) stop_arg(arg, "must be a vector or factor, or a data frame of one column, not of ", ncol(groups), ".")
    groups <- stats::setNames(groups[[1L]], if (.row_names_info(groups) > 0L) rownames(groups))
  }
  if (!is.atomic(groups) || is.null(groups) || is.matrix(groups) || !(is.factor(groups) || is.character(groups) ||
                                                   is.numeric(groups) || is.logical(groups))) {
    stop_arg(arg, "must be a factor (or a character, numeric or logical vector) with one value per plot, not ",
             describe_value(groups), ".")
  }
  keys <- names(groups)
  if (!is.null(keys)) {
    groups <- groups[match_plot_names(keys, plots, arg, "Named groups", paste0("unname(", arg, ")"))]
  } else if (length(groups) != length(plots)) {
    stop_arg(arg, sprintf("must have one value per plot (%d), not %d.", length(plots), length(groups)))
  }
  if (anyNA(groups)) {
    stop_arg(arg, "has missing values (NA) for plots ", format_items(plots[is.na(groups)]), ".")
  }
  groups <- droplevels(as.factor(groups))
  names(groups) <- plots
  groups
}

# Groups that a test can compare: two groups at least, and a pair of plots
# within one of them, without which the within-group indices have no value.
refuse_untestable_groups <- function(groups, arg = "groups") {
  if (nlevels(groups) < 2L) stop_arg(arg, "must hold at least two groups to be tested.")
  if (max(table(groups)) < 2L) {
    stop_arg(arg, "must put two plots or more in one group at least: with each plot in a group of its own, ",
             "no pair of plots lies within a group and the within-group indices have no value to test.")
  }
  groups
}

group_levels <- c("same group", "different groups", "among groups")

# The indices over the pairs of the same group and of different groups, for
# a group code (1..G) of every plot, from a run that kept its pairs' terms
# (see set_indices()); `pairs` are the plots of each pair (pair_plots()).
pair_set_indices <- function(result, code, pairs = pair_plots(length(code))) {
  same <- code[pairs$first] == code[pairs$second]
  set_indices(result, ifelse(same, 1L, 2L), 2L)
}

group_partition <- function(result, survey, groups) {
  code <- as.integer(groups)
  n_groups <- nlevels(groups)
  plots <- pair_plots(length(code))
  pairs <- pair_set_indices(result, code, plots)
  same <- code[plots$first] == code[plots$second]
  own <- set_indices(result, ifelse(same, code[plots$first], NA_integer_), n_groups)
  pooled <- if (n_groups > 1L) {
    pooled_survey <- survey_pooled(survey, groups)
    new_phylopart(run_partition(pooled_survey, pairs = TRUE), pooled_survey, NULL)
  }
  among <- if (is.null(pooled)) rep(NA_real_, 4) else pooled$global
  among_pairs <- if (is.null(pooled)) rep(0, 4) else pooled$n_pairs
  table <- function(values, last) {
    data.frame(level = group_levels, rbind(values, last), row.names = NULL, stringsAsFactors = FALSE,
               check.names = FALSE)
  }
  totals <- table_totals(survey$comm)
  weight <- if (survey$abundance == "presence") NA_real_ else totals / tapply(totals, groups, sum)[code]
  structure(list(
    indices = table(pairs$indices, among),
    n_pairs = table(pairs$n_pairs, among_pairs),
    by_group = data.frame(group = levels(groups), plots = as.vector(tabulate(code, n_groups)),
                          own$indices, row.names = NULL, stringsAsFactors = FALSE),
    pooled = pooled,
    plots = data.frame(plot = survey$plots, group = groups, weight = unname(weight),
                       row.names = NULL, stringsAsFactors = FALSE),
    abundance = survey$abundance),
    class = "phylopart_groups")
}

#' @rdname phylopart_groups
#' @export
print.phylopart_groups <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  sizes <- table(x$plots$group)
  cat(sprintf("Differentiation of %s in %s (%s)\n", count_of(nrow(x$plots), "plot"),
              count_of(length(sizes), "group"),
              paste(sprintf("%s %d", names(sizes), as.vector(sizes)), collapse = ", ")))
  table <- as.matrix(x$indices[names(index_terms)])
  rownames(table) <- x$indices$level
  print_numbers(table, digits)
  counts <- as.matrix(x$n_pairs[names(index_terms)])
  cat(sprintf("(pairs of plots: %s of the same group, %s of different groups; pairs of groups: %s)\n",
              pair_counts(counts[1L, ]), pair_counts(counts[2L, ]), pair_counts(counts[3L, ])))
  cat(if (x$abundance == "presence") {
    "Among groups: the species present in any plot of a group.\n"
  } else {
    "Among groups: each group's plots pooled, each plot weighing as its total.\n"
  })
  invisible(x)
}

# "12" when every index uses as many pairs, else "Ist 12, Pst 12, Bst 10, PIst 10".
pair_counts <- function(counts) {
  if (length(unique(counts)) == 1L) return(format(counts[[1L]]))
  paste(names(counts), counts, collapse = ", ")
}

#' @rdname phylopart_groups
#' @export
print.phylopart_grouped <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  cat("\n")
  print(x$groups, digits = digits)
  invisible(x)
}

#' @rdname phylopart_groups
#' @export
as.data.frame.phylopart_groups <- function(x, row.names = NULL, optional = FALSE, ...) {
  counts <- x$n_pairs[names(index_terms)]
  names(counts) <- paste0("n_pairs_", names(counts))
  data.frame(x$indices, counts, row.names = row.names, stringsAsFactors = FALSE)
}

#' @rdname phylopart_groups
#' @exportS3Method generics::tidy
tidy.phylopart_groups <- function(x, ...) {
  indices <- names(index_terms)
  levels <- x$indices$level
  as_tidy_table(data.frame(
    level = rep(levels, each = length(indices)),
    index = rep(indices, times = length(levels)),
    estimate = as.vector(t(as.matrix(x$indices[indices]))),
    n_pairs = as.integer(as.vector(t(as.matrix(x$n_pairs[indices])))),
    stringsAsFactors = FALSE))
}

#' Permutation test of the differentiation among groups of plots
#'
#' Tests whether plots of different groups differ more (or less) than plots
#' of the same group, and the groups pooled more (or less) than at random:
#' the plots are permuted among the groups, each plot keeping its
#' composition and each group its number of plots, and the indices of
#' [partition_diversity()] with `groups` (see [phylopart_groups]) are
#' computed on every permutation. The pairwise terms of the plots do not
#' change, so a permutation costs sums over the pairs of plots and one run of
#' the engine on the pooled groups.
#'
#' The permutations run as the replicates of [partition_test()] do: in
#' blocks, each from a random-number stream of its own, on the workers of the
#' user's [future::plan()], so that [set.seed()] gives the same result on any
#' plan; with a progress bar where progressr shows one. The p-value of each
#' index is (the number of null values as extreme as the observed one or
#' more, + 1) / (`n_null` + 1), ties and alternatives as in
#' [partition_test()]. A
#' permutation that leaves undefined an index the observed groups define is
#' drawn again (see partition_test()'s Undefined replicates).
#'
#' Where the distinct arrangements of the plots among the groups are no more
#' than `reps` (groups of a handful of plots: 6 plots in 3 + 3 have 20), each
#' is taken once instead, and the p-value is exact: the share of the
#' arrangements, the observed one among them, as extreme as the observed
#' one. A message says when no p-value can then reach 0.05 whatever the
#' data (4 plots in 2 + 2: the smallest is 1/3 one-sided). Under the null
#' hypothesis of no difference among groups, the same-group index is as
#' large as the different-groups index; with `"greater"`, a small p-value
#' for `"different groups"` and `"among groups"` says that the groups
#' differ, and with `"less"` for `"same group"` that plots are more alike
#' within groups than at random. The global indices do not change under the
#' permutation.
#'
#' With several trees (a `"multiPhylo"` object) for `dist`, the test runs on
#' each tree, every tree with the same permutations, and gives one result
#' per tree (see [phylopart_per_tree]).
#'
#' @inheritParams partition_diversity
#' @param groups A factor (or character, numeric or logical vector) giving
#'   the group of every plot: named by the plots (matched by name, every
#'   plot needing one), or unnamed in the order of the rows of `comm`; no
#'   missing values; unused levels are dropped.
#' @param reps The number of permutations, a positive whole number.
#' @param strata Optional: a stratum of every plot (blocks, sites, years), as
#'   `groups` is given: the plots are then permuted among the groups only
#'   within each stratum.
#' @param p_adjust The adjustment of the p-values over the twelve tests, a
#'   method of [stats::p.adjust()] (`"holm"` by default) or `"none"`.
#' @param alternative The departure tested: `"greater"`, an observed index
#'   larger than under permutation; `"less"`, smaller; `"two.sided"`,
#'   either (the default).
#' @param x A `"phylopart_group_test"` object.
#' @param row.names,optional As for [as.data.frame()]; `optional` is not
#'   used.
#' @param digits Significant digits to print.
#' @param ... Not used by `print()`, `as.data.frame()` and `tidy()`; for
#'   `plot()`, further arguments to [graphics::hist()].
#' @return An object of class `"phylopart_group_test"`, a list with
#'   \describe{
#'     \item{`observed`}{the partition with its groups (see
#'       [phylopart_groups]);}
#'     \item{`null_values`}{a `reps` x 12 matrix (NA rows for permutations
#'       left out; with `exact`, one row per arrangement) of the indices under
#'       permutation, columns `Ist_same`, ..., `PIst_among` (index, then
#'       level: same group, different groups, among groups);}
#'     \item{`summary`}{a data frame with one row per level and index:
#'       `level`, `index`, `observed`, `null_mean`, `null_sd`, `ses`,
#'       `p_value`, `n_null` and `p_adjusted`;}
#'     \item{`exact`}{whether every distinct arrangement was taken once;}
#'     \item{`dropped`, `redrawn`}{as in [partition_test()];}
#'     \item{`reps`, `alternative`, `strata`, `p_adjust`, `null`,
#'       `description`, `call`}{the settings.}
#'   }
#'   `as.data.frame()` gives `summary`; `tidy()` the same rows with broom's
#'   column names (`estimate`, `statistic`, `p.value`); `plot()` the null
#'   distributions with the observed values, one panel per level and index
#'   (a labelled empty panel for an index whose null values do not vary).
#' @seealso [phylopart_groups]; [partition_test()] for the species null
#'   models.
#' @examples
#' data("meadow", package = "phylopart")
#' # The wet and the dry half of the moisture gradient.
#' half <- ifelse(meadow$moisture > stats::median(meadow$moisture), "wet", "dry")
#' set.seed(1)
#' test <- group_test(meadow$comm, meadow$tree, groups = half, abundance = "counts",
#'                    reps = 99, alternative = "greater")
#' test
#' plot(test)
#' @export
group_test <- function(comm, dist, groups, abundance = c("abundance", "counts", "presence"),
                       reps = 999, alternative = c("two.sided", "greater", "less"), threads = NULL,
                       missing = c("stop", "drop"), strata = NULL, p_adjust = "holm") {
  call <- match.call()
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  alternative <- check_choice(alternative, c("two.sided", "greater", "less"), "alternative")
  missing <- check_choice(missing, c("stop", "drop"), "missing")
  reps <- check_reps(reps)
  p_adjust <- check_p_adjust(p_adjust)
  if (base::missing(groups)) stop_arg("groups", "is missing: give the group of every plot.")
  dist <- as_tree_input(dist, "dist")
  if (inherits(dist, "multiPhylo")) {
    surveys <- tree_surveys(comm, dist, abundance, NULL, "double", threads, missing)
    return(on_each_tree(dist, "Permutation tests of the groups", call, function(i) {
      survey_group_test(surveys[[i]], groups, reps, alternative, strata, p_adjust, call)
    }))
  }
  survey_group_test(new_survey(comm, dist, abundance, NULL, "double", threads, missing), groups, reps,
                    alternative, strata, p_adjust, call)
}

# The test of group_test() on one survey.
survey_group_test <- function(survey, groups, reps, alternative, strata, p_adjust, call) {
  result <- run_partition(survey, pairs = TRUE)
  warn_undefined(result$n_pairs, result$within, survey$plots)
  observed <- with_groups(new_phylopart(result, survey, call), survey, groups)
  groups <- refuse_untestable_groups(observed$groups$plots$group)
  if (!is.null(strata)) strata <- check_groups(strata, survey$plots, "strata")
  model <- groups_null(groups, strata)
  values <- observed_group_values(observed$groups)
  replicates <- run_null(model, reps, 1L, group_statistic(observed, survey, values), names(values))
  if (replicates$dropped > 0L && !replicates$exact) warn_dropped(model, replicates$dropped, reps)
  summary <- group_summary(observed$groups, replicates$values, alternative, replicates$exact)
  summary$p_adjusted <- stats::p.adjust(summary$p_value, p_adjust)
  if (replicates$exact) {
    note_unreachable(replicates$values, values, alternative, model$count, p_adjust, rep("groups", length(values)))
  } else {
    note_too_few_reps(reps, alternative, p_adjust, list(groups = summary["p_value"]))
  }
  structure(list(observed = observed, null_values = replicates$values, summary = summary,
                 reps = reps, exact = replicates$exact, null = model$name,
                 description = model$description, strata = strata, alternative = alternative,
                 p_adjust = p_adjust, dropped = replicates$dropped, redrawn = replicates$redrawn,
                 call = call),
            class = "phylopart_group_test")
}

# The plots permuted among the groups, within each stratum when given.
groups_null <- function(groups, strata = NULL) {
  permutation_null("groups", if (is.null(strata)) "plots permuted among the groups" else
                     "plots permuted among the groups within each stratum",
                   groups, strata, keeps = "each plot's composition and each group's number of plots")
}

# The indices of the levels, index by index, as one named vector.
group_vector <- function(pairs, among) {
  values <- rbind(pairs, among)
  stats::setNames(as.vector(values),
                  paste(rep(colnames(pairs), each = 3L), c("same", "different", "among"), sep = "_"))
}

# The twelve group indices of one run of the engine (with its pairs) on the
# inputs `survey`, for `groups` a factor over the plots: what a replicate
# of a species null model gives, the observed values for the observed
# inputs.
group_values <- function(result, survey, groups) {
  pairs <- pair_set_indices(result, as.integer(groups))$indices
  among <- if (nlevels(groups) > 1L) run_partition(survey_pooled(survey, groups))$global else rep(NA_real_, 4)
  group_vector(pairs, among)
}

# The twelve indices of the observed groups, named as the null values.
observed_group_values <- function(groups) {
  group_vector(as.matrix(groups$indices[1:2, names(index_terms)]), unlist(groups$indices[3L, names(index_terms)]))
}

# The statistic of group_test() for the null driver: the twelve indices of a
# permutation of the plots among the groups of a grouped result. The pairs'
# terms do not change, so a permutation costs sums over them and one run of
# the engine on the pooled groups. `survey` must be the inputs of
# `observed` (its table for the pooled groups). A permutation counts when it
# defines every index the observed groups define.
group_statistic <- function(observed, survey, values) {
  terms <- observed[c("within", "between")]
  groups <- observed$groups$plots$group
  plots <- pair_plots(length(groups))
  required <- is.finite(values)
  force(survey)  # taken now: its promise would carry the caller's frame to the workers
  function() {
    survey <- survey_threads(survey)
    function(order) {
      shuffled <- groups[order]
      pairs <- pair_set_indices(terms, as.integer(shuffled), plots)$indices
      among <- run_partition(survey_pooled(survey, shuffled))$global
      kept <- group_vector(pairs, among)
      list(defined = all(is.finite(kept[required])), kept = kept, summarised = NULL)
    }
  }
}

# One row per level and index: the observed value against its null values.
group_summary <- function(groups, null_values, alternative, exact = FALSE) {
  observed <- observed_group_values(groups)
  rows <- lapply(names(observed), function(k) test_index(observed[[k]], null_values[, k], alternative, exact))
  table <- data.frame(level = rep(group_levels, times = 4L),
                      index = rep(names(index_terms), each = 3L),
                      do.call(rbind, rows), stringsAsFactors = FALSE)
  table$n_null <- as.integer(table$n_null)
  table <- table[order(match(table$level, group_levels)), , drop = FALSE]
  rownames(table) <- NULL
  table
}

#' @rdname group_test
#' @export
print.phylopart_group_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  groups <- x$observed$groups
  sizes <- table(groups$plots$group)
  cat(sprintf("Permutation test of %s among %s (%s), values read as %s\n",
              count_of(nrow(groups$plots), "plot"), count_of(length(sizes), "group"),
              paste(sprintf("%s %d", names(sizes), as.vector(sizes)), collapse = ", "),
              x$observed$abundance))
  cat(sprintf("%s, alternative: %s\n\n", group_test_runs(x), x$alternative))
  print_numbers(x$summary, digits, row.names = FALSE)
  invisible(x)
}

# What the null values of a group test are, for its print and its plot.
group_test_runs <- function(x) {
  strata <- if (!is.null(x$strata)) sprintf(" within %s", count_of(nlevels(x$strata), "stratum", "strata")) else ""
  if (x$exact) {
    sprintf("All %s of the plots among the groups%s, each once (exact p-values)",
            count_of(nrow(x$null_values) + x$dropped, "arrangement"), strata)
  } else {
    sprintf("%s of the plots among the groups%s", count_of(x$reps, "permutation"), strata)
  }
}

#' @rdname group_test
#' @export
as.data.frame.phylopart_group_test <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(x$summary, row.names = row.names, stringsAsFactors = FALSE)
}

#' @rdname group_test
#' @exportS3Method generics::tidy
tidy.phylopart_group_test <- function(x, ...) {
  s <- x$summary
  as_tidy_table(data.frame(level = s$level, index = s$index, estimate = s$observed,
                           null_mean = s$null_mean, null_sd = s$null_sd, statistic = s$ses,
                           p.value = s$p_value, n_null = s$n_null,
                           method = "permutation of plots among groups",
                           alternative = x$alternative, stringsAsFactors = FALSE))
}

#' @rdname group_test
#' @export
plot.phylopart_group_test <- function(x, ...) {
  # One row per level, named in the left margin, so that the titles hold
  # only the index and its p-value and fit a quarter of the width.
  old <- graphics::par(mfrow = c(3L, 4L), mar = c(4, 4, 3, 1), oma = c(0, 2, 2, 0))
  on.exit(graphics::par(old))
  for (row in seq_len(nrow(x$summary))) {
    level <- x$summary$level[row]
    index <- x$summary$index[row]
    key <- paste(index, c("same", "different", "among")[match(level, group_levels)], sep = "_")
    p_value <- x$summary$p_value[row]
    # As in the plot of partition_test(): an index that no permutation
    # changes is said to be untested, not drawn as a bar of rounding.
    if (is.na(p_value) && any(is.finite(x$null_values[, key]))) {
      empty_null_panel(index, c("not tested:", "its null values", "do not vary",
                                sprintf("observed: %s", format_numbers(x$summary$observed[row], 3L, zero = TRUE))))
      next
    }
    main <- sprintf("%s (p = %s)", index, format(p_value, digits = 2L))
    draw_null_histogram(x$null_values[, key], x$summary$observed[row], main = main,
                        xlab = "null values", ...)
  }
  graphics::mtext(group_levels, side = 2L, outer = TRUE, at = c(5, 3, 1) / 6, line = 0.5)
  graphics::mtext(sprintf("%s; red line: observed value", group_test_runs(x)), outer = TRUE, line = 0.5)
  invisible(x)
}
