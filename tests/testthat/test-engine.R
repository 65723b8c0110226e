engine_survey <- function(comm, d, abundance = "abundance") {
  phylopart:::new_survey(comm, d, abundance, NULL, "double", 1L, "stop")
}

test_that("the engine takes its outputs and route by name, and refuses what does not go together", {
  case <- whole_case(5, 6)
  survey <- engine_survey(case$comm, case$d)
  run <- function(outputs, ...) phylopart:::run_engine(survey, outputs, threads = 1L, ...)
  full <- run(c("within", "pairs", "between", "plot_means"))
  expect_named(full, c("global", "n_pairs", "within", "pairwise", "between", "plots"))
  expect_identical(full[c("global", "n_pairs")], run(character())[c("global", "n_pairs")])
  expect_named(run("pairs"), c("global", "n_pairs", "pairwise"))
  sets <- rep(1:2, length.out = 10)
  refused <- list(
    unknown = list("everything", "must be among within, pairs"),
    between_alone = list("between", "between terms come with the pairs"),
    linear_pairs = list(c("ist_pst_only", "pairs"), "Ist and Pst alone come without"),
    linear_sets = list(c("ist_pst_only", "pair_sets"), "Ist and Pst alone come without"),
    blocks_pairs = list(c("blocks", "pairs"), "row blocks come without pairs"),
    blocks_range = list("blocks", "row blocks must be two integers"),
    sets_missing = list("pair_sets", "the sets must be an integer label for each pair", n_sets = 2L),
    sets_short = list("pair_sets", "the sets must be an integer label", sets = 1:3, n_sets = 3L),
    label_beyond = list("pair_sets", "must be NA or lie in 0..1", sets = sets, n_sets = 1L),
    terms_more = list(c("pair_sets", "within"), "give the sums per set of pairs alone", sets = sets,
                      n_sets = 2L, route = "terms", terms = full),
    tree_without = list("within", "the tree route needs a tree", route = "tree"),
    route_unknown = list("within", "the route must be", route = "matrix"))
  for (name in names(refused)) {
    case <- refused[[name]]
    expect_error(do.call(run, c(list(case[[1]]), case[-(1:2)])), case[[2]], fixed = TRUE,
                 class = "phylopart_error_input", info = name)
  }
})

test_that("the sums per labelled set of pairs leave out 0/0 pairs, as the global sums do", {
  set.seed(3)
  case <- whole_case(9, 7)
  # Plots 1 and 2 of one and the same species: their pair is 0 / 0 for Ist
  # and Pst; plot 3 of a single species has no B or P.
  case$comm[1:3, ] <- 0
  case$comm[1, 1] <- 2
  case$comm[2, 1] <- 5
  case$comm[3, 2] <- 2
  for (abundance in c("abundance", "counts", "presence")) {
    survey <- engine_survey(case$comm, case$d, abundance)
    ref <- exact_partition(case$comm, case$d, abundance)
    n_pairs <- choose(9, 2)
    labels <- rep_len(c(1L, 2L, NA, 3L, 0L), n_pairs)
    full <- phylopart:::run_engine(survey, c("within", "pairs", "between", "pair_sets"), sets = labels,
                                   n_sets = 4L, threads = 1L)
    sums <- full$pair_sets
    # Set by set, the exact sums over the pairs that count; set 4 has none.
    w <- (ref$within[combn(9, 2)[1, ], ] + ref$within[combn(9, 2)[2, ], ]) / 2
    defined <- is.finite(w) & is.finite(ref$between) & !(w == 0 & ref$between == 0)
    for (set in 1:4) {
      kept <- which(labels == set) # NA and 0 in no set
      counted <- defined[kept, , drop = FALSE]
      expect_identical(unname(sums$n_pairs[set, ]), unname(colSums(counted) * 1), info = paste(abundance, set))
      for (k in 1:4) {
        expect_equal(unname(sums$within[set, k]), sum(w[kept, k][counted[, k]]), tolerance = 1e-14,
                     info = paste(abundance, set, k))
        expect_equal(unname(sums$between[set, k]), sum(ref$between[kept, k][counted[, k]]), tolerance = 1e-14,
                     info = paste(abundance, set, k))
      }
    }
    # One set holding every pair counts the pairs the global indices count.
    all <- phylopart:::run_engine(survey, "pair_sets", sets = rep(1L, n_pairs), n_sets = 1L, threads = 1L)
    expect_identical(all$pair_sets$n_pairs[1, ], full$n_pairs)
    expect_equal(1 - all$pair_sets$within[1, ] / all$pair_sets$between[1, ], full$global, tolerance = 1e-14)
    # The terms of the run give the same bits as its pass, and as plain sums
    # in pair order over the pairs whose index is a number (the groups' and
    # classes' sums before the engine formed them).
    expect_identical(phylopart:::run_engine(NULL, "pair_sets", sets = labels, n_sets = 4L, terms = full)$pair_sets,
                     sums)
    pairs <- phylopart:::pair_plots(9)
    term <- c("D", "M", "B", "P")
    by_r <- vapply(1:4, function(k) {
      wk <- (full$within[[term[k]]][pairs$first] + full$within[[term[k]]][pairs$second]) / 2
      ok <- is.finite(as.vector(full$pairwise[[k]])) & labels %in% 1L
      c(Reduce(`+`, wk[ok], 0), Reduce(`+`, as.vector(full$between[[k]])[ok], 0))
    }, numeric(2))
    expect_identical(unname(sums$within[1, ]), by_r[1, ])
    expect_identical(unname(sums$between[1, ]), by_r[2, ])
  }
})

