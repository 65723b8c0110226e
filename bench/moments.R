# The tips test from its exact moments against replicates: the null mean
# and sd of Pst and PIst from partition_test(method = "moments") against
# those of 9999 replicates, within their Monte Carlo error, on the shipped
# meadow survey in its three readings and with the tree's pool; and the time
# of the moments against 199 replicates at 200 plots x 1000 species. Run as
# `Rscript bench/moments.R <library> <output.md>` from the package's top
# directory.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/moments.R <library> <output.md>", call. = FALSE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
suppressPackageStartupMessages(library(phylopart))
output <- args[2L]
source("bench/lib/community.R")
load_average <- function() strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]
started_load <- load_average()
data(meadow, package = "phylopart")
reps <- 9999L
cases <- expand.grid(abundance = c("abundance", "counts", "presence"), pool = c("comm", "tree"),
                     stringsAsFactors = FALSE)
cases <- cases[c(1:3, 4), ]
rows <- list()
for (i in seq_len(nrow(cases))) {
  case <- cases[i, ]
  set.seed(i)
  replicated <- partition_test(meadow$comm, meadow$tree, abundance = case$abundance, pool = case$pool,
                               reps = reps, threads = 1)
  moments <- partition_test(meadow$comm, meadow$tree, abundance = case$abundance, pool = case$pool,
                            method = "moments", threads = 1)
  for (index in c("Pst", "PIst")) {
    values <- replicated$null_values[, index]
    values <- values[is.finite(values)]
    sd_r <- stats::sd(values)
    rows[[length(rows) + 1L]] <- data.frame(
      case = sprintf("meadow, %s, pool = \"%s\"", case$abundance, case$pool), index = index,
      mean_r = mean(values), mean_m = moments$summary[index, "null_mean"],
      z_mean = (moments$summary[index, "null_mean"] - mean(values)) / (sd_r / sqrt(length(values))),
      sd_r = sd_r, sd_m = moments$summary[index, "null_sd"],
      z_sd = (moments$summary[index, "null_sd"] - sd_r) / (sd_r / sqrt(2 * (length(values) - 1))),
      ses_r = replicated$summary[index, "ses"], ses_m = moments$summary[index, "ses"])
  }
}
rows <- do.call(rbind, rows)

x <- community(200, 1000, 60, 11)
time_of <- function(f, rounds) stats::median(replicate(rounds, system.time(f())[["elapsed"]]))
set.seed(2)
seconds_r <- time_of(function() partition_test(x$comm, x$d, reps = 199, threads = 1), 3L)
seconds_m <- time_of(function() partition_test(x$comm, x$d, method = "moments", threads = 1), 5L)

fmt <- function(x, digits = 5) formatC(x, format = "f", digits = digits)
lines <- c(
  "## The tips test from its moments", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. Null mean and sd of Pst and PIst",
                "under `null = \"tips\"`: %d replicates (`method = \"replicates\"`, the default) against",
                "`method = \"moments\"` (exact moments of the sums, the delta method for the index); z: the",
                "difference in units of the replicates' Monte Carlo error (sd / sqrt(n) for the mean,",
                "sd / sqrt(2 (n - 1)) for the sd). The package ships one survey, read three ways here."),
          format(Sys.Date()), started_load, load_average(), reps), "",
  "| case | index | mean, replicates | mean, moments | z | sd, replicates | sd, moments | z | ses, replicates | ses, moments |",
  "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", rows$case, rows$index, fmt(rows$mean_r),
          fmt(rows$mean_m), fmt(rows$z_mean, 2), fmt(rows$sd_r), fmt(rows$sd_m), fmt(rows$z_sd, 2),
          fmt(rows$ses_r, 2), fmt(rows$ses_m, 2)),
  "",
  sprintf(paste("200 plots x 1000 species (~60 a plot), one thread: 199 replicates %s s (median of 3),",
                "the moments %s s (median of 5): %s times as fast (goal: 100)."),
          fmt(seconds_r, 3), fmt(seconds_m, 3), fmt(seconds_r / seconds_m, 0)))
writeLines(lines, output)
cat(lines, sep = "\n")
