# How differentiation grows with the distance between plots: the indices
# over the pairs of plots of each class of geographic distance, from the
# terms the engine gives for every pair, summed per class by the engine (see
# set_indices() in engine.R).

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
#' `coords` gives the position of each plot, two columns. Columns named
#' for their axis are read by their names, in either order and any case:
#' longitude (`lon`, `long`, `lng`, `longitude` or a name starting so) or
#' `x`, and latitude (`lat`, `latitude` or a name starting so) or `y`;
#' unnamed columns are x (longitude) then y (latitude). With `longlat =
#' TRUE`, or by default when the names are those of longitude and latitude,
#' the positions are decimal degrees (latitudes within -90 to 90,
#' longitudes within -360 to 360, or the call stops naming the column), and
#' the distances are great-circle distances in kilometres on a sphere of
#' radius 6371.0088 km (the mean Earth radius), by the haversine formula;
#' otherwise plane coordinates, and the distances Euclidean, in their unit.
#' `plot_dist` gives any distances between plots instead (road, river or
#' least-cost distances): a `dist` object or a square matrix.
#' Rows of `coords`, and the labels of `plot_dist`, that are named are
#' matched to the plots by name: a name that is no plot of `comm`, a plot
#' without a row and a name given twice stop with an error of class
#' `phylopart_error_input` listing them. Unnamed rows (and a data frame's
#' automatic row names 1, 2, ...) are taken in the order of the rows of
#' `comm`.
#'
#' @section Null band:
#' `null = "locations"` (the default) permutes the locations of the plots,
#' each plot keeping its composition: the classes keep their numbers of
#' pairs and each replicate costs sums over the pairs, no run of the engine.
#' Under it every class index has about the global value as its mean. Any
#' null model of [partition_test()] may be named instead (`"tips"`,
#' `"plots"` or a method of vegan, with its default burn-in and thinning for
#' a sequential one): the plots keep their locations and the communities
#' are randomized, the engine running once for each replicate, from the
#' species pool of [partition_test()] (the models that can fill a species
#' that no plot holds draw from all columns of `comm`); an index
#' that the null model keeps (Ist under `"tips"`) is not tested. The
#' replicates run as those of [partition_test()] do (blocks with random-number
#' streams of their own on the workers of the user's [future::plan()], so
#' that [set.seed()] gives the same result on any plan; progress; see its
#' Random numbers and reproducibility): a replicate that leaves undefined
#' what the observed data define (under a null model of the species, a
#' plot emptied or left a single species; under either, a class index) is
#' drawn again, so that every null class index sums over the pairs of the
#' observed one. Where the distinct arrangements of the locations are no
#' more than `reps` (a handful of plots), each is taken once and the
#' p-values are exact. The band is the central 95 % of the null values (2.5
#' to 97.5 %); the p-values and effect sizes are those of [partition_test()]
#' (ties, alternatives), and `p_adjusted` adjusts them over the classes of
#' each index (`p_adjust`).
#'
#' The band and the p-values are pointwise: with many classes, some class
#' leaves a 95 % band by chance far more often than 5 % of the time. With
#' the GET package installed, `envelope` adds for each index a global
#' envelope, which the whole null curve leaves in 5 % of the replicates,
#' and `global` the p-value of the observed curve against it: the extreme
#' rank length envelope of [GET::global_envelope_test()] (Myllymaki et al.
#' 2017), which ranks each curve by its most extreme class. An observed
#' curve that leaves the global envelope somewhere has a global p-value of
#' at most 0.05.
#'
#' @references Hardy, O. J. and Senterre, B. (2007) Characterizing the
#'   phylogenetic structure of communities by an additive partitioning of
#'   phylogenetic diversity. *Journal of Ecology* 95, 493-506.
#'
#'   Myllymaki, M., Mrkvicka, T., Grabarnik, P., Seijo, H. and Hahn, U.
#'   (2017) Global envelope tests for spatial processes. *Journal of the
#'   Royal Statistical Society B* 79, 381-404.
#' @section Several trees:
#' With several trees (a `"multiPhylo"` object) for `dist`, the analysis
#' runs on each tree, every tree from the same state of the random numbers
#' (under `"locations"`, the same permutations), and gives one result per
#' tree (see [phylopart_per_tree]).
#' @inheritParams partition_diversity
#' @param coords The positions of the plots: a numeric matrix or data frame
#'   of two columns, one row per plot (see Distances between plots).
#' @section Memory:
#' Memory grows with the pairs of plots: about 400 bytes a pair for the
#' plot distances, the pairs' terms and their classes (20 000 plots take
#' 77 GB), counted before the plot distances are formed, and 96 bytes a
#' replicate and class for the null values, counted before the first is
#' drawn. A call that the machine cannot hold stops with an error of class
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
#' @param p_adjust The adjustment of the p-values over the classes, for each
#'   index: a method of [stats::p.adjust()] (`"holm"` by default) or `"none"`.
#' @return An object of class `"phylopart_space"`, a list with
#'   \describe{
#'     \item{`table`}{a data frame with one row per class and index: `class`,
#'       `from` and `to` (its bounds: distances above `from` and at most
#'       `to`), `distance` (the mean distance of its pairs), `pairs` (its
#'       pairs of plots), `index`, `observed`, `n_pairs` (the pairs where the
#'       index is defined) and, with `reps > 0`, `null_mean`, `null_sd`,
#'       `ses`, `p_value`, `n_null`, `lower` and `upper`, the central 95 %
#'       of the null values, and `p_adjusted`;}
#'     \item{`observed`}{the partition of all plots (see
#'       [partition_diversity()]);}
#'     \item{`plot_dist`}{the distances between plots, a `dist` object;}
#'     \item{`null_values`}{a `reps` x (classes x 4) matrix of the null
#'       values, columns `Ist_1`, `Pst_1`, ... (index and class);}
#'     \item{`envelope`}{with `reps` of 19 or more and the GET package installed, the
#'       global envelope of each index over the classes (see Null band): one
#'       row per class and index, `class`, `index`, `lower` and `upper`; NULL
#'       otherwise;}
#'     \item{`global`}{with it, the global test of each index's whole curve:
#'       `index`, `classes` (those whose index is defined), `n_null` (the
#'       replicates that define them all) and `p_value`;}
#'     \item{`exact`, `dropped`, `redrawn`}{whether every arrangement of the
#'       locations was taken once, and the replicates left out and drawn again
#'       (see [partition_test()]);}
#'     \item{`bounds`, `null`, `fixed`, `reps`, `alternative`, `p_adjust`,
#'       `call`}{the settings; `fixed` the indices that the null model keeps.}
#'   }
#'   `as.data.frame()` gives `table`, and with `envelope` the columns
#'   `envelope_lower` and `envelope_upper` (the global envelope in each
#'   class; NA where it does not reach: an index the null model keeps, a
#'   class where the index is undefined) and `global_p_value` (that of the
#'   row's index); `tidy()` the same rows with broom's column names
#'   (`estimate`, `statistic`, `p.value`, `null_low` and `null_high` for
#'   the band, `envelope_low`, `envelope_high` and `global.p.value`);
#'   `print()` gives each index's global p-value and the classes where its
#'   curve leaves the envelope; `plot()` draws the curves (see
#'   [plot.phylopart_space()]).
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
                            longlat = NULL, threads = NULL, missing = c("stop", "drop"),
                            p_adjust = "holm") {
  call <- match.call()
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  alternative <- check_choice(alternative, c("two.sided", "greater", "less"), "alternative")
  missing <- check_choice(missing, c("stop", "drop"), "missing")
  reps <- check_whole_number(reps, "reps", minimum = 0)
  p_adjust <- check_p_adjust(p_adjust)
  if (is.null(coords) && is.null(plot_dist)) {
    stop_arg("coords", "or `plot_dist` must be given: the positions of the plots or the distances between them.")
  }
  if (!is.null(coords) && !is.null(plot_dist)) {
    stop_arg("coords", "and `plot_dist` cannot both be given: give the positions of the plots or the distances between them.")
  }
  dist <- as_tree_input(dist, "dist")
  if (inherits(dist, "multiPhylo")) {
    surveys <- tree_surveys(comm, dist, abundance, NULL, "double", threads, missing)
    return(on_each_tree(dist, "Differentiation by distance between plots", call, function(i) {
      survey_space(surveys[[i]], comm, dist[[i]], coords, plot_dist, classes, longlat, reps, null, alternative,
                   threads, missing, p_adjust, call)
    }))
  }
  survey_space(new_survey(comm, dist, abundance, NULL, "double", threads, missing), comm, dist, coords, plot_dist,
               classes, longlat, reps, null, alternative, threads, missing, p_adjust, call)
}

