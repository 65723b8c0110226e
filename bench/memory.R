# What a partition costs in memory and time for what is asked: the pairs
# kept or not, the between terms or not, a `dist` object cut to the table's
# species; and the global Ist and Pst alone, from the plots' terms and the
# species' totals, against the pass over every pair. Run as
# `Rscript bench/memory.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.
#
# Peaks are taken in a fresh R process for each side (this script again,
# with `--peak`): the rise of the resident size's high-water mark over its
# level just before the call.

args <- commandArgs(trailingOnly = TRUE)
peak_mode <- length(args) >= 1L && args[1L] == "--peak"
if (peak_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/memory.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))

# Plots of about `per_plot` of `n_species` species, counts of 1 to 50, on a
# random ultrametric tree.
community <- function(n_plots, n_species, per_plot, seed) {
  set.seed(seed)
  tree <- ape::rcoal(n_species, tip.label = sprintf("s%05d", seq_len(n_species)))
  comm <- matrix(0, n_plots, n_species,
                 dimnames = list(sprintf("p%07d", seq_len(n_plots)), tree$tip.label))
  size <- pmin(n_species, round(per_plot * stats::runif(n_plots, 0.9, 1.1)))
  rows <- rep.int(seq_len(n_plots), size)
  columns <- unlist(lapply(size, function(k) sample.int(n_species, k)))
  comm[cbind(rows, columns)] <- sample.int(50L, length(rows), replace = TRUE)
  list(comm = comm, tree = tree, d = tip_distances(tree))
}

sides <- list(
  pairs = list(label = "`pairwise = TRUE` (the default)",
               run = function(x) partition_diversity(x$comm, x$d, threads = 1)),
  no_between = list(label = "`between = FALSE`",
                    run = function(x) partition_diversity(x$comm, x$d, threads = 1, between = FALSE)),
  no_pairs = list(label = "`pairwise = FALSE`",
                  run = function(x) partition_diversity(x$comm, x$d, threads = 1, pairwise = FALSE)),
  dist_object = list(label = "a 5000-tip `dist` object, 3 species in the table",
                     run = function(x) partition_diversity(x$small, x$dist, threads = 1))
)
side_data <- function(side) {
  if (side == "dist_object") {
    set.seed(5)
    tree <- ape::rcoal(5000)
    small <- matrix(c(1, 2, 0, 0, 1, 3), 2, 3, dimnames = list(c("a", "b"), tree$tip.label[1:3]))
    return(list(small = small, dist = tip_distances(tree, as = "dist")))
  }
  community(8000, 500, 25, 1)
}

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

if (peak_mode) {
  # --peak <library> <side>: one run; the peak and the seconds printed.
  x <- side_data(args[2L])
  gc(full = TRUE)
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  seconds <- system.time(value <- sides[[args[2L]]]$run(x))[["elapsed"]]
  cat((status_kb("VmHWM") - before) / 1024, seconds, utils::object.size(value) / 2^20, "\n")
  quit(save = "no")
}

output <- args[2L]
script <- normalizePath("bench/memory.R")
rows <- lapply(names(sides), function(side) {
  message("memory: ", sides[[side]]$label)
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--peak", library_dir, side), stdout = TRUE)
  values <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]])
  data.frame(side = sides[[side]]$label, peak = values[1L], seconds = values[2L], result = values[3L])
})
table <- do.call(rbind, rows)

