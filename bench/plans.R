# Null tables drawn where they are used: the time of 199 replicates of
# partition_test() at 200 plots x 1000 species, sequentially, on four warm
# multisession workers of the future plan (started and used beforehand) and
# on four cold ones (the plan started within the timing), under vegan's
# "r0", "curveball" (four chains) and the "tips" null model, and of 999
# under "r0"; and that all
# give the same null values. Run as
# `Rscript bench/plans.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.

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
# Every species in some plot, so that the distances stay 1000 x 1000.
absent <- which(colSums(comm) == 0)
comm[cbind(sample.int(n_plots, length(absent), replace = TRUE), absent)] <- 1
d <- as.matrix(stats::dist(matrix(stats::runif(2 * ncol(comm)), ncol(comm))))
dimnames(d) <- list(colnames(comm), colnames(comm))

cases <- list(
  r0 = list(null = "r0", chains = 1L, reps = reps),
  curveball = list(null = "curveball", chains = workers, reps = reps),
  tips = list(null = "tips", chains = 1L, reps = reps),
  # Work enough for cold workers to pay.
  r0 = list(null = "r0", chains = 1L, reps = 999L)
)
elapsed <- function(code) unname(system.time(code)[["elapsed"]])
test <- function(case) {
  set.seed(2)
  suppressMessages(partition_test(comm, d, abundance = "presence", null = case$null, reps = case$reps,
                                  chains = case$chains))$null_values
}
run <- function(case) {
  seconds <- elapsed(values <- test(case))
  list(seconds = seconds, values = values)
}
cold <- function(case) {
  seconds <- elapsed({
    plan <- elapsed(future::plan(future::multisession, workers = workers))
    values <- test(case)
  })
  future::plan(future::sequential)
  list(seconds = seconds, plan = plan, values = values)
}

load <- function() sub(".*load average: ", "", system("uptime", intern = TRUE))
load_before <- load()
future::plan(future::sequential)
# The session loads vegan and runs each path once before the timings.
invisible(lapply(cases, function(case) {
  suppressMessages(partition_test(comm[1:20, ], d, abundance = "presence", null = case$null, reps = 4L,
                                  chains = min(case$chains, 4L)))
}))
# The start of the plan alone, which the cold timings include.
plan_start <- elapsed(future::plan(future::multisession, workers = workers))
future::plan(future::sequential)
sequential <- lapply(cases, run)
cold_runs <- lapply(cases, cold)
future::plan(future::multisession, workers = workers)
# The workers start, load phylopart and vegan and run a test once, before
# the timings (without the option, a test this small would stay in the
# session and the workers would not be known to be warm).
options(phylopart.future_seconds = 0)
invisible(test(cases$r0))
options(phylopart.future_seconds = NULL)
warm <- lapply(cases, run)
future::plan(future::sequential)
load_after <- load()

rows <- vapply(seq_along(cases), function(k) {
  s <- sequential[[k]]$seconds
  same <- identical(sequential[[k]]$values, warm[[k]]$values) &&
    identical(sequential[[k]]$values, cold_runs[[k]]$values)
  c_all <- cold_runs[[k]]$seconds
  c_call <- c_all - cold_runs[[k]]$plan
  sprintf("| %s | %d | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s |", names(cases)[k], cases[[k]]$reps,
          cases[[k]]$chains, s, warm[[k]]$seconds, s / warm[[k]]$seconds, c_all, s / c_all, c_call, s / c_call,
          if (same) "yes" else "NO")
}, character(1))
writeLines(c(
  "## Null tables drawn where they are used: `partition_test()` on a future plan", "",
  sprintf(paste0("%d replicates (and 999 under \"r0\") at %d plots x %d species (presences, about 30 a plot), one thread a process; ",
                 "seconds sequentially, on %d warm multisession workers (started and used beforehand) and on ",
                 "%d cold ones (the plan started within the timing, and the call alone after it), and whether all give the same null ",
                 "values. The start of the plan alone took %.2f s. Load averages %s before, %s after."),
          reps, n_plots, ncol(comm), workers, workers, plan_start, load_before, load_after), "",
  "| null | reps | chains | sequential (s) | 4 warm (s) | speed-up | 4 cold, from plan() (s) | speed-up | 4 cold, the call alone (s) | speed-up | same values |",
  "|---|---|---|---|---|---|---|---|---|---|---|", rows), args[2L])