# partition_space() on one survey; `comm` and `dist` as given, for the pool
# of a null model of the species.
survey_space <- function(survey, comm, dist, coords, plot_dist, classes, longlat, reps, null, alternative,
                         threads, missing, p_adjust, call) {
  abundance <- survey$abundance
  plots <- survey$plots
  check_space_memory(length(plots))
  geo <- if (is.null(coords)) check_plot_dist(plot_dist, plots) else coords_distances(coords, plots, longlat)
  bounds <- space_bounds(classes, geo)
  result <- run_partition(survey, pairs = TRUE)
  warn_undefined(result$n_pairs, result$within, plots)
  observed <- new_phylopart(result, survey, call)
  code <- distance_class(as.vector(geo), bounds)
  values <- set_indices(result, code, length(bounds))
  # A null model of the species draws from the table's columns, as in
  # partition_test().
  records <- if (identical(null, "locations")) survey else
    pool_records(null, list(survey), comm, dist, abundance, NULL, "double", threads, missing)[[1L]]
  model <- space_null(null, records)
  replicates <- if (reps > 0L) {
    columns <- paste(names(index_terms), rep(seq_along(bounds), each = 4L), sep = "_")
    statistic <- space_statistic(model, records, result, geo, bounds, code, as.vector(t(values$indices)))
    run_null(model, reps, 1L, statistic, columns, ways_out = "Give fewer `classes`.")
  }
  if (isTRUE(replicates$dropped > 0L) && !replicates$exact) warn_dropped(model, replicates$dropped, reps)
  table <- space_table(values, replicates$values, code, as.vector(geo), bounds, alternative, model$fixed,
                       isTRUE(replicates$exact))
  if (!is.null(replicates)) {
    table$p_adjusted <- stats::ave(table$p_value, table$index, FUN = function(p) stats::p.adjust(p, p_adjust))
    if (replicates$exact) {
      # Adjusted within each index; an index the null model keeps is not tested.
      note_unreachable(replicates$values, replace(table$observed, table$index %in% model$fixed, NA),
                       alternative, model$count, p_adjust, paste0("classes:", table$index))
    } else {
      note_too_few_reps(reps, alternative, p_adjust, list(classes = table[c("index", "p_value")]))
    }
  }
  envelope <- if (!is.null(replicates)) {
    space_envelope(table, replicates$values, alternative, model$fixed, replicates$exact)
  }
  structure(list(table = table, envelope = envelope$bands, global = envelope$tests,
                 observed = observed, plot_dist = geo, null_values = replicates$values,
                 bounds = bounds, null = model$name, fixed = model$fixed, reps = reps,
                 alternative = alternative, p_adjust = p_adjust, exact = isTRUE(replicates$exact),
                 dropped = if (!is.null(replicates)) replicates$dropped else 0L,
                 redrawn = if (!is.null(replicates)) replicates$redrawn else 0,
                 call = call),
            class = "phylopart_space")
}

