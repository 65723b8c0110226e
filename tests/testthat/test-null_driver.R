# The null driver shared by the randomization tests: ties, label permutations,
# enumeration.

test_that("R and the running summaries count the same ties, absolute below 1 and relative above", {
  observed <- c(0.01, 50, -3, 1)
  tie <- 1e-6 * pmax(1, abs(observed))
  # Four values below the observed one and four above: the two nearest below
  # are ties, the two farthest are not.
  offsets <- c(-2, -1.01, -0.99, -0.5, 0.5, 0.99, 1.01, 2)
  replicates <- outer(offsets, tie) + rep(observed, each = length(offsets))
  running <- phylopart:::pair_summary(observed)
  for (r in seq_len(nrow(replicates))) running$add(replicates[r, ])
  expect_identical(running$state()$at_least, rep(6, 4))
  expect_identical(running$state()$at_most, rep(6, 4))
  expect_identical(phylopart:::tie_tolerance(observed), tie)
  for (k in seq_along(observed)) {
    in_r <- phylopart:::test_index(observed[k], replicates[, k], "greater")
    expect_identical(unname(in_r[["p_value"]]), 7 / 9, info = k)
    expect_identical(unname(in_r[["p_value"]]), running$finish("greater")$p_value[k], info = k)
  }
  running$close()
})

test_that("label permutations are drawn uniformly over their arrangements, within strata, and listed once each", {
  arrangement <- function(model, labels, orders) vapply(orders, function(o) paste(labels[o], collapse = ""), "")
  labels <- c("A", "A", "B", "B", "B")
  model <- phylopart:::permutation_null("groups", "test", labels)
  expect_identical(model$count, 10)
  listed <- arrangement(model, labels, model$enumerate())
  expect_identical(length(unique(listed)), 10L)
  expect_identical(length(listed), 10L)
  set.seed(1)
  drawn <- table(factor(arrangement(model, labels, model$start()(5000)), levels = listed))
  expect_gt(stats::chisq.test(drawn)$p.value, 1e-4)
  # Within strata: each stratum keeps its labels.
  labels <- c("A", "B", "C", "A", "B", "B")
  strata <- c(1, 1, 1, 2, 2, 2)
  model <- phylopart:::permutation_null("groups", "test", labels, strata)
  expect_identical(model$count, 6 * 3)
  listed <- arrangement(model, labels, model$enumerate())
  expect_identical(length(unique(listed)), 18L)
  set.seed(2)
  drawn <- arrangement(model, labels, model$start()(2000))
  expect_true(all(drawn %in% listed))
  expect_gt(stats::chisq.test(table(factor(drawn, levels = listed)))$p.value, 1e-4)
})

test_that("the null band is the central 95 % of the defined null values", {
  values <- c(NaN, 1:41, Inf, NA)
  expect_identical(phylopart:::null_band(values), c(lower = 2, upper = 40))
})

test_that("partition_test() keeps the null values and p-values it had before the driver, to the bit", {
  source(test_path("fixtures", "null-cases.R"), local = TRUE)
  recorded <- readRDS(test_path("fixtures", "null-values.rds"))
  cases <- null_cases()
  expect_gt(recorded$c0$redrawn, 0)
  for (name in names(cases)) {
    actual <- null_outcome(cases[[name]])
    expected <- recorded[[name]]
    # An index the null model keeps is now reported as kept (its null mean
    # the observed value, its spread 0) where the record held the rounding
    # noise of its recomputed null values.
    for (table in c("summary", "pairwise", "within")) {
      if (is.null(actual[[table]])) next
      rows <- which(actual[[table]]$null_sd == 0 & expected[[table]]$null_sd != 0)
      expect_lt(max(0, expected[[table]]$null_sd[rows]), 1e-12)
      expected[[table]][rows, ] <- phylopart:::keep_fixed(expected[[table]][rows, ])
    }
    expect_identical(actual, expected, info = name)
  }
})

test_that("the tests on the driver give the same null values on two workers as in the session", {
  # Replicates this few would stay in the session: the workers are made to take them.
  cost <- options(phylopart.future_seconds = 0)
  on.exit(options(cost), add = TRUE)
  skip_if_not_installed("future")
  skip_if_not_installed("ape")
  set.seed(12)
  tree <- ape::rcoal(8, tip.label = letters[1:8])
  comm <- matrix(rpois(8 * 8, 2) + diag(8), 8, 8, dimnames = list(sprintf("p%d", 1:8), letters[1:8]))
  runs <- list(
    groups = function() group_test(comm, tree, groups = rep(c("u", "v"), 4), reps = 40)$null_values,
    locations = function() partition_space(comm, tree, coords = cbind(1:8, 0), classes = 3, reps = 40)$null_values,
    species = function() partition_space(comm, tree, coords = cbind(1:8, 0), classes = 3, null = "plots",
                                         reps = 40)$null_values,
    nodes = function() partition_nodes(comm, tree, reps = 40)$p_value)
  quiet <- function(run) {
    set.seed(6)
    suppressMessages(run())
  }
  sequential <- lapply(runs, quiet)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- lapply(runs, quiet)
  for (name in names(runs)) expect_identical(parallel[[name]], sequential[[name]], info = name)
})