test_that("the sums per set are the same to the bit on any number of threads and on either route", {
  skip_if_not_installed("ape")
  set.seed(8)
  tree <- ape::rtree(30)
  comm <- matrix(rpois(40 * 30, 0.7), 40, 30, dimnames = list(paste0("p", 1:40), tree$tip.label))
  labels <- sample(c(NA, 0:5), choose(40, 2), replace = TRUE)
  old <- options(phylopart.thread_work = 0)
  on.exit(options(old))
  for (dist in list(tree, tip_distances(tree))) {
    survey <- engine_survey(comm, dist)
    runs <- lapply(1:2, function(threads) {
      phylopart:::run_engine(survey, c("within", "pair_sets"), sets = labels, n_sets = 5L, threads = threads)
    })
    expect_identical(runs[[1]], runs[[2]])
  }
})

test_that("a run of row blocks stopped by R leaves none of the engine's storage behind", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "no /proc to read the resident size from")
  set.seed(1)
  # Five row blocks of sums with plot means, about 1.5 MB of native storage
  # a run, of which the first blocks are done when the time limit strikes
  # at one of the engine's polls for interrupts.
  n <- 6000
  comm <- matrix(rbinom(n * 30, 2, 0.2), n, 30, dimnames = list(paste0("p", 1:n), paste0("s", 1:30)))
  comm[, 1] <- comm[, 1] + 1
  d <- as.matrix(stats::dist(matrix(runif(60), 30)))
  dimnames(d) <- list(colnames(comm), colnames(comm))
  survey <- engine_survey(comm, d)
  run <- function() phylopart:::run_engine(survey, c("blocks", "plot_means"), blocks = c(0L, 32L), threads = 1L)
  outcomes <- NULL
  expect_length(run()$blocks, 5L)
  stopped <- function() {
    tryCatch({
      setTimeLimit(elapsed = 0.1, transient = TRUE)
      run()
      "done"
    }, error = function(e) conditionMessage(e))
  }
  # Batches of 20 stopped runs: R's own heap settles over the first ones,
  # a leak grows with every batch.
  growth <- vapply(1:3, function(batch) {
    gc()
    before <- status_mb("VmRSS")
    outcomes <<- replicate(20, stopped())
    gc()
    status_mb("VmRSS") - before
  }, numeric(1))
  # Before its storage was freed on every exit, a batch leaked over 20 MB.
  expect_lt(growth[3], 5)
  expect_true(any(grepl("time limit", outcomes)))
})

