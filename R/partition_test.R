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
#'   package ([vegan::commsim()]). See Null models below.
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
#'   random draws from the regional pool. The pool of vegan's methods that
#'   use one is the table's columns, those of species that no plot holds
#'   included (see Null models).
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
#' @param p_adjust The adjustment of the p-values for multiple tests, within
#'   each family of tests: the pairs of plots (for each index), the plots
#'   (for each within term) and the depths of the profile. A method of
#'   [stats::p.adjust()]: `"holm"` (the default; controls the chance of any
#'   false rejection), `"BH"` (controls the false discovery rate), ...; or
#'   `"none"`. The four global indices are reported unadjusted.
#' @param groups Optional: the group of every plot (habitats, regions,
#'   treatments), as in [partition_diversity()]. The indices over the pairs
#'   of plots of the same group, of different groups and among the groups
#'   pooled are then tested by the null model of the species too (`groups`
#'   in the result); [group_test()] tests them by permuting the plots among
#'   the groups instead. Needs the double engine. With several trees each
#'   group index is the mean of the trees' (`pooled` is then NULL).
#' @param method `"replicates"` (the default) draws `reps` random
#'   communities. `"moments"`, for `null = "tips"` only (either `pool`;
#'   `weights = "equal"`), draws none: under the tips null model the sums over the pairs of plots
#'   of the within and between terms of Pst and PIst, and those of each
#'   pair of plots, are linear in the shuffled distances, so their null
#'   means, variances and covariances are exact sums over the distances
#'   (computed without any species x species matrix), and the null mean
#'   and standard deviation of Pst and PIst (ratios of those sums) follow
#'   by the delta method (the mean to second order, the variance to first).
#'   What the moments give is effect sizes (`ses`), in a fraction of a
#'   second: for the global indices, and with `pairwise = TRUE` for every
#'   pair of plots (`pairwise`) and every plot's mean index against the
#'   others (`plots`; the mean of its pairs' values, as in
#'   [partition_diversity()]). They give no p-value: p-values that hold
#'   their level need replicates (`method = "replicates"`). A normal
#'   p-value from the ses was measured by simulation (the package's
#'   benchmarks: 1000 data sets drawn under the tips null on picante's
#'   phylocom, vegan's dune with its taxonomy, the meadow survey and a
#'   random 60-plot survey): its
#'   two-sided level at 0.05 came out at 0.042--0.068, outside its
#'   binomial band on dune, and its one-sided levels at 0.015--0.079, since
#'   the null distributions of the indices are skewed. Bst, the depth
#'   profile and the groups have no such form and need replicates, as do
#'   Ist's tests (the tips null model does not change Ist). The result is
#'   then a `"phylopart_moments"` object: `observed`, `summary` (`observed`,
#'   `null_mean`, `null_sd`, `ses` by index), `sums` (the exact moments of
#'   the within and between sums, and their correlation) and, with
#'   `pairwise = TRUE`, `pairwise` (a row per pair of plots and index) and
#'   `plots` (a row per plot and index), with the same columns as
#'   `summary`; an index undefined for a pair or plot (PIst of a plot with
#'   a single species) is NA there.
#' @section Several trees:
#' `dist` may be an ape `"multiPhylo"` object (trees of a posterior sample,
#' or several resolutions of a megatree). The observed indices, pairwise
#' values and terms are then the means of their values on the trees, and so
#' is every null value: each replicate applies one randomization (the same
#' shuffle of the species, the same null table) to every tree and takes the
#' mean of its values over the trees, so that the observed statistic and
#' its null values are formed alike. Each tree's own observed global indices
#' are in `trees`. Each tree's distances are scaled on their own. With
#' `missing = "drop"` every tree is analysed on the same species, those
#' that all trees hold, with one warning naming what each tree lacks;
#' `pool = "tree"` takes a single tree.
#'
#' @details
#' \subsection{Null models}{
#' What each null model keeps of the observed table (plot richness, plot
#' totals, species frequencies, species totals) and of the phylogeny, for
#' which data (in parentheses), and the corresponding null model of picante's
#' `randomizeMatrix()` and `ses.*()` functions:
#'
#' \describe{
#'   \item{\code{"tips"} (any)}{keeps the whole table; the tree's shape, not
#'     which species sit at its tips; the species of \code{comm} shuffled
#'     among themselves; picante: \code{"taxa.labels"} with distances among
#'     the species of \code{comm} only.}
#'   \item{\code{"tips"}, \code{pool = "tree"} (any)}{keeps the whole table;
#'     the species are drawn from all tips; picante: \code{"taxa.labels"}
#'     as usually called, with the distances of the whole tree (it shuffles
#'     the labels across all taxa of the distance matrix).}
#'   \item{\code{"plots"} (any)}{keeps species frequencies and totals; picante:
#'     \code{"frequency"}.}
#'   \item{\code{"r00"} (presences)}{keeps the number of presences; uses the
#'     pool; picante: none.}
#'   \item{\code{"r0"} (presences)}{keeps plot richness; each plot's species
#'     drawn with equal probability from the pool; picante:
#'     \code{"sample.pool"} and \code{"richness"} of a presence table, and
#'     \code{"phylogeny.pool"} when \code{comm} has a column for every tip
#'     of the tree.}
#'   \item{\code{"c0"} (presences)}{keeps species frequencies; picante:
#'     \code{"frequency"} of a presence table.}
#'   \item{\code{"r1"}, \code{"r2"} (presences)}{keeps plot richness; species
#'     drawn with probabilities their frequencies (squared for \code{"r2"}),
#'     so never a species that no plot holds; picante: none.}
#'   \item{\code{"swap"} (presences)}{keeps plot richness and species
#'     frequencies (sequential); picante: \code{"independentswap"}.}
#'   \item{\code{"tswap"} (presences)}{keeps plot richness and species
#'     frequencies (sequential); picante: \code{"trialswap"}.}
#'   \item{\code{"curveball"} (presences)}{keeps plot richness and species
#'     frequencies (sequential, fast); picante: none.}
#'   \item{\code{"quasiswap"} (presences)}{keeps plot richness and species
#'     frequencies; picante: none.}
#'   \item{\code{"greedyqswap"}, \code{"backtrack"} (presences)}{keep plot
#'     richness and species frequencies, but may not draw the tables with
#'     those margins uniformly: vegan's help ([vegan::commsim()]) cautions
#'     that they may be biased, and they give a warning of class
#'     \code{phylopart_null_biased}; use \code{"quasiswap"} or
#'     \code{"curveball"}; picante: none.}
#'   \item{\code{"r2dtable"} (counts)}{keeps plot totals and species totals;
#'     picante: none.}
#'   \item{\code{"quasiswap_count"} (counts)}{keeps plot totals, species totals
#'     and the number of presences; picante: none.}
#'   \item{\code{"swap_count"} (counts)}{keeps plot totals, species totals and
#'     the number of presences (sequential); picante: none.}
#'   \item{\code{"abuswap_r"} (abundances)}{keeps plot richness, species
#'     frequencies and plot totals (sequential); picante: none.}
#'   \item{\code{"abuswap_c"} (abundances)}{keeps plot richness, species
#'     frequencies and species totals (sequential); picante:
#'     \code{"independentswap"} and \code{"trialswap"} of an abundance
#'     table.}
#'   \item{\code{"swsh_samp"}, \code{"swsh_samp_r"}, \code{"swsh_samp_c"}
#'     (abundances)}{keeps plot richness and species frequencies; the nonzero
#'     values shuffled over the table, within plots (so plot totals) or within
#'     species (so species totals); picante: none.}
#'   \item{\code{"swsh_both"}, \code{"swsh_both_r"}, \code{"swsh_both_c"}
#'     (counts)}{as the \code{swsh_samp} methods, the individuals shuffled
#'     among the nonzero cells; picante: none.}
#'   \item{\code{"r00_samp"}, \code{"r0_samp"}, \code{"c0_samp"}
#'     (abundances)}{keeps the number of presences, and plot richness and totals
#'     (\code{r0}) or species frequencies and totals (\code{c0}); the values
#'     shuffled; \code{"r00_samp"} and \code{"r0_samp"} use the pool;
#'     picante: \code{"richness"} and \code{"sample.pool"} are
#'     \code{"r0_samp"} (and \code{"phylogeny.pool"} when \code{comm} has
#'     a column for every tip of the tree), \code{"frequency"}
#'     \code{"c0_samp"} (as \code{"plots"}).}
#'   \item{\code{"r00_both"}, \code{"r0_both"}, \code{"c0_both"}
#'     (counts)}{as the \code{_samp} methods, the individuals shuffled
#'     among the nonzero cells; \code{"r00_both"} and \code{"r0_both"} use
#'     the pool; picante: none.}
#'   \item{\code{"r00_ind"}, \code{"r0_ind"}, \code{"c0_ind"} (counts)}{keeps
#'     the total, plot totals or species totals of individuals;
#'     \code{"r00_ind"} and \code{"r0_ind"} use the pool; picante: none.}
#' }
#'
#' picante's names of null models are refused with the null model above
#' that does the same (picante's \code{"independentswap"} is \code{"swap"},
#' \code{"trialswap"} \code{"tswap"}).
#'
#' The pool of a null model that can put a species in a plot whatever the
#' table holds of it (\code{"r00"}, \code{"r0"}, \code{"r00_samp"},
#' \code{"r0_samp"}, \code{"r00_both"}, \code{"r0_both"},
#' \code{"r00_ind"}, \code{"r0_ind"}, and a \code{commsim} object of one's
#' own) is the table's columns, as in vegan: a species that no plot holds
#' stays in the table given to vegan, as a column of zeros, and can be drawn
#' (it must then be in \code{dist}: a species of the pool that \code{dist}
#' lacks is left out of it, with a message of class
#' \code{phylopart_pool_species}). A column of zeros for every species of
#' the region makes the region the pool. The observed indices are those of
#' the table without these columns, which change no index. The other null
#' models keep each species' frequency or draw by it, and leave such columns
#' empty.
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
#' prepared, plots by species, the species in the order of its columns
#' (the species that no plot holds among them for the null models that use
#' the pool, and a method of one's own receives every column of the table
#' as given).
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
#' The replicates are split into blocks: for a sequential null model one
#' block per chain, otherwise blocks of `ceiling(reps / 32)` replicates.
#' Each block draws its randomizations and computes its replicates where the
#' user's [future::plan()] puts it (when the future package is
#' installed and the plan has more than one worker; in the session
#' otherwise), from a random-number stream of its own: L'Ecuyer-CMRG streams
#' ([parallel::nextRNGStream()]) seeded by one draw from the session's
#' generator, whatever its kind, which it keeps. The blocks and their
#' streams depend on `reps` and `chains` only, so the same [set.seed()]
#' gives the same result with any plan and any number of workers
#' (`future::plan(future::multisession)` for the cores of one machine, or a
#' cluster plan), and the null tables are drawn on the workers that use
#' them. Each worker takes a run of consecutive blocks (with `pairwise`,
#' one block at a time), and the next run as it finishes, while the session
#' runs the last blocks itself (not with `pairwise`). Work that would not pay
#' for its futures stays in the session: replicates are timed for a
#' millisecond (at least one, drawn again in their block), and the
#' workers are used when they would save more than it costs to start them
#' (taken as 0.1 s on a plan whose workers have run this session's
#' replicates, 0.2 s on other workers of a cluster plan, 0.85 s where they
#' must load vegan, 3 s on plans that start a process for each future;
#' `options(phylopart.future_seconds = s)` sets it). On a multisession
#' plan the futures read what they share (the distances, the table, the
#' null model) from one file of the session's temporary directory, written
#' once; on other plans it travels with each future. Set
#' `options(socketOptions = "no-delay")` before starting a multisession or
#' cluster plan: with R's default sockets each future waits for TCP's
#' delayed acknowledgement (about 40 ms on Linux) before it starts. In the
#' package's benchmarks, 199 replicates under `"tips"` at 200 plots x 1000
#' species took 0.61 s in the session, 0.54 s on 4 new workers counted from
#' [future::plan()] with the default sockets, 0.42 s with no-delay.
#' The rows of `null_values` hold the replicates of the first block,
#' then of the second, and so on. With the progressr package installed, a
#' progress bar is shown when the user asks for one (see
#' [progressr::handlers()] and [progressr::with_progress()]); a test
#' expected to take more than a few seconds says once a session how to ask.
#'
#' Within a block, randomizations are drawn at most 2^24 (16.8 million)
#' numbers at a time: under `"tips"` 2^24 / (number of species) replicates,
#' under the other null models 2^24 / (plots x species), at least one. The
#' null tables of a block of a vegan method are those of
#' `simulate(vegan::nullmodel(table, method), nsim = n)` in the block's
#' stream, and for a sequential method (a chain) those of
#' `simulate(update(vegan::nullmodel(table, method), nsim = burnin), nsim =
#' n, thin = thin)`. With `chains = k` a sequential method runs k
#' independent chains, each from the observed table with a burn-in of its
#' own, each computing its share of the replicates (the first `reps %% k`
#' chains one more).
#' }
#'
#' \subsection{Burn-in and thinning}{
#' The default steps were chosen by measuring how far a chain moves from the
#' observed table: the share of its presences (or individuals) that are no
#' longer in place after a number of steps, against the same share for an
#' independent table with the same margins (drawn by `"quasiswap"`,
#' `"quasiswap_count"` or `"swsh_samp_r"`/`"swsh_samp_c"`), on the bundled
#' [meadow] table (30 plots, 906 presences) and on simulated tables of 3000
#' plots and 500 species with about 30000 and 75000 presences.
#' After `thin` steps a chain has moved 83 to 97 % as far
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
#' A replicate counts only when it defines all that the observed data
#' define: every pair of plots whose index is defined in the observed data,
#' every plot's within term and Ist at every depth of the profile that the
#' observed data define (with the `"mirtana"` engine, every pairwise index).
#' A randomization that empties a plot, leaves it a single species, or
#' (under `"counts"`) a single individual, does not. Such a replicate is
#' drawn again, up to 100 times for each: an independent null table anew, a
#' sequential chain its next table. What still fails after that is left
#' out, with a warning of class `phylopart_null_dropped` that gives their
#' number (`dropped`), and `n_null` is the number of replicates used. So
#' every null value is formed on the same pairs of plots as the observed
#' index: otherwise an emptied plot would leave its pairs out of a null
#' value, which then sums over fewer pairs than the observed one.
#'
#' The null models that keep the richness of every plot (`"tips"`, `"r0"`,
#' `"r1"`, `"r2"`, the swaps, `"curveball"`, `"quasiswap"`, `"backtrack"`,
#' `"abuswap_r"`, `"abuswap_c"`, the `swsh` methods, `"r0_samp"` and
#' `"r0_both"`) never need a new draw. Those that do not keep it (`"plots"`, `"r00"`,
#' `"c0"`, `"r2dtable"` and the other methods for counts, the `_ind`
#' methods and the other `r00` and `c0` variants) can empty a plot or leave it a single species or
#' individual, the more often the sparser the table.
#' }
#'
#' \subsection{What each null model can detect}{
#' A null model can only test what it lets vary. `"tips"` keeps the table
#' and so Ist: it tests whether the species that share plots are more
#' (Pst, Bst, PIst above their null values: phylogenetic clustering) or less
#' (overdispersion) closely related than random species of the pool.
#'
#' The null models that keep the richness of every plot and the frequency
#' of every species of a presence-absence table (`"swap"`, `"tswap"`,
#' `"curveball"`, `"quasiswap"`, `"greedyqswap"`, `"backtrack"`) keep Ist
#' under `abundance = "presence"` exactly when every plot has the same
#' richness (the within terms depend on the richness only, and the sum of
#' the between terms on how many pairs of plots share each species, which
#' the frequencies fix), and nearly so otherwise: Ist has no test there, or
#' one without power. They test the phylogenetic indices for the
#' arrangement of the species among the plots given both margins.
#'
#' `"plots"` and `"c0"` keep each species' frequency (and under `"plots"`
#' its values): Ist then varies only through which species fall together,
#' and its test can lack power. On small sparse tables (8 plots x 15
#' species) of two groups of plots with different species, it rejected no
#' more often under them, and under `"curveball"`, than where nothing
#' differs (power 0.02 to 0.04 against a level of 0.05), where `"r2dtable"`,
#' which lets the species' frequencies vary, found 29 % and the phylogenetic
#' indices were found in 70 to 86 % of the tables; on the 30 plots of the
#' bundled meadow gradient Ist is far above its null values under
#' `"plots"`. They test whether the plots differ more than plots drawn from
#' one pool with the species' frequencies would.
#'
#' An index whose null values do not vary (their standard deviation within
#' the tie tolerance below), whether the null model keeps it by
#' construction or through the data's margins, has no effect size and no
#' p-value; the print and the pictures say so.
#' }
#'
#' \subsection{p-values and effect sizes}{
#' The p-value of an index is (number of null values as extreme as the
#' observed one or more + 1) / (`n_null` + 1): for `"greater"` the null
#' values at least as large as the observed one, for `"less"` those at most
#' as large, and for `"two.sided"` twice the smaller of these two one-sided
#' p-values, at most 1 (which does not assume a symmetric null distribution).
#' Null values within 1e-6 (relative to the observed value, absolute
#' below 1) of the observed one count as ties: values that are equal in exact
#' arithmetic can differ by rounding (by far more with the single-precision
#' `"mirtana"` engine than with the double one). The standardized effect size is (observed - null
#' mean) / null standard deviation, NA when the null values do not vary. An
#' index that the null model keeps by construction has NA effect size and
#' p-value.
#'
#' Under `"tips"`, a table of few species has few arrangements on the tips
#' (4 species: 24; with `pool = "tree"`, the ordered draws of the species
#' among the tips), all equally likely. Where they are no more than `reps`,
#' each is taken once instead of `reps` random ones, for every test (the
#' global indices, the profile, the pairs and the groups), and the p-values
#' are exact: the share of the arrangements, the observed one among them,
#' as extreme as the observed value (`exact` in the result). A message says
#' when no p-value can then reach 0.05 whatever the data (two-sided, 4
#' species: the smallest is 2/24).
#' }
#'
#' @return An object of class `"phylopart_test"`, a list with
#'   \describe{
#'     \item{`observed`}{the observed partition, a `"phylopart"` object (see
#'       [partition_diversity()]), with its pairwise indices and between terms
#'       when `pairwise = TRUE` only (at many plots they would not fit);}
#'     \item{`null_values`}{a `reps` x 4 matrix of the global indices of the
#'       random communities (with `exact`, one row per arrangement), columns
#'       `Ist`, `Pst`, `Bst` and `PIst`;}
#'     \item{`summary`}{a data frame with one row per index: `observed`,
#'       `null_mean`, `null_sd`, `ses` (standardized effect size), `p_value`
#'       and `n_null`;}
#'     \item{`profile`}{with `depths` (double engine), the test of the depth
#'       profile (see [partition_diversity()]): one row per depth, `depth`,
#'       `lineages` (their number at that depth; with several trees
#'       `mean_lineages`, the mean of the trees' numbers), `observed` (Ist at that
#'       depth), `null_mean`, `null_sd`, `ses`, `p_value`, `n_null`, `lower`
#'       and `upper`, the central 95 % of the null values, and `p_adjusted`
#'       (over the depths); NULL otherwise;}
#'     \item{`profile_envelope`, `profile_global`}{with it and the GET package
#'       installed, the global envelope of the whole profile, which the whole
#'       null profile leaves in 5 % of the replicates (the extreme rank length
#'       envelope, as for [partition_space()]): `depth`, `lower` and `upper`
#'       at each depth where Ist is defined; and its global test: `depths`,
#'       `n_null` (the replicates that define Ist at all of them) and
#'       `p_value`, at most 0.05 when the observed profile leaves the
#'       envelope somewhere; NULL otherwise. `print()` gives the global
#'       p-value and the depths where the profile leaves the envelope, and
#'       `as.data.frame(which = "profile")` and `tidy(which = "profile")`
#'       the profile with the envelope at each depth (see
#'       [phylopart_test_results]);}
#'     \item{`pairwise`}{with `pairwise = TRUE`, one row per pair of plots and
#'       index: `plot1`, `plot2`, `index`, `observed`, `null_mean`, `null_sd`,
#'       `ses`, `p_value`, `n_null` (the replicates where the pair's index
#'       is defined) and `p_adjusted`, the p-value adjusted over the pairs of
#'       that index (`p_adjust`); NULL otherwise;}
#'     \item{`within`}{with `pairwise = TRUE`, one row per plot and within
#'       term (`D`, `M`, `B`, `P`; see [partition_diversity()]): `plot`,
#'       `term`, `observed`, `null_mean`, `null_sd`, `ses`, `p_value`,
#'       `n_null` and `p_adjusted` (over the plots, for each term). Under `"tips"` the effect size of `P` is the standardized
#'       mean pairwise distance of community phylogenetics (picante's
#'       `ses.mpd()`), and that of `M` its abundance-weighted form; `D` does
#'       not depend on the tree and is not tested there;}
#'     \item{`groups`}{with `groups`, one row per level (same group,
#'       different groups, among groups) and index: `level`, `index`,
#'       `observed`, `null_mean`, `null_sd`, `ses`, `p_value`, `n_null` and
#'       `p_adjusted` (over the twelve tests); NULL otherwise;}
#'     \item{`trees`}{with several trees, each tree's observed global
#'       indices, one row per tree; NULL otherwise;}
#'     \item{`fixed`}{the indices that the null model keeps by construction;}
#'     \item{`constant`}{the other indices whose null values do not vary;}
#'     \item{`exact`}{whether every arrangement of the species was taken
#'       once (see p-values and effect sizes);}
#'     \item{`dropped`}{the number of replicates left out because they did
#'       not define what the observed data define, even after new draws
#'       (with `exact`, the arrangements that do not);}
#'     \item{`redrawn`}{the number of new draws made for such replicates;}
#'     \item{`null`, `description`, `keeps`, `reps`, `alternative`,
#'       `p_adjust`, `pool`, `chains`, `burnin`, `thin`, `call`}{the settings
#'       of the test, `keeps` saying what the null model keeps of the data
#'       (NULL for a method of one's own; `burnin` and `thin` NULL for null
#'       models that are not sequential).}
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
#' if (requireNamespace("future", quietly = TRUE)) {
#'   sockets <- options(socketOptions = "no-delay")
#'   old <- future::plan(future::multisession, workers = 2)
#'   set.seed(1)
#'   again <- partition_test(meadow$comm, meadow$tree, abundance = "counts",
#'                           null = "tips", reps = 99)
#'   print(identical(test$null_values, again$null_values))
#'
#'   # Two chains of vegan's curveball, each on a worker
#'   if (requireNamespace("vegan", quietly = TRUE)) {
#'     set.seed(2)
#'     print(partition_test(meadow$comm, meadow$tree, abundance = "presence",
#'                          null = "curveball", reps = 99, chains = 2))
#'   }
#'   future::plan(old)
#'   options(sockets)
#' }
#' }
#' @export
partition_test <- function(comm, dist, abundance = c("abundance", "counts", "presence"),
                           depths = NULL, null = "tips", reps = 999,
                           alternative = c("two.sided", "greater", "less"),
                           pool = c("comm", "tree"), chains = 1, burnin = NULL, thin = NULL,
                           pairwise = FALSE, p_adjust = "holm", engine = c("double", "mirtana"),
                           threads = NULL, missing = c("stop", "drop"), groups = NULL, bounds = NULL,
                           weights = c("equal", "totals"),
                           method = c("replicates", "moments")) {
  call <- match.call()
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  engine <- check_choice(engine, c("double", "mirtana"), "engine")
  weights <- check_weights(weights, engine)
  bounds <- depths_or_bounds(depths, bounds, engine)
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
  p_adjust <- check_p_adjust(p_adjust)
  missing <- check_choice(missing, c("stop", "drop"), "missing")
  dist <- as_tree_input(dist, "dist")
  if (inherits(dist, "multiPhylo")) {
    if (pool == "tree") stop_arg("pool", "= \"tree\" takes a single tree, not a \"multiPhylo\" object.")
    trees <- tree_surveys(comm, dist, abundance, bounds, engine, threads, missing, weights)
  } else {
    # The tree pool draws from all tips: the tree is not pruned to `comm`.
    trees <- list(new_survey(comm, dist, abundance, bounds, engine, threads, missing,
                             prune = pool == "comm", weights = weights))
  }
  if (check_choice(method, c("replicates", "moments"), "method") == "moments") {
    return(moments_test(trees, dist, null, pool, engine, pairwise, groups, call))
  }
  survey <- trees[[1L]]
  records <- pool_records(null, trees, comm, dist, abundance, bounds, engine, threads, missing)
  model <- null_model(null, records[[1L]], pool, burnin, thin)
  if (chains > 1L && !model$sequential) {
    stop_arg("chains", "applies to sequential null models only; ", model$title,
             " draws independent tables: leave `chains` at 1.")
  }
  if (!is.null(groups)) {
    if (engine != "double") stop_arg("groups", "needs the between terms of the double engine: use engine = \"double\".")
    groups <- refuse_untestable_groups(check_groups(groups, survey$plots))
  }
  layout <- replicate_layout(survey, pairwise, groups)
  # The observed pairs are kept as asked (at many plots they would not fit),
  # and where the groups need them.
  with_pairs <- pairwise || !is.null(groups)
  runs <- lapply(trees, run_values, layout = layout, pairs = with_pairs, between = with_pairs)
  result <- mean_partition(runs)
  warn_undefined(result$n_pairs, result$within, survey$plots)
  if (engine == "mirtana") warn_routine_undefined(result$global, survey)
  note_one_lineage(result$profile)
  observed <- with_groups(new_phylopart(result, survey, call), survey, groups)
  if (!is.null(groups) && length(trees) > 1L) observed$groups <- mean_groups(runs, trees, groups)
  observed_values <- tree_mean(lapply(runs, `[[`, "summarised"))
  hint_progress(runs_of(model, reps), function(n) {
    draw <- model$start()
    for (randomization in draw(n)) run_replicate(randomization, model$apply, records, layout, lapply(runs, `[[`, "required"))
  })
  summary <- if (pairwise) pair_summary(unlist(observed_values, use.names = FALSE))
  replicates <- run_null(model, reps, chains, partition_statistic(model, records, layout, lapply(runs, `[[`, "required")),
                         layout$names, summary, if (pairwise) "Use `pairwise = FALSE` (the global tests alone).")
  exact <- replicates$exact
  if (replicates$dropped > 0L && !exact) warn_dropped(model, replicates$dropped, reps)
  values <- replicates$values
  null_values <- values[, index_names, drop = FALSE]
  global <- summarise_null(observed$global, null_values, alternative, model$fixed, exact)
  constant <- index_names[does_not_vary(global$observed, global$null_sd) & !(index_names %in% model$fixed)]
  profile <- profile_table(observed$profile, values[, depth_names(layout$depths), drop = FALSE], alternative,
                           p_adjust, exact)
  envelope <- if (!is.null(profile)) {
    global_envelope(profile$depth, profile$observed, values[, depth_names(layout$depths), drop = FALSE],
                    alternative, exact = exact)
  }
  group_table <- if (!is.null(groups)) {
    table <- group_summary(observed$groups, values[, layout$group_names, drop = FALSE], alternative, exact)
    table$p_adjusted <- stats::p.adjust(table$p_value, p_adjust)
    table
  }
  tables <- if (pairwise) {
    tables <- pair_tables(summary, alternative, observed, model$fixed, layout, p_adjust, exact)
    summary$release()
    tables
  }
  if (exact) {
    # The tests of the values kept for every replicate; an index the null
    # model keeps has none.
    tested <- tree_mean(lapply(runs, `[[`, "kept"))
    tested[layout$names %in% model$fixed] <- NA_real_
    # The global tests are not adjusted; the depths are adjusted together,
    # and so are the twelve group indices.
    note_unreachable(values, tested, alternative, model$count, p_adjust,
                     ifelse(startsWith(layout$names, "depth_"), "depths",
                            ifelse(layout$names %in% layout$group_names, "groups", NA_character_)))
  } else {
    note_too_few_reps(reps, alternative, p_adjust,
                      list(pairs = tables$pairwise, plots = tables$within, depths = profile,
                           # adjusted over all twelve, not within each index
                           groups = if (!is.null(group_table)) group_table["p_value"]))
  }
  structure(list(observed = observed, null_values = null_values, summary = global,
                 profile = profile,
                 profile_envelope = if (!is.null(envelope)) {
                   data.frame(depth = profile$depth[envelope$at], lower = envelope$lower, upper = envelope$upper)
                 },
                 profile_global = if (!is.null(envelope)) {
                   data.frame(depths = length(envelope$at), n_null = envelope$n_null, p_value = envelope$p_value)
                 },
                 pairwise = tables$pairwise, within = tables$within,
                 groups = group_table, trees = if (length(trees) > 1L) tree_table(runs, dist),
                 null = model$name, description = model$description, keeps = model$keeps, reps = reps,
                 alternative = alternative, p_adjust = p_adjust, pool = pool, chains = chains,
                 burnin = model$burnin, thin = model$thin, fixed = model$fixed,
                 constant = constant, exact = exact,
                 dropped = replicates$dropped, redrawn = replicates$redrawn, call = call),
            class = "phylopart_test")
}

