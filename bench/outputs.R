# The pairwise outputs and the distance results against their routines and
# fills: partition_diversity(between = FALSE) and the whole call against
# engine = "mirtana" (all write the pair vectors) on 2000 plots x 500
# species, and tip_distances() against matrix(0.5, N, N), the fill of a
# result of its size, ten calls each with the first counted. Run as
# `Rscript bench/outputs.R <library> <output.md>` from the package's top
# directory.
source("bench/lib/session.R")
output <- bench_session("outputs.R")
source("bench/lib/community.R")
started_load <- load_average()

x <- community(2000, 500, 25, 3)
sides <- function(threads) {
  list(lean = function() partition_diversity(x$comm, x$d, between = FALSE, threads = threads),
       whole = function() partition_diversity(x$comm, x$d, threads = threads),
       routine = function() partition_diversity(x$comm, x$d, engine = "mirtana", threads = threads))
}
# One thread, then four for every side (the routine runs on one whatever
# it is given); each run after a full collection, with the time of R's
# collector inside the call (gc.time()).
timed <- lapply(c(1L, 4L), function(threads) {
  calls <- sides(threads)
  for (f in calls) f()
  runs <- lapply(1:5, function(i) lapply(calls, function(f) {
    gc()
    before <- gc.time()[3L]
    t <- system.time(f(), gcFirst = FALSE)[["elapsed"]]
    c(seconds = t, collector = gc.time()[[3L]] - before)
  }))
  sapply(names(calls), function(side) {
    values <- sapply(runs, function(run) run[[side]])
    c(seconds = stats::median(values["seconds", ]), collector = stats::median(values["collector", ]))
  })
})
rm(x)
fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)
side_row <- function(label, side, goal) {
  one <- timed[[1L]]
  four <- timed[[2L]]
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", label, fmt(one["seconds", side]),
          if (side == "routine") "" else fmt(one["seconds", "routine"] / one["seconds", side], 1),
          fmt(four["seconds", side]),
          if (side == "routine") "" else fmt(four["seconds", "routine"] / four["seconds", side], 1),
          fmt(max(one["collector", side], four["collector", side])), goal)
}
lines <- c(
  "## Pairwise outputs", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. 2000 plots x 500 species (~25 a",
                "plot), on one thread and on four for every side (the routine runs on one whatever it is given),",
                "medians of 5 runs taken in turns, each after a full collection; the collector's seconds are",
                "those of R's collections inside the call (gc.time(), the median, the larger of the two thread counts)."),
          format(Sys.Date()), started_load, load_average()), "",
  "| side | 1 thread s | the routine ÷ side | 4 threads s | the routine ÷ side | collector s in the call | goal |",
  "| --- | ---: | ---: | ---: | ---: | ---: | ---: |",
  side_row("`between = FALSE`", "lean", "≥ 10"),
  side_row("the whole call (pairs and between terms)", "whole", "≥ 6"),
  side_row("`engine = \"mirtana\"`", "routine", ""))
writeLines(lines, output)
cat(lines, sep = "\n")
