#' Partition the diversity of plots into differentiation indices
#'
#' Compares every pair of plots, and all plots together, by four
#' differentiation indices of the form 1 - within / between, where the within
#' term is the mean of the two plots' own diversities and the between term is
#' the diversity measured across them:
#' \describe{
#'   \item{Ist}{species identity: the probability that two individuals are of
#'     different species (Simpson diversity), abundance-weighted;}
#'   \item{Pst}{phylogenetic: the mean distance between two individuals,
#'     individuals of the same species counting as distance 0 (Rao's
#'     quadratic entropy), abundance-weighted;}
#'   \item{Bst}{phylogenetic: the mean distance between two individuals of
#'     different species, abundance-weighted;}
#'   \item{PIst}{phylogenetic, presence-based: the mean distance between
#'     distinct species present.}
#' }
#' An index is 0 when the plots are no more different from each other than
#' within themselves, positive when they are (differentiation, clustering of
#' species or lineages within plots) and negative when they are less so.
#' Global indices are ratios of the within and between terms summed over all
#' pairs of plots, not means of the pairwise values.
#'
#' The indices are those of Hardy and Senterre (2007), with the estimators
#' of Hardy and Jost (2008) under `"counts"`.
#'
#' @section Conventions:
#' \itemize{
#'   \item The global index of each kind is 1 - (sum over pairs of plots of
#'     the mean of the two within terms) / (sum over pairs of the between
#'     term), over the distinct pairs of plots (a plot is never paired with
#'     itself) where both terms are defined. Every plot's within term enters
#'     once for each of its pairs, so each plot weighs the same, whatever its
#'     number of individuals.
#'   \item Bst is formed from each plot's own ratio B = M / D (and the
#'     between term's M / D), not from the ratio of sums of M and D.
#'   \item PIst's between term pairs each species of one plot with each
#'     species of the other, leaving out the pairs of a species shared by
#'     both plots with itself: it is the mean distance between distinct
#'     species, as its within term is.
#'   \item Under `"counts"` the within terms draw two individuals without
#'     replacement, which makes D an unbiased estimate of the chance that
#'     two individuals of the plot's community are of different species
#'     (Hardy and Jost 2008), and M of Rao's entropy. Under `"abundance"`,
#'     which draws with replacement, they estimate the same quantities with a
#'     bias of about -1/N of their value for a plot of N individuals: on
#'     simulated plots of 10, 20 and 50 individuals drawn from four species,
#'     the mean D fell short by 9.9 %, 5.1 % and 2.0 % under `"abundance"`
#'     and by under 0.2 % under `"counts"`.
#' }
#'
#' @references
#' Hardy, O. J. and Senterre, B. (2007) Characterizing the phylogenetic
#' structure of communities by an additive partitioning of phylogenetic
#' diversity. \emph{Journal of Ecology} 95, 493--506.
#'
#' Hardy, O. J. and Jost, L. (2008) Interpreting and estimating measures of
#' community phylogenetic structuring. \emph{Journal of Ecology} 96,
#' 849--852.
#'
#' @section Engines:
#' The `"double"` engine, the default, computes every term in double
#' precision from its definition, with p the relative abundances of a plot
#' (presences turned into 1 / richness) and d the distances between species
#' (the distance of a species to itself is 0):
#' \describe{
#'   \item{D}{the chance that two individuals are of different species:
#'     \eqn{\sum_{i \ne j} p_i p_j}{sum over i != j of p_i p_j};}
#'   \item{M}{the mean distance between two individuals, \eqn{\sum_{i \ne j}
#'     p_i p_j d_{ij}}{sum over i != j of p_i p_j d_ij} (Rao's quadratic
#'     entropy);}
#'   \item{B}{M / D, the mean distance between two individuals of different
#'     species;}
#'   \item{P}{the mean distance between two distinct species present.}
#' }
#' Within a plot both individuals are drawn from it, with replacement under
#' `"abundance"` and `"presence"` and without replacement under `"counts"`
#' (\eqn{D_x = \sum_{i \ne j} n_i n_j / (N (N - 1))}{Dx = sum of n_i n_j /
#' (N (N - 1)) over i != j}, and so for M); between two plots one individual
#' comes from each. The indices of a pair of plots a, b are 1 - within /
#' between with the within term the mean of the two plots' terms: Ist from D,
#' Pst from M, Bst from B and PIst from P. Sums are formed so that a
#' dominant species does not cancel digits (1 - p is summed from the other
#' species' values), distances are rescaled by a power of two so that their
#' scale does not matter, and the global sums are compensated; results agree
#' with an exact computation to about 1e-13 and do not depend on the number
#' of threads. The double engine forms no distance classes: `depths` give
#' the depths of the profile instead (in exact arithmetic distance classes
#' would change no mean distance).
#'
#' The `"mirtana"` engine runs the package's native routine `mirtana`
#' unchanged, bit for bit: species pairings are accumulated in single
#' precision and sorted into distance classes, and under `"counts"` the
#' corrected same-species term is normalised against with-replacement
#' products, so its within-plot terms are not the chances without
#' replacement. It agrees with the double engine to about six significant
#' digits on small tables and loses accuracy on species-rich or dominated
#' plots; it gives no `within` and `between` terms.
#'
#' @section Depth profile:
#' At a depth T the species fall into lineages: the groups of species joined
#' by chains of distances at most T (single linkage: two species are of one
#' lineage when a chain of species, each at most T from the next, joins
#' them; a distance equal to T joins). On an ultrametric tree these are the
#' clades cut at height T / 2 above the tips. Ist(T) is Ist of the table of
#' lineages: each lineage's value in a plot is the sum of its species'
#' values (under `"presence"` a lineage is present or not, one unit whatever
#' its number of species; under `"counts"` its individuals are drawn without
#' replacement). Below the smallest distance between species Ist(T) is Ist;
#' where all species are of one lineage it is not defined (NA, with a
#' message). `profile` also gives the number of lineages at each depth.
#'
#' The profile tells at which depth of the tree the plots differ: a profile
#' that rises with depth shows plots that differ more in their deep
#' lineages than in their species. It need not be monotone: merging two
#' lineages can lower or raise Ist. On a tree that is not ultrametric the
#' distances between tips mix the depth of their common ancestor with the
#' lengths of their own branches, so a lineage at depth T joins species
#' whose distances are short, not species below one node; long terminal
#' branches keep their species apart up to large depths. Each depth costs a
#' pass over the table of lineages, not over the distances.
#'
#' @section Memory:
#' The pairwise indices and between terms take 8 numbers a pair of plots, 64
#' bytes: 2000 plots need 128 MB, 30 000 plots 28.8 GB. Before it takes
#' memory in proportion to the pairs of plots (or, for distances, to the
#' squared number of species), a call counts what it needs and stops with an
#' error of class `phylopart_error_memory` when the machine cannot give it:
#' the memory available to R as the system reports it (on Linux the least of
#' the available memory, the limit of the process's control group and its
#' address-space limit). The option `phylopart.memory_limit` (a number of
#' bytes, or `Inf` for no check) replaces that figure. With `pairwise =
#' FALSE` no pair is stored: memory grows with the plots and species only,
#' and the result still holds the global indices, `within` and, in `plots`,
#' each plot's mean index against every other plot. `between = FALSE` halves
#' the pairwise storage.
#'
#' Time still grows with the pairs of plots, except for Ist and Pst alone:
#' with `pairwise = FALSE` and `indices` among `"Ist"` and `"Pst"` (double
#' engine, no `groups`), the global Ist and Pst alone are computed in time
#' linear in the plots, from each plot's terms and each species' total over
#' the plots, without a pass over the pairs (a million plots take seconds
#' where the pairs would take hours); they agree with the pass over the
#' pairs to about 1e-15. `plots` is then NULL. Pairs that the pass over the
#' pairs leaves out as 0/0 (see Undefined pairs) are left out of `n_pairs`
#' too: they are counted from the species of the plots whose within term M
#' is 0.
#'
#' The pass over the pairs is cut into row blocks fixed by the numbers of
#' plots and species; with `pairwise = FALSE` and a future plan of several
#' workers, the workers take the blocks, with the same bits as the session
#' (see [phylopart_cluster]).
#'
#' The checks of the table are one native pass over its values that makes
#' no temporary of its size: the values at fault and the plots that hold
#' them, the plot totals and the species present. A table of doubles reaches
#' the engine without a copy under every reading (the engine counts every
#' value other than 0 as one presence under `"presence"`). A sparse table
#' (a matrix of the Matrix package) is never made dense: it stays
#' column-compressed on every route (the pairs, the within terms, Ist and
#' Pst alone, the row blocks of a plan, the tree route, the lineages of the
#' depth profile, the groups' pools, the `"tips"` and `"plots"` null models),
#' so that memory grows with its values, not its cells: 100 000 plots of
#' 5000 species, 25 a plot, take under 64 MB above the table for Ist and
#' Pst alone. What reads dense tables only (vegan's null
#' models, the `"mirtana"` engine, the clade sums of [partition_nodes()])
#' counts the dense table's memory first, stops with an error of class
#' `phylopart_error_memory` when it does not fit, and says what it takes
#' with a message of class `phylopart_dense_table`. A `dist` object is cut
#' down to the species of `comm` before it becomes a matrix.
#'
#' The double engine walks a tree in place of its distance matrix wherever
#' that takes less work: filling the matrix (of the tips once pruned to the
#' species of `comm`) and reading a column of it for each species of each
#' plot, against two passes over the edges for each plot, each at its cost
#' as measured on one thread. Trees of many more
#' tips than plots, and rich plots on a few hundred species, take the walk:
#' each plot's sums of distances to every species then come from two passes
#' over the tree's edges, built from the sums of sibling clades so that a
#' dominant species or a
#' long stem loses no digits. Memory then grows with the plots, the species
#' and the nodes, not with the squared species: 50 000 species of a 100 000
#' tip tree in 200 plots take seconds and some hundred MB, where the matrix
#' alone would take 20 GB. The results agree with those of the matrix to
#' about 1e-15. `partition_test(pool = "tree")` draws tips of the whole tree
#' the same way, and the lineages of the depth profile are cut from the
#' tree itself (the parts of the tree within T / 2 of a tip; a depth equal
#' to a distance may then fall either side of it by the rounding of the
#' sums). The `"mirtana"` engine still takes the matrix. The option
#' `phylopart.tree_route` (`TRUE` or `FALSE`) takes the tree route, or the
#' matrix, whatever the size.
#'
#' @section Weights of the plots:
#' With `weights = "equal"` (the default) every pair of distinct plots
#' counts the same in the global indices, and no plot is paired with itself
#' (see Conventions): for the index of within term \eqn{w} and between term
#' \eqn{b}, with \eqn{\bar w}{mean(w)} the mean of the two plots' within
#' terms, \deqn{k_{equal} = 1 - \frac{\sum_{a < b} \bar w_{ab}}{\sum_{a < b}
#' b_{ab}}.}{k_equal = 1 - sum over pairs a < b of (w_a + w_b) / 2, over the
#' sum over pairs a < b of b_ab.} With `weights = "totals"` each plot
#' weighs as its share of the total, \eqn{\pi_a = N_a / \sum N}{pi_a = N_a /
#' sum N} (\eqn{N_a} its `total`: its individuals, its abundances, or under
#' `"presence"` its species), and a plot's pairing with itself counts too,
#' its between term being its own within term:
#' \deqn{k_{totals} = 1 - \frac{\sum_a \pi_a w_a}{\sum_a \sum_b \pi_a \pi_b
#' b_{ab}}, \quad b_{aa} = w_a,}{k_totals = 1 - sum of pi_a w_a, over the sum
#' over all a, b of pi_a pi_b b_ab (b_aa = w_a),} over the plots whose
#' within term is defined (their weights scaled to sum to 1). For Ist and
#' Pst under `"abundance"` and `"presence"` the denominator is the diversity
#' of all plots pooled (the Simpson diversity D, or Rao's entropy M, of the
#' table's column sums), so these are the Fst of [picante::raoD()] (Ist
#' with `phy = NULL`, Pst with the tree) and the between-samples share of
#' the total in [ade4::apqe()] (given distances \eqn{\sqrt{2 d}}{sqrt(2 d)}),
#' which weigh the plots so; under `"counts"` the self-pairings take the
#' plots' terms drawn without replacement. For Bst and PIst, whose terms are
#' ratios, the denominator is the weighted mean of the between terms over
#' all pairings, and has no pooled counterpart.
#'
#' The two weightings relate the same way for each of the four indices:
#' when the \eqn{n} plots whose term is defined have equal totals and every
#' pair among them is defined, \deqn{k_{totals} = \frac{(n - 1)\,
#' k_{equal}}{n - k_{equal}},}{k_totals = (n - 1) k_equal / (n - k_equal),}
#' (the totals form holds the \eqn{n} self-pairings, each at 0, and so lies
#' nearer 0, the more so the fewer the plots); the denominator of the totals
#' form is then \eqn{W / n + (n - 1) B / n}, W the mean within term and B
#' the mean between term. With unequal totals, plots of many individuals
#' weigh more in `"totals"`; `"equal"` compares the within terms with the
#' diversity between two different plots, which keeps the indices
#' comparable between data sets of different numbers of plots.
#'
#' The weights change the global indices only: the pairwise indices, the
#' plots' means, the group indices and `n_pairs` (which counts the distinct
#' pairs where each index is defined) are those of `"equal"`. Ist and Pst
#' are formed from the pooled table in time linear in the plots (with
#' `pairwise = FALSE` and `indices` among them); Bst and PIst need the
#' between terms of every pair, which the engine then computes and keeps
#' for the run even with `pairwise = FALSE` (their memory, see Memory), in
#' each replicate of [partition_test()] too.
#'
#' @section Undefined pairs:
#' A plot with a single species has no pair of distinct species: its within
#' terms B and P are not defined, and neither are Bst and PIst for its pairs
#' (NaN). Two plots of one and the same species have no diversity within or
#' between them, and two plots whose species are all at distance 0 from each
#' other no distance: their index is 0/0, NaN (Ist and Pst for the first,
#' Pst, Bst and PIst for the second). The global index is then the ratio of
#' sums over the pairs where it is defined (NaN when there are none); a
#' warning of class `phylopart_undefined` names every index concerned and
#' the plots whose own terms are missing or 0, and says how many pairs each
#' global index uses, and `n_pairs` holds those counts. The warning is given
#' once a session for the same data (`options(phylopart.warn_once = FALSE)`
#' gives it at every call); `suppressWarnings(classes =
#' "phylopart_undefined")` silences it.
#'
#' The `"mirtana"` engine keeps its routine's contract: every pair enters
#' its global sums, so one undefined pair makes the global index NaN (one
#' plot of a single species makes the global Bst and PIst NaN). It gives the
#' same `phylopart_undefined` warning, naming the indices that are NaN.
#'
#' The double engine scales the distances by a power of two so that the
#' largest leaves room for its sums; distances more than about 1e596 times
#' smaller than the largest would lose their digits, and are refused with
#' an error of class `phylopart_distance_range`.
#'
#' @param comm A community table: a numeric matrix, a data frame or a
#'   sparse matrix of the Matrix package (kept compressed: see the Memory
#'   section of [partition_diversity()]), with plots in rows and species in
#'   columns, with plot (row) and species (column) names. Values are
#'   abundances, counts of individuals or presences (0/1), none negative or
#'   missing; every plot must hold at least one species. Species that no plot
#'   holds (columns of zeros) are left out. A table with the plot names in a
#'   column, or a long table of plots and species, becomes such a table with
#'   [community_matrix()].
#' @param dist Distances between species: a numeric matrix with species names
#'   as row and column names, a `dist` object with labels, or a phylogeny (a
#'   `"phylo"` object from ape, turned into distances by [tip_distances()]).
#'   A tree may also be given as a Newick string, the path of a Newick or
#'   Nexus file (a regular file of at most 256 MB; a string that names one is
#'   read as a path, whatever its characters, and one that names a directory,
#'   a FIFO or a device is refused), an [stats::hclust()] tree or dendrogram (the distance of two
#'   species is then the height at which they merge), an ade4 `"phylog"` or
#'   the tree of a phytools `"contMap"` or `"densityMap"` (phytools'
#'   `"simmap"` trees are `"phylo"` trees already); all are converted
#'   through ape ([ape::read.tree()], [ape::read.nexus()],
#'   [ape::as.phylo()]), and a file of several trees gives a `"multiPhylo"`
#'   object. A tree's edge lengths must not be negative (an hclust tree
#'   with inversions, from centroid or median linkage, has such lengths),
#'   nor sum past the largest double: either stops the call with an error
#'   of class `phylopart_error_dist`, whatever the size of the tree.
#'   Lengths below 0 by at most 16 ulps of the tree's height are rounding
#'   (ape::as.phylo() leaves such lengths at the ties of an "average"
#'   clustering) and are taken as 0.
#'   Species are matched to the columns of `comm` by name: exactly, or else
#'   once surrounding spaces and quotes are dropped and spaces, dots and
#'   underscores taken alike (`"Abies alba"` matches `"Abies_alba"`,
#'   `"Abies.alba"`, as [read.csv()] and [make.names()] write it, and
#'   `"'Abies alba'"`), with a message listing the names so matched (once
#'   a session for the same names); case
#'   counts (`"abies alba"` is not `"Abies alba"`: the error says when names
#'   match only up to case). Two columns of `comm` that are one name so
#'   (`"Abies alba"` and `"Abies_alba"`), and two species of `dist` that one
#'   column could be, stop the call naming them. Species
#'   of `dist` that are not in `comm` are dropped; a tree is pruned to the
#'   species of `comm` before any distance is computed, so a megatree of any
#'   size will do. Several trees (an ape `"multiPhylo"` object) give the
#'   global indices on each tree and their spread: see [phylopart_trees].
#' @param missing What to do with species of `comm` that `dist` lacks:
#'   `"stop"` (the default) stops with an error listing them; `"drop"` leaves
#'   them out of the analysis, with a warning (class
#'   `phylopart_species_dropped`) listing them and saying what they held of
#'   the table: individuals under `"counts"`, presences under `"presence"`,
#'   the share of the total abundance under `"abundance"`.
#' @param abundance How the values of `comm` are read: `"abundance"` takes
#'   them as they are; `"counts"` requires whole numbers of individuals (at
#'   least 2 per plot) and draws the two individuals of a plot without
#'   replacement; `"presence"` turns the table into presences and absences.
#' @param depths Optional depths of the profile, finite and strictly
#'   increasing: the double engine gives the depth profile of Ist at these
#'   depths (`profile`, see Depth profile). The `"mirtana"` engine, which
#'   draws no profile, refuses them (its distance classes are `bounds`).
#' @param engine How the indices are computed: `"double"` (the default) in
#'   double precision from the definitions, or `"mirtana"`, the package's
#'   single-precision native routine, bit for bit (see Engines).
#' @param bounds For `engine = "mirtana"` only, optional upper bounds of
#'   distance classes, finite and strictly increasing: the routine sorts
#'   pairs of species into the classes and forms the mean distances class
#'   by class, the largest distance closing a last class when it exceeds
#'   the last bound. The double engine refuses them (its depths are
#'   `depths`).
#' @param pairwise With `TRUE` (the default), the indices of every pair of
#'   plots (`pairwise`) and, with `between`, their between terms; with
#'   `FALSE`, no pair is stored (see Memory) and `pairwise` and `between` are
#'   NULL. On several trees, `TRUE` keeps each tree's partition, its pairs
#'   included (see [phylopart_trees]).
#' @param between With `pairwise = TRUE`, whether to keep the between terms
#'   of every pair (`between`); `FALSE` halves the memory of the pairs.
#' @param weights How the plots weigh in the global indices: `"equal"` (the
#'   default), each pair of distinct plots alike, or `"totals"`, each plot by
#'   its total, its pairing with itself included, as picante's `raoD()` and
#'   ade4's `apqe()` form Fst (see Weights of the plots). Needs the double
#'   engine.
#' @param indices The global indices wanted: one or more of `"Ist"`,
#'   `"Pst"`, `"Bst"` and `"PIst"` (all four by default). Those not asked
#'   for are NA in `global` and `n_pairs` (shown as not computed), on every
#'   route and with either engine, and are not said undefined; the pairwise
#'   indices, between terms and plot means, when kept, keep all four. With
#'   `pairwise = FALSE`, Ist and Pst alone take time linear in the plots (see
#'   Memory).
#' @param threads The most threads the `"double"` engine may use, a positive
#'   whole number; `NULL` takes the option `phylopart.threads`, else
#'   [parallelly::availableCores()] (which honours the limits set for R and
#'   is 1 inside future workers). A number above the available cores is
#'   capped to them, with a message of class `phylopart_threads_capped`.
#'   Each pass of the engine takes only the threads its work gains from: one
#'   more thread for every 100,000 species pairings (the least work of a
#'   thread, about 0.15 ms of one core; below it, starting a thread costs
#'   more than it saves, as measured in the package's benchmarks), so small
#'   tables, and each replicate of a test on them, run on one thread. The
#'   option `phylopart.thread_work` sets that least work (0 starts every
#'   thread asked for). Results do not depend on the number of threads, nor
#'   on the order of the species in `comm`: they are read in the order of
#'   the distances.
#' @return An object of class `"phylopart"`: a list with
#'   \describe{
#'     \item{`global`}{the four global indices, named `Ist`, `Pst`, `Bst` and
#'       `PIst` (NA for those that `indices` does not ask for);}
#'     \item{`n_pairs`}{the number of pairs of plots each global index sums
#'       over (those where it is defined; NA for those not asked for);}
#'     \item{`pairwise`}{a named list of four `dist` objects labelled by plot
#'       names; NULL with `pairwise = FALSE`;}
#'     \item{`within`}{a data frame with one row per plot: `plot`,
#'       `richness`, `total` (the sum of its values) and its terms `D`, `M`,
#'       `B` and `P`;}
#'     \item{`between`}{a named list of four `dist` objects, the between terms
#'       `D`, `M`, `B` and `P` of every pair of plots; NULL with `pairwise =
#'       FALSE` or `between = FALSE`;}
#'     \item{`plots`}{a data frame with one row per plot: `plot` and its mean
#'       `Ist`, `Pst`, `Bst` and `PIst` against every other plot (its
#'       distinctiveness), over the pairs where the index is a number (NaN
#'       when there is none): the row means, without the diagonal, of the
#'       pairwise matrices; NULL for Ist and Pst alone without pairs;}
#'     \item{`profile`}{with `depths`, a data frame with one row per depth T:
#'       `depth` (T), `lineages`, the number of lineages the species of the
#'       table form at that depth, and `Ist`, the differentiation of the
#'       plots in lineage identity at depth T (see Depth profile); NULL
#'       without depths;}
#'     \item{`abundance`, `depths` (double engine) or `bounds` (`"mirtana"`),
#'       `engine`, `call`}{the settings.}
#'   }
#'   With `engine = "mirtana"`, `n_pairs`, `within`, `between`, `plots` and
#'   `profile` are NULL. With several trees, a `"phylopart_trees"` object (see
#'   [phylopart_trees]).
#'   `as.data.frame()` gives one row per pair of plots, `tidy()` one row per
#'   pair of plots and index; without pairs, one row per plot, and per plot
#'   and index (see [phylopart_results]).
#' @seealso [partition_test()] for randomization tests of the indices;
#'   [community_matrix()] for community tables from data frames.
#' @examples
#' comm <- rbind(plot1 = c(a = 5, b = 3, c = 0, d = 1),
#'               plot2 = c(a = 0, b = 2, c = 6, d = 4),
#'               plot3 = c(a = 4, b = 4, c = 1, d = 0))
#' d <- matrix(c(0, 1, 4, 4,
#'               1, 0, 4, 4,
#'               4, 4, 0, 2,
#'               4, 4, 2, 0), 4, dimnames = list(letters[1:4], letters[1:4]))
#' res <- partition_diversity(comm, d, abundance = "counts")
#' res
#' as.data.frame(res)
#' res$within
#' # Each plot's mean index against the others, without storing the pairs:
#' partition_diversity(comm, d, abundance = "counts", pairwise = FALSE)$plots
#' # The global Ist and Pst alone, in time linear in the plots:
#' partition_diversity(comm, d, abundance = "counts", pairwise = FALSE,
#'                     indices = c("Ist", "Pst"))$global
#' @export
partition_diversity <- function(comm, dist, abundance = c("abundance", "counts", "presence"),
                                depths = NULL, engine = c("double", "mirtana"), threads = NULL,
                                missing = c("stop", "drop"), pairwise = TRUE, between = TRUE,
                                indices = c("Ist", "Pst", "Bst", "PIst"), groups = NULL, bounds = NULL,
                                weights = c("equal", "totals")) {
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  engine <- check_choice(engine, c("double", "mirtana"), "engine")
  weights <- check_weights(weights, engine)
  bounds <- depths_or_bounds(depths, bounds, engine)
  missing <- check_choice(missing, c("stop", "drop"), "missing")
  dist <- as_tree_input(dist, "dist")
  pairwise <- check_flag(pairwise, "pairwise")
  between <- check_flag(between, "between")
  indices <- check_subset(indices, names(index_terms), "indices")
  if (!is.null(groups) && !(pairwise && between)) {
    stop_arg("groups", "needs the pairwise indices and between terms: leave `pairwise` and `between` TRUE.")
  }
  linear <- engine == "double" && !pairwise && is.null(groups) && all(indices %in% c("Ist", "Pst"))
  if (inherits(dist, "multiPhylo")) {
    return(partition_trees(comm, dist, abundance, bounds, engine, threads, missing, match.call(),
                           indices, linear, weights, pairwise, between, groups))
  }
  survey <- new_survey(comm, dist, abundance, bounds, engine, threads, missing, weights = weights,
                       linear = linear)
  result <- if (linear) {
    run_partition(survey, ist_pst_only = TRUE)
  } else {
    run_partition(survey, pairs = pairwise, between = between, plot_means = TRUE)
  }
  result <- keep_indices(result, indices)
  warn_undefined(result$n_pairs[indices], result$within, survey$plots)
  if (engine == "mirtana") warn_routine_undefined(result$global[indices], survey)
  result$profile <- lineage_profile(survey)
  note_one_lineage(result$profile)
  with_groups(new_phylopart(result, survey, match.call()), survey, groups)
}