index_names <- c("Ist", "Pst", "Bst", "PIst")

# The observed partition over the trees (one or several): every index and
# term the mean of its values on the trees, formed as the replicates' are.
mean_partition <- function(runs) {
  results <- lapply(runs, `[[`, "result")
  if (length(results) == 1L) {
    result <- results[[1L]]
    result$profile <- runs[[1L]]$profile
    return(result)
  }
  if (!all(vapply(results[-1L], function(r) identical(r$n_pairs, results[[1L]]$n_pairs), logical(1)))) {
    stop_arg("dist", "holds trees that leave different pairs of plots undefined; give trees with the same tips.")
  }
  average <- function(get) {
    first <- get(results[[1L]])
    if (is.null(first)) return(NULL)
    mean <- tree_mean(lapply(results, function(r) unclass(get(r))))
    attributes(mean) <- attributes(first)
    mean
  }
  terms <- c("richness", "total", "D", "M", "B", "P")
  profiles <- lapply(runs, `[[`, "profile")
  list(global = average(function(r) r$global), n_pairs = results[[1L]]$n_pairs,
       # The "mirtana" engine gives no within terms.
       within = if (!is.null(results[[1L]]$within)) {
         lapply(stats::setNames(terms, terms), function(term) average(function(r) r$within[[term]]))
       },
       pairwise = if (!is.null(results[[1L]]$pairwise)) {
         lapply(stats::setNames(index_names, index_names), function(k) average(function(r) r$pairwise[[k]]))
       },
       between = if (!is.null(results[[1L]]$between)) {
         lapply(stats::setNames(unname(index_terms), unname(index_terms)),
                function(k) average(function(r) r$between[[k]]))
       },
       # Each tree cuts lineages of its own: their count is the mean too.
       profile = if (!is.null(profiles[[1L]])) {
         data.frame(depth = profiles[[1L]]$depth,
                    mean_lineages = tree_mean(lapply(profiles, function(p) as.double(p$lineages))),
                    Ist = tree_mean(lapply(profiles, `[[`, "Ist")))
       })
}