# The global Ist and Pst alone: from the plots' terms and the species'
# totals (time linear in the plots) against the pass over every pair of
# plots (the globals alone, no pair stored), one thread, the engine timed
# on inputs checked once.
run_engine <- function(survey, linear) {
  phylopart:::run_partition(survey, ist_pst_only = linear)$global[c("Ist", "Pst")]
}
scaling <- list()
for (n_plots in c(1e4, 3e4, 1e5, 3e5, 1e6)) {
  message("memory: Ist and Pst alone, ", n_plots, " plots")
  x <- community(n_plots, 50, 10, 2)
  survey <- phylopart:::new_survey(x$comm, x$d, "counts", NULL, threads = 1)
  x$comm <- NULL
  gc()
  linear_seconds <- stats::median(vapply(1:3, function(i) system.time(run_engine(survey, TRUE))[["elapsed"]], numeric(1)))
  linear <- run_engine(survey, TRUE)
  pairs_seconds <- NA_real_
  gap <- NA_real_
  if (n_plots <= 3e4) {
    pairs_seconds <- system.time(by_pairs <- run_engine(survey, FALSE))[["elapsed"]]
    gap <- max(abs(linear - by_pairs))
  }
  scaling[[length(scaling) + 1L]] <- data.frame(plots = n_plots, linear = linear_seconds, pairs = pairs_seconds, gap = gap)
  rm(x, survey)
  gc()
}
scaling <- do.call(rbind, scaling)

# Accuracy against an exact computation (whole-number counts and distances,
# every numerator exact), on cases small enough for it.
source("tests/testthat/helper-exact.R")
set.seed(11)
worst <- c(linear = 0, pairs = 0)
for (abundance in c("abundance", "counts", "presence")) {
  for (n_plots in c(40, 150)) {
    case <- whole_case(n_plots, 60, density = 0.3)
    case$comm[, 1] <- case$comm[, 1] * 1000  # a dominant species
    exact <- exact_partition(if (abundance == "presence") (case$comm > 0) * 1 else case$comm, case$d, abundance)$global[1:2]
    survey <- phylopart:::new_survey(case$comm, case$d, abundance, NULL, threads = 1)
    worst <- pmax(worst, c(max(abs(run_engine(survey, TRUE) - exact)), max(abs(run_engine(survey, FALSE) - exact))))
  }
}

fmt <- function(x, digits) ifelse(is.na(x), "", formatC(x, format = "f", digits = digits))
growth <- function(column) {
  first <- scaling[[column]][1L]
  last <- max(which(is.finite(scaling[[column]])))
  sprintf("%.1f times the time for %.0f times the plots", scaling[[column]][last] / first,
          scaling$plots[last] / scaling$plots[1L])
}
lines <- c(
  "## Memory for what is asked, and the global Ist and Pst without pairs", "",
  paste("8000 plots x 500 species (~25 a plot), one thread: the peak is the rise of the resident size",
        "during one `partition_diversity()` call in a fresh R process (MB); the result's size",
        "(MB). The table itself takes 31 MB; the checks make no copy of it. The `dist` side: a",
        "5000-tip `dist` object (95 MB) with a table of 3 of its species, cut to their block",
        "before it is a matrix (the whole matrix, 200 MB, and 525 MB of peak before)."),
  "",
  "| side | seconds | peak (MB) | result (MB) |",
  "|---|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s |", table$side, fmt(table$seconds, 2), fmt(table$peak, 0), fmt(table$result, 1)),
  "",
  paste("Global Ist and Pst alone, 50 species (~10 a plot, counts) on one thread, the engine timed",
        "on inputs checked once: from the plots' terms and the species' totals against the pass",
        "over every pair (the globals alone, no pair stored), and the largest difference of the",
        "two routes' values."),
  "",
  "| plots | linear (s) | over the pairs (s) | ratio | difference |",
  "|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s |", format(scaling$plots, big.mark = ",", scientific = FALSE),
          fmt(scaling$linear, 3), fmt(scaling$pairs, 2), fmt(scaling$pairs / scaling$linear, 0),
          ifelse(is.na(scaling$gap), "", sprintf("%.1e", scaling$gap))),
  "",
  sprintf("Growth from 10,000 plots: linear route %s; over the pairs %s.", growth("linear"), growth("pairs")),
  sprintf(paste("Largest difference from an exact computation (40 and 150 plots x 60 species, a",
                "dominant species, every weighting): linear %.1e, over the pairs %.1e."),
          worst[["linear"]], worst[["pairs"]]))
writeLines(lines, output)
