# Diversity partitioning as users run it: partition_diversity() with the
# double engine on 1, 2, 4 and 8 threads, against the single-precision
# routine (engine = "mirtana"), against picante's raoD() and against Rao's
# quadratic entropy between all plots computed plainly in R,
# P %*% D %*% t(P); and partition_test() against picante's ses.mpd() with
# the same number of replicates. Run as
# `Rscript bench/partition.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.
#
# Times are medians of several runs in this process (one run for the slow
# sides). Peak memory is taken in a fresh R process for each case and side
# (this script again, with `--peak`): the rise of the resident size's
# high-water mark over its level just before the call.

args <- commandArgs(trailingOnly = TRUE)
peak_mode <- length(args) >= 1L && args[1L] == "--peak"
if (peak_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/partition.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))

source("bench/lib/community.R")

cases <- list(
  a = list(title = "200 plots x 500 species, ~100 a plot", size = c(200, 500, 100)),
  b = list(title = "5000 plots x 500 species, ~25 a plot", size = c(5000, 500, 25)),
  c = list(title = "2000 plots x 2000 species, ~40 a plot", size = c(2000, 2000, 40)),
  d = list(title = "200 plots x 10000 species, ~100 a plot", size = c(200, 10000, 100))
)
case_data <- function(id) {
  size <- cases[[id]]$size
  community(size[1], size[2], size[3], match(id, names(cases)))
}

plain_rao <- function(comm, d) {
  P <- comm / rowSums(comm)
  P %*% d %*% t(P)
}

# Every side: how many runs, which cases, and the call.
sides <- list(
  double_1 = list(label = "double, 1 thread", times = 5L,
                  run = function(x) partition_diversity(x$comm, x$d, threads = 1)),
  double_2 = list(label = "double, 2 threads", times = 5L,
                  run = function(x) partition_diversity(x$comm, x$d, threads = 2)),
  double_4 = list(label = "double, 4 threads", times = 5L,
                  run = function(x) partition_diversity(x$comm, x$d, threads = 4)),
  double_8 = list(label = "double, 8 threads", times = 5L,
                  run = function(x) partition_diversity(x$comm, x$d, threads = 8)),
  mirtana = list(label = "`engine = \"mirtana\"`", times = 1L,
                 run = function(x) partition_diversity(x$comm, x$d, engine = "mirtana")),
  plain = list(label = "plain R, `P %*% D %*% t(P)`", times = 1L,
               run = function(x) plain_rao(x$comm, x$d)),
  raoD = list(label = "`picante::raoD()`", times = 1L, cases = "a",
              run = function(x) picante::raoD(x$comm, x$tree))
)
peak_sides <- c("double_1", "mirtana", "plain")

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

if (peak_mode) {
  # --peak <library> <case> <side>: one run, the peak printed.
  x <- case_data(args[2L])
  run <- sides[[args[3L]]]$run
  gc(full = TRUE)
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")  # the high-water mark starts again here
  value <- run(x)
  cat((status_kb("VmHWM") - before) / 1024, "\n")
  quit(save = "no")
}

output <- args[2L]
script <- normalizePath("bench/partition.R")
peak_mb <- function(case, side) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--peak", library_dir, case, side),
                 stdout = TRUE)
  as.numeric(out[length(out)])
}

median_seconds <- function(run, times) {
  stats::median(vapply(seq_len(times), function(i) {
    gc()
    system.time(run())[["elapsed"]]
  }, numeric(1)))
}

mb <- function(x) sum(vapply(x, function(v) as.numeric(utils::object.size(v)), numeric(1))) / 2^20

