# Null models of partition_test(): the time of 999 replicates of vegan's
# curveball on a table of 3000 plots and 500 species with one chain and with
# eight, and how far the default burn-in and thinning of each sequential
# method move a chain from the observed table. Run as
# `Rscript bench/null_models.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/null_models.R <library> <output.md>", call. = FALSE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
library(phylopart)
suppressPackageStartupMessages(library(vegan))
workers <- 8L
reps <- 999L

# Presences of about `per_plot` species (half to one and a half times as
# many) in each plot, the species drawn with unequal weights as in real
# surveys; Euclidean distances between random points.
simulated_survey <- function(n_plots, n_species, per_plot, seed) {
  set.seed(seed)
  weight <- stats::rexp(n_species)^2
  comm <- matrix(0, n_plots, n_species,
                 dimnames = list(sprintf("p%04d", seq_len(n_plots)), sprintf("s%03d", seq_len(n_species))))
  for (p in seq_len(n_plots)) {
    size <- max(2L, round(per_plot * stats::runif(1, 0.5, 1.5)))
    comm[p, sample.int(n_species, size, prob = weight)] <- 1
  }
  d <- as.matrix(stats::dist(matrix(stats::runif(2 * n_species), n_species)))
  dimnames(d) <- list(colnames(comm), colnames(comm))
  list(comm = comm, d = d)
}
big <- simulated_survey(3000L, 500L, 10, seed = 1)
elapsed <- function(code) unname(system.time(code)[["elapsed"]])

future::plan(future::multisession, workers = workers)
runs <- lapply(c(1L, workers), function(chains) {
  set.seed(2)
  seconds <- elapsed(test <- partition_test(big$comm, big$d, abundance = "presence",
                                            null = "curveball", reps = reps, chains = chains))
  list(chains = chains, seconds = seconds, test = test)
})
future::plan(future::sequential)
steps <- runs[[1L]]$test[c("burnin", "thin")]
# The drawing alone, in one process: one chain of all replicates, and one of
# the eight chains' shares.
draw_seconds <- vapply(c(reps, ceiling(reps / workers)), function(n) {
  set.seed(3)
  elapsed(simulate(update(nullmodel(big$comm, "curveball"), nsim = steps$burnin),
                   nsim = n, thin = steps$thin))
}, numeric(1))
partition_seconds <- elapsed(partition_diversity(big$comm, big$d, abundance = "presence"))

# How far a chain has moved: the share of the observed presences (or
# individuals) no longer in place, over the same share for independent
# tables with the same margins. vegan's quasiswap_count takes minutes for one
# table of 3000 plots, so swap_count is measured on the meadow table only.
moved <- function(from, to) sum(abs(from - to)) / (2 * sum(from))
independent <- c(swap = "quasiswap", tswap = "quasiswap", curveball = "quasiswap",
                 swap_count = "quasiswap_count", abuswap_r = "swsh_samp_r", abuswap_c = "swsh_samp_c")
data("meadow", package = "phylopart")
set.seed(4)
tables <- list(meadow = meadow$comm,
               `3000 plots` = big$comm * sample.int(20L, length(big$comm), replace = TRUE))
mixing <- do.call(rbind, lapply(names(tables), function(name) {
  methods <- if (name == "meadow") names(independent) else setdiff(names(independent), "swap_count")
  reference <- list()
  do.call(rbind, lapply(methods, function(method) {
    sim <- make.commsim(method)
    table <- if (sim$binary) (tables[[name]] > 0) * 1L else tables[[name]]
    if (is.null(reference[[independent[[method]]]])) {
      set.seed(5)
      reference[[independent[[method]]]] <<- mean(apply(
        simulate(nullmodel(table, independent[[method]]), nsim = 2), 3, moved, from = table))
    }
    defaults <- phylopart:::default_chain_steps(method, table)
    set.seed(6)
    after_thin <- update(nullmodel(table, method), nsim = defaults[["thin"]])$state
    seconds <- elapsed(after_burnin <- update(nullmodel(table, method), nsim = defaults[["burnin"]])$state)
    data.frame(table = name, method = method, thin = defaults[["thin"]],
               moved_thin = moved(table, after_thin) / reference[[independent[[method]]]],
               burnin = defaults[["burnin"]],
               moved_burnin = moved(table, after_burnin) / reference[[independent[[method]]]],
               burnin_seconds = seconds)
  }))
}))

cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
section <- c(
  "## Null models: chains of `partition_test()`",
  "",
  sprintf(paste("%d replicates of `null = \"curveball\"` on %d plots x %d species (presences, %d in all, about %.0f a plot),",
                "`future::plan(multisession, workers = %d)`, one run each (%s). With one chain the tables are drawn in the",
                "calling session and the partitions computed on the workers; with %d chains each worker draws and computes",
                "its share. Burn-in %d steps, thin %d (the defaults). One partition of this table takes %.2f s."),
          reps, nrow(big$comm), ncol(big$comm), sum(big$comm), mean(rowSums(big$comm)), workers, cpu,
          workers, steps$burnin, steps$thin, partition_seconds),
  "",
  "| chains | `partition_test()` s | drawing alone s (one process) |",
  "|---:|---:|---:|",
  sprintf("| %d | %.1f | %.1f (%d tables) |", runs[[1L]]$chains, runs[[1L]]$seconds, draw_seconds[1L], reps),
  sprintf("| %d | %.1f | %.1f (%d tables, the share of one chain) |", runs[[2L]]$chains, runs[[2L]]$seconds,
          draw_seconds[2L], ceiling(reps / workers)),
  "",
  sprintf("- Same seed, %d chains, sequential plan against multisession: tested in tests/testthat (identical null values).", 2L),
  sprintf("- Null means of PIst: %.5f with one chain, %.5f with %d chains (observed %.5f).",
          runs[[1L]]$test$summary["PIst", "null_mean"], runs[[2L]]$test$summary["PIst", "null_mean"], workers,
          runs[[1L]]$test$observed$global[["PIst"]]),
  "",
  paste("Mixing of the default steps: the share of the observed presences (individuals, for the count and abundance",
        "methods) that a chain has moved after `thin` and after `burnin` steps from the observed table, over the same",
        "share for independent tables with the same margins (vegan's quasiswap, quasiswap_count, swsh_samp_r or",
        "swsh_samp_c; 2 tables). The 3000-plot table is the one above with counts of 1 to 20 individuals;",
        "quasiswap_count takes minutes for one table of it, so swap_count is measured on the meadow table only."),
  "",
  "| table | method | thin | moved after thin | burn-in | moved after burn-in | burn-in s |",
  "|---|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | `%s` | %d | %.2f | %d | %.2f | %.2f |", mixing$table, mixing$method, mixing$thin,
          mixing$moved_thin, mixing$burnin, mixing$moved_burnin, mixing$burnin_seconds)
)
writeLines(section, args[2L])
