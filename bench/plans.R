# Null tables drawn where they are used: the time of 199 replicates of
# partition_test() at 200 plots x 1000 species, sequentially and on four
# multisession workers of the future plan, under vegan's "r0", "curveball"
# (four chains) and the "tips" null model; and that both give the same null
# values. Run as `Rscript bench/plans.R <library> <output.md>` from the
# package's top directory; writes one markdown section to <output.md>.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/plans.R <library> <output.md>", call. = FALSE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
suppressPackageStartupMessages(library(phylopart))
options(phylopart.threads = 1L)
workers <- 4L
reps <- 199L

set.seed(1)
n_plots <- 200L
n_species <- 1000L
weight <- stats::rexp(n_species)^2
comm <- matrix(0, n_plots, n_species,
               dimnames = list(sprintf("p%03d", seq_len(n_plots)), sprintf("s%04d", seq_len(n_species))))
for (p in seq_len(n_plots)) comm[p, sample.int(n_species, 30L, prob = weight)] <- 1
comm <- comm[, colSums(comm) > 0]
d <- as.matrix(stats::dist(matrix(stats::runif(2 * ncol(comm)), ncol(comm))))
dimnames(d) <- list(colnames(comm), colnames(comm))

cases <- list(
  r0 = list(null = "r0", chains = 1L),
  curveball = list(null = "curveball", chains = workers),
  tips = list(null = "tips", chains = 1L)
)
elapsed <- function(code) unname(system.time(code)[["elapsed"]])
run <- function(case) {
  set.seed(2)
  seconds <- elapsed(test <- suppressMessages(partition_test(comm, d, abundance = "presence", null = case$null,
                                                             reps = reps, chains = case$chains)))
  list(seconds = seconds, values = test$null_values)
}

future::plan(future::sequential)
sequential <- lapply(cases, run)
future::plan(future::multisession, workers = workers)
# The workers start and load phylopart and vegan once, before the timings.
invisible(suppressMessages(partition_test(comm, d, abundance = "presence", null = "r0", reps = 2L * workers)))
parallel <- lapply(cases, run)
future::plan(future::sequential)

rows <- vapply(names(cases), function(name) {
  sprintf("| %s | %d | %.2f | %.2f | %.2f | %s |", name, cases[[name]]$chains, sequential[[name]]$seconds,
          parallel[[name]]$seconds, sequential[[name]]$seconds / parallel[[name]]$seconds,
          if (identical(sequential[[name]]$values, parallel[[name]]$values)) "yes" else "NO")
}, character(1))
writeLines(c(
  "## Null tables drawn where they are used: `partition_test()` on a future plan", "",
  sprintf(paste0("%d replicates at %d plots x %d species (presences, 30 a plot), one thread a process; ",
                 "seconds sequentially and on %d multisession workers (started beforehand), and whether ",
                 "both give the same null values."), reps, n_plots, ncol(comm), workers), "",
  "| null | chains | sequential (s) | 4 workers (s) | speed-up | same values |",
  "|---|---|---|---|---|---|", rows), args[2L])
