#' Randomization tests of the diversity partition
#'
#' Tests the four global indices of [partition_diversity()] against the
#' indices of communities assembled at random, and so tells whether the plots
#' are more or less differentiated, in species or in lineages, than chance
#' alone would make them: whether the phylogenetic structure of the plots is
#' clustered, overdispersed or random.
#'
#' @inheritParams partition_diversity
#' @param engine,threads The engine that computes the indices, and its
#'   threads, as in [partition_diversity()]; every replicate runs the same
#'   engine.
#' @param null The null model, how random communities are drawn:
#'   \describe{
#'     \item{`"tips"`}{shuffles the species across the tips of the phylogeny
#'       (the rows and columns of the distance matrix are permuted together,
#'       among the species of `comm`) and keeps the community table. Ist does
#'       not depend on the distances, so all its null values equal the
#'       observed one; Pst, Bst and PIst are tested against random
#'       relatedness of the species that share plots. The default.}
#'     \item{`"plots"`}{shuffles the values of each species among the plots:
#'       every species keeps its values (so its total and its frequency), the
#'       plots do not keep their totals or their richness.}
#'     \item{`"swap"`}{the sequential swap algorithm for presence-absence
#'       tables of the vegan package ([vegan::nullmodel()] with method
#'       `"swap"`): every plot keeps its richness and every species its
#'       frequency. Needs vegan and presence-absence data (`abundance =
#'       "presence"`, or a table of 0 and 1).}
#'   }
#' @param reps The number of random communities (replicates), a positive
#'   whole number.
#' @param alternative The departure tested: `"greater"`, an observed index
#'   larger than under the null model (plots more differentiated than at
#'   random; for Pst, Bst and PIst under `"tips"`, close relatives meeting in
#'   the same plots: phylogenetic clustering); `"less"`, an observed index
#'   smaller (overdispersion); `"two.sided"`, either.
#'
#' @details
#' All random numbers are drawn in the calling R session, before the
#' replicates are computed, so the same [set.seed()] gives the same result
#' whatever the way the replicates are run. When the future.apply package is
#' installed they run through [future.apply::future_lapply()], on the
#' workers of the user's [future::plan()] (for example
#' `future::plan(future::multisession)` for the cores of one machine, or a
#' cluster plan); otherwise one after the other. With the progressr package
#' installed, a progress bar is shown when the user asks for one (see
#' [progressr::handlers()] and [progressr::with_progress()]).
#'
#' The inputs are checked and matched once; each replicate only randomizes
#' and recomputes the indices.
#'
#' Null values that are not finite (a replicate in which a plot is left with
#' a single species, for instance, has NaN phylogenetic indices) are left out
#' of the summary; `n_null` counts those kept.
#'
#' The p-value of an index is (number of null values as extreme as the
#' observed one or more + 1) / (`n_null` + 1): for `"greater"` the null
#' values at least as large as the observed one, for `"less"` those at most
#' as large, and for `"two.sided"` twice the smaller of these two one-sided
#' p-values, at most 1 (which does not assume a symmetric null distribution).
#' Null values within 1e-6 (relative to the observed value, absolute below
#' 1) of the observed one count as ties: values that are equal in exact
#' arithmetic can differ by rounding (by far more with the single-precision
#' `"mirtana"` engine than with the double one). The standardized effect size is (observed - null
#' mean) / null standard deviation, NA when the null values do not vary.
#'
#' Under `"swap"` the chain of swaps starts from the observed table; after a
#' burn-in of ten times as many swaps as the table holds presences, the null
#' tables are taken every as many swaps as it holds presences, so that
#' successive tables differ widely. A table whose plots' species sets are
#' all nested in each other admits no swap and is rejected.
#'
#' @return An object of class `"phylopart_test"`, a list with
#'   \describe{
#'     \item{`observed`}{the observed partition, a `"phylopart"` object (see
#'       [partition_diversity()]);}
#'     \item{`null_values`}{a `reps` x 4 matrix of the global indices of the
#'       random communities, columns `Ist`, `Pst`, `Bst` and `PIst`;}
#'     \item{`summary`}{a data frame with one row per index: `observed`,
#'       `null_mean`, `null_sd`, `ses` (standardized effect size), `p_value`
#'       and `n_null`;}
#'     \item{`null`, `reps`, `alternative`, `call`}{the settings of the test.}
#'   }
#'   [plot()] draws the null distributions with the observed values marked;
#'   `summary()`, `as.data.frame()` and `tidy()` give the test as a table
#'   (see [phylopart_test_results]).
#' @seealso [partition_diversity()], [plot.phylopart_test()].
#' @examples
#' data("meadow", package = "phylopart")
#' set.seed(1)
#' test <- partition_test(meadow$comm, meadow$tree, abundance = "counts",
#'                        null = "tips", reps = 99)
#' test
#' test$summary["Pst", "p_value"]
#'
#' \donttest{
#' # Replicates on two local workers (same result as above with the same seed)
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   set.seed(1)
#'   again <- partition_test(meadow$comm, meadow$tree, abundance = "counts",
#'                           null = "tips", reps = 99)
#'   future::plan(old)
#'   identical(test$null_values, again$null_values)
#' }
#' }
#' @export
partition_test <- function(comm, dist, abundance = c("abundance", "counts", "presence"),
                           bounds = NULL, null = c("tips", "plots", "swap"), reps = 999,
                           alternative = c("two.sided", "greater", "less"),
                           engine = c("double", "mirtana"), threads = NULL, missing = c("stop", "drop")) {
  call <- match.call()
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  engine <- check_choice(engine, c("double", "mirtana"), "engine")
  null <- check_choice(null, c("tips", "plots", "swap"), "null")
  alternative <- check_choice(alternative, c("two.sided", "greater", "less"), "alternative")
  reps <- check_reps(reps)
  if (null == "swap" && !requireNamespace("vegan", quietly = TRUE)) {
    stop_arg("null", "= \"swap\" needs the vegan package: install it with install.packages(\"vegan\").")
  }
  prepared <- prepare_partition(comm, dist, abundance, bounds, engine, threads,
                                check_choice(missing, c("stop", "drop"), "missing"))
  result <- run_partition(prepared, pairs = TRUE)
  warn_undefined(result$n_pairs, result$within, prepared$plots)
  observed <- new_phylopart(result, prepared, call)
  null_values <- run_replicates(null_model(null, prepared), prepared, null, reps)
  structure(list(observed = observed, null_values = null_values,
                 summary = summarise_null(observed$global, null_values, alternative),
                 null = null, reps = reps, alternative = alternative, call = call),
            class = "phylopart_test")
}

