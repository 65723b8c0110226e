#' Diversity partitions as tables
#'
#' Print a [partition_diversity()] result, or turn it into a data frame for
#' further work: `as.data.frame()` gives one row per pair of plots and one
#' column per index; `tidy()` (a method of the generic of the generics
#' package, which broom re-exports) gives one row per pair of plots and
#' index, the long form that plotting and modelling packages take.
#'
#' @param x A `"phylopart"` object, from [partition_diversity()].
#' @param digits Significant digits to print.
#' @param row.names,optional As for [as.data.frame()]: row names to give
#'   the result, or `NULL` for the default ones; `optional` is not used.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly. `as.data.frame()`: a data frame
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
#' as.data.frame(res)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(res)
#' }
#' @name phylopart_results
NULL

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
#' @param ... Not used.
#' @return `as.data.frame()`: a data frame with one row per index and the
#'   columns `index`, `observed`, `null_mean`, `null_sd`, `ses`
#'   (standardized effect size), `p_value` and `n_null` (the number of
#'   finite null values), as described in [partition_test()].
#'
#'   `summary()`: an object of class `"summary.phylopart_test"` holding that
#'   data frame (`table`) and the settings of the test, which prints
#'   compactly.
#'
#'   `tidy()`: a tibble when the tibble package is installed, otherwise a
#'   data frame, with columns `index`, `estimate` (the observed value),
#'   `null_mean`, `null_sd`, `statistic` (the standardized effect size),
#'   `p.value`, `n_null`, `method` (the null model) and `alternative`.
#' @seealso [phylopart_results] for the results of
#'   [partition_diversity()].
#' @examples
#' data("meadow", package = "phylopart")
#' set.seed(1)
#' test <- partition_test(meadow$comm, meadow$tree, abundance = "counts", reps = 19)
#' summary(test)
#' as.data.frame(test)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(test)
#' }
#' @name phylopart_test_results
NULL

#' @rdname phylopart_test_results
#' @export
as.data.frame.phylopart_test <- function(x, row.names = NULL, optional = FALSE, ...) {
  table <- x$summary
  table$n_null <- as.integer(table$n_null)
  data.frame(index = rownames(table), table, row.names = row.names, stringsAsFactors = FALSE)
}

#' @rdname phylopart_test_results
#' @export
summary.phylopart_test <- function(object, ...) {
  structure(list(table = as.data.frame(object),
                 n_plots = attr(object$observed$pairwise$Ist, "Size"),
                 abundance = object$observed$abundance,
                 null = object$null, reps = object$reps, alternative = object$alternative),
            class = "summary.phylopart_test")
}

#' @rdname phylopart_test_results
#' @export
print.summary.phylopart_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Test of %s (%s): null model \"%s\", %s, %s\n",
              count_of(x$n_plots, "plot"), x$abundance, x$null, count_of(x$reps, "replicate"),
              x$alternative))
  print(x$table, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname phylopart_test_results
#' @exportS3Method generics::tidy
tidy.phylopart_test <- function(x, ...) {
  table <- as.data.frame(x)
  as_tidy_table(data.frame(index = table$index, estimate = table$observed,
                           null_mean = table$null_mean, null_sd = table$null_sd,
                           statistic = table$ses, p.value = table$p_value, n_null = table$n_null,
                           method = sprintf("null model \"%s\"", x$null),
                           alternative = x$alternative, stringsAsFactors = FALSE))
}

as_tidy_table <- function(table) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(table) else table
}
