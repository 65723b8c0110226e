#' Heat map of a pairwise index among plots
#'
#' Draws one of the four pairwise indices of a [partition_diversity()] result
#' as a plot-by-plot heat map. The plots are ordered by an average-linkage
#' clustering ([stats::hclust()]) of that index, so that groups of similar
#' plots show as blocks along the diagonal. Colours run from blue (negative:
#' the two plots are less different from each other than within themselves)
#' through white (0) to red (positive: differentiated plots), symmetric about
#' 0; pairs whose index is not a finite number are drawn in grey (and placed
#' as the most distant pairs in the clustering). A colour legend stands on
#' the right.
#'
#' The picture takes the whole device (it splits it with [graphics::layout()])
#' and restores the graphical parameters when done.
#'
#' @param x A `"phylopart"` object, from [partition_diversity()].
#' @param index The pairwise index to draw: `"Pst"` (the default), `"Ist"`,
#'   `"Bst"` or `"PIst"`.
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
#' @export
plot.phylopart <- function(x, index = c("Pst", "Ist", "Bst", "PIst"), ...,
                           col = grDevices::hcl.colors(21L, "Blue-Red 3")) {
  index <- check_choice(index, c("Pst", "Ist", "Bst", "PIst"), "index")
  pairwise <- x$pairwise[[index]]
  order <- cluster_order(pairwise)
  values <- as.matrix(pairwise)[order, order, drop = FALSE]
  diag(values) <- NA
  plots <- rownames(values)
  n <- length(plots)

  finite <- values[is.finite(values)]
  limit <- if (length(finite) && any(finite != 0)) max(abs(finite)) else 1
  breaks <- seq(-limit, limit, length.out = length(col) + 1L)

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:2, 1L), widths = c(5, 1))
  label_size <- min(1, 25 / n)
  label_lines <- 1.5 + 0.6 * label_size * max(nchar(plots))
  graphics::par(mar = c(label_lines, label_lines, 3, 1))
  # Columns left to right and rows top to bottom in the same order, so the
  # diagonal runs from the top left corner.
  shown <- values[, rev(seq_len(n)), drop = FALSE]
  args <- utils::modifyList(
    list(x = seq_len(n), y = seq_len(n), z = shown, col = col, breaks = breaks,
         axes = FALSE, xlab = "", ylab = "", main = sprintf("%s between plots", index)),
    list(...))
  do.call(graphics::image, args)
  diagonal <- outer(seq_len(n), seq_len(n), function(i, j) i + j == n + 1L)
  off_diagonal <- !is.finite(shown) & !diagonal
  if (any(off_diagonal)) {
    cells <- which(off_diagonal, arr.ind = TRUE)
    graphics::rect(cells[, 1L] - 0.5, cells[, 2L] - 0.5, cells[, 1L] + 0.5, cells[, 2L] + 0.5,
                   col = grDevices::grey(0.7), border = NA)
  }
  graphics::axis(1L, at = seq_len(n), labels = plots, las = 2L, tick = FALSE,
                 cex.axis = label_size)
  graphics::axis(2L, at = seq_len(n), labels = rev(plots), las = 2L, tick = FALSE,
                 cex.axis = label_size)
  graphics::box()

  graphics::par(mar = c(label_lines, 1, 3, 3.5))
  mids <- (breaks[-1L] + breaks[-length(breaks)]) / 2
  graphics::image(1, mids, matrix(mids, 1L), col = col, breaks = breaks,
                  axes = FALSE, xlab = "", ylab = "", main = index)
  graphics::axis(4L, las = 1L)
  graphics::box()
  invisible(values)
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

#' Null distributions of a randomization test
#'
#' Draws, for each of the four global indices, the histogram of its values
#' in the random communities of a [partition_test()] with the observed value
#' marked by a red line, in a 2 x 2 arrangement; the p-value of each index
#' stands in its title.
#'
#' @param x A `"phylopart_test"` object, from [partition_test()].
#' @param ... Further arguments to [graphics::hist()], such as `breaks` or
#'   `col`.
#' @return `x`, invisibly.
#' @seealso [plot.phylopart()].
#' @examples
#' data("meadow", package = "phylopart")
#' set.seed(1)
#' test <- partition_test(meadow$comm, meadow$tree, abundance = "counts", reps = 99)
#' plot(test)
#' @export
plot.phylopart_test <- function(x, ...) {
  old <- graphics::par(mfrow = c(2L, 2L), mar = c(4, 4, 3, 1), oma = c(0, 0, 2, 0))
  on.exit(graphics::par(old))
  for (index in colnames(x$null_values)) {
    values <- x$null_values[, index]
    values <- values[is.finite(values)]
    observed <- x$observed$global[[index]]
    main <- if (index %in% x$fixed) {
      sprintf("%s (not changed by this null model)", index)
    } else {
      sprintf("%s (p = %s)", index, format(x$summary[index, "p_value"], digits = 3L))
    }
    if (!length(values)) {
      graphics::plot.new()
      graphics::title(main = main)
      graphics::text(0.5, 0.5, "no finite null values")
      next
    }
    xlim <- range(values, observed[is.finite(observed)])
    width <- xlim[2L] - xlim[1L]
    if (width == 0) width <- max(0.1 * abs(xlim[1L]), 0.01)
    xlim <- xlim + c(-0.05, 0.05) * width
    # Null values that do not vary (Ist under "tips") make one narrow bar
    # rather than a bar over the whole range.
    breaks <- if (min(values) == max(values)) values[1L] + c(-0.01, 0.01) * width else "Sturges"
    args <- utils::modifyList(
      list(x = values, breaks = breaks, xlim = xlim, main = main,
           xlab = sprintf("%s, null values", index), col = "grey80", border = "white"),
      list(...))
    do.call(graphics::hist, args)
    if (is.finite(observed)) graphics::abline(v = observed, col = "red", lwd = 2)
  }
  graphics::mtext(sprintf("Null model \"%s\", %s; red line: observed value",
                          x$null, plural(x$reps, "replicate")), outer = TRUE, line = 0.5)
  invisible(x)
}
