test_that("the Slurm template renders the job's resources, with defaults for those not given", {
  skip_if_not_installed("brew")
  template <- system.file("batchtools", "slurm.tmpl", package = "phylopart")
  expect_true(nzchar(template))
  render <- function(resources) {
    env <- list2env(list(job.name = "phylopart-1", log.file = "/tmp/job.log", uri = "/tmp/jobs/1.rds",
                         resources = resources))
    out <- tempfile()
    on.exit(unlink(out))
    brew::brew(template, out, envir = env)
    lines <- readLines(out)
    lines[nzchar(lines) & !startsWith(lines, "##")]
  }
  given <- render(list(ncpus = 16, memory = 8000, walltime = 5400, partition = "long", modules = "R/4.3",
                       libs = c("/home/me/R/lib", "/shared/R lib")))
  expect_identical(given[1L], "#!/bin/bash")
  expect_true(all(c("#SBATCH --cpus-per-task=16", "#SBATCH --mem=8000M", "#SBATCH --time=90",
                    "#SBATCH --partition=long", "#SBATCH --job-name=phylopart-1", "module load R/4.3",
                    "export R_LIBS='/home/me/R/lib:/shared/R lib'${R_LIBS:+:$R_LIBS}",
                    "Rscript -e 'batchtools::doJobCollection(\"/tmp/jobs/1.rds\")'") %in% given))
  defaults <- render(list())
  expect_true(all(c("#SBATCH --cpus-per-task=1", "#SBATCH --mem=2000M", "#SBATCH --time=60") %in% defaults))
  expect_false(any(grepl("partition|module|R_LIBS", defaults)))
})

# The tests below run jobs on a Slurm cluster: the one that `make test`
# starts on this machine (tools/slurm-up.sh), which it names in
# PHYLOPART_SLURM, or says in PHYLOPART_SLURM_SKIP why it could not.
skip_without_slurm <- function() {
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("ape")
  if (!nzchar(Sys.getenv("PHYLOPART_SLURM"))) {
    why <- Sys.getenv("PHYLOPART_SLURM_SKIP")
    skip(if (nzchar(why)) paste("no Slurm cluster:", why)
         else "no Slurm cluster: PHYLOPART_SLURM is unset (make test starts one with tools/slurm-up.sh as root)")
  }
  state <- suppressWarnings(system2("sinfo", c("--noheader", "--format=%T"), stdout = TRUE, stderr = TRUE))
  if (!"idle" %in% state) skip(paste("the Slurm cluster has no idle node:", paste(state, collapse = " ")))
}

# The shipped template as the plan of the calling test, its jobs told of
# the session's libraries.
slurm_plan <- function(memory = 500, env = parent.frame()) {
  template <- system.file("batchtools", "slurm.tmpl", package = "phylopart")
  old <- future::plan(future.batchtools::batchtools_slurm, template = template, workers = 2,
                      resources = list(ncpus = 1, memory = memory, walltime = 300, libs = .libPaths()))
  # Undone by the calling test, last first.
  defer <- function(expr) do.call(on.exit, list(expr, add = TRUE, after = FALSE), envir = env)
  defer(bquote(future::plan(.(old))))
  # batchtools asks the accounting about the jobs of $USER, as long as its
  # futures live (their finalizers included): a login always has it set.
  if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["user"]])
  cache <- options(future.cache.path = file.path(tempdir(), "future"))
  defer(bquote(options(.(cache))))
}

# n plots of 4 of 30 species: 3000 make two row blocks, 40000 make jobs
# that run for seconds on one core.
slurm_plots <- function(n) {
  set.seed(41)
  tree <- ape::rcoal(30)
  comm <- matrix(0, n, 30, dimnames = list(sprintf("p%05d", seq_len(n)), tree$tip.label))
  for (i in seq_len(n)) comm[i, sample(30, 4)] <- stats::rpois(4, 3) + 1
  list(comm = comm, tree = tree)
}

queued_jobs <- function() {
  # A cancelled job stays in the queue, completing, for a moment.
  for (i in 1:50) {
    jobs <- system2("squeue", c("--noheader", "--format=%i"), stdout = TRUE)
    if (!length(jobs)) break
    Sys.sleep(0.2)
  }
  jobs
}