# The mean over the trees, added in tree order (one tree's values as they
# are).
tree_mean <- function(values) {
  if (length(values) == 1L) return(values[[1L]])
  if (is.list(values[[1L]])) return(do.call(Map, c(list(function(...) tree_mean(list(...))), values)))
  Reduce(`+`, values) / length(values)
}

# The groups of several trees: each index the mean of the trees' group
# indices, as a replicate's (run_replicate()), not an index of the trees'
# mean terms; the pair counts are the first tree's, as the plots' pairs are
# the same on every tree (mean_partition()). The pooled groups have no one
# partition over the trees.
mean_groups <- function(runs, trees, groups) {
  each <- Map(function(run, survey) group_partition(run$result, survey, groups), runs, trees)
  mean <- each[[1L]]
  for (part in c("indices", "by_group")) {
    mean[[part]][names(index_terms)] <- tree_mean(lapply(each, function(g) as.matrix(g[[part]][names(index_terms)])))
  }
  mean["pooled"] <- list(NULL)
  mean
}

# Each tree's observed global indices.
tree_table <- function(runs, trees) {
  data.frame(tree = tree_labels(trees),
             do.call(rbind, lapply(runs, function(run) run$result$global)),
             row.names = NULL, stringsAsFactors = FALSE)
}

# The tests of the depth profile: one row per depth, with the central 95 %
# of the null values.
profile_table <- function(profile, null_values, alternative, p_adjust, exact = FALSE) {
  if (is.null(profile)) return(NULL)
  rows <- lapply(seq_len(nrow(profile)), function(k) {
    values <- null_values[, k]
    c(test_index(profile$Ist[k], values, alternative, exact), null_band(values))
  })
  table <- data.frame(profile[setdiff(names(profile), "Ist")], do.call(rbind, rows))
  table$p_adjusted <- stats::p.adjust(table$p_value, p_adjust)
  table
}

