# Trees walked in place of their distance matrix: a 100 000-tip tree with
# 50 000 species in the table, and 20 000 species on both routes, side by
# side; and where the tree route starts to pay (the default threshold).
# Run as `Rscript bench/tree_route.R <library> <output.md>` from the
# package's top directory; writes one markdown section to <output.md>.
#
# Each side runs in a fresh R process (this script again, with `--side`):
# its peak is the rise of the resident size's high-water mark over its level
# once the tree and the table are built, and its time that of the call to
# partition_diversity() (pruning the tree included).

args <- commandArgs(trailingOnly = TRUE)
side_mode <- length(args) >= 1L && args[1L] == "--side"
if (side_mode) args <- args[-1L]
if (length(args) < 2L) stop("usage: Rscript bench/tree_route.R <library> <output.md>", call. = FALSE)
library_dir <- normalizePath(args[1L])
.libPaths(c(library_dir, .libPaths()))
suppressPackageStartupMessages(library(phylopart))

# `n_plots` plots of `per_plot` species each, counts of 1 to 50, drawn from
# `n_species` tips of a random ultrametric tree of `n_tips` tips.
community <- function(n_tips, n_species, n_plots, per_plot, seed) {
  set.seed(seed)
  tree <- ape::rcoal(n_tips, tip.label = sprintf("t%06d", seq_len(n_tips)))
  species <- sample(tree$tip.label, n_species)
  comm <- matrix(0, n_plots, n_species, dimnames = list(sprintf("p%04d", seq_len(n_plots)), species))
  # Every species in some plot: the first plots take them in turn.
  columns <- c(seq_len(n_species), sample.int(n_species, max(0, n_plots * per_plot - n_species),
                                              replace = TRUE))
  columns <- columns[seq_len(n_plots * per_plot)]
  comm[cbind(rep(seq_len(n_plots), each = per_plot), columns)] <- sample.int(50L, length(columns), TRUE)
  list(comm = comm, tree = tree)
}

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

if (side_mode) {
  # --side <library> <n_tips> <n_species> <n_plots> <per_plot> <route> <threads> <out.rds>
  n <- as.numeric(args[2:5])
  x <- community(n[1], n[2], n[3], n[4], 1)
  options(phylopart.tree_route = args[6] == "tree", phylopart.memory_limit = Inf)
  gc()
  before <- status_kb("VmHWM")
  if (args[6] == "test") {
    # The tips null drawing from every tip of the tree, with a profile.
    options(phylopart.tree_route = NULL)
    seconds <- system.time(test <- partition_test(x$comm, x$tree, null = "tips", pool = "tree", reps = 20,
                                                  depths = c(0.05, 0.5), threads = as.integer(args[7])))[["elapsed"]]
    saveRDS(list(seconds = seconds, peak = (status_kb("VmHWM") - before) / 1024), args[8])
    quit(save = "no")
  }
  seconds <- system.time(result <- partition_diversity(x$comm, x$tree, threads = as.integer(args[7])))[["elapsed"]]
  peak <- (status_kb("VmHWM") - before) / 1024
  saveRDS(list(seconds = seconds, peak = peak, global = result$global,
               pairwise = vapply(result$pairwise, function(d) d[seq_len(min(length(d), 2000))],
                                 numeric(min(length(result$pairwise$Ist), 2000)))), args[8])
  quit(save = "no")
}

run_side <- function(n_tips, n_species, n_plots, per_plot, route, threads = 1) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/tree_route.R", "--side", library_dir, n_tips, n_species, n_plots, per_plot,
                      route, threads, out))
  if (status != 0L) stop("side failed: ", paste(n_tips, n_species, route), call. = FALSE)
  readRDS(out)
}

fmt <- function(x, digits = 2) formatC(x, format = "f", digits = digits)

# The goal: 100 000 tips, 50 000 species, 200 plots of 250.
big <- run_side(1e5, 5e4, 200, 250, "tree")
big4 <- run_side(1e5, 5e4, 200, 250, "tree", 4)

