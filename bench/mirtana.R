# The single-precision routine `mirtana` against the step-by-step rendering
# kept by the native tests (built here as a .C routine of its own), and
# through partition_diversity(engine = "mirtana"). Run as
# `Rscript bench/mirtana.R <library> <output.md>` from the package's top
# directory; writes one markdown section to <output.md>.
#
# Times are medians of several runs in this process. Peak memory is taken
# from a fresh R process for each case and side (this script again, with
# `--peak`), since memory that an earlier run gave back would hide the need
# of a later one: the rise of the resident size's high-water mark over its
# level just before the call.

args <- commandArgs(trailingOnly = TRUE)
peak_mode <- length(args) >= 1L && args[1L] == "--peak"
if (peak_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/mirtana.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
library(phylopart)
repetitions <- 5L

in_dir <- function(dir, code) {
  old <- setwd(dir)
  on.exit(setwd(old))
  code
}

# The literal rendering as a .C routine, built once into `dir`.
build_literal <- function(dir) {
  so <- file.path(dir, "partition_literal.so")
  if (!file.exists(so)) {
    file.copy("bench/partition_literal.cpp", dir)
    writeLines(c("CXX_STD = CXX17",
                 sprintf("PKG_CPPFLAGS = -I%s", normalizePath("tests/native")),
                 "PKG_CXXFLAGS = -ffp-contract=off"),
               file.path(dir, "Makevars"))
    status <- in_dir(dir, system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "SHLIB", "-o", "partition_literal.so",
                                    "partition_literal.cpp"),
                                  stdout = FALSE, stderr = FALSE))
    if (status != 0L) stop("the literal rendering failed to build", call. = FALSE)
  }
  getNativeSymbolInfo("literal_mirtana", dyn.load(so))
}

# Plots of about `per_plot` species (give or take 10 %) drawn from
# `n_species`, counts of 1 to 50 individuals, Euclidean distances between
# random points.
community <- function(n_plots, n_species, per_plot, seed) {
  set.seed(seed)
  comm <- matrix(0, n_plots, n_species,
                 dimnames = list(sprintf("p%04d", seq_len(n_plots)),
                                 sprintf("s%03d", seq_len(n_species))))
  for (p in seq_len(n_plots)) {
    size <- min(n_species, round(per_plot * runif(1, 0.9, 1.1)))
    comm[p, sample.int(n_species, size)] <- sample.int(50L, size, replace = TRUE)
  }
  points <- matrix(runif(2 * n_species), n_species)
  d <- as.matrix(stats::dist(points))
  dimnames(d) <- list(colnames(comm), colnames(comm))
  list(comm = comm, d = d)
}

# Nine bounds at the deciles of the distances; the largest distance closes a
# tenth class.
ten_classes <- function(d) unname(stats::quantile(d[upper.tri(d)], seq(0.1, 0.9, 0.1)))

# Species pairings examined: over pairs of plots a <= b, n_a * n_b.
pairings <- function(comm) {
  n <- rowSums(comm != 0)
  (sum(n)^2 + sum(n^2)) / 2
}

# The .C call of the package's routine, with any routine of the same arguments.
call_routine <- function(survey, routine) {
  survey <- unclass(survey)
  survey$abund <- t(survey$comm)
  survey$dist <- survey$dist[survey$index, survey$index, drop = FALSE]
  n_plots <- ncol(survey$abund)
  n_pairs <- n_plots * (n_plots - 1) / 2
  out <- .C(routine,
            n_plots = as.integer(n_plots), n_species = as.integer(nrow(survey$abund)),
            abund = survey$abund, dist = survey$dist, abund_type = survey$code,
            n_bounds = length(survey$bounds), bounds = survey$bounds,
            Ist = double(1), Pst = double(1), Bst = double(1), PIst = double(1),
            Ist_pairs = double(n_pairs), Pst_pairs = double(n_pairs),
            Bst_pairs = double(n_pairs), PIst_pairs = double(n_pairs), NAOK = TRUE)
  out[8:15]
}

# Every case: its data, how many runs it gets, and the calls of each side.
cases <- list(
  k1 = list(title = "200 plots, K = 1", data = function() community(200, 500, 100, 1),
            bounds = function(d) NULL, times = repetitions),
  k10 = list(title = "200 plots, K = 10", data = function() community(200, 500, 100, 1),
             bounds = ten_classes, times = repetitions),
  large = list(title = "5000 plots, K = 10", data = function() community(5000, 500, 25, 2),
               bounds = ten_classes, times = 3L)
)
sides <- list(
  k1 = c("phylopart", "literal", "partition_diversity"),
  k10 = c("phylopart", "literal", "partition_diversity"),
  large = c("phylopart", "partition_diversity")
)
side_names <- c(phylopart = "phylopart `mirtana`", literal = "literal `mirtana`",
                partition_diversity = "`partition_diversity(engine = \"mirtana\")`")

