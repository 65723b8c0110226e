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
#' of threads. With `bounds`, the double engine's terms are the same as
#' without (in exact arithmetic distance classes change no mean distance);
#' the bounds give the depths of the profile instead.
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
#' At a depth T, two different species i and j are of the same lineage when
#' \eqn{d_{ij} \le T}{d_ij <= T} (a distance equal to a bound falls in that
#' bound's class). The chance that two individuals are of different lineages
#' is \eqn{D_x(T) = \sum_{i \ne j, d_{ij} > T} p_{xi} p_{xj}}{D_x(T) = sum of
#' p_xi p_xj over i != j with d_ij > T} within a plot (without replacement
#' under `"counts"`) and \eqn{D_{ab}(T)}{D_ab(T)} the same between two plots,
#' and \eqn{Ist(T) = 1 - \sum (D_a(T) + D_b(T)) / 2 / \sum D_{ab}(T)}{Ist(T)
#' = 1 - sum of (D_a(T) + D_b(T)) / 2 over sum of D_ab(T)}, summed over the
#' pairs of plots where both terms are finite. Below the smallest distance
#' Ist(T) is Ist; as T grows only deeper splits separate lineages, so the
#' profile tells at which depth of the tree the plots differ. Each depth
#' takes one more pass of the engine.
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
#' global index uses, and `n_pairs` holds those counts.
#'
#' The double engine scales the distances by a power of two so that the
#' largest leaves room for its sums; distances more than about 1e596 times
#' smaller than the largest would lose their digits, and are refused with
#' an error of class `phylopart_distance_range`.
#'
#' @param comm A community table: a numeric matrix, a data frame or a
#'   sparse matrix of the Matrix package, with plots in rows and species in
#'   columns, with plot (row) and species (column) names. Values are
#'   abundances, counts of individuals or presences (0/1), none negative or
#'   missing; every plot must hold at least one species. Species that no plot
#'   holds (columns of zeros) are left out. A table with the plot names in a
#'   column, or a long table of plots and species, becomes such a table with
#'   [community_matrix()].
#' @param dist Distances between species: a numeric matrix with species names
#'   as row and column names, a `dist` object with labels, or a phylogeny (a
#'   `"phylo"` object from ape, turned into distances by [tip_distances()]).
#'   Species are matched to the columns of `comm` by name: exactly, or else
#'   once surrounding spaces and quotes are dropped and spaces and
#'   underscores taken alike (`"Abies alba"` matches `"Abies_alba"` and
#'   `"'Abies alba'"`), with a message listing the names so matched. Species
#'   of `dist` that are not in `comm` are dropped; a tree is pruned to the
#'   species of `comm` before any distance is computed, so a megatree of any
#'   size will do. Several trees (an ape `"multiPhylo"` object) give the
#'   global indices on each tree and their spread: see [phylopart_trees].
#' @param missing What to do with species of `comm` that `dist` lacks:
#'   `"stop"` (the default) stops with an error listing them; `"drop"` leaves
#'   them out of the analysis, with a warning listing them.
#' @param abundance How the values of `comm` are read: `"abundance"` takes
#'   them as they are; `"counts"` requires whole numbers of individuals (at
#'   least 2 per plot) and draws the two individuals of a plot without
#'   replacement; `"presence"` turns the table into presences and absences.
#' @param bounds Optional depths (upper bounds of distance classes), finite
#'   and strictly increasing. The double engine gives the depth profile of
#'   Ist at these depths (`profile`, see Depth profile). The `"mirtana"`
#'   engine sorts pairs of species into the classes and forms the mean
#'   distances class by class, the largest distance closing a last class
#'   when it exceeds the last bound.
#' @param engine How the indices are computed: `"double"` (the default) in
#'   double precision from the definitions, or `"mirtana"`, the package's
#'   single-precision native routine, bit for bit (see Engines).
#' @param threads The number of threads of the `"double"` engine, a positive
#'   whole number; `NULL` takes the option `phylopart.threads`, else
#'   [parallelly::availableCores()] (which honours the limits set for R and
#'   is 1 inside future workers). Results do not depend on it.
#' @return An object of class `"phylopart"`: a list with
#'   \describe{
#'     \item{`global`}{the four global indices, named `Ist`, `Pst`, `Bst` and
#'       `PIst`;}
#'     \item{`n_pairs`}{the number of pairs of plots each global index sums
#'       over (those where it is defined);}
#'     \item{`pairwise`}{a named list of four `dist` objects labelled by plot
#'       names;}
#'     \item{`within`}{a data frame with one row per plot: `plot`,
#'       `richness`, `total` (the sum of its values) and its terms `D`, `M`,
#'       `B` and `P`;}
#'     \item{`between`}{a named list of four `dist` objects, the between terms
#'       `D`, `M`, `B` and `P` of every pair of plots;}
#'     \item{`profile`}{with `bounds`, a data frame with one row per bound T:
#'       `depth` (T) and `Ist`, the differentiation of the plots in lineage
#'       identity at depth T, two different species counting as the same
#'       lineage when their distance is at most T (see Depth profile); NULL
#'       without bounds;}
#'     \item{`abundance`, `bounds`, `engine`, `call`}{the settings.}
#'   }
#'   With `engine = "mirtana"`, `n_pairs`, `within`, `between` and `profile`
#'   are NULL. With several trees, a `"phylopart_trees"` object (see
#'   [phylopart_trees]).
#'   `as.data.frame()` gives one row per pair of plots, `tidy()` one row per
#'   pair of plots and index (see [phylopart_results]).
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
#' @export
partition_diversity <- function(comm, dist, abundance = c("abundance", "counts", "presence"),
                                bounds = NULL, engine = c("double", "mirtana"), threads = NULL,
                                missing = c("stop", "drop")) {
  abundance <- check_choice(abundance, c("abundance", "counts", "presence"), "abundance")
  engine <- check_choice(engine, c("double", "mirtana"), "engine")
  missing <- check_choice(missing, c("stop", "drop"), "missing")
  if (inherits(dist, "multiPhylo")) {
    return(partition_trees(comm, dist, abundance, bounds, engine, threads, missing, match.call()))
  }
  prepared <- prepare_partition(comm, dist, abundance, bounds, engine, threads, missing)
  result <- run_partition(prepared, pairs = TRUE)
  warn_undefined(result$n_pairs, result$within, prepared$plots)
  result$profile <- run_profile(prepared)
  new_phylopart(result, prepared, match.call())
}