abundance_codes <- c(presence = 0L, abundance = 1L, counts = 2L)

# The weights of the plots in the global indices; the totals weighting is
# formed from the within and between terms, which the routine does not give.
check_weights <- function(weights, engine) {
  weights <- check_choice(weights, c("equal", "totals"), "weights")
  if (weights == "totals" && engine == "mirtana") {
    stop_arg("weights", "= \"totals\" is formed from the within and between terms of the double engine: ",
             "use engine = \"double\".")
  }
  weights
}

# One run of an engine on prepared inputs; without `pairs`, only the global
# indices, their pair counts and the within terms; `between` keeps the
# between terms of the pairs, `plot_means` adds each plot's mean indices;
# `ist_pst_only` forms the global Ist and Pst alone, in time linear in the
# plots (Bst and PIst are then NaN).
run_partition <- function(survey, pairs = FALSE, between = pairs, plot_means = FALSE,
                          ist_pst_only = FALSE) {
  if (identical(survey$weights, "totals")) {
    return(totals_weighted(survey, pairs, between, plot_means, ist_pst_only))
  }
  if (survey$engine == "mirtana") {
    result <- run_mirtana(survey)
    if (!pairs) result$pairwise <- NULL
    return(result)
  }
  threads <- if (is.null(survey$threads)) default_threads() else survey$threads
  check_partition_memory(nrow(survey$comm), ncol(survey$comm), threads, pairs, between && pairs,
                         plot_means, length(survey$tree[[1L]]), table_values(survey))
  linear <- ist_pst_only && !pairs && !plot_means
  if (!pairs && !linear) {
    bounds <- row_blocks(survey)
    if (length(bounds) > 2L && workers() > 1) return(partition_on_plan(survey, bounds, plot_means, threads))
  }
  run_engine(survey, c("within", if (pairs) "pairs", if (pairs && between) "between",
                         if (plot_means) "plot_means", if (linear) "ist_pst_only"), threads = threads)
}

