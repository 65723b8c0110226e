# partition_nodes() under the tips null model on the shipped meadow (146
# nodes, 399 shuffles: some 58 000 runs of the engine on a node's table of
# child clades), timed side by side with two earlier builds of the package:
# the one before the analyses read one survey record through one engine
# call, and the one just before each node's survey was made once and its
# table replaced at every shuffle. The earlier builds come from the
# package's git history (git archive into a temporary directory, installed
# into a library of their own); a side whose commit is not in the history
# is left out. Every side runs in fresh R processes, in alternation, and
# gives its results on three seeds and the three readings of the values,
# compared bit for bit. Run as `Rscript bench/nodes.R <library>
# <output.md>` from the package's top directory.
args <- commandArgs(trailingOnly = TRUE)

# One side in its own process:
# --side <library> <out.rds> <results: TRUE | FALSE> <calls>
if (length(args) && args[1L] == "--side") {
  .libPaths(c(normalizePath(args[2L]), .libPaths()))
  suppressPackageStartupMessages(library(phylopart))
  data("meadow", package = "phylopart")
  run <- function(seed, abundance = "abundance") {
    set.seed(seed)
    suppressMessages(suppressWarnings(
      partition_nodes(meadow$comm, meadow$tree, abundance = abundance, reps = 399, threads = 1)))
  }
  results <- NULL
  if (as.logical(args[4L])) {
    cases <- expand.grid(seed = 1:3, abundance = c("abundance", "counts", "presence"), stringsAsFactors = FALSE)
    results <- lapply(seq_len(nrow(cases)), function(i) {
      as.data.frame(run(cases$seed[i], cases$abundance[i]))
    })
  }
  run(1L)
  seconds <- vapply(seq_len(as.integer(args[5L])), function(i) system.time(run(1L))[["elapsed"]], numeric(1))
  saveRDS(list(seconds = seconds, results = results), args[3L])
  quit(save = "no")
}

if (length(args) < 2L) stop("usage: Rscript bench/nodes.R <library> <output.md>", call. = FALSE)
lib <- normalizePath(args[1L])
output <- args[2L]
source("bench/lib/session.R")

# The earlier builds, each installed from its commit.
earlier <- c("07f177b" = "before the survey record and the one engine call",
             "59341bd" = "one survey, one engine call; a survey and a memory check per run")
build_dir <- tempfile("nodes-bench-")
dir.create(build_dir)
libraries <- character(0)
for (commit in names(earlier)) {
  source_dir <- file.path(build_dir, commit)
  commit_lib <- file.path(build_dir, paste0(commit, "-lib"))
  dir.create(source_dir)
  dir.create(commit_lib)
  unpacked <- suppressWarnings(system(sprintf("git archive %s | tar -x -C %s", commit, shQuote(source_dir)),
                                      ignore.stdout = TRUE, ignore.stderr = TRUE))
  if (unpacked != 0L || !file.exists(file.path(source_dir, "DESCRIPTION"))) next
  installed <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-test-load",
                                                        paste0("--library=", shQuote(commit_lib)),
                                                        shQuote(source_dir)), stdout = FALSE, stderr = FALSE)
  if (installed == 0L) libraries[[commit]] <- commit_lib
}
libraries[["now"]] <- lib
labels <- c(earlier, now = "each node's survey made once, its table replaced per shuffle")[names(libraries)]

side <- function(library, results, calls) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/nodes.R", "--side", library, out, results, calls), stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("side failed: ", library, call. = FALSE)
  readRDS(out)
}

started_load <- load_average()
results <- lapply(libraries, function(library) side(library, TRUE, 0L)$results)
# Five rounds, each running every side in turn, three calls a side.
rounds <- 5L
seconds <- matrix(NA_real_, rounds * 3L, length(libraries), dimnames = list(NULL, names(libraries)))
for (r in seq_len(rounds)) {
  for (name in names(libraries)) seconds[(r - 1L) * 3L + 1:3, name] <- side(libraries[[name]], FALSE, 3L)$seconds
}
ended_load <- load_average()
unlink(build_dir, recursive = TRUE)

medians <- apply(seconds, 2L, stats::median)
base <- if ("07f177b" %in% names(medians)) medians[["07f177b"]] else NA_real_
same <- vapply(names(libraries), function(name) identical(results[[name]], results[[length(results)]]), logical(1))
fmt <- function(x, digits) ifelse(is.na(x), "", formatC(x, format = "f", digits = digits))
lines <- c(
  "## `partition_nodes()` under the tips null model: meadow, 399 shuffles", "",
  sprintf(paste("`partition_nodes(meadow$comm, meadow$tree, reps = 399, threads = 1)`: 146 nodes, so some 58 000",
                "runs of the engine on a node's table of child clades. Each build in fresh R processes, %d rounds",
                "taking every build in turn, 3 calls a build each round (the median of %d calls; a warm-up call",
                "first in each process); load average %s at the start, %s at the end, on 15 cores shared."),
          rounds, rounds * 3L, started_load, ended_load), "",
  "| build | seconds (median) | against 07f177b | fastest, slowest | results bit for bit as now |",
  "| --- | ---: | ---: | --- | --- |",
  sprintf("| %s: %s | %s | %s | %s, %s | %s |", ifelse(names(libraries) == "now", "this version", names(libraries)),
          labels, fmt(medians, 3), fmt(medians / base, 2), fmt(apply(seconds, 2L, min), 3),
          fmt(apply(seconds, 2L, max), 3), ifelse(same, "yes", "no")), "",
  paste("The results compared are the whole data frames (Ist, null means and standard deviations, effect sizes,",
        "p-values, adjusted p-values, counts of defined shuffles) on seeds 1, 2 and 3 under each of",
        "`\"abundance\"`, `\"counts\"` and `\"presence\"`."))
writeLines(lines, output)