# What partition_space() takes for its pairs, counted before the plot
# distances are formed: per pair of plots, the indices and between terms of
# the pairs (64 bytes), the plot distances with their copies and classes (at
# most 96, for a matrix given as `plot_dist` or the great-circle distances'
# terms), the pairs' within and between terms and their sums by class
# (about 224). The null driver counts the null values.
check_space_memory <- function(n_plots) {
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
  if (is.null(names)) names <- colnames(plot_dist)
  if (!is.null(colnames(plot_dist)) && !identical(colnames(plot_dist), names)) {
    stop_arg(arg, "must have the same plot names, in the same order, on rows and columns.")
  }
  if (!is.null(names)) {
    at <- match_plot_names(names, plots, arg, "Distances labelled by plots",
                           paste0("unname(as.matrix(", arg, "))"))
    plot_dist <- plot_dist[at, at, drop = FALSE]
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
             if (is.matrix(coords) || is.data.frame(coords)) sprintf("%d columns", ncol(coords)) else class(coords)[1L], ".",
             degree_columns_hint(if (is.matrix(coords)) colnames(coords), arg))
  }
  names <- if (!automatic) rownames(coords)
  if (!is.null(names)) {
    coords <- coords[match_plot_names(names, plots, arg, "Rows of positions named by plots",
                                      paste0("rownames(", arg, ") <- NULL")), , drop = FALSE]
  } else if (nrow(coords) != length(plots)) {
    stop_arg(arg, sprintf("must have one row per plot (%d), not %d, or rows named by the plots.",
                          length(plots), nrow(coords)))
  }
  if (!all(is.finite(coords))) {
    stop_arg(arg, "has missing or infinite positions for plots ",
             format_items(plots[rowSums(!is.finite(coords)) > 0]), ". Leave those plots out of `comm` and `",
             arg, "` alike: keep <- stats::complete.cases(", arg, "), then comm[keep, ] and ", arg, "[keep, ].")
  }
  if (!is.null(longlat) && !identical(longlat, TRUE) && !identical(longlat, FALSE)) {
    stop_arg("longlat", "must be NULL, TRUE or FALSE, not ", describe_value(longlat), ".")
  }
  axes <- coordinate_axes(colnames(coords))
  if (!anyNA(axes)) coords <- coords[, order(axes == "north"), drop = FALSE]
  if (is.null(longlat)) longlat <- !anyNA(axes) && all(attr(axes, "degrees"))
  rownames(coords) <- plots
  if (!longlat) return(stats::dist(coords))
  column <- function(k) if (is.null(colnames(coords))) c("first", "second")[k] else sprintf("\"%s\"", colnames(coords)[k])
  beyond <- function(k, limit, what) {
    out <- abs(coords[, k]) > limit
    if (any(out)) {
      stop_arg(arg, sprintf("has %s beyond -%d to %d degrees in column %s, for plots ", what, limit, limit, column(k)),
               format_items(plots[out]), ". Give longitudes and latitudes in decimal degrees, or plane ",
               "coordinates with longlat = FALSE.")
    }
  }
  beyond(2L, 90, "latitudes")
  beyond(1L, 360, "longitudes")
  great_circle(coords, plots)
}