# The tests of the running summaries as the pairs table (one row per pair
# of plots and index) and the plots table (one row per plot and within
# term), each with the p-values adjusted within each index or term, formed
# in place (summary_columns()). An index that the null model keeps, and the
# within term behind it, is not tested.
pair_tables <- function(summary, alternative, observed, fixed, layout, p_adjust, exact = FALSE) {
  plots <- observed$within$plot
  pairs <- plot_pairs(plots)
  n_pairs <- layout$n_pairs
  table <- function(labels, columns) {
    structure(c(labels, columns), class = "data.frame", row.names = .set_row_names(length(columns[[1L]])))
  }
  pairwise <- table(list(plot1 = rep(pairs$plot1, 4), plot2 = rep(pairs$plot2, 4),
                         index = rep(index_names, each = n_pairs)),
                    summary_columns(summary, 0, index_names, n_pairs, alternative, p_adjust, fixed, exact))
  within <- table(list(plot = rep(plots, 4), term = rep(unname(index_terms), each = layout$n_plots)),
                  summary_columns(summary, 4 * n_pairs, unname(index_terms), layout$n_plots, alternative,
                                  p_adjust, index_terms[fixed], exact))
  list(pairwise = pairwise, within = within)
}

# A null model is a list: `start()` begins a run and returns a function of n
# that draws the next n randomizations (a sequential model goes on from its
# last table), `apply(survey, draw)` makes a new survey with one of them
# in place (survey_with_table(), survey_with_index()), `numbers` is the size of one draw, `keeps`
# what of the data every draw keeps, `fixed` the indices that no draw can
# change, `packages` those its draws need besides this one (loaded on the
# workers before the data are sent).
# Independent draws (`sequential` FALSE) can be redrawn when one leaves an
# index undefined; the tables of a chain cannot without biasing the chain.
new_null_model <- function(name, description, start, apply, numbers, sequential = FALSE,
                           fixed = character(0), burnin = NULL, thin = NULL, keeps = NULL,
                           packages = NULL) {
  list(name = name, title = sprintf("`null` = \"%s\"", name), description = description,
       start = start, apply = apply, numbers = numbers, sequential = sequential,
       fixed = fixed, burnin = burnin, thin = thin, keeps = keeps, packages = packages)
}

