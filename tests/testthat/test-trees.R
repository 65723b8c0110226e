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

test_that("a test over several trees takes a tree at random for each replicate", {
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
  expect_match(res$description, "on a tree drawn at random for each replicate", fixed = TRUE)
  # The same seed draws the same trees and the same shuffles: each replicate
  # is one of the trees with the species shuffled.
  set.seed(24)
  again <- partition_test(comm, trees, reps = 30, threads = 1)
  expect_identical(again$null_values, res$null_values)
  set.seed(24)
  prepared <- lapply(trees, function(tree) phylopart:::prepare_partition(comm, tree, "abundance", NULL))
  trees_drawn <- sample.int(3, 30, replace = TRUE)
  shuffles <- lapply(1:30, function(i) sample.int(8))
  by_hand <- t(vapply(1:30, function(i) {
    p <- prepared[[trees_drawn[i]]]
    p$index <- p$index[shuffles[[i]]]
    phylopart:::run_partition(p)$global
  }, numeric(4)))
  expect_equal(unname(res$null_values), unname(by_hand), tolerance = 1e-14)
  expect_error(partition_test(comm, trees, pool = "tree", reps = 3),
               "`pool` = \"tree\" takes a single tree", fixed = TRUE)
})
