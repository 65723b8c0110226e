#' Differentiation of plots within each clade of a phylogeny
#'
#' Tells in which clades the plots differ: for every internal node of the
#' tree, how unevenly the plots that hold the clade share its child clades.
#' A node where each plot holds mostly one of the child clades (the plots
#' split along that node) has a high Ist; a node whose child clades are
#' mixed in every plot has an Ist near 0.
#'
#' The tree is first pruned to the species of `comm` ([ape::keep.tip()]),
#' and every internal edge of length 0 (at most 1e-8 of the tree's height)
#' is collapsed into its parent ([ape::di2multi()]), with a message saying
#' how many nodes were merged: a tree from [stats::hclust()] or from a
#' taxonomy resolves each polytomy into binary nodes joined by such edges,
#' which are not clades of their own. Nodes are those of the tree so
#' collapsed, each a distinct clade. For a node, the table of its child
#' clades has one column per child clade, holding the values of its species
#' summed in each plot (under `"presence"`, a child clade is present in a
#' plot where any of its species is). Its Ist is the global Ist of
#' [partition_diversity()] (species identity, with the child clades in place
#' of species) over the plots that hold the clade: within a plot, the chance
#' that two individuals belong to different child clades (without
#' replacement under `"counts"`), between two plots the same chance with one
#' individual from each. Under `"counts"`, a plot with a single individual of
#' the clade has no within-plot term; its pairs are left out, as in
#' [partition_diversity()].
#'
#' @section Tips null model:
#' With `reps > 0`, the species are shuffled across the tips of the pruned
#' tree (the table keeps its values; the tree its shape), `reps` times, and
#' every node's Ist is computed on the same shuffles. A node whose observed
#' Ist is far above its null values separates the plots more than its
#' number of species alone would. The shuffles run as the replicates of
#' [partition_test()] do (blocks with random-number streams of their own on
#' the workers of the user's [future::plan()], so that [set.seed()] gives the
#' same result on any plan; progress; see its Random numbers and
#' reproducibility). Where the distinct shuffles (n! for n species) are no
#' more than `reps` (6 species or fewer at `reps = 999`), each is taken once
#' and the p-values are exact. A shuffle counts for a node when it defines the node's Ist (it
#' leaves the clade in two plots or more, not all of one and the same child
#' clade): `n_null` counts the shuffles that do, and a warning of class
#' `phylopart_null_dropped` names the nodes that no shuffle defines. The
#' p-value is (number of null values as extreme as the observed one or
#' more + 1) / (`n_null` + 1): for `"greater"` those at least as large, for
#' `"less"` those at most as large, for `"two.sided"` twice the smaller of
#' the two, at most 1. Null values within 1e-6 (relative to the observed
#' value, absolute below 1) of the observed one count as ties, and a node
#' whose null values do not vary has no effect size and no p-value. This is
#' the rule of [partition_test()].
#'
#' A tree has many nodes, each tested: the p-values are adjusted for
#' multiple tests over the nodes (`p_adjust`, Holm's method by default), and
#' [plot.phylopart_nodes()] marks the nodes by the adjusted p-values. With
#' few shuffles no adjusted p-value can be small: a message then gives the
#' number of shuffles that a single departure would need.
#'
#' @inheritParams partition_diversity
#' @param phy A rooted phylogeny (a `"phylo"` object from ape, with edge
#'   lengths) holding the species of `comm` as tips, matched by name as the
#'   species of `dist` are in [partition_diversity()]; tips of other species
#'   are dropped. Needs the ape package. Several trees (a `"multiPhylo"`
#'   object) give one result per tree, each tree's shuffles drawn from the
#'   same state of the random numbers (see [phylopart_per_tree]).
#' @param missing What to do with species of `comm` that `phy` lacks:
#'   `"stop"` (the default) stops with an error listing them; `"drop"` leaves
#'   them out, with a warning listing them.
#' @param null The null model of the test: `"tips"` (see Tips null model).
#' @param reps The number of shuffles of the tips: 0 (the default) for no
#'   test, or a positive whole number.
#' @param alternative The departure tested: `"greater"` (the plots differ more
#'   in the node's child clades than at random), `"less"` or `"two.sided"`
#'   (either, the default).
#' @param p_adjust The adjustment of the p-values for multiple tests over
#'   the nodes: a method of [stats::p.adjust()] (`"holm"`, the default,
#'   `"BH"` for the false discovery rate, ...) or `"none"`.
#' @param threads The number of threads of the double engine, as in
#'   [partition_diversity()]; results do not depend on it. Each node's Ist
#'   takes a single pass over the plots, which one thread runs fastest (100
#'   000 plots in about 30 ms), so the nodes are computed on one thread
#'   whatever the number given.
#' @return An object of class `"phylopart_nodes"`, a data frame with one row
#'   per internal node of the pruned tree and the columns
#'   \describe{
#'     \item{`node`}{the node's number in the pruned tree (as in
#'       [ape::nodelabels()]);}
#'     \item{`label`}{its node label, NA when the tree has none;}
#'     \item{`name`}{its label, or else the first and last of its tips as the
#'       tree is drawn, as `"first:last"`;}
#'     \item{`tips`}{the number of tips (species) under it;}
#'     \item{`plots`}{the number of plots that hold the clade (a positive value
#'       for one of its species);}
#'     \item{`Ist`}{the differentiation of those plots in the child clades of
#'       the node; NA where fewer than two plots hold the clade or where it is
#'       not defined (every plot holding one and the same child clade);}
#'   }
#'   and with `reps > 0`
#'   \describe{
#'     \item{`null_mean`, `null_sd`}{the mean and standard deviation of the
#'       node's Ist over the shuffles;}
#'     \item{`ses`}{the standardized effect size (`Ist` - `null_mean`) /
#'       `null_sd`, NA when the null values do not vary;}
#'     \item{`p_value`}{the p-value for `alternative` (see Tips null model);}
#'     \item{`p_adjusted`}{the p-value adjusted for the tests of all nodes
#'       (`p_adjust`);}
#'     \item{`n_null`}{the number of shuffles in which the node's Ist is
#'       defined.}
#'   }
#'   A node whose own Ist is NA has no test: its null columns are NA (and
#'   `n_null` 0), and it is left out of the adjustment.
#'   The pruned, collapsed tree is kept as the attribute `"tree"`
#'   (`attr(x, "tree")`), the number of nodes merged as `"merged"`,
#'   along with the settings `abundance`, `null`, `reps` and `alternative`
#'   as attributes of those names. [plot()] draws the tree with the nodes
#'   marked (see [plot.phylopart_nodes()]).
#' @seealso [partition_diversity()] for the indices among plots over the whole
#'   tree, [partition_test()] for their tests.
#' @examples
#' data("meadow", package = "phylopart")
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   set.seed(1)
#'   nodes <- partition_nodes(meadow$comm, meadow$tree, abundance = "counts",
#'                            reps = 99, threads = 1)
#'   # Inside a block only the last value prints: print() shows the others.
#'   print(nodes, n = 5)
#'   plot(nodes)
#' }
#' @export
partition_nodes <- function(comm, phy, abundance = c("abundance", "counts", "presence"),
                            null = "tips", reps = 0,
                            alternative = c("two.sided", "greater", "less"), p_adjust = "holm",
                            threads = NULL, missing = c("stop", "drop")) {
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  null <- check_choice(null, "tips", "null")
  alternative <- check_choice(alternative, c("two.sided", "greater", "less"), "alternative")
  reps <- check_shuffles(reps)
  p_adjust <- check_p_adjust(p_adjust)
  threads <- check_threads(threads)
  missing <- check_choice(missing, c("stop", "drop"), "missing")
  table <- check_comm(comm, abundance)
  phy <- as_tree_input(phy, "phy")
  if (inherits(phy, "multiPhylo")) {
    return(on_each_tree(phy, "Differentiation in the child clades", match.call(), function(i) {
      partition_nodes(comm, phy[[i]], abundance, null, reps, alternative, p_adjust, threads, missing)
    }, arg = "phy"))
  }
  check_phylo(phy)
  require_ape("phy", "")
  tips <- phy$tip.label[match_species(colnames(table), phy$tip.label, "phy", missing, rownames(table),
                                      totals = species_totals(table, abundance), abundance = abundance)]
  if (anyNA(tips)) {
    table <- table[, !is.na(tips), drop = FALSE]
    tips <- tips[!is.na(tips)]
    check_plots(table, abundance, "comm", " once the species missing from `phy` are left out")
  } else {
    check_plots(table, abundance, "comm")
  }
  if (length(tips) < 2L) stop_arg("comm", "must hold at least two species of `phy` for the tree to have clades.")
  tree <- distinct_clades(prune_to(phy, tips, "phy"))
  merged <- attr(tree, "merged")
  attr(tree, "merged") <- NULL
  clades <- clade_structure(tree)
  # Plots by tips, so that a shuffle of the species across the tips is a
  # shuffle of the columns.
  by_tip <- table[, match(tree$tip.label, tips), drop = FALSE]
  # The sums of every clade in every plot, and a shuffled copy of the table.
  check_memory(8 * nrow(by_tip) * (2 * ncol(by_tip) + length(clades$nodes)), "comm",
               "the sums of every clade in every plot", "Give fewer plots, or a tree of fewer species.")
  by_tip <- dense_table(by_tip, "comm", "the sums of the clades, which partition_nodes() forms for every plot",
                        copies = 2)
  groups <- clade_surveys(by_tip, clades, abundance)
  observed <- node_ist(by_tip, clades, abundance, groups)
  result <- data.frame(node = clades$nodes, label = clades$labels,
                       name = node_names(tree, clades), tips = clades$tips,
                       plots = observed$plots, Ist = observed$Ist)
  if (reps > 0L) {
    tested <- node_null(observed$Ist, by_tip, clades, abundance, groups, reps, alternative)
    exact <- attr(tested, "exact")
    tested <- undefined_nodes(tested, observed$Ist)
    tested$p_adjusted <- stats::p.adjust(tested$p_value, p_adjust)
    result <- cbind(result, tested[names(tested) != "observed"])
    if (!is.null(exact)) {
      note_unreachable(exact, observed$Ist, alternative, nrow(exact), p_adjust, rep("nodes", ncol(exact)))
    } else {
      note_too_few_reps(reps, alternative, p_adjust, list(nodes = tested))
    }
  }
  structure(result, class = c("phylopart_nodes", "data.frame"), tree = tree,
            exact = reps > 0L && !is.null(exact),
            abundance = abundance, null = null, reps = reps, alternative = alternative,
            p_adjust = p_adjust, merged = merged)
}

