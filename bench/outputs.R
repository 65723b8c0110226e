# The pairwise outputs and the distance results against their routines and
# fills: partition_diversity(between = FALSE) and the whole call against
# engine = "mirtana" (all write the pair vectors) on 2000 plots x 500
# species, and tip_distances() against matrix(0.5, N, N), the fill of a
# result of its size, ten calls each with the first counted. Run as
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
rm(x)
fills <- lapply(c(4000L, 8000L), function(n) {
  tree <- ape::rcoal(n)
  t <- sapply(1:10, function(i) c(ours = system.time(tip_distances(tree))[["elapsed"]],
                                  fill = system.time(matrix(0.5, n, n))[["elapsed"]]))
  data.frame(n = n, ours = stats::median(t["ours", ]), worst = max(t["ours", ]), fill = stats::median(t["fill", ]))
})
fills <- do.call(rbind, fills)
fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)
lines <- c(
  "## Pairwise outputs and distance results", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. 2000 plots x 500 species (~25 a",
                "plot), one thread, medians of 5 runs taken in turns, each after a full collection."),
          format(Sys.Date()), started_load, load_average()), "",
  "| side | seconds | the routine ÷ side | goal |",
  "| --- | ---: | ---: | ---: |",
  sprintf("| `between = FALSE` | %s | %s | ≥ 10 |", fmt(calls[["lean"]]), fmt(calls[["routine"]] / calls[["lean"]], 1)),
  sprintf("| the whole call (pairs and between terms) | %s | %s | ≥ 6 |", fmt(calls[["whole"]]),
          fmt(calls[["routine"]] / calls[["whole"]], 1)),
  sprintf("| `engine = \"mirtana\"` | %s | | |", fmt(calls[["routine"]])),
  "",
  "`tip_distances()` on a random tree, ten calls in a fresh process (the first included), against `matrix(0.5, N, N)`:",
  "",
  "| tips | `tip_distances()` median s | worst s | `matrix(0.5)` median s | median ÷ fill (goal ≤ 1.3) | worst ÷ median (goal ≤ 1.5) |",
  "| ---: | ---: | ---: | ---: | ---: | ---: |",
  sprintf("| %d | %s | %s | %s | %s | %s |", fills$n, fmt(fills$ours), fmt(fills$worst), fmt(fills$fill),
          fmt(fills$ours / fills$fill, 2), fmt(fills$worst / fills$ours, 2)))
writeLines(lines, output)
cat(lines, sep = "\n")
