# The kept values of `reps` replicates of `model`, run as partition_test()
# runs them.
replicates_of <- function(model, prepared, reps, max_numbers = 2^24) {
  layout <- phylopart:::replicate_layout(prepared, FALSE)
  observed <- phylopart:::run_values(prepared, layout)
  statistic <- phylopart:::partition_statistic(model, list(prepared), layout, list(observed$required))
  phylopart:::run_replicates(model, reps, 1L, statistic, layout$names, max_numbers = max_numbers)$values
}

# A small survey: 6 plots, 9 species, counts with absences, and random
# distances between species.
survey <- function() {
  set.seed(42)
  species <- sprintf("sp%d", 1:9)
  comm <- matrix(rpois(54, 3) * rbinom(54, 1, 0.6), 6, 9,
                 dimnames = list(sprintf("plot%d", 1:6), species))
  comm[, 1:2] <- comm[, 1:2] + 1
  d <- as.matrix(stats::dist(matrix(runif(18), 9)))
  dimnames(d) <- list(species, species)
  list(comm = comm, d = d)
}

# "swap" needs vegan; the other null models are tested without it.
null_models <- function() c("tips", "plots", if (requireNamespace("vegan", quietly = TRUE)) "swap")

test_that("each null model keeps what it must keep", {
  s <- survey()
  counts <- phylopart:::new_survey(s$comm, s$d, "counts", NULL)
  presence <- phylopart:::new_survey(s$comm, s$d, "presence", NULL)
  set.seed(1)
  n <- 30
  keeps <- list(
    tips = function(r, p) {
      # The table and the distances are untouched; the species take the
      # distances of others.
      expect_identical(r$comm, p$comm)
      expect_identical(r$dist, p$dist)
      expect_setequal(r$index, p$index)
      !identical(r$index, p$index)
    },
    plots = function(r, p) {
      expect_identical(apply(r$comm, 2, sort), apply(p$comm, 2, sort))
      expect_identical(r$dist, p$dist)
      !identical(r$comm, p$comm)
    },
    swap = function(r, p) {
      expect_true(all(r$comm == 0 | r$comm == 1))
      # The prepared table keeps its values; their signs are the presences.
      expect_identical(rowSums(r$comm), rowSums(sign(p$comm)))
      expect_identical(colSums(r$comm), colSums(sign(p$comm)))
      expect_identical(r$dist, p$dist)
      !identical(r$comm, p$comm)
    }
  )
  for (null in null_models()) {
    prepared <- if (null == "swap") presence else counts
    model <- phylopart:::null_model(null, prepared, "comm", NULL, NULL)
    changed <- vapply(model$start()(n), function(draw) {
      keeps[[null]](model$apply(prepared, draw), prepared)
    }, logical(1))
    expect_gt(sum(changed), n / 2)
  }
})

test_that("an index that the null model cannot change is not tested", {
  s <- survey()
  tree_pool <- cbind(rbind(s$d, extra = 2), extra = c(rep(2, 9), 0))
  cases <- list(
    list(dist = s$d, bounds = NULL, pool = "comm"),
    list(dist = s$d, bounds = c(0.3, 0.6), pool = "comm"),
    list(dist = tree_pool, bounds = NULL, pool = "tree")
  )
  for (case in cases) {
    set.seed(2)
    res <- partition_test(s$comm, case$dist, depths = case$bounds, null = "tips", reps = 15,
                          pool = case$pool)
    info <- paste(length(case$bounds), "bounds, pool", case$pool)
    expect_identical(res$fixed, "Ist", info = info)
    expect_equal(res$null_values[, "Ist"], rep(res$observed$global[["Ist"]], 15), tolerance = 1e-6,
                 info = info)
    expect_true(all(is.na(res$summary["Ist", c("ses", "p_value")])), info = info)
    # Kept exactly: its recomputed null values differ by rounding only.
    expect_identical(res$summary["Ist", c("null_mean", "null_sd")],
                     data.frame(null_mean = res$observed$global[["Ist"]], null_sd = 0, row.names = "Ist"))
    expect_identical(res$summary["Ist", "n_null"], 15)
    expect_false(anyNA(res$summary[c("Pst", "Bst", "PIst"), "p_value"]), info = info)
    expect_true(any(grepl("^Ist: not changed by this null model", capture.output(print(res)))))
  }
  # Under "plots" Ist does change and is tested.
  set.seed(2)
  res <- partition_test(s$comm, s$d, null = "plots", reps = 15)
  expect_identical(res$fixed, character(0))
  expect_false(is.na(res$summary["Ist", "p_value"]))
  expect_false(any(grepl("not changed", capture.output(print(res)))))
})

test_that("the result holds the observed partition, the null values and their summary", {
  s <- survey()
  set.seed(3)
  res <- partition_test(s$comm, s$d, abundance = "counts", null = "plots", reps = 12,
                        alternative = "greater")
  expect_s3_class(res, "phylopart_test")
  expect_s3_class(res$observed, "phylopart")
  expect_identical(res$observed$global,
                   partition_diversity(s$comm, s$d, abundance = "counts")$global)
  expect_identical(dim(res$null_values), c(12L, 4L))
  expect_identical(colnames(res$null_values), c("Ist", "Pst", "Bst", "PIst"))
  expect_identical(rownames(res$summary), c("Ist", "Pst", "Bst", "PIst"))
  expect_named(res$summary, c("observed", "null_mean", "null_sd", "ses", "p_value", "n_null"))
  finite <- is.finite(res$null_values[, "Pst"])
  expect_equal(res$summary["Pst", "null_mean"], mean(res$null_values[finite, "Pst"]))
  expect_equal(res$summary["Pst", "ses"],
               (res$observed$global[["Pst"]] - mean(res$null_values[finite, "Pst"])) /
                 sd(res$null_values[finite, "Pst"]))
  expect_identical(res[c("null", "reps", "alternative", "pool", "chains", "burnin", "thin")],
                   list(null = "plots", reps = 12L, alternative = "greater", pool = "comm",
                        chains = 1L, burnin = NULL, thin = NULL))
  expect_identical(res$dropped, 0L)
  out <- capture.output(print(res))
  expect_match(out[1], "among 6 plots \\(values read as counts\\)")
  expect_true(any(grepl("Null model \"plots\"", out)))
  expect_true(any(grepl("^12 replicates, alternative: greater", out)))
  expect_true(any(grepl("^PIst", out)))
  set.seed(3)
  one <- capture.output(print(partition_test(s$comm, s$d, reps = 1)))
  expect_true(any(grepl("^1 replicate, alternative", one)))
})

