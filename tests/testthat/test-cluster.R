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
  given <- render(list(ncpus = 16, memory = 8000, walltime = 5400, partition = "long", modules = "R/4.3"))
  expect_identical(given[1L], "#!/bin/bash")
  expect_true(all(c("#SBATCH --cpus-per-task=16", "#SBATCH --mem=8000M", "#SBATCH --time=90",
                    "#SBATCH --partition=long", "#SBATCH --job-name=phylopart-1", "module load R/4.3",
                    "Rscript -e 'batchtools::doJobCollection(\"/tmp/jobs/1.rds\")'") %in% given))
  defaults <- render(list())
  expect_true(all(c("#SBATCH --cpus-per-task=1", "#SBATCH --mem=2000M", "#SBATCH --time=60") %in% defaults))
  expect_false(any(grepl("partition|module", defaults)))
})