test_that("row blocks and replicates run as Slurm jobs give the bits of one session", {
  # Replicates this few would stay in the session: the workers are made to take them.
  cost <- options(phylopart.future_seconds = 0)
  on.exit(options(cost), add = TRUE)
  skip_without_slurm()
  m <- slurm_plots(3000)
  expect_gt(length(phylopart:::row_blocks(list(comm = m$comm))) - 1L, 1L)
  session <- partition_diversity(m$comm, m$tree, abundance = "counts", pairwise = FALSE)
  set.seed(2)
  tested <- partition_test(m$comm, m$tree, abundance = "counts", reps = 2, pairwise = FALSE)
  slurm_plan()
  jobs <- function() {
    lines <- system2("sacct", c("--noheader", "--allocations", "--parsable2", "--format=JobID,State"), stdout = TRUE)
    stats::setNames(sub(".*[|]", "", lines), sub("[|].*", "", lines))
  }
  before <- names(jobs())
  apart <- partition_diversity(m$comm, m$tree, abundance = "counts", pairwise = FALSE)
  for (part in c("global", "n_pairs", "within", "plots")) {
    expect_identical(apart[[part]], session[[part]], label = paste("Slurm", part))
  }
  set.seed(2)
  on_slurm <- partition_test(m$comm, m$tree, abundance = "counts", reps = 2, pairwise = FALSE)
  expect_identical(on_slurm$observed, tested$observed)
  expect_identical(on_slurm$null_values, tested$null_values)
  # Two jobs for the row blocks of each partition and one or more for the
  # replicates ran, all to their end; the accounting hears of them within
  # moments.
  for (i in 1:50) {
    states <- jobs()
    states <- states[!names(states) %in% before]
    if (length(states) >= 5L && all(states == "COMPLETED")) break
    Sys.sleep(0.2)
  }
  expect_gte(length(states), 5L)
  expect_true(all(states == "COMPLETED"))
  expect_length(queued_jobs(), 0L)
})

test_that("a Slurm job cancelled or over its memory stops the call with the scheduler's account, and no job is left", {
  skip_without_slurm()
  # The row blocks of 40000 plots: jobs that run for seconds on one core.
  many <- slurm_plots(40000)
  cases <- list(
    list(memory = 500, cancel = TRUE, says = "CANCELLED"),
    # R with the package loaded holds more than 100 MB.
    list(memory = 100, cancel = FALSE, says = "exceeded memory limit")
  )
  for (case in cases) {
    slurm_plan(memory = case$memory)
    if (case$cancel) {
      # The first job to run is cancelled a second after it starts.
      system2("bash", c("-c", shQuote(paste(
        "for i in $(seq 300); do id=$(squeue --noheader --states=R --format=%i | head -n 1);",
        "if [ -n \"$id\" ]; then sleep 1; scancel \"$id\"; exit; fi; sleep 0.1; done"))), wait = FALSE)
    }
    err <- expect_error(suppressWarnings(partition_diversity(many$comm, many$tree, pairwise = FALSE)),
                        class = "phylopart_error_worker")
    expect_match(conditionMessage(err), "row blocks", fixed = TRUE)
    expect_match(conditionMessage(err), case$says, fixed = TRUE)
    expect_s3_class(err$parent, "FutureError")
    expect_length(queued_jobs(), 0L)
  }
})

test_that("a worker lost stops the call with an error of kind worker, and a worker's R error passes as it is", {
  skip_if_not_installed("future")
  lost <- expect_error(phylopart:::on_plan("the blocks", code = stop(future::FutureError("job 7 expired"))),
                       class = "phylopart_error_worker")
  expect_match(conditionMessage(lost), "while it computed the blocks.*job 7 expired")
  expect_s3_class(lost$parent, "FutureError")
  raised <- structure(class = c("phylopart_error_input", "phylopart_error", "error", "condition"),
                      list(message = "`comm` is bad.", call = NULL))
  expect_identical(tryCatch(phylopart:::on_plan("the blocks", code = stop(raised)), error = identity), raised)
})