# The axis each of two named columns of positions gives, "east" (x,
# longitude) or "north" (y, latitude), NA unless the names give one each;
# attribute `degrees` says which names are those of longitudes or latitudes
# (any case, in either order: "lat", "Latitude", "lon", "long", "lng",
# "longitude", or names that start so), rather than x and y.
coordinate_axes <- function(columns) {
  if (length(columns) != 2L) return(structure(c(NA_character_, NA_character_), degrees = c(FALSE, FALSE)))
  columns <- tolower(trimws(columns))
  latitude <- grepl("^lat", columns)
  longitude <- grepl("^(lon|lng)", columns)
  axes <- ifelse(longitude | columns == "x", "east", ifelse(latitude | columns == "y", "north", NA_character_))
  if (anyNA(axes) || axes[1L] == axes[2L]) axes[] <- NA_character_
  structure(axes, degrees = latitude | longitude)
}

# Tables of positions often hold projected and geographic coordinates side
# by side (betapart's coords.s: x.utm, y.utm, lon, lat): where exactly one
# column is named for each of longitude and latitude, the call that takes
# them is named.
degree_columns_hint <- function(columns, arg) {
  named <- tolower(trimws(columns))
  longitude <- columns[grepl("^(lon|lng)", named)]
  latitude <- columns[grepl("^lat", named)]
  if (length(longitude) != 1L || length(latitude) != 1L) return("")
  sprintf(" For great-circle distances between its longitudes and latitudes, give %s[, c(\"%s\", \"%s\")].",
          arg, longitude, latitude)
}

