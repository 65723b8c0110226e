# Cophenetic distances: tip_distances() as a matrix and as a dist object,
# side by side with castor::get_all_pairwise_distances() (all tips' pairs),
# ape::cophenetic.phylo() and matrix(0.5, N, N), the cost of filling an
# N x N matrix in R at all, on random trees (ape::rtree) and caterpillars
# (ape::stree(n, "left") with random lengths). The tree routines run one by
# one (the way cophen takes for tree lists that are not a plain tree) are
# timed at the smallest size. tip_distances() runs on one thread, as the
# others do (bench/tip_distances.R times it on more). Run as
# `Rscript bench/cophenetic.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.
#
# Each side is run once and then 10 times per case, the sides taking turns,
# with a full garbage collection before each run (not timed); a side whose
# first run takes more than 5 s is run 3 times after it. Peak memory is taken from a
# fresh R process for each case and side (this script again, with
# `--peak`): the rise of the resident size's high-water mark over its level
# just before the call.

args <- commandArgs(trailingOnly = TRUE)
peak_mode <- length(args) >= 1L && args[1L] == "--peak"
if (peak_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/cophenetic.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))
source("bench/lib/trees.R")

sizes <- c(2000L, 4000L, 8000L)
runs <- 10L
slow_runs <- 3L
slow_seconds <- 5


# tip_distances() by the tree routines' own way: an edge row from no node to
# none is scanned but never reached, so they compute the same matrix, but the
# list is no longer a plain tree and cophen runs them one by one.
literal_distances <- function(phy) {
  tree <- tree_list(phy)
  tree$ANC <- c(tree$ANC, 0L)
  tree$DES <- c(tree$DES, 0L)
  tree$ENDOFCLADE <- tree$ENDOFCLADE + 1L
  n <- tree$ROOT - 1L
  distances <- .Call("cophen", tree, PACKAGE = "phylopart")$COPHEN
  dim(distances) <- c(n, n)
  distances
}

side_call <- function(side, tree) {
  n <- ape::Ntip(tree)
  switch(side,
    fill = function() matrix(0.5, n, n),
    ours = function() tip_distances(tree, threads = 1L),
    ours_dist = function() tip_distances(tree, as = "dist", threads = 1L),
    castor = function() castor::get_all_pairwise_distances(tree, only_clades = seq_len(n)),
    ape = function() ape::cophenetic.phylo(tree),
    literal = function() literal_distances(tree))
}
sides <- c("fill", "ours", "ours_dist", "castor", "ape")

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

if (peak_mode) {
  # --peak <library> <side> <shape> <tips>: one run, the peak in bytes printed.
  run <- side_call(args[2L], make_tree(args[3L], as.integer(args[4L])))
  gc(full = TRUE)
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")  # the high-water mark starts again here
  value <- run()
  cat((status_kb("VmHWM") - before) * 1024, "\n")
  quit(save = "no")
}

output <- args[2L]
script <- normalizePath("bench/cophenetic.R")
peak_bytes <- function(side, shape, n) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, "--peak", library_dir, side, shape, n), stdout = TRUE)
  as.numeric(out[length(out)])
}

elapsed <- function(run) {
  gc(full = TRUE)
  started <- Sys.time()
  value <- run()
  as.numeric(difftime(Sys.time(), started, units = "secs"))
}

# Seconds of every run of every side, the sides taking turns, after a
# first run of each (kept apart) that pays what a process pays once for
# memory of a new size and decides how many runs the side gets.
time_sides <- function(calls) {
  first <- vapply(calls, elapsed, numeric(1))
  wanted <- ifelse(first > slow_seconds, slow_runs, runs)
  seconds <- lapply(calls, function(call) numeric(0))
  for (turn in seq_len(runs)) {
    for (side in names(calls)[wanted >= turn]) seconds[[side]] <- c(seconds[[side]], elapsed(calls[[side]]))
  }
  list(first = first, seconds = seconds)
}

