# How differentiation grows with the distance between plots: the indices
# over the pairs of plots of each class of geographic distance, from the
# terms the engine gives for every pair (see pair_terms() in groups.R).

#' Differentiation against the geographic distance between plots
#'
#' Sorts the pairs of plots into classes of geographic distance and gives,
#' for each class, the four indices of [partition_diversity()] over the
#' pairs of plots of that class: the distance decay of differentiation
#' (Hardy and Senterre 2007), with a null band from permuting the locations
#' of the plots, or from a null model of the species.
#'
#' @section Estimator:
#' For a class C of pairs of plots and index k with within-plot term
#' \eqn{w} and between-plots term \eqn{b} (see [partition_diversity()]),
#' \deqn{k_C = 1 - \frac{\sum_{(a, b) \in C} (w_a + w_b) / 2}{\sum_{(a, b)
#' \in C} b_{ab}}}{k_C = 1 - sum over (a, b) in C of (w_a + w_b) / 2, over
#' the sum over (a, b) in C of b_ab}
#' over the pairs of C where both terms are defined: a ratio of sums, as the
#' global index is, which it equals when one class holds all pairs. A class
#' index above the global one says that plots at those distances differ more
#' than plots do on average.
#'
#' @section Distances between plots:
#' `coords` gives the position of each plot, two columns: with `longlat =
#' TRUE`, or by default when the name of the first column starts with
#' "lon" or "lng" and that of the second with "lat" (in any case, such as
#' `lon` and `lat` or `Longitude` and `Latitude`), longitude then latitude
#' in decimal degrees, and the distances are great-circle distances in
#' kilometres on a sphere of radius 6371.0088 km (the mean Earth radius), by
#' the haversine formula; otherwise plane coordinates, and the distances
#' Euclidean, in their unit. `plot_dist` gives any distances between plots
#' instead (road, river or least-cost distances): a `dist` object or a
#' square matrix, labelled by the plots or in the order of the rows of
#' `comm`. Rows of `coords` named by the plots are matched by name.
#'
#' @section Null band:
#' `null = "locations"` (the default) permutes the locations of the plots,
#' each plot keeping its composition: the classes keep their numbers of
#' pairs and each replicate costs sums over the pairs, no run of the engine.
#' Under it every class index has about the global value as its mean. Any
#' null model of [partition_test()] may be named instead (`"tips"`,
#' `"plots"` or a method of vegan, with its default burn-in and thinning for
#' a sequential one): the plots keep their locations and the communities
#' are randomized, the engine running once for each replicate; an index
#' that the null model keeps (Ist under `"tips"`) is not tested. Random
#' numbers are drawn in the calling session, so [set.seed()] makes the
#' result reproducible. The band is the central 95 % of the null values;
#' the p-values and effect sizes are those of [partition_test()] (ties,
#' alternatives), null values that are not defined left out. With many
#' classes and indices, adjust the p-values for multiple tests
#' ([stats::p.adjust()]).
#'
#' @references Hardy, O. J. and Senterre, B. (2007) Characterizing the
#'   phylogenetic structure of communities by an additive partitioning of
#'   phylogenetic diversity. *Journal of Ecology* 95, 493-506.
#' @inheritParams partition_diversity
#' @param coords The positions of the plots: a numeric matrix or data frame
#'   of two columns, one row per plot (see Distances between plots).
#' @section Memory:
#' Memory grows with the pairs of plots: about 400 bytes a pair for the
#' plot distances, the pairs' terms and their classes (20 000 plots take
#' 77 GB), and 64 bytes a replicate and class for the null values. Both are
#' counted before the plot distances are formed, and a call that the
#' machine cannot hold stops with an error of class
#' `phylopart_error_memory` naming `comm` (fewer plots at a time) or `reps`.
#'
#' @param plot_dist Distances between the plots instead of `coords`: a
#'   `dist` object or a square numeric matrix.
#' @param classes The classes of distance: a whole number, that many
#'   classes holding about as many pairs each (bounds at the quantiles of
#'   the distances, ties kept together, so there may be fewer); or the upper
#'   bounds of the classes, strictly increasing: the first class holds the
#'   pairs at a distance of at most the first bound, the next those above it
#'   and at most the second, and so on; pairs beyond the last bound are left
#'   out.
#' @param longlat Whether `coords` are longitudes and latitudes: `NULL`
#'   (the default) decides from the column names, `TRUE` or `FALSE` says.
#' @param reps The number of null replicates: 0 for none, or a positive
#'   whole number.
#' @param null The null model: `"locations"` (the default), or a null model
#'   of [partition_test()] (see Null band).
#' @param alternative The departure tested: `"two.sided"` (the default),
#'   `"greater"` (plots of the class more differentiated than under the null
#'   model) or `"less"`.
#' @return An object of class `"phylopart_space"`, a list with
#'   \describe{
#'     \item{`table`}{a data frame with one row per class and index: `class`,
#'       `from` and `to` (its bounds: distances above `from` and at most
#'       `to`), `distance` (the mean distance of its pairs), `pairs` (its
#'       pairs of plots), `index`, `observed`, `n_pairs` (the pairs where the
#'       index is defined) and, with `reps > 0`, `null_mean`, `null_sd`,
#'       `ses`, `p_value`, `n_null`, and `lower` and `upper`, the central 95 %
#'       of the null values;}
#'     \item{`observed`}{the partition of all plots (see
#'       [partition_diversity()]);}
#'     \item{`plot_dist`}{the distances between plots, a `dist` object;}
#'     \item{`null_values`}{a `reps` x (classes x 4) matrix of the null
#'       values, columns `Ist_1`, `Pst_1`, ... (index and class);}
#'     \item{`bounds`, `null`, `fixed`, `reps`, `alternative`, `call`}{the
#'       settings; `fixed` the indices that the null model keeps.}
#'   }
#'   `as.data.frame()` gives `table`; `tidy()` the same rows with broom's
#'   column names; `plot()` draws the curves (see [plot.phylopart_space()]).
#' @seealso [partition_diversity()]; [phylopart_groups] for groups of plots.
#' @examples
#' data("meadow", package = "phylopart")
#' # The plots along the moisture gradient, as a position on a line.
#' along <- cbind(meadow$moisture, 0)
#' set.seed(1)
#' space <- partition_space(meadow$comm, meadow$tree, coords = along, classes = 4,
#'                          abundance = "counts", reps = 99)
#' space
#' plot(space)
#' as.data.frame(space)[1:4, ]
#' @export
partition_space <- function(comm, dist, coords = NULL, plot_dist = NULL, classes = 5,
                            abundance = c("abundance", "counts", "presence"), reps = 199,
                            null = "locations", alternative = c("two.sided", "greater", "less"),
                            longlat = NULL, threads = NULL, missing = c("stop", "drop")) {
  call <- match.call()
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  alternative <- check_choice(alternative, c("two.sided", "greater", "less"), "alternative")
  missing <- check_choice(missing, c("stop", "drop"), "missing")
  reps <- check_whole_number(reps, "reps", minimum = 0)
  if (inherits(dist, "multiPhylo")) stop_arg("dist", "must be a single tree or distance matrix for partition_space().")
  if (is.null(coords) && is.null(plot_dist)) {
    stop_arg("coords", "or `plot_dist` must be given: the positions of the plots or the distances between them.")
  }
  if (!is.null(coords) && !is.null(plot_dist)) {
    stop_arg("coords", "and `plot_dist` cannot both be given: give the positions of the plots or the distances between them.")
  }
  prepared <- prepare_partition(comm, dist, abundance, NULL, "double", threads, missing)
  plots <- prepared$plots
  check_space_memory(length(plots), reps, if (length(classes) == 1L && is.numeric(classes)) classes else length(classes))
  geo <- if (is.null(coords)) check_plot_dist(plot_dist, plots) else coords_distances(coords, plots, longlat)
  bounds <- space_bounds(classes, geo)
  result <- run_partition(prepared, pairs = TRUE)
  warn_undefined(result$n_pairs, result$within, plots)
  observed <- new_phylopart(result, prepared, call)
  terms <- pair_terms(result$within, result$between)
  code <- distance_class(as.vector(geo), bounds)
  values <- set_indices(terms, code, length(bounds))
  model <- space_null(null, prepared)
  null_values <- if (reps > 0L) space_null_values(model, reps, prepared, terms, geo, bounds, code)
  structure(list(table = space_table(values, null_values, code, as.vector(geo), bounds, alternative, model$fixed),
                 observed = observed, plot_dist = geo, null_values = null_values, bounds = bounds,
                 null = model$name, fixed = model$fixed, reps = reps, alternative = alternative,
                 call = call),
            class = "phylopart_space")
}