# A run whose global indices weigh each plot by its share of the total, a
# plot's pairing with itself included (its between term being its within
# term): 1 - sum_a w_a pi_a / sum_a,b pi_a pi_b b_ab over the plots whose
# within term is defined. Ist and Pst alone come from the table of all
# plots pooled, in time linear in the plots; Bst and PIst, whose between
# terms are ratios, from the between terms of every pair, which the run
# keeps for them even when the caller does not.
totals_weighted <- function(survey, pairs, between, plot_means, ist_pst_only) {
  survey <- survey_weighted_equally(survey)
  if (ist_pst_only && !pairs && !plot_means) {
    result <- run_partition(survey, ist_pst_only = TRUE)
    result$global[c("Ist", "Pst")] <- pooled_weighted(result$within, survey)
    return(result)
  }
  result <- run_partition(survey, pairs = TRUE, between = TRUE, plot_means = plot_means)
  two <- pair_plots(nrow(survey$comm))
  result$global[] <- vapply(names(index_terms), function(index) {
    term <- index_terms[[index]]
    pair_weighted(result$within[[term]], as.vector(result$between[[term]]), result$within$total, two$first,
                  two$second)
  }, numeric(1))
  if (!pairs) result$pairwise <- NULL
  if (!(pairs && between)) result$between <- NULL
  result
}