# partition_test(pool = "tree") on a tree of the size of the largest plant
# megatree, which the matrix (44 GB) kept out of reach.
pool_test <- run_side(74531, 5000, 50, 100, "test")

# Both routes at 20 000 species, 200 plots of 250, on a 20 000-tip tree.
both <- list(tree = run_side(2e4, 2e4, 200, 250, "tree"), matrix = run_side(2e4, 2e4, 200, 250, "matrix"))
difference <- max(abs(both$tree$global - both$matrix$global), abs(both$tree$pairwise - both$matrix$pairwise))

# Where the tree route starts to pay: 200 plots of 25 species, all tips in
# the table.
small <- do.call(rbind, lapply(c(500, 1000, 2000, 4000), function(n) {
  tree <- run_side(n, n, 200, 25, "tree")
  matrix <- run_side(n, n, 200, 25, "matrix")
  data.frame(n = n, tree = tree$seconds, matrix = matrix$seconds, tree_mb = tree$peak, matrix_mb = matrix$peak)
}))

row <- function(label, s, m = NULL) {
  sprintf("| %s | %s | %s |", label, fmt(s$seconds), fmt(s$peak, 0))
}
lines <- c(
  "## Trees without the matrix: `partition_diversity()` on a tree walked in place of its distances",
  "",
  paste("A tree of more than 2000 tips (once pruned to the table's species, or all of them for",
        "`partition_test(pool = \"tree\")`) is walked by the double engine in place of its distance",
        "matrix: two passes over the edges a plot. Time of one call of `partition_diversity()` (the",
        "pruning of the tree and the checks included, pairs kept), and its peak: the rise of the",
        "resident high-water mark in a fresh R process once the tree and table are built. Random",
        "ultrametric trees (`ape::rcoal`), counts of 1 to 50."),
  "",
  "| case | seconds | peak MB |",
  "|---|---:|---:|",
  row("100 000 tips, 50 000 species, 200 plots of 250: tree route, 1 thread", big),
  row("the same, 4 threads", big4),
  row("20 000 tips and species, 200 plots of 250: tree route, 1 thread", both$tree),
  row("the same on the matrix route (`options(phylopart.tree_route = FALSE)`)", both$matrix),
  row(paste("`partition_test(null = \"tips\", pool = \"tree\", reps = 20, depths = c(0.05, 0.5))`:",
            "74 531 tips, 5000 species in 50 plots of 100, 1 thread"), pool_test),
  "",
  sprintf(paste("At 20 000 species the matrix route takes %.1f times as long and %.0f times the memory",
                "(the matrix alone is 3.2 GB); the two routes' indices differ by at most %.1e (global",
                "and the first 2000 pairs). At 50 000 species the matrix (20 GB) is never formed."),
          both$matrix$seconds / both$tree$seconds, both$matrix$peak / max(both$tree$peak, 1), difference),
  "",
  "Where the tree route starts to pay: 200 plots of 25 species, every tip of the tree in the table.",
  "",
  "| tips | tree route s | matrix route s | ratio | tree route MB | matrix route MB |",
  "|---:|---:|---:|---:|---:|---:|",
  sprintf("| %d | %s | %s | %s | %s | %s |", small$n, fmt(small$tree, 3), fmt(small$matrix, 3),
          fmt(small$matrix / small$tree), fmt(small$tree_mb, 0), fmt(small$matrix_mb, 0)),
  "",
  paste("The tree route is the faster from a few hundred tips on, and richer plots favour it more (the",
        "matrix route's pass costs a plot's species times all species, the tree's a pass over the nodes).",
        "The default threshold, 2000 tips, leaves the trees below it, where either route takes a fraction",
        "of a second, on the matrix route, so that their results stay those of earlier versions bit for bit.")
)
writeLines(lines, args[2L])