# What partition_space() takes, counted before the plot distances are
# formed: per pair of plots, the indices and between terms of the pairs (64
# bytes), the plot distances with their copies and classes (at most 96, for
# a matrix given as `plot_dist` or the great-circle distances' terms), the
# pairs' within and between terms and their sums by class (about 224); per
# replicate, the null values of every class, twice while they are gathered.
check_space_memory <- function(n_plots, reps, n_classes) {
  check_memory(64 * reps * max(1, n_classes), "reps", sprintf("the null values of %s", count_of(reps, "replicate")),
               "Fewer replicates, or fewer classes, take less.")
  n_pairs <- n_plots * (n_plots - 1) / 2
  check_memory(384 * n_pairs, "comm", sprintf("the plot distances and the terms of %s pairs of %s (384 bytes a pair)",
                                              format(n_pairs, big.mark = ",", scientific = FALSE),
                                              count_of(n_plots, "plot")),
               "Fewer plots at a time take less.")
}

# The class of each distance: 1 up to the first bound (included), k above
# bound k - 1 and up to bound k; NA beyond the last.
distance_class <- function(x, bounds) {
  code <- findInterval(x, bounds, left.open = TRUE) + 1L
  code[code > length(bounds)] <- NA_integer_
  code
}

space_bounds <- function(classes, geo, arg = "classes") {
  x <- as.vector(geo)
  if (!is.numeric(classes) || !length(classes) || !all(is.finite(classes))) {
    stop_arg(arg, "must be a number of classes or a vector of finite upper bounds, not ", describe_value(classes), ".")
  }
  if (length(classes) == 1L) {
    if (!is_whole(classes) || classes < 1) {
      stop_arg(arg, "as a single number is a number of classes, a positive whole number, not ", describe_value(classes), ".")
    }
    return(unique(stats::quantile(x, seq_len(classes) / classes, type = 1L, names = FALSE)))
  }
  if (any(diff(classes) <= 0)) stop_arg(arg, "must be strictly increasing upper bounds.")
  if (classes[[1L]] < 0) stop_arg(arg, "must be upper bounds of distances, 0 or more.")
  if (!any(x <= classes[[length(classes)]])) {
    stop_arg(arg, "holds no pair of plots: every distance is above the last bound (", format(max(classes)), ").")
  }
  as.double(classes)
}