# The call of one side on the data of one case, ready to run.
side_call <- function(side, data, bounds, literal_dir) {
  switch(side,
    phylopart = {
      survey <- phylopart:::new_survey(data$comm, data$d, "abundance", bounds)
      routine <- getNativeSymbolInfo("mirtana", "phylopart")
      function() call_routine(survey, routine)
    },
    literal = {
      survey <- phylopart:::new_survey(data$comm, data$d, "abundance", bounds)
      routine <- build_literal(literal_dir)
      function() call_routine(survey, routine)
    },
    partition_diversity = function() partition_diversity(data$comm, data$d, bounds = bounds,
                                                         engine = "mirtana"))
}

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

if (peak_mode) {
  # --peak <library> <literal dir> <case> <side>: one run, the peak printed.
  case <- cases[[args[3L]]]
  data <- case$data()
  run <- side_call(args[4L], data, case$bounds(data$d), args[2L])
  gc(full = TRUE)
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")  # the high-water mark starts again here
  value <- run()
  cat((status_kb("VmHWM") - before) / 1024, "\n")
  quit(save = "no")
}

output <- args[2L]
literal_dir <- tempfile("partition-literal-")
dir.create(literal_dir)
script <- normalizePath("bench/mirtana.R")

peak_mb <- function(case, side) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, "--peak", library_dir, literal_dir, case, side), stdout = TRUE)
  as.numeric(out[length(out)])
}

median_seconds <- function(run, times) {
  seconds <- vapply(seq_len(times), function(i) {
    started <- proc.time()[["elapsed"]]
    run()
    proc.time()[["elapsed"]] - started
  }, numeric(1))
  stats::median(seconds)
}

rows <- list()
checks <- character(0)
for (id in names(cases)) {
  case <- cases[[id]]
  data <- case$data()
  bounds <- case$bounds(data$d)
  n_pairings <- pairings(data$comm)
  runs <- lapply(stats::setNames(sides[[id]], sides[[id]]), side_call, data = data,
                 bounds = bounds, literal_dir = literal_dir)
  if (all(c("phylopart", "literal") %in% names(runs))) {
    checks <- c(checks, sprintf("%s: the outputs of the two routines are identical: %s",
                                case$title, identical(runs$phylopart(), runs$literal())))
  }
  for (side in names(runs)) {
    message(case$title, ": ", side)
    seconds <- median_seconds(runs[[side]], case$times)
    rows[[length(rows) + 1L]] <- data.frame(
      case = case$title, side = side_names[[side]], seconds = seconds,
      ns = 1e9 * seconds / n_pairings,
      peak = peak_mb(id, side), stringsAsFactors = FALSE)
  }
  if (id == "large") large_pairings <- n_pairings else base_pairings <- n_pairings
  rm(runs, data)
  gc()
}

table <- do.call(rbind, rows)
fmt <- function(x, digits) ifelse(is.na(x), "", formatC(x, format = "f", digits = digits))
large_outputs_mb <- 4 * 8 * 5000 * 4999 / 2 / 2^20
tensor_gb <- 4 * 4 * 5001^2 * (10 + 2) / 2^30
lines <- c(
  "## The single-precision routine: `mirtana`", "",
  paste(sprintf("200 plots of 500 species, about 100 a plot: %.4g species pairings;", base_pairings),
        sprintf("5000 plots of 500 species, about 25 a plot: %.4g.", large_pairings),
        sprintf("Median of %d runs (3 for 5000 plots) on one core; K is the number of distance classes.", repetitions),
        "Peak: rise of the resident size in a fresh R process over its level just before the call,",
        sprintf("the caller's outputs and the copies `.C` makes of its arguments included (at 5000 plots the four pairwise outputs alone are %.0f MB, twice that with their copies).", large_outputs_mb)),
  "",
  "| case | side | median s | ns per pairing | peak MB |",
  "| --- | --- | ---: | ---: | ---: |",
  sprintf("| %s | %s | %s | %s | %s |", table$case, table$side, fmt(table$seconds, 3),
          fmt(table$ns, 2), fmt(table$peak, 1)),
  "",
  sprintf("The literal rendering is not run on 5000 plots: its four tensors of (np + 1)^2 x (K + 2) floats would take %.1f GiB at K = 10.", tensor_gb),
  "",
  paste0("- ", checks))
writeLines(lines, output)
cat(lines, sep = "\n")
