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
#' @param null The null model, how random communities are drawn: `"tips"`
#'   (the default), `"plots"`, the name of any method listed by
#'   `vegan::make.commsim()` (such as `"curveball"`, `"swap"`, `"r1"`,
#'   `"r2dtable"` or `"abuswap_c"`), or a `commsim` object of the vegan
#'   package ([vegan::commsim()]). See the table below.
#' @param reps The number of random communities (replicates), a positive
#'   whole number.
#' @param alternative The departure tested: `"greater"`, an observed index
#'   larger than under the null model (plots more differentiated than at
#'   random; for Pst, Bst and PIst under `"tips"`, close relatives meeting in
#'   the same plots: phylogenetic clustering); `"less"`, an observed index
#'   smaller (overdispersion); `"two.sided"`, either.
#' @param pool The species pool of `"tips"`: `"comm"`, the species of `comm`
#'   are shuffled among themselves; `"tree"`, the species of each replicate
#'   are drawn without replacement from all tips of the phylogeny (all
#'   species of the distance matrix), so that the plots are compared with
#'   random draws from the regional pool.
#' @param chains The number of independent chains of a sequential null model,
#'   run on the workers of the future plan (see Details); 1 for other null
#'   models.
#' @param burnin,thin For a sequential null model, the number of steps of the
#'   chain before its first null table and between successive ones, in the
#'   steps of vegan's method; `NULL` for the defaults below.
#' @param pairwise With `TRUE`, also test every pair of plots (each index)
#'   and every plot's within terms (`pairwise` and `within` in the result):
#'   which pairs and which plots are unusual. Needs the double engine. The
#'   null values go to running sums, so memory does not grow with `reps`,
#'   and the global null values are those of `pairwise = FALSE` with the same
#'   seed.
#' @section Several trees:
#' `dist` may be an ape `"multiPhylo"` object (trees of a posterior sample,
#' or several resolutions of a megatree). The observed indices, pairwise
#' values and terms are then the means of their values on the trees, and
#' every replicate randomizes on a tree drawn at random (in the session, so
#' reproducibly), so that the uncertainty of the tree enters the null
#' distribution. The trees must hold the species of `comm`; `pool = "tree"`
#' takes a single tree.
#'
#' @details
#' \subsection{Null models}{
#' What each null model keeps of the observed table (plot richness, plot
#' totals, species frequencies, species totals) and of the phylogeny, and the
#' corresponding null model of picante's `randomizeMatrix()` and `ses.*()`
#' functions:
#'
#' \tabular{llll}{
#'   \strong{\code{null}} \tab \strong{data} \tab \strong{keeps} \tab \strong{picante} \cr
#'   \code{"tips"} \tab any \tab the whole table; the tree's shape, not which species sit at its tips \tab \code{"taxa.labels"} \cr
#'   \code{"tips"}, \code{pool = "tree"} \tab any \tab the whole table; the species are drawn from all tips \tab close to \code{"phylogeny.pool"} \cr
#'   \code{"plots"} \tab any \tab species frequencies and totals \tab \code{"frequency"} \cr
#'   \code{"r00"} \tab presences \tab the number of presences \tab -- \cr
#'   \code{"r0"} \tab presences \tab plot richness \tab -- \cr
#'   \code{"c0"} \tab presences \tab species frequencies \tab \code{"frequency"} \cr
#'   \code{"r1"}, \code{"r2"} \tab presences \tab plot richness; species drawn with probabilities their frequencies (squared for \code{"r2"}) \tab close to \code{"sample.pool"} \cr
#'   \code{"swap"} \tab presences \tab plot richness and species frequencies (sequential) \tab \code{"independentswap"} \cr
#'   \code{"tswap"} \tab presences \tab plot richness and species frequencies (sequential) \tab \code{"trialswap"} \cr
#'   \code{"curveball"} \tab presences \tab plot richness and species frequencies (sequential, fast) \tab -- \cr
#'   \code{"quasiswap"}, \code{"greedyqswap"}, \code{"backtrack"} \tab presences \tab plot richness and species frequencies \tab -- \cr
#'   \code{"r2dtable"} \tab counts \tab plot totals and species totals \tab -- \cr
#'   \code{"quasiswap_count"} \tab counts \tab plot totals, species totals and the number of presences \tab -- \cr
#'   \code{"swap_count"} \tab counts \tab plot totals, species totals and the number of presences (sequential) \tab -- \cr
#'   \code{"abuswap_r"} \tab abundances \tab plot richness, species frequencies and plot totals (sequential) \tab -- \cr
#'   \code{"abuswap_c"} \tab abundances \tab plot richness, species frequencies and species totals (sequential) \tab -- \cr
#'   \code{"swsh_samp"}, \code{"swsh_samp_r"}, \code{"swsh_samp_c"} \tab abundances \tab plot richness and species frequencies; the nonzero values shuffled over the table, within plots (so plot totals) or within species (so species totals) \tab -- \cr
#'   \code{"swsh_both"}, \code{"swsh_both_r"}, \code{"swsh_both_c"} \tab counts \tab as the \code{swsh_samp} methods, the individuals shuffled among the nonzero cells \tab -- \cr
#'   \code{"r00_samp"}, \code{"r0_samp"}, \code{"c0_samp"} \tab abundances \tab the number of presences, and plot richness and totals (\code{r0}) or species frequencies and totals (\code{c0}); the values shuffled \tab \code{"richness"} is \code{"r0_samp"}, \code{"frequency"} \code{"c0_samp"} \cr
#'   \code{"r00_both"}, \code{"r0_both"}, \code{"c0_both"} \tab counts \tab as the \code{_samp} methods, the individuals shuffled among the nonzero cells \tab -- \cr
#'   \code{"r00_ind"}, \code{"r0_ind"}, \code{"c0_ind"} \tab counts \tab the total, plot totals or species totals of individuals \tab -- \cr
#' }
#'
#' `"tips"` shuffles the species across the tips of the phylogeny (the rows
#' and columns of the distance matrix are permuted together) and keeps the
#' community table. Ist does not depend on the distances, so no replicate can
#' change it: under `"tips"` Ist has no effect size and no p-value, and the
#' print says so; Pst, Bst and PIst are tested against random relatedness of
#' the species that share plots. `"plots"` shuffles the values of each
#' species among the plots.
#'
#' The other null models are vegan's ([vegan::nullmodel()]; see
#' [vegan::commsim()] for each): the table given to vegan is `comm` as
#' prepared, plots by species, the species in the order of its columns.
#' Methods for presence-absence data need `abundance = "presence"` or a table
#' of 0 and 1; methods for counts need whole numbers, and neither these nor
#' the methods for abundances take `abundance = "presence"`: a method that
#' does not suit the data is refused with the list of those that do. A method
#' that keeps plot richness and species frequencies refuses a table whose
#' plots' species sets are all nested in each other, since no other table has
#' its margins.
#' }
#'
#' \subsection{Random numbers and reproducibility}{
#' With `chains = 1` all random numbers are drawn in the calling R session,
#' before the replicates are computed, so the same [set.seed()] gives the
#' same result whatever the way the replicates are run. When the future.apply
#' package is installed they run through [future.apply::future_lapply()], on
#' the workers of the user's [future::plan()] (for example
#' `future::plan(future::multisession)` for the cores of one machine, or a
#' cluster plan); otherwise one after the other. With the progressr package
#' installed, a progress bar is shown when the user asks for one (see
#' [progressr::handlers()] and [progressr::with_progress()]).
#'
#' Randomizations are drawn in blocks of at most 2^24 (16.8 million)
#' numbers: under `"tips"` a block holds 2^24 / (number of species)
#' replicates, under the other null models 2^24 / (plots x species), at least
#' one. Within one block, the null tables of a vegan method are those of
#' `simulate(vegan::nullmodel(table, method), nsim = reps)` with the same
#' seed, and for a sequential method those of
#' `simulate(update(vegan::nullmodel(table, method), nsim = burnin), nsim =
#' reps, thin = thin)`. Successive blocks go on with the same random numbers
#' (and the same chain), which for most methods gives the same tables as one
#' call of `simulate()`; a few, such as `"quasiswap"`, draw differently when
#' asked for fewer tables at a time, and larger runs of these are reproducible
#' for the given block size.
#'
#' With `chains = k` (k > 1) a sequential method runs k independent chains,
#' each from the observed table with a burn-in of its own, each drawing and
#' computing its share of the replicates (the first `reps %% k` chains one
#' more) on a worker of the future plan. Their random numbers come from k
#' L'Ecuyer-CMRG streams ([parallel::nextRNGStream()]) seeded by one draw from
#' the session's generator, whatever its kind, which it keeps: the same seed
#' and k give the same result with any plan. The rows of `null_values` hold
#' the replicates of the first chain, then of the second, and so on.
#' }
#'
#' \subsection{Burn-in and thinning}{
#' The default steps were chosen by measuring how far a chain moves from the
#' observed table: the share of its presences (or individuals) that are no
#' longer in place after a number of steps, against the same share for an
#' independent table with the same margins (drawn by `"quasiswap"`,
#' `"quasiswap_count"` or `"swsh_samp_r"`/`"swsh_samp_c"`), on the bundled
#' [meadow] table (30 plots, 906 presences) and on simulated tables of 3000
#' plots and 500 species with about 30000 and 75000 presences (see
#' bench/RESULTS.md). After `thin` steps a chain has moved 83 to 97 % as far
#' as an independent table, after `burnin` steps 99 % or more, except
#' `"swap_count"` on the meadow table (94 %): the count swaps mix slowly, and
#' a longer chain is worth its cost where it can be afforded.
#' \itemize{
#'   \item `"curveball"`: `thin` 3 times the number of plots, `burnin` 10 times;
#'   \item `"swap"`, `"abuswap_r"`, `"abuswap_c"` and methods of one's own:
#'     `thin` the number of presences (nonzero cells), `burnin` 3 times;
#'   \item `"swap_count"`: `thin` 3 times the number of presences, `burnin` 10 times;
#'   \item `"tswap"`, whose steps are trials that swap only when they meet a
#'     checkerboard: the steps of `"swap"` divided by 2 f^2 (1 - f)^2, f the
#'     share of nonzero cells; slow on sparse tables.
#' }
#' }
#'
#' \subsection{Undefined replicates}{
#' A replicate in which an index that the observed data define is not (a
#' plot left empty, or with a single species, by the randomization, for
#' instance) is drawn again under the null models that draw independent
#' tables, up to 100 times for each; beyond that the test stops with an
#' error. A sequential chain cannot draw a table again without biasing the
#' chain: there such replicates are left out of the summary, counted in
#' `dropped`, reported in a warning of class `phylopart_null_dropped` and in
#' the print. So `n_null` equals `reps` for every index that the data define,
#' except for the replicates a chain reports as dropped.
#' }
#'
#' \subsection{p-values and effect sizes}{
#' The p-value of an index is (number of null values as extreme as the
#' observed one or more + 1) / (`n_null` + 1): for `"greater"` the null
#' values at least as large as the observed one, for `"less"` those at most
#' as large, and for `"two.sided"` twice the smaller of these two one-sided
#' p-values, at most 1 (which does not assume a symmetric null distribution).
#' Null values within 1e-6 (relative to the observed value, absolute below
#' 1) of the observed one count as ties: values that are equal in exact
#' arithmetic can differ by rounding (by far more with the single-precision
#' `"mirtana"` engine than with the double one). The standardized effect size is (observed - null
#' mean) / null standard deviation, NA when the null values do not vary. An
#' index that the null model keeps by construction has NA effect size and
#' p-value.
#' }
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
#'     \item{`profile`}{with `bounds` (double engine), the test of the depth
#'       profile (see [partition_diversity()]): one row per depth, `depth`,
#'       `observed` (Ist at that depth), `null_mean`, `null_sd`, `ses`,
#'       `p_value`, `n_null`, and `lower` and `upper`, the central 95 % of the
#'       null values; NULL otherwise;}
#'     \item{`pairwise`}{with `pairwise = TRUE`, one row per pair of plots and
#'       index: `plot1`, `plot2`, `index`, `observed`, `null_mean`, `null_sd`,
#'       `ses`, `p_value` and `n_null` (the replicates where the pair's index
#'       is defined); NULL otherwise;}
#'     \item{`within`}{with `pairwise = TRUE`, one row per plot and within
#'       term (`D`, `M`, `B`, `P`; see [partition_diversity()]): `plot`,
#'       `term`, `observed`, `null_mean`, `null_sd`, `ses`, `p_value`,
#'       `n_null`. Under `"tips"` the effect size of `P` is the standardized
#'       mean pairwise distance of community phylogenetics (picante's
#'       `ses.mpd()`), and that of `M` its abundance-weighted form; `D` does
#'       not depend on the tree and is not tested there;}
#'     \item{`fixed`}{the indices that the null model keeps by construction;}
#'     \item{`dropped`}{for each index, the replicates left out because the
#'       index was undefined in them;}
#'     \item{`null`, `description`, `reps`, `alternative`, `pool`, `chains`,
#'       `burnin`, `thin`, `call`}{the settings of the test (`burnin` and
#'       `thin` NULL for null models that are not sequential).}
#'   }
#'   [plot()] draws the null distributions with the observed values marked,
#'   the profile against its null band, or the map of pairwise effect sizes;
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
#'   identical(test$null_values, again$null_values)
#'
#'   # Two chains of vegan's curveball, each on a worker
#'   if (requireNamespace("vegan", quietly = TRUE)) {
#'     set.seed(2)
#'     partition_test(meadow$comm, meadow$tree, abundance = "presence",
#'                    null = "curveball", reps = 99, chains = 2)
#'   }
#'   future::plan(old)
#' }
#' }
#' @export
partition_test <- function(comm, dist, abundance = c("abundance", "counts", "presence"),
                           bounds = NULL, null = "tips", reps = 999,
                           alternative = c("two.sided", "greater", "less"),
                           pool = c("comm", "tree"), chains = 1, burnin = NULL, thin = NULL,
                           pairwise = FALSE, engine = c("double", "mirtana"), threads = NULL,
                           missing = c("stop", "drop")) {
  call <- match.call()
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  engine <- check_choice(engine, c("double", "mirtana"), "engine")
  alternative <- check_choice(alternative, c("two.sided", "greater", "less"), "alternative")
  pool <- check_choice(pool, c("comm", "tree"), "pool")
  reps <- check_reps(reps)
  chains <- check_whole_number(chains, "chains", minimum = 1)
  if (chains > reps) stop_arg("chains", sprintf("must be at most `reps` (%d), not %d.", reps, chains))
  if (!identical(pairwise, TRUE) && !identical(pairwise, FALSE)) {
    stop_arg("pairwise", "must be TRUE or FALSE, not ", describe_value(pairwise), ".")
  }
  if (pairwise && engine == "mirtana") {
    stop_arg("pairwise", "= TRUE needs the within-plot terms of the double engine: use engine = \"double\".")
  }
  missing <- check_choice(missing, c("stop", "drop"), "missing")
  several <- inherits(dist, "multiPhylo")
  if (several) {
    if (pool == "tree") stop_arg("pool", "= \"tree\" takes a single tree, not a \"multiPhylo\" object.")
    trees <- prepare_trees(comm, dist, abundance, bounds, engine, threads, missing)
    prepared <- trees[[1L]]
  } else {
    # The tree pool draws from all tips: the tree is not pruned to `comm`.
    prepared <- prepare_partition(comm, dist, abundance, bounds, engine, threads, missing,
                                  prune = pool == "comm")
  }
  model <- null_model(null, prepared, pool, burnin, thin)
  if (several) model <- on_random_trees(model, trees)
  if (chains > 1L && !model$sequential) {
    stop_arg("chains", "applies to sequential null models only; ", model$title,
             " draws independent tables: leave `chains` at 1.")
  }
  result <- if (several) mean_partition(trees) else run_partition(prepared, pairs = TRUE)
  warn_undefined(result$n_pairs, result$within, prepared$plots)
  if (!several) result$profile <- run_profile(prepared)
  observed <- new_phylopart(result, prepared, call)
  defined <- is.finite(observed$global)
  measures <- replicate_measures(prepared, pairwise)
  summary <- if (pairwise) {
    pair_summary(c(unlist(lapply(observed$pairwise, as.vector), use.names = FALSE),
                   unlist(observed$within[index_terms], use.names = FALSE)))
  }
  values <- run_replicates(model, prepared, reps, chains, defined, measures, summary)
  null_values <- values[, 1:4, drop = FALSE]
  dropped <- colSums(!is.finite(null_values)) * defined
  if (any(dropped > 0)) warn_dropped(model, dropped, reps)
  tables <- if (pairwise) pair_tables(summary$finish(alternative), observed, model$fixed)
  structure(list(observed = observed, null_values = null_values,
                 summary = summarise_null(observed$global, null_values, alternative, model$fixed),
                 profile = profile_table(observed$profile, values[, -(1:4), drop = FALSE], alternative),
                 pairwise = tables$pairwise, within = tables$within,
                 null = model$name, description = model$description, reps = reps,
                 alternative = alternative, pool = pool, chains = chains,
                 burnin = model$burnin, thin = model$thin, fixed = model$fixed,
                 dropped = dropped, call = call),
            class = "phylopart_test")
}