# Distances between plots given as a dist object or a square matrix,
# labelled by the plots or in their order.
check_plot_dist <- function(plot_dist, plots, arg = "plot_dist") {
  n <- length(plots)
  if (inherits(plot_dist, "dist")) {
    labels <- attr(plot_dist, "Labels")
    plot_dist <- as.matrix(plot_dist)
    if (is.null(labels)) dimnames(plot_dist) <- NULL
  } else if (is.data.frame(plot_dist)) {
    plot_dist <- as.matrix(plot_dist)
  }
  if (!is.matrix(plot_dist) || !is.numeric(plot_dist)) {
    stop_arg(arg, "must be a dist object or a square numeric matrix of distances between plots, not ",
             class(plot_dist)[1L], ".")
  }
  if (nrow(plot_dist) != ncol(plot_dist)) stop_arg(arg, sprintf("must be square, not %d x %d.", nrow(plot_dist), ncol(plot_dist)))
  names <- rownames(plot_dist)
  if (!is.null(names)) {
    absent <- setdiff(plots, names)
    if (length(absent)) stop_arg(arg, "lacks plots of `comm`: ", format_items(absent), ".")
    plot_dist <- plot_dist[plots, plots, drop = FALSE]
  } else if (nrow(plot_dist) != n) {
    stop_arg(arg, sprintf("must have one row per plot (%d), not %d, or plot names.", n, nrow(plot_dist)))
  }
  if (anyNA(plot_dist)) stop_arg(arg, "has missing (NA or NaN) distances.")
  if (any(is.infinite(plot_dist))) stop_arg(arg, "has infinite distances.")
  if (any(plot_dist < 0)) stop_arg(arg, "has negative distances.")
  if (!isSymmetric(unname(plot_dist))) stop_arg(arg, "must be symmetric.")
  dimnames(plot_dist) <- list(plots, plots)
  stats::as.dist(plot_dist)
}

