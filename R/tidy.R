#' Diversity partitions as tables
#'
#' Print or summarise a [partition_diversity()] result, or turn it into a
#' data frame for further work: `summary()` gives one row per index, the
#' global value and the spread of the pairwise ones; `as.data.frame()` gives
#' one row per pair of plots and one
#' column per index; `tidy()` (a method of the generic of the generics
#' package, which broom re-exports) gives one row per pair of plots and
#' index, the long form that plotting and modelling packages take.
#'
#' @param x A `"phylopart"` object, from [partition_diversity()] (for
#'   `print()`: also its summary).
#' @param digits Significant digits to print.
#' @param row.names,optional As for [as.data.frame()]: row names to give
#'   the result, or `NULL` for the default ones; `optional` is not used.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly. `summary()`: an object of class
#'   `"summary.phylopart"`, whose `table` has one row per index: `index`,
#'   `global` (the global index), `n_pairs` (the pairs of plots it sums
#'   over), `min`, `median` and `max` of its finite pairwise values and
#'   `negative`, how many of these are below 0; it prints with the ranges of
#'   the within-plot terms and the depth profile. `as.data.frame()`: a data frame
#'   with columns `plot1` and `plot2` (the plot names of the pair) and `Ist`,
#'   `Pst`, `Bst` and `PIst`. `tidy()`: a tibble when the tibble package is
#'   installed, otherwise a data frame, with columns `plot1`, `plot2`,
#'   `index` (the name of the index) and `estimate` (its value). For a
#'   partition without pairs (`pairwise = FALSE`), the same per plot:
#'   `as.data.frame()` gives its `plots` table (a column `plot` and each
#'   plot's mean index against the others), `tidy()` the columns `plot`,
#'   `index` and `estimate`.
#' @seealso [phylopart_test_results] for the results of
#'   [partition_test()].
#' @examples
#' comm <- rbind(dry = c(a = 5, b = 3, c = 0, d = 1),
#'               mid = c(a = 2, b = 2, c = 1, d = 1),
#'               wet = c(a = 0, b = 1, c = 6, d = 4))
#' d <- matrix(c(0, 1, 4, 4,
#'               1, 0, 4, 4,
#'               4, 4, 0, 2,
#'               4, 4, 2, 0), 4, dimnames = list(letters[1:4], letters[1:4]))
#' res <- partition_diversity(comm, d, abundance = "counts")
#' print(res, digits = 3)
#' summary(res)
#' as.data.frame(res)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(res)
#' }
#' @name phylopart_results
NULL

#' @rdname phylopart_results
#' @param object A `"phylopart"` object, for `summary()`.
#' @export
summary.phylopart <- function(object, ...) {
  pairwise <- object$pairwise
  if (is.null(pairwise)) {
    stop_arg("object", "holds no pairwise indices to summarise (a partition with pairwise = FALSE): ",
             "its `global`, `within`", if (!is.null(object$plots)) " and `plots`", " are the summary.")
  }
  n_plots <- plot_count(object)
  all_pairs <- n_plots * (n_plots - 1) / 2
  spread <- t(vapply(pairwise, function(d) {
    finite <- d[is.finite(d)]
    c(if (length(finite)) stats::quantile(finite, c(0, 0.5, 1), names = FALSE) else rep(NA_real_, 3),
      sum(finite < 0))
  }, numeric(4)))
  n_pairs <- if (is.null(object$n_pairs)) rep(all_pairs, length(pairwise)) else object$n_pairs
  table <- data.frame(index = names(pairwise), global = unname(object$global[names(pairwise)]),
                      n_pairs = as.integer(n_pairs), min = spread[, 1L], median = spread[, 2L],
                      max = spread[, 3L], negative = as.integer(spread[, 4L]),
                      row.names = NULL, stringsAsFactors = FALSE)
  structure(list(table = table, n_plots = n_plots, within = object$within, abundance = object$abundance,
                 engine = object$engine, profile = object$profile),
            class = "summary.phylopart")
}

