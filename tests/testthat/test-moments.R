# The moments of the tips test against every draw of a table small enough
# to list them all: the within and between sums of each draw from the
# engine's own terms.

# All orderings of 1..n taken k at a time.
arrangements <- function(n, k) {
  if (k == 0L) return(matrix(integer(0), 1L, 0L))
  do.call(rbind, lapply(seq_len(n), function(first) {
    rest <- arrangements(n - 1L, k - 1L)
    cbind(first, matrix(setdiff(seq_len(n), first)[rest], nrow(rest)))
  }))
}

# Plot p5 below holds a single species, on purpose: its pairs have no
# PIst, and every partition says so.
partition <- function(...) suppressWarnings(partition_diversity(...))

# The sums over the pairs of plots of the within and between terms of M
# and P, as the engine forms them.
pair_sums <- function(result) {
  pairs <- which(lower.tri(diag(length(result$within$M))), arr.ind = TRUE)  # in the order of a dist
  sapply(c(M = "M", P = "P"), function(term) {
    within <- (result$within[[term]][pairs[, 1L]] + result$within[[term]][pairs[, 2L]]) / 2
    between <- as.vector(result$between[[term]])
    kept <- is.finite(within) & is.finite(between)
    c(within = sum(within[kept]), between = sum(between[kept]))
  })
}