# The observed partition over several trees: every index and term the mean
# of its values on the trees.
mean_partition <- function(trees) {
  results <- lapply(trees, run_partition, pairs = TRUE)
  if (!all(vapply(results[-1L], function(r) identical(r$n_pairs, results[[1L]]$n_pairs), logical(1)))) {
    stop_arg("dist", "holds trees that leave different pairs of plots undefined; give trees with the same tips.")
  }
  average <- function(get) {
    first <- get(results[[1L]])
    if (is.null(first)) return(NULL)
    mean <- Reduce(`+`, lapply(results, function(r) unclass(get(r)))) / length(results)
    attributes(mean) <- attributes(first)
    mean
  }
  terms <- c("richness", "total", "D", "M", "B", "P")
  list(global = average(function(r) r$global), n_pairs = results[[1L]]$n_pairs,
       within = lapply(stats::setNames(terms, terms), function(term) average(function(r) r$within[[term]])),
       pairwise = lapply(stats::setNames(names(index_terms), names(index_terms)),
                         function(k) average(function(r) r$pairwise[[k]])),
       between = if (!is.null(results[[1L]]$between)) {
         lapply(stats::setNames(unname(index_terms), unname(index_terms)),
                function(k) average(function(r) r$between[[k]]))
       },
       profile = mean_profile(lapply(trees, run_profile)))
}

