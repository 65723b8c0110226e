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
  counts <- phylopart:::prepare_partition(s$comm, s$d, "counts", NULL)
  presence <- phylopart:::prepare_partition(s$comm, s$d, "presence", NULL)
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
      expect_identical(rowSums(r$comm), rowSums(p$comm))
      expect_identical(colSums(r$comm), colSums(p$comm))
      expect_identical(r$dist, p$dist)
      !identical(r$comm, p$comm)
    }
  )
  for (null in null_models()) {
    prepared <- if (null == "swap") presence else counts
    draws <- phylopart:::null_model(null, prepared)(n)
    changed <- vapply(draws, function(draw) {
      keeps[[null]](phylopart:::randomize(prepared, draw, null), prepared)
    }, logical(1))
    expect_gt(sum(changed), n / 2)
  }
})

test_that("under \"tips\" Ist keeps its observed value", {
  s <- survey()
  set.seed(2)
  res <- partition_test(s$comm, s$d, null = "tips", reps = 15)
  expect_identical(res$null_values[, "Ist"], rep(res$observed$global[["Ist"]], 15))
  expect_identical(res$summary["Ist", "p_value"], 1)
  expect_true(is.na(res$summary["Ist", "ses"]))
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
  expect_identical(res[c("null", "reps", "alternative")],
                   list(null = "plots", reps = 12L, alternative = "greater"))
  out <- capture.output(print(res))
  expect_match(out[1], "among 6 plots \\(values read as counts\\)")
  expect_true(any(grepl("Null model \"plots\"", out)))
  expect_true(any(grepl("^PIst", out)))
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
  reps <- 600
  for (alternative in c("greater", "less", "two.sided")) {
    set.seed(4)
    res <- partition_test(comm, d, null = "tips", reps = reps, alternative = alternative)
    expect_identical(res$observed$global, observed)
    which_one <- match(res$null_values[, "Pst"], enumerated[, "Pst"])
    expect_false(anyNA(which_one))
    expect_identical(res$null_values, enumerated[which_one, , drop = FALSE])
    times <- tabulate(which_one, 6)
    expect_true(all(times > 60 & times < 140))  # about 100 each: the shuffles are uniform
    for (index in c("Pst", "Bst", "PIst")) {
      tie <- 1e-6 * max(1, abs(observed[[index]]))
      greater <- (sum(times[enumerated[, index] >= observed[[index]] - tie]) + 1) / (reps + 1)
      less <- (sum(times[enumerated[, index] <= observed[[index]] + tie]) + 1) / (reps + 1)
      expected <- switch(alternative, greater = greater, less = less,
                         two.sided = min(1, 2 * min(greater, less)))
      expect_equal(res$summary[index, "p_value"], expected, info = paste(alternative, index))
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
    # Drawn in the session, then evaluated one by one: what a run without
    # future.apply does.
    set.seed(5)
    prepared <- phylopart:::prepare_partition(comm, s$d, "abundance", NULL)
    draws <- phylopart:::null_model(null, prepared)(25)
    by_hand <- t(vapply(draws, function(draw) {
      phylopart:::run_partition(phylopart:::randomize(prepared, draw, null))$global
    }, numeric(4)))
    expect_identical(unname(first$null_values), unname(by_hand))
    # Drawing in several blocks continues the same sequence (the swap chain
    # included).
    set.seed(5)
    prepared <- phylopart:::prepare_partition(comm, s$d, "abundance", NULL)
    per_draw <- if (null == "tips") ncol(prepared$comm) else length(prepared$comm)
    blocks <- phylopart:::run_replicates(phylopart:::null_model(null, prepared), prepared,
                                         null, 25, max_numbers = 7 * per_draw)
    expect_identical(blocks, first$null_values)
  }
})

test_that("two workers give the same result as one", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  s <- survey()
  presence <- (s$comm > 0) * 1
  nulls <- null_models()
  sequential <- lapply(nulls, function(null) {
    set.seed(6)
    partition_test(if (null == "swap") presence else s$comm, s$d, null = null, reps = 20)
  })
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- lapply(nulls, function(null) {
    set.seed(6)
    partition_test(if (null == "swap") presence else s$comm, s$d, null = null, reps = 20)
  })
  for (i in seq_along(nulls)) expect_identical(parallel[[i]]$null_values, sequential[[i]]$null_values)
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
  res <- partition_test(comm, d, reps = 5, engine = "mirtana")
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