test_that("p-values agree with the enumerated null distribution of three species", {
  # Three species have six arrangements on the tips; with distinct
  # distances each gives its own Pst, so every replicate can be traced back
  # to its arrangement.
  d <- matrix(c(0, 1, 3, 1, 0, 4, 3, 4, 0), 3, dimnames = list(letters[1:3], letters[1:3]))
  comm <- rbind(p1 = c(a = 6, b = 3, c = 0), p2 = c(a = 2, b = 5, c = 1), p3 = c(a = 0, b = 2, c = 7))
  arrangements <- list(1:3, c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2), c(3, 2, 1))
  enumerated <- t(vapply(arrangements, function(p) {
    shuffled <- d[p, p]
    dimnames(shuffled) <- dimnames(d)
    partition_diversity(comm, shuffled)$global
  }, numeric(4)))
  expect_equal(anyDuplicated(enumerated[, "Pst"]), 0L)
  observed <- enumerated[1, ]
  # The shuffles are uniform over the six: about 100 each of 600.
  model <- phylopart:::null_model("tips", phylopart:::new_survey(comm, d, "abundance", NULL), "comm",
                                  NULL, NULL)
  expect_identical(model$count, 6)
  set.seed(4)
  drawn <- vapply(drawn_in_blocks(model, 600), paste, "", collapse = "")
  times <- tabulate(match(drawn, vapply(arrangements, paste, "", collapse = "")), 6)
  expect_identical(sum(times), 600L)
  expect_true(all(times > 60 & times < 140))
  tie <- function(index) 1e-6 * max(1, abs(observed[[index]]))
  p_value <- function(greater, less, alternative) {
    switch(alternative, greater = greater, less = less, two.sided = min(1, 2 * min(greater, less)))
  }
  for (alternative in c("greater", "less", "two.sided")) {
    # Fewer replicates than arrangements: drawn at random, (k + 1) / (n + 1).
    set.seed(4)
    reps <- 5
    res <- partition_test(comm, d, null = "tips", reps = reps, alternative = alternative)
    expect_false(res$exact)
    expect_identical(res$observed$global, observed)
    which_one <- match(res$null_values[, "Pst"], enumerated[, "Pst"])
    expect_false(anyNA(which_one))
    expect_identical(res$null_values, enumerated[which_one, , drop = FALSE])
    times <- tabulate(which_one, 6)
    for (index in c("Pst", "Bst", "PIst")) {
      greater <- (sum(times[enumerated[, index] >= observed[[index]] - tie(index)]) + 1) / (reps + 1)
      less <- (sum(times[enumerated[, index] <= observed[[index]] + tie(index)]) + 1) / (reps + 1)
      expect_equal(res$summary[index, "p_value"], p_value(greater, less, alternative),
                   info = paste(alternative, index))
    }
    # As many or more: each arrangement once, the p-value the share of the
    # six as extreme as the observed one, whatever the seed and the number.
    for (reps in c(6, 600)) {
      set.seed(reps)
      res <- suppressMessages(partition_test(comm, d, null = "tips", reps = reps, alternative = alternative))
      expect_true(res$exact)
      which_one <- match(res$null_values[, "Pst"], enumerated[, "Pst"])
      expect_identical(sort(which_one), 1:6)
      expect_identical(res$null_values, enumerated[which_one, , drop = FALSE])
      for (index in c("Pst", "Bst", "PIst")) {
        greater <- mean(enumerated[, index] >= observed[[index]] - tie(index))
        less <- mean(enumerated[, index] <= observed[[index]] + tie(index))
        expect_equal(res$summary[index, "p_value"], p_value(greater, less, alternative),
                     info = paste(alternative, index, reps))
      }
      expect_identical(res$summary$n_null, rep(6, 4))
    }
  }
  # The arrangements as extreme as the observed one: Pst 2 of 6 above, 5 of 6 below.
  expect_equal(sum(enumerated[, "Pst"] >= observed[["Pst"]]), 2)
  expect_equal(sum(enumerated[, "Pst"] <= observed[["Pst"]]), 5)
})

test_that("the same seed gives the same result, however the replicates are run", {
  s <- survey()
  presence <- (s$comm > 0) * 1
  for (null in null_models()) {
    comm <- if (null == "swap") presence else s$comm
    set.seed(5)
    first <- partition_test(comm, s$d, null = null, reps = 25)
    set.seed(5)
    second <- partition_test(comm, s$d, null = null, reps = 25)
    expect_identical(second$null_values, first$null_values)
    # Drawn block by block, each block from its own stream, then evaluated
    # one by one.
    set.seed(5)
    prepared <- phylopart:::new_survey(comm, s$d, "abundance", NULL)
    model <- phylopart:::null_model(null, prepared, "comm", NULL, NULL)
    by_hand <- t(vapply(drawn_in_blocks(model, 25), function(draw) {
      phylopart:::run_partition(model$apply(prepared, draw))$global
    }, numeric(4)))
    expect_identical(unname(first$null_values), unname(by_hand))
    # Drawing in several blocks continues the same sequence (the swap chain
    # included).
    set.seed(5)
    prepared <- phylopart:::new_survey(comm, s$d, "abundance", NULL)
    model <- phylopart:::null_model(null, prepared, "comm", NULL, NULL)
    blocks <- replicates_of(model, prepared, 25, max_numbers = 7 * model$numbers)
    expect_identical(blocks, first$null_values)
  }
})

test_that("two workers give the same result as one", {
  # Replicates this few would stay in the session: the workers are made to take them.
  cost <- options(phylopart.future_seconds = 0)
  on.exit(options(cost), add = TRUE)
  skip_if_not_installed("future")
  s <- survey()
  presence <- (s$comm > 0) * 1
  nulls <- null_models()
  sequential <- lapply(nulls, function(null) {
    set.seed(6)
    partition_test(if (null == "swap") presence else s$comm, s$d, null = null, reps = 20)
  })
  # The pairs' summaries of blocks run in the session are merged natively,
  # those of the workers' blocks from the states they send back.
  paired <- function() {
    set.seed(6)
    partition_test(s$comm, s$d, reps = 20, pairwise = TRUE)[c("pairwise", "within")]
  }
  paired_here <- paired()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- lapply(nulls, function(null) {
    set.seed(6)
    partition_test(if (null == "swap") presence else s$comm, s$d, null = null, reps = 20)
  })
  for (i in seq_along(nulls)) expect_identical(parallel[[i]]$null_values, sequential[[i]]$null_values)
  expect_identical(paired(), paired_here)
})

test_that("progress is reported through progressr when asked for", {
  skip_if_not_installed("progressr")
  s <- survey()
  old <- options(progressr.enable = TRUE)  # off by default outside interactive sessions
  on.exit(options(old), add = TRUE)
  steps <- 0
  withCallingHandlers(
    partition_test(s$comm, s$d, reps = 7),
    progression = function(p) {
      if (identical(p$type, "update")) steps <<- steps + p$amount
    }
  )
  expect_equal(steps, 7)
})

test_that("non-finite null values are left out of the summary", {
  # plot3 holds one species: under the routine its PIst with any plot, and
  # so the global PIst, is not a number, in every replicate under "tips".
  d <- three_species_dist(letters[1:3])
  comm <- rbind(plot1 = c(a = 2, b = 1, c = 1), plot2 = c(a = 1, b = 3, c = 0),
                plot3 = c(a = 0, b = 0, c = 5))
  set.seed(7)
  # The observed PIst is NaN too, and said, on one tree as on several.
  expect_warning(res <- partition_test(comm, d, reps = 5, engine = "mirtana"), "NaN with engine = \"mirtana\"",
                 class = "phylopart_undefined")
  tree <- ape::read.tree(text = "((a:1,b:1):1,c:2);")
  trees <- structure(list(tree, ape::compute.brlen(tree, 1)), class = "multiPhylo")
  expect_warning(partition_test(comm, trees, reps = 2, engine = "mirtana"), "NaN with engine = \"mirtana\"",
                 class = "phylopart_undefined")
  expect_warning(partition_diversity(comm, trees, engine = "mirtana"), "NaN with engine = \"mirtana\"",
                 class = "phylopart_undefined")
  expect_true(all(is.nan(res$null_values[, "PIst"])))
  expect_identical(res$summary["PIst", "n_null"], 0)
  expect_true(all(is.na(unlist(res$summary["PIst", c("null_mean", "null_sd", "ses", "p_value")]))))
  expect_identical(res$summary["Ist", "n_null"], 5)
})

test_that("unique abbreviations of the settings are taken", {
  s <- survey()
  set.seed(8)
  expect_identical(partition_test(s$comm, s$d, null = "pl", reps = 2, alternative = "l")[c("null", "alternative")],
                   list(null = "plots", alternative = "less"))
})

test_that("\"swap\" takes presence data however given, and refuses other tables", {
  skip_if_not_installed("vegan")
  s <- survey()
  for (abundance in c("abundance", "counts")) {
    expect_error(partition_test(s$comm, s$d, abundance = abundance, null = "swap", reps = 5),
                 "`null` = \"swap\" needs presence-absence data", fixed = TRUE)
  }
  set.seed(9)
  from_counts <- partition_test(s$comm, s$d, abundance = "presence", null = "swap", reps = 10)
  set.seed(9)
  from_zero_one <- partition_test((s$comm > 0) * 1, s$d, null = "swap", reps = 10)
  expect_identical(from_counts$null_values, from_zero_one$null_values)
  # Each plot's species are all in every richer plot: no swap is possible.
  nested <- rbind(p1 = c(a = 1, b = 1, c = 1), p2 = c(a = 1, b = 1, c = 0), p3 = c(a = 0, b = 1, c = 0))
  d <- matrix(1, 3, 3, dimnames = list(letters[1:3], letters[1:3]))
  diag(d) <- 0
  expect_error(suppressWarnings(partition_test(nested, d, null = "swap", reps = 5)),
               "`null` = \"swap\" cannot change this table", fixed = TRUE)
})

# The null values that the tables of `tables` (plots x species x n) give.
values_of_tables <- function(prepared, tables) {
  t(apply(tables, 3, function(table) {
    phylopart:::run_partition(phylopart:::survey_with_table(prepared, table))$global
  }))
}