# Internal edges at most this share of the tree's height long join one
# clade: those that hclust() and taxonomies leave where a polytomy was
# resolved into binary nodes, and their rounding.
clade_tolerance <- 1e-8

# The tree with every internal edge of length at most clade_tolerance times
# its height collapsed into its parent, so that each node is a distinct
# clade; how many nodes were merged is said, and kept as the attribute
# "merged".
distinct_clades <- function(tree) {
  internal <- tree$edge[, 2L] > length(tree$tip.label)
  height <- max(ape::node.depth.edgelength(tree))
  short <- internal & tree$edge.length <= clade_tolerance * height
  merged <- sum(short)
  if (merged > 0L) {
    nodes <- tree$Nnode
    # di2multi() collapses the edges strictly shorter than its tolerance.
    tree <- ape::di2multi(tree, tol = max(clade_tolerance * height * (1 + 1e-12), .Machine$double.xmin))
    merged <- nodes - tree$Nnode
    message(structure(class = c("phylopart_nodes_merged", "message", "condition"), list(
      message = sprintf(paste0("Merged %s into %s: %s of length 0 (at most %g of the tree's height) ",
                               "joined them, so they were one clade.\n"),
                        count_of(merged, "node"), if (merged > 1L) "their parents" else "its parent",
                        if (merged > 1L) "edges" else "an edge", clade_tolerance),
      call = NULL, merged = merged)))
  }
  attr(tree, "merged") <- merged
  tree
}