# Distances from positions: great-circle for longitudes and latitudes,
# Euclidean otherwise.
coords_distances <- function(coords, plots, longlat, arg = "coords") {
  automatic <- is.data.frame(coords) && .row_names_info(coords) < 0L
  if (is.data.frame(coords)) {
    bad <- !vapply(coords, is.numeric, logical(1))
    if (any(bad)) stop_arg(arg, "must be numeric; these columns are not: ", format_items(names(coords)[bad]), ".")
    coords <- as.matrix(coords)
  }
  if (!is.matrix(coords) || !is.numeric(coords) || ncol(coords) != 2L) {
    stop_arg(arg, "must be a numeric matrix or data frame of two columns (x and y, or longitude and latitude), not ",
             if (is.matrix(coords) || is.data.frame(coords)) sprintf("%d columns", ncol(coords)) else class(coords)[1L], ".")
  }
  names <- if (!automatic) rownames(coords)
  if (!is.null(names) && all(plots %in% names)) {
    coords <- coords[match(plots, names), , drop = FALSE]
  } else if (nrow(coords) != length(plots)) {
    stop_arg(arg, sprintf("must have one row per plot (%d), not %d, or rows named by the plots.",
                          length(plots), nrow(coords)))
  }
  if (!all(is.finite(coords))) {
    stop_arg(arg, "has missing or infinite positions for plots ",
             format_items(plots[rowSums(!is.finite(coords)) > 0]), ".")
  }
  if (is.null(longlat)) {
    columns <- tolower(colnames(coords))
    longlat <- length(columns) == 2L && grepl("^(lon|lng)", columns[1L]) && grepl("^lat", columns[2L])
  } else if (!identical(longlat, TRUE) && !identical(longlat, FALSE)) {
    stop_arg("longlat", "must be NULL, TRUE or FALSE, not ", describe_value(longlat), ".")
  }
  rownames(coords) <- plots
  if (!longlat) return(stats::dist(coords))
  if (any(abs(coords[, 2L]) > 90)) stop_arg(arg, "has latitudes (second column) beyond -90 to 90 degrees.")
  if (any(abs(coords[, 1L]) > 360)) stop_arg(arg, "has longitudes (first column) beyond -360 to 360 degrees.")
  great_circle(coords, plots)
}

# Haversine distances in km between longitudes and latitudes in degrees.
great_circle <- function(coords, plots, radius = 6371.0088) {
  n <- nrow(coords)
  first <- rep.int(seq_len(n - 1L), rev(seq_len(n - 1L)))
  second <- unlist(lapply(seq_len(n - 1L), function(a) seq.int(a + 1L, n)))
  rad <- coords * pi / 180
  dlat <- rad[second, 2L] - rad[first, 2L]
  dlon <- rad[second, 1L] - rad[first, 1L]
  h <- sin(dlat / 2)^2 + cos(rad[first, 2L]) * cos(rad[second, 2L]) * sin(dlon / 2)^2
  values <- 2 * radius * asin(pmin(1, sqrt(h)))
  structure(values, Size = n, Labels = plots, Diag = FALSE, Upper = FALSE,
            method = "great circle (km)", class = "dist")
}

# "locations", or a null model of the species as partition_test() draws them.
space_null <- function(null, prepared) {
  if (identical(null, "locations")) {
    return(list(name = "locations", description = "locations of the plots permuted", fixed = character(0)))
  }
  model <- null_model(null, prepared, "comm", NULL, NULL)
  model
}