#' @rdname phylopart_results
#' @export
print.summary.phylopart <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Diversity partitioning among %s (values read as %s; %s engine)\n",
              count_of(x$n_plots, "plot"), x$abundance, x$engine))
  cat(sprintf("Global indices, and the pairwise ones over the %s:\n",
              count_of(x$n_plots * (x$n_plots - 1) / 2, "pair of plots", "pairs of plots")))
  print_numbers(x$table, digits, row.names = FALSE)
  if (!is.null(x$within)) {
    cat("\nWithin-plot terms over the plots:\n")
    terms <- x$within[c("richness", "total", "D", "M", "B", "P")]
    ranges <- vapply(terms, function(v) {
      finite <- v[is.finite(v)]
      if (length(finite)) c(stats::median(finite), range(finite)) else rep(NA_real_, 3)
    }, numeric(3))
    dimnames(ranges) <- list(c("median", "min", "max"), names(terms))
    # Diversities in the units of the distances, not indices.
    print_numbers(ranges, digits, zero = FALSE)
  }
  if (!is.null(x$profile)) {
    cat("\nDepth profile of Ist:\n")
    print_numbers(x$profile, digits, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname phylopart_results
#' @exportS3Method generics::tidy
tidy.phylopart <- function(x, ...) {
  if (is.null(x$pairwise)) {
    plots <- as.data.frame(x)
    indices <- setdiff(names(plots), "plot")
    return(as_tidy_table(data.frame(plot = rep(plots$plot, each = length(indices)),
                                    index = rep(indices, times = nrow(plots)),
                                    estimate = as.vector(t(as.matrix(plots[indices]))),
                                    stringsAsFactors = FALSE)))
  }
  pairs <- as.data.frame(x)
  indices <- names(x$pairwise)
  long <- data.frame(plot1 = rep(pairs$plot1, each = length(indices)),
                     plot2 = rep(pairs$plot2, each = length(indices)),
                     index = rep(indices, times = nrow(pairs)),
                     estimate = as.vector(t(as.matrix(pairs[indices]))),
                     stringsAsFactors = FALSE)
  as_tidy_table(long)
}

#' Randomization test results as tables
#'
#' Summarise the result of a [partition_test()] or turn it into a data
#' frame, one row per index. `summary()` prints the test in a few lines;
#' `as.data.frame()` gives the table of the test with the index names in a
#' column; `tidy()` (a method of the generic of the generics package, which
#' broom re-exports) gives the same rows with the column names of broom, so
#' that tests can be stacked with those of other packages.
#'
#' @param x,object A `"phylopart_test"` object, from [partition_test()]
#'   (for `print()`: its summary).
#' @param row.names,optional As for [as.data.frame()]: row names to give
#'   the result, or `NULL` for the default ones; `optional` is not used.
#' @param digits Significant digits to print.
#' @param which `"global"` (the default), the tests of the global indices;
#'   or `"profile"`, those of the depth profile (a test with `depths`).
#' @param ... Not used.
#' @return `as.data.frame()`: a data frame with one row per index and the
#'   columns `index`, `observed`, `null_mean`, `null_sd`, `ses`
#'   (standardized effect size), `p_value` and `n_null` (the number of
#'   finite null values), as described in [partition_test()]. With `which
#'   = "profile"`, the test's `profile` (one row per depth), and with its
#'   global envelope the columns `envelope_lower` and `envelope_upper` (NA
#'   at a depth where Ist is undefined) and `global_p_value`, the
#'   envelope's global p-value.
#'
#'   `summary()`: an object of class `"summary.phylopart_test"` holding that
#'   data frame (`table`) and the settings of the test, which prints
#'   compactly.
#'
#'   `tidy()`: a tibble when the tibble package is installed, otherwise a
#'   data frame, with columns `index`, `estimate` (the observed value),
#'   `null_mean`, `null_sd`, `statistic` (the standardized effect size),
#'   `p.value`, `n_null`, `method` (the null model) and `alternative`.
#'   With `which = "profile"`, one row per depth: `depth`, `lineages` (or
#'   `mean_lineages`), `estimate` (Ist at that depth), `null_mean`,
#'   `null_sd`, `statistic`, `p.value`, `adj.p.value` (adjusted over the
#'   depths), `n_null`, `null_low` and `null_high` (the central 95 % of the
#'   null values), with a global envelope `envelope_low`, `envelope_high`
#'   and `global.p.value`, then `method` and `alternative`.
#' @seealso [phylopart_results] for the results of
#'   [partition_diversity()].
#' @examples
#' data("meadow", package = "phylopart")
#' set.seed(1)
#' test <- partition_test(meadow$comm, meadow$tree, abundance = "counts",
#'                        reps = 19)
#' summary(test)
#' as.data.frame(test)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(test)
#' }
#' @name phylopart_test_results
NULL

#' @rdname phylopart_test_results
#' @export
as.data.frame.phylopart_test <- function(x, row.names = NULL, optional = FALSE, which = c("global", "profile"),
                                         ...) {
  if (check_choice(which, c("global", "profile"), "which") == "profile") {
    return(data.frame(profile_with_envelope(x), row.names = row.names, stringsAsFactors = FALSE))
  }
  table <- x$summary
  table$n_null <- as.integer(table$n_null)
  data.frame(index = rownames(table), table, row.names = row.names, stringsAsFactors = FALSE)
}

# The profile of a test, with the bounds of its global envelope at each
# depth (NA where Ist is undefined) and the envelope's global p-value.
profile_with_envelope <- function(x) {
  if (is.null(x$profile)) stop_arg("which", "= \"profile\" needs a test with `depths` and the double engine.")
  profile <- x$profile
  profile$n_null <- as.integer(profile$n_null)
  if (!is.null(x$profile_envelope)) {
    at <- match(profile$depth, x$profile_envelope$depth)
    profile$envelope_lower <- x$profile_envelope$lower[at]
    profile$envelope_upper <- x$profile_envelope$upper[at]
    profile$global_p_value <- x$profile_global$p_value
  }
  profile
}

#' @rdname phylopart_test_results
#' @export
summary.phylopart_test <- function(object, ...) {
  structure(list(table = as.data.frame(object),
                 n_plots = plot_count(object$observed),
                 abundance = object$observed$abundance,
                 null = object$null, reps = object$reps, runs = test_runs(object),
                 alternative = object$alternative),
            class = "summary.phylopart_test")
}

#' @rdname phylopart_test_results
#' @export
print.summary.phylopart_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Test of %s (%s): null model \"%s\", %s, %s\n",
              count_of(x$n_plots, "plot"), x$abundance, x$null, x$runs, x$alternative))
  print_numbers(x$table, digits, row.names = FALSE)
  invisible(x)
}