mean_profile <- function(profiles) {
  if (is.null(profiles[[1L]])) return(NULL)
  data.frame(depth = profiles[[1L]]$depth,
             Ist = Reduce(`+`, lapply(profiles, `[[`, "Ist")) / length(profiles))
}

# Each replicate randomizes on a tree drawn at random, so that the null
# distribution holds the uncertainty of the tree too.
on_random_trees <- function(model, trees) {
  start <- model$start
  model$start <- function() {
    draw <- start()
    function(n) {
      on <- sample.int(length(trees), n, replace = TRUE)
      Map(function(tree, randomization) list(tree = tree, randomization = randomization), on, draw(n))
    }
  }
  apply <- model$apply
  model$apply <- function(prepared, draw) {
    tree <- trees[[draw$tree]]
    tree$threads <- prepared$threads
    apply(tree, draw$randomization)
  }
  model$description <- paste0(model$description, ", on a tree drawn at random for each replicate")
  model
}

# The tests of the depth profile: one row per depth, with the central 95 %
# of the null values.
profile_table <- function(profile, null_values, alternative) {
  if (is.null(profile)) return(NULL)
  rows <- lapply(seq_len(nrow(profile)), function(k) {
    values <- null_values[, k]
    band <- stats::quantile(values[is.finite(values)], c(0.025, 0.975), names = FALSE, na.rm = TRUE)
    c(test_index(profile$Ist[k], values, alternative), lower = band[1L], upper = band[2L])
  })
  data.frame(depth = profile$depth, do.call(rbind, rows))
}

