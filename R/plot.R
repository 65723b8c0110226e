#' Heat map of a pairwise index among plots
#'
#' Draws one of the four pairwise indices of a [partition_diversity()] result
#' as a plot-by-plot heat map. By default the plots are ordered by an
#' average-linkage clustering ([stats::hclust()]) of that index, so that
#' groups of similar plots show as blocks along the diagonal; they can also
#' keep the order of the rows of `comm` or follow a gradient. Colours run
#' from blue (negative: the two plots are less different from each other
#' than within themselves) through white (0) to red (positive:
#' differentiated plots), symmetric about 0; pairs whose index is not a
#' finite number are drawn in grey (and placed as the most distant pairs in
#' the clustering). A colour legend stands on the right. When the plots are
#' too many for their names to be read at the size of the device, the names
#' are left out and a note under the map says so.
#'
#' The picture takes the whole device (it splits it with [graphics::layout()])
#' and restores the graphical parameters when done.
#'
#' @param x A `"phylopart"` object, from [partition_diversity()].
#' @param index The pairwise index to draw: `"Pst"` (the default), `"Ist"`,
#'   `"Bst"` or `"PIst"`.
#' @param order The order of the plots along both axes: `"cluster"` (the
#'   default, by clustering), `"input"` (the rows of `comm`), or a numeric
#'   vector with one finite value per plot, such as a gradient (altitude,
#'   moisture), the plots then sorted by it (ties keep the order of `comm`).
#'   A named vector is matched to the plots by name, an unnamed one is taken
#'   in the order of the rows of `comm`.
#' @param ... Further arguments to [graphics::image()] for the heat map, such
#'   as `main`.
#' @param col Colours, from the most negative to the most positive value.
#' @return Invisibly, the plot-by-plot matrix of the index in the order drawn
#'   (NA on the diagonal).
#' @seealso [plot.phylopart_test()].
#' @examples
#' data("meadow", package = "phylopart")
#' res <- partition_diversity(meadow$comm, meadow$tree, abundance = "counts")
#' plot(res)
#' plot(res, index = "Ist", main = "Species turnover among meadow plots")
#' # Plots along a gradient: here the first axis of their Pst.
#' plot(res, order = stats::cmdscale(res$pairwise$Pst, k = 1)[, 1])
#' @export
plot.phylopart <- function(x, index = c("Pst", "Ist", "Bst", "PIst"), order = "cluster", ...,
                           col = grDevices::hcl.colors(21L, "Blue-Red 3")) {
  index <- check_choice(index, c("Pst", "Ist", "Bst", "PIst"), "index")
  if (is.null(x$pairwise)) {
    stop_arg("x", "holds no pairwise indices to draw: it was computed with pairwise = FALSE.")
  }
  drawn <- draw_heat_map(as.matrix(x$pairwise[[index]]), order, legend_title = index, col = col,
                         main = sprintf("%s between plots", index), ...)
  invisible(drawn)
}

# The map of the effect sizes of one index between every two plots, from
# the rows of a pairwise test table (`plot1`, `plot2`, `index`, `ses`). The
# plots are taken in the order of their first appearance in `pairwise`;
# `order` is that of plot.phylopart().
draw_pair_map <- function(pairwise, index, order = "cluster", ...,
                          col = grDevices::hcl.colors(21L, "Blue-Red 3")) {
  rows <- pairwise[pairwise$index == index, , drop = FALSE]
  if (!nrow(rows)) stop_arg("index", "has no pairs of plots: \"", index, "\" is not among the indices tested.")
  plots <- unique(c(rows$plot1, rows$plot2))
  ses <- matrix(NA_real_, length(plots), length(plots), dimnames = list(plots, plots))
  first <- match(rows$plot1, plots)
  second <- match(rows$plot2, plots)
  ses[cbind(first, second)] <- rows$ses
  ses[cbind(second, first)] <- rows$ses
  draw_heat_map(ses, order, legend_title = "SES", col = col,
                main = sprintf("Effect size of %s between plots", index), ...)
}

