# Memory that native code takes and fails to give back never returns to R,
# so many calls, failing ones included, must leave the process's resident
# size where it was. The inputs are small but large enough that losing the
# working arrays of a call would show over 10 000 calls: a lost copy of a
# 30-tip matrix is 7 kB, the working storage of the 8-plot partition more
# than 10 kB.

resident_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(sub("^VmRSS:\\s*([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE)))
  kb / 1024
}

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
    partition_diversity(comm, dist, bounds = bounds)
    c(fails(.Call("cophen", failing_lists[[i %% length(failing_lists) + 1]], PACKAGE = "phylopart")),
      fails(refused_mirtana()),
      fails(switch(i %% 3 + 1,
                   tip_distances(unclass(tree)),
                   partition_diversity(comm, dist, bounds = c(2, 1)),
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
  before <- resident_mb()
  failed <- run_rounds(1:10000)
  after <- resident_mb()

  expect_identical(failed, 30000)
  expect_lt(after - before, 20)
})