# The weighted index from each plot's within term, the between term of
# every pair (plots `first` and `second`) and the plots' totals.
pair_weighted <- function(within, between, totals, first, second) {
  kept <- is.finite(within)
  weight <- ifelse(kept, totals, 0) / sum(totals[kept])
  within[!kept] <- 0
  pair_weight <- weight[first] * weight[second]
  use <- pair_weight > 0 & is.finite(between)
  1 - sum(weight * within) / (sum(weight^2 * within) + 2 * sum(pair_weight[use] * between[use]))
}

# The weighted Ist and Pst: the denominator is the term of the table of all
# plots pooled, drawn with replacement, whose self-pairings under "counts"
# are then set to the plots' own terms, drawn without replacement (the
# chances of different species, and so the distances, with and without
# replacement differ by the factor (N - 1) / N).
pooled_weighted <- function(within, survey) {
  pooled_survey <- survey_pooled(survey)
  all <- run_partition(pooled_survey, ist_pst_only = TRUE)$within
  weight <- within$total / sum(within$total)
  vapply(c(Ist = "D", Pst = "M"), function(term) {
    own <- within[[term]]
    drawn_back <- if (survey$abundance == "counts") own * (within$total - 1) / within$total else own
    1 - sum(weight * own) / (all[[term]][1L] - sum(weight^2 * (drawn_back - own)))
  }, numeric(1))
}