# Haversine distances in km between longitudes and latitudes in degrees.
great_circle <- function(coords, plots, radius = 6371.0088) {
  n <- nrow(coords)
  pairs <- pair_plots(n)
  first <- pairs$first
  second <- pairs$second
  rad <- coords * pi / 180
  dlat <- rad[second, 2L] - rad[first, 2L]
  dlon <- rad[second, 1L] - rad[first, 1L]
  h <- sin(dlat / 2)^2 + cos(rad[first, 2L]) * cos(rad[second, 2L]) * sin(dlon / 2)^2
  values <- 2 * radius * asin(pmin(1, sqrt(h)))
  structure(values, Size = n, Labels = plots, Diag = FALSE, Upper = FALSE,
            method = "great circle (km)", class = "dist")
}

# "locations", or a null model of the species as partition_test() draws them.
space_null <- function(null, survey) {
  if (identical(null, "locations")) {
    return(permutation_null("locations", "locations of the plots permuted", seq_along(survey$plots),
                            keeps = "each plot's composition"))
  }
  null_model(null, survey, "comm", NULL, NULL)
}

# The statistic of partition_space() for the null driver: the class indices
# of a replicate, class after class. Under "locations" plot a takes the
# location of plot order[a], so the classes of the pairs change and their
# terms do not: sums over the pairs, no run of the engine. Under a null model
# of the species the engine runs on each null table, which counts only when
# it defines every pair and plot term the observed data define (as in
# partition_test()). Either way, a replicate counts when it defines every
# class index the observed data define.
space_statistic <- function(model, survey, result, geo, bounds, code, observed) {
  n_classes <- length(bounds)
  required <- is.finite(observed)
  one <- function(values) as.vector(t(values$indices))
  counted <- function(kept, defined = TRUE) {
    list(defined = defined && all(is.finite(kept[required])), kept = kept, summarised = NULL)
  }
  if (model$name == "locations") {
    classes <- as.matrix(geo)
    classes[] <- distance_class(as.vector(classes), bounds)
    terms <- result[c("within", "between")]
    pairs <- pair_plots(nrow(classes))
    return(function() function(order) {
      counted(one(set_indices(terms, classes[cbind(order[pairs$first], order[pairs$second])], n_classes)))
    })
  }
  defines <- definition(result, NULL)
  function() {
    survey <- survey_threads(survey)
    function(draw) {
      run <- run_engine(model$apply(survey, draw), c("within", "pair_sets"), sets = code, n_sets = n_classes)
      counted(one(set_sums_indices(run$pair_sets)), defines_observed(definition(run, NULL), defines))
    }
  }
}

# The global envelope of each index over the classes (see
# global_envelope()): one row per class and index, and one global test per
# index; NULL without GET.
space_envelope <- function(table, null_values, alternative, fixed, exact = FALSE) {
  parts <- lapply(setdiff(names(index_terms), fixed), function(index) {
    rows <- which(table$index == index)
    envelope <- global_envelope(table$class[rows], table$observed[rows], null_values[, rows, drop = FALSE],
                                alternative, exact = exact)
    if (is.null(envelope)) return(NULL)
    list(bands = data.frame(class = table$class[rows[envelope$at]], index = index, lower = envelope$lower,
                            upper = envelope$upper, stringsAsFactors = FALSE),
         tests = data.frame(index = index, classes = length(envelope$at), n_null = envelope$n_null,
                            p_value = envelope$p_value, stringsAsFactors = FALSE))
  })
  parts <- Filter(Negate(is.null), parts)
  if (!length(parts)) return(NULL)
  list(bands = do.call(rbind, lapply(parts, `[[`, "bands")), tests = do.call(rbind, lapply(parts, `[[`, "tests")))
}