test_that("the pairs' outputs live outside R's heap, survive collections and are freed with their vectors", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "no /proc to read the resident size from")
  set.seed(4)
  # 1500 plots: eight vectors of 1 124 250 pairs, 72 MB, outside R's heap.
  case <- whole_case(1500, 12, density = 0.3)
  survey <- engine_survey(case$comm, case$d)
  run <- function() phylopart:::run_engine(survey, c("within", "pairs", "between"), threads = 2L)
  kept <- run()
  copy <- lapply(kept$pairwise, function(x) x + 0)
  gc()
  expect_identical(lapply(kept$pairwise, function(x) x + 0), copy)
  expect_s3_class(kept$between$M, "dist")
  rm(kept, copy)
  # Ten runs hold 720 MB of outputs, garbage at once.
  gc()
  before <- status_mb("VmRSS")
  for (i in 1:10) run()
  gc()
  expect_lt(status_mb("VmRSS") - before, 50)
})

test_that("Ist and Pst alone count the pairs the pass counts, its 0/0 pairs left out, on every route", {
  skip_if_not_installed("ape")
  # s1, s2 and s6 are at distance 0 on the tree (edges of length 0 join
  # them, one of them inner). Plots 1, 2 and 10 hold s1 alone (Ist and Pst
  # 0/0 among them), 3 s2 alone and 11 s6 alone (Pst 0/0 with those), 4 and
  # 6 species of that class (Pst 0/0 with them all), 5 and 8 s3 alone (Ist
  # and Pst 0/0), 7 and 9 species apart.
  tree <- ape::read.tree(text = "(((s1:0,s2:0):0,s6:0):2,(s3:1,(s4:0.5,s5:0.5):0.5):1);")
  comm <- matrix(0, 11, 6, dimnames = list(paste0("p", 1:11), paste0("s", 1:6)))
  comm[cbind(c(1, 2, 3, 4, 4, 5, 6, 6, 7, 7, 8, 9, 9, 9, 10, 11), c(1, 1, 2, 1, 2, 3, 6, 2, 4, 5, 3, 4, 3, 1, 1, 6))] <-
    c(3, 5, 2, 2, 1, 4, 2, 2, 1, 2, 2, 2, 1, 1, 2, 3)
  d <- tip_distances(tree)[colnames(comm), colnames(comm)]
  # s2 and s6 apart, both at distance 0 from s1: distances of 0 that form
  # no classes. Plot 6 (s2 and s6) is then not flat, and plot 11 (s6) is
  # 0/0 for Pst with the plots of s1 alone only.
  apart <- d
  apart["s2", "s6"] <- apart["s6", "s2"] <- 1
  sparse <- Matrix::Matrix(comm, sparse = TRUE)
  # The pairs counted: 55 less the 0/0 ones, by hand.
  classes <- c(Ist = 55 - 4, Pst = 55 - 22)
  no_classes <- c(Ist = 55 - 4, Pst = 55 - 14)
  cases <- list(tree = list(comm, tree, TRUE, classes), matrix = list(comm, d, FALSE, classes),
                sparse_tree = list(sparse, tree, TRUE, classes), sparse_matrix = list(sparse, d, FALSE, classes),
                no_classes = list(comm, apart, FALSE, no_classes),
                sparse_no_classes = list(sparse, apart, FALSE, no_classes))
  old <- options(phylopart.thread_work = 0)
  on.exit(options(old))
  for (name in names(cases)) {
    case <- cases[[name]]
    for (abundance in c("presence", "abundance", "counts")) {
      info <- paste(name, abundance)
      route <- options(phylopart.tree_route = case[[3]])
      survey <- engine_survey(case[[1]], case[[2]], abundance)
      options(route)
      expect_identical(is.null(survey$tree), !case[[3]], info = info)
      pass <- phylopart:::run_engine(survey, "within", threads = 1L)
      runs <- lapply(1:8, function(threads) phylopart:::run_engine(survey, c("within", "ist_pst_only"),
                                                                    threads = threads))
      for (threads in 2:8) expect_identical(runs[[threads]], runs[[1L]], info = paste(info, threads))
      alone <- runs[[1L]]
      expect_identical(alone$n_pairs[c("Ist", "Pst")], pass$n_pairs[c("Ist", "Pst")], info = info)
      expect_identical(alone$n_pairs[c("Ist", "Pst")], case[[4]], info = info)
      expect_lt(max(abs(alone$global[c("Ist", "Pst")] - pass$global[c("Ist", "Pst")])), 1e-13, label = info)
    }
  }
})
