# The one call of the native engine. What is wanted goes by name and is
# checked in the entry, in one place; the engine owns the rule of which
# pairs count (not 0 / 0, both terms finite), so sums and counts over pairs,
# globally or per labelled set, come from it and no R code restates it.

# One run of the engine on a survey (`x$comm`, `x$dist` or `x$tree`,
# `x$index`, `x$code`, `x$max_distance`, `x$plots`, `x$threads`), for the
# outputs named among "within" (the plots' within terms), "pairs" (the
# pairs' indices), "between" (their between terms), "plot_means" (each
# plot's mean indices), "blocks" (the sums of row blocks), "pair_sets" (the
# sums per labelled set of pairs) and "ist_pst_only" (the global Ist and Pst
# alone, in time linear in the plots, over the pairs the pass over the pairs
# counts); the entry checks them. The global
# indices and their pair counts always come, but with `blocks`, the row
# blocks c(first, last) (0-based, last excluded) whose sums are wanted. With
# "pair_sets", `sets` labels each pair of plots (in the order of the pairs'
# values; NA or 0 for none, else 1..n_sets) and `pair_sets` holds, per set
# and index, the sums of the within means and the between terms and the
# number of pairs that count. `terms`, the within and between terms of an
# earlier run (as its result holds them), takes the place of the survey on
# the route "terms", which gives the sums per set alone. `work` is the least
# work of a thread (see thread_work()).
run_engine <- function(survey, outputs, route = NULL, blocks = NULL, sets = NULL, n_sets = NULL,
                       terms = NULL, threads = NULL, work = thread_work()) {
  # Its fields read without the class's dispatch, which a run of a table of
  # a few plots would spend as long on as the engine.
  survey <- unclass(survey)
  if (is.null(route)) route <- if (!is.null(terms)) "terms" else if (is.null(survey$tree)) "distances" else "tree"
  inputs <- if (identical(route, "terms")) {
    list(within = terms$within, between = terms$between)
  } else {
    list(comm = engine_table(survey$comm), dist = survey$dist, tree = survey$tree, index = survey$index,
         code = survey$code, max_distance = survey$max_distance, plots = survey$plots,
         threads = if (!is.null(threads)) threads else if (!is.null(survey$threads)) survey$threads else default_threads(),
         thread_work = work, blocks = blocks)
  }
  if ("pair_sets" %in% outputs) {
    inputs$sets <- as.integer(sets)
    inputs$n_sets <- as.integer(n_sets)
  }
  native(.Call(phylopart_engine, inputs, outputs, route))
}

# The four indices over each labelled set of the pairs of a run that kept
# its within and between terms (see run_engine()): a set without a pair
# that counts has NaN.
set_indices <- function(result, set, n_sets) {
  sums <- run_engine(NULL, "pair_sets", sets = set, n_sets = n_sets, terms = result)$pair_sets
  set_sums_indices(sums)
}

# The indices and pair counts of the engine's sums per set.
set_sums_indices <- function(sums) list(indices = 1 - sums$within / sums$between, n_pairs = sums$n_pairs)

# The two plots of every pair, in the order of the pairs' values: the
# strict upper triangle read row by row.
pair_plots <- function(n) {
  if (n < 2L) return(list(first = integer(), second = integer()))
  list(first = rep.int(seq_len(n - 1L), rev(seq_len(n - 1L))),
       second = sequence(rev(seq_len(n - 1L)), from = seq.int(2L, length.out = n - 1L)))
}