# A `reps` x (classes x 4) matrix of the class indices of the null model.
space_null_values <- function(model, reps, prepared, terms, geo, bounds, code) {
  n_classes <- length(bounds)
  one <- function(values) as.vector(t(values$indices))
  if (model$name == "locations") {
    classes <- as.matrix(geo)
    classes[] <- distance_class(as.vector(classes), bounds)
    rows <- lapply(seq_len(reps), function(i) {
      at <- sample.int(nrow(classes))
      one(set_indices(terms, classes[cbind(at[terms$first], at[terms$second])], n_classes))
    })
  } else {
    if (is.null(prepared$threads)) prepared$threads <- default_threads()
    draws <- model$start()(reps)
    rows <- lapply(draws, function(draw) {
      result <- run_partition(model$apply(prepared, draw), pairs = TRUE)
      one(set_indices(pair_terms(result$within, result$between), code, n_classes))
    })
  }
  values <- do.call(rbind, rows)
  colnames(values) <- paste(names(index_terms), rep(seq_len(n_classes), each = 4L), sep = "_")
  values
}

space_table <- function(values, null_values, code, x, bounds, alternative, fixed) {
  n_classes <- length(bounds)
  indices <- names(index_terms)
  pairs <- tabulate(code, n_classes)
  distance <- as.vector(tapply(x[!is.na(code)], factor(code[!is.na(code)], seq_len(n_classes)), mean))
  table <- data.frame(class = rep(seq_len(n_classes), each = 4L),
                      from = rep(c(0, bounds[-n_classes]), each = 4L),
                      to = rep(bounds, each = 4L),
                      distance = rep(distance, each = 4L),
                      pairs = rep(pairs, each = 4L),
                      index = rep(indices, times = n_classes),
                      observed = as.vector(t(values$indices)),
                      n_pairs = as.integer(as.vector(t(values$n_pairs))),
                      stringsAsFactors = FALSE)
  if (is.null(null_values)) return(table)
  tests <- lapply(seq_len(nrow(table)), function(k) {
    null <- null_values[, k]
    band <- stats::quantile(null[is.finite(null)], c(0.025, 0.975), names = FALSE, na.rm = TRUE)
    row <- c(test_index(table$observed[k], null, alternative), lower = band[1L], upper = band[2L])
    if (table$index[k] %in% fixed) row[c("ses", "p_value")] <- NA_real_
    row
  })
  tests <- as.data.frame(do.call(rbind, tests))
  tests$observed <- NULL
  tests$n_null <- as.integer(tests$n_null)
  cbind(table, tests)
}

#' @rdname partition_space
#' @param x A `"phylopart_space"` object.
#' @param row.names,optional As for [as.data.frame()]; `optional` is not
#'   used.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @export
print.phylopart_space <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  n_plots <- attr(x$plot_dist, "Size")
  cat(sprintf("Differentiation of %s by distance between plots, %s (values read as %s)\n",
              count_of(n_plots, "plot"), count_of(length(x$bounds), "distance class", "distance classes"),
              x$observed$abundance))
  if (x$reps > 0L) {
    cat(sprintf("Null band: %s, %s, alternative: %s\n", count_of(x$reps, "replicate"),
                if (x$null == "locations") "locations of the plots permuted" else sprintf("null model \"%s\"", x$null),
                x$alternative))
  }
  cat("\n")
  columns <- intersect(c("class", "from", "to", "distance", "pairs", "index", "observed", "lower", "upper",
                         "p_value"), names(x$table))
  print(x$table[columns], digits = digits, row.names = FALSE)
  cat("\nGlobal indices:\n")
  print(x$observed$global, digits = digits)
  for (index in x$fixed) cat(sprintf("%s: not changed by this null model (no test)\n", index))
  invisible(x)
}

#' @rdname partition_space
#' @export
as.data.frame.phylopart_space <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(x$table, row.names = row.names, stringsAsFactors = FALSE)
}

#' @rdname partition_space
#' @exportS3Method generics::tidy
tidy.phylopart_space <- function(x, ...) {
  t <- x$table
  out <- data.frame(class = t$class, distance = t$distance, index = t$index, estimate = t$observed,
                    n_pairs = t$n_pairs, stringsAsFactors = FALSE)
  if (x$reps > 0L) {
    out <- data.frame(out, null_mean = t$null_mean, null_sd = t$null_sd, statistic = t$ses,
                      p.value = t$p_value, null_low = t$lower, null_high = t$upper,
                      method = if (x$null == "locations") "permutation of plot locations" else
                        sprintf("null model \"%s\"", x$null),
                      alternative = x$alternative, stringsAsFactors = FALSE)
  }
  as_tidy_table(out)
}

