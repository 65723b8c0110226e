# The pairwise outputs against their routine: partition_diversity(between =
# FALSE) and the whole call against engine = "mirtana" (all write the pair
# vectors) on 2000 plots x 500 species (tip_distances() against the fill of
# its result is bench/tip_distances.R). Run as
# `Rscript bench/outputs.R <library> <output.md>` from the package's top
# directory.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/outputs.R <library> <output.md>", call. = FALSE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
suppressPackageStartupMessages(library(phylopart))
output <- args[2L]
source("bench/lib/community.R")
load_average <- function() strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]
started_load <- load_average()

x <- community(2000, 500, 25, 3)
sides <- list(lean = function() partition_diversity(x$comm, x$d, between = FALSE, threads = 1),
              whole = function() partition_diversity(x$comm, x$d, threads = 1),
              routine = function() partition_diversity(x$comm, x$d, engine = "mirtana", threads = 1))
for (f in sides) f()
times <- sapply(1:5, function(i) sapply(sides, function(f) {
  gc()
  system.time(f())[["elapsed"]]
}))
calls <- apply(times, 1L, stats::median)
fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)
lines <- c(
  "## Pairwise outputs", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. 2000 plots x 500 species (~25 a",
                "plot), one thread, medians of 5 runs taken in turns, each after a full collection."),
          format(Sys.Date()), started_load, load_average()), "",
  "| side | seconds | the routine ÷ side | goal |",
  "| --- | ---: | ---: | ---: |",
  sprintf("| `between = FALSE` | %s | %s | ≥ 10 |", fmt(calls[["lean"]]), fmt(calls[["routine"]] / calls[["lean"]], 1)),
  sprintf("| the whole call (pairs and between terms) | %s | %s | ≥ 6 |", fmt(calls[["whole"]]),
          fmt(calls[["routine"]] / calls[["whole"]], 1)),
  sprintf("| `engine = \"mirtana\"` | %s | | |", fmt(calls[["routine"]])))
writeLines(lines, output)
cat(lines, sep = "\n")
