# Threads that pay, and an order of the species that costs nothing: the least
# work of a thread measured on small tables, the default number of threads
# against one at every size of bench/partition.R and on the bundled meadow
# test, the speed-up on 2, 4 and 8 threads at 5000 plots, and a table whose
# species stand in another order than the distances'. Run as
# `Rscript bench/threads.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.
#
# The sides of a comparison take turns, round after round, so that a change
# in the machine's load falls on all of them alike.

source("bench/lib/session.R")
output <- bench_session("threads.R")

source("bench/lib/community.R")

# Seconds of each side (a list of functions), `rounds` turns each after one
# run that is not counted; `summary` of each side's times.
take_turns <- function(sides, rounds, summary = stats::median, loops = 1L) {
  for (f in sides) f()
  times <- matrix(NA_real_, rounds, length(sides), dimnames = list(NULL, names(sides)))
  for (r in seq_len(rounds)) {
    for (k in seq_along(sides)) {
      gc()
      times[r, k] <- system.time(for (i in seq_len(loops)) sides[[k]]())[["elapsed"]] / loops
    }
  }
  apply(times, 2L, summary)
}

fmt <- function(x, digits) formatC(x, format = "f", digits = digits)
started_load <- load_average()
cores <- parallelly::availableCores()
default_work <- 1e5  # the engine's own least work of a thread (src/diversity.h)

# 1. The least work of a thread. The engine alone (run_partition(), without
# pairs), on tables whose work is near the threshold, on 1 thread against 8
# threads allowed, for several settings of the least work; the best of 7
# rounds of a loop of ~40 ms, the figure least disturbed by other load.
work_of <- function(comm) {
  n <- rowSums(comm > 0)
  sum(n * (ncol(comm) + seq_along(n) - 1))
}
settings <- c(0, 2.5e4, 5e4, default_work, 2e5)
grid <- expand.grid(plots = c(20, 40, 80, 160, 320), species = c(100, 1000), per = c(10, 40))
calibration <- list()
for (i in seq_len(nrow(grid))) {
  g <- grid[i, ]
  x <- community(g$plots, g$species, min(g$per, g$species), 100 + i)
  survey <- phylopart:::new_survey(x$comm, x$d, "abundance", NULL, threads = 1)
  work <- work_of(survey$comm)
  side <- function(threads, least) {
    force(threads)
    force(least)
    function() {
      survey <- phylopart:::revised_survey(survey, threads = as.integer(threads))
      options(phylopart.thread_work = least)
      phylopart:::run_partition(survey)
    }
  }
  sides <- c(list(one = side(1, default_work)), lapply(settings, function(w) side(8, w)))
  best <- take_turns(sides, 7L, min, loops = max(3L, round(4e7 / work)))
  calibration[[i]] <- data.frame(plots = g$plots, species = g$species, per = g$per, work = work,
                                 one_us = best[[1L]] * 1e6, t(best[[1L]] / best[-1L]))
}
options(phylopart.thread_work = NULL)
calibration <- do.call(rbind, calibration)
calibration <- calibration[order(calibration$work), ]
speed_names <- names(calibration)[-(1:5)]
noise <- calibration[calibration$work < 2 * default_work, speed_names[match(default_work, settings)]]

# 2. The default threads against one at every size of bench/partition.R and
# on the meadow table, partition_diversity() as users call it; 7 rounds.
cases <- list(
  list(title = "meadow, 30 plots x 147 species", data = function() {
    list(comm = meadow$comm, d = meadow$tree)
  }),
  list(title = "200 plots x 500 species, ~100 a plot", data = function() community(200, 500, 100, 1)),
  list(title = "5000 plots x 500 species, ~25 a plot", data = function() community(5000, 500, 25, 2)),
  list(title = "2000 plots x 2000 species, ~40 a plot", data = function() community(2000, 2000, 40, 3)),
  list(title = "200 plots x 10000 species, ~100 a plot", data = function() community(200, 10000, 100, 4))
)
sizes <- list()
for (case in cases) {
  x <- case$data()
  times <- take_turns(list(
    one = function() partition_diversity(x$comm, x$d, threads = 1),
    default = function() partition_diversity(x$comm, x$d)
  ), 7L)
  sizes[[length(sizes) + 1L]] <- data.frame(case = case$title, one = times[["one"]],
                                            default = times[["default"]])
  if (grepl("^5000", case$title)) {
    big <- x
  } else if (grepl("^200 plots x 10000", case$title)) {
    wide <- x
  }
  rm(x)
}
sizes <- do.call(rbind, sizes)