test_that("vegan's methods give the tables of vegan's simulate() with the same seed", {
  skip_if_not_installed("vegan")
  s <- survey()
  data_of <- list(presence = s$comm, counts = s$comm, abundance = s$comm * 0.75)
  cases <- list(
    list(method = "r1", abundance = "presence"),
    # quasiswap draws other tables when asked for fewer at a time.
    list(method = "quasiswap", abundance = "presence", blocks = FALSE),
    list(method = "curveball", abundance = "presence"),
    list(method = "swap", abundance = "presence"),
    list(method = "r2dtable", abundance = "counts"),
    list(method = "swap_count", abundance = "counts"),
    list(method = "swsh_samp", abundance = "abundance", blocks = FALSE),
    list(method = "abuswap_c", abundance = "abundance")
  )
  reps <- 6
  for (case in cases) {
    comm <- data_of[[case$abundance]]
    prepared <- phylopart:::new_survey(comm, s$d, case$abundance, NULL)
    sequential <- vegan::make.commsim(case$method)$isSeq
    steps <- if (sequential) list(burnin = 40, thin = 7) else list()
    set.seed(11)
    res <- do.call(partition_test, c(list(comm, s$d, abundance = case$abundance, null = case$method,
                                          reps = reps), steps))
    set.seed(11)
    model <- vegan::nullmodel(prepared$comm, case$method)
    ours <- phylopart:::null_model(case$method, prepared, "comm", steps$burnin, steps$thin)
    tables <- in_blocks(ours, reps, function(n) {
      tables <- if (sequential) {
        simulate(update(model, nsim = 40), nsim = n, thin = 7)
      } else {
        simulate(model, nsim = n)
      }
      lapply(seq_len(n), function(i) tables[, , i])
    })
    tables <- array(unlist(tables), c(dim(prepared$comm), reps))
    expect_identical(unname(res$null_values), unname(values_of_tables(prepared, tables)),
                     info = case$method)
    expect_identical(res$summary$n_null, rep(reps, 4), info = case$method)
    expect_identical(res[c("burnin", "thin")],
                     if (sequential) list(burnin = 40L, thin = 7L) else list(burnin = NULL, thin = NULL),
                     info = case$method)
    # Blocks of two tables continue the same draws (the same chain).
    if (isFALSE(case$blocks)) next
    set.seed(11)
    model <- phylopart:::null_model(case$method, prepared, "comm", steps$burnin, steps$thin)
    blocks <- replicates_of(model, prepared, reps, max_numbers = 2 * length(comm))
    expect_identical(blocks, res$null_values, info = case$method)
  }
  # A commsim object is taken as it is; the defaults of a chain are printed.
  set.seed(12)
  by_object <- partition_test(s$comm, s$d, abundance = "presence", null = vegan::make.commsim("curveball"),
                              reps = 4)
  set.seed(12)
  by_name <- partition_test(s$comm, s$d, abundance = "presence", null = "curveball", reps = 4)
  expect_identical(by_object$null_values, by_name$null_values)
  expect_identical(by_name[c("burnin", "thin")], list(burnin = 60L, thin = 18L))  # 10 and 3 times 6 plots
  expect_true(any(grepl("^One chain with a burn-in of 60 steps, then a table every 18 steps",
                        capture.output(print(by_name)))))
})

test_that("a method that does not suit the data is refused with those that do", {
  skip_if_not_installed("vegan")
  s <- survey()
  cases <- list(
    list(null = "curveball", abundance = "counts", comm = s$comm,
         error = "`null` = \"curveball\" needs presence-absence data", suits = "\"r2dtable\""),
    list(null = "r2dtable", abundance = "presence", comm = s$comm,
         error = "`null` = \"r2dtable\" needs whole numbers (counts), not presences", suits = "\"curveball\""),
    list(null = "r2dtable", abundance = "abundance", comm = s$comm * 0.75,
         error = "`null` = \"r2dtable\" needs whole numbers", suits = "\"swsh_samp\""),
    list(null = "abuswap_r", abundance = "presence", comm = s$comm,
         error = "`null` = \"abuswap_r\" needs abundances or counts, not presences", suits = "\"swap\"")
  )
  for (case in cases) {
    err <- expect_error(partition_test(case$comm, s$d, abundance = case$abundance, null = case$null,
                                       reps = 3), case$error, fixed = TRUE)
    expect_match(conditionMessage(err), "suit these data are \"tips\", \"plots\" and vegan's", fixed = TRUE)
    expect_match(conditionMessage(err), case$suits, fixed = TRUE)
  }
  expect_error(partition_test(s$comm, s$d, abundance = "presence", null = "curveball", reps = 3, thin = 0),
               "`thin` must be a positive whole number, not 0", fixed = TRUE)
  expect_error(partition_test(s$comm, s$d, abundance = "presence", null = "curveball", reps = 3, burnin = -1),
               "`burnin` must be a whole number, 0 or more, not -1", fixed = TRUE)
  expect_error(partition_test(s$comm, s$d, abundance = "presence", null = "r1", reps = 3, burnin = 5),
               "`burnin` applies to sequential null models only, not to null = \"r1\"", fixed = TRUE)
})

test_that("chains give the same result under any plan, from streams of the session's seed", {
  # Replicates this few would stay in the session: the workers are made to take them.
  cost <- options(phylopart.future_seconds = 0)
  on.exit(options(cost), add = TRUE)
  skip_if_not_installed("vegan")
  skip_if_not_installed("future")
  s <- survey()
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  run <- function() {
    set.seed(13)
    res <- partition_test(s$comm, s$d, abundance = "presence", null = "curveball", reps = 9,
                          chains = 2, burnin = 30, thin = 5)
    list(res = res, next_number = runif(1))
  }
  for (kind in c("Mersenne-Twister", "Knuth-TAOCP-2002")) {
    RNGkind(kind)
    sequential <- run()
    old <- future::plan(future::multisession, workers = 2)
    parallel <- run()
    future::plan(old)
    expect_identical(parallel$res$null_values, sequential$res$null_values, info = kind)
    expect_identical(RNGkind()[[1]], kind)
    # The session's generator has made one draw, the seed of the streams.
    set.seed(13)
    seed <- sample.int(.Machine$integer.max, 1L)
    expect_identical(sequential$next_number, runif(1), info = kind)
    # Chain 1 holds replicates 1 to 5, chain 2 the other 4, each from its
    # own stream and its own burn-in.
    set.seed(seed, kind = "L'Ecuyer-CMRG")
    stream <- .Random.seed
    prepared <- phylopart:::new_survey(s$comm, s$d, "presence", NULL)
    by_hand <- lapply(c(5, 4), function(n) {
      stream <<- parallel::nextRNGStream(stream)
      assign(".Random.seed", stream, envir = globalenv())
      chain <- update(vegan::nullmodel(prepared$comm, "curveball"), nsim = 30)
      values_of_tables(prepared, simulate(chain, nsim = n, thin = 5))
    })
    RNGkind(kind)
    expect_identical(unname(sequential$res$null_values), unname(do.call(rbind, by_hand)), info = kind)
  }
})