# The finished running summaries as the pairs table (one row per pair of
# plots and index) and the plots table (one row per plot and within term).
# An index that the null model keeps, and the within term behind it, is not
# tested.
pair_tables <- function(finished, observed, fixed) {
  plots <- observed$within$plot
  n <- length(plots)
  pairs <- plot_pairs(plots)
  n_pairs <- nrow(pairs)
  in_pairs <- seq_len(4 * n_pairs)
  pairwise <- data.frame(plot1 = rep(pairs$plot1, 4), plot2 = rep(pairs$plot2, 4),
                         index = rep(names(index_terms), each = n_pairs),
                         finished[in_pairs, , drop = FALSE], stringsAsFactors = FALSE)
  within <- data.frame(plot = rep(plots, 4), term = rep(unname(index_terms), each = n),
                       finished[-in_pairs, , drop = FALSE], stringsAsFactors = FALSE)
  untested <- c("ses", "p_value")
  pairwise[pairwise$index %in% fixed, untested] <- NA_real_
  within[within$term %in% index_terms[fixed], untested] <- NA_real_
  rownames(pairwise) <- rownames(within) <- NULL
  list(pairwise = pairwise, within = within)
}

check_reps <- function(reps) check_whole_number(reps, "reps", minimum = 1)

check_whole_number <- function(x, arg, minimum) {
  if (!is.numeric(x) || length(x) != 1L || !is_whole(x) || x < minimum ||
      x > .Machine$integer.max) {
    what <- if (minimum > 0) "a positive whole number" else "a whole number, 0 or more"
    stop_arg(arg, "must be ", what, ", not ", describe_value(x), ".")
  }
  as.integer(x)
}