# A plot-by-plot heat map of a symmetric matrix with plot names, in the
# order given, with its colour legend; returns the matrix as drawn.
draw_heat_map <- function(values, order, legend_title, col, ...) {
  drawn <- plot_order(order, values)
  values <- values[drawn, drawn, drop = FALSE]
  diag(values) <- NA
  plots <- rownames(values)
  n <- length(plots)
  breaks <- symmetric_breaks(values, length(col))

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:2, 1L), widths = c(5, 1))
  label_size <- plot_label_size(n, graphics::par("din")[2L], graphics::par("cin")[2L])
  labelled <- label_size > 0
  label_lines <- if (labelled) 1.5 + 0.6 * label_size * max(nchar(plots)) else 2
  graphics::par(mar = c(label_lines, label_lines, 3, 1))
  # Columns left to right and rows top to bottom in the same order, so the
  # diagonal runs from the top left corner.
  shown <- values[, rev(seq_len(n)), drop = FALSE]
  args <- utils::modifyList(
    list(x = seq_len(n), y = seq_len(n), z = shown, col = col, breaks = breaks,
         axes = FALSE, xlab = "", ylab = ""),
    list(...))
  do.call(graphics::image, args)
  diagonal <- outer(seq_len(n), seq_len(n), function(i, j) i + j == n + 1L)
  off_diagonal <- !is.finite(shown) & !diagonal
  if (any(off_diagonal)) {
    cells <- which(off_diagonal, arr.ind = TRUE)
    graphics::rect(cells[, 1L] - 0.5, cells[, 2L] - 0.5, cells[, 1L] + 0.5, cells[, 2L] + 0.5,
                   col = grDevices::grey(0.7), border = NA)
  }
  if (labelled) {
    graphics::axis(1L, at = seq_len(n), labels = plots, las = 2L, tick = FALSE,
                   cex.axis = label_size)
    graphics::axis(2L, at = seq_len(n), labels = rev(plots), las = 2L, tick = FALSE,
                   cex.axis = label_size)
  } else {
    graphics::mtext(sprintf("%d plots: too many to label at this size", n), side = 1L,
                    line = 0.5, cex = 0.8)
  }
  graphics::box()

  graphics::par(mar = c(label_lines, 1, 3, 3.5))
  mids <- (breaks[-1L] + breaks[-length(breaks)]) / 2
  graphics::image(1, mids, matrix(mids, 1L), col = col, breaks = breaks,
                  axes = FALSE, xlab = "", ylab = "", main = legend_title)
  graphics::axis(4L, las = 1L)
  graphics::box()
  values
}

# The size of the plot names along a side of `inches` that holds `n` of
# them, for characters `char_inches` high: the size that fits one per cell,
# or 0 below the size that can still be read.
plot_label_size <- function(n, inches, char_inches) {
  size <- min(1, (inches - 1.5) / n / char_inches)
  if (size >= 0.45) size else 0
}

# Breaks for `n` colours symmetric about 0, spanning the finite values.
symmetric_breaks <- function(values, n) {
  finite <- values[is.finite(values)]
  limit <- if (length(finite) && any(finite != 0)) max(abs(finite)) else 1
  seq(-limit, limit, length.out = n + 1L)
}

# The order of the plots (the rows of `values`) for `order`: "cluster",
# "input", or a gradient, one value per plot.
plot_order <- function(order, values) {
  plots <- rownames(values)
  if (is.character(order)) {
    order <- check_choice(order, c("cluster", "input"), "order")
    return(if (order == "cluster") cluster_order(values) else seq_along(plots))
  }
  if (!is.numeric(order) || length(order) != length(plots) || !all(is.finite(order))) {
    stop_arg("order", sprintf("must be \"cluster\", \"input\" or a numeric vector of %d finite values (one per plot), not ",
                              length(plots)), describe_value(order), ".")
  }
  if (!is.null(names(order))) {
    unknown <- setdiff(plots, names(order))
    if (length(unknown)) stop_arg("order", "has names that are not those of the plots; it lacks ",
                                  format_items(unknown), ".")
    order <- order[plots]
  }
  base::order(order)
}

# Average-linkage order of the plots; a pair without a finite index counts
# as the most distant pair.
cluster_order <- function(pairwise) {
  distances <- as.matrix(pairwise)
  finite <- is.finite(distances)
  if (nrow(distances) < 3L || !any(finite[lower.tri(distances)])) {
    return(seq_len(nrow(distances)))
  }
  distances[!finite] <- max(distances[finite])
  stats::hclust(stats::as.dist(distances), method = "average")$order
}

