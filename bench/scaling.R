# The pass over the pairs on several threads: the engine alone (the checks
# and matching done once before), without pairs returned but with the plots'
# mean indices, as partition_diversity(pairwise = FALSE) runs it. Wall and
# CPU seconds of the process on 1, 2, 4 and 8 threads, the sides taking
# turns round after round; the bits of every side compared with one
# thread's. Run as `Rscript bench/scaling.R <library> <output.md>` from the
# package's top directory. PHYLOPART_BENCH_THREADS (e.g. "1,2,4") limits the
# thread counts on a shared machine.
source("bench/lib/session.R")
output <- bench_session("scaling.R")

started_load <- load_average()
thread_counts <- as.integer(strsplit(Sys.getenv("PHYLOPART_BENCH_THREADS", "1,2,4,8"), ",")[[1L]])

# A sparse survey: plots of ~per_plot species of n_species, counts 1 to 50,
# distances on a random ultrametric tree.
simulated_survey <- function(n_plots, n_species, per_plot, seed) {
  set.seed(seed)
  tree <- ape::rcoal(n_species, tip.label = sprintf("s%05d", seq_len(n_species)))
  size <- pmin(n_species, round(per_plot * runif(n_plots, 0.9, 1.1)))
  j <- unlist(lapply(size, function(k) sample.int(n_species, k)))
  comm <- Matrix::sparseMatrix(i = rep.int(seq_len(n_plots), size), j = j,
                               x = as.double(sample.int(50L, length(j), replace = TRUE)),
                               dims = c(n_plots, n_species),
                               dimnames = list(sprintf("p%05d", seq_len(n_plots)), tree$tip.label))
  list(comm = comm, d = tip_distances(tree))
}

cases <- list(
  list(title = "5000 plots x 500 species, ~25 a plot", plots = 5000, species = 500, rounds = 5L, calls = 10L),
  list(title = "20000 plots x 5000 species, ~25 a plot", plots = 20000, species = 5000, rounds = 3L, calls = 1L)
)
rows <- list()
for (case in cases) {
  x <- simulated_survey(case$plots, case$species, 25, case$plots)
  survey <- phylopart:::new_survey(x$comm, x$d, "abundance", NULL, threads = 1)
  rm(x)
  run <- function(threads) {
    survey <- phylopart:::revised_survey(survey, threads = as.integer(threads))
    phylopart:::run_partition(survey, plot_means = TRUE)
  }
  reference <- run(1L)
  same <- vapply(thread_counts, function(t) identical(run(t), reference), logical(1))
  wall <- cpu <- matrix(NA_real_, case$rounds, length(thread_counts))
  for (r in seq_len(case$rounds)) {
    for (k in seq_along(thread_counts)) {
      gc()
      t <- system.time(for (i in seq_len(case$calls)) run(thread_counts[k]))
      wall[r, k] <- t[["elapsed"]] / case$calls
      cpu[r, k] <- (t[["user.self"]] + t[["sys.self"]]) / case$calls
    }
  }
  wall <- apply(wall, 2L, stats::median)
  cpu <- apply(cpu, 2L, stats::median)
  rows[[length(rows) + 1L]] <- data.frame(case = case$title, threads = thread_counts, wall = wall,
                                          speed_up = wall[1L] / wall, cpu = cpu, cpu_ratio = cpu / cpu[1L],
                                          same = same)
  rm(survey, reference)
  gc()
}
rows <- do.call(rbind, rows)
fmt <- function(x, digits) formatC(x, format = "f", digits = digits)
lines <- c(
  "## Threads over the pass", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end (the machine is shared: compare",
                "the ratios, measured side by side). The engine alone (`run_partition()` on a checked",
                "table, no pairs returned, the plots' mean indices formed), median wall and CPU",
                "seconds of the process a call (10 calls timed together at 5000 plots);",
                "`same bits`: every output `identical()` to one thread's."),
          format(Sys.Date()), started_load, load_average()), "",
  "| case | threads | wall s | speed-up | CPU s | CPU ÷ 1 thread | same bits |",
  "| --- | ---: | ---: | ---: | ---: | ---: | --- |",
  sprintf("| %s | %d | %s | %s | %s | %s | %s |", rows$case, rows$threads, fmt(rows$wall, 3),
          fmt(rows$speed_up, 2), fmt(rows$cpu, 3), fmt(rows$cpu_ratio, 2), rows$same),
  "",
  "Goals: 8 threads at least 6 times as fast as one, with at most 1.2 times its CPU seconds.")
writeLines(lines, output)
cat(lines, sep = "\n")
