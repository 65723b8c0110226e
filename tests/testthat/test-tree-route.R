# A tree walked in place of its distance matrix gives what the matrix gives.

skip_if_not_installed("ape")

# A table on some of the tips of `tree`, with a species that dominates
# every plot, and the tree with a long stem over one clade.
tree_route_case <- function(make, seed) {
  set.seed(seed)
  tree <- make(50)
  root <- length(tree$tip.label) + 1L
  tree$edge.length[which(tree$edge[, 1L] == root)[1L]] <- 1e5
  species <- sample(tree$tip.label, 30)
  comm <- matrix(rpois(7 * 30, 1.5), 7, dimnames = list(paste0("plot", 1:7), species))
  comm[, 1L] <- 1e8
  comm[, 2L] <- comm[, 2L] + 1
  list(tree = tree, comm = comm)
}

with_route <- function(route, code) {
  old <- options(phylopart.tree_route = route)
  on.exit(options(old))
  code
}

test_that("the tree route agrees with the matrix of path lengths", {
  for (make in c("rcoal", "rtree")) {
    case <- tree_route_case(getExportedValue("ape", make), 11)
    for (abundance in c("abundance", "counts", "presence")) {
      info <- paste(make, abundance)
      matrix_route <- with_route(FALSE, partition_diversity(case$comm, case$tree, abundance = abundance,
                                                            threads = 1))
      tree_route <- with_route(TRUE, partition_diversity(case$comm, case$tree, abundance = abundance,
                                                         threads = 1))
      # Indices near 0 (the dominant species) are compared on their own
      # scale, the terms relative to theirs.
      close <- function(a, b) expect_lt(max(abs(unlist(a) - unlist(b))), 1e-12, label = info)
      close(tree_route$global, matrix_route$global)
      close(tree_route$plots[-1L], matrix_route$plots[-1L])
      close(lapply(tree_route$pairwise, as.vector), lapply(matrix_route$pairwise, as.vector))
      expect_equal(tree_route$n_pairs, matrix_route$n_pairs, info = info)
      expect_equal(tree_route$within, matrix_route$within, tolerance = 1e-12, info = info)
      expect_equal(lapply(tree_route$between, as.vector), lapply(matrix_route$between, as.vector),
                   tolerance = 1e-12, info = info)
      # Every thread asked for is started, however small the table.
      old <- options(phylopart.thread_work = 0)
      two <- with_route(TRUE, partition_diversity(case$comm, case$tree, abundance = abundance, threads = 2))
      options(old)
      expect_identical(two[c("global", "pairwise", "within", "between", "plots")],
                       tree_route[c("global", "pairwise", "within", "between", "plots")])
      linear <- with_route(TRUE, phylopart:::run_partition(
        phylopart:::new_survey(case$comm, case$tree, abundance, NULL, threads = 1L),
        ist_pst_only = TRUE))
      close(linear$global[1:2], matrix_route$global[1:2])
    }
  }
})

test_that("a large tree takes the tree route unless the option says otherwise", {
  tree <- ape::rcoal(phylopart:::tree_route_tips + 1)
  comm <- matrix(1, 2, 3, dimnames = list(c("a", "b"), tree$tip.label[1:3]))
  prepared <- function() phylopart:::new_survey(comm, tree, "abundance", NULL, prune = FALSE)
  expect_false(is.null(prepared()$tree))
  expect_null(prepared()$dist)
  expect_true(is.null(with_route(FALSE, prepared())$tree))
  expect_true(is.null(phylopart:::new_survey(comm, ape::keep.tip(tree, 1:10), "abundance",
                                                    NULL)$tree))
  expect_error(with_route("yes", prepared()), "options(phylopart.tree_route)", fixed = TRUE)
  bad <- tree
  bad$edge.length[bad$edge[, 2L] == 1L] <- -1
  expect_error(with_route(TRUE, partition_diversity(comm, bad)), "`dist` has negative edge lengths",
               fixed = TRUE)
})

test_that("the tree pool draws the same tips on the tree route as on the matrix", {
  case <- tree_route_case(ape::rtree, 5)
  run <- function(route) {
    with_route(route, {
      set.seed(3)
      partition_test(case$comm, case$tree, null = "tips", pool = "tree", reps = 12, threads = 1)
    })
  }
  on_tree <- run(TRUE)
  on_matrix <- run(FALSE)
  expect_lt(max(abs(on_tree$null_values - on_matrix$null_values)), 1e-12)
  expect_equal(on_tree$summary$p_value, on_matrix$summary$p_value)
})

