# Installs the R packages named on the command line that are missing, from
# the CRAN repository this R is configured with. Packages are compiled two
# at a time, as the machine may be shared; the environment variable
# PHYLOPART_NCPUS sets another number of parallel jobs.
wanted <- commandArgs(trailingOnly = TRUE)
jobs <- function() {
  value <- Sys.getenv("PHYLOPART_NCPUS", "2")
  jobs <- suppressWarnings(as.integer(value))
  if (is.na(jobs) || jobs < 1L || as.character(jobs) != value) {
    stop("PHYLOPART_NCPUS must be a positive whole number, not \"", value, "\"", call. = FALSE)
  }
  jobs
}
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || all(repos %in% c("", "@CRAN@"))) {
    stop("R has no CRAN repository configured; set options(repos = ...) in ",
         "your .Rprofile or install these packages yourself: ",
         paste(missing, collapse = ", "), call. = FALSE)
  }
  lib <- Filter(function(dir) file.access(dir, 2L) == 0L, .libPaths())
  if (!length(lib)) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  install.packages(missing, lib = lib[1L], Ncpus = jobs())
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
