test_that("several trees give the global indices on each and their spread", {
  skip_if_not_installed("ape")
  set.seed(21)
  trees <- ape::rmtree(4, 8, tip.label = sprintf("s%d", 1:8))
  names(trees) <- sprintf("draw%d", 1:4)
  comm <- matrix(rpois(5 * 8, 2) + 1, 5, 8, dimnames = list(sprintf("p%d", 1:5), sprintf("s%d", 1:8)))
  res <- partition_diversity(comm, trees, abundance = "counts", threads = 2)
  expect_s3_class(res, "phylopart_trees")
  expect_identical(res$global$tree, names(trees))
  for (i in seq_along(trees)) {
    one <- partition_diversity(comm, trees[[i]], abundance = "counts")$global
    expect_identical(unlist(res$global[i, names(one)]), one)
  }
  expect_identical(res$summary$index, c("Ist", "Pst", "Bst", "PIst"))
  expect_equal(res$summary$mean, unname(colMeans(res$global[, -1])))
  expect_equal(res$summary$sd[2], sd(res$global$Pst))
  expect_equal(res$summary$sd[1], 0)  # Ist does not see the tree
  expect_output(print(res), "on 4 trees")
  # Unnamed trees are numbered; a list entry that is not a tree is refused.
  unnamed <- trees[1:2]
  names(unnamed) <- NULL
  expect_identical(partition_diversity(comm, unnamed)$global$tree, c("1", "2"))
  broken <- unclass(trees)
  broken[[3]] <- "x"
  class(broken) <- "multiPhylo"
  expect_error(partition_diversity(comm, broken), "`dist` holds an object that is not a tree: tree draw3",
               fixed = TRUE)
})

test_that("a tree far larger than the table is pruned before distances are computed", {
  skip_if_not_installed("ape")
  set.seed(22)
  big <- ape::rtree(50000)
  comm <- matrix(c(3, 1, 0, 2, 2, 5), 2, dimnames = list(c("a", "b"), big$tip.label[c(7, 40000, 49999)]))
  res <- partition_diversity(comm, big)
  small <- ape::keep.tip(big, colnames(comm))
  expect_equal(res$global, partition_diversity(comm, small)$global, tolerance = 1e-14)
})

test_that("a test over several trees applies each randomization to every tree", {
  skip_if_not_installed("ape")
  set.seed(23)
  trees <- ape::rmtree(3, 8, tip.label = sprintf("s%d", 1:8))
  comm <- matrix(rpois(5 * 8, 1.5) * rbinom(40, 1, 0.7), 5, 8,
                 dimnames = list(sprintf("p%d", 1:5), sprintf("s%d", 1:8)))
  comm[, 1:2] <- comm[, 1:2] + 2
  set.seed(24)
  res <- partition_test(comm, trees, reps = 30, threads = 1)
  on_each <- partition_diversity(comm, trees)$global
  expect_equal(res$observed$global, colMeans(on_each[, -1]), tolerance = 1e-15)
  expect_identical(res$trees, on_each)
  expect_true(any(grepl("means over 3 trees", capture.output(print(res)))))
  # Each replicate is one shuffle of the species, the same on every tree,
  # and its values the mean over the trees.
  set.seed(24)
  prepared <- lapply(trees, function(tree) phylopart:::new_survey(comm, tree, "abundance", NULL))
  shuffles <- drawn_in_blocks(phylopart:::null_model("tips", prepared[[1]], "comm", NULL, NULL), 30)
  by_hand <- t(vapply(shuffles, function(shuffle) {
    Reduce(`+`, lapply(prepared, function(p) {
      phylopart:::run_partition(phylopart:::survey_with_index(p, p$index[shuffle]))$global
    })) / 3
  }, numeric(4)))
  expect_equal(unname(res$null_values), unname(by_hand), tolerance = 1e-14)
  expect_error(partition_test(comm, trees, pool = "tree", reps = 3),
               "`pool` = \"tree\" takes a single tree", fixed = TRUE)
  # A null table is the same for every tree too.
  skip_if_not_installed("vegan")
  reversed <- vegan::commsim("reversed", isSeq = FALSE, binary = FALSE, mode = "double",
                             fun = function(x, n, nr, nc, ...) array(x[nr:1, nc:1], c(nr, nc, n)))
  fixed <- partition_test(comm, trees, null = reversed, reps = 2, threads = 1)
  table <- comm
  table[] <- comm[5:1, 8:1]
  expected <- colMeans(partition_diversity(table, trees)$global[, -1])
  expect_equal(fixed$null_values[1, ], expected, tolerance = 1e-14)
})