test_that("the null moments of the sums are those of every draw of the tips", {
  set.seed(3)
  tips <- sprintf("t%d", 1:6)
  d <- as.matrix(stats::dist(matrix(stats::runif(12), 6)))
  dimnames(d) <- list(tips, tips)
  comm <- matrix(c(3, 1, 0, 2, 0,
                   0, 4, 1, 0, 2,
                   1, 0, 0, 0, 5,
                   2, 2, 2, 1, 0,
                   0, 0, 7, 0, 0), 5, 5, byrow = TRUE,
                 dimnames = list(sprintf("p%d", 1:5), tips[1:5]))
  cases <- expand.grid(abundance = c("abundance", "counts", "presence"), pool = c("comm", "tree"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    pool_tips <- if (case$pool == "tree") tips else tips[1:5]
    draws <- arrangements(length(pool_tips), 5L)
    sums <- apply(draws, 1L, function(draw) {
      shuffled <- d[pool_tips[draw], pool_tips[draw]]
      dimnames(shuffled) <- list(tips[1:5], tips[1:5])
      pair_sums(partition(comm, shuffled, abundance = case$abundance, threads = 1))
    })
    test <- partition_test(comm, d[pool_tips, pool_tips], abundance = case$abundance, pool = case$pool,
                           method = "moments", threads = 1)
    for (term in c("M", "P")) {
      index <- if (term == "M") "Pst" else "PIst"
      rows <- sums[if (term == "M") 1:2 else 3:4, ]
      exact_sd <- sqrt(rowMeans((rows - rowMeans(rows))^2))
      exact_cor <- mean((rows[1, ] - mean(rows[1, ])) * (rows[2, ] - mean(rows[2, ]))) / prod(exact_sd)
      got <- test$sums[test$sums$index == index, ]
      label <- paste(case$abundance, case$pool, index)
      expect_equal(got$null_mean, unname(rowMeans(rows)), tolerance = 1e-12, label = label)
      expect_equal(got$null_sd, unname(exact_sd), tolerance = 1e-10, label = label)
      expect_equal(got$correlation[1L], exact_cor, tolerance = 1e-10, label = label)
      expect_equal(got$observed, unname(pair_sums(partition(comm, d[tips[1:5], tips[1:5]],
        abundance = case$abundance, threads = 1))[, term]), tolerance = 1e-12, label = label)
      # The index's effect size from the exact moments by the delta method,
      # close to the exact null mean of the ratio on so few draws.
      exact_index <- mean(1 - rows[1, ] / rows[2, ])
      expect_equal(test$summary[index, "null_mean"], exact_index, tolerance = 0.05, label = label)
    }
    expect_true(all(is.na(test$summary[c("Ist", "Bst"), c("null_mean", "null_sd", "ses")])))
  }
})

# Each pair's within and between sums of M and P on every draw, as plots x
# plots matrices (NA where undefined).
pair_terms <- function(result, term) {
  within <- result$within[[term]]
  pairs <- outer(within, within, "+") / 2
  between <- as.matrix(result$between[[term]])
  dimnames(pairs) <- dimnames(between) <- NULL
  undefined <- !is.finite(pairs) | !is.finite(between)
  pairs[undefined] <- NA
  between[undefined] <- NA
  diag(pairs) <- diag(between) <- NA
  list(within = pairs, between = between)
}

test_that("the moments of each pair and each plot's mean are those of every draw of the tips", {
  set.seed(5)
  tips <- sprintf("t%d", 1:6)
  d <- as.matrix(stats::dist(matrix(stats::runif(12), 6)))
  dimnames(d) <- list(tips, tips)
  # p4 holds a single species: its pairs have no PIst, and its mean PIst
  # is undefined.
  comm <- matrix(c(3, 1, 0, 2, 0,
                   0, 4, 1, 0, 2,
                   1, 0, 6, 0, 5,
                   0, 0, 7, 0, 0), 4, 5, byrow = TRUE,
                 dimnames = list(sprintf("p%d", 1:4), tips[1:5]))
  for (case in list(c("abundance", "tree"), c("counts", "comm"), c("presence", "tree"))) {
    pool_tips <- if (case[[2L]] == "tree") tips else tips[1:5]
    draws <- arrangements(length(pool_tips), 5L)
    runs <- apply(draws, 1L, function(draw) {
      shuffled <- d[pool_tips[draw], pool_tips[draw]]
      dimnames(shuffled) <- list(tips[1:5], tips[1:5])
      partition(comm, shuffled, abundance = case[[1L]], threads = 1)
    })
    test <- partition_test(comm, d[pool_tips, pool_tips], abundance = case[[1L]], pool = case[[2L]],
                           method = "moments", pairwise = TRUE, threads = 1)
    for (index in c("Pst", "PIst")) {
      label <- paste(paste(case, collapse = " "), index)
      term <- if (index == "Pst") "M" else "P"
      terms <- lapply(runs, pair_terms, term = term)
      w <- sapply(terms, function(t) t$within, simplify = "array")
      b <- sapply(terms, function(t) t$between, simplify = "array")
      centre <- function(x) sweep(x, 1:2, apply(x, 1:2, mean))
      exact <- list(mean_within = apply(w, 1:2, mean), mean_between = apply(b, 1:2, mean),
                    var_within = apply(centre(w)^2, 1:2, mean), var_between = apply(centre(b)^2, 1:2, mean),
                    cov = apply(centre(w) * centre(b), 1:2, mean))
      # The delta method from the exact moments of each pair's sums.
      ratio <- ratio_moments(exact)
      lower <- lower.tri(diag(4))
      got <- test$pairwise[test$pairwise$index == index, ]
      expect_equal(got$null_mean, ratio$mean[lower], tolerance = 1e-10, label = label)
      expect_equal(got$null_sd, ratio$sd[lower], tolerance = 1e-10, label = label)
      expect_equal(got$observed, as.vector(partition(comm, d[tips[1:5], tips[1:5]], abundance = case[[1L]],
                                                     threads = 1)$pairwise[[index]]), label = label)
      # Each plot's mean index: its linear form over the draws, exactly.
      linear <- apply(w / array(exact$mean_between, dim(w)) -
                        array(exact$mean_within / exact$mean_between^2, dim(w)) * b, c(1, 3),
                      function(x) sum(x, na.rm = TRUE))
      partners <- rowSums(!is.na(exact$mean_between))
      plot_sd <- apply(linear, 1L, function(x) sqrt(mean((x - mean(x))^2))) / partners
      plot_mean <- rowSums(ratio$mean, na.rm = TRUE) / partners
      plot_sd[partners == 0] <- plot_mean[partners == 0] <- NA
      got <- test$plots[test$plots$index == index, ]
      expect_equal(got$null_mean, plot_mean, tolerance = 1e-10, label = label)
      expect_equal(got$null_sd, plot_sd, tolerance = 1e-10, label = label)
      # Close to the exact moments of the plots' mean index.
      means <- sapply(runs, function(r) r$plots[[index]])
      expect_equal(got$null_mean, rowMeans(means), tolerance = 0.05, label = label)
      expect_equal(got$null_sd, apply(means, 1L, function(x) sqrt(mean((x - mean(x))^2))), tolerance = 0.3,
                   label = label)
    }
    expect_true(is.na(test$plots$null_sd[test$plots$index == "PIst" & test$plots$plot == "p4"]))
  }
})

test_that("the moments refuse what only replicates give", {
  comm <- two_plots()
  d <- three_species_dist()
  for (case in list(list(null = "plots"), list(groups = c(1, 2)), list(depths = 0.5), list(weights = "totals"),
                    list(engine = "mirtana"))) {
    e <- tryCatch(do.call(partition_test, c(list(comm, d, method = "moments", threads = 1), case)),
                  phylopart_error = identity)
    expect_s3_class(e, "phylopart_error")
    expect_match(conditionMessage(e), "method", fixed = TRUE)
  }
  printed <- capture.output(print(partition_test(comm, d, method = "moments", threads = 1)))
  expect_true(any(grepl("delta method", printed)))
  expect_true(any(grepl("need replicates", printed)))
})

test_that("a tree walked in place of its distances gives the moments of its matrix", {
  data("meadow", package = "phylopart", envir = environment())
  old <- options(phylopart.tree_route = NULL)
  on.exit(options(old))
  moments <- function(pool, route) {
    options(phylopart.tree_route = route)
    partition_test(meadow$comm, meadow$tree, pool = pool, method = "moments", threads = 1)$summary
  }
  for (pool in c("comm", "tree")) {
    expect_equal(moments(pool, TRUE), moments(pool, FALSE), tolerance = 1e-12, label = pool)
  }
})

test_that("a sparse table gives the moments of its dense one", {
  skip_if_not_installed("Matrix")
  data("meadow", package = "phylopart", envir = environment())
  dense <- partition_test(meadow$comm, meadow$tree, abundance = "counts", method = "moments", pairwise = TRUE,
                          threads = 1)
  sparse <- partition_test(Matrix::Matrix(meadow$comm, sparse = TRUE), meadow$tree, abundance = "counts",
                           method = "moments", pairwise = TRUE, threads = 1)
  for (part in c("summary", "sums", "pairwise", "plots")) {
    expect_equal(sparse[[part]], dense[[part]], tolerance = 1e-12, label = part)
  }
})

test_that("the moments agree with replicates of the tips on a shipped survey", {
  skip_if_not_installed("picante")
  data("phylocom", package = "picante", envir = environment())
  set.seed(4)
  reps <- 1999
  replicated <- partition_test(phylocom$sample, phylocom$phylo, reps = reps, pairwise = TRUE, threads = 1)
  moments <- partition_test(phylocom$sample, phylocom$phylo, method = "moments", pairwise = TRUE, threads = 1)
  for (index in c("Pst", "PIst")) {
    drawn <- replicated$pairwise[replicated$pairwise$index == index, ]
    got <- moments$pairwise[moments$pairwise$index == index, ]
    expect_equal(got[c("plot1", "plot2", "observed")], drawn[c("plot1", "plot2", "observed")],
                 ignore_attr = TRUE, label = index)
    # Within four Monte Carlo errors for the means; the sd of a pair's
    # ratio by the delta method within a few percent (bench/RESULTS.md).
    expect_true(all(abs(got$null_mean - drawn$null_mean) < 4 * drawn$null_sd / sqrt(reps)), label = index)
    expect_equal(got$null_sd, drawn$null_sd, tolerance = 0.12, label = index)
    expect_lt(abs(moments$summary[index, "null_mean"] - replicated$summary[index, "null_mean"]),
              4 * replicated$summary[index, "null_sd"] / sqrt(reps))
    expect_equal(moments$summary[index, "null_sd"], replicated$summary[index, "null_sd"], tolerance = 0.08,
                 label = index)
  }
})