test_that("the tree pool draws the species of each replicate from all tips", {
  s <- survey()
  # Three species that no plot holds, far from the others.
  pool <- rbind(cbind(s$d, matrix(5, 9, 3)), cbind(matrix(5, 3, 9), 1 - diag(3)))
  dimnames(pool) <- list(c(rownames(s$d), "x1", "x2", "x3"), c(rownames(s$d), "x1", "x2", "x3"))
  set.seed(14)
  res <- partition_test(s$comm, pool, null = "tips", pool = "tree", reps = 30)
  set.seed(14)
  prepared <- phylopart:::new_survey(s$comm, pool, "abundance", NULL, prune = FALSE)
  model <- phylopart:::null_model("tips", prepared, "tree", NULL, NULL)
  by_hand <- t(vapply(in_blocks(model, 30, function(n) lapply(seq_len(n), function(i) sample.int(12, 9))),
                      function(index) {
                        phylopart:::run_partition(phylopart:::survey_with_index(prepared, index))$global
                      }, numeric(4)))
  expect_identical(unname(res$null_values), unname(by_hand))
  expect_true(any(grepl("all tips of the phylogeny", capture.output(print(res)))))
  # The species of `comm` alone never reach the distance 5 of the pool.
  set.seed(14)
  among_comm <- partition_test(s$comm, pool, null = "tips", reps = 30)
  expect_gt(max(res$null_values[, "PIst"]) - min(res$null_values[, "PIst"]),
            max(among_comm$null_values[, "PIst"]) - min(among_comm$null_values[, "PIst"]))
  # From a tree, the tips that no plot holds are in the pool too.
  skip_if_not_installed("ape")
  tree <- ape::rcoal(12, tip.label = rownames(pool))
  set.seed(15)
  from_tree <- partition_test(s$comm, tree, null = "tips", pool = "tree", reps = 10)
  set.seed(15)
  from_distances <- partition_test(s$comm, tip_distances(tree), null = "tips", pool = "tree", reps = 10)
  expect_identical(from_tree$null_values, from_distances$null_values)
  # Every distance of the pool is used, so every one is checked.
  pool["x1", "x2"] <- pool["x2", "x1"] <- NA
  expect_error(partition_test(s$comm, pool, null = "tips", pool = "tree", reps = 3),
               "`dist` has missing (NA or NaN) distances", fixed = TRUE)
  expect_silent(partition_test(s$comm, pool, null = "tips", reps = 3))
  # Three species drawn from four tips: 24 ordered draws, each taken once.
  comm <- rbind(p1 = c(a = 6, b = 3, c = 0), p2 = c(a = 2, b = 5, c = 1), p3 = c(a = 0, b = 2, c = 7))
  four <- matrix(c(0, 1, 3, 6, 1, 0, 4, 7, 3, 4, 0, 2, 6, 7, 2, 0), 4, dimnames = list(c(letters[1:3], "x"), c(letters[1:3], "x")))
  draws <- expand.grid(1:4, 1:4, 1:4)
  draws <- draws[apply(draws, 1, function(o) length(unique(o)) == 3L), ]
  by_hand <- t(apply(draws, 1, function(o) {
    shuffled <- four[o, o]
    dimnames(shuffled) <- list(letters[1:3], letters[1:3])
    partition_diversity(comm, shuffled)$global
  }))
  observed <- partition_diversity(comm, four[1:3, 1:3])$global
  res <- suppressMessages(partition_test(comm, four, null = "tips", pool = "tree", reps = 50, alternative = "greater"))
  expect_true(res$exact)
  expect_equal(sort(res$null_values[, "Pst"]), unname(sort(by_hand[, "Pst"])), tolerance = 1e-14)
  for (index in c("Pst", "Bst", "PIst")) {
    expect_equal(res$summary[index, "p_value"],
                 mean(by_hand[, index] >= observed[[index]] - 1e-6 * max(1, abs(observed[[index]]))), info = index)
  }
})

test_that("replicates that leave a pair or a plot undefined are drawn again, with both engines", {
  # Every species sits in one plot only: shuffled among the plots, they
  # often leave a plot empty or with a single species. The double engine
  # would then leave that plot's pairs out of the global sums and give a
  # finite index over fewer pairs; such a replicate must not count.
  comm <- kronecker(diag(4), t(c(3, 1, 2, 4)))
  dimnames(comm) <- list(sprintf("p%d", 1:4), letters[1:16])
  d <- as.matrix(stats::dist(1:16))
  dimnames(d) <- list(letters[1:16], letters[1:16])
  for (engine in c("double", "mirtana")) {
    set.seed(16)
    prepared <- phylopart:::new_survey(comm, d, "abundance", NULL, engine = engine)
    layout <- phylopart:::replicate_layout(prepared, FALSE)
    required <- phylopart:::run_values(prepared, layout)$required
    model <- phylopart:::null_model("plots", prepared, "comm", NULL, NULL)
    first <- lapply(drawn_in_blocks(model, 50), function(draw) phylopart:::run_values(model$apply(prepared, draw), layout))
    defined <- vapply(first, function(run) phylopart:::defines_observed(run$required, required), logical(1))
    expect_gt(sum(!defined), 5)
    if (engine == "double") {
      # The undefined ones have finite global indices over fewer pairs.
      finite <- vapply(first[!defined], function(run) all(is.finite(run$kept[1:2])), logical(1))
      expect_true(any(finite))
    }
    set.seed(16)
    expect_no_warning(res <- partition_test(comm, d, null = "plots", reps = 50, engine = engine))
    expect_identical(res$summary$n_null, rep(50, 4), info = engine)
    expect_identical(res$dropped, 0L)
    expect_gte(res$redrawn, sum(!defined))
    # The replicates defined at the first draw are kept as drawn.
    by_hand <- do.call(rbind, lapply(first[defined], function(run) run$kept[1:4]))
    expect_identical(unname(res$null_values[defined, ]), unname(by_hand), info = engine)
  }
})

test_that("replicates still undefined after their new draws are left out and reported", {
  skip_if_not_installed("vegan")
  s <- survey()
  # Independent tables that give every plot a single species: no pair of
  # plots defines PIst or Bst, which the observed table defines.
  single <- vegan::commsim("single", isSeq = FALSE, binary = FALSE, mode = "double",
                           fun = function(x, n, nr, nc, rs, ...) {
                             out <- array(0, c(nr, nc, n))
                             for (i in seq_len(n)) out[cbind(seq_len(nr), seq_len(nr), i)] <- rs
                             out
                           })
  expect_warning(res <- partition_test(s$comm, s$d, null = single, reps = 3),
                 "left 3 replicates of 3 without what the observed data define", class = "phylopart_null_dropped")
  expect_identical(res$dropped, 3L)
  expect_identical(res$redrawn, 300)
  expect_identical(res$summary$n_null, rep(0, 4))
  expect_true(all(is.na(res$null_values)))
  expect_true(any(grepl("Left out: 3 replicates", capture.output(print(res)))))
})

test_that("a chain goes on to its next tables in place of undefined ones", {
  skip_if_not_installed("vegan")
  s <- survey()
  # A chain of its own whose every second table gives each plot a single
  # species; the other tables are the observed one.
  single <- vegan::commsim("single", isSeq = TRUE, binary = FALSE, mode = "double",
                           fun = function(x, n, nr, nc, rs, ...) {
                             out <- array(s$comm, c(nr, nc, n))
                             for (i in seq_len(n)[seq_len(n) %% 2 == 0]) {
                               out[, , i] <- 0
                               out[cbind(seq_len(nr), seq_len(nr), i)] <- rs
                             }
                             out
                           })
  expect_no_warning(res <- partition_test(s$comm, s$d, null = single, reps = 6, burnin = 0, thin = 1))
  expect_identical(res$dropped, 0L)
  expect_gt(res$redrawn, 0)
  expect_identical(res$summary$n_null, rep(6, 4))
  observed <- partition_diversity(s$comm, s$d)$global
  expect_identical(unname(res$null_values), unname(matrix(observed, 6, 4, byrow = TRUE)))
})

test_that("null tables of a method of one's own are checked", {
  skip_if_not_installed("vegan")
  s <- survey()
  returning <- function(values) {
    vegan::commsim("own", isSeq = FALSE, binary = FALSE, mode = "double",
                   fun = function(x, n, nr, nc, ...) values(array(x, c(nr, nc, n))))
  }
  cases <- list(
    list(function(a) -a, "abundance", "returned negative values"),
    list(function(a) { a[1] <- NA; a }, "abundance", "returned missing or infinite values"),
    list(function(a) { a[1] <- Inf; a }, "abundance", "returned missing or infinite values"),
    list(function(a) a + 0.5, "counts", "values that are not whole numbers")
  )
  comm <- s$comm
  for (case in cases) {
    expect_error(partition_test(comm, s$d, abundance = case[[2]], null = returning(case[[1]]), reps = 2),
                 case[[3]], fixed = TRUE, info = case[[3]])
  }
  expect_error(partition_test(comm, s$d, null = returning(function(a) -a), reps = 2), "`null` = \"own\"",
               fixed = TRUE)
})

# Plots on two sides of a tree's root: plots 1-4 hold only clade A, 5-8
# only clade B, so that pairs across the clades are far more different than
# random placements of the species on the tips make them.
clade_survey <- function() {
  set.seed(31)
  a <- ape::rcoal(8, tip.label = sprintf("a%d", 1:8))
  b <- ape::rcoal(8, tip.label = sprintf("b%d", 1:8))
  clade <- function(tree) sub(";$", "", ape::write.tree(tree))
  # Each clade a few units deep, the two 5 units below the root.
  tree <- ape::read.tree(text = sprintf("(%s:5,%s:5);", clade(a), clade(b)))
  comm <- matrix(0, 8, 16, dimnames = list(sprintf("p%d", 1:8), c(a$tip.label, b$tip.label)))
  for (p in 1:8) {
    clade <- if (p <= 4) 1:8 else 9:16
    comm[p, sample(clade, 5)] <- sample.int(6, 5, TRUE)
  }
  list(comm = comm, tree = tree)
}

