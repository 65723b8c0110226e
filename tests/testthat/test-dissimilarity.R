# Dissimilarities between plots: the excesses of the between terms over the
# within terms from their definitions, and the properties the help claims.

test_that("every type is its definition, in the order of a dist object", {
  set.seed(11)
  case <- whole_case(6, 9)
  excess <- c(DQ = "M", DD = "D", DB = "B", DP = "P")
  for (abundance in c("abundance", "counts", "presence")) {
    res <- partition_diversity(case$comm, case$d, abundance = abundance, threads = 1)
    ref <- exact_partition(case$comm, case$d, abundance)
    pairs <- which(lower.tri(diag(6)), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 2], pairs[, 1]), c(2, 1)]
    for (type in names(excess)) {
      term <- excess[[type]]
      expected <- ref$between[, term] - (ref$within[pairs[, 1], term] + ref$within[pairs[, 2], term]) / 2
      got <- dissimilarity(res, type)
      expect_s3_class(got, "dist")
      expect_identical(attr(got, "Labels"), rownames(case$comm))
      expect_identical(attr(got, "method"), type)
      expect_equal(as.vector(got), expected, tolerance = 1e-12, info = paste(abundance, type))
    }
    for (type in c("Ist", "Pst", "Bst", "PIst")) {
      expect_equal(as.vector(dissimilarity(res, type)), ref$pairwise[, type], tolerance = 1e-12,
                   info = paste(abundance, type))
    }
  }
  expect_identical(stats::as.dist(res), dissimilarity(res))
  expect_true(attr(stats::as.dist(res, upper = TRUE), "Upper"))
})

test_that("DQ and DD are not negative and their roots embed in Euclidean space, on any tree", {
  skip_if_not_installed("ape")
  set.seed(5)
  comm <- matrix(stats::rpois(12 * 15, 2) * stats::rbinom(12 * 15, 1, 0.6), 12, 15,
                 dimnames = list(sprintf("p%d", 1:12), sprintf("s%d", 1:15)))
  comm[, 1:2] <- comm[, 1:2] + 1
  # A copy of a plot: 0 in exact arithmetic, and the least distance there is.
  comm <- rbind(comm, copy = comm["p3", ])
  trees <- list(ultrametric = ape::rcoal(15, tip.label = colnames(comm)),
                other = ape::rtree(15, tip.label = colnames(comm)))
  for (name in names(trees)) {
    for (abundance in c("abundance", "presence")) {
      res <- partition_diversity(comm, trees[[name]], abundance = abundance, threads = 1)
      for (type in c("DQ", "DD")) {
        values <- dissimilarity(res, type)
        info <- paste(name, abundance, type)
        scale <- max(values)
        expect_gt(min(values), -1e-13 * scale, label = info)
        expect_lt(abs(as.matrix(values)["p3", "copy"]), 1e-13 * scale, label = info)
        eig <- stats::cmdscale(dissimilarity(res, type, sqrt = TRUE), k = 2, eig = TRUE)$eig
        expect_gt(min(eig), -1e-10 * max(eig), label = info)
      }
      expect_gte(min(dissimilarity(res, "Pst"), dissimilarity(res, "Ist")), -1e-13)
    }
  }
  # Drawn without replacement the within terms are larger: a plot is at a
  # negative dissimilarity from its copy, and square roots are refused.
  counts <- partition_diversity(comm, trees$other, abundance = "counts", threads = 1)
  expect_lt(as.matrix(dissimilarity(counts))["p3", "copy"], 0)
  expect_error(dissimilarity(counts, sqrt = TRUE),
               "`sqrt` = TRUE takes square roots, but DQ has [0-9]+ values below 0 \\(terms drawn without replacement")
})

test_that("ordination, clustering and permutational tests take the result", {
  skip_if_not_installed("vegan")
  data("meadow", package = "phylopart")
  res <- partition_diversity(meadow$comm, meadow$tree, threads = 1)
  dq <- dissimilarity(res)
  groups <- data.frame(half = factor(rep(c("a", "b"), length.out = nrow(meadow$comm))))
  set.seed(1)
  fit <- vegan::adonis2(dq ~ half, data = groups, permutations = 19)
  expect_true(is.finite(fit$F[1]))
  expect_identical(stats::hclust(dq, method = "average")$labels, rownames(meadow$comm))
  pcoa <- stats::cmdscale(dissimilarity(res, sqrt = TRUE), k = 2, eig = TRUE)
  expect_identical(rownames(pcoa$points), rownames(meadow$comm))
})

test_that("dissimilarities that cannot be given are refused by name", {
  comm <- rbind(a = c(x = 1, y = 2, z = 3), b = c(x = 2, y = 0, z = 1), c = c(x = 4, y = 0, z = 0))
  d <- three_species_dist()
  res <- suppressWarnings(partition_diversity(comm, d, threads = 1))
  expect_warning(mirtana <- partition_diversity(comm, d, engine = "mirtana"), class = "phylopart_undefined")
  cases <- list(
    list(quote(dissimilarity(res$pairwise)), "`x` must be a \"phylopart\" object from partition_diversity(), not list."),
    list(quote(dissimilarity(res, "Rao")), "`type` must be one of \"DQ\", \"DD\", \"DB\", \"DP\", \"Ist\" and 3 more, not \"Rao\"."),
    list(quote(dissimilarity(res, sqrt = NA)), "`sqrt` must be TRUE or FALSE, not NA."),
    list(quote(dissimilarity(mirtana)), "`type` = \"DQ\" needs the within and between terms of the double engine")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_equal(as.vector(dissimilarity(mirtana, "Ist")), as.vector(mirtana$pairwise$Ist))
  # Plot c holds one species: its Bst and DB are not defined.
  bst <- suppressWarnings(dissimilarity(res, "DB"))
  expect_identical(is.nan(as.vector(bst)), c(FALSE, TRUE, TRUE))
  expect_warning(dissimilarity(res, "Bst"), "Bst is not defined for 2 pairs of plots", class = "phylopart_undefined")
})

test_that("several trees give each tree's dissimilarities", {
  skip_if_not_installed("ape")
  set.seed(13)
  trees <- ape::rmtree(2, 7, tip.label = sprintf("s%d", 1:7))
  comm <- matrix(rpois(5 * 7, 2) + 1, 5, 7, dimnames = list(sprintf("p%d", 1:5), sprintf("s%d", 1:7)))
  res <- partition_diversity(comm, trees, abundance = "counts", threads = 1)
  for (type in c("DQ", "Pst")) {
    several <- dissimilarity(res, type = type)
    expect_s3_class(several, "phylopart_per_tree")
    for (i in 1:2) {
      alone <- partition_diversity(comm, trees[[i]], abundance = "counts", threads = 1)
      expect_identical(res$partitions[[i]][c("global", "pairwise", "within", "between")],
                       alone[c("global", "pairwise", "within", "between")])
      expect_identical(several$results[[i]], dissimilarity(alone, type = type), info = type)
    }
    stacked <- as.data.frame(several)
    expect_identical(names(stacked), c("tree", "plot1", "plot2", "value"))
    expect_identical(nrow(stacked), 20L)
  }
  expect_error(dissimilarity(partition_diversity(comm, trees, pairwise = FALSE)), "holds no pairs of plots",
               class = "phylopart_error_input")
  # The pairs of every tree are counted before any is formed.
  old <- options(phylopart.memory_limit = 1000)
  on.exit(options(old))
  expect_error(partition_diversity(comm, trees), "on each of 2 trees \\(64 bytes a pair and tree\\)",
               class = "phylopart_error_memory")
})
