# The global Ist and Pst alone (`pairwise = FALSE, indices = c("Ist",
# "Pst")`), in time linear in the plots, from ten thousand to a million
# plots, with their accuracy against the pass over the pairs; and the memory
# that the checks of a large dense table take, read a slice of columns at a
# time, against the checks on the whole table they replaced. Run as
# `Rscript bench/linear.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.
#
# Each side runs in a fresh R process (this script again, with `--time` or
# `--peak`): its peak is the rise of the resident size's high-water mark over
# its level once the table and the distances are built.

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1L && args[1L] %in% c("--time", "--peak")) args[1L] else ""
if (nzchar(mode)) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/linear.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))

# The checks on the whole table, as they were before they read slices: the
# commit they are taken from.
whole_table_checks <- "7497019"

# `n_plots` plots of about `per_plot` of `n_species` species (give or take
# 10 %), counts of 1 to 50, every species in some plot; distances on a
# random ultrametric tree, as a matrix.
community <- function(n_plots, n_species, per_plot = 25, seed = 1) {
  set.seed(seed)
  tree <- ape::rcoal(n_species, tip.label = sprintf("s%05d", seq_len(n_species)))
  comm <- matrix(0, n_plots, n_species, dimnames = list(sprintf("p%07d", seq_len(n_plots)), tree$tip.label))
  size <- pmin(n_species, round(per_plot * stats::runif(n_plots, 0.9, 1.1)))
  rows <- rep.int(seq_len(n_plots), size)
  columns <- unlist(lapply(size, function(k) sample.int(n_species, k)), use.names = FALSE)
  comm[cbind(rows, columns)] <- sample.int(50L, length(rows), replace = TRUE)
  rm(rows, columns)
  empty <- which(colSums(comm) == 0)
  comm[cbind(sample.int(n_plots, length(empty), replace = TRUE), empty)] <- 1
  list(comm = comm, d = tip_distances(tree))
}

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

# The peak (MB above the level before) and the seconds of `expr`.
measure <- function(expr) {
  gc(full = TRUE)
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  seconds <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = seconds, peak = (status_kb("VmHWM") - before) / 1024)
}

median_seconds <- function(f, times) stats::median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 1))

if (mode == "--time") {
  # --time <library> <n_plots> <n_species> <out.rds>
  n_plots <- as.numeric(args[2L])
  n_species <- as.numeric(args[3L])
  x <- community(n_plots, n_species)
  options(phylopart.memory_limit = Inf)
  alone <- function() partition_diversity(x$comm, x$d, pairwise = FALSE, indices = c("Ist", "Pst"), threads = 1)
  first <- measure(alone())
  seconds <- if (first$seconds < 20) median(c(first$seconds, median_seconds(alone, 2))) else first$seconds
  survey <- phylopart:::new_survey(x$comm, x$d, "abundance", NULL, threads = 1)
  engine <- median_seconds(function() phylopart:::run_partition(survey, ist_pst_only = TRUE), 3)
  gap <- NA_real_
  if (n_plots <= 1e4) {
    # The pass over the pairs, on 4 threads: its values, not its time.
    pairs <- partition_diversity(x$comm, x$d, pairwise = FALSE, threads = 4)
    gap <- max(abs(first$value$global[c("Ist", "Pst")] - pairs$global[c("Ist", "Pst")]))
  }
  saveRDS(list(seconds = seconds, engine = engine, peak = first$peak, gap = gap,
               table_mb = 8 * length(x$comm) / 2^20), args[4L])
  quit(save = "no")
}

if (mode == "--peak") {
  # --peak <library> <abundance> <checks: slices | whole> <out.rds>
  if (args[3L] == "whole") {
    source_text <- suppressWarnings(system2("git", c("show", paste0(whole_table_checks, ":R/checks.R")),
                                            stdout = TRUE, stderr = FALSE))
    if (!is.null(attr(source_text, "status"))) {
      saveRDS(NULL, args[4L])
      quit(save = "no")
    }
    namespace <- asNamespace("phylopart")
    exprs <- parse(text = source_text, keep.source = FALSE)
    old <- Filter(function(e) is.call(e) && identical(e[[2L]], quote(check_comm)), as.list(exprs))[[1L]]
    check_comm <- eval(old[[3L]], namespace)
    utils::assignInNamespace("check_comm", check_comm, "phylopart")
  }
  x <- community(20000, 5000, seed = 2)
  if (args[2L] == "presence") x$comm[x$comm > 0] <- 1 + (x$comm[x$comm > 0] > 25)  # values 1 and 2
  options(phylopart.memory_limit = Inf)
  run <- measure(partition_diversity(x$comm, x$d, abundance = args[2L], pairwise = FALSE, threads = 1))
  saveRDS(list(seconds = run$seconds, peak = run$peak, table_mb = 8 * length(x$comm) / 2^20,
               global = run$value$global), args[4L])
  quit(save = "no")
}

run_side <- function(...) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c("bench/linear.R", ..., out))
  if (status != 0L) stop("side failed: ", paste(c(...), collapse = " "), call. = FALSE)
  readRDS(out)
}

fmt <- function(x, digits) ifelse(is.na(x), "", formatC(x, format = "f", digits = digits))

