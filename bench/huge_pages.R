# Huge pages for the distance results: a result of N^2 doubles is written
# once, front to back, into memory fresh from the system, and faulting it in
# 4 kB page by page is much of the cost. Asking for huge pages
# (madvise(MADV_HUGEPAGE)) takes most of that away where the system has them
# at hand (here: memory freed just before, as in these back-to-back runs),
# but the kernel may stall a call to compact memory for them, and a
# virtual machine's host may have to back them first (bench/tip_distances.R
# times that after a pause); the package asks for them only where its
# session's first writes show they pay. Two tables:
#   1. a bare fill of a fresh N x N result (bench/huge_pages.cpp), with and
#      without the advice, many runs each: median, 90th percentile, worst,
#      kernel time, and the system's counters of huge-page faults and of
#      compaction stalls over the runs;
#   2. the package's entries, tip_distances() (one thread) and the cophen
#      entry, at 8000 tips, in this process and in a fresh one with huge pages switched off
#      for the process (prctl(PR_SET_THP_DISABLE)): whatever the entries ask
#      for, the second process gets none.
# Run as `Rscript bench/huge_pages.R <library> <output.md>` from the
# package's top directory (Linux only); writes one markdown section.

args <- commandArgs(trailingOnly = TRUE)
entries_mode <- length(args) >= 1L && args[1L] == "--entries"
if (entries_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/huge_pages.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))

fill_sizes <- c(4000L, 8000L, 11000L)
fill_runs <- 30L
entry_tips <- 8000L
entry_runs <- 10L

source("bench/lib/session.R")

vmstat <- function() {
  lines <- strsplit(readLines("/proc/vmstat"), " ", fixed = TRUE)
  values <- as.numeric(vapply(lines, `[`, "", 2L))
  names(values) <- vapply(lines, `[`, "", 1L)
  values[c("thp_fault_alloc", "thp_fault_fallback", "compact_stall")]
}

# Seconds (elapsed and in the kernel) of `f()` run `runs` times, with a full
# garbage collection before each run, and the rise of the counters.
timed <- function(f, runs) {
  f()
  elapsed <- kernel <- numeric(runs)
  before <- vmstat()
  for (i in seq_len(runs)) {
    invisible(gc(full = TRUE))
    t <- system.time(f(), gcFirst = FALSE)
    elapsed[i] <- t[["elapsed"]]
    kernel[i] <- t[["sys.self"]]
  }
  list(elapsed = elapsed, kernel = kernel, counters = vmstat() - before)
}

summary_cells <- function(run) {
  q <- stats::quantile(run$elapsed, c(0.5, 0.9), names = FALSE)
  c(sprintf("%.3f", q[1]), sprintf("%.3f", q[2]), sprintf("%.3f", max(run$elapsed)),
    sprintf("%.3f", stats::median(run$kernel)),
    sprintf("%d / %d / %d", run$counters[[1]], run$counters[[2]], run$counters[[3]]))
}

example_tree <- function(n) {
  set.seed(n)
  ape::rtree(n)
}

entry_rows <- function(label) {
  tree <- example_tree(entry_tips)
  listed <- tree_list(tree)
  sides <- list(`tip_distances()` = function() tip_distances(tree, threads = 1L),
                `cophen` = function() .Call("cophen", listed, PACKAGE = "phylopart"))
  vapply(names(sides), function(side) {
    paste(c(label, side, summary_cells(timed(sides[[side]], entry_runs))), collapse = " | ")
  }, "")
}

if (entries_mode) {
  load_bench_code("huge_pages")
  if (!.Call("bench_disable_huge_pages")) stop("huge pages could not be switched off", call. = FALSE)
  writeLines(entry_rows("off for the process"), args[2L])
  quit(save = "no")
}

if (!file.exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
  writeLines(c("## Huge pages for the distance results", "", "Not measured: not a Linux system with transparent huge pages.", ""),
             args[2L])
  quit(save = "no")
}
load_bench_code("huge_pages")
setting <- function(file) {
  trimws(readLines(file.path("/sys/kernel/mm/transparent_hugepage", file))[1L])
}

fill <- character(0)
for (n in fill_sizes) {
  for (advise in c(FALSE, TRUE)) {
    run <- timed(function() .Call("bench_fill_fresh", n, advise), fill_runs)
    fill <- c(fill, paste(c(n, sprintf("%.0f MB", 8 * n^2 / 2^20), if (advise) "asked for" else "not asked",
                            summary_cells(run)), collapse = " | "))
  }
}

other <- tempfile(fileext = ".md")
status <- system2(file.path(R.home("bin"), "Rscript"), c("bench/huge_pages.R", "--entries", library_dir, other))
if (status != 0L) stop("the run without huge pages failed", call. = FALSE)
entries <- c(entry_rows("as the system gives them"), readLines(other))

counters <- "huge-page faults / fallbacks / compaction stalls over the runs"
writeLines(c(
  "## Huge pages for the distance results", "",
  sprintf(paste("Measured on %s (load average %s over the last minute). Transparent huge pages:",
                "`enabled` %s, `defrag` %s. Seconds per call (median, 90th percentile, worst; kernel",
                "time median) and, over all runs, %s (system-wide counters)."),
          format(Sys.Date()), strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L],
          setting("enabled"), setting("defrag"), counters), "",
  sprintf("A fresh N x N result written front to back, %d runs each:", fill_runs), "",
  "| N | size | huge pages | median | 90 % | worst | kernel | faults / fallbacks / stalls |",
  "|---:|---:|---|---:|---:|---:|---:|---:|",
  paste0("| ", fill, " |"), "",
  sprintf("The package's entries on a random tree of %d tips, %d runs each:", entry_tips, entry_runs), "",
  "| huge pages | entry | median | 90 % | worst | kernel | faults / fallbacks / stalls |",
  "|---|---|---:|---:|---:|---:|---:|",
  paste0("| ", entries, " |"), ""
), args[2L])