rows <- list()
checks <- character(0)
literal_rows <- character(0)
for (shape in shapes) {
  for (n in sizes) {
    tree <- make_tree(shape, n)
    calls <- lapply(stats::setNames(sides, sides), side_call, tree = tree)
    timed <- time_sides(calls)
    seconds <- timed$seconds
    if (n == min(sizes)) {
      ours <- calls$ours()
      literal_seconds <- vapply(seq_len(slow_runs), function(i) elapsed(function() literal_distances(tree)), numeric(1))
      literal_rows <- c(literal_rows, sprintf("| %s | %d | %.4f | %.4f | %.0f |", shape, n,
        stats::median(literal_seconds), stats::median(seconds$ours),
        stats::median(literal_seconds) / stats::median(seconds$ours)))
      as_dist <- stats::as.dist(ours)
      attr(as_dist, "call") <- NULL
      # The routines take differences of heights from the root, which cost
      # the last digits of short paths; the path sums keep them.
      checks <- c(checks, sprintf(paste(
        "%s tree, %d tips: matrix symmetric to the bit: %s; dist form identical to `as.dist()` of",
        "the matrix: %s; largest difference from the routines one by one: %.2g, from castor: %.2g,",
        "from ape: %.2g"),
        shape, n, isSymmetric(unname(ours), tol = 0), identical(calls$ours_dist(), as_dist),
        max(abs(unname(ours) - literal_distances(tree))), max(abs(ours - calls$castor())),
        max(abs(ours - calls$ape()))))
      rm(ours, as_dist)
    }
    peaks <- vapply(sides, peak_bytes, numeric(1), shape = shape, n = n)
    rows[[length(rows) + 1L]] <- list(shape = shape, n = n, seconds = seconds, first = timed$first,
                                      peak = peaks)
    rm(tree, calls)
  }
}

median_of <- function(row, side) stats::median(row$seconds[[side]])
worst_of <- function(row, side) max(row$seconds[[side]])
fmt_time <- function(row, side) {
  s <- row$seconds[[side]]
  sprintf("%.4f / %.4f%s", stats::median(s), max(s), if (length(s) < runs) sprintf(" (%d runs)", length(s)) else "")
}
fmt_ratio <- function(a, b) sprintf("%.2f", a / b)

time_table <- c(
  paste("| tree | tips | `matrix(0.5, N, N)` | `tip_distances()` | ÷ `matrix(0.5)`, median / worst |",
        "`as = \"dist\"` | castor | castor ÷ ours, median / worst | ape | ape ÷ ours, median / worst |"),
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
memory_table <- c(
  "| tree | tips | 8N² | `tip_distances()` | `as = \"dist\"` | castor | ape | `matrix(0.5, N, N)` |",
  "|---|---:|---:|---:|---:|---:|---:|---:|")
fmt_peak <- function(bytes, n) sprintf("%.0f MB (%.2f)", bytes / 2^20, bytes / (8 * n^2))
for (row in rows) {
  ratio_pair <- function(other, ours) {
    sprintf("%s / %s", fmt_ratio(median_of(row, other), median_of(row, ours)),
            fmt_ratio(worst_of(row, other), worst_of(row, ours)))
  }
  time_table <- c(time_table, sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |",
    row$shape, row$n, fmt_time(row, "fill"), fmt_time(row, "ours"),
    sprintf("%s / %s", fmt_ratio(median_of(row, "ours"), median_of(row, "fill")),
            fmt_ratio(worst_of(row, "ours"), worst_of(row, "fill"))),
    fmt_time(row, "ours_dist"), fmt_time(row, "castor"), ratio_pair("castor", "ours"),
    fmt_time(row, "ape"), ratio_pair("ape", "ours")))
  p <- row$peak
  memory_table <- c(memory_table, sprintf("| %s | %d | %.0f MB | %s | %s | %s | %s | %s |",
    row$shape, row$n, 8 * row$n^2 / 2^20, fmt_peak(p[["ours"]], row$n), fmt_peak(p[["ours_dist"]], row$n),
    fmt_peak(p[["castor"]], row$n), fmt_peak(p[["ape"]], row$n), fmt_peak(p[["fill"]], row$n)))
}

