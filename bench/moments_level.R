# The level of a normal-approximation p-value from the moments' effect
# sizes: on each design, 1000 data sets drawn under the tips null model
# itself (the table kept, its species shuffled across the tips of the
# tree's distances), each tested by partition_test(method = "moments",
# pairwise = TRUE), and the share of them where 2 pnorm(-|ses|) <= 0.05,
# globally, for every pair of plots and for every plot's mean index. A test
# that holds its level rejects 5 % of them. Run as
# `Rscript bench/moments_level.R <library> <output.md>` from the package's
# top directory.
source("bench/lib/session.R")
output <- bench_session("moments_level.R")
source("bench/lib/community.R")
started_load <- load_average()

data("phylocom", package = "picante")
data("dune", "dune.taxon", package = "vegan")
data("meadow", package = "phylopart")
random <- community(60, 300, 30, 3)
designs <- list(
  list(name = "picante phylocom (6 plots x 25 species), abundance", comm = phylocom$sample,
       tree = phylocom$phylo, abundance = "abundance"),
  list(name = "vegan dune with its taxonomy (20 x 30), presence", comm = as.matrix(dune),
       tree = ape::as.phylo(stats::hclust(vegan::taxa2dist(dune.taxon, varstep = TRUE), "average")),
       abundance = "presence"),
  list(name = "phylopart meadow (30 plots), counts", comm = meadow$comm, tree = meadow$tree, abundance = "counts"),
  list(name = "random coalescent tree, 60 plots x 300 species (~30 a plot), abundance", comm = random$comm,
       tree = random$tree, abundance = "abundance"))

n_sets <- as.integer(Sys.getenv("PHYLOPART_BENCH_SETS", "1000"))
alpha <- 0.05
band <- alpha + c(-1, 1) * stats::qnorm(0.975) * sqrt(alpha * (1 - alpha) / n_sets)
rejects <- function(ses) !is.na(ses) & 2 * stats::pnorm(-abs(ses)) <= alpha
rows <- list()
for (design in designs) {
  set.seed(17)
  d <- tip_distances(design$tree)
  species <- colnames(design$comm)
  d <- d[species, species]
  global <- matrix(0, 2, 3, dimnames = list(c("Pst", "PIst"), c("two.sided", "greater", "less")))
  pair_counts <- plot_counts <- NULL
  for (s in seq_len(n_sets)) {
    draw <- sample(species)
    shuffled <- d[draw, draw]
    dimnames(shuffled) <- list(species, species)
    test <- suppressWarnings(partition_test(design$comm, shuffled, abundance = design$abundance,
                                            method = "moments", pairwise = TRUE, threads = 1))
    ses <- test$summary[c("Pst", "PIst"), "ses"]
    global <- global + cbind(rejects(ses), !is.na(ses) & stats::pnorm(-ses) <= alpha,
                             !is.na(ses) & stats::pnorm(ses) <= alpha)
    pair_counts <- (if (is.null(pair_counts)) 0 else pair_counts) + rejects(test$pairwise$ses)
    plot_counts <- (if (is.null(plot_counts)) 0 else plot_counts) + rejects(test$plots$ses)
  }
  share <- function(counts, index, kept) {
    rate <- counts[index & kept] / n_sets
    sprintf("%.3f (%.3f–%.3f), %d of %d outside", mean(rate), min(rate), max(rate),
            sum(rate < band[1L] | rate > band[2L]), length(rate))
  }
  for (k in c("Pst", "PIst")) {
    rows[[length(rows) + 1L]] <- data.frame(
      design = design$name, index = k,
      two = sprintf("%.3f", global[k, "two.sided"] / n_sets), greater = sprintf("%.3f", global[k, "greater"] / n_sets),
      less = sprintf("%.3f", global[k, "less"] / n_sets),
      pairs = share(pair_counts, test$pairwise$index == k, !is.na(test$pairwise$null_sd)),
      plots = share(plot_counts, test$plots$index == k, !is.na(test$plots$null_sd)))
  }
}
rows <- do.call(rbind, rows)

lines <- c(
  "## The level of a normal p-value from the moments", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. On each design %d data sets drawn",
                "under the tips null model (the table kept, its species shuffled across the tips), each tested",
                "by `partition_test(method = \"moments\", pairwise = TRUE)`: the share of them where the normal",
                "p-value of the moments' ses is at most %.2f, two-sided (2 pnorm(-|ses|)) and one-sided",
                "(`greater`: pnorm(-ses), `less`: pnorm(ses)), globally; for the pairs and the plots' means",
                "the mean two-sided share over them (least–largest), and how many of them fall outside the",
                "binomial band %.4f–%.4f, where a test that holds its level stays 95 %% of the time."),
          format(Sys.Date()), started_load, load_average(), n_sets, alpha, band[1L], band[2L]), "",
  "| design | index | global, two-sided | global, greater | global, less | pairs, two-sided | plots' means, two-sided |",
  "| --- | --- | ---: | ---: | ---: | --- | --- |",
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", rows$design, rows$index, rows$two, rows$greater, rows$less,
          rows$pairs, rows$plots))
writeLines(lines, output)
cat(lines, sep = "\n")
