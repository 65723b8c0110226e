# The level of the tests that run on the null driver beside partition_test():
# rejection rates at alpha = 0.05 over data sets simulated where the null
# hypothesis holds, with the 95 % binomial band of the rate.
#
# - group_test(): tables of counts (Poisson 0.5 a cell, 15 species, a random
#   coalescent tree) whose plots are given groups at random, 6 plots in 3 + 3
#   (20 arrangements) and 20 plots in 10 + 10; the "different groups" and
#   "among groups" indices, alternative "greater".
# - partition_space() under "c0" with classes = 1 (its class index is then
#   the global index) against partition_test() under "c0" on the same
#   data: sparse presence tables, 15 plots x 40 species, each cell present
#   with probability 0.12 (so every table is equally likely given the
#   species' frequencies), random positions; Ist and Pst, two-sided.
# - partition_space() under "locations": the same tables, 4 classes,
#   random positions; every class index, two-sided; "any class": some
#   class of the index has p <= 0.05 (a curve leaving its pointwise band
#   somewhere); "global": the global envelope test of the whole curve.
# - power (data where the null hypothesis is false): group_test() on 10 +
#   10 plots whose second group holds 5 of the 15 species at a third of
#   their rate; partition_space() under "locations" on 15 x 40 presence
#   tables where each species lives near an optimum of its own along the
#   first axis (presence 0.4 exp(-(x - optimum)^2 / 0.18)), so near plots
#   are alike: class 1, any class, and the global envelope.
# - partition_nodes() under "tips": the tables of group_test() with 12
#   plots, every node's Ist, two-sided (raw p-values, pooled over nodes).
#
# Rscript bench/driver_level.R library results.md [data sets] [replicates] [cores]
# (results.md "" for the table on the screen alone)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[[1L]])) .libPaths(c(args[[1L]], .libPaths()))
out <- if (length(args) >= 2L) args[[2L]] else ""
n_sets <- if (length(args) >= 3L) as.integer(args[[3L]]) else 1000L
reps <- if (length(args) >= 4L) as.integer(args[[4L]]) else 199L
cores <- if (length(args) >= 5L) as.integer(args[[5L]]) else 4L
suppressPackageStartupMessages(library(phylopart))
options(phylopart.threads = 1L)
alpha <- 0.05

count_table <- function(n_plots, n_species, rate = 0.5) {
  repeat {
    x <- matrix(stats::rpois(n_plots * n_species, rate), n_plots, n_species,
                dimnames = list(sprintf("p%d", seq_len(n_plots)), sprintf("t%d", seq_len(n_species))))
    if (all(rowSums(x > 0) >= 2L) && all(colSums(x) > 0)) return(x)
  }
}
presence_table <- function(n_plots, n_species, fill) {
  repeat {
    x <- matrix(stats::rbinom(n_plots * n_species, 1, fill), n_plots, n_species,
                dimnames = list(sprintf("p%d", seq_len(n_plots)), sprintf("t%d", seq_len(n_species))))
    if (all(rowSums(x) >= 2L) && all(colSums(x) > 0)) return(x)
  }
}

quiet <- function(expr) suppressWarnings(suppressMessages(expr))