# Nodes whose own Ist is not defined have no test: their null columns are
# NA, and with an NA p-value they are left out of the adjustment.
undefined_nodes <- function(tested, observed) {
  undefined <- !is.finite(observed)
  tested[undefined, c("null_mean", "null_sd", "ses", "p_value")] <- NA_real_
  tested$n_null[undefined] <- 0
  tested
}

# The tips null model of every node's Ist, on the null driver: a shuffle of
# the species across the tips is an order of the columns of `by_tip`. Each
# node's null values are those of the shuffles that define its Ist; they go
# to a running summary, so memory does not grow with `reps`. With every
# shuffle taken once, the exact null values come back in the attribute
# "exact" (for the message on what p-values they allow).
node_null <- function(observed, by_tip, clades, abundance, groups, reps, alternative) {
  model <- permutation_null("tips", "species shuffled across the tips", seq_len(ncol(by_tip)),
                            keeps = "the whole table")
  running <- pair_summary(observed)
  keep_all <- !is.null(model$count) && model$count <= reps
  statistic <- function() function(order) {
    values <- node_ist(by_tip[, order, drop = FALSE], clades, abundance, groups)$Ist
    list(defined = TRUE, kept = if (keep_all) values else numeric(0), summarised = values)
  }
  columns <- if (keep_all) sprintf("node_%d", seq_along(observed)) else character(0)
  replicates <- run_null(model, reps, 1L, statistic, columns, running)
  tested <- running$finish(alternative, replicates$exact)
  running$close()
  missed <- is.finite(observed) & tested$n_null == 0
  if (any(missed)) {
    warning(structure(class = c("phylopart_null_dropped", "warning", "condition"), list(
      message = sprintf(paste0("No shuffle of the tips null model defines the Ist of %s: ",
                               "their tests have no null values (see `n_null`)."),
                        count_of(sum(missed), "node")),
      call = NULL, dropped = sum(missed))))
  }
  if (replicates$exact) attr(tested, "exact") <- replicates$values
  tested
}