# A null model is a list: `start()` begins a run and returns a function of n
# that draws the next n randomizations (a sequential model goes on from its
# last table), `apply(prepared, draw)` puts one of them in place, `numbers`
# is the size of one draw, `fixed` the indices that no draw can change.
# Independent draws (`sequential` FALSE) can be redrawn when one leaves an
# index undefined; the tables of a chain cannot without biasing the chain.
new_null_model <- function(name, description, start, apply, numbers, sequential = FALSE,
                           fixed = character(0), burnin = NULL, thin = NULL) {
  list(name = name, title = sprintf("`null` = \"%s\"", name), description = description,
       start = start, apply = apply, numbers = numbers, sequential = sequential,
       fixed = fixed, burnin = burnin, thin = thin)
}

null_model <- function(null, prepared, pool, burnin, thin) {
  if (pool == "tree" && !identical(null, "tips")) {
    stop_arg("pool", "= \"tree\" applies to null = \"tips\" only: the other null models ",
             "keep the species of `comm`.")
  }
  if (inherits(null, "commsim")) return(vegan_null(null, prepared, burnin, thin))
  have_vegan <- requireNamespace("vegan", quietly = TRUE)
  choices <- c("tips", "plots", if (have_vegan) vegan::make.commsim())
  hit <- if (is.character(null) && length(null) == 1L && !is.na(null)) pmatch(null, choices) else NA
  if (is.na(hit)) {
    stop_arg("null", "must be \"tips\", \"plots\", a method listed by vegan::make.commsim() ",
             "or a vegan commsim object, not ", describe_value(null), ".",
             if (!have_vegan) " The methods of vegan need the vegan package: install it with install.packages(\"vegan\").")
  }
  null <- choices[[hit]]
  if (null %in% c("tips", "plots")) refuse_chain_steps(null, burnin, thin)
  switch(null,
    tips = tips_null(prepared, pool),
    plots = plots_null(prepared),
    vegan_null(vegan::make.commsim(null), prepared, burnin, thin)
  )
}

refuse_chain_steps <- function(null, burnin, thin) {
  for (arg in c("burnin", "thin")[c(!is.null(burnin), !is.null(thin))]) {
    stop_arg(arg, "applies to sequential null models only, not to null = \"", null, "\".")
  }
}

tips_null <- function(prepared, pool) {
  n_species <- ncol(prepared$comm)
  largest <- prepared$max_distance
  if (pool == "tree") {
    # The pool is every species of the distances as given (all tips of a
    # tree): `prepared$dist` must keep the species that `comm` lacks.
    pool_names <- rownames(prepared$dist)
    if (is.null(pool_names)) pool_names <- colnames(prepared$dist)
    # All of the matrix is used now, so all of it is checked.
    largest <- check_species_dist(prepared$dist, pool_names)$max_distance
    n_pool <- length(pool_names)
    draw <- function(n) lapply(seq_len(n), function(i) sample.int(n_pool, n_species))
    description <- "species drawn at random from all tips of the phylogeny (all species of the distances)"
  } else {
    # A shuffle of the table's species, applied to each tree's own rows.
    draw <- function(n) lapply(seq_len(n), function(i) sample.int(n_species))
    description <- "species shuffled across the tips of the phylogeny, among the species of `comm`"
  }
  new_null_model("tips", description, start = function() draw,
                 apply = function(prepared, draw) {
                   prepared$index <- if (pool == "tree") draw else prepared$index[draw]
                   prepared$max_distance <- largest
                   prepared
                 },
                 numbers = n_species, fixed = "Ist")
}

plots_null <- function(prepared) {
  n_plots <- nrow(prepared$comm)
  n_species <- ncol(prepared$comm)
  species_of_cell <- rep(seq_len(n_species), each = n_plots)
  # The cells of each species (a column of the table), in random order.
  draw <- function(n) lapply(seq_len(n), function(i) {
    order(species_of_cell, stats::runif(n_species * n_plots))
  })
  new_null_model("plots", "values of each species shuffled among plots",
                 start = function() draw,
                 apply = function(prepared, draw) {
                   prepared$comm[] <- prepared$comm[draw]
                   prepared
                 },
                 numbers = n_plots * n_species)
}

