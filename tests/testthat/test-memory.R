# Memory that native code takes and fails to give back never returns to R,
# so many calls, failing ones included, must leave the process's resident
# size where it was. The inputs are small but large enough that losing the
# working arrays of a call would show over 10 000 calls: a lost copy of a
# 30-tip matrix is 7 kB, the working storage of the 8-plot partition more
# than 10 kB.

# Tips 1..n, root n + 1; every internal node holds one tip and the next
# internal node, the last one two tips.
caterpillar <- function(n) {
  internal <- (n + 1):(2 * n - 1)
  last <- internal[length(internal)]
  edge <- cbind(c(rep(internal[-length(internal)], each = 2), last, last),
                c(rbind(seq_len(n - 2), internal[-1]), n - 1, n))
  structure(list(edge = edge, edge.length = seq_len(nrow(edge)) / 8,
                 tip.label = sprintf("t%02d", seq_len(n)), Nnode = n - 1L), class = "phylo")
}

test_that("10 000 calls, failing ones included, leave memory flat", {
  # Slow, and its threshold depends on the allocator.
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status to read the resident size from")

  tree <- caterpillar(30)
  dist <- tip_distances(tree)
  set.seed(6)
  comm <- matrix(rpois(8 * 12, 3) + 1, 8, 12,
                 dimnames = list(sprintf("plot%d", 1:8), tree$tip.label[1:12]))
  bounds <- c(1, 2, 3, 4, 5)

  listed <- tree_list(tree)
  failing_lists <- list(
    short_edges = modifyList(listed, list(EDGES = listed$EDGES[1:10])),
    short_cophen = modifyList(listed, list(COPHEN = numeric(899))),
    bad_type = modifyList(listed, list(COPHEN = as.character(1:4))),
    no_tips = modifyList(listed, list(ROOT = 0L)),
    root_below = modifyList(listed, list(DES = replace(listed$DES, 4, listed$ROOT))),
    cycle = modifyList(listed, list(DES = replace(listed$DES, 58, listed$ROOT + 1L)))
  )
  refused_mirtana <- function() {
    .C("mirtana", -1L, 3L, double(0), double(9), 1L, 0L, double(0),
       double(1), double(1), double(1), double(1), double(0), double(0), double(0), double(0),
       PACKAGE = "phylopart")
  }
  fails <- function(expr) {
    inherits(tryCatch(expr, error = identity), "error")
  }

  round_of_calls <- function(i) {
    tip_distances(tree)
    partition_diversity(comm, dist, depths = bounds)
    c(fails(.Call("cophen", failing_lists[[i %% length(failing_lists) + 1]], PACKAGE = "phylopart")),
      fails(refused_mirtana()),
      fails(switch(i %% 3 + 1,
                   tip_distances(unclass(tree)),
                   partition_diversity(comm, dist, depths = c(2, 1)),
                   partition_diversity(comm[, 1:3], dist[1:2, 1:2]))))
  }

  # Collecting often keeps R's own heap at one size, so that only memory
  # the calls lose can make the process grow; the first rounds let it and
  # the allocator's free lists settle.
  run_rounds <- function(rounds) {
    failed <- 0
    for (i in rounds) {
      failed <- failed + sum(round_of_calls(i))
      if (i %% 500 == 0) gc(full = TRUE)
    }
    failed
  }
  run_rounds(1:3000)
  before <- status_mb("VmRSS")
  failed <- run_rounds(1:10000)
  after <- status_mb("VmRSS")

  expect_identical(failed, 30000)
  expect_lt(after - before, 20)
})