test_that("pairwise tests find the pairs across clades, and keep the global nulls", {
  skip_if_not_installed("ape")
  s <- clade_survey()
  set.seed(32)
  plain <- partition_test(s$comm, s$tree, reps = 60, threads = 1)
  set.seed(32)
  res <- partition_test(s$comm, s$tree, reps = 60, pairwise = TRUE, threads = 2)
  expect_identical(res$null_values, plain$null_values)
  expect_named(res$pairwise, c("plot1", "plot2", "index", "observed", "null_mean", "null_sd",
                               "ses", "p_value", "n_null", "p_adjusted"))
  expect_identical(nrow(res$pairwise), 4L * 28L)
  pst <- res$pairwise[res$pairwise$index == "Pst", ]
  across <- (pst$plot1 %in% sprintf("p%d", 1:4)) != (pst$plot2 %in% sprintf("p%d", 1:4))
  expect_gt(min(pst$ses[across]), 2)
  expect_lt(median(pst$ses[!across]), min(pst$ses[across]))
  # Ist cannot move under the tips null; neither can D.
  expect_true(all(is.na(res$pairwise$ses[res$pairwise$index == "Ist"])))
  expect_true(all(is.na(res$within$ses[res$within$term == "D"])))
  expect_named(res$within, c("plot", "term", "observed", "null_mean", "null_sd", "ses", "p_value", "n_null", "p_adjusted"))
  # The running summaries agree with the null values kept one by one.
  set.seed(32)
  prepared <- phylopart:::new_survey(s$comm, s$tree, "abundance", NULL, threads = 1)
  model <- phylopart:::null_model("tips", prepared, "comm", NULL, NULL)
  draws <- drawn_in_blocks(model, 60)
  by_hand <- vapply(draws, function(draw) {
    as.vector(phylopart:::run_partition(model$apply(prepared, draw), pairs = TRUE)$pairwise$Pst)
  }, numeric(28))
  expect_equal(pst$null_mean, rowMeans(by_hand), tolerance = 1e-12)
  expect_equal(pst$null_sd, apply(by_hand, 1, sd), tolerance = 1e-10)
  greater <- (rowSums(by_hand >= pst$observed - 1e-6 * pmax(1, abs(pst$observed))) + 1) / 61
  less <- (rowSums(by_hand <= pst$observed + 1e-6 * pmax(1, abs(pst$observed))) + 1) / 61
  expect_equal(pst$p_value, pmin(1, 2 * pmin(greater, less)))
  expect_error(partition_test(s$comm, s$tree, reps = 5, pairwise = TRUE, engine = "mirtana"),
               "`pairwise` = TRUE needs the within-plot terms of the double engine", fixed = TRUE)
})

test_that("the memory of pairwise tests does not grow with the replicates", {
  skip_if_not_installed("ape")
  s <- clade_survey()
  size <- function(reps) {
    set.seed(33)
    res <- partition_test(s$comm, s$tree, reps = reps, pairwise = TRUE, threads = 1)
    as.numeric(utils::object.size(res[setdiff(names(res), "null_values")]))
  }
  # Only the global null values are kept per replicate; the 144 pair and
  # plot values of each go to running sums.
  expect_equal(size(400), size(20), tolerance = 1e-3)

  # The peak during a test of every pair of 300 plots, in a fresh process,
  # native summaries included: its result takes about 17 MB and the run
  # peaks near 55 MB above where it starts; keeping the 44 850 pairs' four
  # indices of each of 99 replicates would add 140 MB.
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status to read the peak resident size from")
  skip_if_not_installed("callr")
  peak_of_test <- function(lib, status_mb, reps) {
    .libPaths(c(lib, .libPaths()))
    suppressPackageStartupMessages(library(phylopart))
    set.seed(1)
    comm <- matrix(0, 300, 500, dimnames = list(sprintf("p%03d", 1:300), sprintf("s%03d", 1:500)))
    for (p in 1:300) comm[p, sample.int(500, 25)] <- stats::rpois(25, 3) + 1
    comm <- comm[, colSums(comm) > 0]
    d <- tip_distances(ape::rcoal(ncol(comm), tip.label = colnames(comm)))
    # A first run loads what the test uses; the peak is then reset to the
    # resident size where the kernel allows it (else it can only be higher).
    invisible(suppressMessages(partition_test(comm, d, reps = 2, pairwise = TRUE, threads = 1)))
    gc(full = TRUE)
    try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
    before <- status_mb("VmRSS")
    res <- suppressMessages(partition_test(comm, d, reps = reps, pairwise = TRUE, threads = 1))
    c(peak = status_mb("VmHWM") - before, result = as.numeric(utils::object.size(res)) / 2^20)
  }
  got <- callr::r(peak_of_test, list(dirname(find.package("phylopart")), status_mb, 99L))
  expect_gt(got[["result"]], 10)
  expect_lt(got[["peak"]], 6 * got[["result"]])
})

test_that("the depth profile is tested depth by depth", {
  skip_if_not_installed("ape")
  s <- clade_survey()
  depths <- c(0.5, 8, 100)
  set.seed(34)
  res <- partition_test(s$comm, s$tree, reps = 60, depths = depths, threads = 1)
  expect_identical(res$profile$depth, depths)
  expect_identical(res$profile$observed,
                   partition_diversity(s$comm, s$tree, depths = depths)$profile$Ist)
  expect_named(res$profile, c("depth", "lineages", "observed", "null_mean", "null_sd", "ses", "p_value",
                              "n_null", "lower", "upper", "p_adjusted"))
  expect_identical(res$profile$p_adjusted, stats::p.adjust(res$profile$p_value, "holm"))
  # The plots split at the root: lineages cut below it (but above the
  # clades) differ far more than at random; above every split, none differ.
  deep <- res$profile[nrow(res$profile) - 1L, ]
  expect_gte(deep$observed, deep$upper)
  expect_gt(deep$ses, 2)
  expect_true(all(res$profile$lower <= res$profile$upper, na.rm = TRUE))
  expect_null(partition_test(s$comm, s$tree, reps = 3)$profile)
})

test_that("the depth profile's global envelope holds 95 % of the null profiles, and the profile leaves it when its p is small", {
  skip_if_not_installed("ape")
  skip_if_not_installed("GET")
  s <- clade_survey()
  depths <- c(0.5, 2, 8, 30, 100)
  seen <- new.env()
  ns <- asNamespace("phylopart")
  suppressMessages(trace("global_envelope", tracer = bquote(assign("null", null, envir = .(seen))), where = ns,
                         print = FALSE))
  on.exit(suppressMessages(untrace("global_envelope", where = ns)), add = TRUE)
  for (null in c("tips", "plots")) {
    set.seed(36)
    res <- suppressMessages(partition_test(s$comm, s$tree, null = null, reps = 199, depths = depths, threads = 1))
    band <- res$profile_envelope
    defined <- is.finite(res$profile$observed)
    expect_identical(band$depth, depths[defined], info = null)
    expect_identical(res$profile_global$n_null, 199L, info = null)
    # The null profiles, as the envelope received them.
    curves <- seen$null[, defined, drop = FALSE]
    inside <- apply(curves, 1L, function(curve) all(curve >= band$lower & curve <= band$upper))
    expect_gte(mean(inside), 0.94)
    observed <- res$profile$observed[defined]
    expect_identical(any(observed < band$lower | observed > band$upper), res$profile_global$p_value <= 0.05,
                     info = null)
    expect_true(all(band$lower <= res$profile$lower[defined] & res$profile$upper[defined] <= band$upper))
    # The print says where the profile leaves the envelope; the tables give
    # its bounds at each depth (none where Ist is undefined).
    leaves <- depths[defined][observed < band$lower | observed > band$upper]
    line <- grep("^Depth profile of Ist against its global envelope", capture.output(print(res)), value = TRUE)
    expect_identical(line, sprintf("Depth profile of Ist against its global envelope (extreme rank length): global p = %s, %s",
                                   format(res$profile_global$p_value, digits = 4L),
                                   if (!length(leaves)) "within it everywhere" else
                                     paste0("leaves it at depth", if (length(leaves) > 1L) "s", " ",
                                            paste(leaves, collapse = ", "))), info = null)
    table <- as.data.frame(res, which = "profile")
    expect_identical(names(table), c(names(res$profile), "envelope_lower", "envelope_upper", "global_p_value"))
    expect_identical(table$envelope_lower[defined], band$lower)
    expect_identical(table$envelope_upper[defined], band$upper)
    expect_true(all(is.na(table$envelope_lower[!defined])))
    expect_identical(table$global_p_value, rep(res$profile_global$p_value, length(depths)))
    skip_if_not_installed("generics")
    long <- generics::tidy(res, which = "profile")
    expect_identical(names(long), c("depth", "lineages", "estimate", "null_mean", "null_sd", "statistic", "p.value",
                                    "adj.p.value", "n_null", "null_low", "null_high", "envelope_low",
                                    "envelope_high", "global.p.value", "method", "alternative"))
    expect_identical(long$envelope_high, table$envelope_upper)
    expect_identical(long$adj.p.value, res$profile$p_adjusted)
  }
  expect_lte(res$profile_global$p_value, 0.05)
  expect_gt(length(leaves), 0L)
  expect_error(as.data.frame(partition_test(s$comm, s$tree, reps = 3), which = "profile"),
               "`which` = \"profile\" needs a test with `depths`")
})

