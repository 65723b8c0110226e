# tip_distances() against the fill of its result: matrix(0.5, N, N), which
# allocates an N x N double matrix and writes it once, side by side in one
# run, at 4000 and 8000 tips (random trees and caterpillars), on 1, 2 and 4
# threads. A second table times the first writes of fresh memory with and
# without huge pages (bench/huge_pages.cpp; tip_distances() asked for them
# on every call before), right after the memory of the previous run was
# freed and after a pause, which is what makes huge pages fast or slow on a
# virtual machine whose host takes back the memory its guest frees. It runs
# after the first, whose calls would otherwise meet the huge pages it has
# just freed, as no ordinary session does. Run as
# `Rscript bench/tip_distances.R <library> <output.md>` from the package's
# top directory (Linux); writes one markdown section.
#
# Each side is run once (its time said apart: the session's probe of huge
# pages and the count of the cores fall there), then 10 times, the sides
# taking turns, with a full garbage collection before each run (not timed).

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/tip_distances.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))
output <- args[2L]

sizes <- c(4000L, 8000L)
threads <- c(1L, 2L, 4L)
runs <- 10L
pause_runs <- 5L
pause_seconds <- 3

source("bench/lib/session.R")
source("bench/lib/trees.R")
started_load <- load_average()
setting <- function(file) {
  path <- file.path("/sys/kernel/mm/transparent_hugepage", file)
  if (file.exists(path)) trimws(readLines(path)[1L]) else "absent"
}
huge_faults <- function() {
  lines <- strsplit(readLines("/proc/vmstat"), " ", fixed = TRUE)
  as.numeric(Find(function(l) l[1L] == "thp_fault_alloc", lines)[2L])
}

load_bench_code("huge_pages")

elapsed <- function(run) {
  invisible(gc(full = TRUE))
  started <- proc.time()[["elapsed"]]
  value <- run()
  proc.time()[["elapsed"]] - started
}

side_names <- c("fill", sprintf("`tip_distances()`, %d thread%s", threads, ifelse(threads > 1L, "s", "")))
rows <- character(0)
firsts <- character(0)
checks <- character(0)
goal_cells <- list()
for (shape in shapes) {
  for (n in sizes) {
    tree <- make_tree(shape, n)
    calls <- stats::setNames(c(list(function() matrix(0.5, n, n)),
                               lapply(threads, function(t) function() tip_distances(tree, threads = t))),
                             side_names)
    first <- vapply(calls, elapsed, numeric(1))
    seconds <- lapply(calls, function(call) numeric(0))
    faults <- numeric(length(calls))
    names(faults) <- names(calls)
    for (turn in seq_len(runs)) {
      for (side in names(calls)) {
        before <- huge_faults()
        seconds[[side]] <- c(seconds[[side]], elapsed(calls[[side]]))
        faults[[side]] <- faults[[side]] + huge_faults() - before
      }
    }
    fill <- stats::median(seconds$fill)
    for (side in names(calls)) {
      s <- seconds[[side]]
      rows <- c(rows, sprintf("| %s | %d | %s | %.4f | %.4f | %.2f | %.2f | %d |", shape, n, side,
                              stats::median(s), max(s), stats::median(s) / fill, max(s) / stats::median(s),
                              as.integer(faults[[side]])))
      if (grepl("tip_distances", side, fixed = TRUE)) {
        goal_cells[[length(goal_cells) + 1L]] <- c(stats::median(s) / fill, max(s) / stats::median(s))
      }
    }
    firsts <- c(firsts, sprintf("| %s | %d | %s |", shape, n,
                                paste(sprintf("%.4f", first), collapse = " | ")))
    if (n == min(sizes)) {
      one <- tip_distances(tree, threads = 1L)
      checks <- c(checks, sprintf("%s tree, %d tips: the same bits on 2 and 4 threads as on 1: %s", shape, n,
                                  identical(one, tip_distances(tree, threads = 2L)) &&
                                    identical(one, tip_distances(tree, threads = 4L))))
      rm(one)
    }
    rm(tree, calls)
  }
}

# The first writes of fresh memory (8000 x 8000 doubles), with and without
# huge pages, right after the previous run freed its memory and after a
# pause in which the system may hand it back to the host.
n_pause <- 8000L
pause_rows <- character(0)
for (advise in c(FALSE, TRUE)) {
  for (pause in c(0, pause_seconds)) {
    s <- numeric(pause_runs)
    before <- huge_faults()
    for (i in seq_len(pause_runs)) {
      invisible(gc(full = TRUE))
      Sys.sleep(pause)
      s[i] <- system.time(.Call("bench_fill_fresh", n_pause, advise), gcFirst = FALSE)[["elapsed"]]
    }
    pause_rows <- c(pause_rows, sprintf("| %s | %s | %s | %.2f / %.2f | %d |",
                                        if (advise) "asked for" else "not asked",
                                        if (pause > 0) sprintf("%.0f s", pause) else "none",
                                        paste(sprintf("%.3f", s), collapse = ", "),
                                        8 * n_pause^2 / 1e9 / max(s), 8 * n_pause^2 / 1e9 / min(s),
                                        as.integer(huge_faults() - before)))
  }
}

goals <- do.call(rbind, goal_cells)
section <- c(
  "## `tip_distances()` against the fill of its result",
  "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. Transparent huge pages:",
                "`enabled` %s, `defrag` %s. Seconds per call, median and worst of %d runs, the sides",
                "taking turns, each run after a full garbage collection; the fill is `matrix(0.5, N, N)`,",
                "the time to allocate and write an N x N double matrix once. Huge-page faults: the",
                "system's count over the %d runs (8000 x 8000 doubles take 245 huge pages)."),
          format(Sys.Date()), started_load, load_average(), setting("enabled"), setting("defrag"), runs, runs),
  "",
  "| tree | tips | side | median s | worst s | median ÷ fill (goal ≤ 1.3) | worst ÷ median (goal ≤ 1.5) | huge-page faults |",
  "|---|---:|---|---:|---:|---:|---:|---:|",
  rows,
  "",
  sprintf(paste("Over the %d rows of `tip_distances()`: median %.2f to %.2f times the fill, worst",
                "%.2f to %.2f times the median."),
          nrow(goals), min(goals[, 1]), max(goals[, 1]), min(goals[, 2]), max(goals[, 2])),
  "",
  "The first call of each side (not counted above; the session's probe of huge pages falls in the first call of `tip_distances()` at 4000 tips, and with `threads` above 1 the count of the cores), seconds:",
  "",
  paste0("| tree | tips | ", paste(side_names, collapse = " | "), " |"),
  paste0("|---|---:|", strrep("---:|", length(side_names))),
  firsts,
  "",
  sprintf(paste("Why huge pages are not asked for here: the first writes of a fresh %d x %d double",
                "matrix (%.0f MB), %d runs each, right after the previous run freed its memory or",
                "after a pause; GB/s of the slowest / fastest run."),
          n_pause, n_pause, 8 * n_pause^2 / 2^20, pause_runs),
  "",
  "| huge pages | pause | seconds | GB/s | huge-page faults |",
  "|---|---|---|---:|---:|",
  pause_rows,
  "",
  "Checks:",
  "",
  paste0("- ", checks),
  "")
writeLines(section, output)
cat(section, sep = "\n")
