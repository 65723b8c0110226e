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

# Builds bench/<name>.cpp, a benchmark's own native side, in the session's
# temporary directory and loads it.
load_bench_code <- function(name) {
  dir <- file.path(tempdir(), name)
  dir.create(dir, showWarnings = FALSE)
  file.copy(file.path("bench", paste0(name, ".cpp")), dir, overwrite = TRUE)
  old <- setwd(dir)
  on.exit(setwd(old))
  so <- paste0(name, ".so")
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, paste0(name, ".cpp")),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop(sprintf("bench/%s.cpp failed to build", name), call. = FALSE)
  dyn.load(file.path(dir, so))
}
