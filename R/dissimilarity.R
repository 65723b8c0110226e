#' Dissimilarities between plots for ordination and clustering
#'
#' Turns a [partition_diversity()] result into a `dist` object of plots, the
#' input of [stats::cmdscale()], [stats::hclust()], `vegan::adonis2()`,
#' `vegan::betadisper()` and other methods that take dissimilarities.
#' `as.dist()` gives DQ, the default type.
#'
#' @section Types:
#' With the within terms \eqn{X_a}{X_a}, \eqn{X_b}{X_b} of two plots and
#' their between term \eqn{X_{ab}}{X_ab} (X one of D, M, B, P; see
#' [partition_diversity()]), the excess of the between term over the mean
#' within term is
#' \deqn{X_{ab} - (X_a + X_b) / 2.}{X_ab - (X_a + X_b) / 2.}
#' \describe{
#'   \item{`"DQ"`}{from M: Rao's dissimilarity, the excess of the mean
#'     distance between two individuals of the two plots over the mean of
#'     the same within each;}
#'   \item{`"DD"`}{from D: the same for species identity, half the squared
#'     Euclidean distance between the two plots' vectors of relative
#'     abundances (DQ with all distinct species at distance 1);}
#'   \item{`"DB"`}{from B, the mean distance between individuals of
#'     different species;}
#'   \item{`"DP"`}{from P, the mean distance between distinct species
#'     present;}
#'   \item{`"Ist"`, `"Pst"`, `"Bst"`, `"PIst"`}{the pairwise indices
#'     themselves, each the excess of its term divided by the between term
#'     (`res$pairwise`).}
#' }
#'
#' @section Which can be negative, which embed in Euclidean space:
#' The rows of the table below hold for terms drawn with replacement
#' (`abundance = "abundance"` or `"presence"`):
#'
#' \tabular{lll}{
#'   \strong{type} \tab \strong{negative values} \tab \strong{Euclidean} \cr
#'   \code{"DQ"} \tab never, on any tree \tab its square root, on any tree \cr
#'   \code{"DD"} \tab never \tab its square root, always \cr
#'   \code{"Ist"}, \code{"Pst"} \tab never, on any tree \tab no \cr
#'   \code{"DB"}, \code{"DP"} \tab possible \tab no \cr
#'   \code{"Bst"}, \code{"PIst"} \tab possible \tab no \cr
#' }
#'
#' With \eqn{v}{v} the difference of the relative abundances of two plots,
#' DQ is \eqn{-v^\top d\, v / 2}{-v' d v / 2}. The distances between the
#' tips of a tree, ultrametric or not, are the squares of Euclidean
#' distances between points \eqn{x_i}{x_i} (a tree metric is of negative
#' type), so DQ is the squared distance between the centres
#' \eqn{\sum_i p_i x_i}{sum of p_i x_i} of the two plots: it is never
#' negative, and its square root (`sqrt = TRUE`) is a Euclidean distance,
#' which principal coordinates ([stats::cmdscale()]) represent without
#' negative eigenvalues. The same holds for a matrix of distances between
#' species whose square root is Euclidean (which `ade4::is.euclid()` tells),
#' and for DD, whose distances (1 between distinct species) are always such.
#' DQ itself and the indices are not Euclidean in general: principal
#' coordinates of Pst have negative eigenvalues on most data. Ist and Pst
#' are DD and DQ divided by a positive between term, so never negative
#' either. B and P are ratios and means over different pairs of species, so
#' their excesses can be negative, and so can Bst and PIst; on real data
#' many pairs of plots have negative values of these four.
#'
#' Under `"counts"` the within terms are drawn without replacement and are
#' larger by a factor N / (N - 1) for a plot of N individuals: every type
#' can be negative, a plot is at a negative dissimilarity from a copy of
#' itself, and none is Euclidean.
#'
#' Rounding can leave a value of DQ or DD that is 0 in exact arithmetic
#' (two plots of the same composition) a little below 0; with `sqrt = TRUE`
#' such values, within 1e-12 of the largest between term, are taken as 0.
#'
#' The values take about 72 bytes a pair of plots while they are formed;
#' they are counted first, and a call that the machine cannot hold stops
#' with an error of class `phylopart_error_memory`.
#'
#' @param x,m A `"phylopart"` object, from [partition_diversity()] with the
#'   double engine (the mirtana engine gives the pairwise indices only).
#'   For `dissimilarity()`, also the result of [partition_diversity()] on
#'   several trees (a `"phylopart_trees"` object with its `partitions`),
#'   which gives the dissimilarities on each tree.
#' @param type The dissimilarity: `"DQ"` (the default), `"DD"`, `"DB"`,
#'   `"DP"`, `"Ist"`, `"Pst"`, `"Bst"` or `"PIst"` (see Types).
#' @param sqrt With `TRUE`, the square roots of the values, which for
#'   `"DQ"` and `"DD"` drawn with replacement are Euclidean distances (see
#'   the table). Refused for values below 0.
#' @param diag,upper As for [stats::as.dist()]: whether the print shows the
#'   diagonal and the upper triangle.
#' @return A `dist` object of the plots, labelled by plot names, with
#'   `method` the type (`"sqrt DQ"` with `sqrt = TRUE`). Pairs where the
#'   value is not defined (Bst, PIst, DB, DP of a plot with a single
#'   species) are NaN, with a warning of class `phylopart_undefined`: most
#'   methods take no missing dissimilarities. On several trees, a
#'   `"phylopart_per_tree"` object holding one such `dist` object per tree
#'   (see [phylopart_per_tree]; `as.data.frame()` gives one row per tree
#'   and pair of plots).
#' @seealso [partition_diversity()].
#' @examples
#' data("meadow", package = "phylopart")
#' res <- partition_diversity(meadow$comm, meadow$tree, threads = 1)
#' dq <- dissimilarity(res)
#' # Principal coordinates without negative eigenvalues.
#' pcoa <- stats::cmdscale(dissimilarity(res, sqrt = TRUE), k = 2, eig = TRUE)
#' min(pcoa$eig)
#' plot(stats::hclust(dq, method = "average"))
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   half <- factor(rep(c("first", "second"), length.out = nrow(meadow$comm)))
#'   vegan::adonis2(dq ~ half, permutations = 99)
#' }
#' @export
dissimilarity <- function(x, type = c("DQ", "DD", "DB", "DP", "Ist", "Pst", "Bst", "PIst"), sqrt = FALSE) {
  if (inherits(x, "phylopart_trees")) {
    if (is.null(x$partitions)) {
      stop_arg("x", "holds no pairs of plots: partition the trees with pairwise = TRUE (the default).")
    }
    # Each tree's partition as it is, so that its warnings are its own.
    return(structure(list(results = lapply(x$partitions, dissimilarity, type = type, sqrt = sqrt),
                          what = "Dissimilarities between plots", call = x$call),
                     class = "phylopart_per_tree"))
  }
  if (!inherits(x, "phylopart")) {
    stop_arg("x", "must be a \"phylopart\" object from partition_diversity(), not ", class(x)[1L], ".")
  }
  types <- c("DQ", "DD", "DB", "DP", "Ist", "Pst", "Bst", "PIst")
  type <- check_choice(type, types, "type")
  if (!identical(sqrt, TRUE) && !identical(sqrt, FALSE)) {
    stop_arg("sqrt", "must be TRUE or FALSE, not ", describe_value(sqrt), ".")
  }
  excesses <- c(DQ = "M", DD = "D", DB = "B", DP = "P")
  # The values with the pair means and the indices of the pairs they are
  # formed from: about 72 bytes a pair.
  plots <- attr(x$pairwise$Ist, "Labels")
  n_pairs <- length(x$pairwise$Ist)
  check_memory(72 * n_pairs, "x", sprintf("the dissimilarities of %s pairs of plots (72 bytes a pair)",
                                          format(n_pairs, big.mark = ",", scientific = FALSE)),
               "Fewer plots at a time take less.")
  if (type %in% names(excesses)) {
    if (is.null(x$between)) {
      stop_arg("type", "= \"", type, "\" needs the within and between terms of the double engine: ",
               "partition the plots with engine = \"double\", or take type = \"Pst\".")
    }
    term <- excesses[[type]]
    between <- x$between[[term]]
    values <- as.vector(between) - pair_means(x$within[[term]])
    if (sqrt && type %in% c("DQ", "DD")) {
      rounding <- 1e-12 * max(abs(as.vector(between)), 0, na.rm = TRUE)
      values[values < 0 & values >= -rounding] <- 0
    }
  } else {
    values <- as.vector(x$pairwise[[type]])
  }
  undefined <- sum(!is.finite(values))
  if (undefined) {
    warning(structure(class = c("phylopart_undefined", "warning", "condition"), list(
      message = sprintf("%s is not defined for %s (a plot with a single species has no pair of distinct species); they are NaN.",
                        type, count_of(undefined, "pair of plots", "pairs of plots")),
      call = NULL)))
  }
  if (sqrt) {
    negative <- sum(values < 0, na.rm = TRUE)
    if (negative) {
      stop_arg("sqrt", sprintf("= TRUE takes square roots, but %s has %s below 0", type,
                               count_of(negative, "value")),
               if (x$abundance == "counts") " (terms drawn without replacement under abundance = \"counts\")", ".")
    }
    values <- base::sqrt(values)
  }
  structure(values, Size = length(plots), Labels = plots, Diag = FALSE, Upper = FALSE,
            method = if (sqrt) paste("sqrt", type) else type, class = "dist")
}

# (X_a + X_b) / 2 for every pair of plots, in the order of a dist object.
pair_means <- function(within) {
  pairs <- pair_plots(length(within))
  (within[pairs$first] + within[pairs$second]) / 2
}

#' @rdname dissimilarity
#' @exportS3Method stats::as.dist
as.dist.phylopart <- function(m, diag = FALSE, upper = FALSE) {
  d <- dissimilarity(m)
  attr(d, "Diag") <- isTRUE(diag)
  attr(d, "Upper") <- isTRUE(upper)
  d
}
