# Plots in groups: the indices over the pairs of the same group, of different
# groups and among the groups pooled, and their permutation test.

# Four plots of two species each, equally abundant, on distances x-y 1,
# x-z = y-z 2: plots a and d are alike, b and c share z. Every term is a
# small fraction worked out by hand in the comments of the test below.
four_plots <- function() {
  comm <- rbind(a = c(x = 1, y = 1, z = 0), b = c(x = 1, y = 0, z = 1),
                c = c(x = 0, y = 1, z = 1), d = c(x = 1, y = 1, z = 0))
  d <- matrix(c(0, 1, 2, 1, 0, 2, 2, 2, 0), 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  list(comm = comm, d = d, groups = c("A", "B", "B", "A"))
}

test_that("group indices are the ratios of sums over their pairs, as fractions worked by hand", {
  s <- four_plots()
  res <- partition_diversity(s$comm, s$d, groups = s$groups)
  expect_s3_class(res, c("phylopart_grouped", "phylopart"), exact = TRUE)
  g <- res$groups
  # Same group: pairs (a, d) and (b, c); different groups: the other four.
  # Pooled: A = (1/2, 1/2, 0), B = (1/4, 1/4, 1/2); presences {x, y}, {x, y, z}.
  expected <- rbind(`same group` = c(Ist = 1 / 5, Pst = 1 / 7, Bst = -1 / 8, PIst = -1 / 8),
                    `different groups` = c(1 / 3, 2 / 5, 1 / 10, 1 / 10),
                    `among groups` = c(1 / 4, 7 / 20, 4 / 25, 1 / 9))
  expect_identical(g$indices$level, rownames(expected))
  expect_equal(unname(as.matrix(g$indices[colnames(expected)])), unname(expected), tolerance = 1e-14)
  expect_identical(unname(as.matrix(g$n_pairs[-1])), rbind(rep(2, 4), rep(4, 4), rep(1, 4)))
  expect_identical(g$by_group$group, c("A", "B"))
  expect_identical(g$by_group$plots, c(2L, 2L))
  expect_equal(unname(as.matrix(g$by_group[c("Ist", "Pst", "Bst", "PIst")])),
               rbind(c(0, 0, 0, 0), c(1 / 3, 1 / 5, -1 / 5, -1 / 5)), tolerance = 1e-14)
  expect_equal(unname(res$global), c(5 / 17, 1 / 3, 1 / 28, 1 / 28), tolerance = 1e-14)
  expect_equal(g$plots$weight, rep(1 / 2, 4))
  expect_identical(as.character(g$plots$group), s$groups)
  expect_s3_class(g$pooled, "phylopart")
  expect_equal(g$pooled$within$M, c(1 / 2, 9 / 8), tolerance = 1e-14)
  # Under presence a group pools to the species present in any of its plots.
  presence <- partition_diversity(s$comm, s$d, abundance = "presence", groups = s$groups)
  expect_identical(presence$groups$pooled$within$richness, c(2, 3))
  expect_equal(presence$groups$indices$PIst[3], 1 / 9, tolerance = 1e-14)
  expect_true(all(is.na(presence$groups$plots$weight)))
})

test_that("one group gives the global indices; each group's own pairs give the partition of its plots", {
  data("meadow", package = "phylopart")
  comm <- meadow$comm
  res <- partition_diversity(comm, meadow$tree, abundance = "counts", groups = rep("all", nrow(comm)))
  expect_equal(unlist(res$groups$indices[1, -1]), res$global, tolerance = 1e-13)
  expect_identical(unlist(res$groups$n_pairs[1, -1]), res$n_pairs)
  expect_true(all(is.nan(unlist(res$groups$indices[2, -1]))))
  expect_true(all(is.na(unlist(res$groups$indices[3, -1]))))
  expect_null(res$groups$pooled)

  set.seed(4)
  groups <- sample(c("dry", "mid", "wet"), nrow(comm), replace = TRUE)
  res <- partition_diversity(comm, meadow$tree, abundance = "counts", groups = groups)
  for (g in c("dry", "mid", "wet")) {
    alone <- partition_diversity(comm[groups == g, ], meadow$tree, abundance = "counts")
    expect_equal(unlist(res$groups$by_group[res$groups$by_group$group == g, names(alone$global)]),
                 alone$global, tolerance = 1e-13, info = g)
  }
  pooled <- partition_diversity(rowsum(comm, groups), meadow$tree, abundance = "counts")
  expect_equal(unlist(res$groups$indices[3, -1]), pooled$global, tolerance = 1e-13)
  # Named groups are matched by plot name.
  named <- stats::setNames(rev(groups), rev(rownames(comm)))
  again <- partition_diversity(comm, meadow$tree, abundance = "counts", groups = named)
  expect_identical(again$groups$indices, res$groups$indices)
})

test_that("Pst of groups agrees with ade4's apportionment of quadratic entropy", {
  skip_if_not_installed("ade4")
  skip_if_not_installed("ape")
  set.seed(3)
  tree <- ape::rcoal(7, tip.label = letters[1:7])
  # ade4 matches species by position, not by name.
  d <- ape::cophenetic.phylo(tree)[letters[1:7], letters[1:7]]
  # ade4 reads its distances as sqrt(2 d) and weighs each plot by its total.
  apqe <- function(table, groups) {
    out <- ade4::apqe(as.data.frame(t(table)), stats::as.dist(sqrt(2 * d)), data.frame(g = factor(groups)))
    stats::setNames(out$results$diversity, c("between", "within_groups", "within", "total"))
  }
  counts <- matrix(rpois(6 * 7, 3) + 1, 6, dimnames = list(paste0("p", 1:6), letters[1:7]))
  p <- counts / rowSums(counts)
  groups <- c("A", "A", "B", "B", "C", "C")
  res <- partition_diversity(p, d, groups = groups)
  a <- apqe(p, groups)
  n <- 6; G <- 3; n_g <- 2
  total <- a[["total"]]; within <- a[["within"]]; between <- a[["between"]]
  expect_equal(unname(res$global["Pst"]), (total - within) / (total - within / n), tolerance = 1e-12)
  expect_equal(res$groups$indices$Pst[3], between / (total - (total - between) / G), tolerance = 1e-12)
  # The numerators of the same-group and different-groups Pst.
  pairs <- as.data.frame(res)
  m <- as.vector(res$between$M)
  w <- (res$within$M[match(pairs$plot1, res$within$plot)] + res$within$M[match(pairs$plot2, res$within$plot)]) / 2
  same <- groups[match(pairs$plot1, rownames(p))] == groups[match(pairs$plot2, rownames(p))]
  expect_equal(res$groups$indices$Pst[1] * sum(m[same]), n * n_g / 2 * a[["within_groups"]], tolerance = 1e-12)
  expect_equal(res$groups$indices$Pst[2] * sum(m[!same]),
               n^2 * (total - within) / 2 - n * n_g / 2 * a[["within_groups"]], tolerance = 1e-12)
  expect_equal(sum(m[same] - w[same]), res$groups$indices$Pst[1] * sum(m[same]), tolerance = 1e-12)

  # Plots of unequal totals in groups of equal totals: the pooled groups
  # weigh their plots by their totals, as apqe does.
  counts <- rbind(p1 = c(3, 0, 2, 1, 0, 0, 0), p2 = c(0, 1, 0, 0, 1, 0, 0),
                  p3 = c(1, 1, 0, 0, 0, 1, 1), p4 = c(0, 0, 1, 1, 1, 0, 1))
  colnames(counts) <- letters[1:7]
  groups <- c("A", "A", "B", "B")
  res <- partition_diversity(counts, d, groups = groups)
  a <- apqe(counts, groups)
  expect_equal(res$groups$indices$Pst[3], a[["between"]] / (a[["total"]] - (a[["total"]] - a[["between"]]) / 2),
               tolerance = 1e-12)
  expect_equal(res$groups$plots$weight, c(6, 2, 4, 4) / 8)
})

test_that("bad groups are refused with the argument named", {
  s <- four_plots()
  cases <- list(
    list(groups = c("A", "B"), error = "one value per plot \\(4\\), not 2"),
    list(groups = c("A", NA, "B", "A"), error = "missing values \\(NA\\) for plots \"b\""),
    list(groups = list("A", "B", "B", "A"), error = "must be a factor"),
    list(groups = matrix("A", 4, 1), error = "must be a factor"),
    list(groups = data.frame(a = 1:4, b = 1:4), error = "data frame of one column")
  )
  for (case in cases) {
    expect_error(partition_diversity(s$comm, s$d, groups = case$groups), paste0("^`groups` .*", case$error),
                 info = case$error)
  }
  expect_error(partition_diversity(s$comm, s$d, engine = "mirtana", groups = s$groups),
               "^`groups` needs the within-plot and between-plots terms of the double engine")
  # A group of its own for every plot leaves no pair within a group; one
  # pair is enough. The tests of groups by permutation and by a null model
  # of the species refuse alike.
  tests <- list(group_test = function(groups) group_test(s$comm, s$d, groups = groups, reps = 3),
                partition_test = function(groups) partition_test(s$comm, s$d, groups = groups, reps = 3))
  for (name in names(tests)) {
    expect_error(tests[[name]](rep("A", 4)), "^`groups` must hold at least two groups", info = name)
    expect_error(tests[[name]](c("A", "B", "C", "D")), "^`groups` must put two plots or more in one group at least",
                 class = "phylopart_error_input", info = name)
    expect_no_error(suppressMessages(tests[[name]](c("A", "A", "B", "C"))))
  }
  expect_error(group_test(s$comm, s$d), "^`groups` is missing")
  expect_error(group_test(s$comm, s$d, groups = s$groups, reps = 0), "^`reps` must be a positive whole number")
  # A one-column data frame and a factor with unused levels are taken.
  res <- partition_diversity(s$comm, s$d, groups = data.frame(g = factor(s$groups, levels = c("A", "B", "C"))))
  expect_identical(res$groups$by_group$group, c("A", "B"))
})

test_that("the permutation test draws only the indices of plots relabelled among the groups", {
  s <- four_plots()
  set.seed(1)
  test <- group_test(s$comm, s$d, groups = s$groups, reps = 60)
  expect_s3_class(test, "phylopart_group_test")
  # Six arrangements of two groups of two, fewer than `reps`: each taken once.
  expect_true(test$exact)
  expect_identical(dim(test$null_values), c(6L, 12L))
  # Two groups of two plots: three ways to split them.
  splits <- list(c("A", "B", "B", "A"), c("A", "A", "B", "B"), c("A", "B", "A", "B"))
  possible <- t(vapply(splits, function(g) {
    x <- partition_diversity(s$comm, s$d, groups = g)$groups$indices
    as.vector(as.matrix(x[names(x) != "level"]))
  }, numeric(12)))
  # Each split twice, its groups' labels swapped.
  rows <- function(m) sort(apply(signif(unname(m), 9), 1, paste, collapse = " "))
  expect_identical(rows(test$null_values), rows(possible[rep(1:3, each = 2), ]))
  expect_identical(test$summary$observed, as.vector(t(as.matrix(test$observed$groups$indices[-1]))))
  # The values of one run of the engine, as a replicate of a species null model gives them.
  prepared <- phylopart:::new_survey(s$comm, s$d, "abundance", NULL)
  values <- phylopart:::group_values(phylopart:::run_partition(prepared, pairs = TRUE), prepared,
                                     test$observed$groups$plots$group)
  expect_identical(unname(values), as.vector(as.matrix(test$observed$groups$indices[-1])))
  expect_identical(names(values), colnames(test$null_values))
  set.seed(1)
  expect_identical(group_test(s$comm, s$d, groups = s$groups, reps = 60)$null_values, test$null_values)
})

test_that("every method of the group results gives its table, text and picture", {
  s <- four_plots()
  res <- partition_diversity(s$comm, s$d, groups = s$groups)
  out <- capture.output(print(res))
  expect_true(any(out == "Differentiation of 4 plots in 2 groups (A 2, B 2)"))
  expect_true(any(grepl("^among groups ", out)))
  expect_true(any(out == "(pairs of plots: 2 of the same group, 4 of different groups; pairs of groups: 1)"))
  expect_identical(capture.output(print(res$groups)), out[seq(match("Differentiation of 4 plots in 2 groups (A 2, B 2)", out), length(out))])
  wide <- as.data.frame(res$groups)
  expect_identical(names(wide), c("level", "Ist", "Pst", "Bst", "PIst", "n_pairs_Ist", "n_pairs_Pst",
                                  "n_pairs_Bst", "n_pairs_PIst"))
  expect_identical(nrow(wide), 3L)
  set.seed(2)
  test <- group_test(s$comm, s$d, groups = s$groups, reps = 19, alternative = "greater")
  out <- capture.output(print(test))
  expect_identical(out[1], "Permutation test of 4 plots among 2 groups (A 2, B 2), values read as abundance")
  expect_identical(out[2], "All 6 arrangements of the plots among the groups, each once (exact p-values), alternative: greater")
  table <- as.data.frame(test)
  expect_identical(names(table), c("level", "index", "observed", "null_mean", "null_sd", "ses", "p_value", "n_null",
                                   "p_adjusted"))
  expect_identical(table$level, rep(c("same group", "different groups", "among groups"), each = 4))
  expect_identical(table$n_null, rep(6L, 12))
  expect_identical(draw_to_file(plot(test)), test)
  # The plot's title says what its null values are, as print() does.
  titles <- new.env()
  titles$text <- character(0)
  suppressMessages(trace("mtext", tracer = bquote(assign("text", c(.(titles)$text, text), envir = .(titles))),
                         where = asNamespace("graphics"), print = FALSE))
  on.exit(suppressMessages(untrace("mtext", where = asNamespace("graphics"))), add = TRUE)
  draw_to_file(plot(test))
  drawn <- group_test(s$comm, s$d, groups = s$groups, reps = 5, alternative = "greater")
  expect_false(drawn$exact)
  draw_to_file(plot(drawn))
  suppressMessages(untrace("mtext", where = asNamespace("graphics")))
  expect_identical(grep("red line", titles$text, value = TRUE),
                   c("All 6 arrangements of the plots among the groups, each once (exact p-values); red line: observed value",
                     "5 permutations of the plots among the groups; red line: observed value"))
  # Distances that are all 1 leave Bst and PIst 0 in every arrangement:
  # their panels say they are not tested.
  star <- 1 - diag(ncol(s$comm))
  dimnames(star) <- list(colnames(s$comm), colnames(s$comm))
  flat <- group_test(s$comm, star, groups = s$groups, reps = 19)
  seen <- new.env()
  seen$untested <- character(0)
  suppressMessages(trace("empty_null_panel", tracer = bquote(assign("untested", c(.(seen)$untested, main), envir = .(seen))),
                         where = asNamespace("phylopart"), print = FALSE))
  on.exit(suppressMessages(untrace("empty_null_panel", where = asNamespace("phylopart"))), add = TRUE)
  expect_no_warning(draw_to_file(plot(flat)))
  expect_identical(seen$untested, rep(c("Bst", "PIst"), 3))
  skip_if_not_installed("generics")
  long <- generics::tidy(res$groups)
  expect_identical(names(long), c("level", "index", "estimate", "n_pairs"))
  expect_identical(long$estimate[long$level == "among groups"], unlist(res$groups$indices[3, -1], use.names = FALSE))
  tidied <- generics::tidy(test)
  expect_identical(names(tidied), c("level", "index", "estimate", "null_mean", "null_sd", "statistic", "p.value",
                                    "n_null", "method", "alternative"))
  expect_identical(tidied$p.value, table$p_value)
})

test_that("partition_test() tests the group indices under the species null models", {
  data("meadow", package = "phylopart")
  s <- list(comm = meadow$comm, tree = meadow$tree, groups = ifelse(meadow$moisture > 0.5, "wet", "dry"))
  set.seed(51)
  res <- partition_test(s$comm, s$tree, abundance = "counts", reps = 20, groups = s$groups, threads = 1)
  observed <- partition_diversity(s$comm, s$tree, abundance = "counts", groups = s$groups)$groups$indices
  expect_named(res$groups, c("level", "index", "observed", "null_mean", "null_sd", "ses", "p_value",
                             "n_null", "p_adjusted"))
  expect_equal(res$groups$observed[res$groups$level == "same group" & res$groups$index == "Pst"],
               observed$Pst[1], tolerance = 1e-14)
  expect_identical(res$groups$p_adjusted, stats::p.adjust(res$groups$p_value, "holm"))
  # Each replicate's group indices are those of its shuffled species.
  set.seed(51)
  prepared <- phylopart:::new_survey(s$comm, s$tree, "counts", NULL, threads = 1)
  model <- phylopart:::null_model("tips", prepared, "comm", NULL, NULL)
  groups <- phylopart:::check_groups(s$groups, prepared$plots)
  by_hand <- t(vapply(drawn_in_blocks(model, 20), function(draw) {
    shuffled <- model$apply(prepared, draw)
    phylopart:::group_values(phylopart:::run_partition(shuffled, pairs = TRUE), shuffled, groups)
  }, numeric(12)))
  pst_same <- res$groups$level == "same group" & res$groups$index == "Pst"
  expect_equal(res$groups$null_mean[pst_same], mean(by_hand[, "Pst_same"]), tolerance = 1e-12)
  # The global test is that of a test without groups.
  set.seed(51)
  expect_identical(res$null_values, partition_test(s$comm, s$tree, abundance = "counts", reps = 20,
                                                   threads = 1)$null_values)
  expect_error(partition_test(s$comm, s$tree, reps = 3, groups = rep("a", nrow(s$comm))),
               "`groups` must hold at least two groups")
})

test_that("too few replicates for the twelve group tests are said", {
  data("meadow", package = "phylopart")
  set.seed(52)
  expect_message(partition_test(meadow$comm, meadow$tree, abundance = "counts", reps = 19, threads = 1,
                                groups = ifelse(meadow$moisture > 0.5, "wet", "dry")),
                 "tests of the group indices, no adjusted p-value", class = "phylopart_too_few_reps")
})

test_that("partition_test() takes each arrangement of a few species once for the group tests, and says what it cannot reach", {
  # Four species, 24 arrangements on the tips, each listed here by hand.
  comm <- rbind(p1 = c(a = 4, b = 1, c = 0, d = 2), p2 = c(a = 3, b = 2, c = 1, d = 0),
                p3 = c(a = 0, b = 1, c = 5, d = 2), p4 = c(a = 1, b = 0, c = 4, d = 3),
                p5 = c(a = 2, b = 2, c = 2, d = 1), p6 = c(a = 0, b = 3, c = 1, d = 4))
  d <- matrix(c(0, 1, 4, 6, 1, 0, 5, 7, 4, 5, 0, 2, 6, 7, 2, 0), 4, dimnames = list(letters[1:4], letters[1:4]))
  g <- c("u", "u", "v", "v", "u", "v")
  orders <- expand.grid(1:4, 1:4, 1:4, 1:4)
  orders <- orders[apply(orders, 1, function(o) length(unique(o)) == 4L), ]
  expect_identical(nrow(orders), 24L)
  by_hand <- t(apply(orders, 1, function(o) {
    shuffled <- d[o, o]
    dimnames(shuffled) <- dimnames(d)
    x <- partition_diversity(comm, shuffled, groups = g)$groups$indices
    as.vector(t(as.matrix(x[names(x) != "level"])))
  }))
  observed <- partition_diversity(comm, d, groups = g)$groups$indices
  observed <- as.vector(t(as.matrix(observed[names(observed) != "level"])))
  tie <- 1e-6 * pmax(1, abs(observed))
  for (alternative in c("greater", "less")) {
    set.seed(8)
    res <- partition_test(comm, d, groups = g, reps = 99, alternative = alternative, p_adjust = "none")
    expect_true(res$exact)
    expect_identical(nrow(res$null_values), 24L)
    extreme <- if (alternative == "greater") t(by_hand) >= observed - tie else t(by_hand) <= observed + tie
    tested <- !is.na(res$groups$p_value)
    # Ist under tips is the same in every arrangement, as is here PIst
    # among the groups: not tested.
    expect_identical(!tested, apply(by_hand, 2, function(v) diff(range(v)) < 1e-12))
    expect_true(all(res$groups$index[!tested] %in% c("Ist", "PIst")))
    expect_equal(res$groups$p_value[tested], rowMeans(extreme)[tested], tolerance = 1e-15, info = alternative)
    expect_identical(res$groups$n_null, rep(24L, 12))
    expect_equal(res$groups$p_adjusted, res$groups$p_value)
    # The same whatever the seed and the number asked.
    set.seed(9)
    expect_identical(partition_test(comm, d, groups = g, reps = 24, alternative = alternative,
                                    p_adjust = "none")$groups, res$groups)
  }
  # The smallest two-sided p-value of 24 arrangements is 2/24 = 0.083, so
  # nothing can reject at 0.05; one-sided it is 1/24, which can.
  expect_message(partition_test(comm, d, groups = g, reps = 99), class = "phylopart_too_few_reps",
                 "no p-value can reach 0.05: the smallest any data could give here is 0.0833")
  expect_no_message(partition_test(comm, d, groups = g, reps = 99, alternative = "greater", p_adjust = "none"),
                    class = "phylopart_too_few_reps")
  # With fewer replicates than arrangements they are drawn.
  expect_false(partition_test(comm, d, groups = g, reps = 23, p_adjust = "none")$exact)
})

test_that("the group test permutes, takes each arrangement once where they are few, and says what it cannot reach", {
  set.seed(11)
  comm <- matrix(rpois(8 * 5, 2) + 0, 8, 5, dimnames = list(sprintf("p%d", 1:8), letters[1:5]))
  comm[, 1] <- comm[, 1] + 1
  d <- as.matrix(stats::dist(seq_len(5)))
  dimnames(d) <- list(letters[1:5], letters[1:5])
  groups <- rep(c("u", "v"), 4)
  # 70 arrangements of 4 + 4 plots, more than `reps`: random permutations,
  # whose values vary and are among those of the arrangements.
  random <- group_test(comm, d, groups = groups, reps = 60, alternative = "greater")
  expect_false(random$exact)
  expect_gt(length(unique(signif(random$null_values[, "Pst_different"], 9))), 10L)
  # 6 plots in 3 + 3: all 20 arrangements once, exact p-values as worked by
  # hand; each split comes twice (its labels swapped), so none is below 0.1.
  six <- comm[1:6, ]
  g <- c("u", "u", "u", "v", "v", "v")
  expect_message(test <- group_test(six, d, groups = g, reps = 99, alternative = "greater"),
                 "the smallest any data could give here is 0.1", class = "phylopart_too_few_reps")
  expect_true(test$exact)
  members <- utils::combn(6, 3)
  by_hand <- apply(members, 2, function(m) {
    labels <- ifelse(seq_len(6) %in% m, "u", "v")
    partition_diversity(six, d, groups = labels)$groups$indices[2, c("Ist", "Pst")]
  })
  by_hand <- do.call(rbind, by_hand)
  observed <- partition_diversity(six, d, groups = g)$groups$indices[2, c("Ist", "Pst")]
  row <- test$summary$level == "different groups"
  for (index in c("Ist", "Pst")) {
    exact <- mean(by_hand[[index]] >= observed[[index]] - 1e-6 * max(1, abs(observed[[index]])))
    expect_equal(test$summary$p_value[row & test$summary$index == index], exact, tolerance = 1e-15)
  }
  expect_identical(test$summary$n_null, rep(20L, 12))
  # The same exact result whatever the seed and the number asked.
  set.seed(5)
  again <- suppressMessages(group_test(six, d, groups = g, reps = 500, alternative = "greater"))
  expect_identical(again$summary, test$summary)
  # 4 plots in 2 + 2: no p-value can reach 0.05.
  expect_message(group_test(comm[1:4, ], d, groups = c("u", "u", "v", "v"), reps = 999),
                 class = "phylopart_too_few_reps")
  # 7 plots in 3 + 4: 35 arrangements, a raw p-value of 1/35 can reach
  # 0.05, but not once adjusted over the twelve tests; 12 plots in 6 + 6
  # (924 arrangements) can.
  seven <- comm[1:7, ]
  g7 <- c("u", "u", "u", "v", "v", "v", "v")
  expect_message(group_test(seven, d, groups = g7, reps = 99, alternative = "greater"),
                 paste0("The 35 distinct randomizations were each taken once \\(exact p-values\\), and with the ",
                        "1[0-2] tests of the group indices, no adjusted p-value can reach 0.05: a lone departure's ",
                        "p-value, at best 0.0286, is adjusted \\(\"holm\"\\) to 0.[23]"),
                 class = "phylopart_too_few_reps")
  expect_message(group_test(seven, d, groups = g7, reps = 99, alternative = "greater", p_adjust = "BH"),
                 "only where many tests depart together", class = "phylopart_too_few_reps")
  expect_no_message(group_test(seven, d, groups = g7, reps = 99, alternative = "greater", p_adjust = "none"),
                    class = "phylopart_too_few_reps")
  twelve <- rbind(comm, comm[1:4, ] + 1)
  rownames(twelve) <- sprintf("p%d", 1:12)
  expect_no_message(test <- group_test(twelve, d, groups = rep(c("u", "v"), 6), reps = 999, alternative = "greater"),
                    class = "phylopart_too_few_reps")
  expect_true(test$exact)
  expect_identical(nrow(test$null_values), 924L)
  # Strata: 3 + 3 plots, each with its own labels, 3 x 3 arrangements.
  strata <- suppressMessages(group_test(six, d, groups = c("u", "u", "v", "u", "v", "v"),
                                        strata = c(1, 1, 1, 2, 2, 2), reps = 99, p_adjust = "none"))
  expect_true(strata$exact)
  expect_identical(nrow(strata$null_values), 9L)
  expect_identical(strata$summary$p_adjusted, strata$summary$p_value)
})

test_that("group pair counts leave out the pairs the engine leaves out", {
  # Plots a and b hold one and the same single species: their pair is 0 / 0.
  comm <- rbind(a = c(x = 2, y = 0, z = 0), b = c(x = 3, y = 0, z = 0),
                c = c(x = 1, y = 2, z = 0), d = c(x = 0, y = 1, z = 3))
  d <- matrix(c(0, 1, 2, 1, 0, 2, 2, 2, 0), 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  expect_warning(res <- partition_diversity(comm, d, groups = rep("all", 4)), "(0/0)", fixed = TRUE)
  counts <- unlist(res$groups$n_pairs[1, names(res$n_pairs)])
  expect_identical(unname(counts), unname(as.double(res$n_pairs)))
  expect_identical(res$n_pairs[["Ist"]], 5)
  expect_equal(unlist(res$groups$indices[1, names(res$global)]), res$global, tolerance = 1e-14)
})
