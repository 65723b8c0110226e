# Many plots without their pairs: partition_diversity(pairwise = FALSE)
# from 10 000 to 100 000 plots of about 25 species of 5000, in the session
# on the default threads, and the row blocks on 4 workers of a multisession
# plan against one thread, at 50 000 plots, with the bits compared.
# Run as `Rscript bench/blocks.R <library> <output.md>` from the package's
# top directory; writes one markdown section to <output.md>.
#
# Each side runs in a fresh R process (this script again, with `--side`):
# its peak is the rise of the resident high-water mark, reset once the
# table is built, over the resident size then (the table included), and
# its time that of the call to partition_diversity().

args <- commandArgs(trailingOnly = TRUE)
side_mode <- length(args) >= 1L && args[1L] == "--side"
if (side_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/blocks.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))

n_species <- 5000

# `n_plots` plots of 20 to 30 species each, counts of 1 to 50, from the
# tips of a random ultrametric tree of 5000 tips (walked in place of its
# distances, past 2000 tips).
simulated_survey <- function(n_plots, seed = 1) {
  set.seed(seed)
  tree <- ape::rcoal(n_species, tip.label = sprintf("s%05d", seq_len(n_species)))
  comm <- matrix(0, n_plots, n_species, dimnames = list(sprintf("p%06d", seq_len(n_plots)), tree$tip.label))
  sizes <- sample(20:30, n_plots, replace = TRUE)
  rows <- rep(seq_len(n_plots), sizes)
  columns <- unlist(lapply(sizes, function(k) sample.int(n_species, k)), use.names = FALSE)
  comm[cbind(rows, columns)] <- sample.int(50L, length(rows), replace = TRUE)
  list(comm = comm, tree = tree)
}

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

if (side_mode) {
  # --side <library> <n_plots> <threads> <workers> <out.rds>
  n_plots <- as.numeric(args[2L])
  threads <- as.integer(args[3L])
  workers <- as.integer(args[4L])
  x <- simulated_survey(n_plots)
  options(phylopart.memory_limit = Inf)
  if (workers > 1L) {
    future::plan(future::multisession, workers = workers)
    # The workers started and warmed up before the clock runs.
    invisible(future::value(lapply(seq_len(workers), function(i) future::future(requireNamespace("phylopart")))))
  }
  gc()
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  seconds <- system.time(result <- partition_diversity(x$comm, x$tree, pairwise = FALSE,
                                                       threads = threads))[["elapsed"]]
  saveRDS(list(seconds = seconds, peak = (status_kb("VmHWM") - before) / 1024,
               input = as.numeric(object.size(x$comm)) / 2^20, global = result$global,
               plots = result$plots, n_pairs = result$n_pairs), args[5L])
  quit(save = "no")
}

run_side <- function(n_plots, threads, workers = 1L) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/blocks.R", "--side", library_dir, n_plots, threads, workers, out))
  if (status != 0L) stop("side failed: ", paste(n_plots, threads, workers), call. = FALSE)
  readRDS(out)
}

fmt <- function(x, digits = 2) formatC(x, format = "f", digits = digits)
cores <- parallelly::availableCores()

growth <- lapply(c(1e4, 2e4, 5e4, 1e5), function(n) run_side(n, cores))
one_thread <- run_side(5e4, 1L)
four_workers <- run_side(5e4, 1L, 4L)
same_bits <- identical(one_thread$global, four_workers$global) &&
  identical(one_thread$plots, four_workers$plots) && identical(one_thread$n_pairs, four_workers$n_pairs) &&
  identical(one_thread$global, growth[[3L]]$global) && identical(one_thread$plots, growth[[3L]]$plots)

plots <- c(1e4, 2e4, 5e4, 1e5)
seconds <- vapply(growth, `[[`, 0, "seconds")
lines <- c(
  "## Many plots without their pairs: `partition_diversity(pairwise = FALSE)`",
  "",
  paste("All four global indices, the within terms and each plot's mean index against every other",
        "plot (`$plots`), no pair stored: plots of 20 to 30 species (counts of 1 to 50) of 5000, on a",
        "random ultrametric tree of 5000 tips, walked in place of its distances. Time of one call",
        "(checks included) and its peak: the rise of the resident high-water mark, reset once the",
        "table is built, above the resident size then, the dense table included (input: its size).",
        sprintf("Default threads (%d).", cores)),
  "",
  "| plots | pairs | seconds | growth against the plots before | pairs' growth | input MB | peak above input MB |",
  "|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", format(plots, big.mark = " ", scientific = FALSE),
          format(plots * (plots - 1) / 2, big.mark = " ", scientific = FALSE), fmt(seconds),
          c("", fmt(seconds[-1L] / seconds[-length(seconds)])),
          c("", fmt((plots[-1L] * (plots[-1L] - 1)) / (plots[-length(plots)] * (plots[-length(plots)] - 1)))),
          fmt(vapply(growth, `[[`, 0, "input"), 0), fmt(pmax(0, vapply(growth, `[[`, 0, "peak")), 0)),
  "",
  sprintf(paste("From 10 000 to 100 000 plots the time grows %.0f-fold, the pairs %.0f-fold: at 10 000 plots",
                "the work that grows with the plots alone (the checks, the within terms, a pass over the",
                "tree for each plot) still weighs; at 100 000 the pass over the pairs is nearly all of it,",
                "%.1f ns a pair on %d threads."),
          seconds[4L] / seconds[1L], (1e5 * (1e5 - 1)) / (1e4 * (1e4 - 1)),
          1e9 * seconds[4L] / (1e5 * (1e5 - 1) / 2), cores),
  "",
  "### Row blocks on the workers of a future plan, 50 000 plots",
  "",
  paste("The pairs fall into row blocks fixed by the table's shape (32 here); on a plan with workers",
        "each worker visits some blocks, from the table compacted to its values other than 0, and the",
        "session adds their sums up in block order. The blocks go to the workers in runs of about",
        "equal work (a worker forms the within terms of the plots from its first row on before it starts).",
        "`plan(multisession, workers = 4)`, each worker on one thread, against the session on one",
        "thread; the workers were started before the clock ran."),
  "",
  "| side | seconds | speed-up | session peak above input MB |",
  "|---|---:|---:|---:|",
  sprintf("| session, 1 thread | %s | 1.00 | %s |", fmt(one_thread$seconds), fmt(one_thread$peak, 0)),
  sprintf("| 4 multisession workers | %s | %s | %s |", fmt(four_workers$seconds),
          fmt(one_thread$seconds / four_workers$seconds), fmt(four_workers$peak, 0)),
  sprintf("| session, %d threads | %s | %s | %s |", cores, fmt(growth[[3L]]$seconds),
          fmt(one_thread$seconds / growth[[3L]]$seconds), fmt(growth[[3L]]$peak, 0)),
  "",
  sprintf("The global indices, pair counts and plot means are %s on one thread, %d threads and 4 workers.",
          if (same_bits) "the same bits" else "NOT the same bits", cores)
)
writeLines(lines, args[2L])
