# Installs the R packages named on the command line that are missing, from
# the CRAN repository this R is configured with.
wanted <- commandArgs(trailingOnly = TRUE)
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
  install.packages(missing, lib = lib[1L], Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
