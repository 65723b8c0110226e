# Runs every benchmark section (bench/<topic>.R) in a fresh R process, each
# timing its sides in one run, and gathers their tables into bench/RESULTS.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1L])
sections <- setdiff(list.files("bench", pattern = "\\.R$", full.names = TRUE), "bench/run.R")
parts <- character(0)
for (script in sections) {
  out <- tempfile(fileext = ".md")
  message("Running ", script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, lib, out))
  if (status != 0L || !file.exists(out)) stop(script, " failed", call. = FALSE)
  parts <- c(parts, readLines(out), "")
}
cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
header <- c("# Benchmarks", "",
            sprintf("Run by `make bench` on %s: %s, %s, %d cores; times are medians on one core.",
                    format(Sys.Date()), sub("^model name\\s*:\\s*", "", cpu),
                    R.version.string, parallel::detectCores()), "")
writeLines(c(header, parts), "bench/RESULTS.md")
message("Wrote bench/RESULTS.md")