# The bounds of the row blocks of the pairs, 0 to the number of plots: the
# engine visits the pairs (a, b), b > a, of the plots a of each block, the
# same way wherever it runs, and adds up their sums in block order.
row_blocks <- function(survey) .Call(phylopart_row_blocks, nrow(survey$comm), ncol(survey$comm))

# A partition without pairs on the workers of the user's future plan: each
# worker visits the pairs of a run of row blocks, on the threads it has, and
# sends back their sums, while the session forms the within terms; the
# session then adds the blocks' sums up in block order, which gives the bits
# of one run in the session. The workers get the table compacted to its
# values other than 0.
partition_on_plan <- function(survey, bounds, plot_means, threads) {
  n_plots <- nrow(survey$comm)
  # The blocks' sums are held until they are merged: 12 numbers a plot row,
  # and 8 a plot from the block's first on.
  later <- sum(n_plots - bounds[-length(bounds)])
  check_memory(96 * n_plots + if (plot_means) 64 * later else 0, "comm",
               sprintf("the sums of %s on the workers of the future plan", count_of(n_plots, "plot")))
  compact <- compact_table(survey$comm)
  inputs <- list(comm = compact, dist = survey$dist, index = survey$index, code = survey$code,
                 max_distance = survey$max_distance, plots = survey$plots, tree = survey$tree)
  # One run of blocks a worker, each run's within terms formed once; the
  # function sent is the namespace's and its inputs are named, so that no
  # frame of the session (the dense table) travels with them.
  richness <- tabulate(compact$i + 1L, n_plots)
  within_work <- if (is.null(survey$tree)) mean(richness^2) else 4 * (length(survey$tree[[1L]]) + 1)
  runs <- runs_of_blocks(bounds, mean(richness), within_work, workers())
  shared <- shared_work(inputs)
  on.exit(release_work(shared), add = TRUE)
  futures <- lapply(runs, function(run) {
    future::future(quote(visit(c(first, last), read(inputs), plot_means, work)), substitute = FALSE,
                   globals = list(visit = sums_of_blocks, read = work_of, first = min(run), last = max(run) + 1L,
                                  inputs = shared, plot_means = plot_means, work = thread_work()),
                   packages = "phylopart", seed = FALSE)
  })
  result <- run_engine(inputs, c("within", "blocks"), blocks = c(0L, 0L), threads = threads)
  sums <- unlist(on_plan("the row blocks of the pairs of plots", futures),
                 recursive = FALSE, use.names = FALSE)
  merged <- .Call(phylopart_merge_blocks, sums, n_plots, plot_means)
  list(global = merged$global, n_pairs = merged$n_pairs, within = result$within, plots = merged$plots)
}