vegan_null <- function(method, prepared, burnin, thin) {
  if (!requireNamespace("vegan", quietly = TRUE)) {
    stop_arg("null", "= \"", method$method, "\" needs the vegan package: install it with install.packages(\"vegan\").")
  }
  table <- prepared$comm
  check_null_suits(method, table, prepared$abundance)
  if (method$method %in% fixed_margins_methods) check_not_nested(method$method, table)
  apply <- function(prepared, draw) {
    prepared$comm[] <- draw
    prepared
  }
  slices <- function(tables) lapply(seq_len(dim(tables)[3L]), function(i) tables[, , i])
  if (!method$isSeq) {
    refuse_chain_steps(method$method, burnin, thin)
    start <- function() {
      model <- vegan::nullmodel(table, method)
      function(n) slices(stats::simulate(model, nsim = n))
    }
    return(new_null_model(method$method, sprintf("vegan's null model \"%s\"", method$method),
                          start, apply, numbers = length(table)))
  }
  steps <- default_chain_steps(method$method, table)
  burnin <- if (is.null(burnin)) steps[["burnin"]] else check_whole_number(burnin, "burnin", minimum = 0)
  thin <- if (is.null(thin)) steps[["thin"]] else check_whole_number(thin, "thin", minimum = 1)
  # Each chain starts from the observed table, with a burn-in of its own.
  start <- function() {
    chain <- vegan::nullmodel(table, method)
    if (burnin > 0L) chain <- stats::update(chain, nsim = burnin)
    function(n) slices(stats::simulate(chain, nsim = n, thin = thin))
  }
  new_null_model(method$method, sprintf("vegan's sequential null model \"%s\"", method$method),
                 start, apply, numbers = length(table), sequential = TRUE,
                 burnin = burnin, thin = thin)
}

# vegan's methods that keep both the plots' richness and the species'
# frequencies of a presence-absence table.
fixed_margins_methods <- c("swap", "tswap", "curveball", "quasiswap", "greedyqswap", "backtrack")

# Steps of a chain between the observed table and the first null table
# (burn-in) and between successive null tables (thin), measured by
# bench/null_models.R on the bundled meadow table and on tables of 3000
# plots: after `thin` steps a chain has moved about 90 % as many presences
# (or individuals) away from where it stood as an independent table would,
# after the burn-in about 99 %. A curveball step trades species between two
# plots, a step of the other methods moves one 2 x 2 checkerboard at most.
default_chain_steps <- function(method, table) {
  presences <- sum(table > 0)
  fill <- presences / length(table)
  rule <- switch(method,
    curveball = list(unit = nrow(table), factors = c(burnin = 10, thin = 3)),
    swap_count = list(unit = presences, factors = c(burnin = 10, thin = 3)),
    # A trial swap picks two plots and two species at random and swaps only
    # when they form a checkerboard, which they do with probability about
    # 2 f^2 (1 - f)^2 in a table of fill f.
    tswap = list(unit = presences / (2 * fill^2 * (1 - fill)^2), factors = c(burnin = 3, thin = 1)),
    list(unit = presences, factors = c(burnin = 3, thin = 1)))
  steps <- pmin(round(rule$factors * rule$unit), .Machine$integer.max)
  storage.mode(steps) <- "integer"
  steps
}

check_null_suits <- function(method, comm, abundance) {
  zero_one <- all(comm == 0 | comm == 1)
  whole <- all(comm == round(comm))
  kind <- function(m) if (m$binary) "binary" else if (m$mode == "integer") "count" else "abundance"
  suits <- function(m) {
    switch(kind(m), binary = zero_one,
           count = whole && abundance != "presence",
           abundance = abundance != "presence")
  }
  if (suits(method)) return(invisible())
  names <- vegan::make.commsim()
  fitting <- names[vapply(names, function(m) suits(vegan::make.commsim(m)), logical(1))]
  needs <- switch(kind(method),
    binary = "presence-absence data: use abundance = \"presence\" or a table of 0 and 1",
    count = "whole numbers (counts), not presences",
    abundance = "abundances or counts, not presences")
  stop_arg("null", "= \"", method$method, "\" needs ", needs, ". The null models that suit ",
           "these data are \"tips\", \"plots\" and vegan's ", format_items(fitting, length(fitting)), ".")
}

# Without two plots whose species sets are not nested in each other there
# is no 2 x 2 checkerboard to swap: the table is the only one with its
# richness and frequencies (and the swap would search for ever).
check_not_nested <- function(method, presence) {
  by_richness <- presence[order(rowSums(presence)), , drop = FALSE]
  if (all(by_richness[-nrow(by_richness), , drop = FALSE] <= by_richness[-1L, , drop = FALSE])) {
    stop_arg("null", "= \"", method, "\" cannot change this table: the species of each plot are ",
             "all found in every richer plot, so no other table has the same richness and frequencies.")
  }
}

# What each replicate gives: the four global indices, Ist at each depth of
# the profile and, with `pairwise`, the indices of every pair of plots and
# the within terms of every plot, which go to running summaries rather than
# being kept, so that memory does not grow with the number of replicates.
replicate_measures <- function(prepared, pairwise) {
  depths <- if (prepared$engine == "double") prepared$bounds else double(0)
  n_plots <- nrow(prepared$comm)
  list(depths = depths, pairwise = pairwise, kept = 4L + length(depths),
       summarised = if (pairwise) 4 * (n_plots * (n_plots - 1) / 2 + n_plots) else 0)
}

replicate_values <- function(prepared, measures) {
  if (!measures$pairwise && !length(measures$depths)) return(run_partition(prepared)$global)
  result <- run_partition(prepared, pairs = measures$pairwise)
  profile <- vapply(measures$depths, function(depth) {
    run_partition(prepared, depth = depth)$global[["Pst"]]
  }, numeric(1))
  pairs <- if (measures$pairwise) {
    c(unlist(lapply(result$pairwise, as.vector), use.names = FALSE),
      unlist(result$within[index_terms], use.names = FALSE))
  }
  c(result$global, profile, pairs)
}