test_that("the group tests over several trees compare the trees' mean group indices, observed and null", {
  skip_if_not_installed("ape")
  set.seed(23)
  trees <- ape::rmtree(3, 8, tip.label = sprintf("s%d", 1:8))
  comm <- matrix(rpois(6 * 8, 1.5) * rbinom(48, 1, 0.7), 6, 8,
                 dimnames = list(sprintf("p%d", 1:6), sprintf("s%d", 1:8)))
  comm[, 1:2] <- comm[, 1:2] + 2
  g <- c("u", "u", "v", "v", "u", "v")
  set.seed(24)
  res <- suppressMessages(partition_test(comm, trees, groups = g, reps = 30, threads = 1))
  # The mean of each tree's group indices, not the indices of the mean terms.
  each <- lapply(trees, function(tree) partition_diversity(comm, tree, groups = g)$groups)
  mean_of <- function(part) Reduce(`+`, lapply(each, function(x) as.matrix(x[[part]][names(x$indices)[-1]]))) / 3
  expect_equal(as.matrix(res$observed$groups$indices[-1]), mean_of("indices"), tolerance = 1e-14)
  expect_equal(as.matrix(res$observed$groups$by_group[c("Ist", "Pst", "Bst", "PIst")]), mean_of("by_group"),
               tolerance = 1e-14)
  expect_null(res$observed$groups$pooled)
  observed <- as.vector(t(mean_of("indices")))
  expect_equal(res$groups$observed, observed, tolerance = 1e-14)
  # Each replicate's group indices are the mean over the trees of one shuffle.
  set.seed(24)
  prepared <- lapply(trees, function(tree) phylopart:::new_survey(comm, tree, "abundance", NULL))
  shuffles <- drawn_in_blocks(phylopart:::null_model("tips", prepared[[1]], "comm", NULL, NULL), 30)
  by_hand <- t(vapply(shuffles, function(shuffle) {
    Reduce(`+`, lapply(prepared, function(p) {
      shuffled <- phylopart:::survey_with_index(p, p$index[shuffle])
      phylopart:::group_values(phylopart:::run_partition(shuffled, pairs = TRUE, between = TRUE), shuffled,
                               factor(g))
    })) / 3
  }, numeric(12)))
  # Rows of the table level after level; columns of by_hand index after index.
  by_row <- by_hand[, as.vector(t(matrix(seq_len(12), 3, 4)))]
  tested <- !is.na(res$groups$p_value)
  expect_true(any(tested))
  expect_equal(res$groups$null_mean[tested], unname(colMeans(by_row))[tested], tolerance = 1e-12)
})

test_that("trees with different tips are analysed on the species they all hold, under every null model", {
  skip_if_not_installed("ape")
  skip_if_not_installed("vegan")
  set.seed(25)
  tips <- sprintf("s%d", 1:10)
  trees <- ape::rmtree(3, 10, tip.label = tips)
  trees[[2]] <- ape::drop.tip(trees[[2]], "s9")
  trees[[3]] <- ape::drop.tip(trees[[3]], c("s10", "s3"))
  comm <- matrix(rpois(6 * 10, 2) + 1, 6, 10, dimnames = list(sprintf("p%d", 1:6), tips))
  common <- setdiff(tips, c("s3", "s9", "s10"))
  expect_warning(res <- partition_diversity(comm, trees, missing = "drop"),
                 "tree 2 lacks \"s9\"; tree 3 lacks \"s3\", \"s10\"", class = "phylopart_species_dropped")
  expect_identical(res$global[, -1], partition_diversity(comm[, common], trees, missing = "drop")$global[, -1])
  expect_error(partition_diversity(comm, trees), "lacks 1 species of `comm`: \"s9\"", fixed = TRUE)
  for (null in c("tips", "plots", "r2dtable", "r0")) {
    abundance <- if (null == "r0") "presence" else "counts"
    set.seed(26)
    tested <- suppressWarnings(partition_test(comm, trees, abundance = abundance, null = null, reps = 5,
                                              missing = "drop", threads = 1))
    set.seed(26)
    same <- partition_test(comm[, common], trees, abundance = abundance, null = null, reps = 5,
                           missing = "drop", threads = 1)
    expect_identical(tested$null_values, same$null_values, info = null)
    expect_identical(tested$summary$n_null, rep(5, 4), info = null)
  }
})

