#' Community table from a data frame with plots in a column
#'
#' Turns survey data as they usually come, a long table with one row per
#' plot and species or a wide table with the plot names in a column, into
#' the plots by species matrix that [partition_diversity()] and
#' [partition_test()] take.
#'
#' A long table names its `species` column; every row gives the `value`
#' (an abundance, a count of individuals) of one species in one plot, and
#' without a `value` column every row stands for a presence (1). Rows that
#' repeat a plot and species are summed, with a message (presences stay 1).
#' Plots and species that no row names together get 0.
#'
#' A wide table (`species = NULL`) has one row per plot; every numeric
#' column other than `plot` is a species, and the columns that are not
#' numeric are left out with a message. Rows that repeat a plot are summed,
#' with a message.
#'
#' Plots and species come in the order of their first appearance, or in the
#' order of the levels of a factor column.
#'
#' @param data A data frame (a tibble will do).
#' @param plot The name of the column of `data` that holds the plot names.
#' @param species For a long table, the name of the column that holds the
#'   species names; `NULL` (the default) for a wide table.
#' @param value For a long table, the name of the column that holds the
#'   values, or `NULL` (the default) for presences.
#' @return A numeric matrix with one row per plot and one column per
#'   species, named by them.
#' @seealso [partition_diversity()].
#' @examples
#' long <- data.frame(site = c("dry", "dry", "wet", "wet", "wet"),
#'                    taxon = c("Abies alba", "Carex nigra", "Carex nigra",
#'                              "Juncus effusus", "Carex nigra"),
#'                    n = c(3, 1, 4, 6, 2))
#' community_matrix(long, plot = "site", species = "taxon", value = "n")
#' community_matrix(long, plot = "site", species = "taxon")
#'
#' wide <- data.frame(site = c("dry", "wet"), Abies_alba = c(3, 0),
#'                    Carex_nigra = c(1, 6), Juncus_effusus = c(0, 6))
#' community_matrix(wide, plot = "site")
#' @export
community_matrix <- function(data, plot, species = NULL, value = NULL) {
  if (!is.data.frame(data)) {
    stop_arg("data", "must be a data frame, not ", class(data)[1L], ".")
  }
  check_column(data, plot, "plot")
  if (is.null(species)) {
    if (!is.null(value)) {
      stop_arg("value", "goes with a long table: give `species` too, or leave `value` NULL for a wide table.")
    }
    return(wide_community(data, plot))
  }
  check_column(data, species, "species")
  if (identical(species, plot)) stop_arg("species", "must name another column than `plot`.")
  if (!is.null(value)) {
    check_column(data, value, "value")
    if (value %in% c(plot, species)) stop_arg("value", "must name another column than `plot` and `species`.")
  }
  long_community(data, plot, species, value)
}

check_column <- function(data, column, arg) {
  if (!is.character(column) || length(column) != 1L || is.na(column)) {
    stop_arg(arg, "must be the name of a column of `data`, not ", describe_value(column), ".")
  }
  if (!column %in% names(data)) {
    stop_arg(arg, sprintf("names no column of `data`: \"%s\" is not among ", column),
             format_items(names(data), 10L), ".")
  }
  labels <- data[[column]]
  if (arg != "value" && anyNA(labels)) {
    stop_arg(arg, sprintf("column \"%s\" has missing names in rows ", column),
             row_numbers(is.na(labels)), ".")
  }
}

# The first few rows where `hit` holds, for messages.
row_numbers <- function(hit) {
  format_items(which(hit), 5L, quote = FALSE)
}

# Labels in the order of their first appearance, or of a factor's levels.
label_levels <- function(x) {
  if (is.factor(x)) levels(droplevels(x)) else unique(as.character(x))
}

long_community <- function(data, plot, species, value) {
  plots <- data[[plot]]
  taxa <- data[[species]]
  values <- if (is.null(value)) rep(1, nrow(data)) else data[[value]]
  if (!is.null(value)) {
    if (!is.numeric(values) && !is.logical(values)) {
      stop_arg("value", sprintf("column \"%s\" must be numeric, not %s.", value, class(values)[1L]))
    }
    if (anyNA(values)) {
      stop_arg("value", sprintf("column \"%s\" has missing values in rows ", value),
               row_numbers(is.na(values)), ".")
    }
  }
  rows <- label_levels(plots)
  columns <- label_levels(taxa)
  cell <- cbind(match(as.character(plots), rows), match(as.character(taxa), columns))
  repeated <- duplicated(cell)
  if (any(repeated)) {
    pairs <- unique(sprintf("%s / %s", plots[repeated], taxa[repeated]))
    message(structure(class = c("phylopart_rows_repeated", "message", "condition"), list(
      message = sprintf("Plots and species named together in more than one row of `data` (%s): %s.\n",
                        format_items(pairs, 3L),
                        if (is.null(value)) "each pair counts as one presence" else "their values are summed"),
      call = NULL)))
  }
  comm <- matrix(0, length(rows), length(columns), dimnames = list(rows, columns))
  if (is.null(value)) {
    comm[cell] <- 1
  } else {
    cells <- (cell[, 2L] - 1) * length(rows) + cell[, 1L]
    filled <- unique(cells)
    # Groups in the order of their first appearance, the order of `filled`.
    comm[filled] <- rowsum(as.double(values), match(cells, filled), reorder = FALSE)[, 1L]
  }
  comm
}