check_shuffles <- function(reps) {
  if (!is.numeric(reps) || length(reps) != 1L || !is_whole(reps) || reps < 0 ||
      reps > .Machine$integer.max) {
    stop_arg("reps", "must be 0 (no test) or a positive whole number, not ", describe_value(reps), ".")
  }
  as.integer(reps)
}

# The edges in postorder (children before their parent), and for each
# internal node its children and its number of tips.
clade_structure <- function(tree) {
  n_tips <- length(tree$tip.label)
  nodes <- n_tips + seq_len(tree$Nnode)
  edge <- ape::reorder.phylo(tree, "postorder")$edge
  tips <- c(rep(1L, n_tips), integer(tree$Nnode))
  for (e in seq_len(nrow(edge))) tips[edge[e, 1L]] <- tips[edge[e, 1L]] + tips[edge[e, 2L]]
  labels <- if (is.null(tree$node.label)) NA_character_ else tree$node.label
  labels[!is.na(labels) & labels == ""] <- NA_character_
  list(nodes = nodes, postorder = edge, children = split(edge[, 2L], factor(edge[, 1L], nodes)),
       tips = tips[nodes], labels = rep_len(labels, length(nodes)))
}

# Each node's label, or else its first and last tip in the order in which
# ape draws the tips (that of a cladewise walk, where the tips of a clade
# come together).
node_names <- function(tree, clades) {
  n_tips <- length(tree$tip.label)
  walk <- ape::reorder.phylo(tree, "cladewise")$edge[, 2L]
  rank <- integer(n_tips)
  rank[walk[walk <= n_tips]] <- seq_len(n_tips)
  first <- c(rank, rep(n_tips + 1L, tree$Nnode))
  last <- c(rank, integer(tree$Nnode))
  edge <- clades$postorder
  for (e in seq_len(nrow(edge))) {
    first[edge[e, 1L]] <- min(first[edge[e, 1L]], first[edge[e, 2L]])
    last[edge[e, 1L]] <- max(last[edge[e, 1L]], last[edge[e, 2L]])
  }
  drawn <- tree$tip.label[order(rank)]
  spans <- paste0(drawn[first[clades$nodes]], ":", drawn[last[clades$nodes]])
  ifelse(is.na(clades$labels), spans, clades$labels)
}