test_that("a call that needs more memory than there is stops before taking it", {
  set.seed(7)
  comm <- matrix(rpois(30 * 6, 3) + 1, 30, 6, dimnames = list(sprintf("plot%02d", 1:30), letters[1:6]))
  d <- as.matrix(stats::dist(matrix(runif(12), 6)))
  dimnames(d) <- list(letters[1:6], letters[1:6])
  refused <- function(expr) tryCatch({
    expr
    NULL
  }, phylopart_error_memory = identity)
  old <- options(phylopart.memory_limit = 4e4)  # the 435 pairs' indices take 13.9 kB, with their between terms 27.8 kB
  on.exit(options(old))
  e <- refused(partition_diversity(comm, d, threads = 1))
  expect_s3_class(e, c("phylopart_error_memory", "phylopart_error", "error", "condition"), exact = TRUE)
  expect_identical(e$arg, "pairwise")
  expect_gt(e$bytes, 4e4)
  expect_identical(e$available, 4e4)
  for (way in c("`pairwise` would need", "435 pairs of 30 plots", "pairwise = FALSE", "between = FALSE",
                "options(phylopart.memory_limit)")) {
    expect_match(conditionMessage(e), way, fixed = TRUE)
  }
  expect_null(refused(lean <- partition_diversity(comm, d, threads = 1, pairwise = FALSE)))
  expect_identical(nrow(lean$plots), 30L)
  options(phylopart.memory_limit = 3.5e4)  # the values of the table count too (4.3 kB)
  expect_null(refused(partition_diversity(comm, d, threads = 1, between = FALSE)))
  expect_s3_class(refused(partition_diversity(comm, d, threads = 1)), "phylopart_error_memory")
  expect_s3_class(refused(partition_diversity(comm, d, engine = "mirtana")), "phylopart_error_memory")

  tree <- caterpillar(30)  # 7.2 kB as a matrix, 3.5 kB as a dist object
  options(phylopart.memory_limit = 5000)
  e <- refused(tip_distances(tree))
  expect_identical(e$arg, "phy")
  expect_match(conditionMessage(e), "as = \"dist\" holds half", fixed = TRUE)
  expect_null(refused(tip_distances(tree, as = "dist")))
  expect_s3_class(refused(tree_list(tree)), "phylopart_error_memory")

  for (bad in list("1 GB", -1, NA_real_, c(1, 2))) {
    options(phylopart.memory_limit = bad)
    expect_error(tip_distances(tree), "`options(phylopart.memory_limit)` must be NULL", fixed = TRUE)
  }
  options(phylopart.memory_limit = Inf)
  expect_null(refused(partition_diversity(comm, d, threads = 1)))
})

test_that("the memory the machine has available is read from the system", {
  skip_if_not(file.exists("/proc/meminfo"), "no /proc/meminfo")
  old <- options(phylopart.memory_limit = NULL)
  on.exit(options(old))
  available <- phylopart:::machine_memory()
  expect_true(is.finite(available) && available > 0)
  total <- as.numeric(sub("^MemTotal:\\s*([0-9]+) kB$", "\\1", grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE)))
  expect_lte(available, total * 1024)
  # Needs that the machine cannot meet stop whatever it has.
  expect_error(tip_distances(caterpillar(2)), NA)
  expect_error(phylopart:::check_memory(available * 4 + 1e12, "x", "a test"), class = "phylopart_error_memory")
})

