# The level and power of partition_test(): rejection rates at alpha = 0.05
# over data sets simulated where the null model is true, and where the
# plots differ, for each null model, with the binomial band of the rate.
#
# Under each null model the data are drawn so that the model is exact: for
# "plots", "c0", "r2dtable" and "curveball" every cell of the table is
# independent and identically distributed (so that, given the margins the
# model keeps, every table is equally likely), and for "tips" the tree is
# drawn independently of the table. The tables are sparse (8 plots x 15
# species, a fill of about 0.2), where randomizations often empty a plot.
#
# "tips, 3 trees" tests on three trees at once (each replicate shuffles the
# species alike on all three): the one tree and two copies whose branch
# lengths vary by up to half, as in a posterior sample.
#
# Rscript bench/test_level.R library results.md [data sets] [replicates]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[[1L]])) .libPaths(c(args[[1L]], .libPaths()))
out <- if (length(args) >= 2L) args[[2L]] else ""
n_sets <- if (length(args) >= 3L) as.integer(args[[3L]]) else 500L
reps <- if (length(args) >= 4L) as.integer(args[[4L]]) else 39L
suppressPackageStartupMessages(library(phylopart))
options(phylopart.threads = 1L)

n_plots <- 8L
n_species <- 15L
species <- sprintf("s%02d", seq_len(n_species))

# A sparse table of counts whose every plot holds two individuals or more,
# and two species or more (so that every plot term is defined).
null_table <- function(presence = FALSE) {
  repeat {
    counts <- matrix(stats::rpois(n_plots * n_species, 0.35), n_plots, n_species,
                     dimnames = list(sprintf("p%d", seq_len(n_plots)), species))
    if (presence) counts <- (counts > 0) * 1
    if (all(rowSums(counts > 0) >= 2L) && all(colSums(counts) > 0)) return(counts)
  }
}

# A tree of two clades of 7 and 8 species joined at the root, the species
# placed at random.
signal_tree <- function() {
  newick <- function(tree) sub(";$", "", ape::write.tree(tree))
  left <- ape::rcoal(7)
  right <- ape::rcoal(8)
  height <- function(tree) max(ape::node.depth.edgelength(tree))
  root <- max(height(left), height(right)) + 1
  text <- sprintf("(%s:%.6f,%s:%.6f);", newick(left), root - height(left), newick(right), root - height(right))
  tree <- ape::read.tree(text = gsub("t[0-9]+", "x", text))
  tree$tip.label <- sample(species)
  tree
}

# Two groups of plots, each drawing its species mostly from one of the two
# clades at the root (a share `mix` of its individuals from the other).
signal_table <- function(tree, presence = FALSE, mix = 0.2) {
  root <- length(tree$tip.label) + 1L
  first <- tree$edge[tree$edge[, 1] == root, 2][1L]
  clade <- species %in% ape::extract.clade(tree, first)$tip.label
  repeat {
    counts <- matrix(0, n_plots, n_species, dimnames = list(sprintf("p%d", seq_len(n_plots)), species))
    for (p in seq_len(n_plots)) {
      own <- if (p <= n_plots / 2) clade else !clade
      rate <- ifelse(own, 0.8, 0.8 * mix / (1 - mix) * sum(own) / sum(!own))
      counts[p, ] <- stats::rpois(n_species, rate)
    }
    if (presence) counts <- (counts > 0) * 1
    if (all(rowSums(counts > 0) >= 2L) && all(colSums(counts) > 0)) return(counts)
  }
}

models <- list(
  tips = list(null = "tips", abundance = "counts"),
  `tips, 3 trees` = list(null = "tips", abundance = "counts", trees = 3L),
  plots = list(null = "plots", abundance = "counts"),
  c0 = list(null = "c0", abundance = "presence"),
  r2dtable = list(null = "r2dtable", abundance = "counts"),
  curveball = list(null = "curveball", abundance = "presence")
)

one_set <- function(model, signal) {
  tree <- if (signal) signal_tree() else ape::rcoal(n_species, tip.label = sample(species))
  comm <- if (signal) signal_table(tree, model$abundance == "presence") else null_table(model$abundance == "presence")
  if (!is.null(model$trees)) {
    # Several trees of the same species, as a posterior sample: the first
    # with its branch lengths varied by up to half.
    others <- lapply(seq_len(model$trees - 1L), function(i) {
      varied <- tree
      varied$edge.length <- varied$edge.length * stats::runif(length(varied$edge.length), 0.5, 1.5)
      varied
    })
    tree <- do.call(c, c(list(tree), others))
  }
  test <- suppressMessages(suppressWarnings(
    partition_test(comm, tree, abundance = model$abundance, null = model$null, reps = reps,
                   alternative = "greater", threads = 1)))
  test$summary$p_value
}

rates <- function(model, signal, seed) {
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  runs <- parallel::mclapply(seq_len(n_sets), function(i) {
    tryCatch(one_set(model, signal), error = function(e) conditionMessage(e))
  }, mc.cores = max(1L, min(8L, parallel::detectCores() - 2L)), mc.set.seed = TRUE)
  failed <- !vapply(runs, is.numeric, logical(1))
  if (any(failed)) stop(sum(failed), " data sets failed: ", runs[failed][[1L]], call. = FALSE)
  p <- do.call(rbind, runs)
  colMeans(p <= 0.05, na.rm = TRUE)
}

band <- 0.05 + c(-1, 1) * stats::qnorm(0.975) * sqrt(0.05 * 0.95 / n_sets)
rows <- list()
for (name in names(models)) {
  started <- proc.time()[["elapsed"]]
  level <- rates(models[[name]], FALSE, 1L)
  power <- rates(models[[name]], TRUE, 2L)
  rows[[name]] <- data.frame(null = name, abundance = models[[name]]$abundance,
                             index = c("Ist", "Pst", "Bst", "PIst"),
                             level = unname(level), power = unname(power))
  message(sprintf("%s: %.0f s", name, proc.time()[["elapsed"]] - started))
}
table <- do.call(rbind, rows)
shown <- function(x) if (is.na(x)) "no test" else sprintf("%.3f", x)
verdict <- function(x) {
  if (is.na(x)) "" else if (x >= band[1] && x <= band[2]) "yes" else if (x < band[1]) "below" else "above"
}
lines <- c("## Level and power of `partition_test()`", "",
           sprintf(paste0("Rejection rates at alpha = 0.05 (alternative \"greater\", %d replicates a test) over %d ",
                          "data sets for each null model: \"level\" on data simulated where the null model is ",
                          "true (8 plots x 15 species, counts of mean 0.35 a cell, every plot with two species ",
                          "or more; the tree independent of the table for \"tips\"), \"power\" on two groups ",
                          "of plots each drawing its species mostly (80 %%) from one of the two clades at the ",
                          "root. 95 %% binomial band of the level: [%.3f, %.3f]. \"no test\": the null model ",
                          "keeps the index."), reps, n_sets, band[1], band[2]), "",
           "| null | data | index | level | in band | power |", "|---|---|---|---|---|---|",
           sprintf("| %s | %s | %s | %s | %s | %s |", table$null, table$abundance, table$index,
                   vapply(table$level, shown, ""), vapply(table$level, verdict, ""),
                   vapply(table$power, shown, "")))
if (nzchar(out)) writeLines(lines, out) else writeLines(lines)