test_that("the depth profile cuts the tree as single linkage cuts the matrix", {
  for (make in c("rcoal", "rtree")) {
    case <- tree_route_case(getExportedValue("ape", make), 2)
    d <- tip_distances(case$tree)
    # Depths halfway between distinct distances (a depth equal to a
    # distance is decided by the rounding of its sums), and beyond them all.
    at <- unique(signif(sort(d[upper.tri(d)]), 8))
    depths <- c((at[-1L] + at[-length(at)])[round(seq(1, length(at) - 1, length.out = 4))] / 2,
                max(at) * 2)
    for (pool in c("comm", "tree")) {
      prepared <- function(route) {
        with_route(route, phylopart:::new_survey(case$comm, case$tree, "abundance", depths,
                                                        prune = pool == "comm"))
      }
      on_tree <- prepared(TRUE)
      on_matrix <- prepared(FALSE)
      expect_false(is.null(on_tree$tree))
      for (k in seq_along(depths)) {
        same <- function(p) {
          g <- p$lineages$groups[p$lineages$lookup[p$index], k]
          outer(g, g, `==`)
        }
        expect_identical(same(on_tree), same(on_matrix), info = paste(make, pool, k))
      }
      profile <- function(route) {
        suppressMessages(with_route(route, partition_diversity(case$comm, case$tree, depths = depths[1:4])))$profile
      }
      expect_equal(profile(TRUE), profile(FALSE), tolerance = 1e-12)
    }
  }
})

test_that("without the option, the route is the one of less work for the table", {
  rich <- matrix(1, 20, 300)  # every plot holds every species: the columns read outweigh the walks
  lean <- matrix(0, 2000, 300)  # one species a plot: the walks outweigh the matrix
  lean[cbind(1:2000, rep(1:300, length.out = 2000))] <- 1
  sparse_plots <- matrix(0, 2000, 5000)
  sparse_plots[cbind(rep(1:2000, each = 25), sample.int(5000, 50000, replace = TRUE))] <- 1
  cases <- list(list(tips = 300, table = rich, tree = TRUE),
                list(tips = 300, table = lean, tree = FALSE),
                list(tips = 50000, table = lean[1:10, ], tree = TRUE),  # the fill alone outweighs the walks
                # Ist and Pst alone walk the paths of each plot's species only.
                list(tips = 300, table = lean, tree = TRUE, phylo = ape::rcoal(300), linear = TRUE),
                # Plots of 25 species of 5000: their within terms walk their own paths,
                # and only their pairs' terms the whole tree.
                list(tips = 5000, table = sparse_plots, tree = TRUE, phylo = ape::rcoal(5000)),
                # A matrix that the memory cannot hold (720 kB) is no route.
                list(tips = 300, table = lean, tree = TRUE, limit = 5e5))
  for (case in cases) {
    old <- options(phylopart.memory_limit = case$limit)
    route <- function() phylopart:::takes_tree_route(case$tips, case$table, case$phylo, isTRUE(case$linear))
    expect_identical(route(), case$tree, info = paste(case$tips, "tips,", nrow(case$table), "plots"))
    expect_identical(with_route(!case$tree, route()), !case$tree)
    options(old)
  }
})

test_that("both routes cut lineages at every distance and between every two, on trees that are not ultrametric", {
  # Edge lengths in quarters make every path length exact, so a depth equal
  # to a distance joins its two species on either route (chains of
  # distances at most the depth), and the balls of the tree route are
  # measured from the nearest held tip above a node as well as below it.
  for (seed in 1:5) {
    set.seed(seed)
    tree <- ape::rtree(9)
    tree$edge.length <- sample(1:8, length(tree$edge.length), replace = TRUE) / 4
    held <- sample(tree$tip.label, 6)
    comm <- matrix(rpois(4 * 6, 2) + 1, 4, dimnames = list(sprintf("p%d", 1:4), held))
    d <- tip_distances(tree)
    at <- sort(unique(d[held, held][upper.tri(d[held, held])]))
    depths <- sort(c(at, (at[-1L] + at[-length(at)]) / 2))
    expected <- lapply(depths, function(depth) {
      m <- lineage_membership(d[held, held], depth)
      outer(m, m, `==`)
    })
    for (route in c(TRUE, FALSE)) {
      for (pool in c("comm", "tree")) {
        p <- with_route(route, phylopart:::new_survey(comm, tree, "abundance", depths,
                                                             prune = pool == "comm"))
        expect_identical(is.null(p$tree), !route)
        for (k in seq_along(depths)) {
          g <- p$lineages$groups[p$lineages$lookup[p$index], k]
          expect_identical(unname(outer(g, g, `==`)), unname(expected[[k]]),
                           info = sprintf("seed %d, tree route %s, pool %s, depth %g", seed, route, pool, depths[k]))
        }
      }
      profile <- suppressMessages(with_route(route, partition_diversity(comm, tree, depths = depths)))$profile
      expect_identical(profile$lineages, vapply(expected, function(same) length(unique(apply(same, 1L, which.max))),
                                                integer(1)))
    }
  }
})