# How a legend names the p-values of a family of tests.
p_label <- function(p_adjust) {
  if (is.null(p_adjust) || p_adjust == "none") "p" else sprintf("adjusted p (%s)", p_adjust)
}

# The points of a curve a picture fills: under "adjusted" those whose
# adjusted p-value is at most `alpha`, under "envelope" those outside the
# global envelope `band` (columns `lower` and `upper`, one row per point).
marked_points <- function(mark, observed, p_adjusted, alpha, band) {
  if (mark == "adjusted") return((p_adjusted <= alpha) %in% TRUE)
  (observed < band$lower | observed > band$upper) %in% TRUE
}

mark_label <- function(mark, alpha, p_adjust) {
  if (mark == "adjusted") sprintf("%s <= %s", p_label(p_adjust), format(alpha)) else "outside the global envelope"
}

check_mark <- function(mark, envelope) {
  mark <- check_choice(mark, c("adjusted", "envelope"), "mark")
  if (mark == "envelope" && is.null(envelope)) {
    stop_arg("mark", "= \"envelope\" needs a result with a global envelope: the GET package installed and ",
             "reps of 19 or more.")
  }
  mark
}

# The global envelope of a curve as two thin lines, where they are finite
# (a one-sided envelope is open on one side).
draw_envelope <- function(x, band) {
  for (side in c("lower", "upper")) {
    y <- band[[side]]
    y[!is.finite(y)] <- NA
    graphics::lines(x, y, col = grDevices::grey(0.5))
  }
}

# The keys of a curve over its null values, as arguments of
# graphics::legend(): the observed curve, the points marked (`marked`, the
# words for them, or NULL without a test), the null mean and band, and the
# global envelope, and the global index as a line.
curve_legend <- function(marked, tested = !is.null(marked), enveloped = FALSE, global_index = FALSE) {
  keys <- list(
    list(legend = "observed", col = "red", lty = 1L, lwd = 2, pch = 1L, pt.cex = 1),
    if (tested) list(legend = marked, col = "red", lty = NA, lwd = NA, pch = 19L, pt.cex = 1),
    if (tested) list(legend = "null mean", col = grDevices::grey(0.3), lty = 2L, lwd = 1, pch = NA, pt.cex = 1),
    if (tested) list(legend = "central 95 % of null values", col = grDevices::grey(0.85), lty = NA, lwd = NA,
                     pch = 15L, pt.cex = 2),
    if (enveloped) list(legend = "global 95 % envelope", col = grDevices::grey(0.5), lty = 1L, lwd = 1, pch = NA,
                        pt.cex = 1),
    if (global_index) list(legend = "global index", col = grDevices::grey(0.4), lty = 3L, lwd = 1, pch = NA,
                           pt.cex = 1))
  keys <- Filter(Negate(is.null), keys)
  lapply(stats::setNames(names(keys[[1L]]), names(keys[[1L]])), function(key) unlist(lapply(keys, `[[`, key)))
}