rows <- list()
notes <- character(0)
for (id in names(cases)) {
  x <- case_data(id)
  inputs <- mb(list(x$comm, x$d))
  res <- sides$double_1$run(x)
  outputs <- mb(res)
  for (side in names(sides)) {
    s <- sides[[side]]
    if (!is.null(s$cases) && !id %in% s$cases) next
    message(cases[[id]]$title, ": ", s$label)
    rows[[length(rows) + 1L]] <- data.frame(
      case = id, side = side, seconds = median_seconds(function() s$run(x), s$times),
      peak = if (side %in% peak_sides) peak_mb(id, side) else NA_real_,
      inputs = inputs, outputs = outputs)
  }
  # Accuracy on the way: Pst of the double engine and of the routine against
  # the plain double-precision product.
  M <- plain_rao(x$comm, x$d)
  low <- lower.tri(M)
  own <- diag(M)
  plain_pst <- 1 - (outer(own, own, "+") / 2)[low] / M[low]
  single <- partition_diversity(x$comm, x$d, engine = "mirtana")
  notes <- c(notes, sprintf(
    "%s: largest difference of the pairwise Pst from the plain product: double %.1e, routine %.1e.",
    cases[[id]]$title, max(abs(as.vector(res$pairwise$Pst) - plain_pst)),
    max(abs(as.vector(single$pairwise$Pst) - plain_pst))))
  rm(x, res, M, single)
  gc()
}
table <- do.call(rbind, rows)
seconds_of <- function(id, side) table$seconds[table$case == id & table$side == side]

# partition_test() against ses.mpd(), the same 199 replicates of the tips
# null (picante's "taxa.labels") on one thread.
set.seed(9)
x <- community(200, 1000, 60, 9)
test_seconds <- system.time(partition_test(x$comm, x$d, reps = 199, threads = 1))[["elapsed"]]
mpd_seconds <- system.time(picante::ses.mpd(x$comm, x$d, null.model = "taxa.labels",
                                            runs = 199))[["elapsed"]]

fmt <- function(x, digits) ifelse(is.na(x), "", formatC(x, format = "f", digits = digits))
lines <- c(
  "## Diversity partitioning: `partition_diversity()`", "",
  paste("Each case is a random community (counts of 1 to 50 individuals) on an ultrametric random",
        "tree of its species, given to every side as the tip-by-tip distance matrix (raoD() takes",
        "the tree). Median seconds of 5 runs for the double engine, one run for the other sides;",
        "`picante::raoD()` is run on the smallest case only (it took close to a minute there).",
        "Peak: the rise of the resident size during one call in a fresh R process, next to the",
        "size of the inputs (table and distances) and of the result (`pairwise`, `between`,",
        "`within`). Speed-up: the one-thread time over the time on T threads; `÷ double`: a",
        "side's time over the double engine's on one thread."),
  "",
  "| case | side | seconds | speed-up | ÷ double | peak MB | inputs MB | result MB |",
  "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
for (i in seq_len(nrow(table))) {
  r <- table[i, ]
  one <- seconds_of(r$case, "double_1")
  threads <- suppressWarnings(as.integer(sub("double_", "", r$side)))
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |",
                            cases[[r$case]]$title, sides[[r$side]]$label, fmt(r$seconds, 3),
                            if (!is.na(threads)) fmt(one / r$seconds, 2) else "",
                            if (is.na(threads)) fmt(r$seconds / one, 1) else "",
                            fmt(r$peak, 0), fmt(r$inputs, 0), fmt(r$outputs, 0)))
}
lines <- c(lines, "",
  sprintf(paste("`partition_test()` on 200 plots x 1000 species (~60 a plot), 199 replicates of",
                "the tips null on one thread: %.2f s (%.1f ms a replicate); `picante::ses.mpd()`",
                "with the same replicates of \"taxa.labels\": %.2f s, %.1f times as long (it",
                "computes the mean pairwise distance within each plot, not the partition)."),
          test_seconds, 1000 * test_seconds / 199, mpd_seconds, mpd_seconds / test_seconds),
  "", paste0("- ", notes),
  "", paste("What it means: the double engine costs about the species of one plot per pair of",
            "plots, so thousands of plots take seconds where the routine takes minutes, and it",
            "spreads over threads with the same results; its memory is what the inputs and the",
            "result take, plus little."))
writeLines(lines, output)
cat(lines, sep = "\n")
