#' Many plots, several workers and clusters
#'
#' How [partition_diversity()] and [partition_test()] take tables of 10^4 to
#' 10^6 plots, and how they use the workers of a \pkg{future} plan: the
#' cores of one machine, other machines, or the jobs of a cluster's
#' scheduler through \pkg{future.batchtools}.
#'
#' @section Without the pairs:
#' With `pairwise = FALSE` no pair of plots is stored: memory grows with the
#' plots and species only (the table, and some hundred bytes a plot), and
#' the result holds the four global indices, the within terms and, in
#' `plots`, each plot's mean index against every other plot. The time is one
#' pass over the pairs of plots, n (n - 1) / 2 of them: about 5 x 10^9 at
#' 100 000 plots, under a minute on 15 cores for plots of some 25 species
#' (see the package's benchmarks). With `indices = c("Ist", "Pst")`
#' the pass is not made at all: Ist and Pst are formed from the plots' terms
#' and the species' totals, in time linear in the plots.
#'
#' @section Row blocks:
#' The pass over the pairs is cut into row blocks: block k holds the pairs
#' (a, b), b > a, of a run of plots a. The blocks are fixed by the table's
#' numbers of plots and species alone (about equal work each, at least
#' 2^22 pairs and at most 32 blocks), each block is computed the same way
#' wherever it runs, and the sums of the blocks are added up, compensated,
#' in block order. So the results are the same bits on one thread or many,
#' in the session or on the workers of any plan.
#'
#' When the plan has more than one worker ([future::nbrOfWorkers()]) and the
#' table more than one block, a partition without pairs sends the blocks to
#' the workers, a run of consecutive blocks to each, while the session forms
#' the within terms; each worker gets the table compacted to its values
#' other than 0 (12 bytes a value), the distances or the tree, and uses the
#' threads it has there ([parallelly::availableCores()], which reads the
#' cores a scheduler gave the job). The session then holds the blocks' sums,
#' at most 64 bytes a plot for each block, until they are merged. The runs
#' are cut so that each worker has about the same work, the within terms it
#' forms included. On 4 local workers, 50 000 plots of 25 species took 38 s
#' against 102 s on one thread in the package's benchmarks (2.7 times as
#' fast), and 100 000 plots 50 s on 15 threads, with a peak of 165 MB above
#' the table. With `pairwise = TRUE` the pairs are formed in
#' the session, on its threads.
#'
#' Set `options(socketOptions = "no-delay")` before starting a multisession
#' or cluster plan: with R's default sockets each future waits for TCP's
#' delayed acknowledgement (about 40 ms on Linux) before it starts.
#'
#' The workers must find phylopart: multisession workers see the session's
#' libraries, other machines need it installed, and workers that R starts
#' itself on machines that share the session's file system can be told of
#' its libraries, as in
#' `future::plan(future::cluster, workers = c("n1", "n2"), rscript_libs =
#' .libPaths())`.
#'
#' In [partition_test()] the observed partition takes the same route, and
#' the replicates are sent to the workers in blocks of their own (see
#' [partition_test()]), each replicate run whole on one worker.
#'
#' @section A cluster with a scheduler:
#' \pkg{future.batchtools} turns each future into a job of the cluster's
#' scheduler (Slurm, SGE, Torque/PBS, LSF, OpenLava). The package ships a
#' Slurm template, `system.file("batchtools", "slurm.tmpl", package =
#' "phylopart")`, whose resources are `ncpus` (the cores of a job, which
#' become the engine's threads there), `memory` (MB), `walltime` (seconds),
#' `partition`, `modules` (environment modules to load) and `libs`; the
#' templates of the other schedulers are alike (see the \pkg{batchtools}
#' package's templates).
#'
#' The jobs need R and phylopart where they run, in a library their R
#' searches. A job has the environment of the session that submitted it
#' (`sbatch` passes it on), so a library named in `R_LIBS` before R started
#' is found; one added with [.libPaths()] during the session is not, unless
#' it is given as `libs` (e.g. `libs = .libPaths()`, for nodes that share the
#' session's file system), which the job puts first in its `R_LIBS`. The
#' session needs `USER` set: batchtools asks the scheduler's accounting
#' (`sacct --user=$USER`) whether a job is still pending, and on a cluster
#' without accounting, or from a session without `USER` (some containers and
#' CI runners), every future fails.
#'
#' A session on the cluster's login node then runs:
#' \preformatted{
#' library(phylopart)
#' slurm <- system.file("batchtools", "slurm.tmpl", package = "phylopart")
#' future::plan(future.batchtools::batchtools_slurm, template = slurm,
#'   resources = list(ncpus = 16, memory = 8000, walltime = 3600),
#'   workers = 8)
#' res <- partition_diversity(comm, tree, pairwise = FALSE)
#' test <- partition_test(comm, tree, null = "tips", reps = 999,
#'                        pairwise = FALSE)
#' }
#' Here 8 jobs of 16 cores each take the row blocks (32 at most, so more
#' than 32 jobs would not help a partition) and then the blocks of
#' replicates. The results are those of a run in one session, bit for bit.
#' `future.batchtools::batchtools_multicore` runs the same jobs on the
#' cores of one machine, which is how a template and a workflow can be tried
#' before they are sent to the queue.
#'
#' A run on a single-node Slurm (Slurm 22.05 with accounting, started as
#' the package's tests do with `tools/slurm-up.sh` of its sources), the
#' table of the example below grown to 20 000 plots (32 row blocks):
#' \preformatted{
#' $ . build/slurm/env   # SLURM_CONF, the cluster's configuration
#' $ export R_LIBS=$PWD/build/lib USER=root
#' > alone <- partition_diversity(comm, tree, pairwise = FALSE, threads = 1)
#' > slurm <- system.file("batchtools", "slurm.tmpl", package = "phylopart")
#' > future::plan(future.batchtools::batchtools_slurm, template = slurm,
#' +   workers = 4, resources = list(ncpus = 2, memory = 1000,
#' +                                 walltime = 600, libs = .libPaths()))
#' > system.time(apart <- partition_diversity(comm, tree, pairwise = FALSE))
#'    user  system elapsed
#'   1.939   0.246   7.809
#' > identical(alone$global, apart$global)
#' [1] TRUE
#' > system("sacct -X -o JobID,State,Elapsed,AllocCPUS,ReqMem | tail -n 4")
#' 53            COMPLETED   00:00:01          2      1000M
#' 54            COMPLETED   00:00:01          2      1000M
#' 55            COMPLETED   00:00:01          2      1000M
#' 56            COMPLETED   00:00:01          2      1000M
#' }
#' Four jobs of one second each; the rest of the 8 s is their submission
#' and start (about a second a job) and batchtools' polling.
#'
#' @section Failed jobs:
#' A job that ends without its result (cancelled with `scancel`, killed
#' by the scheduler over its `memory` or `walltime`, or lost with its node)
#' stops the call with an error of class `phylopart_error_worker`, whose
#' message holds the scheduler's account of the job (its state in `sacct`
#' and the last lines of its log, e.g. `exceeded memory limit`) and whose
#' `parent` is the plan's own error. The run's other jobs are cancelled
#' first, so none is left in the queue. The job's batchtools registry is
#' kept for a post-mortem (a warning says where).
#'
#' @examplesIf requireNamespace("future", quietly = TRUE) && requireNamespace("ape", quietly = TRUE)
#' # 3000 plots: 4.5 million pairs, two row blocks.
#' set.seed(1)
#' tree <- ape::rcoal(30)
#' comm <- matrix(0, 3000, 30, dimnames = list(paste0("plot", 1:3000), tree$tip.label))
#' for (i in 1:3000) comm[i, sample(30, 4)] <- 1 + rpois(4, 3)
#' alone <- partition_diversity(comm, tree, pairwise = FALSE, threads = 1)
#' sockets <- options(socketOptions = "no-delay")
#' old <- future::plan(future::multisession, workers = 2)
#' apart <- partition_diversity(comm, tree, pairwise = FALSE)
#' future::plan(old)
#' options(sockets)
#' identical(alone$global, apart$global)
#' identical(alone$plots, apart$plots)
#' @seealso [partition_diversity()], [partition_test()], [future::plan()].
#' @name phylopart_cluster
#' @aliases phylopart_plans
NULL

# Collects what the workers of the user's plan send back from `futures`
# (or `code`, which cancels its own futures when one fails). A failure
# cancels the other futures first, so that no job of the run is left queued
# or running. A worker that fails without an R error of its own (a job
# cancelled, killed over its memory or time, a process that died) then
# stops the call with an error of kind "worker" that says what was lost and
# holds the plan's own account, its post-mortem and log lines, in `parent`;
# R errors raised on a worker reach the user as they are.
on_plan <- function(what, futures = NULL, code = future::value(futures)) {
  tryCatch(code, error = function(e) {
    if (!is.null(futures)) {
      # Their outcomes are taken here, so that none is reported later when
      # the futures are collected.
      for (f in future::cancel(futures)) tryCatch(future::value(f), error = identity)
    }
    if (!inherits(e, "FutureError")) stop(e)
    abort_arg(NULL, kind = "worker", data = list(parent = e),
              "A worker of the future plan failed while it computed ", what,
              ", and its other jobs were cancelled: ", conditionMessage(e))
  })
}
