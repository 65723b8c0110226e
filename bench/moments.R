# The tips test from its exact moments against replicates: the null mean
# and sd of Pst and PIst from partition_test(method = "moments") against
# those of 9999 draws of the tips, within their Monte Carlo error, globally,
# for every pair of plots and for every plot's mean index, on three surveys
# shipped by CRAN packages (picante's phylocom, vegan's dune with its
# taxonomy, vegan's BCI on a random tree); and the time of the moments
# against 199 replicates at 200 plots x 1000 species, side by side. Run as
# `Rscript bench/moments.R <library> <output.md>` from the package's top
# directory.
source("bench/lib/session.R")
output <- bench_session("moments.R")
source("bench/lib/community.R")
fmt <- function(x, digits = 5) formatC(x, format = "f", digits = digits)

# Speed first, while the machine is as it was at the start.
started_load <- load_average()
x <- community(200, 1000, 60, 11)
# The median of `rounds` timings, each of `calls` calls (the moments take
# a few milliseconds, below the clock's step for one call).
time_of <- function(f, rounds, calls = 1L) {
  stats::median(replicate(rounds, system.time(for (i in seq_len(calls)) f())[["elapsed"]] / calls))
}
set.seed(2)
speed <- data.frame(test = c("global indices", "with pairs and plots (pairwise = TRUE)"))
speed$replicates <- c(
  time_of(function() partition_test(x$comm, x$d, reps = 199, threads = 1), 3L),
  time_of(function() suppressMessages(partition_test(x$comm, x$d, reps = 199, pairwise = TRUE, threads = 1)), 1L))
speed$moments <- c(
  time_of(function() partition_test(x$comm, x$d, method = "moments", threads = 1), 5L, 20L),
  time_of(function() partition_test(x$comm, x$d, method = "moments", pairwise = TRUE, threads = 1), 5L, 2L))
survey <- phylopart:::new_survey(x$comm, x$d, "abundance", NULL, threads = 1)
floor_parts <- c(checks = time_of(function() phylopart:::new_survey(x$comm, x$d, "abundance", NULL,
                                                                          threads = 1), 5L, 20L),
                 engine = time_of(function() phylopart:::run_partition(survey, plot_means = TRUE), 5L, 20L))
speed_load <- load_average()

# The surveys. dune's taxonomy becomes a tree of its classification
# distances; BCI has no phylogeny shipped, so its 225 species take the tips
# of a random coalescent tree.
data("phylocom", package = "picante")
data("dune", "dune.taxon", "BCI", package = "vegan")
dune_tree <- ape::as.phylo(stats::hclust(vegan::taxa2dist(dune.taxon, varstep = TRUE), "average"))
set.seed(7)
bci_tree <- ape::rcoal(ncol(BCI), tip.label = colnames(BCI))
surveys <- list(
  list(name = "picante phylocom", comm = phylocom$sample, tree = phylocom$phylo, abundance = "abundance",
       pool = "comm"),
  list(name = "picante phylocom", comm = phylocom$sample, tree = phylocom$phylo, abundance = "presence",
       pool = "tree"),
  list(name = "vegan dune, taxonomy", comm = as.matrix(dune), tree = dune_tree, abundance = "abundance",
       pool = "comm"),
  list(name = "vegan dune, taxonomy", comm = as.matrix(dune), tree = dune_tree, abundance = "presence",
       pool = "comm"),
  list(name = "vegan BCI, random tree", comm = as.matrix(BCI), tree = bci_tree, abundance = "counts",
       pool = "comm"))

reps <- as.integer(Sys.getenv("PHYLOPART_BENCH_DRAWS", "9999"))
# Running sums about a shift (the moments' mean), so that the sd of values
# that vary little keeps its digits.
running <- function(shift) list(shift = shift, n = 0, sum = 0, squares = 0)
add <- function(r, x) {
  e <- x - r$shift
  r$n <- r$n + 1
  r$sum <- r$sum + e
  r$squares <- r$squares + e * e
  r
}
finish <- function(r) {
  mean <- r$sum / r$n
  list(mean = r$shift + mean, sd = sqrt((r$squares - r$n * mean^2) / (r$n - 1)), n = r$n)
}
z_scores <- function(moment_mean, moment_sd, drawn) {
  list(mean = (moment_mean - drawn$mean) / (drawn$sd / sqrt(drawn$n)),
       sd = (moment_sd - drawn$sd) / (drawn$sd / sqrt(2 * (drawn$n - 1))))
}