# The observed depth profile of a test over the mean of its null values
# and their central 95 % band, from a table with `depth`, `observed`,
# `null_mean`, `lower`, `upper` and `p_adjusted`, and the global envelope
# `envelope` (`depth`, `lower`, `upper`) when there is one, its global
# p-value `global_p`; the depths that `mark` names are filled points.
draw_profile <- function(profile, ..., mark = "adjusted", alpha = 0.05, p_adjust = "none", envelope = NULL,
                         global_p = NULL) {
  finite <- function(x) x[is.finite(x)]
  band <- if (!is.null(envelope)) envelope[match(profile$depth, envelope$depth), c("lower", "upper")]
  ylim <- range(finite(c(profile$observed, profile$null_mean, profile$lower, profile$upper, unlist(band))), 0)
  legend_args <- profile_legend(alpha, p_adjust, global_p, mark)
  args <- utils::modifyList(
    list(x = profile$depth, y = profile$observed, type = "n", ylim = ylim,
         xlab = "Depth (distance between species)", ylab = "Ist at that depth",
         main = "Depth profile"),
    list(...))
  # The legend takes a fixed share of the height of the plot: the y range is
  # widened upwards by that share, so that it stands above every curve and
  # the band rather than over them (unless the caller set the range).
  if (is.null(list(...)$ylim)) {
    # A line of text a row, and a line above and below them.
    lines <- (length(legend_args$legend) + 1) * legend_args$cex
    share <- lines * graphics::par("csi") / graphics::par("pin")[2L]
    span <- diff(ylim)
    if (span == 0) span <- 1
    args$ylim <- c(ylim[1L], ylim[1L] + span / max(0.2, 1 - 1.05 * share))
  }
  do.call(graphics::plot, args)
  inner <- is.finite(profile$lower) & is.finite(profile$upper)
  if (any(inner)) {
    graphics::polygon(c(profile$depth[inner], rev(profile$depth[inner])),
                      c(profile$lower[inner], rev(profile$upper[inner])),
                      col = grDevices::grey(0.85), border = NA)
  }
  graphics::abline(h = 0, col = grDevices::grey(0.6), lty = 3L)
  graphics::lines(profile$depth, profile$null_mean, lty = 2L, col = grDevices::grey(0.3))
  if (!is.null(band)) draw_envelope(profile$depth, band)
  graphics::lines(profile$depth, profile$observed, lwd = 2, col = "red")
  p <- if (!is.null(profile$p_adjusted)) profile$p_adjusted else profile$p_value
  filled <- marked_points(mark, profile$observed, p, alpha, band)
  graphics::points(profile$depth, profile$observed, col = "red", pch = ifelse(filled, 19L, 1L))
  do.call(graphics::legend, legend_args)
  invisible(profile)
}

# The legend of the depth profile, as arguments of graphics::legend().
profile_legend <- function(alpha, p_adjust = "none", global_p = NULL, mark = "adjusted") {
  marked <- mark_label(mark, alpha, p_adjust)
  keys <- curve_legend(marked, enveloped = !is.null(global_p))
  if (!is.null(global_p)) {
    keys$legend[length(keys$legend)] <- sprintf("global 95 %% envelope (global p = %s)", format(global_p, digits = 2L))
  }
  c(list(x = "topright", bty = "n", cex = 0.85), keys)
}

