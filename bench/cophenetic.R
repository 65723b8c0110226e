# Cophenetic distances: tip_distances() against ape::cophenetic.phylo(), the
# tree routines run one by one (the way cophen takes for tree lists that are
# not a plain tree), and matrix(0.5, N, N), the cost of filling an N x N
# matrix in R at all. Random trees (ape::rtree) and caterpillars
# (ape::stree(n, "left") with random lengths). Run as
# `Rscript bench/cophenetic.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.
#
# Times are medians of several runs in this process, the sides taking turns.
# Every side returns the full matrix with the tip labels as names, except
# matrix(0.5, N, N), which has none.
# Peak memory is taken from a fresh R process for each case and side (this
# script again, with `--peak`): the rise of the resident size's high-water
# mark over its level just before the call.

args <- commandArgs(trailingOnly = TRUE)
peak_mode <- length(args) >= 1L && args[1L] == "--peak"
if (peak_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/cophenetic.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))

sizes <- c(1000L, 2000L, 4000L, 8000L)
shapes <- c("random", "caterpillar")
# The routines one by one are cubic on a caterpillar (about 6 s at 2000 tips).
literal_cap <- c(random = 4000L, caterpillar = 2000L)

make_tree <- function(shape, n) {
  set.seed(n + match(shape, shapes))
  if (shape == "random") return(ape::rtree(n))
  tree <- ape::stree(n, "left")
  tree$edge.length <- stats::runif(nrow(tree$edge))
  tree
}

# tip_distances() by the tree routines' own way: an edge row from no node to
# none is scanned but never reached, so they compute the same matrix, but the
# list is no longer a plain tree and cophen runs them one by one.
literal_distances <- function(phy) {
  tree <- tree_list(phy)
  tree$ANC <- c(tree$ANC, 0L)
  tree$DES <- c(tree$DES, 0L)
  tree$ENDOFCLADE <- tree$ENDOFCLADE + 1L
  n <- tree$ROOT - 1L
  result <- .Call("cophen", tree, PACKAGE = "phylopart")
  tree <- NULL
  distances <- result[[1L]]
  result[1L] <- list(NULL)
  attributes(distances) <- list(dim = c(n, n), dimnames = list(phy$tip.label, phy$tip.label))
  distances
}

side_call <- function(side, tree) {
  n <- ape::Ntip(tree)
  switch(side,
    matrix = function() matrix(0.5, n, n),
    tip_distances = function() tip_distances(tree),
    ape = function() ape::cophenetic.phylo(tree),
    literal = function() literal_distances(tree))
}
sides <- c("matrix", "tip_distances", "ape", "literal")

runs_of <- function(side, shape, n) {
  switch(side,
    matrix = 7L,
    tip_distances = 7L,
    ape = if (n >= 8000L) 1L else if (n >= 4000L) 2L else 3L,
    literal = if (n > literal_cap[[shape]]) 0L else if (n == literal_cap[[shape]]) 1L else 3L)
}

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

# Seconds per call over `inner` calls in a row.
elapsed <- function(run, inner = 1L) {
  gc()
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(inner)) value <- run()
  (proc.time()[["elapsed"]] - started) / inner
}

# Calls in a row that take some 50 ms, so that small cases are not lost in
# the clock's resolution; a side run once gets no trial run.
inner_calls <- function(run, count) {
  if (count <= 1L) return(1L)
  as.integer(min(20, ceiling(0.05 / max(elapsed(run), 1e-3))))
}

# The steps of tip_distances(), each timed.
tip_distances_steps <- function(phy) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  tree <- tree_list(phy)
  n_tips <- tree$ROOT - 1L
  t1 <- proc.time()[["elapsed"]]
  result <- .Call("cophen", tree, PACKAGE = "phylopart")
  t2 <- proc.time()[["elapsed"]]
  tree <- NULL
  distances <- result[[1L]]
  result[1L] <- list(NULL)
  attributes(distances) <- list(dim = c(n_tips, n_tips),
                                dimnames = list(phy$tip.label, phy$tip.label))
  t3 <- proc.time()[["elapsed"]]
  c(list = t1 - t0, call = t2 - t1, shape = t3 - t2)
}

rows <- list()
checks <- character(0)
profile <- list()
for (shape in shapes) {
  for (n in sizes) {
    tree <- make_tree(shape, n)
    runs <- lapply(stats::setNames(sides, sides), side_call, tree = tree)
    counts <- vapply(sides, runs_of, integer(1), shape = shape, n = n)
    inner <- vapply(sides, function(side) {
      if (counts[[side]] == 0L) 0L else inner_calls(runs[[side]], counts[[side]])
    }, integer(1))
    seconds <- lapply(counts, function(k) numeric(0))
    for (turn in seq_len(max(counts))) {
      for (side in sides[counts >= turn]) {
        seconds[[side]] <- c(seconds[[side]], elapsed(runs[[side]], inner[[side]]))
      }
    }
    if (n <= 2000L) {
      checks <- c(checks, sprintf(
        "%s tree, %d tips: `tip_distances()` identical to the routines one by one: %s; largest difference from ape: %.2g",
        shape, n, identical(runs$tip_distances(), runs$literal(), num.eq = FALSE),
        max(abs(runs$tip_distances() - runs$ape()))))
    }
    if (n == max(sizes)) {
      steps <- replicate(5L, tip_distances_steps(tree))
      profile[[shape]] <- apply(steps, 1L, stats::median)
    }
    peaks <- vapply(sides, function(side) {
      if (counts[[side]] == 0L) NA_real_ else peak_bytes(side, shape, n)
    }, numeric(1))
    rows[[length(rows) + 1L]] <- list(shape = shape, n = n, counts = counts,
                                      time = vapply(seconds, function(s) if (length(s)) stats::median(s) else NA_real_, numeric(1)),
                                      peak = peaks)
    rm(tree, runs)
  }
}