abundance_codes <- c(presence = 0L, abundance = 1L, counts = 2L)

# Checks and matches the inputs once. The table stays plots by species; the
# distances stay as given, with `index` naming, for each species of the
# table, its row and column in them, so that a shuffle of the species (the
# tips null) is a shuffle of `index` and no matrix is copied.
prepare_partition <- function(comm, dist, abundance, bounds, engine = "double", threads = NULL,
                              missing = "stop", prune = TRUE) {
  threads <- check_threads(threads)
  distances <- check_comm_dist(comm, dist, abundance, engine, threads, missing, prune)
  table <- distances$comm
  list(
    comm = table,
    dist = distances$dist,
    index = distances$index,
    max_distance = distances$max_distance,
    code = abundance_codes[[abundance]],
    abundance = abundance,
    bounds = check_bounds(bounds),
    engine = engine,
    threads = threads,
    plots = rownames(table),
    species = colnames(table)
  )
}

# One run of an engine on prepared inputs; without `pairs`, only the global
# indices, their pair counts and the within terms.
run_partition <- function(prepared, pairs = FALSE, depth = NaN) {
  if (prepared$engine == "mirtana") return(run_mirtana(prepared))
  threads <- if (is.null(prepared$threads)) default_threads() else prepared$threads
  .Call("phylopart_partition", prepared$comm, prepared$dist, prepared$index, prepared$code,
        threads, prepared$max_distance, as.double(depth), prepared$plots, pairs,
        PACKAGE = "phylopart")
}

# Ist at each depth of `bounds`: two species are of the same lineage when
# their distance is at most the depth. The engine reads such a 0/1 lineage
# distance as M, so Ist at a depth is the Pst of those distances.
run_profile <- function(prepared) {
  if (prepared$engine == "mirtana" || !length(prepared$bounds)) return(NULL)
  values <- vapply(prepared$bounds, function(depth) {
    run_partition(prepared, depth = depth)$global[["Pst"]]
  }, numeric(1))
  data.frame(depth = prepared$bounds, Ist = values)
}

# Threads are counted where the work runs: inside a future worker,
# parallelly gives 1.
default_threads <- function() {
  threads <- getOption("phylopart.threads")
  if (is.null(threads)) return(as.integer(parallelly::availableCores()))
  check_threads(threads, "options(phylopart.threads)")
}