space_table <- function(values, null_values, code, x, bounds, alternative, fixed, exact = FALSE) {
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
    row <- c(test_index(table$observed[k], null, alternative, exact), null_band(null))
    if (table$index[k] %in% fixed) row <- keep_fixed(row)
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
    runs <- if (x$exact) {
      sprintf("all %s, each once (exact p-values)", count_of(nrow(x$null_values) + x$dropped, "arrangement"))
    } else {
      count_of(x$reps, "replicate")
    }
    cat(sprintf("Null band: %s, %s, alternative: %s\n", runs,
                if (x$null == "locations") "locations of the plots permuted" else sprintf("null model \"%s\"", x$null),
                x$alternative))
  }
  cat("\n")
  columns <- intersect(c("class", "from", "to", "distance", "pairs", "index", "observed", "lower", "upper",
                         "p_value"), names(x$table))
  # The distances are in the units of the coordinates, not indices.
  print_numbers(x$table[columns], digits, row.names = FALSE, zero = c("observed", "lower", "upper"))
  cat("\nGlobal indices:\n")
  print_numbers(x$observed$global, digits)
  if (!is.null(x$global)) {
    cat("Whole curve of each index against its global envelope (extreme rank length):\n")
    bounds <- space_envelope_bounds(x)
    for (k in seq_len(nrow(x$global))) {
      index <- x$global$index[k]
      rows <- x$table$index == index
      outside <- marked_points("envelope", x$table$observed[rows], NULL, NULL,
                               list(lower = bounds$lower[rows], upper = bounds$upper[rows]))
      cat(sprintf("  %s: global p = %s, %s\n", index, format(x$global$p_value[k], digits = digits),
                  envelope_exits(x$table$class[rows][outside], "in class", "in classes")))
    }
  }
  for (index in x$fixed) cat(sprintf("%s: not changed by this null model (no test)\n", index))
  invisible(x)
}

#' @rdname partition_space
#' @export
as.data.frame.phylopart_space <- function(x, row.names = NULL, optional = FALSE, ...) {
  table <- x$table
  if (!is.null(x$envelope)) {
    bounds <- space_envelope_bounds(x)
    table$envelope_lower <- bounds$lower
    table$envelope_upper <- bounds$upper
    table$global_p_value <- bounds$p_value
  }
  data.frame(table, row.names = row.names, stringsAsFactors = FALSE)
}

# The global envelope of a space result at each row of its table, and the
# global p-value of the row's index; NA where the envelope does not reach
# (an index the null model keeps, a class where the index is undefined).
space_envelope_bounds <- function(x) {
  at <- match(paste(x$table$class, x$table$index), paste(x$envelope$class, x$envelope$index))
  list(lower = x$envelope$lower[at], upper = x$envelope$upper[at],
       p_value = x$global$p_value[match(x$table$index, x$global$index)])
}

#' @rdname partition_space
#' @exportS3Method generics::tidy
tidy.phylopart_space <- function(x, ...) {
  t <- x$table
  out <- data.frame(class = t$class, distance = t$distance, index = t$index, estimate = t$observed,
                    n_pairs = t$n_pairs, stringsAsFactors = FALSE)
  if (x$reps > 0L) {
    out <- data.frame(out, null_mean = t$null_mean, null_sd = t$null_sd, statistic = t$ses,
                      p.value = t$p_value, null_low = t$lower, null_high = t$upper, stringsAsFactors = FALSE)
    if (!is.null(x$envelope)) {
      bounds <- space_envelope_bounds(x)
      out <- data.frame(out, envelope_low = bounds$lower, envelope_high = bounds$upper,
                        global.p.value = bounds$p_value)
    }
    out$method <- if (x$null == "locations") "permutation of plot locations" else sprintf("null model \"%s\"", x$null)
    out$alternative <- x$alternative
  }
  as_tidy_table(out)
}

