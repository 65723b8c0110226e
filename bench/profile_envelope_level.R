# The level of the tests of partition_test()'s depth profile under "tips":
# rejection rates at alpha = 0.05 over data sets where the null hypothesis
# holds (a table of counts drawn apart from a random coalescent tree, so
# every placement of the species on the tips is alike), with the 95 %
# binomial band of the rate. "any depth": some depth has a raw p <= 0.05 (a
# profile leaving its pointwise band somewhere); "any adjusted": some
# depth's Holm-adjusted p <= 0.05 (what plot() fills by default); "global":
# the global envelope test of the whole profile.
#
# Rscript bench/profile_envelope_level.R library [data sets] [replicates] [cores]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[[1L]])) .libPaths(c(args[[1L]], .libPaths()))
n_sets <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1000L
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 199L
cores <- if (length(args) >= 4L) as.integer(args[[4L]]) else 4L
suppressPackageStartupMessages(library(phylopart))
options(phylopart.threads = 1L)
alpha <- 0.05

one_set <- function(seed) {
  set.seed(seed)
  n_plots <- 10L
  n_species <- 20L
  # Species of unequal abundance whose rates vary among plots, so that the
  # profile is not flat.
  rate <- outer(stats::rgamma(n_plots, 2, 2), stats::rgamma(n_species, 1, 1))
  repeat {
    comm <- matrix(stats::rpois(n_plots * n_species, rate), n_plots, n_species,
                   dimnames = list(sprintf("p%d", seq_len(n_plots)), sprintf("t%d", seq_len(n_species))))
    if (all(rowSums(comm > 0) >= 2L) && all(colSums(comm) > 0)) break
  }
  tree <- ape::rcoal(n_species, tip.label = colnames(comm))
  d <- ape::cophenetic.phylo(tree)
  depths <- unique(stats::quantile(d[upper.tri(d)], c(0.05, 0.2, 0.4, 0.6, 0.8), names = FALSE))
  test <- suppressWarnings(suppressMessages(
    partition_test(comm, tree, abundance = "counts", null = "tips", depths = depths, reps = reps)))
  profile <- test$profile
  c(any_depth = any(profile$p_value <= alpha, na.rm = TRUE),
    any_adjusted = any(profile$p_adjusted <= alpha, na.rm = TRUE),
    global = isTRUE(test$profile_global$p_value <= alpha))
}

load <- utils::read.table("/proc/loadavg")[[1L]]
started <- Sys.time()
runs <- parallel::mclapply(seq_len(n_sets), one_set, mc.cores = cores)
failed <- vapply(runs, inherits, logical(1), "try-error")
if (any(failed)) stop("data set ", which(failed)[1L], ": ", runs[[which(failed)[1L]]])
hits <- do.call(rbind, runs)
band <- stats::qbinom(c(0.025, 0.975), n_sets, alpha) / n_sets
cat(sprintf("%d data sets, %d replicates each, %d processes, load %.1f at the start, %.0f s\n", n_sets, reps, cores,
            load, as.double(Sys.time() - started, units = "secs")))
cat(sprintf("95 %% binomial band: [%.3f, %.3f]\n\n| test | rejection rate |\n|---|---|\n", band[1], band[2]))
cat(sprintf("| %s | %.3f |\n", colnames(hits), colMeans(hits)), sep = "")