#' @rdname phylopart_test_results
#' @exportS3Method generics::tidy
tidy.phylopart_test <- function(x, which = c("global", "profile"), ...) {
  if (check_choice(which, c("global", "profile"), "which") == "profile") {
    p <- profile_with_envelope(x)
    lineages <- intersect(c("lineages", "mean_lineages"), names(p))
    out <- data.frame(depth = p$depth, p[lineages], estimate = p$observed, null_mean = p$null_mean,
                      null_sd = p$null_sd, statistic = p$ses, p.value = p$p_value, adj.p.value = p$p_adjusted,
                      n_null = p$n_null, null_low = p$lower, null_high = p$upper, stringsAsFactors = FALSE)
    if (!is.null(p$envelope_lower)) {
      out <- data.frame(out, envelope_low = p$envelope_lower, envelope_high = p$envelope_upper,
                        global.p.value = p$global_p_value)
    }
    out$method <- sprintf("null model \"%s\"", x$null)
    out$alternative <- x$alternative
    return(as_tidy_table(out))
  }
  table <- as.data.frame(x)
  as_tidy_table(data.frame(index = table$index, estimate = table$observed,
                           null_mean = table$null_mean, null_sd = table$null_sd,
                           statistic = table$ses, p.value = table$p_value, n_null = table$n_null,
                           method = sprintf("null model \"%s\"", x$null),
                           alternative = x$alternative, stringsAsFactors = FALSE))
}