rows <- list()
validation_seconds <- system.time(for (survey in surveys) {
  set.seed(11)
  moments <- partition_test(survey$comm, survey$tree, abundance = survey$abundance, pool = survey$pool,
                            method = "moments", pairwise = TRUE, threads = 1)
  d <- tip_distances(survey$tree)
  species <- colnames(survey$comm)
  pool_tips <- if (survey$pool == "tree") rownames(d) else species
  index <- c("Pst", "PIst")
  pairs <- lapply(index, function(k) running(moments$pairwise$null_mean[moments$pairwise$index == k]))
  plots <- lapply(index, function(k) running(moments$plots$null_mean[moments$plots$index == k]))
  global <- running(moments$summary[index, "null_mean"])
  names(pairs) <- names(plots) <- index
  for (r in seq_len(reps)) {
    draw <- sample(pool_tips, length(species))
    shuffled <- d[draw, draw]
    dimnames(shuffled) <- list(species, species)
    run <- suppressWarnings(partition_diversity(survey$comm, shuffled, abundance = survey$abundance, threads = 1))
    global <- add(global, run$global[index])
    for (k in index) {
      pairs[[k]] <- add(pairs[[k]], as.vector(run$pairwise[[k]]))
      plots[[k]] <- add(plots[[k]], run$plots[[k]])
    }
  }
  label <- sprintf("%s, %s, pool = \"%s\" (%d plots)", survey$name, survey$abundance, survey$pool,
                   nrow(survey$comm))
  drawn <- finish(global)
  z <- z_scores(moments$summary[index, "null_mean"], moments$summary[index, "null_sd"], drawn)
  for (k in seq_along(index)) {
    rows[[length(rows) + 1L]] <- data.frame(
      case = label, index = index[k], what = "global", n = 1L,
      mean_r = fmt(drawn$mean[k]), mean_m = fmt(moments$summary[index[k], "null_mean"]), z_mean = fmt(z$mean[k], 2),
      sd_r = fmt(drawn$sd[k]), sd_m = fmt(moments$summary[index[k], "null_sd"]), z_sd = fmt(z$sd[k], 2))
  }
  for (k in index) {
    for (what in c("pairs", "plots")) {
      table <- if (what == "pairs") moments$pairwise else moments$plots
      table <- table[table$index == k, ]
      drawn <- finish(if (what == "pairs") pairs[[k]] else plots[[k]])
      kept <- is.finite(table$null_sd) & is.finite(drawn$sd) & drawn$sd > 0
      z <- z_scores(table$null_mean[kept], table$null_sd[kept],
                    list(mean = drawn$mean[kept], sd = drawn$sd[kept], n = drawn$n))
      summarise <- function(v) sprintf("%s / %s / %.1f %%", fmt(stats::median(abs(v)), 2), fmt(max(abs(v)), 2),
                                       100 * mean(abs(v) > 1.96))
      rows[[length(rows) + 1L]] <- data.frame(
        case = label, index = k, what = what, n = sum(kept),
        mean_r = fmt(stats::median(abs(drawn$mean[kept] - table$null_mean[kept]) / drawn$sd[kept]), 4),
        mean_m = "", z_mean = summarise(z$mean),
        sd_r = fmt(stats::median(abs(table$null_sd[kept] / drawn$sd[kept] - 1)), 4), sd_m = "",
        z_sd = summarise(z$sd))
    }
  }
})[["elapsed"]]
rows <- do.call(rbind, rows)

lines <- c(
  "## The tips test from its moments", "",
  sprintf(paste("Run on %s. 200 plots x 1000 species (~60 a plot, counts read as abundances), one thread,",
                "load average %s at the start and %s after the timings: `partition_test(null = \"tips\",",
                "reps = 199)` against `method = \"moments\"`, side by side (the replicates a median of 3 runs,",
                "1 with pairs; the moments a median of 5 runs of 20 calls, of 2 with pairs)."),
          format(Sys.Date()), started_load, speed_load), "",
  "| test | 199 replicates s | moments s | replicates ÷ moments |",
  "| --- | ---: | ---: | ---: |",
  sprintf("| %s | %s | %s | %s |", speed$test, fmt(speed$replicates, 3), fmt(speed$moments, 4),
          fmt(speed$replicates / speed$moments, 0)),
  "",
  sprintf(paste("Goal: 100 times as fast for the global indices. What no test can skip, the checks of the",
                "inputs (%s s) and the observed partition, one pass of the engine as each replicate makes",
                "(%s s), takes %s s of the moments' %s s: with those alone the ratio would be %s."),
          fmt(floor_parts[["checks"]], 4), fmt(floor_parts[["engine"]], 4), fmt(sum(floor_parts), 4),
          fmt(speed$moments[1L], 4), fmt(speed$replicates[1L] / sum(floor_parts), 0)),
  "",
  sprintf(paste("The moments against %d draws of the tips (each a `partition_diversity()` of the table on the",
                "shuffled distances, %.0f s in all, load average %s at the end). Global rows: the null mean",
                "and sd of the draws and of the moments, and z, their difference in units of the draws' Monte",
                "Carlo error (sd / sqrt(n) for the mean, sd / sqrt(2 (n - 1)) for the sd). Pairs and plots",
                "(n of them): in the mean columns the median of |moments - draws| / sd of the draws, in the sd",
                "columns the median relative error of the sd, and in the z columns the median / largest |z|",
                "/ share beyond 1.96 (5 %% if the moments were exact)."),
          reps, validation_seconds, load_average()), "",
  "| survey | index | what | n | mean, draws | mean, moments | z (mean) | sd, draws | sd, moments | z (sd) |",
  "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
  sprintf("| %s | %s | %s | %d | %s | %s | %s | %s | %s | %s |", rows$case, rows$index, rows$what, rows$n,
          rows$mean_r, rows$mean_m, rows$z_mean, rows$sd_r, rows$sd_m, rows$z_sd))
writeLines(lines, output)
cat(lines, sep = "\n")