wide_community <- function(data, plot) {
  others <- setdiff(names(data), plot)
  numeric <- vapply(data[others], is.numeric, logical(1))
  if (!any(numeric)) stop_arg("data", "has no numeric columns besides `plot` to read as species.")
  if (!all(numeric)) {
    message(structure(class = c("phylopart_columns_ignored", "message", "condition"), list(
      message = sprintf("Columns of `data` that are not numeric are not read as species: %s.\n",
                        format_items(others[!numeric])),
      call = NULL)))
  }
  columns <- others[numeric]
  values <- as.matrix(as.data.frame(data)[columns])
  storage.mode(values) <- "double"
  plots <- data[[plot]]
  rows <- label_levels(plots)
  if (anyDuplicated(as.character(plots))) {
    repeated <- unique(as.character(plots[duplicated(as.character(plots))]))
    message(structure(class = c("phylopart_rows_repeated", "message", "condition"), list(
      message = sprintf("Plots named in more than one row of `data` (%s): their values are summed.\n",
                        format_items(repeated, 3L)),
      call = NULL)))
  }
  comm <- rowsum(values, factor(as.character(plots), levels = rows), reorder = TRUE)
  dimnames(comm) <- list(rows, columns)
  comm
}

# What a table without plot names was seen to have, and how to name its
# plots: a data frame keeps the row numbers 1..n that R gives it when none
# are set (read.csv(), tibbles), a matrix has no row names. A first column of
# distinct whole numbers may be plot numbers.
plot_names_hint <- function(comm, arg = "comm") {
  seen <- if (is.data.frame(comm)) {
    sprintf("a data frame with the automatic row names 1..%d (as read.csv() and tibbles leave) has none", nrow(comm))
  } else {
    "it has no row names"
  }
  first <- if (is.data.frame(comm) && ncol(comm) > 1L) comm[[1L]] else NULL
  numbered <- is.numeric(first) && !anyNA(first) && all(is_whole(first)) && !anyDuplicated(first)
  column <- if (numbered) names(comm)[1L] else "<column>"
  paste0(seen, sprintf(". Name the plots with rownames(%s) <- c(...), or make the table with ", arg),
         sprintf("community_matrix(%s, plot = \"%s\") from the column that holds the plot names", arg, column),
         if (numbered) sprintf(" (\"%s\" holds distinct whole numbers: plot numbers?)", column), ".")
}

# Tables as users hold them, read as plots-by-species tables: entropart's
# MetaCommunity as its table of abundances, and 64-bit integers (the bit64
# package's, whose bits R would otherwise read as tiny doubles) as doubles,
# exactly.
as_community_table <- function(comm, arg = "comm") {
  if (inherits(comm, "MetaCommunity")) comm <- metacommunity_table(comm, arg)
  if (is.data.frame(comm)) {
    wide <- vapply(comm, inherits, logical(1), what = "integer64")
    for (column in names(comm)[wide]) comm[[column]] <- integer64_doubles(comm[[column]], arg, column)
  } else if (inherits(comm, "integer64")) {
    comm <- integer64_doubles(comm, arg)
  }
  comm
}

# 64-bit integers as doubles, refused beyond 2^53, where a double no longer
# holds every whole number.
integer64_doubles <- function(x, arg, column = NULL) {
  where <- if (is.null(column)) "" else sprintf(" (column \"%s\")", column)
  if (!requireNamespace("bit64", quietly = TRUE)) {
    stop_arg(arg, "holds 64-bit integers", where, ", which need the bit64 package to be read: ",
             "install it with install.packages(\"bit64\").")
  }
  limit <- bit64::as.integer64("9007199254740992")
  big <- !is.na(x) & (x > limit | x < -limit)
  if (any(big)) {
    stop_arg(arg, "holds 64-bit integers beyond 2^53", where, ", which a double cannot hold exactly: ",
             format_items(as.character(x[big]), 3L, quote = FALSE), ".")
  }
  values <- as.double(x)
  dim(values) <- dim(x)
  dimnames(values) <- dimnames(x)
  values
}

# entropart's MetaCommunity holds its abundances as `Nsi`, species by
# communities. Its community weights are not read: plots are weighed as
# partition_diversity() says.
metacommunity_table <- function(comm, arg) {
  table <- comm$Nsi
  if (!is.matrix(table) || !(is.numeric(table) || is.logical(table))) {
    stop_arg(arg, "is an entropart MetaCommunity without its table of abundances (`$Nsi`, a numeric matrix ",
             "of species by communities).")
  }
  if (length(unique(comm$Wi)) > 1L) {
    message(structure(class = c("phylopart_weights_ignored", "message", "condition"), list(
      message = paste0("The community weights of the MetaCommunity (`$Wi`) are not used: ",
                       "the plots are weighed as partition_diversity() says.\n"),
      call = NULL)))
  }
  t(table)
}