# What each of vegan's methods keeps of the table (as in the help of
# partition_test()).
vegan_keeps <- c(
  r00 = "the number of presences", r0 = "plot richness", c0 = "species frequencies",
  r1 = "plot richness", r2 = "plot richness", swap = "plot richness and species frequencies",
  tswap = "plot richness and species frequencies", curveball = "plot richness and species frequencies",
  quasiswap = "plot richness and species frequencies", greedyqswap = "plot richness and species frequencies",
  backtrack = "plot richness and species frequencies", r2dtable = "plot totals and species totals",
  quasiswap_count = "plot totals, species totals and the number of presences",
  swap_count = "plot totals, species totals and the number of presences",
  abuswap_r = "plot richness, species frequencies and plot totals",
  abuswap_c = "plot richness, species frequencies and species totals",
  swsh_samp = "plot richness and species frequencies", swsh_samp_r = "plot richness, species frequencies and plot totals",
  swsh_samp_c = "plot richness, species frequencies and species totals",
  swsh_both = "plot richness and species frequencies", swsh_both_r = "plot richness, species frequencies and plot totals",
  swsh_both_c = "plot richness, species frequencies and species totals",
  r00_samp = "the number of presences", r0_samp = "plot richness and plot totals",
  c0_samp = "species frequencies and species totals", r00_both = "the number of presences",
  r0_both = "plot richness and plot totals", c0_both = "species frequencies and species totals",
  r00_ind = "the total of individuals", r0_ind = "plot totals", c0_ind = "species totals")