test_that("with every arrangement of the species once, the profile's global p-value is exact", {
  skip_if_not_installed("GET")
  comm <- rbind(p1 = c(a = 4, b = 1, c = 0, d = 2), p2 = c(a = 3, b = 2, c = 1, d = 0),
                p3 = c(a = 0, b = 1, c = 5, d = 2), p4 = c(a = 1, b = 0, c = 4, d = 3),
                p5 = c(a = 2, b = 2, c = 2, d = 1), p6 = c(a = 0, b = 3, c = 1, d = 4))
  d <- matrix(c(0, 1, 4, 6, 1, 0, 5, 7, 4, 5, 0, 2, 6, 7, 2, 0), 4, dimnames = list(letters[1:4], letters[1:4]))
  for (alternative in c("two.sided", "greater", "less")) {
    set.seed(3)
    res <- suppressMessages(partition_test(comm, d, reps = 99, depths = c(1.5, 3), alternative = alternative))
    expect_true(res$exact)
    expect_identical(res$profile_global$n_null, 24L)
    # The share of the 24 arrangements as extreme, the observed one counted
    # once: a multiple of 1/24, not of 1/25.
    p <- res$profile_global$p_value
    expect_lt(p, 1)
    expect_equal(p * 24, round(p * 24), tolerance = 1e-12, info = alternative)
  }
})

test_that("the profile and the pairs of a test are drawn", {
  skip_if_not_installed("ape")
  s <- clade_survey()
  set.seed(35)
  res <- partition_test(s$comm, s$tree, reps = 20, depths = c(0.5, 8, 100), pairwise = TRUE, threads = 1)
  expect_identical(draw_to_file(plot(res, which = "profile")), res)
  expect_identical(draw_to_file(plot(res, which = "pairs", index = "Bst", order = "input")), res)
  plain <- partition_test(s$comm, s$tree, reps = 3)
  expect_error(plot(plain, which = "profile"), "needs a test with `depths`", fixed = TRUE)
  expect_error(plot(plain, which = "pairs"), "needs a test with `pairwise = TRUE`", fixed = TRUE)
})

test_that("the within terms' null summaries are those of each term, adjusted within each family", {
  skip_if_not_installed("ape")
  s <- clade_survey()
  set.seed(35)
  res <- partition_test(s$comm, s$tree, reps = 30, pairwise = TRUE, p_adjust = "BH", threads = 1)
  set.seed(35)
  prepared <- phylopart:::new_survey(s$comm, s$tree, "abundance", NULL, threads = 1)
  model <- phylopart:::null_model("tips", prepared, "comm", NULL, NULL)
  runs <- lapply(drawn_in_blocks(model, 30), function(draw) phylopart:::run_partition(model$apply(prepared, draw)))
  observed <- partition_diversity(s$comm, s$tree)$within
  for (term in c("D", "M", "B", "P")) {
    rows <- res$within[res$within$term == term, ]
    by_hand <- vapply(runs, function(run) run$within[[term]], numeric(8))
    expect_identical(rows$plot, observed$plot)
    expect_equal(rows$observed, observed[[term]], tolerance = 1e-15, info = term)
    expect_equal(rows$null_mean, rowMeans(by_hand), tolerance = 1e-12, info = term)
    expect_equal(rows$p_adjusted, stats::p.adjust(rows$p_value, "BH"), info = term)
  }
  for (index in c("Pst", "Bst", "PIst")) {
    rows <- res$pairwise[res$pairwise$index == index, ]
    expect_equal(rows$p_adjusted, stats::p.adjust(rows$p_value, "BH"), info = index)
  }
  expect_identical(res$p_adjust, "BH")
  expect_error(partition_test(s$comm, s$tree, reps = 3, p_adjust = "sidak"),
               "`p_adjust` must be one of \"holm\"", fixed = TRUE)
})

test_that("chains merge their running summaries as one summary of all replicates", {
  skip_if_not_installed("vegan")
  # With two plots the one pair's indices are the global indices, whose
  # null values are kept one by one: the merged pair summaries must agree
  # with them.
  set.seed(36)
  species <- sprintf("s%d", 1:12)
  comm <- matrix(0, 2, 12, dimnames = list(c("a", "b"), species))
  comm[1, 1:7] <- 1
  comm[2, 5:12] <- 1
  d <- as.matrix(stats::dist(stats::runif(12)))
  dimnames(d) <- list(species, species)
  res <- partition_test(comm, d, abundance = "presence", null = "curveball", reps = 40, chains = 3,
                        pairwise = TRUE, p_adjust = "none", threads = 1)
  for (index in c("Pst", "Bst", "PIst")) {
    pair <- res$pairwise[res$pairwise$index == index, ]
    values <- res$null_values[, index]
    expect_equal(pair$null_mean, mean(values), tolerance = 1e-12, info = index)
    expect_equal(pair$null_sd, sd(values), tolerance = 1e-10, info = index)
    expect_identical(pair$p_value, res$summary[index, "p_value"], info = index)
  }
})

test_that("successive tests with chains draw anew", {
  skip_if_not_installed("vegan")
  s <- survey()
  set.seed(37)
  first <- partition_test(s$comm, s$d, abundance = "presence", null = "curveball", reps = 6, chains = 2)
  second <- partition_test(s$comm, s$d, abundance = "presence", null = "curveball", reps = 6, chains = 2)
  expect_false(identical(first$null_values, second$null_values))
})

test_that("an index whose null values do not vary gets no test", {
  skip_if_not_installed("vegan")
  # Every plot of four species: curveball keeps every plot's richness and
  # every species' frequency, and so Ist of presences.
  set.seed(38)
  species <- sprintf("s%d", 1:10)
  comm <- t(vapply(1:6, function(i) as.numeric(seq_len(10) %in% sample.int(10, 4)), numeric(10)))
  dimnames(comm) <- list(sprintf("p%d", 1:6), species)
  d <- as.matrix(stats::dist(stats::runif(10)))
  dimnames(d) <- list(species, species)
  res <- partition_test(comm, d, abundance = "presence", null = "curveball", reps = 19)
  expect_identical(res$constant, "Ist")
  expect_true(is.na(res$summary["Ist", "ses"]) && is.na(res$summary["Ist", "p_value"]))
  expect_true(all(is.finite(res$summary[c("Pst", "PIst"), "p_value"])))
  expect_true(any(grepl("Ist: the null values do not vary", capture.output(print(res)))))
})

test_that("too few replicates for any adjusted p-value are said, with the number needed", {
  skip_if_not_installed("ape")
  s <- clade_survey()
  set.seed(39)
  expect_message(partition_test(s$comm, s$tree, reps = 19, pairwise = TRUE, threads = 1),
                 "no adjusted p-value can reach 0.05: .* It would need reps = 1,119 or more", class = "phylopart_too_few_reps")
  expect_message(partition_test(s$comm, s$tree, reps = 59, pairwise = TRUE, p_adjust = "BH", threads = 1),
                 "only where many tests depart together", class = "phylopart_too_few_reps")
  expect_no_message(partition_test(s$comm, s$tree, reps = 19, pairwise = TRUE, p_adjust = "none", threads = 1),
                    class = "phylopart_too_few_reps")
  expect_no_message(partition_test(s$comm, s$tree, reps = 19, threads = 1), class = "phylopart_too_few_reps")
})