# The values of every clade in every plot: plots by nodes (tips first), each
# node the sum of its children.
clade_sums <- function(by_tip, clades) {
  sums <- matrix(0, nrow(by_tip), ncol(by_tip) + length(clades$nodes))
  sums[, seq_len(ncol(by_tip))] <- by_tip
  edge <- clades$postorder
  for (e in seq_len(nrow(edge))) sums[, edge[e, 1L]] <- sums[, edge[e, 1L]] + sums[, edge[e, 2L]]
  sums
}

# Each node's number of plots and its Ist among them, in the child clades,
# each node's table in its survey of `groups` (clade_surveys()).
node_ist <- function(by_tip, clades, abundance, groups) {
  sums <- clade_sums(by_tip, clades)
  held <- sums[, clades$nodes, drop = FALSE] > 0
  plots <- colSums(held)
  Ist <- rep(NA_real_, length(clades$nodes))
  for (k in which(plots >= 2L)) {
    children <- sums[held[, k], clades$children[[k]], drop = FALSE]
    if (abundance == "presence") children[] <- as.double(children > 0)
    value <- clade_ist(survey_with_groups(groups[[k]], children))
    if (is.finite(value)) Ist[k] <- value
  }
  list(plots = as.integer(plots), Ist = Ist)
}

# A survey of groups for each node, its child clades, whose table each
# shuffle of the tips replaces (survey_with_groups()). The memory of the
# engine's run on a node's table is checked here once for all of them: no
# table has more plots or child clades than the widest.
clade_surveys <- function(by_tip, clades, abundance) {
  check_partition_memory(nrow(by_tip), max(lengths(clades$children)), 1L, FALSE, FALSE, FALSE)
  lapply(clades$children, function(children) survey_of_groups(matrix(0, 0L, length(children)), abundance))
}

# The global Ist of a node's table of child clades: the engine's run alone
# (a pass over the plots on one thread; its memory checked by
# clade_surveys()), since a test runs it for every node of every shuffle.
clade_ist <- function(survey) run_engine(survey, "ist_pst_only", threads = 1L)$global[["Ist"]]