# Randomizations are drawn in blocks of at most about `max_numbers` numbers
# (randomizations or the values they give), to bound the memory they take
# whatever the number of replicates. `summary` takes the summarised values
# of the replicates kept.
run_replicates <- function(model, prepared, reps, chains, defined, measures = replicate_measures(prepared, FALSE),
                           summary = NULL, max_numbers = 2^24) {
  block <- max(1L, max_numbers %/% max(model$numbers, measures$kept + measures$summarised))
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = reps)
  } else {
    function(...) invisible(NULL)
  }
  if (chains > 1L) {
    sizes <- reps %/% chains + (seq_len(chains) <= reps %% chains)
    runs <- on_workers(seq_len(chains), run_chain, sizes = sizes, streams = rng_streams(chains),
                       model = model, prepared = prepared, block = block, progress = progress,
                       measures = measures, observed = if (!is.null(summary)) summary$observed)
    if (!is.null(summary)) for (run in runs) summary$merge(run$summary)
    return(do.call(rbind, lapply(runs, `[[`, "values")))
  }
  # Drawn in the calling session, so that the random numbers do not depend
  # on how the replicates are spread over workers.
  draw <- model$start()
  evaluate <- function(draws, progress) {
    chunks <- on_workers(worker_chunks(draws), run_chunk, apply = model$apply, prepared = prepared,
                         measures = measures, progress = progress)
    do.call(rbind, unlist(chunks, recursive = FALSE))
  }
  keep <- if (model$sequential) function(global) TRUE else function(global) all(is.finite(global[defined]))
  values <- run_blocks(draw, reps, block, function(draws) evaluate(draws, progress), measures, summary, keep)
  if (model$sequential) return(values)
  redraw_undefined(values, c(defined, rep(FALSE, measures$kept - 4L)), model, function(n) {
    run_blocks(draw, n, block, function(draws) evaluate(draws, function(...) NULL), measures, summary, keep)
  })
}

# A replicate in which an index that the observed data define is not is
# drawn again, up to `max_tries` times.
redraw_undefined <- function(values, defined, model, redraw, max_tries = 100L) {
  undefined <- function() which(rowSums(!is.finite(values[, defined, drop = FALSE])) > 0)
  tries <- 0L
  while (length(rows <- undefined())) {
    if (tries == max_tries) {
      indices <- names(defined)[defined][colSums(!is.finite(values[rows, defined, drop = FALSE])) > 0]
      stop_arg("null", "= \"", model$name, "\" left ", and_list(indices),
               " undefined in ", count_of(length(rows), "replicate"), " even after ", max_tries,
               " new draws each (a randomized plot left empty or with a single species, for ",
               "instance): choose a null model that keeps what these indices need, such as ",
               "the richness of every plot.")
    }
    tries <- tries + 1L
    values[rows, ] <- redraw(length(rows))
  }
  values
}

# One chain on a worker: its random numbers come from a stream of its own,
# so the result does not depend on where it runs. With summarised values
# the chain keeps a summary of its own, merged in chain order afterwards.
run_chain <- function(chain, sizes, streams, model, prepared, block, progress, measures, observed) {
  summary <- if (!is.null(observed)) pair_summary(observed)
  with_rng_stream(streams[[chain]], {
    draw <- model$start()
    values <- run_blocks(draw, sizes[[chain]], block, function(draws) {
      do.call(rbind, run_chunk(draws, model$apply, prepared, measures, progress))
    }, measures, summary)
  })
  list(values = values, summary = if (!is.null(summary)) summary$state())
}

run_blocks <- function(draw, n, block, evaluate, measures = list(kept = 4L, depths = double(0)),
                       summary = NULL, keep = function(global) TRUE) {
  values <- matrix(NA_real_, n, measures$kept,
                   dimnames = list(NULL, c("Ist", "Pst", "Bst", "PIst", depth_names(measures$depths))))
  kept <- seq_len(measures$kept)
  for (first in seq.int(1L, n, by = block)) {
    rows <- first:min(n, first + block - 1L)
    out <- evaluate(draw(length(rows)))
    values[rows, ] <- out[, kept, drop = FALSE]
    if (is.null(summary)) next
    for (i in seq_along(rows)) if (keep(out[i, 1:4])) summary$add(out[i, -kept])
  }
  values
}

depth_names <- function(depths) if (length(depths)) sprintf("depth_%d", seq_along(depths))

run_replicate <- function(draw, apply, prepared, measures = list(pairwise = FALSE, depths = double(0)),
                          progress) {
  values <- replicate_values(apply(prepared, draw), measures)
  progress()
  values
}

# The replicates of one worker. Its threads are counted once, where the
# replicates run (parallelly gives 1 inside a future worker), not once a
# replicate.
run_chunk <- function(draws, apply, prepared, measures, progress) {
  if (is.null(prepared$threads)) prepared$threads <- default_threads()
  lapply(draws, run_replicate, apply = apply, prepared = prepared, measures = measures,
         progress = progress)
}

# The draws in as many runs of consecutive ones as there are workers.
worker_chunks <- function(draws) {
  workers <- if (requireNamespace("future", quietly = TRUE)) future::nbrOfWorkers() else 1
  n <- max(1, min(length(draws), workers))
  split(draws, ceiling(seq_along(draws) * n / length(draws)))
}

# On the workers of the user's future plan when future.apply is installed.
# The calls draw no random numbers of the session's generator: asking future
# for seeds would only advance it, and the next block would differ from a
# run without future.apply.
on_workers <- function(x, f, ...) {
  if (requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(x, f, ..., future.seed = FALSE)
  } else {
    lapply(x, f, ...)
  }
}