test_that("several trees' results become tables, summaries and a picture", {
  skip_if_not_installed("ape")
  set.seed(27)
  trees <- ape::rmtree(3, 8, tip.label = sprintf("s%d", 1:8))
  comm <- matrix(rpois(5 * 8, 2) + 1, 5, 8, dimnames = list(sprintf("p%d", 1:5), sprintf("s%d", 1:8)))
  res <- partition_diversity(comm, trees)
  expect_identical(as.data.frame(res), res$global)
  summary <- summary(res)
  expect_s3_class(summary, "summary.phylopart_trees")
  expect_identical(summary$table, res$summary)
  expect_output(print(summary), "Global indices over 3 trees")
  if (requireNamespace("generics", quietly = TRUE)) {
    long <- generics::tidy(res)
    expect_identical(names(long), c("tree", "index", "estimate"))
    expect_identical(nrow(long), 12L)
    expect_identical(long$estimate[long$index == "Pst"], res$global$Pst)
  }
  expect_identical(draw_to_file(plot(res)), res)
  expect_identical(draw_to_file(plot(res, index = c("Pst", "Bst"), main = "Two")), res)
  expect_error(plot(res, index = "Xst"), "`index` must be one of")
})

test_that("the analyses on several trees give each tree's result as a call on that tree alone", {
  skip_if_not_installed("ape")
  set.seed(25)
  trees <- ape::rmtree(2, 8, tip.label = sprintf("s%d", 1:8))
  names(trees) <- c("first", "second")
  comm <- matrix(rpois(6 * 8, 2) + rbinom(48, 1, 0.5), 6, 8,
                 dimnames = list(sprintf("p%d", 1:6), sprintf("s%d", 1:8)))
  groups <- rep(c("a", "b"), each = 3)
  coords <- cbind(x = 1:6, y = c(0, 1, 0, 1, 0, 1))
  # The part of each result that the call gives, its call left out.
  calls <- list(
    groups = list(function(d) group_test(comm, d, groups, reps = 9, threads = 1), "summary"),
    space = list(function(d) partition_space(comm, d, coords = coords, classes = 2, reps = 9, threads = 1), "table"),
    space_tips = list(function(d) partition_space(comm, d, coords = coords, classes = 2, null = "tips", reps = 9,
                                                  threads = 1), "table"),
    nodes = list(function(d) partition_nodes(comm, d, reps = 9, threads = 1), NULL))
  for (name in names(calls)) {
    run <- calls[[name]][[1]]
    part <- function(x) if (is.null(calls[[name]][[2]])) x else x[[calls[[name]][[2]]]]
    set.seed(26)
    several <- suppressMessages(run(trees))
    expect_s3_class(several, "phylopart_per_tree")
    expect_named(several$results, names(trees))
    for (tree in names(trees)) {
      set.seed(26)
      expect_identical(part(several$results[[tree]]), part(suppressMessages(run(trees[[tree]]))),
                       info = paste(name, tree))
    }
    stacked <- as.data.frame(several)
    expect_identical(stacked$tree, rep(names(trees), each = nrow(stacked) / 2), info = name)
    expect_identical(names(generics::tidy(several))[1], "tree", info = name)
    expect_output(print(several, n = 1), "on 2 trees.*-- Tree first --.*and 1 more tree")
  }
  # The depth profile on each tree.
  profiled <- partition_diversity(comm, trees, depths = c(0.5, 1.5))
  for (tree in names(trees)) {
    expect_identical(profiled$profile[profiled$profile$tree == tree, -1],
                     partition_diversity(comm, trees[[tree]], depths = c(0.5, 1.5))$profile,
                     ignore_attr = "row.names", info = tree)
  }
  expect_output(print(profiled), "Depth profile over the trees")
  # The groups of each tree's partition.
  grouped <- partition_diversity(comm, trees, groups = groups)
  for (tree in names(trees)) {
    expect_identical(grouped$partitions[[tree]]$groups, partition_diversity(comm, trees[[tree]], groups = groups)$groups,
                     info = tree)
  }
  expect_identical(grouped$groups$tree, rep(names(trees), each = 3))
  expect_output(print(grouped), "Group indices, their mean over the trees")
  no_trees <- structure(list(), class = "multiPhylo")
  expect_error(partition_nodes(comm, no_trees), "`phy` is a \"multiPhylo\" object without trees",
               class = "phylopart_error_dist")
  expect_error(group_test(comm, no_trees, groups), "`dist` is a \"multiPhylo\" object without trees",
               class = "phylopart_error_dist")
})