#' Distance decay curves of differentiation
#'
#' Draws, for each index asked for, its value in each class of distance
#' between plots (at the mean distance of the class) over the central 95 %
#' of its null values (grey band) and their mean (dashed), with the global
#' index as a dotted line; filled points mark classes where the p-value is
#' at most `alpha` (not adjusted for multiple tests). The legend stands
#' below the panels.
#'
#' @param x A `"phylopart_space"` object, from [partition_space()].
#' @param index The indices to draw, one panel each.
#' @param alpha The level below which a class is marked.
#' @param ... Further arguments to [graphics::plot()], such as `xlab` or
#'   `log = "x"`.
#' @return `x`, invisibly.
#' @examples
#' data("meadow", package = "phylopart")
#' set.seed(1)
#' space <- partition_space(meadow$comm, meadow$tree, coords = cbind(meadow$moisture, 0),
#'                          classes = 4, abundance = "counts", reps = 49)
#' plot(space, index = c("Ist", "Pst"))
#' @export
plot.phylopart_space <- function(x, index = c("Ist", "Pst", "Bst", "PIst"), alpha = 0.05, ...) {
  if (!is.character(index) || !length(index) || !all(index %in% names(index_terms))) {
    stop_arg("index", "must name indices among \"Ist\", \"Pst\", \"Bst\" and \"PIst\", not ", describe_value(index), ".")
  }
  index <- unique(index)
  panels <- length(index)
  layout <- if (panels == 1L) c(1L, 1L) else if (panels == 2L) c(1L, 2L) else c(2L, 2L)
  old <- graphics::par(mfrow = layout, mar = c(4, 4, 2.5, 1), oma = c(3.5, 0, 0, 0))
  on.exit(graphics::par(old))
  tested <- x$reps > 0L
  for (k in index) {
    rows <- x$table[x$table$index == k & is.finite(x$table$observed), , drop = FALSE]
    global <- x$observed$global[[k]]
    span <- c(rows$observed, global, if (tested) c(rows$lower, rows$upper, rows$null_mean))
    args <- utils::modifyList(list(x = rows$distance, y = rows$observed, type = "n",
                                   ylim = range(span[is.finite(span)]),
                                   xlab = "Distance between plots", ylab = k, main = k),
                              list(...))
    if (!nrow(rows)) {
      graphics::plot.new()
      graphics::title(main = k)
      graphics::text(0.5, 0.5, "not defined in any class")
      next
    }
    do.call(graphics::plot, args)
    if (tested) {
      band <- is.finite(rows$lower) & is.finite(rows$upper)
      if (any(band)) {
        graphics::polygon(c(rows$distance[band], rev(rows$distance[band])),
                          c(rows$lower[band], rev(rows$upper[band])),
                          col = grDevices::grey(0.85), border = NA)
      }
      graphics::lines(rows$distance, rows$null_mean, lty = 2L, col = grDevices::grey(0.3))
    }
    graphics::abline(h = global, lty = 3L, col = grDevices::grey(0.4))
    graphics::lines(rows$distance, rows$observed, lwd = 2, col = "red")
    significant <- if (tested) (rows$p_value <= alpha) %in% TRUE else rep(FALSE, nrow(rows))
    graphics::points(rows$distance, rows$observed, col = "red", pch = ifelse(significant, 19L, 1L))
  }
  # Outside the panels, so that it covers none of the curves.
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  legend <- c("observed", if (tested) c(sprintf("p <= %s", format(alpha)), "null mean", "central 95 % of null"),
              "global index")
  graphics::legend("bottom", legend = legend, ncol = 3L, bty = "n", cex = 0.8, xpd = TRUE,
                   col = c("red", if (tested) c("red", grDevices::grey(0.3), grDevices::grey(0.85)), grDevices::grey(0.4)),
                   lty = c(1L, if (tested) c(NA, 2L, NA), 3L), lwd = c(2, if (tested) c(NA, 1, NA), 1),
                   pch = c(1L, if (tested) c(19L, NA, 15L), NA), pt.cex = c(1, if (tested) c(1, 1, 2), 1))
  invisible(x)
}