check_reps <- function(reps) {
  if (!is.numeric(reps) || length(reps) != 1L || !is_whole(reps) || reps < 1 ||
      reps > .Machine$integer.max) {
    stop_arg("reps", "must be a positive whole number, not ", describe_value(reps), ".")
  }
  as.integer(reps)
}

# A null model is a function of n that draws the next n randomizations, in
# the calling session so that the random numbers do not depend on how the
# replicates are spread over workers. `randomize()` applies one of them.
null_model <- function(null, prepared) {
  n_plots <- nrow(prepared$comm)
  n_species <- ncol(prepared$comm)
  switch(null,
    tips = function(n) lapply(seq_len(n), function(i) sample.int(n_species)),
    plots = {
      species_of_cell <- rep(seq_len(n_species), each = n_plots)
      # The cells of each species (a column of the table), in random order.
      function(n) lapply(seq_len(n), function(i) {
        order(species_of_cell, stats::runif(n_species * n_plots))
      })
    },
    swap = swap_chain(prepared$comm)
  )
}

swap_chain <- function(presence) {
  if (!all(presence == 0 | presence == 1)) {
    stop_arg("null", "= \"swap\" needs presence-absence data: use abundance = \"presence\" ",
             "or a table of 0 and 1 (this one holds other values).")
  }
  # Without two plots whose species sets are not nested in each other there
  # is no 2 x 2 checkerboard to swap, and the swap would search for ever.
  by_richness <- presence[order(rowSums(presence)), , drop = FALSE]
  if (all(by_richness[-nrow(by_richness), , drop = FALSE] <= by_richness[-1L, , drop = FALSE])) {
    stop_arg("null", "= \"swap\" cannot change this table: the species of each plot are all found ",
             "in every richer plot, so no other table has the same richness and frequencies.")
  }
  storage.mode(presence) <- "integer"
  n_presences <- sum(presence)
  chain <- stats::update(vegan::nullmodel(presence, "swap"), nsim = 10L * n_presences)
  # A sequential null model keeps its state: each call goes on from the last table.
  function(n) {
    tables <- stats::simulate(chain, nsim = n, thin = n_presences)
    lapply(seq_len(n), function(i) tables[, , i])
  }
}