#' @rdname partition_nodes
#' @details `tidy()` (a method of the generic of the generics package, which
#'   broom re-exports) gives one row per node with the column names of broom:
#'   `node`, `label`, `name`, `tips`, `plots`, `estimate` (the node's Ist)
#'   and with a test `null_mean`, `null_sd`, `statistic` (the standardized
#'   effect size), `p.value`, `n_null`, `method` and `alternative`; a tibble
#'   when the tibble package is installed, otherwise a data frame.
#' @exportS3Method generics::tidy
tidy.phylopart_nodes <- function(x, ...) {
  table <- structure(x, class = "data.frame")
  attributes(table)[c("tree", "abundance", "null", "reps", "alternative")] <- NULL
  out <- data.frame(table[c("node", "label", "name", "tips", "plots")], estimate = table$Ist,
                    stringsAsFactors = FALSE)
  if (attr(x, "reps") > 0L) {
    out <- data.frame(out, null_mean = table$null_mean, null_sd = table$null_sd, statistic = table$ses,
                      p.value = table$p_value, n_null = as.integer(table$n_null),
                      method = sprintf("null model \"%s\", %s", attr(x, "null"),
                                       count_of(attr(x, "reps"), "replicate")),
                      alternative = attr(x, "alternative"), stringsAsFactors = FALSE)
  }
  as_tidy_table(out)
}

# Where a curve leaves its global envelope, in words: "leaves it in classes
# 1, 3", or that it stays within it.
envelope_exits <- function(points, one, several) {
  if (!length(points)) return("within it everywhere")
  sprintf("leaves it %s %s", if (length(points) == 1L) one else several,
          paste(format_numbers(points, 4L), collapse = ", "))
}

as_tidy_table <- function(table) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(table) else table
}

# The package's one digit policy for printed numbers: every value is shown
# on its own with at most `digits` significant digits (R's print of a table
# would give a column the digits its smallest value needs), and columns of
# whole numbers (counts) in full. With `zero`, values nearer 0 than
# `index_noise` are shown as 0.
format_numbers <- function(x, digits, zero = FALSE) {
  out <- rep("NA", length(x))
  finite <- is.finite(x)
  out[is.nan(x)] <- "NaN"
  out[x %in% Inf] <- "Inf"
  out[x %in% -Inf] <- "-Inf"
  if (!any(finite)) return(out)
  values <- x[finite]
  if (zero) values[abs(values) < index_noise] <- 0
  if (all(values == round(values)) && all(abs(values) < 1e15)) {
    out[finite] <- formatC(values, format = "d", big.mark = "")
    return(out)
  }
  values <- signif(values, digits)
  wide <- values != 0 & (abs(values) < 1e-4 | abs(values) >= 1e15)
  out[finite] <- ifelse(wide, formatC(values, digits = digits, format = "g"),
                        formatC(values, digits = digits, format = "fg"))
  trimws(out)
}

# An index is 1 - within / between: where the two sums are equal in exact
# arithmetic, their rounding leaves a few units of the last place of 1
# (2.2e-16, -1.1e-16), which is 0 within what doubles can tell. So is the
# spread, and the effect size, of such values. Values of indices and of
# their tests below this are printed as 0.
index_noise <- 64 * .Machine$double.eps

# A data frame, matrix or named vector printed under that policy; `zero`
# names the columns of index values (or TRUE: every column) whose rounding
# noise is shown as 0.
print_numbers <- function(x, digits, row.names = TRUE, zero = TRUE) {
  snapped <- function(name) isTRUE(zero) || name %in% zero
  if (is.data.frame(x)) {
    shown <- x
    for (k in seq_along(shown)) {
      if (is.numeric(shown[[k]])) shown[[k]] <- format_numbers(shown[[k]], digits, snapped(names(shown)[k]))
    }
    print(shown, right = TRUE, row.names = row.names)
  } else if (is.matrix(x)) {
    shown <- vapply(seq_len(ncol(x)), function(k) format_numbers(x[, k], digits, snapped(colnames(x)[k])),
                    character(nrow(x)))
    dim(shown) <- dim(x)
    dimnames(shown) <- dimnames(x)
    print(shown, quote = FALSE, right = TRUE)
  } else {
    print(stats::setNames(format_numbers(x, digits, isTRUE(zero)), names(x)), quote = FALSE, right = TRUE)
  }
  invisible(x)
}

# The number of plots of a partition, whichever of its parts it holds.
plot_count <- function(x) {
  if (!is.null(x$within)) return(nrow(x$within))
  if (!is.null(x$pairwise)) return(as.integer(attr(x$pairwise$Ist, "Size")))
  nrow(x$plots)
}