# The row blocks (0-based) in at most `workers` runs of consecutive blocks
# of about the same work: a run's pairs, about `richness` species pairings
# each, and the within terms of every plot from its first row on, about
# `within_work` pairings each, which the worker forms before it starts.
# Where a block runs changes no result, only how soon it is done.
runs_of_blocks <- function(bounds, richness, within_work, workers) {
  n_plots <- bounds[length(bounds)]
  first <- bounds[-length(bounds)]
  last <- bounds[-1L]
  pairs <- (last - first) * (n_plots - 1) - (last * (last - 1) - first * (first - 1)) / 2
  block_work <- richness * pairs
  within <- within_work * (n_plots - first)
  # The runs that work of at most `most` a run takes, block by block.
  cut_runs <- function(most) {
    run <- integer(length(first))
    k <- 1L
    load <- within[1L]
    for (b in seq_along(first)) {
      if (b > 1L && load + block_work[b] > most) {
        k <- k + 1L
        load <- within[b]
      }
      load <- load + block_work[b]
      run[b] <- k
    }
    run
  }
  low <- max(block_work + within)
  high <- sum(block_work) + within[1L]
  for (step in seq_len(40L)) {
    most <- (low + high) / 2
    if (max(cut_runs(most)) <= workers) high <- most else low <- most
  }
  split(seq_along(first) - 1L, cut_runs(high))
}

# The sums of the row blocks `range` (first, last, 0-based, last excluded),
# where a worker of the plan runs them, on the threads it has, each thread
# given at least `work` (the session's thread_work(), which the worker lacks).
sums_of_blocks <- function(range, inputs, plot_means, work) {
  run_engine(inputs, c("blocks", if (plot_means) "plot_means"), blocks = as.integer(range), work = work)$blocks
}

# A checked table column-compressed, as the engine reads it: a sparse one
# shares its slots, a dense one is compacted to its values other than 0.
compact_table <- function(comm) {
  if (is_sparse_table(comm)) engine_table(comm) else .Call(phylopart_compact_table, comm)
}

# The global indices not asked for are NA (not computed), whatever was
# computed on the way, so that the result holds what `indices` asks on
# every route; NaN stays the mark of an index defined for no pair.
keep_indices <- function(result, indices) {
  unasked <- setdiff(names(index_terms), indices)
  result$global[unasked] <- NA_real_
  if (!is.null(result$n_pairs)) result$n_pairs[unasked] <- NA_real_
  result
}

# What a run of the double engine takes besides its inputs: per pair of
# plots 8 bytes for each of the four indices and, with `between`, for each
# of the four between terms; per plot its within terms, sums and, with the
# plot means, its sums in two row blocks and its shares in two groups'
# slots a thread; per thread the terms of four plots for every species;
# with a tree in place of the
# distances, a copy of its edges and per thread six pairs of sums a node;
# per value of the table other than 0, its species, share and the sum of
# the others (24 bytes).
check_partition_memory <- function(n_plots, n_species, threads, pairs, between, plot_means,
                                   n_edges = 0, n_values = 0) {
  n_pairs <- n_plots * (n_plots - 1) / 2
  per_pair <- if (pairs) 8 * (4 + 4 * between) else 0
  per_plot <- 8 * 6 + 96 + 64 + if (plot_means) 32 + 2 * 96 + 2 * 48 * threads else 0
  bytes <- per_pair * n_pairs + per_plot * n_plots + threads * 4 * 32 * n_species +
    (48 + threads * 96) * n_edges + 24 * n_values
  if (!pairs) {
    return(check_memory(bytes, "comm", sprintf("the partition of %s", count_of(n_plots, "plot")),
                        "Fewer threads, or fewer plots at a time, take less."))
  }
  check_memory(bytes, "pairwise", sprintf(
    "the indices%s of %s pairs of %s (%d bytes a pair)",
    if (between) " and between terms" else "", format(n_pairs, big.mark = ",", scientific = FALSE),
    count_of(n_plots, "plot"), per_pair), c(
      "With pairwise = FALSE no pair is stored: the global indices, the within terms and each plot's mean index against the others ($plots) take memory in proportion to the plots.",
      if (between) sprintf("between = FALSE keeps the pairwise indices without the between terms (%s).",
                           format_bytes(bytes - 32 * n_pairs)),
      "Fewer plots at a time take less."))
}

# The lineages at each depth of `bounds`: the groups of species joined by
# chains of distances at most the depth (single linkage: the connected
# components of the graph d_ij <= T), for the rows `rows` of the distances.
# On an ultrametric tree these are the clades cut at height T / 2.
# `groups[lookup[r], k]` is the lineage of row r at the k-th depth.
lineage_groups <- function(dist, rows, depths) {
  if (!length(depths)) return(NULL)
  rows <- unique(rows)
  groups <- if (length(rows) > 1L) {
    # Single-linkage heights are the distances that join two groups, so a
    # cut at T keeps together what is joined at T or below.
    tree <- stats::hclust(stats::as.dist(dist[rows, rows, drop = FALSE]), method = "single")
    matrix(stats::cutree(tree, h = depths), length(rows))
  } else {
    matrix(1L, 1L, length(depths))
  }
  lookup <- integer(nrow(dist))
  lookup[rows] <- seq_along(rows)
  list(lookup = lookup, groups = groups)
}

# lineage_groups() on a tree, without its distances. Two tips are at most
# T apart when the balls of radius T / 2 about them meet, so the lineages
# are the parts of the tree that those balls cover: with near(v) the
# distance from node v to its nearest tip, an edge of length l is covered
# whole when near(parent) + near(child) + l <= T (the point of the edge
# farthest from every tip is (near(parent) + near(child) + l) / 2 from
# them), and otherwise covered only in pieces joined to its ends, which join
# nothing. The lineages are the nodes joined by edges covered whole.
tree_lineages <- function(tree, rows, depths) {
  if (!length(depths)) return(NULL)
  parent <- tree[[1L]]
  child <- tree[[2L]]
  len <- tree[[3L]]
  n_nodes <- length(parent) + 1L
  # The edges from the root down, each after the edge above it.
  below <- split(seq_along(parent), factor(parent, levels = seq_len(n_nodes)))
  root <- setdiff(seq_len(n_nodes), child)
  order <- integer(length(parent))
  n <- 0L
  v <- root
  for (head in seq_len(n_nodes)) {
    edges <- below[[v]]
    if (length(edges)) {
      order[n + seq_along(edges)] <- edges
      n <- n + length(edges)
    }
    if (head > n) break
    v <- child[order[head]]
  }
  # The balls are about the tips of `rows` alone: a tip outside them is a
  # point of the tree like any other.
  rows <- unique(rows)
  down <- rep(Inf, n_nodes)
  down[rows] <- 0
  for (e in rev(order)) down[parent[e]] <- min(down[parent[e]], down[child[e]] + len[e])
  near <- down
  for (e in order) near[child[e]] <- min(near[child[e]], near[parent[e]] + len[e])
  reach <- near[parent] + near[child] + len
  lineage <- matrix(seq_len(n_nodes), n_nodes, length(depths))
  for (e in order) {
    joined <- reach[e] <= depths
    lineage[child[e], joined] <- lineage[parent[e], joined]
  }
  groups <- lineage[rows, , drop = FALSE]
  lookup <- integer(tree[[4L]])
  lookup[rows] <- seq_along(rows)
  list(lookup = lookup, groups = groups)
}