# 3. The goals, side by side in one run.
# The bundled meadow test, default threads against one; 7 rounds.
set.seed(1)
meadow_times <- take_turns(list(
  one = function() partition_test(meadow$comm, meadow$tree, abundance = "counts", reps = 499, threads = 1),
  default = function() partition_test(meadow$comm, meadow$tree, abundance = "counts", reps = 499)
), 7L)

# 5000 plots x 500 species on 1, 2, 4 and 8 threads; 5 rounds.
thread_counts <- c(1L, 2L, 4L, 8L)
scaling <- take_turns(lapply(stats::setNames(thread_counts, thread_counts), function(threads) {
  function() partition_diversity(big$comm, big$d, threads = threads)
}), 5L)
# The engine alone (what the threads share), without the checks and the
# matching that run before it on one thread.
big_survey <- phylopart:::new_survey(big$comm, big$d, "abundance", NULL, threads = 1)
prepare_seconds <- take_turns(list(prepare = function() {
  phylopart:::new_survey(big$comm, big$d, "abundance", NULL, threads = 1)
}), 5L)[[1L]]
engine_scaling <- take_turns(lapply(stats::setNames(thread_counts, thread_counts), function(threads) {
  function() {
    big_survey <- phylopart:::revised_survey(big_survey, threads = threads)
    phylopart:::run_partition(big_survey, pairs = TRUE)
  }
}), 5L)
rm(big, big_survey)
gc()

# 200 plots x 10000 species: the table in the matrix's (the tree's) order,
# alphabetical, and shuffled; one thread and the default; 5 rounds.
alphabetical <- wide$comm[, order(colnames(wide$comm))]
set.seed(5)
shuffled <- wide$comm[, sample.int(ncol(wide$comm))]
parts <- c("global", "n_pairs", "pairwise", "within", "between")
same_bits <- identical(partition_diversity(alphabetical, wide$d, threads = 1)[parts],
                       partition_diversity(wide$comm, wide$d, threads = 1)[parts]) &&
  identical(partition_diversity(shuffled, wide$d)[parts], partition_diversity(wide$comm, wide$d)[parts])
order_times <- take_turns(list(
  matrix_1 = function() partition_diversity(wide$comm, wide$d, threads = 1),
  alphabetical_1 = function() partition_diversity(alphabetical, wide$d, threads = 1),
  shuffled_1 = function() partition_diversity(shuffled, wide$d, threads = 1),
  matrix_default = function() partition_diversity(wide$comm, wide$d),
  shuffled_default = function() partition_diversity(shuffled, wide$d)
), 5L)

lines <- c(
  "## Threads that pay, and the species in any order", "",
  sprintf(paste("Run on %s. %d cores available to R (`parallelly::availableCores()`); load average",
                "%s at the start of this section, %s at its end (the machine is shared)."),
          format(Sys.Date()), cores, started_load, load_average()), "",
  "### Goals, measured in one run", "",
  "| goal | measured | ratio | target |",
  "| --- | --- | ---: | --- |",
  sprintf("| meadow: `partition_test(meadow$comm, meadow$tree, abundance = \"counts\", reps = 499)`, default threads ÷ `threads = 1` | %s s ÷ %s s (medians of 7) | %s | ≤ 1.1 |",
          fmt(meadow_times[["default"]], 3), fmt(meadow_times[["one"]], 3),
          fmt(meadow_times[["default"]] / meadow_times[["one"]], 2)))
