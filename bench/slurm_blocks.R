# All four global indices of 200 000 plots by row blocks on Slurm jobs:
# partition_diversity(pairwise = FALSE) on a sparse table of plots of 25
# species of 5000, its blocks sent as jobs through future.batchtools and
# the shipped template to the single-node cluster of tools/slurm-up.sh,
# against the same call in the session. The time a pair takes on one core
# of a job gives the time of a million plots on k nodes.
# Run as `Rscript bench/slurm_blocks.R <library> <output.md> [plots]` from
# the package's top directory, as root where no cluster runs yet (the
# script then starts one and stops it); writes one markdown section.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/slurm_blocks.R <library> <output.md> [plots]", call. = FALSE)
library_dir <- normalizePath(args[1L])
n_plots <- if (length(args) >= 3L) as.integer(args[3L]) else 200000L
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))
for (pkg in c("future.batchtools", "Matrix", "ape")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("bench/slurm_blocks.R needs ", pkg, call. = FALSE)
}

started <- FALSE
if (!nzchar(Sys.getenv("SLURM_CONF"))) {
  if (system2("bash", "tools/slurm-up.sh") != 0L) stop("no Slurm cluster could be started", call. = FALSE)
  started <- TRUE
  for (line in readLines("build/slurm/env")) {
    if (grepl("^export [A-Z_]+=", line)) {
      kv <- sub("^export ", "", line)
      do.call(Sys.setenv, stats::setNames(list(gsub("^['\"]|['\"]$", "", sub("^[^=]*=", "", kv))),
                                          sub("=.*", "", kv)))
    }
  }
}
# Stopped however the run ends (a script's own on.exit() would not run).
if (started) invisible(reg.finalizer(environment(), function(e) system2("bash", "tools/slurm-down.sh"), onexit = TRUE))
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["user"]])
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))

n_species <- 5000L
set.seed(1)
tree <- ape::rcoal(n_species, tip.label = sprintf("s%05d", seq_len(n_species)))
rows <- rep(seq_len(n_plots), each = 25L)
columns <- as.vector(vapply(seq_len(n_plots), function(p) sample.int(n_species, 25L), integer(25L)))
comm <- Matrix::sparseMatrix(i = rows, j = columns, x = as.double(sample.int(50L, length(rows), replace = TRUE)),
                             dims = c(n_plots, n_species),
                             dimnames = list(sprintf("p%07d", seq_len(n_plots)), tree$tip.label))
pairs <- n_plots * (n_plots - 1) / 2
load_before <- readLines("/proc/loadavg")

jobs <- 4L
cpus <- max(1L, min(4L, parallel::detectCores() %/% jobs))
template <- system.file("batchtools", "slurm.tmpl", package = "phylopart")
future::plan(future.batchtools::batchtools_slurm, template = template, workers = jobs,
             resources = list(ncpus = cpus, memory = 4000, walltime = 3600, libs = .libPaths()))
options(future.cache.path = file.path(tempdir(), "future"))
on_slurm <- system.time(cluster <- partition_diversity(comm, tree, pairwise = FALSE))[["elapsed"]]
accounting <- system2("sacct", c("--noheader", "--allocations", "--format=JobID,State,Elapsed,AllocCPUS",
                                 "--starttime=now-1hour"), stdout = TRUE)
future::plan(future::sequential)

threads <- jobs * cpus
in_session <- system.time(session <- partition_diversity(comm, tree, pairwise = FALSE,
                                                         threads = threads))[["elapsed"]]
load_after <- readLines("/proc/loadavg")
same <- identical(cluster$global, session$global) && identical(cluster$n_pairs, session$n_pairs) &&
  identical(cluster$plots, session$plots)

per_pair <- on_slurm * threads / pairs
million <- 1e6 * (1e6 - 1) / 2
estimate <- function(nodes, cores) {
  seconds <- million * per_pair / (min(nodes, 32) * cores)
  if (seconds < 120) sprintf("%.0f s", seconds) else sprintf("%.0f min", seconds / 60)
}
out <- c(
  "## All four indices of 200 000 plots on Slurm jobs",
  "",
  sprintf(paste0("`bench/slurm_blocks.R`: `partition_diversity(pairwise = FALSE)` (all four global indices and ",
                 "`$plots`) on a sparse table (`dgCMatrix`) of %s plots of 25 species of %d (a random ultrametric ",
                 "tree, walked), its row blocks sent as %d Slurm jobs of %d cores each through ",
                 "`future.batchtools::batchtools_slurm` and the shipped template, on the single-node cluster of ",
                 "`tools/slurm-up.sh` (one machine of %d cores, shared: load %s before, %s after), against the ",
                 "same call in the session on %d threads. Same global indices, pair counts and plot means: %s."),
          format(n_plots, big.mark = " "), n_species, jobs, cpus, parallel::detectCores(),
          strsplit(load_before, " ")[[1]][1], strsplit(load_after, " ")[[1]][1], threads,
          if (same) "yes, to the bit" else "NO"),
  "",
  "| side | seconds | ns a pair on one core |",
  "|---|---|---|",
  sprintf("| %d Slurm jobs x %d cores | %.1f | %.1f |", jobs, cpus, on_slurm, 1e9 * per_pair),
  sprintf("| session, %d threads | %.1f | %.1f |", threads, in_session, 1e9 * in_session * threads / pairs),
  "",
  sprintf(paste0("A million plots hold %.2g pairs, %.0f times as many. At %.1f ns a pair on one core, as on these ",
                 "jobs (start-up and the session's within terms included), they would take about %s on 4 nodes of ",
                 "32 cores, %s on 16 nodes and %s on 32 nodes (at most 32 row blocks: more than 32 jobs gain ",
                 "nothing), if the nodes' cores are like these."),
          million, million / pairs, 1e9 * per_pair,
          estimate(4, 32), estimate(16, 32), estimate(32, 32)),
  "",
  "The jobs, as the accounting saw them:",
  "",
  "```",
  accounting,
  "```")
writeLines(out, args[2L])