test_that("a long test without a progress handler says once how to see its progress", {
  skip_if_not_installed("progressr")
  s <- survey()
  prepared <- phylopart:::new_survey(s$comm, s$d, "abundance", NULL)
  layout <- phylopart:::replicate_layout(prepared, FALSE)
  # Replicates of 10 ms at least, whatever the speed of the machine, that
  # draw random numbers as null models do.
  replicate <- function(n) {
    for (i in seq_len(n)) {
      Sys.sleep(0.01)
      stats::runif(1)
      phylopart:::run_values(prepared, layout)
    }
  }
  state <- phylopart:::hint_state
  old <- options(phylopart.progress_hint = TRUE)
  on.exit({
    options(old)
    state$given <- NULL
  }, add = TRUE)
  hint <- function(...) phylopart:::hint_progress(1e9, replicate, ...)
  state$given <- NULL
  progressr::with_progress(expect_silent(hint()))
  expect_silent(phylopart:::hint_progress(1, replicate, seconds = 3600))
  set.seed(5)
  seed <- .Random.seed
  expect_message(hint(), "progressr::handlers(global = TRUE)", fixed = TRUE, class = "phylopart_progress_hint")
  # The timing leaves the session's random numbers as they were.
  expect_identical(.Random.seed, seed)
  expect_silent(hint())
  state$given <- NULL
  options(phylopart.progress_hint = FALSE)
  expect_silent(hint())
})

test_that("the time foretold is that of the replicates a test runs, every arrangement once where they are few", {
  seen <- new.env()
  seen$reps <- numeric(0)
  suppressMessages(trace("hint_progress", tracer = bquote(assign("reps", c(.(seen)$reps, reps), envir = .(seen))),
                         where = asNamespace("phylopart"), print = FALSE))
  on.exit(suppressMessages(untrace("hint_progress", where = asNamespace("phylopart"))), add = TRUE)
  # Four species: 24 arrangements on the tips; six plots in 3 + 3: 20.
  comm <- rbind(p1 = c(a = 4, b = 1, c = 0, d = 2), p2 = c(a = 3, b = 2, c = 1, d = 0),
                p3 = c(a = 0, b = 1, c = 5, d = 2), p4 = c(a = 1, b = 0, c = 4, d = 3),
                p5 = c(a = 2, b = 2, c = 2, d = 1), p6 = c(a = 0, b = 3, c = 1, d = 4))
  d <- matrix(c(0, 1, 4, 6, 1, 0, 5, 7, 4, 5, 0, 2, 6, 7, 2, 0), 4, dimnames = list(letters[1:4], letters[1:4]))
  set.seed(3)
  expect_true(suppressMessages(partition_test(comm, d, reps = 999, threads = 1))$exact)
  expect_false(partition_test(comm, d, reps = 9, threads = 1)$exact)
  expect_true(suppressMessages(group_test(comm, d, groups = rep(c("u", "v"), each = 3), reps = 999))$exact)
  expect_identical(seen$reps, c(24, 9, 20))
})

test_that("tests hold their level on sparse tables, and find plots of disjoint clades", {
  skip_if_not_installed("vegan")
  skip_if_not_installed("ape")
  # Tables of independent cells, where "c0" is exact: given each species'
  # frequency, its presences are anywhere. Randomizations often leave a plot
  # a single species; counted as they came, such replicates took the level
  # of Ist to 0.004 and of Pst to 0.02.
  species <- sprintf("s%02d", 1:15)
  sparse <- function() {
    repeat {
      comm <- matrix((stats::rpois(8 * 15, 0.35) > 0) * 1, 8, 15,
                     dimnames = list(sprintf("p%d", 1:8), species))
      if (all(rowSums(comm) >= 2) && all(colSums(comm) > 0)) return(comm)
    }
  }
  set.seed(40)
  n_sets <- 400
  rejected <- t(vapply(seq_len(n_sets), function(i) {
    tree <- ape::rcoal(15, tip.label = sample(species))
    test <- suppressMessages(partition_test(sparse(), tree, abundance = "presence", null = "c0", reps = 19,
                                            alternative = "greater", threads = 1))
    test$summary$p_value <= 0.05
  }, logical(4)))
  band <- 0.05 + c(-1, 1) * 3.29 * sqrt(0.05 * 0.95 / n_sets)  # 99.9 %
  rates <- colMeans(rejected)
  expect_true(all(rates >= band[1] & rates <= band[2]), label = paste(round(rates, 3), collapse = " "))
  # Two plots, each of one clade: a shuffle of the tips separates them as
  # well once in 462, so Pst is significant at (nearly always) the smallest
  # p-value 99 replicates give.
  a <- ape::rcoal(6, tip.label = sprintf("a%d", 1:6))
  b <- ape::rcoal(6, tip.label = sprintf("b%d", 1:6))
  clade <- function(tree) sub(";$", "", ape::write.tree(tree))
  tree <- ape::read.tree(text = sprintf("(%s:5,%s:5);", clade(a), clade(b)))
  found <- vapply(1:20, function(i) {
    comm <- rbind(one = c(stats::rpois(6, 3) + 1, rep(0, 6)), two = c(rep(0, 6), stats::rpois(6, 3) + 1))
    colnames(comm) <- c(a$tip.label, b$tip.label)
    partition_test(comm, tree, abundance = "counts", reps = 99, alternative = "greater",
                   threads = 1)$summary["Pst", "p_value"]
  }, numeric(1))
  expect_true(all(found <= 0.03))
  expect_gte(mean(found == 0.01), 0.8)
})

test_that("a test without pairs keeps no pair of the observed data either", {
  s <- survey()
  set.seed(41)
  res <- partition_test(s$comm, s$d, reps = 5)
  expect_null(res$observed$pairwise)
  expect_null(res$observed$between)
  expect_identical(res$observed$global, partition_diversity(s$comm, s$d)$global)
  expect_match(capture.output(print(res))[1], "among 6 plots")
  expect_match(capture.output(print(summary(res)))[1], "^Test of 6 plots")
  expect_error(summary(res$observed), "holds no pairwise indices", class = "error")
})

test_that("a randomization makes a new survey and says what it keeps", {
  s <- survey()
  prepared <- phylopart:::new_survey(s$comm, s$d, "counts", NULL)
  expect_s3_class(prepared, "phylopart_survey")
  before <- prepared
  for (null in c("tips", "plots")) {
    model <- phylopart:::null_model(null, prepared, "comm", NULL, NULL)
    shuffled <- model$apply(prepared, model$start()(1)[[1]])
    expect_s3_class(shuffled, "phylopart_survey")
    expect_false(identical(shuffled[c("comm", "index")], prepared[c("comm", "index")]), info = null)
  }
  expect_identical(prepared, before)
  expect_error(phylopart:::survey_with_table(prepared, s$comm[-1, ]), class = "phylopart_error_internal")
  expect_error(phylopart:::survey_with_index(prepared, c(prepared$index, 1L)), class = "phylopart_error_internal")
  set.seed(42)
  expect_true(any(grepl("^It keeps each species' values", capture.output(print(partition_test(s$comm, s$d, null = "plots",
                                                                                                reps = 3))))))
})

# A presence table of 6 plots over 12 species of a random tree, four of
# which (s09-s12) no plot holds.
pool_survey <- function() {
  set.seed(31)
  tree <- ape::rtree(12, tip.label = sprintf("s%02d", 1:12))
  comm <- matrix(0, 6, 12, dimnames = list(sprintf("p%d", 1:6), tree$tip.label))
  for (i in 1:6) comm[i, sample(8, 3 + i %% 3)] <- 1
  comm[, 1] <- 1
  list(comm = comm, tree = tree, present = comm[, 1:8])
}