null_model <- function(null, survey, pool, burnin, thin) {
  if (pool == "tree" && !identical(null, "tips")) {
    stop_arg("pool", "= \"tree\" applies to null = \"tips\" only: the other null models ",
             "keep the species of `comm`.")
  }
  null <- null_method(null)
  if (inherits(null, "commsim")) return(vegan_null(null, survey, burnin, thin))
  if (null %in% c("tips", "plots")) refuse_chain_steps(null, burnin, thin)
  if (null %in% names(biased_methods)) warn_biased(null)
  switch(null,
    tips = tips_null(survey, pool),
    plots = plots_null(survey),
    vegan_null(vegan::make.commsim(null), survey, burnin, thin)
  )
}

# The null model asked for: a commsim object as it is, else the full name
# of a method, matched in part as match.arg() does; picante's names are
# refused with the null model that does what they do here.
null_method <- function(null) {
  if (inherits(null, "commsim")) return(null)
  named <- is.character(null) && length(null) == 1L && !is.na(null)
  # vegan is loaded only for a method of its own.
  have_vegan <- !(named && null %in% c("tips", "plots")) && requireNamespace("vegan", quietly = TRUE)
  choices <- c("tips", "plots", if (have_vegan) vegan::make.commsim())
  if (named && null %in% names(picante_models)) {
    stop_arg("null", "= \"", null, "\" is the name of a null model of picante; here ",
             picante_models[[null]], ".")
  }
  hit <- if (named) pmatch(null, choices) else NA
  if (is.na(hit)) {
    stop_arg("null", "must be \"tips\", \"plots\", a method listed by vegan::make.commsim() ",
             "or a vegan commsim object, not ", describe_value(null), ".",
             if (!have_vegan) " The methods of vegan need the vegan package: install it with install.packages(\"vegan\").")
  }
  choices[[hit]]
}

# picante's null models (randomizeMatrix() and the ses.*() functions) and
# what does the same here, read from picante's help: "taxa.labels" shuffles
# the labels of the distance matrix, across all taxa it holds (called with
# the distances of the whole tree, the tree pool); "richness" and
# "frequency" shuffle abundances within samples and within species;
# "sample.pool" and "phylogeny.pool" draw each sample's species with equal
# probability from the species present in some sample, or from those of
# the distance matrix (picante's ses.*() shuffle the abundances within
# samples for both, and then the labels of the distance matrix for the
# latter); the swaps keep occurrence frequencies and sample richness, and
# on an abundance table move each value within its species, so keep the
# species totals too, as vegan's "abuswap_c" does.
picante_models <- c(
  taxa.labels = "use null = \"tips\", pool = \"tree\" (the species drawn from all tips of the tree, as picante does with the distances of the whole tree; null = \"tips\" alone shuffles the species of `comm` among themselves)",
  richness = "use null = \"r0_samp\" (each plot's values shuffled among the species, keeping plot richness and totals), or \"r0\" for presences",
  frequency = "use null = \"plots\" (each species' values shuffled among the plots, keeping its frequency), or \"c0\" for presences",
  sample.pool = "use null = \"r0\" for presences, or \"r0_samp\" (each plot's values shuffled among the table's species, keeping plot richness, as picante does)",
  phylogeny.pool = "use null = \"r0\" (presences) or \"r0_samp\" with a column, of zeros where absent, for every tip of the tree in `comm`, so that each plot's species are drawn with equal probability from all tips",
  independentswap = "use null = \"swap\" (presences; or the faster \"curveball\"), which keeps plot richness and species frequencies, or for abundances \"abuswap_c\", which keeps them and species totals, as picante's swap does on an abundance table",
  trialswap = "use null = \"tswap\" (presences; or the faster \"curveball\"), which keeps plot richness and species frequencies, or for abundances \"abuswap_c\", which keeps them and species totals, as picante's swap does on an abundance table")

# vegan's methods whose tables are not drawn uniformly among those with
# the margins they keep, with the caution of vegan's help on commsim.
biased_methods <- c(backtrack = "\"The results may be biased and should be inspected carefully before use\"",
                    greedyqswap = "\"The greedy steps are biased\"")

warn_biased <- function(null) {
  warning(structure(class = c("phylopart_null_biased", "warning", "condition"), list(
    message = sprintf(paste0("`null` = \"%s\" may not draw its tables uniformly among those with the table's ",
                             "richness and frequencies; vegan's help (?vegan::commsim) cautions: %s. ",
                             "\"quasiswap\" (independent tables) or \"curveball\" (a fast chain) keep the ",
                             "same margins without that bias."), null, biased_methods[[null]]),
    call = NULL, null = null)))
}

# vegan's methods that can put individuals or presences in a species that no
# plot of the observed table holds: their pool is the table's columns, as
# vegan's is. "r1" and "r2" draw species with probabilities their
# frequencies, so never one of frequency 0.
pool_methods <- c("r00", "r0", "r00_samp", "r0_samp", "r00_both", "r0_both", "r00_ind", "r0_ind")