# `n` independent L'Ecuyer-CMRG streams, seeded by one draw from the
# session's generator whatever its kind; the session keeps its kind and goes
# on from just after that draw.
rng_streams <- function(n) {
  seed <- sample.int(.Machine$integer.max, 1L)
  session <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", session, envir = globalenv()))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  stream <- get(".Random.seed", envir = globalenv())
  lapply(seq_len(n), function(i) stream <<- parallel::nextRNGStream(stream))
}

with_rng_stream <- function(stream, code) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) {
    assign(".Random.seed", saved, envir = globalenv())
  } else {
    rm(".Random.seed", envir = globalenv())
  })
  assign(".Random.seed", stream, envir = globalenv())
  code
}

warn_dropped <- function(model, dropped, reps) {
  counts <- dropped[dropped > 0]
  message <- paste0(model$title, " left ",
                    paste(sprintf("%s undefined in %d", names(counts), counts), collapse = ", "),
                    " of ", count_of(reps, "replicate"), "; a sequential chain cannot draw them ",
                    "again, so they are left out of the summary (see `n_null`).")
  warning(structure(class = c("phylopart_null_dropped", "warning", "condition"),
                    list(message = message, call = NULL, dropped = dropped)))
}

and_list <- function(x) {
  if (length(x) < 2L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

summarise_null <- function(observed, null_values, alternative, fixed) {
  rows <- lapply(names(observed), function(index) {
    row <- test_index(observed[[index]], null_values[, index], alternative)
    if (index %in% fixed) row[c("ses", "p_value")] <- NA_real_
    row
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

# A running summary of null values, one per element of `observed` (a pair
# of plots, a plot, a node), whose memory does not grow with the number of
# replicates: `add()` takes one replicate's values, `merge()` the state()
# of another summary (a chain run on a worker), `finish()` gives the columns
# of the test for an alternative. Means and variances are updated by
# Welford's method, and merged by Chan's; non-finite null values are not
# counted. The tie rule and the p-values are those of test_index().
pair_summary <- function(observed) {
  observed <- as.double(observed)
  n <- mean <- squares <- at_least <- at_most <- numeric(length(observed))
  tie <- 1e-6 * pmax(1, abs(observed))
  add <- function(values) {
    stopifnot(length(values) == length(observed))
    kept <- is.finite(values)
    x <- values[kept]
    n[kept] <<- n[kept] + 1
    delta <- x - mean[kept]
    mean[kept] <<- mean[kept] + delta / n[kept]
    squares[kept] <<- squares[kept] + delta * (x - mean[kept])
    # Comparisons with a non-finite observed value are NA and count nothing.
    at_least[kept] <<- at_least[kept] + (x >= observed[kept] - tie[kept]) %in% TRUE
    at_most[kept] <<- at_most[kept] + (x <= observed[kept] + tie[kept]) %in% TRUE
    invisible(NULL)
  }
  state <- function() list(n = n, mean = mean, squares = squares, at_least = at_least, at_most = at_most)
  merge <- function(other) {
    total <- n + other$n
    delta <- other$mean - mean
    share <- ifelse(total > 0, other$n / total, 0)
    mean <<- mean + delta * share
    squares <<- squares + other$squares + delta^2 * n * share
    n <<- total
    at_least <<- at_least + other$at_least
    at_most <<- at_most + other$at_most
    invisible(NULL)
  }
  finish <- function(alternative) {
    center <- ifelse(n > 0, mean, NA_real_)
    spread <- ifelse(n > 1, sqrt(squares / (n - 1)), NA_real_)
    ses <- ifelse(!is.na(spread) & spread > 0, (observed - center) / spread, NA_real_)
    p_greater <- (at_least + 1) / (n + 1)
    p_less <- (at_most + 1) / (n + 1)
    p <- switch(alternative,
                greater = p_greater,
                less = p_less,
                two.sided = pmin(1, 2 * pmin(p_greater, p_less)))
    p[n == 0 | !is.finite(observed)] <- NA_real_
    data.frame(observed = observed, null_mean = center, null_sd = spread, ses = ses,
               p_value = p, n_null = n)
  }
  list(observed = observed, add = add, state = state, merge = merge, finish = finish)
}

#' @rdname partition_test
#' @param x A `"phylopart_test"` object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @export
print.phylopart_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Randomization test of the diversity partition among",
      count_of(attr(x$observed$pairwise$Ist, "Size"), "plot"),
      sprintf("(values read as %s)\n", x$observed$abundance))
  cat(sprintf("Null model \"%s\": %s\n", x$null, x$description))
  if (!is.null(x$thin)) {
    chains <- if (x$chains == 1L) "One chain" else sprintf("%d independent chains, each", x$chains)
    cat(sprintf("%s with a burn-in of %s, then a table every %s\n",
                chains, count_of(x$burnin, "step"), count_of(x$thin, "step")))
  }
  cat(sprintf("%s, alternative: %s\n\n", count_of(x$reps, "replicate"), x$alternative))
  print(x$summary, digits = digits)
  for (index in x$fixed) cat(sprintf("\n%s: not changed by this null model (no test)", index))
  dropped <- x$dropped[x$dropped > 0]
  if (length(dropped)) {
    cat(sprintf("\nLeft out, index undefined: %s of %s",
                paste(sprintf("%s %d", names(dropped), dropped), collapse = ", "),
                count_of(x$reps, "replicate")))
  }
  if (length(x$fixed) || length(dropped)) cat("\n")
  invisible(x)
}
