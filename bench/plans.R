# Null tables drawn where they are used: the time of 199 replicates of
# partition_test() at 200 plots x 1000 species, sequentially, on four warm
# multisession workers of the future plan (started and used beforehand) and
# on four cold ones (the plan started within the timing), under vegan's
# "r0", "curveball" (four chains) and the "tips" null model, and of 999
# under "r0"; and that all give the same null values. The plans are timed
# twice: with R's default sockets, where each future waits about 40 ms for
# TCP's delayed acknowledgement of the session's writes, and with
# `options(socketOptions = "no-delay")` set before the plan starts. Run as
# `Rscript bench/plans.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.

source("bench/lib/session.R")
output <- bench_session("plans.R")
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
# A timing collects R's garbage first, outside the time; one timed within
# another must not, or the outer would count that collection.
elapsed <- function(code, gc_first = TRUE) unname(system.time(code, gcFirst = gc_first)[["elapsed"]])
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
    plan <- elapsed(future::plan(future::multisession, workers = workers), gc_first = FALSE)
    values <- test(case)
  })
  future::plan(future::sequential)
  list(seconds = seconds, plan = plan, values = values)
}

load_before <- load_average()
future::plan(future::sequential)
# The session loads vegan and runs each path once before the timings.
invisible(lapply(cases, function(case) {
  suppressMessages(partition_test(comm[1:20, ], d, abundance = "presence", null = case$null, reps = 4L,
                                  chains = min(case$chains, 4L)))
}))
# The session's first plan checks the machine once.
future::plan(future::multisession, workers = workers)
future::plan(future::sequential)
sequential <- lapply(cases, run)
sockets <- list(default = NULL, `no-delay` = "no-delay")
on_sockets <- lapply(sockets, function(option) {
  options(socketOptions = option)
  plan_start <- elapsed(future::plan(future::multisession, workers = workers))
  future::plan(future::sequential)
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
  list(plan_start = plan_start, cold = cold_runs, warm = warm)
})
options(socketOptions = NULL)
load_after <- load_average()

rows <- unlist(lapply(names(sockets), function(socket) {
  timed <- on_sockets[[socket]]
  vapply(seq_along(cases), function(k) {
    s <- sequential[[k]]$seconds
    warm <- timed$warm[[k]]
    cold <- timed$cold[[k]]
    same <- identical(sequential[[k]]$values, warm$values) && identical(sequential[[k]]$values, cold$values)
    c_call <- cold$seconds - cold$plan
    sprintf("| %s | %d | %d | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s |", names(cases)[k],
            cases[[k]]$reps, cases[[k]]$chains, socket, s, warm$seconds, s / warm$seconds, cold$seconds,
            s / cold$seconds, c_call, s / c_call, if (same) "yes" else "NO")
  }, character(1))
}))
writeLines(c(
  "## Null tables drawn where they are used: `partition_test()` on a future plan", "",
  sprintf(paste0("%d replicates (and 999 under \"r0\") at %d plots x %d species (presences, about 30 a plot), one thread a process; ",
                 "seconds sequentially, on %d warm multisession workers (started and used beforehand) and on ",
                 "%d cold ones (the plan started within the timing, and the call alone after it), and whether all give the same null ",
                 "values; the plans with R's default sockets and with `options(socketOptions = \"no-delay\")` set before they start. ",
                 "The start of the plan alone took %.2f s with the default sockets, %.2f s with no-delay. Load %s before, %s after."),
          reps, n_plots, ncol(comm), workers, workers, on_sockets$default$plan_start, on_sockets$`no-delay`$plan_start,
          load_before, load_after), "",
  "| null | reps | chains | sockets | sequential (s) | 4 warm (s) | speed-up | 4 cold, from plan() (s) | speed-up | 4 cold, the call alone (s) | speed-up | same values |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|", rows), output)
