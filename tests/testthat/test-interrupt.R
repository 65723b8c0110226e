# A long native call must give way to the user's interrupt promptly, release
# what it holds and leave the session usable. What is measured is the work a
# call does after the interrupt, as processor time of the child process, and
# not the time on the clock, which a busy machine stretches: a call that
# polls stops within milliseconds of work, one that does not goes on for all
# the tens of seconds of work it was given.

# A clock of the processor time (user and system) that process `pid` has
# used, in seconds.
cpu_clock <- function(pid) {
  ticks <- as.numeric(system2("getconf", "CLK_TCK", stdout = TRUE))
  function() {
    stat <- readLines(sprintf("/proc/%d/stat", pid))
    fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
    # utime and stime, fields 14 and 15 of the line, counted from the state (field 3).
    sum(as.numeric(fields[12:13])) / ticks
  }
}

# Runs `call` in the session, interrupts it once it has worked for `busy`
# seconds of processor time and waits (at most a minute, which only a call
# deaf to the interrupt reaches) for it to end.
interrupt_when_busy <- function(session, call, busy = 1) {
  cpu <- cpu_clock(session$get_pid())
  start <- cpu()
  session$call(call)
  while (cpu() - start < busy && session$poll_process(20) != "ready") {}
  at_interrupt <- cpu()
  session$interrupt()
  state <- session$poll_process(60000)
  list(state = state, result = if (state == "ready") session$read(),
       cpu_after = cpu() - at_interrupt)
}

expect_interrupted <- function(ended, what) {
  error <- ended$result$error
  info <- sprintf("%s: %s, %.2f s of processor time after the interrupt; error: %s", what,
                  ended$state, ended$cpu_after, if (is.null(error)) "none" else conditionMessage(error))
  expect_identical(ended$state, "ready", info = info)
  expect_s3_class(ended$result$error$parent, "interrupt")
  # The polls come every few million units of work, milliseconds apart.
  expect_lt(ended$cpu_after, 2, label = info)
}

test_that("long native calls respond to an interrupt, release their storage and leave R usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/stat"), "no /proc to read processor times from")
  skip_if_not_installed("callr")
  skip_if_not_installed("ape")
  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  session$run(function(lib) {
    .libPaths(c(lib, .libPaths()))
    library(phylopart)
    set.seed(1)
    # Each of the three calls below has from half a minute to over a minute of work.
    n_plots <- 2500
    n_species <- 400
    comm <- matrix(rbinom(n_plots * n_species, 3, 0.15), n_plots, n_species,
                   dimnames = list(paste0("p", seq_len(n_plots)), paste0("s", seq_len(n_species))))
    comm[, 1:2] <- comm[, 1:2] + 1
    d <- as.matrix(stats::dist(matrix(runif(2 * n_species), n_species)))
    dimnames(d) <- list(colnames(comm), colnames(comm))
    assign("big", list(comm = comm, d = d), globalenv())
    # A plain tree: two tips under a chain of 250 000 single-child nodes
    # numbered against the direction of the path, which makes the direct
    # way add up the whole path again at every node.
    top <- 250003L
    assign("chain", list(ROOT = 3L, MAXNODE = top, ENDOFCLADE = top - 1L,
                         ANC = c(3L, top:5, 4L, 4L), DES = c(top, (top - 1L):4, 1L, 2L),
                         EDGES = rep(0.25, top), COPHEN = numeric(4)), globalenv())
    # A caterpillar of 5000 tips whose buffer does not start at zero, which
    # the tree routines take one by one, in cubic time.
    caterpillar <- ape::stree(5000, "left")
    caterpillar$edge.length <- rep(0.5, nrow(caterpillar$edge))
    literal <- tree_list(caterpillar)
    literal$COPHEN[] <- 1
    assign("literal", literal, globalenv())
    invisible()
  }, list(lib = dirname(find.package("phylopart"))))
  resident_mb <- function() {
    session$run(function(read) {
      gc()
      read("VmRSS")
    }, list(status_mb))
  }

  expect_interrupted(
    interrupt_when_busy(session, function() {
      partition_diversity(big$comm, big$d, bounds = seq(0.1, 1.4, 0.1), engine = "mirtana")
    }),
    "the routine")
  # Plots holding all of 5000 species: the within-plot terms alone make a
  # long native call, here on two threads.
  expect_interrupted(
    interrupt_when_busy(session, function() {
      dense <- matrix(1, 300, 5000, dimnames = list(paste0("p", 1:300), paste0("s", 1:5000)))
      d <- matrix(1, 5000, 5000, dimnames = list(colnames(dense), colnames(dense)))
      diag(d) <- 0
      partition_diversity(dense, d, threads = 2)
    }, busy = 2),
    "the double engine")
  expect_interrupted(
    interrupt_when_busy(session, function() .Call("cophen", chain, PACKAGE = "phylopart")),
    "a plain tree")
  before <- resident_mb()
  expect_interrupted(
    interrupt_when_busy(session, function() .Call("cophen", literal, PACKAGE = "phylopart"), busy = 3),
    "the tree routines")
  # The routines' two working copies of the matrix are 400 MB.
  expect_lt(resident_mb() - before, 100)

  small <- session$run(function() {
    res <- partition_diversity(big$comm[1:5, ], big$d)
    c(length(res$pairwise$Pst), nrow(tip_distances(ape::rtree(10))))
  })
  expect_identical(small, c(10L, 10L))
})