#' Distance decay curves of differentiation
#'
#' Draws, for each index asked for, its value in each class of distance
#' between plots (at the mean distance of the class) over the central 95 %
#' of its null values (grey band) and their mean (dashed), with the global
#' index as a dotted line and, where the result has one, the global
#' envelope of the index (thin grey lines), whose global p-value stands in
#' the panel's title. Filled points mark the classes that `mark` names: with
#' `"adjusted"` (the default) those whose p-value adjusted over the classes
#' (`p_adjusted`, by the result's `p_adjust`) is at most `alpha`; with
#' `"envelope"` those where the curve leaves its global envelope, which it
#' does somewhere exactly when its global p-value is at most 0.05. The
#' legend, below the panels, says which.
#'
#' @param x A `"phylopart_space"` object, from [partition_space()].
#' @param index The indices to draw, one panel each.
#' @param alpha The level at or below which an adjusted p-value is marked.
#' @param mark The classes filled: `"adjusted"` or `"envelope"` (see above;
#'   `"envelope"` needs a result with a global envelope).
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
plot.phylopart_space <- function(x, index = c("Ist", "Pst", "Bst", "PIst"), alpha = 0.05,
                                 mark = c("adjusted", "envelope"), ...) {
  if (!is.character(index) || !length(index) || !all(index %in% names(index_terms))) {
    stop_arg("index", "must name indices among \"Ist\", \"Pst\", \"Bst\" and \"PIst\", not ", describe_value(index), ".")
  }
  mark <- check_mark(mark, x$envelope)
  index <- unique(index)
  panels <- length(index)
  layout <- if (panels == 1L) c(1L, 1L) else if (panels == 2L) c(1L, 2L) else c(2L, 2L)
  old <- graphics::par(mfrow = layout, mar = c(4, 4, 2.5, 1), oma = c(3.5, 0, 0, 0))
  on.exit(graphics::par(old))
  tested <- x$reps > 0L
  enveloped <- !is.null(x$envelope)
  for (k in index) {
    rows <- x$table[x$table$index == k & is.finite(x$table$observed), , drop = FALSE]
    band <- x$envelope[x$envelope$index == k, , drop = FALSE]
    band <- band[match(rows$class, band$class), c("lower", "upper")]
    global <- x$observed$global[[k]]
    global_p <- x$global$p_value[x$global$index == k]
    span <- c(rows$observed, global, if (tested) c(rows$lower, rows$upper, rows$null_mean),
              if (enveloped) unlist(band))
    args <- utils::modifyList(list(x = rows$distance, y = rows$observed, type = "n",
                                   ylim = range(span[is.finite(span)]),
                                   xlab = "Distance between plots", ylab = k,
                                   main = if (length(global_p)) sprintf("%s (global p = %s)", k, format(global_p, digits = 2L)) else k),
                              list(...))
    if (!nrow(rows)) {
      graphics::plot.new()
      graphics::title(main = k)
      graphics::text(0.5, 0.5, "not defined in any class")
      next
    }
    do.call(graphics::plot, args)
    if (tested) {
      inner <- is.finite(rows$lower) & is.finite(rows$upper)
      if (any(inner)) {
        graphics::polygon(c(rows$distance[inner], rev(rows$distance[inner])),
                          c(rows$lower[inner], rev(rows$upper[inner])),
                          col = grDevices::grey(0.85), border = NA)
      }
      graphics::lines(rows$distance, rows$null_mean, lty = 2L, col = grDevices::grey(0.3))
    }
    if (enveloped) draw_envelope(rows$distance, band)
    graphics::abline(h = global, lty = 3L, col = grDevices::grey(0.4))
    graphics::lines(rows$distance, rows$observed, lwd = 2, col = "red")
    filled <- if (tested) marked_points(mark, rows$observed, rows$p_adjusted, alpha, band) else rep(FALSE, nrow(rows))
    graphics::points(rows$distance, rows$observed, col = "red", pch = ifelse(filled, 19L, 1L))
  }
  # Outside the panels, so that it covers none of the curves.
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  keys <- curve_legend(if (tested) mark_label(mark, alpha, x$p_adjust), tested, enveloped, global_index = TRUE)
  do.call(graphics::legend, c(list("bottom", ncol = 3L, bty = "n", cex = 0.8, xpd = TRUE), keys))
  invisible(x)
}