# Ist at each depth of the profile: Ist of the table of lineages, each
# lineage's value the sum of its species' (under "presence" a lineage is
# present or not, one unit whatever its number of species). NA where the
# table's species form a single lineage.
lineage_profile <- function(survey) {
  if (survey$engine == "mirtana" || !length(survey$bounds)) return(NULL)
  # A species that no plot holds joins no lineage and adds none.
  held <- species_totals(survey$comm) > 0
  lineages <- held_lineages(survey, held)
  at <- lineages$lookup[survey$index[held]]
  table <- if (all(held)) survey$comm else survey$comm[, held, drop = FALSE]
  sparse <- is_sparse_table(table)
  species_by_plot <- if (!sparse) t(table)
  values <- vapply(seq_along(survey$bounds), function(k) {
    lineage <- lineages$groups[at, k]
    n <- length(unique(lineage))
    if (n < 2L) return(c(n, NA_real_))
    c(n, identity_ist(if (sparse) lineage_table(table, lineage) else
      t(rowsum(species_by_plot, lineage, reorder = FALSE)), survey$abundance, survey$weights))
  }, numeric(2))
  data.frame(depth = survey$bounds, lineages = as.integer(values[1L, ]), Ist = values[2L, ])
}

# The lineages of the species the table holds, as partition_diversity()
# forms them on that table alone: a species that no plot holds (a tip of
# the tree pool, a species of a null model's pool that a replicate leaves
# empty) joins nothing. Those of `survey$lineages` when they were cut over
# the same species (the tips shuffled among the table's species), else cut
# anew.
held_lineages <- function(survey, held = species_totals(survey$comm) > 0) {
  if (!length(survey$bounds)) return(NULL)
  rows <- unique(survey$index[held])
  held <- sort(rows)
  if (!is.null(survey$lineages) && identical(survey$lineages$held, held)) return(survey$lineages)
  lineages <- if (is.null(survey$tree)) lineage_groups(survey$dist, rows, survey$bounds) else
    tree_lineages(survey$tree, rows, survey$bounds)
  lineages$held <- held
  lineages
}

# A sparse table of plots by species as plots by lineages, the lineages in
# the order of their first species, each value the sum of its species' in
# the order of the species (as rowsum() adds them up), still sparse.
lineage_table <- function(comm, lineage) {
  groups <- factor(lineage, levels = unique(lineage))
  pooled <- comm %*% Matrix::t(Matrix::fac2sparse(groups, drop.unused.levels = FALSE))
  methods::as(pooled, "CsparseMatrix")
}

# The global Ist of a table of plots by groups (lineages, child clades),
# its values read as `abundance`, the plots weighed by `weights`.
identity_ist <- function(table, abundance, weights = "equal") {
  run_partition(survey_of_groups(table, abundance, weights), ist_pst_only = TRUE)$global[["Ist"]]
}

# Says at which depths the table's species form a single lineage, where
# the profile has no Ist.
note_one_lineage <- function(profile) {
  counts <- if (is.null(profile$lineages)) profile$mean_lineages else profile$lineages
  if (is.null(profile) || all(counts > 1L)) return(invisible())
  depths <- profile$depth[counts < 2L]
  message(structure(class = c("phylopart_one_lineage", "message", "condition"), list(
    message = sprintf(paste0("At %s %s all species of `comm` are of one lineage: Ist is not ",
                             "defined there (NA in the profile).\n"),
                      if (length(depths) > 1L) "depths" else "depth",
                      paste(format(depths, trim = TRUE), collapse = ", ")),
    call = NULL)))
}

# Threads are counted where the work runs: inside a future worker,
# parallelly gives 1.
# An option above the cores is said once a session, not at every call.
default_threads <- function() {
  threads <- getOption("phylopart.threads")
  if (is.null(threads)) return(available_cores())
  setting <- list(threads, available_cores())
  if (identical(cores_cache$told, setting)) {
    return(suppressMessages(check_threads(threads, "options(phylopart.threads)")))
  }
  checked <- check_threads(threads, "options(phylopart.threads)")
  cores_cache$told <- setting
  checked
}