randomize <- function(prepared, draw, null) {
  if (null == "tips") {
    prepared$index <- prepared$index[draw]
  } else if (null == "plots") {
    prepared$comm[] <- prepared$comm[draw]
  } else {
    prepared$comm[] <- draw
  }
  prepared
}

run_replicate <- function(draw, prepared, null, progress) {
  values <- run_partition(randomize(prepared, draw, null))$global
  progress()
  values
}

# Randomizations are drawn in blocks of at most about `max_numbers` numbers,
# to bound the memory they take whatever the number of replicates.
run_replicates <- function(draw, prepared, null, reps, max_numbers = 2^24) {
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = reps)
  } else {
    function(...) invisible(NULL)
  }
  # The replicates draw no random numbers: asking future for seeds would only
  # advance the session's generator, and the next block would differ from a
  # run without future.apply.
  evaluate <- if (requireNamespace("future.apply", quietly = TRUE)) {
    function(draws) future.apply::future_lapply(draws, run_replicate, prepared = prepared,
                                                null = null, progress = progress,
                                                future.seed = FALSE)
  } else {
    function(draws) lapply(draws, run_replicate, prepared = prepared, null = null,
                           progress = progress)
  }
  numbers_per_draw <- if (null == "tips") ncol(prepared$comm) else length(prepared$comm)
  block <- max(1L, max_numbers %/% numbers_per_draw)
  values <- matrix(NA_real_, reps, 4L, dimnames = list(NULL, c("Ist", "Pst", "Bst", "PIst")))
  for (first in seq.int(1L, reps, by = block)) {
    rows <- first:min(reps, first + block - 1L)
    values[rows, ] <- do.call(rbind, evaluate(draw(length(rows))))
  }
  values
}

summarise_null <- function(observed, null_values, alternative) {
  rows <- lapply(names(observed), function(index) {
    test_index(observed[[index]], null_values[, index], alternative)
  })
  data.frame(do.call(rbind, rows), row.names = names(observed))
}

test_index <- function(observed, values, alternative) {
  values <- values[is.finite(values)]
  n <- length(values)
  center <- if (n) mean(values) else NA_real_
  spread <- if (n > 1L) stats::sd(values) else NA_real_
  ses <- if (!is.na(spread) && spread > 0) (observed - center) / spread else NA_real_
  p <- NA_real_
  if (n && is.finite(observed)) {
    tie <- 1e-6 * max(1, abs(observed))
    p_greater <- (sum(values >= observed - tie) + 1) / (n + 1)
    p_less <- (sum(values <= observed + tie) + 1) / (n + 1)
    p <- switch(alternative,
                greater = p_greater,
                less = p_less,
                two.sided = min(1, 2 * min(p_greater, p_less)))
  }
  c(observed = observed, null_mean = center, null_sd = spread, ses = ses,
    p_value = p, n_null = n)
}

null_labels <- c(
  tips = "species shuffled across the tips of the phylogeny",
  plots = "values of each species shuffled among plots",
  swap = "sequential swap keeping plot richness and species frequencies"
)

#' @rdname partition_test
#' @param x A `"phylopart_test"` object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @export
print.phylopart_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Randomization test of the diversity partition among %s (values read as %s)\n",
              count_of(attr(x$observed$pairwise$Ist, "Size"), "plot"), x$observed$abundance))
  cat(sprintf("Null model \"%s\": %s\n", x$null, null_labels[[x$null]]))
  cat(sprintf("%s, alternative: %s\n\n", count_of(x$reps, "replicate"), x$alternative))
  print(x$summary, digits = digits)
  invisible(x)
}