# The native routine reads species by plots (one plot after the other) and
# species by species.
run_mirtana <- function(prepared) {
  n_plots <- nrow(prepared$comm)
  n_pairs <- n_plots * (n_plots - 1) / 2
  out <- .C("mirtana",
            n_plots = as.integer(n_plots),
            n_species = ncol(prepared$comm),
            abund = t(prepared$comm),
            dist = prepared$dist[prepared$index, prepared$index, drop = FALSE],
            abund_type = prepared$code,
            n_bounds = length(prepared$bounds),
            bounds = prepared$bounds,
            Ist = double(1), Pst = double(1), Bst = double(1), PIst = double(1),
            Ist_pairs = double(n_pairs), Pst_pairs = double(n_pairs),
            Bst_pairs = double(n_pairs), PIst_pairs = double(n_pairs),
            NAOK = TRUE, PACKAGE = "phylopart")
  as_dist <- function(values, index) {
    structure(values, Size = n_plots, Labels = prepared$plots,
              Diag = FALSE, Upper = FALSE, method = index, class = "dist")
  }
  pairwise <- list(Ist = out$Ist_pairs, Pst = out$Pst_pairs,
                   Bst = out$Bst_pairs, PIst = out$PIst_pairs)
  list(
    global = c(Ist = out$Ist, Pst = out$Pst, Bst = out$Bst, PIst = out$PIst),
    pairwise = Map(as_dist, pairwise, names(pairwise))
  )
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
  warning(structure(class = c("phylopart_undefined", "warning", "condition"),
                    list(message = message, call = NULL)))
}

new_phylopart <- function(result, prepared, call) {
  within <- if (!is.null(result$within)) {
    data.frame(plot = prepared$plots, result$within, stringsAsFactors = FALSE)
  }
  structure(list(global = result$global, n_pairs = result$n_pairs,
                 pairwise = result$pairwise, within = within, between = result$between,
                 profile = result$profile,
                 abundance = prepared$abundance, bounds = prepared$bounds,
                 engine = prepared$engine, call = call),
            class = "phylopart")
}

#' @rdname phylopart_results
#' @export
print.phylopart <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  n_plots <- attr(x$pairwise$Ist, "Size")
  classes <- if (length(x$bounds)) paste0(", ", count_of(length(x$bounds), "distance class bound")) else ""
  cat(sprintf("Diversity partitioning among %s (values read as %s%s; %s engine)\n\n",
              count_of(n_plots, "plot"), x$abundance, classes, x$engine))
  cat("Global indices:\n")
  print(x$global, digits = digits)
  all_pairs <- n_plots * (n_plots - 1) / 2
  if (!is.null(x$n_pairs) && any(x$n_pairs < all_pairs)) {
    short <- x$n_pairs[x$n_pairs < all_pairs]
    cat(sprintf("(over the pairs where defined: %s of %s)\n",
                paste(names(short), short, collapse = ", "), all_pairs))
  }
  cat(sprintf("\nPairwise indices (%s):\n", count_of(all_pairs, "pair of plots", "pairs of plots")))
  pairs <- vapply(x$pairwise, function(d) {
    finite <- d[is.finite(d)]
    c(if (length(finite)) stats::quantile(finite, c(0, 0.5, 1), names = FALSE) else rep(NA, 3),
      sum(!is.finite(d)))
  }, numeric(4))
  dimnames(pairs) <- list(c("min", "median", "max", "not finite"), names(x$pairwise))
  print(t(pairs), digits = digits)
  invisible(x)
}

#' @rdname phylopart_results
#' @export
as.data.frame.phylopart <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(plot_pairs(attr(x$pairwise$Ist, "Labels")), lapply(x$pairwise, as.vector),
             row.names = row.names, stringsAsFactors = FALSE)
}

# The pairs of plots in the order of the pairwise values: the strict upper
# triangle of the plot-by-plot matrix, row by row.
plot_pairs <- function(plots) {
  n <- length(plots)
  first <- rep.int(seq_len(n - 1L), rev(seq_len(n - 1L)))
  second <- unlist(lapply(seq_len(n - 1L), function(a) seq.int(a + 1L, n)))
  data.frame(plot1 = plots[first], plot2 = plots[second], stringsAsFactors = FALSE)
}