test_that("null models that can fill a species no plot holds draw from the table's columns", {
  skip_if_not_installed("vegan")
  skip_if_not_installed("ape")
  s <- pool_survey()
  draws_of <- function(null, comm = s$comm, abundance = "presence") {
    trees <- list(phylopart:::new_survey(s$present, s$tree, abundance, NULL))
    records <- phylopart:::pool_records(null, trees, comm, s$tree, abundance, NULL, "double", NULL, "stop")
    model <- phylopart:::null_model(null, records[[1L]], "comm", NULL, NULL)
    set.seed(2)
    model$start()(30)
  }
  counts <- s$comm * 3
  cases <- list(r00 = "presence", r0 = "presence", r0_samp = "abundance", r00_ind = "counts",
                c0 = "presence", r1 = "presence", plots = "presence")
  for (null in names(cases)) {
    table <- if (cases[[null]] == "presence") s$comm else counts
    tables <- draws_of(null, table, cases[[null]])
    if (null == "plots") tables <- lapply(tables, function(order) s$present[order])
    widths <- vapply(tables, function(t) length(t) / 6, numeric(1))
    fills <- null %in% phylopart:::pool_methods
    expect_identical(unique(widths), if (fills) 12 else 8, info = null)
    if (fills) expect_true(any(vapply(tables, function(t) any(t[, 9:12] > 0), logical(1))), info = null)
  }
  # The observed indices are those of the table without its empty columns.
  set.seed(3)
  with_pool <- partition_test(s$comm, s$tree, abundance = "presence", null = "r0", reps = 20)
  expect_identical(with_pool$observed$global, partition_diversity(s$present, s$tree, abundance = "presence")$global)
  # A profile too: each replicate's lineages are those of the species it holds.
  set.seed(6)
  profiled <- partition_test(s$comm, s$tree, abundance = "presence", null = "r0", depths = c(0.5, 1.5), reps = 20)
  expect_identical(profiled$profile$observed,
                   partition_diversity(s$present, s$tree, abundance = "presence", depths = c(0.5, 1.5))$profile$Ist)
  expect_identical(profiled$profile$n_null, c(20, 20))
  # A method of one's own receives the table as given; a pool species that
  # `dist` lacks is left out of the pool, with a message.
  seen <- new.env()
  own <- vegan::commsim("own", function(x, n, ...) {
    seen$columns <- colnames(x)
    array(rep(x, n), c(dim(x), n))
  }, binary = TRUE, isSeq = FALSE, mode = "integer")
  shuffled <- s$comm[, c(12, 1:11)]
  partition_test(shuffled, s$tree, abundance = "presence", null = own, reps = 2)
  expect_identical(seen$columns, colnames(shuffled))
  expect_message(partition_test(s$comm, ape::drop.tip(s$tree, "s12"), abundance = "presence", null = own, reps = 2),
                 class = "phylopart_pool_species")
  expect_identical(seen$columns, setdiff(colnames(s$comm), "s12"))
})

test_that("the tree pool's profile is partition_diversity()'s, and each replicate's lineages are its own", {
  skip_if_not_installed("ape")
  s <- pool_survey()
  depths <- c(0.3, 0.8, 1.5)
  # Another table, over tips of which the observed one holds only some.
  other <- s$comm[, c(9:12, 1:8)]
  colnames(other) <- colnames(s$comm)
  on_route <- function(route) {
    old <- options(phylopart.tree_route = route)
    on.exit(options(old))
    expected <- partition_diversity(s$present, s$tree, depths = depths)$profile
    set.seed(4)
    test <- partition_test(s$present, s$tree, depths = depths, pool = "tree", reps = 9)
    expect_identical(test$profile[c("depth", "lineages", "observed")],
                     setNames(expected, c("depth", "lineages", "observed")), info = route)
    record <- phylopart:::new_survey(s$present, s$tree, "abundance", depths, prune = FALSE)
    rows <- match(colnames(other)[colSums(other) > 0], s$tree$tip.label)
    replicate <- phylopart:::survey_with_index(record, if (route) rows else match(s$tree$tip.label[rows], rownames(record$dist)))
    replicate <- phylopart:::survey_with_table(replicate, unname(other[, colSums(other) > 0]))
    expect_equal(phylopart:::lineage_profile(replicate),
                 partition_diversity(other[, colSums(other) > 0], s$tree, depths = depths)$profile,
                 tolerance = 1e-14, info = route)
  }
  for (route in c(FALSE, TRUE)) on_route(route)
  # Several trees: the mean of their counts, named so.
  trees <- c(s$tree, ape::rtree(12, tip.label = s$tree$tip.label))
  class(trees) <- "multiPhylo"
  set.seed(5)
  several <- partition_test(s$present, trees, depths = depths, reps = 9)
  counts <- vapply(trees, function(tree) partition_diversity(s$present, tree, depths = depths)$profile$lineages,
                   integer(length(depths)))
  expect_identical(several$profile$mean_lineages, rowMeans(counts))
  expect_null(several$profile$lineages)
})

test_that("biased null models warn, and picante's names are refused with the null model that does the same", {
  skip_if_not_installed("vegan")
  s <- pool_survey()
  for (null in c("backtrack", "greedyqswap")) {
    warned <- tryCatch(partition_test(s$present, s$tree, abundance = "presence", null = null, reps = 2),
                       phylopart_null_biased = function(w) w)
    expect_s3_class(warned, "phylopart_null_biased")
    expect_match(conditionMessage(warned), "commsim.*\"quasiswap\".*\"curveball\"")
  }
  equivalents <- c(taxa.labels = 'null = "tips", pool = "tree"', richness = '"r0_samp"', frequency = '"plots"',
                   sample.pool = '"r0_samp"', phylogeny.pool = 'with a column, of zeros where absent, for every tip',
                   independentswap = '"swap"', trialswap = '"tswap"')
  for (name in names(equivalents)) {
    expect_error(partition_test(s$present, s$tree, null = name, reps = 2), equivalents[[name]],
                 fixed = TRUE, class = "phylopart_error_null")
  }
  # On abundances picante's swaps keep what "abuswap_c" keeps, the species
  # totals among them, and not the plot totals.
  skip_if_not_installed("picante")
  margins <- function(x) list(richness = rowSums(x > 0), frequencies = colSums(x > 0), species = colSums(x))
  counts <- rbind(a = c(5, 0, 2, 0, 1), b = c(0, 3, 0, 4, 0), c = c(1, 0, 6, 0, 2), d = c(0, 2, 0, 1, 3))
  set.seed(4)
  for (name in c("independentswap", "trialswap")) {
    expect_error(partition_test(s$present, s$tree, null = name, reps = 2), '"abuswap_c"', fixed = TRUE)
    shuffled <- picante::randomizeMatrix(counts, name, 1000)
    expect_identical(margins(shuffled), margins(counts), info = name)
    expect_false(identical(rowSums(shuffled), rowSums(counts)), info = name)
  }
  kept <- stats::simulate(vegan::nullmodel(counts, "abuswap_c"), nsim = 1, burnin = 100)[, , 1]
  expect_identical(margins(kept), margins(counts))
})

test_that("the null models of a sparse table draw the null tables of the dense one", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("vegan")
  skip_if_not_installed("ape")
  set.seed(8)
  tree <- ape::rcoal(20)
  comm <- matrix(rpois(12 * 20, 0.8) * 1, 12, 20, dimnames = list(sprintf("p%02d", 1:12), tree$tip.label))
  comm[cbind(1:12, 1:12)] <- 1
  sparse <- Matrix::Matrix(comm, sparse = TRUE)
  # A species that no plot holds, for the pool of "r0".
  pooled <- comm
  pooled[, 20] <- 0
  depths <- c(0.3, 1)
  test <- function(table, ...) partition_test(table, tree, reps = 4, ...)
  cases <- list(
    tips = function(table) test(table, null = "tips", abundance = "presence"),
    plots = function(table) test(table, null = "plots", abundance = "presence"),
    r0 = function(table) test(table, null = "r0", abundance = "presence"),
    pool = function(table) test(table, null = "r0", abundance = "presence", depths = depths),
    tree_pool = function(table) test(table, null = "tips", pool = "tree", depths = depths),
    totals = function(table) test(table, null = "plots", abundance = "counts", weights = "totals"),
    moments = function(table) test(table, null = "tips", method = "moments", abundance = "presence"),
    groups = function(table) group_test(table, tree, groups = rep(c("a", "b", "c"), 4), reps = 4),
    space = function(table) partition_space(table, tree, coords = cbind(1:12, (1:12)^2 %% 5), classes = 3,
                                            null = "locations", reps = 4))
  for (name in names(cases)) {
    run <- function(table) {
      set.seed(3)
      result <- suppressMessages(cases[[name]](table))
      result$call <- NULL
      result$observed$call <- NULL
      result
    }
    dense <- if (name == "pool") pooled else comm
    expect_identical(run(Matrix::Matrix(dense, sparse = TRUE)), run(dense), label = name)
  }
  # vegan's simulate() reads dense tables: the expansion is counted first.
  expect_message(partition_test(sparse, tree, null = "r0", reps = 1, abundance = "presence"),
                 class = "phylopart_dense_table")
  # Above the distances (3.2 kB), below the table and a simulated one (3.8 kB).
  withr_limit <- options(phylopart.memory_limit = 3500)
  on.exit(options(withr_limit), add = TRUE)
  e <- tryCatch(partition_test(sparse, tree, null = "r0", reps = 1, abundance = "presence"),
                phylopart_error_memory = identity)
  expect_s3_class(e, "phylopart_error_memory")
  expect_identical(e$arg, "null")
  expect_match(conditionMessage(e), "null = \"tips\" or \"plots\" keep the table sparse", fixed = TRUE)
})