fmt_s <- function(x) ifelse(is.na(x), "not run", sprintf("%.3f", x))
fmt_x <- function(x) ifelse(is.na(x), "", sprintf("%.1f", x))
fmt_peak <- function(bytes, n) {
  ifelse(is.na(bytes), "", sprintf("%.0f MB (%.2f)", bytes / 2^20, bytes / (8 * n^2)))
}
table <- c(
  paste("| tree | tips | `matrix(0.5, N, N)` s | `tip_distances` s | ÷ matrix | ape s | ape ÷ ours |",
        "routines one by one s | ÷ ours | peak: ours | ape | one by one | matrix |"),
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (row in rows) {
  t <- row$time
  p <- row$peak
  table <- c(table, sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
    row$shape, row$n, fmt_s(t[["matrix"]]), fmt_s(t[["tip_distances"]]),
    fmt_x(t[["tip_distances"]] / t[["matrix"]]), fmt_s(t[["ape"]]),
    fmt_x(t[["ape"]] / t[["tip_distances"]]), fmt_s(t[["literal"]]),
    fmt_x(t[["literal"]] / t[["tip_distances"]]),
    fmt_peak(p[["tip_distances"]], row$n), fmt_peak(p[["ape"]], row$n),
    fmt_peak(p[["literal"]], row$n), fmt_peak(p[["matrix"]], row$n)))
}

# The targets.
big <- Filter(function(row) row$n >= 4000L, rows)
ratio <- vapply(big, function(row) row$time[["tip_distances"]] / row$time[["matrix"]], numeric(1))
largest <- Filter(function(row) row$n == max(sizes), rows)
speedup <- vapply(largest, function(row) row$time[["ape"]] / row$time[["tip_distances"]], numeric(1))
peak_ratio <- vapply(rows, function(row) row$peak[["tip_distances"]] / (8 * row$n^2), numeric(1))
verdict <- function(ok) if (all(ok)) "met" else "**missed**"
targets <- c(
  sprintf("- `tip_distances` at most 3 × `matrix(0.5, N, N)` at 4000 and 8000 tips: %s (%s).",
          verdict(ratio <= 3), paste(sprintf("%.2f", ratio), collapse = ", ")),
  sprintf("- At least 15 times faster than ape at %d tips: %s (%s).", max(sizes),
          verdict(speedup >= 15), paste(sprintf("%.1f", speedup), collapse = ", ")),
  sprintf("- Peak memory at most 2.5 × 8N² bytes: %s (at most %.2f).",
          verdict(peak_ratio <= 2.5), max(peak_ratio)))

profile_lines <- vapply(names(profile), function(shape) {
  p <- profile[[shape]]
  row <- Filter(function(r) r$shape == shape && r$n == max(sizes), rows)[[1L]]
  sprintf("| %s | %.3f | %.3f | %.3f | %.3f | %.3f |", shape, p[["list"]], p[["call"]],
          p[["shape"]], row$time[["matrix"]], row$time[["ape"]])
}, character(1))
at_largest <- function(side) {
  vapply(largest, function(row) row$time[[side]], numeric(1))
}
buffer_share <- vapply(profile, function(p) p[["list"]], numeric(1)) / at_largest("ape")

section <- c(
  "## Cophenetic distances: `tip_distances()`",
  "",
  paste("Median seconds per call of 7 runs for `matrix(0.5, N, N)` and `tip_distances()`, 3 (2 at",
        "4000 tips, 1 at 8000) for `ape::cophenetic.phylo()` and 3 for the tree routines run one by",
        "one (1 at their largest size), the sides taking turns; a run of a quick case makes several",
        "calls in a row, some 50 ms in all. The routines one by one are what `cophen`",
        "runs for tree lists that are not a plain tree; they are cubic on caterpillars, so they are",
        sprintf("run only up to %d tips on random trees and %d on caterpillars (\"not run\").",
                literal_cap[["random"]], literal_cap[["caterpillar"]]),
        "Peak: the rise of the resident set's high-water mark during one call in a fresh R process,",
        "and in brackets that rise over 8N² bytes, the size of the result."),
  "",
  table,
  "",
  "Targets:",
  "",
  targets,
  "",
  sprintf("The steps of `tip_distances()` at %d tips, timed one by one (medians of 5, seconds):",
          max(sizes)),
  "",
  "| tree | `tree_list()`, with the zero buffer `COPHEN` | `.Call(\"cophen\")` | dimensions and names | `matrix(0.5, N, N)` | ape |",
  "|---|---:|---:|---:|---:|---:|",
  profile_lines,
  "",
  paste("The tree list carries `COPHEN`, N² zeros that R allocates and clears; that costs about",
        "as much as `matrix(0.5, N, N)`, mostly in page faults on memory fresh from the system.",
        "`cophen` then reads the buffer once to see that it is all +0.0 and writes the result",
        "once, row after row, into memory for which it asks the system for huge pages, which",
        "takes most of the page faults away. `tip_distances()` thus cannot take less than the",
        "zero buffer plus the `.Call`, and the buffer alone takes",
        paste(sprintf("%.0f %%", 100 * buffer_share), collapse = " and "),
        sprintf("of ape's time at %d tips (%s trees), more than the 6.7 %% that a 15-fold lead",
                max(sizes), paste(names(profile), collapse = " and ")),
        "would allow. Ape, building the (2N - 1)² matrix of all nodes, is here only",
        paste(sprintf("%.0f", at_largest("ape") / at_largest("matrix")), collapse = " and "),
        "times `matrix(0.5, N, N)`."),
  "",
  "Checks:",
  "",
  paste0("- ", checks),
  "")
writeLines(section, output)
