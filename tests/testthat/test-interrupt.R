# A long native call must give way to the user's interrupt promptly, release
# what it holds and leave the session usable.

interrupt_after <- function(session, seconds) {
  Sys.sleep(seconds)
  started <- Sys.time()
  session$interrupt()
  session$poll_process(10000)
  result <- session$read()
  list(result = result, waited = as.numeric(difftime(Sys.time(), started, units = "secs")))
}

test_that("long native calls respond to an interrupt and leave R usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if_not_installed("ape")
  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  session$run(function() {
    library(phylopart)
    set.seed(1)
    n_plots <- 2500
    n_species <- 400
    comm <- matrix(rbinom(n_plots * n_species, 3, 0.15), n_plots, n_species,
                   dimnames = list(paste0("p", seq_len(n_plots)), paste0("s", seq_len(n_species))))
    comm[, 1:2] <- comm[, 1:2] + 1
    d <- as.matrix(stats::dist(matrix(runif(2 * n_species), n_species)))
    dimnames(d) <- list(colnames(comm), colnames(comm))
    assign("big", list(comm = comm, d = d), globalenv())
    assign("tree", ape::rtree(12000), globalenv())
    invisible()
  })

  session$call(function() partition_diversity(big$comm, big$d, bounds = seq(0.1, 1.4, 0.1),
                                              engine = "mirtana"))
  partition <- interrupt_after(session, 1.5)
  expect_s3_class(partition$result$error$parent, "interrupt")
  expect_lt(partition$waited, 1)

  # Plots holding all of 5000 species: the within-plot terms alone take a
  # long single native call, on two threads.
  session$call(function() {
    dense <- matrix(1, 300, 5000, dimnames = list(paste0("p", 1:300), paste0("s", 1:5000)))
    d <- matrix(1, 5000, 5000, dimnames = list(colnames(dense), colnames(dense)))
    diag(d) <- 0
    partition_diversity(dense, d, threads = 2)
  })
  double <- interrupt_after(session, 3)
  expect_s3_class(double$result$error$parent, "interrupt")
  expect_lt(double$waited, 1)

  session$call(function() for (i in 1:1000) tip_distances(tree))
  distances <- interrupt_after(session, 1.5)
  expect_s3_class(distances$result$error$parent, "interrupt")
  expect_lt(distances$waited, 1)

  small <- session$run(function() {
    res <- partition_diversity(big$comm[1:5, ], big$d)
    c(length(res$pairwise$Pst), nrow(tip_distances(ape::rtree(10))))
  })
  expect_identical(small, c(10L, 10L))
})