#' @rdname partition_nodes
#' @param x A `"phylopart_nodes"` object.
#' @param digits Significant digits to print.
#' @param n The number of nodes to print.
#' @param ... Not used.
#' @export
print.phylopart_nodes <- function(x, digits = max(3L, getOption("digits") - 3L), n = 20L, ...) {
  tree <- attr(x, "tree")
  # A subset made with `[` keeps the class but not the settings.
  if (is.null(tree)) return(print(structure(x, class = "data.frame"), digits = digits))
  cat(sprintf("Differentiation of plots in the child clades of %d nodes (tree of %d tips; values read as %s)\n",
              nrow(x), length(tree$tip.label), attr(x, "abundance")))
  reps <- attr(x, "reps")
  if (reps > 0L) {
    runs <- if (isTRUE(attr(x, "exact"))) {
      sprintf("all %s, each once (exact p-values)", count_of(factorial(length(tree$tip.label)), "shuffle"))
    } else {
      count_of(reps, "replicate")
    }
    cat(sprintf("Null model \"tips\": species shuffled across the tips; %s, alternative: %s\n",
                runs, attr(x, "alternative")))
  }
  cat("\n")
  shown <- utils::head(structure(x, class = "data.frame"), n)
  print_numbers(shown[names(shown) != "label"], digits, row.names = FALSE)
  if (nrow(x) > n) cat(sprintf("... and %d more nodes\n", nrow(x) - n))
  invisible(x)
}