test_that("each worker takes a run of consecutive blocks, the session the last ones, and work too small for futures stays in the session", {
  skip_if_not_installed("future")
  # A replicate's value and the process that drew it.
  model <- phylopart:::permutation_null("plots", "test", letters[1:12])
  statistic <- function() function(order) list(defined = TRUE, kept = c(sum(order * 1:12), Sys.getpid()))
  columns <- c("value", "process")
  run <- function(reps) {
    set.seed(4)
    phylopart:::run_replicates(model, reps, 1L, statistic, columns)$values
  }
  session <- lapply(c(small = 40, large = 90), run)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  small <- run(40)
  cost <- options(phylopart.future_seconds = 0)
  on.exit(options(cost), add = TRUE)
  # The first run on these workers loads the package there while the
  # session works; on the second the workers are known to have it, and each
  # takes its first run before the session takes a block.
  first <- run(90)
  large <- run(90)
  expect_identical(small, session$small)
  expect_identical(first[, "value"], session$large[, "value"])
  expect_identical(large[, "value"], session$large[, "value"])
  # 30 blocks of 3 replicates: a third of them to each worker at first,
  # the last block in the session.
  process <- large[, "process"]
  expect_length(unique(process[1:30]), 1L)
  expect_length(unique(process[31:60]), 1L)
  expect_false(any(process[1:60] == Sys.getpid()))
  expect_false(process[1] == process[31])
  expect_true(all(process[88:90] == Sys.getpid()))
})

test_that("an error in a block on a worker stops the run as it was raised, and the workers stay usable", {
  skip_if_not_installed("future")
  model <- phylopart:::permutation_null("plots", "test", letters[1:12])
  session <- Sys.getpid()
  statistic <- function() function(order) {
    if (Sys.getpid() != session) stop("a block failed on a worker")
    list(defined = TRUE, kept = sum(order * 1:12))
  }
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  cost <- options(phylopart.future_seconds = 0)
  on.exit(options(cost), add = TRUE)
  # Workers known to have the package take their runs before the session
  # takes a block.
  phylopart:::run_replicates(model, 90, 1L, function() function(order) list(defined = TRUE, kept = 1), "value")
  expect_error(phylopart:::run_replicates(model, 90, 1L, statistic, "value"), "a block failed on a worker")
  expect_identical(future::value(future::future(Sys.getpid() != session)), TRUE)
  # The work the futures read from a file is gone with the run.
  expect_length(list.files(tempdir(), "^phylopart-work-"), 0L)
})

test_that("futures on the workers of this machine read their shared work from one file, elsewhere carry it", {
  skip_if_not_installed("future")
  work <- list(dist = matrix(stats::runif(16), 4), run = function(x) x + 1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(phylopart:::shared_work(work), work)
  future::plan(future::multisession, workers = 2)
  shared <- phylopart:::shared_work(work)
  expect_s3_class(shared, "phylopart_work_file")
  expect_true(file.exists(shared$path))
  read <- future::value(future::future(quote(f(w)), substitute = FALSE,
                                       globals = list(f = phylopart:::work_of, w = shared), seed = FALSE))
  expect_identical(read$dist, work$dist)
  expect_identical(read$run(1), 2)
  phylopart:::release_work(shared)
  expect_false(file.exists(shared$path))
  # A directory that cannot take the file: the work travels with the futures.
  expect_identical(phylopart:::shared_work(work, dir = file.path(tempdir(), "missing", "dir")), work)
  # Distances beyond future's limit on the size of globals (500 MB by
  # default, about 7900 species) reach the workers through the file.
  set.seed(1)
  d <- as.matrix(stats::dist(matrix(stats::runif(240), 120)))
  dimnames(d) <- list(paste0("s", 1:120), paste0("s", 1:120))
  comm <- matrix(stats::rbinom(20 * 120, 1, 0.2), 20, dimnames = list(paste0("p", 1:20), colnames(d)))
  limits <- options(future.globals.maxSize = 2^16, phylopart.future_seconds = 0)
  on.exit(options(limits), add = TRUE)
  set.seed(2)
  apart <- partition_test(comm, d, null = "tips", reps = 39)$null_values
  future::plan(future::sequential)
  set.seed(2)
  expect_identical(apart, partition_test(comm, d, null = "tips", reps = 39)$null_values)
})

test_that("a summary's tests formed part by part are those of the whole, kept families and adjustment included", {
  set.seed(3)
  observed <- c(stats::rnorm(10), NA, 0)
  running <- phylopart:::pair_summary(observed)
  for (r in 1:9) running$add(c(stats::rnorm(10), NA, 0))
  whole <- running$finish("two.sided")
  # Three families of four tests, read three tests at a time.
  parts <- phylopart:::summary_columns(running, 0, c("a", "b", "c"), 4, "two.sided", "holm", kept = "b", chunk = 3)
  kept <- 5:8
  whole[kept, ] <- phylopart:::keep_fixed(whole[kept, ])
  whole$p_adjusted <- stats::ave(whole$p_value, rep(1:3, each = 4), FUN = function(p) stats::p.adjust(p, "holm"))
  expect_identical(parts, as.list(whole))
  # A part is read from the native state; one beyond it is refused.
  expect_identical(running$state(4, 3)$mean, running$state()$mean[5:7])
  for (range in list(c(10, 3), c(-1, 2), c(NA, 1))) {
    expect_error(phylopart:::native(.Call(phylopart:::phylopart_summary_state, running$pointer, as.integer(range))),
                 class = "phylopart_error_input")
  }
  running$release()
})