test_that("the randomization tests count their memory before they take it", {
  comm <- rbind(a = c(x = 1, y = 1, z = 0), b = c(x = 1, y = 0, z = 1),
                c = c(x = 0, y = 1, z = 1), d = c(x = 1, y = 1, z = 0), e = c(x = 2, y = 0, z = 1))
  d <- matrix(c(0, 1, 2, 1, 0, 2, 2, 2, 0), 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  tree <- ape::read.tree(text = "((x:1,y:1):1,z:2);")
  old <- options(phylopart.memory_limit = 1e6)
  on.exit(options(old))
  refused <- function(expr) tryCatch(expr, phylopart_error_memory = identity)
  # A billion replicates stop at once: their null values alone would take 96 GB
  # (under "tips" the 6 arrangements of the 3 species would be taken instead).
  cases <- list(
    global = list(refused(partition_test(comm, d, null = "plots", reps = 1e9)), "reps", "fewer `reps`"),
    pairs = list(refused(partition_test(comm, d, null = "plots", reps = 2e4, pairwise = TRUE)), "reps",
                 "`pairwise = FALSE`"),
    groups = list(refused(group_test(`rownames<-`(comm[rep(1:5, 4), ], 1:20), d, groups = rep(1:2, 10), reps = 1e5)),
                  "reps", "fewer `reps`"),
    space = list(refused(partition_space(`rownames<-`(comm[rep(1:5, 4), ], 1:20), d, coords = cbind(1:20, 0),
                                         classes = 3, reps = 1e5)), "reps",
                 "fewer `classes`"),
    nodes = list(refused(partition_nodes(`rownames<-`(comm[rep(1:5, 3000), ], 1:15000), tree, reps = 9)), "comm", "fewer plots"))
  for (name in names(cases)) {
    e <- cases[[name]][[1]]
    expect_s3_class(e, "phylopart_error_memory")
    expect_identical(e$arg, cases[[name]][[2]], info = name)
    expect_match(conditionMessage(e), cases[[name]][[3]], fixed = TRUE, info = name)
  }
})

test_that("the plot distances, null values and dissimilarities are counted before they are formed", {
  set.seed(9)
  comm <- matrix(rpois(30 * 6, 3) + 1, 30, 6, dimnames = list(sprintf("plot%02d", 1:30), letters[1:6]))
  d <- as.matrix(stats::dist(matrix(runif(12), 6)))
  dimnames(d) <- list(letters[1:6], letters[1:6])
  coords <- matrix(runif(60), 30, dimnames = list(rownames(comm), c("x", "y")))
  res <- partition_diversity(comm, d)
  # The 435 pairs: 167 kB for partition_space(), 31 kB for dissimilarity();
  # 10^5 replicates of 5 classes: 48 MB of null values.
  cases <- list(
    pairs = list(function() partition_space(comm, d, coords, reps = 0), 1e5, "comm", "435 pairs of 30 plots"),
    plot_dist = list(function() partition_space(comm, d, plot_dist = dist(coords), reps = 0), 1e5, "comm",
                     "Fewer plots"),
    reps = list(function() partition_space(comm, d, coords, reps = 1e5), 1e7, "reps", "fewer `reps`"),
    dissimilarity = list(function() dissimilarity(res, "DQ"), 2e4, "x", "435 pairs of plots"))
  for (name in names(cases)) {
    case <- cases[[name]]
    old <- options(phylopart.memory_limit = case[[2]])
    e <- tryCatch(case[[1]](), phylopart_error_memory = identity)
    options(old)
    expect_s3_class(e, "phylopart_error_memory")
    expect_identical(e$arg, case[[3]], label = name)
    expect_match(conditionMessage(e), case[[4]], fixed = TRUE, label = name)
  }
  options(phylopart.memory_limit = 2e5)
  on.exit(options(phylopart.memory_limit = NULL))
  expect_s3_class(partition_space(comm, d, coords, reps = 0), "phylopart_space")
  expect_s3_class(dissimilarity(res, "DQ"), "dist")
})

test_that("the engine's lists of the table's values are counted, dense or sparse", {
  skip_if_not_installed("Matrix")
  set.seed(4)
  full <- matrix(rpois(30 * 6, 3) + 1, 30, 6, dimnames = list(sprintf("plot%02d", 1:30), letters[1:6]))
  thin <- full
  thin[cbind(1:30, (0:29 %% 5) + 1)] <- 0  # 30 values fewer
  d <- as.matrix(stats::dist(matrix(runif(12), 6)))
  dimnames(d) <- list(letters[1:6], letters[1:6])
  old <- options(phylopart.memory_limit = 100)
  on.exit(options(old))
  bytes <- function(table) {
    e <- tryCatch(partition_diversity(table, d, threads = 1, pairwise = FALSE), phylopart_error_memory = identity)
    expect_identical(e$arg, "comm")
    e$bytes
  }
  expect_identical(bytes(full) - bytes(thin), 24 * 30)
  expect_identical(bytes(Matrix::Matrix(thin, sparse = TRUE)), bytes(thin))
})