#' Pictures of a randomization test
#'
#' `which = "null"` (the default) draws, for each of the four global
#' indices, the histogram of its values in the random communities of a
#' [partition_test()] with the observed value marked by a red line, in a
#' 2 x 2 arrangement; the p-value of each index stands in its title. An
#' index that the null model keeps (Ist under `"tips"`), or whose null
#' values do not vary, has no test: its panel says so, with its observed
#' value.
#' `which = "profile"` draws the depth profile (a test with `depths`): Ist at
#' each depth, observed, over the mean of the null values and their central
#' 95 % band, depth on the x axis, and, where the test has one, the global
#' envelope of the profile (thin grey lines, with its global p-value in the
#' legend); filled points mark the depths that `mark` names: with
#' `"adjusted"` (the default) those where the observed value is significant
#' at 0.05 by its p-value adjusted over the depths (`p_adjusted`, see
#' [partition_test()]), with `"envelope"` those where the profile leaves its
#' global envelope, which it does somewhere exactly when its global p-value
#' is at most 0.05; the legend says which. `which = "pairs"` draws the heat
#' map of the pairwise effect sizes of `index` (a test with `pairwise =
#' TRUE`), ordered as `order` says (see [plot.phylopart()]).
#'
#' @param x A `"phylopart_test"` object, from [partition_test()].
#' @param which The picture: `"null"`, `"profile"` or `"pairs"`.
#' @param index For `"pairs"`, the index whose effect sizes are drawn.
#' @param order For `"pairs"`, the order of the plots: `"cluster"`,
#'   `"input"` or a numeric gradient, as in [plot.phylopart()].
#' @param mark For `"profile"`, the depths filled: `"adjusted"` or
#'   `"envelope"` (which needs a test with a global envelope).
#' @param ... Further arguments to [graphics::hist()] (`"null"`, such as
#'   `breaks` or `col`), [graphics::plot()] (`"profile"`) or
#'   [graphics::image()] (`"pairs"`).
#' @return `x`, invisibly.
#' @seealso [plot.phylopart()].
#' @examples
#' data("meadow", package = "phylopart")
#' set.seed(1)
#' test <- partition_test(meadow$comm, meadow$tree, abundance = "counts",
#'                        reps = 49, depths = c(25, 50, 100, 150),
#'                        pairwise = TRUE)
#' plot(test)
#' plot(test, which = "profile")
#' plot(test, which = "pairs", index = "Pst", order = "input")
#' @export
plot.phylopart_test <- function(x, which = c("null", "profile", "pairs"), index = "Pst",
                                order = "cluster", mark = c("adjusted", "envelope"), ...) {
  which <- check_choice(which, c("null", "profile", "pairs"), "which")
  if (which == "profile") {
    if (is.null(x$profile)) {
      stop_arg("which", "= \"profile\" needs a test with `depths` and the double engine.")
    }
    draw_profile(x$profile, ..., mark = check_mark(mark, x$profile_envelope), p_adjust = x$p_adjust,
                 envelope = x$profile_envelope, global_p = x$profile_global$p_value)
    return(invisible(x))
  }
  if (which == "pairs") {
    if (is.null(x$pairwise)) stop_arg("which", "= \"pairs\" needs a test with `pairwise = TRUE`.")
    index <- check_choice(index, c("Pst", "Ist", "Bst", "PIst"), "index")
    draw_pair_map(x$pairwise, index, order, ...)
    return(invisible(x))
  }
  old <- graphics::par(mfrow = c(2L, 2L), mar = c(4, 4, 3, 1), oma = c(0, 0, 2, 0))
  on.exit(graphics::par(old))
  for (index in colnames(x$null_values)) {
    observed <- x$observed$global[[index]]
    if (index %in% c(x$fixed, x$constant)) {
      why <- if (index %in% x$fixed) "the null model keeps it" else "its null values do not vary"
      empty_null_panel(index, c(sprintf("not tested under \"%s\"", x$null), sprintf("(%s)", why),
                                sprintf("observed: %s", format_numbers(observed, 3L, zero = TRUE))))
      next
    }
    main <- sprintf("%s (p = %s)", index, format(x$summary[index, "p_value"], digits = 3L))
    draw_null_histogram(x$null_values[, index], observed, main = main,
                        xlab = sprintf("%s, null values", index), ...)
  }
  graphics::mtext(sprintf("Null model \"%s\", %s; red line: observed value",
                          x$null, test_runs(x)), outer = TRUE, line = 0.5)
  invisible(x)
}

# The histogram of the finite null values of one index with the observed
# value as a red line, or the empty panel that says why there is none.
draw_null_histogram <- function(values, observed, main, xlab, ...) {
  values <- values[is.finite(values)]
  if (!length(values)) return(empty_null_panel(main, "no finite null values"))
  xlim <- range(values, observed[is.finite(observed)])
  # Scaled to the values: indices such as PIst can vary by 1e-5 only.
  width <- xlim[2L] - xlim[1L]
  if (width == 0) width <- max(0.1 * abs(xlim[1L]), 0.01)
  xlim <- xlim + c(-0.05, 0.05) * width
  # Null values that do not vary make one narrow bar rather than a bar over
  # the whole range; null values far from the observed one would make bars
  # a pixel wide, drawn white by their borders, so they get bars of a
  # fortieth of the axis.
  spread <- max(values) - min(values)
  breaks <- if (spread == 0) {
    values[1L] + c(-0.01, 0.01) * width
  } else if (spread < 0.25 * (xlim[2L] - xlim[1L])) {
    step <- (xlim[2L] - xlim[1L]) / 40
    seq(floor(min(values) / step) * step, (floor(max(values) / step) + 1) * step, by = step)
  } else {
    "Sturges"
  }
  args <- utils::modifyList(
    list(x = values, breaks = breaks, xlim = xlim, main = main, xlab = xlab,
         col = "grey80", border = "white"),
    list(...))
  do.call(graphics::hist, args)
  if (is.finite(observed)) graphics::abline(v = observed, col = "red", lwd = 2)
}

# The panel of an index without a histogram, with the lines that say why.
empty_null_panel <- function(main, lines) {
  graphics::plot.new()
  graphics::title(main = main)
  graphics::box(col = grDevices::grey(0.7))
  graphics::text(0.5, 0.5, paste(lines, collapse = "\n"), col = grDevices::grey(0.3))
}
