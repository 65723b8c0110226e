# The first partition_test(null = "tips") of a session against its second,
# each pair in a fresh R process: what the first call loads and costs. Run
# as `Rscript bench/first_call.R <library> <output.md>` from the package's
# top directory.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/first_call.R <library> <output.md>", call. = FALSE)
lib <- normalizePath(args[1L])
output <- args[2L]
source("bench/lib/session.R")
started_load <- load_average()

# One fresh process: the meadow test on the tree, on the tree with ape
# loaded before (as it is once the user has read a tree), or on its
# distance matrix; seconds of the first and second calls, and the packages
# the first one loaded.
child <- function(side) {
  code <- sprintf(paste(
    ".libPaths(c(%s, .libPaths())); suppressPackageStartupMessages(library(phylopart));",
    "data(meadow, package = 'phylopart'); side <- %s;",
    "if (side == 'ape loaded') loadNamespace('ape');",
    "dist <- if (side == 'matrix') readRDS(%s) else meadow$tree;",
    "before <- loadedNamespaces();",
    "run <- function() system.time(partition_test(meadow$comm, dist, null = 'tips', reps = 19, threads = 1))[['elapsed']];",
    "first <- run(); second <- run();",
    "cat(first, second, paste(sort(setdiff(loadedNamespaces(), before)), collapse = ' '), sep = '\\t')"),
    deparse(lib), deparse(side), deparse(matrix_file))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  stdout = TRUE, stderr = FALSE))
  fields <- strsplit(out[length(out)], "\t")[[1L]]
  list(first = as.numeric(fields[1L]), second = as.numeric(fields[2L]),
       loaded = if (length(fields) > 2L) fields[3L] else "")
}
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(phylopart))
data(meadow, package = "phylopart")
matrix_file <- tempfile(fileext = ".rds")
saveRDS(tip_distances(meadow$tree), matrix_file)
sides <- c("tree", "ape loaded", "matrix")
runs <- 10L
rows <- lapply(sides, function(side) {
  r <- lapply(seq_len(runs), function(i) child(side))
  first <- vapply(r, `[[`, 0, "first")
  second <- vapply(r, `[[`, 0, "second")
  data.frame(side = side, first = stats::median(first), second = stats::median(second),
             extra = stats::median(first - second), loaded = r[[1L]]$loaded)
})
rows <- do.call(rbind, rows)
fmt <- function(x) formatC(x, format = "f", digits = 3)
lines <- c(
  "## The first test of a session", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. `partition_test(meadow$comm, dist,",
                "null = \"tips\", reps = 19, threads = 1)` twice in each of %d fresh R processes a side, on a",
                "sequential plan; medians; the packages that the first call loaded."),
          format(Sys.Date()), started_load, load_average(), runs), "",
  "| `dist` | first s | second s | first − second s | loaded by the first call |",
  "| --- | ---: | ---: | ---: | --- |",
  sprintf("| %s | %s | %s | %s | %s |", c(tree = "`meadow$tree`", "ape loaded" = "`meadow$tree`, ape loaded before",
                                        matrix = "its distance matrix")[rows$side],
          fmt(rows$first), fmt(rows$second), fmt(rows$extra), rows$loaded),
  "",
  paste("Goal: the first call at most 0.1 s more than the second. Before vegan, future, future.apply and",
        "progressr were loaded only when a call needs them, the first call on the tree took 0.79 s more",
        "(load average 5.8), loading vegan, Matrix, mgcv, MASS, future, future.apply and progressr."))
writeLines(lines, output)
cat(lines, sep = "\n")
