# Sparse tables of many plots: a Matrix table reaches the engine compressed,
# and its checks are one native pass. Run as
# `Rscript bench/sparse.R <library> <output.md> [<library before>]` from the
# package's top directory; writes one markdown section to <output.md>. With
# a second library (an earlier build of the package), the same sides run on
# it too, side by side.
#
# Each side runs in a fresh R process (this script again, with `--peak`):
# its inputs are made first, then the high-water mark of the resident size
# is reset (/proc/self/clear_refs), and the peak is its rise over the
# resident size just before the call. At most 4 threads.

args <- commandArgs(trailingOnly = TRUE)
peak_mode <- length(args) >= 1L && args[1L] == "--peak"
if (peak_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/sparse.R <library> <output.md> [<library before>]", call. = FALSE)
threads <- 4L

# Plots of `per_plot` of `n_species` species drawn at random, counts of 1
# to 50, on a random tree (ape::rtree) of the species; the table as a
# "dgCMatrix", or dense.
community <- function(n_plots, n_species, per_plot, dense = FALSE, seed = 1) {
  set.seed(seed)
  tree <- ape::rtree(n_species, tip.label = sprintf("s%05d", seq_len(n_species)))
  species <- as.vector(vapply(seq_len(n_plots), function(p) sample.int(n_species, per_plot), integer(per_plot)))
  plots <- rep(seq_len(n_plots), each = per_plot)
  values <- as.double(sample.int(50L, length(species), replace = TRUE))
  names <- list(sprintf("p%07d", seq_len(n_plots)), tree$tip.label)
  comm <- if (dense) {
    table <- matrix(0, n_plots, n_species, dimnames = names)
    table[cbind(plots, species)] <- values
    table
  } else {
    Matrix::sparseMatrix(i = plots, j = species, x = values, dims = c(n_plots, n_species), dimnames = names)
  }
  rm(species, plots, values)
  list(comm = comm, tree = tree)
}

sides <- list(
  all_four = list(
    label = "100 000 x 5000, 25 a plot, sparse: `pairwise = FALSE`, all four globals and `$plots`",
    data = function() community(1e5, 5000, 25),
    run = function(x) partition_diversity(x$comm, x$tree, pairwise = FALSE, threads = threads)))
for (form in c("dense", "sparse")) {
  for (reading in c("abundance", "counts", "presence")) {
    local({
      dense <- form == "dense"
      abundance <- reading
      sides[[paste("linear", form, reading, sep = "_")]] <<- list(
        label = sprintf("100 000 x 5000, 25 a plot, %s, `\"%s\"`: Ist and Pst alone", form, reading),
        data = function() community(1e5, 5000, 25, dense = dense),
        run = function(x) partition_diversity(x$comm, x$tree, abundance = abundance, pairwise = FALSE,
                                              indices = c("Ist", "Pst"), threads = threads),
        # The engine alone, on the inputs once checked.
        engine = function(x) {
          survey <- phylopart:::new_survey(x$comm, x$tree, abundance, NULL, threads = threads)
          median_seconds(function() phylopart:::run_partition(survey, ist_pst_only = TRUE))
        })
    })
  }
}
sides$million <- list(
  label = "1 000 000 x 50 000, 30 a plot, sparse, a random tree of 50 000 tips: Ist and Pst alone",
  data = function() community(1e6, 50000, 30),
  run = function(x) partition_diversity(x$comm, x$tree, pairwise = FALSE, indices = c("Ist", "Pst"),
                                        threads = threads))

# The median of three runs for a call under 10 s, else the one given.
median_seconds <- function(run, first = NULL) {
  if (is.null(first)) first <- system.time(run())[["elapsed"]]
  if (first >= 10) return(first)
  stats::median(c(first, vapply(1:2, function(i) system.time(run())[["elapsed"]], numeric(1))))
}

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

if (peak_mode) {
  # --peak <library> <side>: one run; its peak (MB), seconds and, where
  # the side has one, the engine's seconds printed.
  .libPaths(c(normalizePath(args[1L]), .libPaths()))
  suppressPackageStartupMessages(library(phylopart))
  side <- sides[[args[2L]]]
  x <- side$data()
  invisible(gc(full = TRUE))
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  seconds <- system.time(value <- side$run(x))[["elapsed"]]
  peak <- (status_kb("VmHWM") - before) / 1024
  stopifnot(all(is.finite(value$global[c("Ist", "Pst")])))
  seconds <- median_seconds(function() side$run(x), seconds)
  engine <- if (is.null(side$engine)) NA else side$engine(x)
  cat(peak, seconds, engine, "\n")
  quit(save = "no")
}

output <- args[2L]
libraries <- c(after = normalizePath(args[1L]), if (length(args) >= 3L) c(before = normalizePath(args[3L])))
script <- normalizePath("bench/sparse.R")
# What the earlier build runs: the sides it can hold (its dense copy of a
# million plots by 50 000 species would take 400 GB).
before_sides <- c("all_four", "linear_dense_abundance", "linear_dense_counts", "linear_dense_presence",
                  "linear_sparse_counts")
run_side <- function(side, build) {
  library <- libraries[[build]]
  message("sparse: ", build, ": ", sides[[side]]$label)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(script, "--peak", library, side),
                                  stdout = TRUE))
  values <- suppressWarnings(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]]))
  if (length(values) != 3L || anyNA(values[1:2])) values <- c(NA, NA, NA)
  values
}
load <- function() sprintf("%.1f", as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]))
rows <- lapply(names(sides), function(side) {
  after <- run_side(side, "after")
  load_after <- load()
  before <- if ("before" %in% names(libraries) && side %in% before_sides) {
    run_side(side, "before")
  } else {
    c(NA, NA, NA)
  }
  data.frame(side = sides[[side]]$label, peak = after[1L], seconds = after[2L], engine = after[3L],
             peak_before = before[1L], seconds_before = before[2L], load = load_after)
})
table <- do.call(rbind, rows)
format_number <- function(x, digits) ifelse(is.na(x), "", formatC(x, format = "f", digits = digits))
lines <- c(
  "## Sparse tables of many plots",
  "",
  sprintf(paste0("`bench/sparse.R`, %d threads; each side in a fresh process, its peak the rise of the resident ",
                 "size's high-water mark (reset first) over its level after the inputs were made, in the first ",
                 "call; seconds are the median of three calls under 10 s. \"Engine\" is ",
                 "the engine's run alone on the inputs once checked; \"before\" the same side on the build before ",
                 "a sparse table stayed compressed. Load: the 1-minute load average after the side."), threads),
  "",
  "| side | peak MB | seconds | engine s | call / engine | peak MB before | seconds before | load |",
  "|---|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", table$side, format_number(table$peak, 0),
          format_number(table$seconds, 2), format_number(table$engine, 2),
          format_number(table$seconds / table$engine, 2), format_number(table$peak_before, 0),
          format_number(table$seconds_before, 2), table$load))
writeLines(lines, output)