# parallelly::availableCores() takes milliseconds, more than a small
# partition: it is asked again only in another process (a forked worker) or
# when a setting it reads has changed.
cores_cache <- new.env(parent = emptyenv())
available_cores <- function() {
  key <- list(Sys.getpid(), getOption("mc.cores"), getOption("parallelly.availableCores.custom"),
              getOption("parallelly.availableCores.fallback"), getOption("parallelly.availableCores.methods"),
              getOption("parallelly.availableCores.min"), getOption("parallelly.availableCores.omit"),
              Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  if (!identical(cores_cache$key, key)) {
    cores_cache$cores <- as.integer(parallelly::availableCores())
    cores_cache$key <- key
  }
  cores_cache$cores
}

# The least work of a thread, in species pairings; NULL for the engine's own
# (see the help of `threads`).
thread_work <- function() {
  work <- getOption("phylopart.thread_work")
  if (!is.null(work) && (!is.numeric(work) || length(work) != 1L || !is_whole(work) || work < 0 ||
                         work > 1e15)) {
    stop_arg("options(phylopart.thread_work)", "must be NULL or a whole number of species pairings ",
             "from 0 to 1e15, not ", describe_value(work), ".")
  }
  if (!is.null(work)) as.double(work)
}

# The within term behind each index.
index_terms <- c(Ist = "D", Pst = "M", Bst = "B", PIst = "P")

# Says which global indices leave pairs of plots out, and why. A pair is
# left out when a term is missing (a plot with one species has no B or P) or
# when its within and between terms are both 0 (0 / 0), which takes two
# plots whose own terms are 0: of one and the same species (every index), or
# whose species are all at distance 0 (Pst, Bst, PIst). The plots named are
# those with such terms.
warn_undefined <- function(n_pairs, within, plots) {
  if (is.null(n_pairs)) return(invisible())
  n_plots <- length(plots)
  all_pairs <- n_plots * (n_plots - 1) / 2
  short <- names(n_pairs)[n_pairs < all_pairs]
  if (!length(short)) return(invisible())
  terms <- lapply(index_terms[short], function(term) within[[term]])
  missing_term <- Reduce(`|`, lapply(terms, function(x) !is.finite(x)))
  zero_term <- Reduce(`|`, lapply(terms, function(x) is.finite(x) & x == 0))
  single <- within$richness == 1
  why <- c(
    if (any(missing_term)) {
      if (all(single[missing_term])) "plots with a single species have no pair of distinct species"
      else "some plots have no within-plot term for them"
    },
    if (any(zero_term & single)) {
      "two plots of one and the same species have no diversity within or between them (0/0)"
    },
    if (any(zero_term & !single)) {
      "plots whose species are all at distance 0 have no distance within them, nor between them where the other plot's are too (0/0)"
    })
  several <- length(short) > 1L
  uses <- paste(sprintf("%s %s of %s", short, format(n_pairs[short], big.mark = ","),
                        format(all_pairs, big.mark = ",")), collapse = ", ")
  none <- short[n_pairs[short] == 0]
  message <- paste0(
    paste(short, collapse = ", "), if (several) " are" else " is",
    " undefined for some pairs of plots (", paste(why, collapse = "; "), "): plots ",
    format_items(plots[missing_term | zero_term], 10L), ". The global ",
    if (several) "indices use" else "index uses", " the pairs where ",
    if (several) "they are" else "it is", " defined: ", uses, ".",
    if (length(none)) {
      paste0(" ", paste(none, collapse = ", "), if (length(none) > 1L) " are" else " is",
             " defined for no pair, and NaN.")
    })
  # Once a session for the same data: the same plots leave the same pairs
  # out at every call, and a loop over null models or trees would repeat it.
  key <- paste(c(message, sprintf("%a", vapply(c("total", "D", "M"), function(term) sum(within[[term]], na.rm = TRUE), 0))),
               collapse = " ")
  if (!isFALSE(getOption("phylopart.warn_once"))) {
    if (!is.null(warned_undefined[[key]])) return(invisible())
    assign(key, TRUE, envir = warned_undefined)
    message <- paste(message, "(Said once a session for these data.)")
  }
  warning(structure(class = c("phylopart_undefined", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# The routine "mirtana" adds every pair of plots into its global indices,
# defined or not, so a single undefined pair makes a global index NaN: that
# is its contract, kept, and said in the warning the double engine gives.
warn_routine_undefined <- function(global, survey) {
  undefined <- names(global)[is.na(global)]
  if (!length(undefined)) return(invisible())
  single <- survey$plots[table_checks(survey$comm, "abundance")$richness == 1]
  several <- length(undefined) > 1L
  message <- paste0(
    paste(undefined, collapse = ", "), if (several) " are" else " is", " NaN with engine = \"mirtana\": ",
    "the routine adds every pair of plots into the global ", if (several) "indices" else "index",
    ", and a pair where the index is undefined makes the sum undefined (see Undefined pairs in ?partition_diversity)",
    if (length(single)) paste0("; plots with a single species have no pair of distinct species: plots ",
                               format_items(single, 10L)),
    ". engine = \"double\" leaves those pairs out.")
  warning(structure(class = c("phylopart_undefined", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# The undefined pairs already said in this session.
warned_undefined <- new.env(parent = emptyenv())

new_phylopart <- function(result, survey, call) {
  within <- if (!is.null(result$within)) {
    data.frame(plot = survey$plots, result$within, stringsAsFactors = FALSE)
  }
  plots <- if (!is.null(result$plots)) {
    data.frame(plot = survey$plots, result$plots, stringsAsFactors = FALSE)
  }
  structure(list(global = result$global, n_pairs = result$n_pairs,
                 pairwise = result$pairwise, within = within, between = result$between,
                 plots = plots, profile = result$profile,
                 abundance = survey$abundance,
                 depths = if (survey$engine == "double") survey$bounds,
                 bounds = if (survey$engine == "mirtana") survey$bounds,
                 engine = survey$engine, weights = survey$weights, call = call),
            class = "phylopart")
}

#' @rdname phylopart_results
#' @export
print.phylopart <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  n_plots <- length(partition_plots(x))
  classes <- if (length(x$bounds)) paste0(", ", count_of(length(x$bounds), "distance class bound")) else
    if (length(x$depths)) paste0(", ", count_of(length(x$depths), "depth")) else ""
  weighted <- if (identical(x$weights, "totals")) "; global indices weigh plots by their totals" else ""
  cat(sprintf("Diversity partitioning among %s (values read as %s%s; %s engine%s)\n\n",
              count_of(n_plots, "plot"), x$abundance, classes, x$engine, weighted))
  cat("Global indices:\n")
  print_numbers(x$global, digits)
  unasked <- names(x$global)[is.na(x$global) & !is.nan(x$global)]
  if (length(unasked)) cat(sprintf("(not computed: %s)\n", paste(unasked, collapse = ", ")))
  all_pairs <- n_plots * (n_plots - 1) / 2
  if (!is.null(x$n_pairs) && any(x$n_pairs < all_pairs, na.rm = TRUE)) {
    short <- x$n_pairs[which(x$n_pairs < all_pairs)]
    cat(sprintf("(over the pairs where defined: %s of %s)\n",
                paste(names(short), short, collapse = ", "), all_pairs))
  }
  spread <- function(values) {
    vapply(values, function(d) {
      finite <- d[is.finite(d)]
      c(if (length(finite)) stats::quantile(finite, c(0, 0.5, 1), names = FALSE) else rep(NA, 3),
        sum(!is.finite(d)))
    }, numeric(4))
  }
  if (!is.null(x$pairwise)) {
    cat(sprintf("\nPairwise indices (%s):\n", count_of(all_pairs, "pair of plots", "pairs of plots")))
    pairs <- spread(x$pairwise)
  } else if (!is.null(x$plots)) {
    cat(sprintf("\nMean index of each plot against the others (%s; no pair kept):\n",
                count_of(n_plots, "plot")))
    pairs <- spread(x$plots[names(index_terms)])
  } else {
    return(invisible(x))
  }
  dimnames(pairs) <- list(c("min", "median", "max", "not finite"), colnames(pairs))
  print_numbers(t(pairs), digits)
  invisible(x)
}

# The plot names of a partition, from whichever of its parts it holds.
partition_plots <- function(x) {
  if (!is.null(x$within)) return(x$within$plot)
  if (!is.null(x$plots)) return(x$plots$plot)
  attr(x$pairwise$Ist, "Labels")
}

#' @rdname phylopart_results
#' @export
as.data.frame.phylopart <- function(x, row.names = NULL, optional = FALSE, ...) {
  if (is.null(x$pairwise)) {
    if (is.null(x$plots)) {
      stop_arg("x", "holds neither pairwise indices nor plot means (the global indices alone: ",
               "its `global`, `n_pairs` and `within` are the result).")
    }
    return(data.frame(x$plots, row.names = row.names, stringsAsFactors = FALSE))
  }
  data.frame(plot_pairs(attr(x$pairwise$Ist, "Labels")), lapply(x$pairwise, as.vector),
             row.names = row.names, stringsAsFactors = FALSE)
}

# The pairs of plots in the order of the pairwise values: the strict upper
# triangle of the plot-by-plot matrix, row by row.
plot_pairs <- function(plots) {
  pairs <- pair_plots(length(plots))
  data.frame(plot1 = plots[pairs$first], plot2 = plots[pairs$second], stringsAsFactors = FALSE)
}
