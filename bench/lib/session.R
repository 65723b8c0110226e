# What a benchmark run as `Rscript bench/<script> <library> <output.md>`
# from the package's top directory starts with: the library to time put
# first and phylopart loaded from it; the path of the markdown section it
# writes is returned. And the machine's load, noted beside every timing.
bench_session <- function(script) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) < 2L) stop(sprintf("usage: Rscript bench/%s <library> <output.md>", script), call. = FALSE)
  .libPaths(c(normalizePath(args[1L]), .libPaths()))
  suppressPackageStartupMessages(library(phylopart))
  args[2L]
}

load_average <- function() {
  if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L] else "?"
}