designs <- list(
  `group_test, 6 plots in 3 + 3` = function() {
    comm <- count_table(6, 15)
    test <- quiet(group_test(comm, ape::rcoal(15), groups = sample(rep(c("a", "b"), 3)), abundance = "counts",
                             reps = reps, alternative = "greater"))
    s <- test$summary
    stats::setNames(s$p_value[s$level != "same group"], paste(s$level, s$index)[s$level != "same group"])
  },
  `group_test, 20 plots in 10 + 10` = function() {
    comm <- count_table(20, 15)
    test <- quiet(group_test(comm, ape::rcoal(15), groups = sample(rep(c("a", "b"), 10)), abundance = "counts",
                             reps = reps, alternative = "greater"))
    s <- test$summary
    stats::setNames(s$p_value[s$level != "same group"], paste(s$level, s$index)[s$level != "same group"])
  },
  `c0, 15 x 40: partition_space (classes = 1) and partition_test` = function() {
    comm <- presence_table(15, 40, 0.12)
    tree <- ape::rcoal(40)
    xy <- matrix(stats::runif(30), 15, 2)
    space <- quiet(partition_space(comm, tree, coords = xy, classes = 1, abundance = "presence", null = "c0",
                                   reps = reps))
    test <- quiet(partition_test(comm, tree, abundance = "presence", null = "c0", reps = reps))
    p <- space$table$p_value
    c(space_Ist = p[space$table$index == "Ist"], space_Pst = p[space$table$index == "Pst"],
      test_Ist = test$summary["Ist", "p_value"], test_Pst = test$summary["Pst", "p_value"],
      space_null_mean_Ist = space$table$null_mean[space$table$index == "Ist"],
      test_null_mean_Ist = test$summary["Ist", "null_mean"])
  },
  `partition_space, locations, 15 x 40, 4 classes` = function() {
    comm <- presence_table(15, 40, 0.12)
    xy <- matrix(stats::runif(30), 15, 2)
    space <- quiet(partition_space(comm, ape::rcoal(40), coords = xy, classes = 4, abundance = "presence",
                                   reps = reps))
    # Does any class leave its pointwise band (raw p <= 0.05), and the
    # whole curve its global envelope (with GET)?
    any_class <- tapply(space$table$p_value <= alpha, space$table$index, any)[names(space$observed$global)]
    c(stats::setNames(space$table$p_value, paste(space$table$index, space$table$class)),
      stats::setNames(ifelse(any_class, 0, 1), paste(names(any_class), "any class")),
      if (!is.null(space$global)) stats::setNames(space$global$p_value, paste(space$global$index, "global")))
  },
  `power: group_test, 20 plots in 10 + 10, groups differ` = function() {
    # The second group holds the first 5 species at a third of their rate.
    comm <- count_table(20, 15)
    shifted <- matrix(stats::rpois(10 * 5, 0.5 / 3), 10, 5)
    comm[11:20, 1:5] <- shifted
    comm <- comm[, colSums(comm) > 0, drop = FALSE]
    if (any(rowSums(comm > 0) < 2L)) return(c(`different groups Ist` = NA, `among groups Ist` = NA))
    test <- quiet(group_test(comm, ape::rcoal(ncol(comm), tip.label = colnames(comm)),
                             groups = rep(c("a", "b"), each = 10), abundance = "counts", reps = reps,
                             alternative = "greater"))
    s <- test$summary
    keep <- s$level != "same group" & s$index %in% c("Ist", "Pst")
    stats::setNames(s$p_value[keep], paste(s$level, s$index)[keep])
  },
  `power: partition_space, locations, 15 x 40, 4 classes, a gradient` = function() {
    # Each species present near an optimum of its own along the first axis.
    xy <- matrix(stats::runif(30), 15, 2)
    optimum <- stats::runif(40)
    chance <- 0.4 * exp(-outer(xy[, 1], optimum, "-")^2 / (2 * 0.3^2))
    repeat {
      comm <- matrix(stats::rbinom(600, 1, chance), 15, 40,
                     dimnames = list(sprintf("p%d", 1:15), sprintf("t%d", 1:40)))
      if (all(rowSums(comm) >= 2L)) break
    }
    comm <- comm[, colSums(comm) > 0, drop = FALSE]
    space <- quiet(partition_space(comm, ape::rcoal(ncol(comm), tip.label = colnames(comm)), coords = xy,
                                   classes = 4, abundance = "presence", reps = reps))
    any_class <- tapply(space$table$p_value <= alpha, space$table$index, any)[c("Ist", "Pst")]
    first <- space$table$class == 1 & space$table$index %in% c("Ist", "Pst")
    c(stats::setNames(space$table$p_value[first], paste(space$table$index[first], "1")),
      stats::setNames(ifelse(any_class, 0, 1), paste(names(any_class), "any class")),
      if (!is.null(space$global)) stats::setNames(space$global$p_value[1:2], paste(space$global$index[1:2], "global")))
  },
  `partition_nodes, tips, 12 plots x 15 species` = function() {
    comm <- count_table(12, 15)
    nodes <- quiet(partition_nodes(comm, ape::rcoal(15), abundance = "counts", reps = reps, threads = 1))
    c(nodes = nodes$p_value)
  })

band <- stats::qbinom(c(0.025, 0.975), n_sets, alpha) / n_sets
lines <- c("## Level of the tests on the null driver: `group_test()`, `partition_space()`, `partition_nodes()`", "",
           sprintf(paste0("Rejection rates at alpha = 0.05 (%d replicates a test) over %d data sets a design where ",
                          "the null hypothesis holds (designs at the top of bench/driver_level.R); %d processes, ",
                          "load average %s. 95 %% binomial band of a rate: [%.3f, %.3f]."),
                   reps, n_sets, cores, sub(".*load average: ", "", system("uptime", intern = TRUE)), band[1], band[2]),
           "", "| design | test | rate | tests |", "|---|---|---|---|")
RNGkind("L'Ecuyer-CMRG")
for (name in names(designs)) {
  set.seed(20270103)
  runs <- parallel::mclapply(seq_len(n_sets), function(i) designs[[name]](), mc.cores = cores, mc.set.seed = TRUE)
  failed <- vapply(runs, inherits, logical(1), "try-error")
  if (any(failed)) stop(name, ": ", conditionMessage(attr(runs[[which(failed)[1]]], "condition")))
  if (grepl("nodes", name)) {
    p <- unlist(runs)
    rows <- data.frame(test = "every node", rate = mean(p <= alpha, na.rm = TRUE), tests = sum(!is.na(p)))
  } else {
    values <- do.call(rbind, runs)
    means <- grep("null_mean", colnames(values))
    if (length(means)) {
      message(sprintf("%s, mean null Ist: %s", name, paste(sprintf("%s %.4f", colnames(values)[means],
                                                                   colMeans(values[, means, drop = FALSE])), collapse = "; ")))
      values <- values[, -means, drop = FALSE]
    }
    rows <- data.frame(test = colnames(values), rate = colMeans(values <= alpha, na.rm = TRUE),
                       tests = colSums(!is.na(values)))
  }
  lines <- c(lines, sprintf("| %s | %s | %.3f | %d |", name, rows$test, rows$rate, rows$tests))
}
writeLines(lines)
if (nzchar(out)) writeLines(lines, out)