# The records the replicates of a null model run on, one per tree: those
# of the observed data, or, for a null model whose pool is the table's
# columns (a method of `pool_methods` or one's own), the same with the
# species that no plot holds put back, as zero columns in the table's own
# order. Species of the pool that `dist` (or one of its trees) lacks are
# left out of it, with a message. The observed indices are those of the
# table without them, which they do not change.
pool_records <- function(null, trees, comm, dist, abundance, bounds, engine, threads, missing) {
  method <- null_method(null)
  fills <- inherits(method, "commsim") || method %in% pool_methods
  if (!fills) return(trees)
  full <- check_comm(comm, abundance, absent = "keep")
  absent <- colnames(full)[species_totals(full) == 0]
  if (!length(absent)) return(trees)
  dists <- if (inherits(dist, "multiPhylo")) unclass(dist) else list(dist)
  placed <- Reduce(`&`, lapply(dists, function(d) {
    !is.na(suppressMessages(match_species(absent, species_labels(d), "dist", "drop_quietly")))
  }))
  if (!all(placed)) {
    message(structure(class = c("phylopart_pool_species", "message", "condition"), list(
      message = sprintf(paste0("The pool of `null` is the species of `comm`; %s that no plot holds %s not ",
                               "in `dist` and %s left out of it: %s.\n"),
                        count_of(sum(!placed), "species", "species"), if (sum(!placed) > 1) "are" else "is",
                        if (sum(!placed) > 1) "are" else "is", format_items(absent[!placed], 5L)),
      call = NULL, species = absent[!placed])))
  }
  if (!any(placed)) return(trees)
  pool <- colnames(full) %in% c(trees[[1L]]$species, absent[placed])
  table <- full[, pool, drop = FALSE]
  lapply(dists, function(d) {
    suppressMessages(new_survey(table, d, abundance, bounds, engine, threads, "drop_quietly", absent = "keep"))
  })
}

# The species names of distances as check_species_dist() reads them.
species_labels <- function(dist) {
  if (inherits(dist, "phylo")) return(dist$tip.label)
  if (inherits(dist, "dist")) return(attr(dist, "Labels"))
  names <- rownames(dist)
  if (is.null(names)) colnames(dist) else names
}

refuse_chain_steps <- function(null, burnin, thin) {
  for (arg in c("burnin", "thin")[c(!is.null(burnin), !is.null(thin))]) {
    stop_arg(arg, "applies to sequential null models only, not to null = \"", null, "\".")
  }
}

tips_null <- function(survey, pool) {
  n_species <- ncol(survey$comm)
  if (pool == "tree") {
    # The pool is every species of the distances as given (all tips of a
    # tree): `survey$dist` must keep the species that `comm` lacks.
    if (!is.null(survey$tree)) {
      # A tree walked in place of its distances: a draw maps the table's
      # species to random tips, and its longest path scales them.
      n_pool <- survey$tree[[4L]]
      largest <- -1
    } else {
      pool_names <- rownames(survey$dist)
      if (is.null(pool_names)) pool_names <- colnames(survey$dist)
      # All of the matrix is used now, so all of it is checked.
      largest <- check_species_dist(survey$dist, pool_names)$max_distance
      n_pool <- length(pool_names)
    }
    draw <- function(n) lapply(seq_len(n), function(i) sample.int(n_pool, n_species))
    apply <- function(survey, draw) survey_with_index(survey, draw, max_distance = largest)
    description <- "species drawn at random from all tips of the phylogeny (all species of the distances)"
  } else {
    draw <- function(n) lapply(seq_len(n), function(i) sample.int(n_species))
    # A permutation of the table's species, applied to each tree's own
    # index: the species keep the same largest distance.
    apply <- function(survey, draw) survey_with_index(survey, survey$index[draw])
    description <- "species shuffled across the tips of the phylogeny, among the species of `comm`"
  }
  # The model travels to the workers with the prepared data already.
  rm(survey)
  model <- new_null_model("tips", description, start = function() draw, apply = apply,
                          numbers = n_species, fixed = "Ist", keeps = "the whole table")
  # Every draw is equally likely: a table of few species (4: 24 orders) has
  # few, which the driver then takes once each.
  n_from <- if (pool == "tree") n_pool else n_species
  model$count <- round(exp(lfactorial(n_from) - lfactorial(n_from - n_species)))
  model$enumerate <- function() ordered_draws(n_from, n_species)
  model
}

# Every ordered draw of `k` of 1..n without replacement.
ordered_draws <- function(n, k) {
  if (k == 0L) return(list(integer(0)))
  tails <- ordered_draws(n - 1L, k - 1L)
  unlist(lapply(seq_len(n), function(first) {
    others <- seq_len(n)[-first]
    lapply(tails, function(rest) c(first, others[rest]))
  }), recursive = FALSE)
}

plots_null <- function(survey) {
  n_plots <- nrow(survey$comm)
  n_species <- ncol(survey$comm)
  if (is_sparse_table(survey$comm)) return(sparse_plots_null(survey$comm))
  species_of_cell <- rep(seq_len(n_species), each = n_plots)
  rm(survey)
  # The cells of each species (a column of the table), in random order.
  draw <- function(n) lapply(seq_len(n), function(i) {
    order(species_of_cell, stats::runif(n_species * n_plots))
  })
  new_null_model("plots", "values of each species shuffled among plots",
                 start = function() draw,
                 apply = function(survey, draw) survey_with_table(survey, survey$comm[draw]),
                 numbers = n_plots * n_species, keeps = "each species' values, so its frequency and total")
}

vegan_null <- function(method, survey, burnin, thin) {
  if (!requireNamespace("vegan", quietly = TRUE)) {
    stop_arg("null", "= \"", method$method, "\" needs the vegan package: install it with install.packages(\"vegan\").")
  }
  table <- dense_table(survey$comm, "null", sprintf("vegan's null model \"%s\", whose simulate() reads dense tables",
                                                    method$method),
                       "null = \"tips\" or \"plots\" keep the table sparse.", copies = 2,
                       presence = survey$abundance == "presence")
  check_null_suits(method, table, survey$abundance)
  if (method$method %in% fixed_margins_methods) check_not_nested(method$method, table)
  apply <- function(survey, draw) survey_with_table(survey, draw)
  keeps <- vegan_keeps[method$method]
  if (is.na(keeps)) keeps <- NULL
  whole <- survey$abundance == "counts"
  # The model travels to the workers with the prepared data already: its
  # functions keep the table only.
  rm(survey)
  slices <- function(tables) {
    check_null_tables(tables, dim(table), whole, method$method)
    lapply(seq_len(dim(tables)[3L]), function(i) tables[, , i])
  }
  if (!method$isSeq) {
    refuse_chain_steps(method$method, burnin, thin)
    start <- function() {
      model <- vegan::nullmodel(table, method)
      function(n) slices(stats::simulate(model, nsim = n))
    }
    return(new_null_model(method$method, sprintf("vegan's null model \"%s\"", method$method),
                          start, apply, numbers = length(table), keeps = keeps, packages = "vegan"))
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
                 burnin = burnin, thin = thin, keeps = keeps, packages = "vegan")
}