# (a) Ist and Pst alone, at 10 000 to a million plots.
sizes <- data.frame(plots = c(1e4, 1e5, 1e6, 1e4, 1e5), species = c(200, 200, 200, 5000, 5000))
timed <- do.call(rbind, lapply(seq_len(nrow(sizes)), function(k) {
  message("linear: ", sizes$plots[k], " plots x ", sizes$species[k], " species")
  side <- run_side("--time", library_dir, sizes$plots[k], sizes$species[k])
  data.frame(sizes[k, ], side)
}))
timed$growth <- NA_real_
timed$engine_growth <- NA_real_
for (k in seq_len(nrow(timed))) {
  previous <- which(timed$species == timed$species[k] & timed$plots == timed$plots[k] / 10)
  if (length(previous)) {
    timed$growth[k] <- timed$seconds[k] / timed$seconds[previous]
    timed$engine_growth[k] <- timed$engine[k] / timed$engine[previous]
  }
}

# (b) The checks' memory, 20 000 plots x 5000 species, dense.
peaks <- do.call(rbind, lapply(c("abundance", "counts", "presence"), function(abundance) {
  sides <- lapply(c(whole = "whole", slices = "slices"), function(checks) {
    message("linear: peak, ", abundance, ", checks ", if (checks == "whole") "on the whole table" else "of this version")
    run_side("--peak", library_dir, abundance, checks)
  })
  whole <- if (is.null(sides$whole)) list(peak = NA_real_, seconds = NA_real_) else sides$whole
  data.frame(abundance = abundance, table_mb = sides$slices$table_mb, whole = whole$peak,
             slices = sides$slices$peak, whole_s = whole$seconds, slices_s = sides$slices$seconds,
             same = is.null(sides$whole$global) || identical(sides$whole$global, sides$slices$global))
}))

temporaries <- c(abundance = "a copy of the table after `storage.mode<-` (763 MB); `is.infinite()`, `< 0` (381 MB each)",
                 counts = "the same, and `round()` (763 MB) and its comparison (381 MB)",
                 presence = "the same as `\"abundance\"`, and the presences: `> 0` (381 MB), `as.double()` (763 MB), the copy (763 MB)")
lines <- c(
  "## Ist and Pst alone in time linear in the plots, and the checks of a large table",
  "",
  paste("`partition_diversity(pairwise = FALSE, indices = c(\"Ist\", \"Pst\"))`: the global Ist and Pst",
        "alone, from each plot's terms and each species' total, with no pass over the pairs of plots.",
        "Plots of about 25 species (counts of 1 to 50) drawn from 200 or 5000 species, distances on a",
        "random ultrametric tree (`ape::rcoal`) as a matrix, one thread. The call's time (median of 3",
        "runs, one run above 20 s; the checks of the dense table included) and the engine's alone (on",
        "inputs checked once), each with its growth over the row with a tenth of the plots, the peak",
        "of the call above the inputs in a fresh R process, and, at 10 000 plots, the largest",
        "difference from the pass over the pairs. A million plots of 5000 species would take a 40 GB",
        "table: the million is measured on 200 species (1.6 GB)."),
  "",
  "| plots | species | table MB | call (s) | growth | engine (s) | growth | peak MB | vs the pairs |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |",
          format(timed$plots, big.mark = ",", scientific = FALSE), format(timed$species), fmt(timed$table_mb, 0),
          fmt(timed$seconds, 2), fmt(timed$growth, 1), fmt(timed$engine, 3), fmt(timed$engine_growth, 1),
          fmt(timed$peak, 0), ifelse(is.na(timed$gap), "", sprintf("%.1e", timed$gap))),
  "",
  paste("The time grows tenfold with ten times the plots, and the peak with the table's non-zero",
        "values, which the engine lists (about 24 bytes each), not with its cells."),
  "",
  paste("The peak of `partition_diversity(pairwise = FALSE)` (all four indices, over the pairs; one",
        "thread) on a dense table of 20 000 plots x 5000 species (763 MB, its distances 191 MB more),",
        "as MB above the inputs in a fresh R process: with the checks on the whole table (as at",
        sprintf("commit %s) and with those of this version, which make no temporary of the table's size", whole_table_checks),
        "(`anyNA()`, `min()`, `max()` read it in place; whole numbers are checked a slice of 2^20",
        "values, 8 MB, at a time; presences are the signs of the values, one copy).",
        "Under `\"presence\"` the values are 1 and 2, so that the table is turned into presences."),
  "",
  "| values read as | whole-table checks: peak MB | their temporaries | this version: peak MB | seconds (before, now) | same indices |",
  "|---|---:|---|---:|---:|---|",
  sprintf("| %s | %s | %s | %s | %s, %s | %s |", peaks$abundance, fmt(peaks$whole, 0), temporaries[peaks$abundance],
          fmt(peaks$slices, 0), fmt(peaks$whole_s, 1), fmt(peaks$slices_s, 1), ifelse(peaks$same, "yes", "no")),
  "",
  paste("Under `\"counts\"` the slices' temporaries (20 MB a slice) are garbage that R's collector",
        "takes only once its trigger, which grows with the heap, is reached; under `\"presence\"` the",
        "peak is the table of presences itself."))
writeLines(lines, args[2L])