spread <- function(side) {
  vapply(rows, function(row) worst_of(row, side) / median_of(row, side), numeric(1))
}
big <- Filter(function(row) row$n >= 4000L, rows)
to_fill <- vapply(big, function(row) median_of(row, "ours") / median_of(row, "fill"), numeric(1))
dist_share <- vapply(rows, function(row) median_of(row, "ours_dist") / median_of(row, "ours"), numeric(1))
castor_lead <- function(shape) {
  range(vapply(Filter(function(row) row$shape == shape, rows),
               function(row) median_of(row, "castor") / median_of(row, "ours"), numeric(1)))
}
ape_lead <- range(vapply(rows, function(row) median_of(row, "ape") / median_of(row, "ours"), numeric(1)))
peak_ours <- vapply(rows, function(row) row$peak[["ours"]] / (8 * row$n^2), numeric(1))
peak_dist <- vapply(rows, function(row) row$peak[["ours_dist"]] / (8 * row$n^2), numeric(1))

section <- c(
  "## Cophenetic distances: `tip_distances()`",
  "",
  paste(sprintf("Seconds per call, median / worst of %d runs, the sides taking turns with a full", runs),
        "garbage collection before each run, after a first run of each side that is not counted",
        sprintf("(a side whose first run took more than %.0f s was run %d times after it, said in", slow_seconds, slow_runs),
        "brackets). `tip_distances()` runs on one thread, as the others do.",
        "castor is `get_all_pairwise_distances(tree, only_clades = 1:N)`, the distances",
        "between all tips; ape is `cophenetic.phylo()`. Every side but `matrix(0.5, N, N)` returns",
        "the tips' labels with the distances. Ratios above 1 in the castor and ape columns say how",
        "many times longer they take than `tip_distances()`."),
  "",
  time_table,
  "",
  paste("Peak memory: the rise of the resident set's high-water mark during one call in a fresh",
        "R process, and in brackets that rise over 8N² bytes, the size of the matrix."),
  "",
  memory_table,
  "",
  "What this means for users:",
  "",
  paste(sprintf("- At 4000 and 8000 tips a call takes %.2f to %.2f times as long as", min(to_fill), max(to_fill)),
        "`matrix(0.5, N, N)`, which only fills a matrix of the same size: nearly all of the time",
        "goes into obtaining the memory of the result from the system and writing it once."),
  paste(sprintf("- `as = \"dist\"` takes %.2f to %.2f of the matrix's time", min(dist_share), max(dist_share)),
        sprintf("and its peak is %.2f to %.2f × 8N² (the matrix's %.2f to %.2f × 8N²):",
                min(peak_dist), max(peak_dist), min(peak_ours), max(peak_ours)),
        "the distances of a tree twice as large as a matrix allows fit in the same memory."),
  paste(sprintf("- castor takes %.1f to %.1f times as long on random trees and", castor_lead("random")[1], castor_lead("random")[2]),
        sprintf("%.0f to %.0f times as long on caterpillars, whose depth it pays for;", castor_lead("caterpillar")[1], castor_lead("caterpillar")[2]),
        sprintf("ape %.0f to %.0f times as long, building the matrix of all 2N - 1 nodes.", ape_lead[1], ape_lead[2])),
  paste(sprintf("- The worst run of `tip_distances()` is at most %.2f times its median", max(spread("ours"))),
        sprintf("(%.2f for `as = \"dist\"`, %.2f for `matrix(0.5, N, N)`).", max(spread("ours_dist")), max(spread("fill"))),
        "The first call at a size, not counted above, took",
        paste(vapply(rows, function(row) sprintf("%.4f", row$first[["ours"]]), character(1)), collapse = ", "),
        "s (the cases in the order of the table), against",
        paste(vapply(rows, function(row) sprintf("%.4f", row$first[["fill"]]), character(1)), collapse = ", "),
        "for `matrix(0.5, N, N)`."),
  "",
  "The tree routines run one by one (what `cophen` runs for tree lists that are not a plain tree), median of 3 runs, seconds:",
  "",
  "| tree | tips | routines one by one | `tip_distances()` | ÷ ours |",
  "|---|---:|---:|---:|---:|",
  literal_rows,
  "",
  "Checks:",
  "",
  paste0("- ", checks),
  "")
writeLines(section, output)