for (threads in thread_counts[-1L]) {
  speed_up <- scaling[["1"]] / scaling[[as.character(threads)]]
  lines <- c(lines, sprintf(
    "| 5000 plots x 500 species, `partition_diversity()` on %d threads: speed-up over 1 thread | %s s ÷ %s s (medians of 5) | %s (%s T) | ≥ %s (0.6 T) |",
    threads, fmt(scaling[["1"]], 3), fmt(scaling[[as.character(threads)]], 3), fmt(speed_up, 2),
    fmt(speed_up / threads, 2), fmt(0.6 * threads, 1)))
}
for (threads in thread_counts[-1L]) {
  speed_up <- engine_scaling[["1"]] / engine_scaling[[as.character(threads)]]
  lines <- c(lines, sprintf(
    "| the same, the engine alone (`run_partition()`, the pairs included) on %d threads | %s s ÷ %s s | %s (%s T) | |",
    threads, fmt(engine_scaling[["1"]], 3), fmt(engine_scaling[[as.character(threads)]], 3),
    fmt(speed_up, 2), fmt(speed_up / threads, 2)))
}
lines <- c(lines,
  sprintf("| the same, the checks and matching before the engine (one thread, in every call above) | %s s | | |",
          fmt(prepare_seconds, 3)),
  sprintf("| 200 plots x 10000 species, shuffled ÷ the matrix's column order, 1 thread | %s s ÷ %s s (medians of 5) | %s | ≤ 1.2 |",
          fmt(order_times[["shuffled_1"]], 3), fmt(order_times[["matrix_1"]], 3),
          fmt(order_times[["shuffled_1"]] / order_times[["matrix_1"]], 2)),
  sprintf("| the same, alphabetical ÷ the matrix's order, 1 thread | %s s ÷ %s s | %s | ≤ 1.2 |",
          fmt(order_times[["alphabetical_1"]], 3), fmt(order_times[["matrix_1"]], 3),
          fmt(order_times[["alphabetical_1"]] / order_times[["matrix_1"]], 2)),
  sprintf("| the same, shuffled ÷ the matrix's order, default threads | %s s ÷ %s s | %s | ≤ 1.2 |",
          fmt(order_times[["shuffled_default"]], 3), fmt(order_times[["matrix_default"]], 3),
          fmt(order_times[["shuffled_default"]] / order_times[["matrix_default"]], 2)),
  sprintf("| the same three orders give identical bits (`identical()` of every output, 1 thread and the default) | %s | | TRUE |",
          same_bits),
  "",
  "### The default number of threads against one, at every size", "",
  paste("`partition_diversity()` as users call it (checks, matching and the result included), the",
        "default threads (all cores, each pass of the engine taking those its work gains from)",
        "against `threads = 1`; medians of 7 runs taken in turns."), "",
  "| case | `threads = 1` s | default s | default ÷ 1 thread |",
  "| --- | ---: | ---: | ---: |",
  sprintf("| %s | %s | %s | %s |", sizes$case, fmt(sizes$one, 4), fmt(sizes$default, 4),
          fmt(sizes$default / sizes$one, 2)),
  "",
  "### The least work of a thread", "",
  paste("The engine alone (the indices, no pairs returned) on small tables, one thread against",
        "8 threads allowed, for several settings of the least work a thread is given",
        "(`options(phylopart.thread_work)`, in species pairings; 0 starts every thread asked",
        "for): the one-thread time over the 8-thread time, best of 7 rounds. Work is the",
        "engine's count for the pairs pass, about a nanosecond a unit on one thread. Below 1, the",
        "threads cost more than they gain."), "",
  paste("|", paste(c("plots", "species", "~ a plot", "work", "1 thread µs",
                     sprintf("least %s", format(settings, big.mark = ",", scientific = FALSE, trim = TRUE))),
                   collapse = " | "), "|"),
  paste("|", paste(rep("---:", 5 + length(settings)), collapse = " | "), "|"),
  apply(calibration, 1L, function(r) {
    paste("|", paste(c(format(r[["plots"]]), format(r[["species"]]), format(r[["per"]]),
                       format(r[["work"]], big.mark = ","), fmt(r[["one_us"]], 0),
                       fmt(as.numeric(r[speed_names]), 2)), collapse = " | "), "|")
  }),
  "",
  sprintf(paste("Worst ratio over these tables: %s. Where the work is below twice the least",
                "work, both sides run on one thread, and the ratios (%s to %s at %s) show the",
                "noise of the measure."),
          paste(sprintf("%s at least %s", fmt(apply(calibration[speed_names], 2L, min), 2),
                        format(settings, big.mark = ",", scientific = FALSE, trim = TRUE)), collapse = ", "),
          fmt(min(noise), 2), fmt(max(noise), 2), format(default_work, big.mark = ",", scientific = FALSE)),
  sprintf(paste("The engine's least work is %s pairings (about %s µs on one thread): the",
                "smallest setting measured with no loss beyond that noise."),
          format(default_work, big.mark = ",", scientific = FALSE),
          fmt(default_work * stats::median(calibration$one_us / calibration$work), 0)),
  "",
  paste("What it means: a call splits its work over threads only where each thread gets enough",
        "of it to pay for its start, so small tables and the replicates of a test on them run on",
        "one thread, as fast as `threads = 1`, and large ones keep their speed-up; a table's",
        "species are read in the order of the distance matrix, so their order in the table",
        "changes neither the time nor a bit of the result."))
writeLines(lines, output)
cat(lines, sep = "\n")