# The tables a null model returns are checked as the observed table was:
# a method of one's own may return anything.
check_null_tables <- function(tables, shape, whole, method) {
  problem <- if (!is.numeric(tables) || length(dim(tables)) != 3L || !identical(dim(tables)[1:2], shape)) {
    sprintf("tables that are not %d x %d like the observed one", shape[1L], shape[2L])
  } else if (anyNA(tables) || any(is.infinite(tables))) {
    "missing or infinite values"
  } else if (any(tables < 0)) {
    "negative values"
  } else if (whole && any(tables != round(tables))) {
    "values that are not whole numbers, under abundance = \"counts\""
  }
  if (!is.null(problem)) stop_arg("null", "= \"", method, "\" returned ", problem, ".")
  invisible()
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

# What a replicate gives, in one layout shared by the observed values, the
# null values and the tables built from them: the four global indices and
# Ist at each depth of the profile, kept for every replicate, then with
# `pairwise` the indices of every pair of plots (index after index) and the
# within terms of every plot (term after term), which go to running
# summaries rather than being kept, so that memory does not grow with the
# number of replicates.
replicate_layout <- function(survey, pairwise, groups = NULL) {
  depths <- if (survey$engine == "double") survey$bounds else double(0)
  n_plots <- nrow(survey$comm)
  n_pairs <- n_plots * (n_plots - 1) / 2
  group_names <- if (!is.null(groups)) names(group_vector(matrix(0, 2L, 4L, dimnames = list(NULL, index_names)), rep(0, 4)))
  kept <- c(index_names, depth_names(depths), group_names)
  list(depths = depths, pairwise = pairwise, groups = groups, group_names = group_names,
       kept = seq_along(kept), names = kept, n_plots = n_plots, n_pairs = n_pairs,
       summarised = if (pairwise) 4 * (n_pairs + n_plots) else 0)
}

depth_names <- function(depths) if (length(depths)) sprintf("depth_%d", seq_along(depths))

# One run of the engine on prepared inputs, with its values in the layout
# (`kept` and `summarised`) and
# what a replicate must define to count against it: every pair of plots and
# every plot term that this run defines.
run_values <- function(survey, layout, pairs = layout$pairwise, between = FALSE) {
  # The routine gives the pairwise indices whatever is asked; the groups
  # are formed from the pairs' terms.
  grouped <- !is.null(layout$groups)
  result <- run_partition(survey, pairs = pairs || grouped || survey$engine == "mirtana",
                          between = between || grouped)
  profile <- lineage_profile(survey)
  # The parts as the engine gave them, read in turn by the summary.
  summarised <- if (layout$pairwise) unname(c(result$pairwise, result$within[index_terms]))
  kept <- c(result$global, if (!is.null(profile)) profile$Ist,
            if (grouped) group_values(result, survey, layout$groups))
  list(result = result, profile = profile, kept = kept, summarised = summarised,
       required = definition(result, profile))
}

# One replicate: the randomization applied to every tree, the values the
# mean over the trees, formed as the observed ones are; first whether it
# defines what the observed data define on every tree.
# The statistic of the tests of the partition, for the null driver. Threads
# are counted once, where the replicates run (parallelly gives 1 inside a
# future worker), and only for trees given none: counting them loads
# parallelly and asks the system, 0.04 s in a new session.
partition_statistic <- function(model, trees, layout, required) {
  # The function travels to the workers: its arguments are taken now, or
  # their promises would carry the caller's frame (the table, the
  # distances as given, the observed runs) with it.
  force(model)
  force(trees)
  force(layout)
  force(required)
  function() {
    if (any(vapply(trees, function(survey) is.null(survey$threads), logical(1)))) {
      threads <- default_threads()
      trees <- lapply(trees, survey_threads, threads = threads)
    }
    function(randomization) run_replicate(randomization, model$apply, trees, layout, required)
  }
}

run_replicate <- function(randomization, apply, trees, layout, required) {
  runs <- lapply(trees, function(survey) run_values(apply(survey, randomization), layout))
  list(defined = all(mapply(function(run, observed) defines_observed(run$required, observed), runs, required)),
       kept = tree_mean(lapply(runs, `[[`, "kept")),
       summarised = if (layout$pairwise) tree_mean(lapply(runs, `[[`, "summarised")))
}

#' @rdname partition_test
#' @param x A `"phylopart_test"` object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @export
print.phylopart_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Randomization test of the diversity partition among",
      count_of(plot_count(x$observed), "plot"),
      sprintf("(values read as %s)\n", x$observed$abundance))
  cat(sprintf("Null model \"%s\": %s\n", x$null, x$description))
  if (!is.null(x$keeps)) cat(sprintf("It keeps %s\n", x$keeps))
  if (!is.null(x$thin)) {
    chains <- if (x$chains == 1L) "One chain" else sprintf("%d independent chains, each", x$chains)
    cat(sprintf("%s with a burn-in of %s, then a table every %s\n",
                chains, count_of(x$burnin, "step"), count_of(x$thin, "step")))
  }
  cat(sprintf("%s, alternative: %s\n\n", test_runs(x, capital = TRUE), x$alternative))
  print_numbers(x$summary, digits)
  if (!is.null(x$profile_global)) {
    band <- profile_with_envelope(x)
    outside <- marked_points("envelope", band$observed, NULL, NULL,
                             list(lower = band$envelope_lower, upper = band$envelope_upper))
    cat(sprintf("\nDepth profile of Ist against its global envelope (extreme rank length): global p = %s, %s\n",
                format(x$profile_global$p_value, digits = digits),
                envelope_exits(band$depth[outside], "at depth", "at depths")))
  }
  notes <- c(
    sprintf("%s: not changed by this null model (no test)", x$fixed),
    sprintf("%s: the null values do not vary under this null model (no test)", x$constant),
    if (x$dropped > 0) {
      sprintf("Left out: %s without what the observed data define, even after new draws",
              count_of(x$dropped, "replicate"))
    },
    if (!is.null(x$trees)) {
      sprintf("Observed and null values are means over %d trees, each replicate randomized alike on every tree",
              nrow(x$trees))
    })
  if (length(notes)) cat("\n", paste(notes, collapse = "\n"), "\n", sep = "")
  invisible(x)
}

# A test's randomizations in words: its replicates, or each arrangement of
# the species once.
test_runs <- function(x, capital = FALSE) {
  if (!isTRUE(x$exact)) return(count_of(x$reps, "replicate"))
  sprintf("%sll %s of the species over the tips, each once (exact p-values)", if (capital) "A" else "a",
          count_of(nrow(x$null_values) + x$dropped, "arrangement"))
}

# The plots null model of a sparse table, which moves its values alone:
# for each species, the plots that receive its values are the ranks of the
# uniform numbers that the dense shuffle sorts its cells by, drawn in the
# same order, so that a seed gives the same null tables either way, at the
# memory of the values and of one column.
sparse_plots_null <- function(comm) {
  n_plots <- nrow(comm)
  plots <- comm@i + 1L
  offsets <- comm@p
  column <- rep.int(seq_len(ncol(comm)), diff(offsets))
  draw <- function(n) lapply(seq_len(n), function(i) {
    moved <- integer(length(plots))
    for (c in seq_len(ncol(comm))) {
      u <- stats::runif(n_plots)
      at <- seq.int(offsets[c] + 1L, length.out = offsets[c + 1L] - offsets[c])
      moved[at] <- findInterval(u[plots[at]], sort(u))
    }
    moved
  })
  apply <- function(survey, moved) {
    order <- order(column, moved)
    table <- survey$comm
    table@i <- moved[order] - 1L
    table@x <- table@x[order]
    survey_with_table(survey, table)
  }
  new_null_model("plots", "values of each species shuffled among plots",
                 start = function() draw, apply = apply,
                 numbers = n_plots * ncol(comm), keeps = "each species' values, so its frequency and total")
}
