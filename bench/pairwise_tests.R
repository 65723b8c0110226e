# partition_test(pairwise = TRUE): the peak memory of a test of every pair
# of plots at 300 plots, with 19 and 999 replicates, against the size of its
# result, the time per replicate against pairwise = FALSE, and the time of
# 199 replicates against picante's ses.mpd() at 200 plots x 1000 species
# (the same tips null model, "taxa.labels"). Each peak is measured in a
# fresh R process (the rise of its resident size, which counts the native
# summaries too). Run as `Rscript bench/pairwise_tests.R <library>
# <output.md>` from the package's top directory.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/pairwise_tests.R <library> <output.md>", call. = FALSE)
lib <- normalizePath(args[1L])

# One measurement in a fresh process: seconds, the rise of the resident
# size (MB) and the size of the result (MB).
measure <- function(code) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf('.libPaths(c("%s", .libPaths()))', lib),
    "suppressPackageStartupMessages(library(phylopart)); options(phylopart.threads = 1L)",
    "resident <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "set.seed(1)",
    "make <- function(n_plots, n_species, per_plot) {",
    "  comm <- matrix(0, n_plots, n_species, dimnames = list(sprintf('p%03d', seq_len(n_plots)), sprintf('s%04d', seq_len(n_species))))",
    "  for (p in seq_len(n_plots)) comm[p, sample.int(n_species, per_plot)] <- stats::rpois(per_plot, 3) + 1",
    "  comm <- comm[, colSums(comm) > 0]",
    "  tree <- ape::rcoal(ncol(comm), tip.label = colnames(comm))",
    "  list(comm = comm, tree = tree, d = tip_distances(tree))",
    "}",
    code,
    sprintf('saveRDS(result, "%s")', out)), script)
  system2(file.path(R.home("bin"), "Rscript"), script)
  readRDS(out)
}

pairwise_run <- function(reps, pairwise) sprintf(paste0(
  "s <- make(300, 500, 25); invisible(partition_test(s$comm, s$d, reps = 2, pairwise = %s)); gc(); ",
  "before <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) / 1024; ",
  "seconds <- system.time(test <- suppressMessages(partition_test(s$comm, s$d, reps = %d, pairwise = %s)))[['elapsed']]; ",
  "result <- c(seconds = seconds, peak = resident() - before, size = as.numeric(object.size(test)) / 2^20)"),
  pairwise, reps, pairwise)

rows <- list()
for (reps in c(19L, 999L)) {
  with_pairs <- measure(pairwise_run(reps, "TRUE"))
  without <- measure(pairwise_run(reps, "FALSE"))
  rows[[length(rows) + 1L]] <- sprintf("| %d | %.2f | %.0f | %.1f | %.2f | %.2f |", reps, with_pairs[["seconds"]],
                                       with_pairs[["peak"]], with_pairs[["size"]],
                                       with_pairs[["peak"]] / with_pairs[["size"]],
                                       with_pairs[["seconds"]] / without[["seconds"]])
}

picante_run <- measure(paste0(
  "s <- make(200, 1000, 30); ",
  "ours <- system.time(suppressMessages(partition_test(s$comm, s$d, reps = 199)))[['elapsed']]; ",
  "options(phylopart.threads = NULL); ",
  "default <- system.time(suppressMessages(partition_test(s$comm, s$d, reps = 199)))[['elapsed']]; ",
  "theirs <- system.time(picante::ses.mpd(s$comm, s$d, null.model = 'taxa.labels', runs = 199))[['elapsed']]; ",
  "result <- c(ours = ours, default = default, theirs = theirs)"))

writeLines(c(
  "## Tests of every pair of plots: `partition_test(pairwise = TRUE)`", "",
  paste0("300 plots x 500 species (25 a plot, counts), tips null, one thread; the peak is the rise of the ",
         "resident size during the call in a fresh process (native summaries included), the result its ",
         "`object.size()`, the last column the time against `pairwise = FALSE` with the same replicates."), "",
  "| replicates | seconds | peak (MB) | result (MB) | peak / result | time / pairwise = FALSE |",
  "|---:|---:|---:|---:|---:|---:|", unlist(rows), "",
  sprintf(paste0("199 replicates of the tips null at 200 plots x %s species (30 a plot): `partition_test()` ",
                 "%.2f s on one thread and %.2f s with the default threads (%d cores), ",
                 "`picante::ses.mpd(null.model = \"taxa.labels\")` %.2f s: %.1f and %.1f times faster ",
                 "(and it tests the four indices, not the mean pairwise distance alone)."),
          "about 1000", picante_run[["ours"]], picante_run[["default"]], parallel::detectCores(),
          picante_run[["theirs"]], picante_run[["theirs"]] / picante_run[["ours"]],
          picante_run[["theirs"]] / picante_run[["default"]])), args[2L])