#' Draw the clades where plots differ
#'
#' Draws the pruned tree of a [partition_nodes()] result
#' ([ape::plot.phylo()]) and marks its internal nodes: the colour gives the
#' standardized effect size of the node's Ist (with `reps > 0`) or its Ist
#' (without), on a diverging scale symmetric about 0, red for plots more
#' differentiated in the node's child clades (than at random), blue for
#' less; the symbol gives the significance, a filled circle for a p-value
#' adjusted for the tests of all nodes (see [partition_nodes()]) at most
#' `alpha` and a ring otherwise (rings are drawn a shade darker, so that
#' those near 0 stay visible). Nodes whose value is NA are not marked. The
#' node labels that the tree has are written above the nodes, left of their
#' symbols. The tip labels are drawn at the size that fits one per tip, and
#' left out (with a note under the tree) when that size could not be read;
#' `show.tip.label = TRUE` draws them anyway, `cex` sets their size. The
#' node labels, stacked closer still, are written with the tip labels and
#' left out with them. The
#' legends stand in the right margin, which is widened to hold them; the
#' graphical parameters are restored when done.
#'
#' @param x A `"phylopart_nodes"` object, from [partition_nodes()].
#' @param ... Further arguments to [ape::plot.phylo()], such as `main`,
#'   `show.tip.label` or `cex` (the size of the tip labels).
#' @param col Colours, from the most negative to the most positive value.
#' @param alpha The significance level of the filled symbols.
#' @param node_size The size of the node symbols.
#' @param labels With `TRUE` (the default), write the node labels of the
#'   tree where the tip labels are drawn; `FALSE` leaves them out.
#' @return `x`, invisibly.
#' @seealso [partition_nodes()].
#' @examples
#' data("meadow", package = "phylopart")
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   nodes <- partition_nodes(meadow$comm, meadow$tree, threads = 1)
#'   print(nodes, n = 5)
#'   plot(nodes, main = "Ist of the child clades")
#' }
#' @export
plot.phylopart_nodes <- function(x, ..., col = grDevices::hcl.colors(21L, "Blue-Red 3"),
                                 alpha = 0.05, node_size = 1.5, labels = TRUE) {
  if (!requireNamespace("ape", quietly = TRUE)) {
    abort_arg(NULL, "Drawing the tree needs the ape package: install it with install.packages(\"ape\").",
              kind = "dependency")
  }
  if (!isTRUE(labels) && !isFALSE(labels)) stop_arg("labels", "must be TRUE or FALSE, not ", describe_value(labels), ".")
  tested <- !is.null(x$ses)
  value <- if (tested) x$ses else x$Ist
  breaks <- symmetric_breaks(value, length(col))
  marked <- is.finite(value)
  colour <- col[findInterval(value[marked], breaks, all.inside = TRUE)]
  p <- if (!is.null(x$p_adjusted)) x$p_adjusted else x$p_value
  significant <- if (tested) (p[marked] <= alpha) %in% TRUE else rep(TRUE, sum(marked))

  scale <- pretty(breaks, 5L)
  scale <- scale[scale >= min(breaks) & scale <= max(breaks)]
  legend_cex <- 0.85
  scale_legend <- list(title = if (tested) "effect size" else "Ist", legend = format(scale))
  significance_legend <- list(title = p_label(attr(x, "p_adjust")),
                              legend = paste(c("<=", ">"), format(alpha)))
  # The legends go in the right margin, as wide as their longest line (a
  # character about half as wide as high, a symbol and gaps about four
  # characters): ape sizes the tree to the plot region, which a split of
  # the device would not tell it.
  longest <- max(nchar(c(scale_legend$title, if (tested) significance_legend$title)),
                 nchar(c(scale_legend$legend, significance_legend$legend)) + 4L)
  margin <- 1 + longest * 0.55 * legend_cex * graphics::par("cin")[2L] / graphics::par("csi")
  tree <- attr(x, "tree")
  args <- utils::modifyList(list(x = tree), list(...))
  tip_size <- plot_label_size(length(tree$tip.label), graphics::par("din")[2L], graphics::par("cin")[2L])
  if (is.null(args$show.tip.label)) args$show.tip.label <- tip_size > 0
  named <- !is.na(x$label) & isTRUE(labels) & isTRUE(args$show.tip.label)
  # The root's label is written left of the root, in the left margin.
  root_label <- x$label[named & x$node == length(tree$tip.label) + 1L]
  left <- 1 + if (length(root_label)) nchar(root_label) * 0.55 * 0.75 * graphics::par("cin")[2L] / graphics::par("csi") else 0
  old <- graphics::par(mar = c(1.5, left, 3, margin))
  on.exit(graphics::par(old))
  if (isTRUE(args$show.tip.label) && is.null(args$cex) && tip_size > 0) args$cex <- tip_size * graphics::par("cex")
  do.call(ape::plot.phylo, args)
  if (!isTRUE(args$show.tip.label) && is.null(list(...)$show.tip.label)) {
    graphics::mtext(sprintf("%d tips: too many to label at this size (show.tip.label = TRUE draws them)",
                            length(tree$tip.label)), side = 1L, line = 0.3, cex = 0.8)
  }
  if (any(marked)) {
    ape::nodelabels(node = x$node[marked], pch = ifelse(significant, 21L, 1L), cex = node_size,
                    bg = colour, col = ifelse(significant, "black", ring_colour(colour)), lwd = 2,
                    frame = "none")
  }
  if (any(named)) {
    ape::nodelabels(text = x$label[named], node = x$node[named], frame = "none", adj = c(1.1, -0.6),
                    cex = 0.75 * graphics::par("cex"), xpd = NA)
  }
  right <- graphics::grconvertX(0.99, "ndc", "user")
  do.call(graphics::legend, c(scale_legend, list(
    x = right, y = graphics::grconvertY(0.95, "ndc", "user"), xjust = 1, yjust = 1, xpd = NA, bty = "n",
    cex = legend_cex, pch = 21L, pt.cex = node_size, pt.bg = col[findInterval(scale, breaks, all.inside = TRUE)])))
  if (tested) {
    do.call(graphics::legend, c(significance_legend, list(
      x = right, y = graphics::grconvertY(0.05, "ndc", "user"), xjust = 1, yjust = 0, xpd = NA, bty = "n",
      cex = legend_cex, pch = c(21L, 1L), pt.cex = node_size, pt.bg = grDevices::grey(0.5),
      col = c("black", ring_colour("white")), pt.lwd = 2)))
  }
  invisible(x)
}

# The colour of a ring: its fill colour mixed with dark grey, so that a
# ring of a value near 0 (white) shows on a white page.
ring_colour <- function(colour) {
  mixed <- 0.55 * grDevices::col2rgb(colour) + 0.45 * as.vector(grDevices::col2rgb("grey25"))
  grDevices::rgb(mixed[1L, ], mixed[2L, ], mixed[3L, ], maxColorValue = 255)
}
