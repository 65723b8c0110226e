# partition_test(pairwise = TRUE): the peak of R's heap during the test
# against the size of its result (the whole test, and its pairs and plots
# tables), at 300 and
# 1000 plots, with 19 and 999 replicates of the "tips" null model. Each
# case runs in a fresh R process; the peak is gc()'s "max used" after
# gc(reset = TRUE), less the heap in use before the call. Run as
# `Rscript bench/pair_tables.R <library> <output.md>` from the package's
# top directory; writes one markdown section to <output.md>.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/pair_tables.R <library> <output.md>", call. = FALSE)
lib <- normalizePath(args[1L])

measure <- function(n_plots, reps) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf('.libPaths(c("%s", .libPaths()))', lib),
    "suppressPackageStartupMessages(library(phylopart)); options(phylopart.threads = 2L)",
    "set.seed(1)",
    sprintf("n_plots <- %d; n_species <- 200L", n_plots),
    "comm <- matrix(0, n_plots, n_species, dimnames = list(sprintf('p%04d', seq_len(n_plots)), sprintf('s%03d', seq_len(n_species))))",
    "for (p in seq_len(n_plots)) comm[p, sample.int(n_species, 12L)] <- stats::rpois(12L, 3) + 1",
    "tree <- ape::rcoal(n_species, tip.label = colnames(comm))",
    "heap <- function(g, column) sum(g[, column])",
    "invisible(suppressMessages(partition_test(comm[1:20, ], tree, null = 'tips', reps = 3L, pairwise = TRUE)))",
    "before <- heap(gc(reset = TRUE), 2L)",
    sprintf("seconds <- system.time(test <- suppressMessages(partition_test(comm, tree, null = 'tips', reps = %dL, pairwise = TRUE)))[['elapsed']]", reps),
    "peak <- heap(gc(), 6L) - before",
    "result <- as.numeric(object.size(test)) / 2^20",
    "tables <- as.numeric(object.size(test$pairwise) + object.size(test$within)) / 2^20",
    sprintf("saveRDS(c(peak = peak, result = result, tables = tables, seconds = seconds), '%s')", out)
  ), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("the measurement failed", call. = FALSE)
  readRDS(out)
}

load <- function() sub(".*load average: ", "", system("uptime", intern = TRUE))
load_before <- load()
# PAIR_REPS and PAIR_PLOTS (comma-separated) run a part of the grid.
cases <- expand.grid(reps = as.integer(strsplit(Sys.getenv("PAIR_REPS", "19,999"), ",")[[1]]), plots = as.integer(strsplit(Sys.getenv("PAIR_PLOTS", "300,1000"), ",")[[1]]))
rows <- vapply(seq_len(nrow(cases)), function(k) {
  m <- measure(cases$plots[k], cases$reps[k])
  sprintf("| %d | %d | %.1f | %.1f | %.0f | %.2f | %.1f |", cases$plots[k], cases$reps[k], m[["result"]],
          m[["tables"]], m[["peak"]], m[["peak"]] / m[["result"]], m[["seconds"]])
}, character(1))
writeLines(c(
  "## The pairs and plots tables of `partition_test(pairwise = TRUE)` against the heap's peak", "",
  sprintf(paste0("200 species, 12 a plot (counts), `null = \"tips\"`, two threads; R heap peak during the test ",
                 "(gc()'s max used, less the heap before) against the size of the test's result (its pairs and ",
                 "plots tables among it). ",
                 "Load averages %s before, %s after."), load_before, load()), "",
  "| plots | reps | result (MB) | its tables (MB) | heap peak (MB) | peak / result | seconds |",
  "|---|---|---|---|---|---|---|", rows), args[2L])
