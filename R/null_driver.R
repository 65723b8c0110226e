# The null driver: every randomization test of the package runs its
# replicates here. A test gives a null model (what one randomization is, how
# to draw it, `new_null_model()`) and a statistic (what a replicate gives
# and whether it defines what the observed data define); the driver splits
# the replicates into blocks with streams of their own, runs them on the
# plan's workers, draws again what leaves undefined what the observed data
# define, keeps running summaries, enumerates the randomizations where they
# are few, and forms the p-values by one tie rule.

# Runs the replicates of a test: their kept values (a `reps` x
# `length(columns)` matrix, NA rows for replicates left out), with the
# summarised values added to `summary`. `statistic()` is called where a
# block runs and gives the function of one randomization that the test
# computes: list(defined, kept, summarised), `defined` whether the
# replicate defines what the observed data define. The replicates are split
# into blocks, each drawn from a random-number stream of its own and run
# where the future plan puts it; blocks and streams are fixed by `reps` (a
# chain of a sequential model is a block), so the result is the same on any
# plan. A replicate that does not define what the observed data define is
# drawn again, up to 100 times: an independent table anew, a chain its next
# table. Within a block, randomizations are drawn at most about
# `max_numbers` numbers at a time, to bound their memory whatever the
# number of replicates.
run_replicates <- function(model, reps, chains, statistic, columns, summary = NULL,
                           max_numbers = 2^24) {
  step <- max(1L, max_numbers %/% max(1, model$numbers))
  sizes <- block_sizes(model, reps, chains)
  progress <- if (isNamespaceLoaded("progressr")) progressr::progressor(steps = reps) else no_progress
  streams <- rng_streams(length(sizes))
  n_workers <- replicate_workers(model, statistic, sizes, streams)
  args <- list(sizes = sizes, streams = streams, model = model, statistic = statistic, step = step,
               columns = columns, observed = if (!is.null(summary)) summary$observed, progress = progress)
  # Blocks end in any order on a plan; they are merged in block order as
  # soon as those before them are in, so that the result is the same on
  # any plan.
  values <- results <- vector("list", length(sizes))
  merged <- 0L
  dropped <- redrawn <- 0
  take <- function(blocks, done) {
    results[blocks] <<- done
    while (merged < length(sizes) && !is.null(results[[merged + 1L]])) {
      merged <<- merged + 1L
      block <- results[[merged]]
      results[merged] <<- list(NULL)
      if (!is.null(summary)) summary$merge(block$summary)
      values[[merged]] <<- block$values
      dropped <<- dropped + block$dropped
      redrawn <<- redrawn + block$redrawn
    }
  }
  if (n_workers > 1) {
    # Summaries of pairs are large: each future then takes a single block,
    # and the session none, so that few are held before their merge.
    blocks_on_plan(length(sizes), n_workers, run_blocks, args, take, c("phylopart", model$packages),
                   session = is.null(summary), run_size = if (!is.null(summary)) 1L,
                   what = "the replicates of the test")
  } else {
    for (block in seq_along(sizes)) take(block, in_session(do.call(run_blocks, c(list(block), args))))
  }
  list(values = do.call(rbind, values), dropped = as.integer(dropped), redrawn = redrawn, exact = FALSE)
}

# The replicates of a test, or every distinct randomization once where the
# null model can list them and they are no more than `reps`: the p-values
# are then exact (see null_columns()), and the randomizations that leave
# undefined what the observed data define are left out. The bytes the null
# values take are counted before any is drawn.
run_null <- function(model, reps, chains, statistic, columns, summary = NULL, ways_out = NULL) {
  count <- model$count
  exact <- !is.null(count) && count <= reps
  kept <- runs_of(model, reps)
  # The blocks' matrices, their rows bound together and the columns the
  # test takes of them.
  summaries <- if (!is.null(summary)) 5 * 8 * length(summary$observed) * (workers() + 1) else 0
  bytes <- 3 * 8 * kept * length(columns) + summaries
  check_memory(bytes, "reps", sprintf("the null values of %s", count_of(kept, "replicate")),
               c("Give fewer `reps`.", ways_out))
  # A permutation's identity order is a replicate to time without drawing.
  if (!is.null(model$identity)) {
    hint_progress(kept, function(n) {
      evaluate <- statistic()
      for (i in seq_len(n)) evaluate(model$identity)
    })
  }
  if (!exact) return(run_replicates(model, reps, chains, statistic, columns, summary))
  evaluate <- statistic()
  randomizations <- model$enumerate()
  values <- matrix(NA_real_, count, length(columns), dimnames = list(NULL, columns))
  defined <- logical(count)
  for (i in seq_len(count)) {
    out <- evaluate(randomizations[[i]])
    defined[i] <- out$defined
    if (!out$defined) next
    values[i, ] <- out$kept
    if (!is.null(summary)) summary$add(out$summarised)
  }
  list(values = values[defined, , drop = FALSE], dropped = sum(!defined), redrawn = 0, exact = TRUE)
}

# How many replicates a test of `reps` runs (see run_null()), as the time
# it may take is foretold.
runs_of <- function(model, reps) if (!is.null(model$count) && model$count <= reps) model$count else reps

# Labels of the plots permuted among them: the groups of the plots (each
# plot keeps its composition and each group its number of plots), or the
# plots' locations (each label a plot of its own). With `strata`, labels are
# permuted only among the plots of the same stratum. A randomization is an
# order of the plots: plot a takes the label of plot order[a]. The distinct
# arrangements of the labels are counted, and listed on demand, so that a
# test with few of them can take each once.
permutation_null <- function(name, description, labels, strata = NULL, keeps = NULL) {
  n <- length(labels)
  blocks <- if (is.null(strata)) list(seq_len(n)) else unname(split(seq_len(n), strata))
  draw <- function(k) lapply(seq_len(k), function(i) {
    order <- seq_len(n)
    for (block in blocks) order[block] <- block[sample.int(length(block))]
    order
  })
  codes <- lapply(blocks, function(block) as.integer(factor(labels[block])))
  # Multinomial coefficients, from their logarithms (rounded: they are whole).
  arrangements <- vapply(codes, function(code) {
    lfactorial(length(code)) - sum(lfactorial(tabulate(code)))
  }, numeric(1))
  count <- round(exp(sum(arrangements)))
  enumerate <- function() {
    per_block <- Map(function(block, code) {
      lapply(label_sequences(tabulate(code)), function(sequence) {
        order <- integer(length(block))
        for (g in seq_along(tabulate(code))) order[sequence == g] <- block[code == g]
        order
      })
    }, blocks, codes)
    choices <- expand.grid(lapply(per_block, seq_along))
    lapply(seq_len(nrow(choices)), function(row) {
      order <- seq_len(n)
      for (b in seq_along(blocks)) order[blocks[[b]]] <- per_block[[b]][[choices[row, b]]]
      order
    })
  }
  model <- new_null_model(name, description, start = function() draw, apply = NULL, numbers = n,
                          keeps = keeps)
  model$count <- count
  model$enumerate <- enumerate
  model$identity <- seq_len(n)
  model
}

# Every distinct sequence of labels 1..G holding `counts[g]` of label g.
label_sequences <- function(counts) {
  if (sum(counts) == 0L) return(list(integer(0)))
  unlist(lapply(which(counts > 0L), function(g) {
    rest <- counts
    rest[g] <- rest[g] - 1L
    lapply(label_sequences(rest), function(tail) c(g, tail))
  }), recursive = FALSE)
}

# The replicates of each block: a chain each for a sequential model (the
# first `reps %% chains` one more); otherwise blocks of about reps / 32, so
# that a plan of many workers has work for all of them.
block_sizes <- function(model, reps, chains) {
  if (model$sequential) return(reps %/% chains + (seq_len(chains) <= reps %% chains))
  size <- max(1L, ceiling(reps / 32))
  c(rep(size, reps %/% size), if (reps %% size) reps %% size)
}

# How many of the plan's workers the replicates take: 1 where the work is
# a single block (a chain, or few replicates) or costs less than starting
# futures (future_cost()). The work is that of one replicate timed in the
# session, drawn from a block's stream (the block draws it again: the
# session's numbers are untouched); a chain's burn-in is not timed, and
# chains go to the workers.
replicate_workers <- function(model, statistic, sizes, streams) {
  n_workers <- min(workers(), length(sizes))
  if (n_workers < 2 || model$sequential) return(n_workers)
  evaluate <- in_session(statistic())
  seconds <- in_session(with_rng_stream(streams[[1L]], {
    draw <- model$start()
    # Replicates until a millisecond has passed, on a clock of microseconds
    # (proc.time() counts milliseconds): their block draws them again, so a
    # test kept in the session pays for them twice.
    start <- as.numeric(Sys.time())
    timed <- 0L
    repeat {
      evaluate(draw(1L)[[1L]])
      timed <- timed + 1L
      elapsed <- as.numeric(Sys.time()) - start
      if (elapsed >= 0.001 || timed == sizes[[1L]]) break
    }
    elapsed / timed
  }))
  if (seconds * sum(sizes) * (1 - 1 / n_workers) >= future_cost(c("phylopart", model$packages))) n_workers else 1
}

# A run of consecutive blocks, where the plan puts it.
run_blocks <- function(run, ...) lapply(run, run_block, ...)

# One block on a worker: its random numbers come from a stream of its own,
# so the result does not depend on where it runs. With summarised values
# the block keeps a summary of its own, merged in block order afterwards.
run_block <- function(block, sizes, streams, model, statistic, step, columns, observed, progress) {
  summary <- if (!is.null(observed)) pair_summary(observed)
  limit <- replicate_garbage(summary)
  evaluate <- statistic()
  run <- with_rng_stream(streams[[block]], {
    draw <- model$start()
    collect_replicates(draw, sizes[[block]], step, evaluate, columns, summary, progress, limit)
  })
  # A summary goes back to the session as its state, and stays as it is
  # when the block runs there.
  run$summary <- if (!is.null(summary)) if (isTRUE(plan_state$in_session)) summary else summary$close()
  run
}

# Values summarised natively (a replicate's indices of every pair of plots
# and terms of every plot, as the engine gave them, or a part of the tables
# formed from a summary) are garbage once read, which R would collect only
# at its trigger: 64 MB of vectors in a new session, and more after. The
# young generation is collected once about `limit` bytes of them are left
# (the caller holding none of them, or they would live on in an older
# generation), so that the heap of a test of pairs stays within twice the
# size of its result. A collection takes about 3 ms here.
garbage <- new.env(parent = emptyenv())
garbage$bytes <- 0
left_garbage <- function(bytes, limit = 2^21) {
  garbage$bytes <- garbage$bytes + bytes
  if (garbage$bytes >= limit) {
    gc(full = FALSE)
    garbage$bytes <- 0
  }
  invisible()
}

# The garbage the replicates of a summary may leave before a collection:
# about the size of the test's tables (some ten values a test), where R's
# trigger would let more be; none is forced where R's trigger lets less.
# R's room is read once a process and size of summary (a collection too).
replicate_garbage <- function(summary) {
  if (is.null(summary)) return(Inf)
  key <- c(Sys.getpid(), length(summary$observed))
  if (!identical(garbage$key, key)) {
    tables <- 80 * length(summary$observed)
    vectors <- gc(full = FALSE)[2L, ]
    room <- (vectors[[4L]] - vectors[[2L]]) * 2^20
    garbage$limit <- if (room > tables) tables else Inf
    garbage$key <- key
  }
  garbage$limit
}

# Defined here, not in the driver's frame: a closure made there would carry
# that frame (the blocks' data) to the workers with every future.
no_progress <- function(...) invisible(NULL)

collect_replicates <- function(draw, n, step, evaluate, columns, summary, progress, garbage_limit,
                               max_tries = 100L) {
  values <- matrix(NA_real_, n, length(columns), dimnames = list(NULL, columns))
  open <- seq_len(n)
  tries <- 0L
  redrawn <- 0
  repeat {
    run <- run_steps(draw, length(open), step, evaluate, columns, summary, progress, garbage_limit)
    values[open, ] <- run$values
    open <- open[!run$defined]
    if (!length(open) || tries == max_tries) break
    tries <- tries + 1L
    redrawn <- redrawn + length(open)
    progress <- no_progress
  }
  values[open, ] <- NA_real_
  list(values = values, dropped = length(open), redrawn = redrawn)
}

# `n` replicates, their randomizations drawn `step` at a time; each
# replicate's summarised values go to the summary as soon as it is run.
run_steps <- function(draw, n, step, evaluate, columns, summary, progress, garbage_limit) {
  values <- matrix(NA_real_, n, length(columns))
  defined <- logical(n)
  for (first in seq.int(1L, n, by = step)) {
    rows <- first:min(n, first + step - 1L)
    randomizations <- draw(length(rows))
    for (i in seq_along(rows)) {
      out <- evaluate(randomizations[[i]])
      randomizations[i] <- list(NULL)
      values[rows[i], ] <- out$kept
      defined[rows[i]] <- out$defined
      if (out$defined && !is.null(summary)) summary$add(out$summarised)
      # One of the replicate's vectors lives through a collection: were
      # all of them freed, the C library would give the top of its heap
      # back to the system and the next replicates would fault it in again
      # (0.7 s of system time in 999 replicates at 300 plots, not 0.1 s).
      newest <- if (!is.null(summary)) out$summarised[[1L]]
      out <- NULL
      if (!is.null(summary)) left_garbage(8 * length(summary$observed), garbage_limit)
      newest <- NULL
      progress()
    }
  }
  list(values = values, defined = defined)
}

# What a run defines: for the double engine, the number of pairs of plots
# each index is defined for and each plot's within terms; for the "mirtana"
# engine, which gives no within terms, its pairwise indices. And Ist at each
# depth of the profile.
definition <- function(result, profile) {
  list(n_pairs = result$n_pairs,
       within = if (!is.null(result$within)) is.finite(unlist(result$within[index_terms], use.names = FALSE)),
       pairwise = if (is.null(result$within)) is.finite(unlist(result$pairwise, use.names = FALSE)),
       profile = if (!is.null(profile)) is.finite(profile$Ist))
}

# Whether a replicate defines all that the observed data define. A pair of
# plots is defined when both plots' terms are and the two plots are not one
# and the same single species; with every plot term kept, a replicate that
# defines as many pairs for each index as the observed data keeps their
# pairs.
defines_observed <- function(replicate, observed) {
  if (!all(replicate$profile[observed$profile])) return(FALSE)
  if (!is.null(observed$within)) {
    all(replicate$within[observed$within]) && all(replicate$n_pairs >= observed$n_pairs)
  } else {
    all(replicate$pairwise[observed$pairwise])
  }
}

warn_dropped <- function(model, dropped, reps) {
  message <- paste0(model$title, " left ", count_of(dropped, "replicate"), " of ", reps,
                    " without what the observed data define (a pair of plots or a plot's term), ",
                    "even after 100 new draws each: they are left out (see `n_null`).")
  warning(structure(class = c("phylopart_null_dropped", "warning", "condition"),
                    list(message = message, call = NULL, dropped = dropped)))
}

summarise_null <- function(observed, null_values, alternative, fixed, exact = FALSE) {
  rows <- lapply(names(observed), function(index) {
    row <- test_index(observed[[index]], null_values[, index], alternative, exact)
    if (index %in% fixed) row <- keep_fixed(row)
    row
  })
  data.frame(do.call(rbind, rows), row.names = names(observed))
}

# The columns of a test of an index that the null model keeps: every null
# value is the observed one in exact arithmetic (recomputed, they differ by
# rounding only), so their mean is the observed value and their spread 0,
# and there is no test.
keep_fixed <- function(row) {
  row[["null_mean"]] <- row[["observed"]]
  row[["null_sd"]][] <- 0
  row[["ses"]][] <- NA_real_
  row[["p_value"]][] <- NA_real_
  row
}

# The test of one value against its null values, by the rule of
# null_columns().
test_index <- function(observed, values, alternative, exact = FALSE) {
  values <- values[is.finite(values)]
  n <- length(values)
  center <- if (n) mean(values) else 0
  tie <- tie_tolerance(observed)
  unlist(null_columns(observed, n, center, sum((values - center)^2),
                      sum(values >= observed - tie), sum(values <= observed + tie), alternative, exact))
}

does_not_vary <- function(observed, spread) !is.na(spread) & spread <= tie_tolerance(observed)

# Null values within this of the observed one count as ties: values that are
# equal in exact arithmetic can differ by rounding. The rule is the running
# summaries', so that a test formed here and one summarised natively agree.
tie_tolerance <- function(observed) .Call(phylopart_tie_tolerance, as.double(observed))

# The columns of a test from the summary of its null values: their number,
# mean and sum of squared deviations, and how many are at least and at most
# the observed value. The p-value is (number as extreme or more + 1) /
# (n + 1), two-sided twice the smaller one-sided one, at most 1; with
# `exact`, the null values are every distinct randomization once (the
# observed one among them), and the p-value is the share as extreme or
# more. Null values
# that do not vary (their standard deviation within the tie tolerance) give
# no effect size and no p-value: the null model keeps the value.
null_columns <- function(observed, n, mean, squares, at_least, at_most, alternative, exact = FALSE) {
  center <- ifelse(n > 0, mean, NA_real_)
  spread <- ifelse(n > 1, sqrt(squares / pmax(n - 1, 1)), NA_real_)
  constant <- does_not_vary(observed, spread)
  ses <- ifelse(!is.na(spread) & !constant, (observed - center) / spread, NA_real_)
  p_greater <- if (exact) at_least / n else (at_least + 1) / (n + 1)
  p_less <- if (exact) at_most / n else (at_most + 1) / (n + 1)
  p <- switch(alternative,
              greater = p_greater,
              less = p_less,
              two.sided = pmin(1, 2 * pmin(p_greater, p_less)))
  p[n == 0 | !is.finite(observed) | constant] <- NA_real_
  list(observed = observed, null_mean = center, null_sd = spread, ses = ses, p_value = p,
       n_null = n)
}

# The band of a value's null values: their central 95 %, from the 2.5 to
# the 97.5 % quantile, of those that are defined.
null_band <- function(values) {
  band <- stats::quantile(values[is.finite(values)], c(0.025, 0.975), names = FALSE, na.rm = TRUE)
  c(lower = band[1L], upper = band[2L])
}

# The global envelope of a curve, `observed` at the points `r`, against the
# null curves (the rows of `null`): the band that holds the whole null
# curve with probability 1 - alpha, and the global p-value of the observed
# curve, by the extreme rank length ordering of the GET package (Myllymaki
# et al. 2017), which ranks a curve by its most extreme points and breaks
# their ties by how many points are that extreme. Over the points `at`
# where the observed curve is defined, with the null curves that define
# all of them; NULL without GET. With `exact` the null curves are every
# arrangement once, the observed one among them: one copy of it is left
# out, so that GET counts the observed curve once and its p-value is the
# exact one, the share of the arrangements as extreme.
global_envelope <- function(r, observed, null, alternative, alpha = 0.05, exact = FALSE) {
  if (!requireNamespace("GET", quietly = TRUE)) return(NULL)
  at <- which(is.finite(observed))
  if (!length(at)) return(NULL)
  null <- null[, at, drop = FALSE]
  null <- null[rowSums(!is.finite(null)) == 0L, , drop = FALSE]
  n_null <- nrow(null)
  if (exact) {
    tie <- tie_tolerance(observed[at])
    same <- which(apply(null, 1L, function(curve) all(abs(curve - observed[at]) <= tie)))
    if (length(same)) null <- null[-same[1L], , drop = FALSE]
  }
  # Below 1 / alpha curves no curve can leave the envelope.
  if ((nrow(null) + 1) * alpha < 1) return(NULL)
  curves <- GET::create_curve_set(list(r = r[at], obs = observed[at], sim_m = t(null)))
  test <- GET::global_envelope_test(curves, type = "erl", alpha = alpha, alternative = alternative)
  band <- as.data.frame(test)
  list(at = at, lower = band$lo, upper = band$hi, n_null = n_null, p_value = attr(test, "p"))
}

# A running summary of null values, one per element of `observed` (a pair
# of plots, a plot, a node), whose memory does not grow with the number of
# replicates, kept in native code: `add()` takes one replicate's values,
# `merge()` the state() of another summary (a block run on a worker),
# `finish()` gives the columns of the test for an alternative. Means and
# variances are updated by Welford's method, and merged by Chan's; values
# that are not finite are not counted.
pair_summary <- function(observed) {
  observed <- as.double(observed)
  summary <- .Call(phylopart_summary_new, observed)
  # A vector of values, or a list of double vectors that hold them in turn.
  add <- function(values) {
    if (!is.list(values)) values <- as.double(values)
    invisible(.Call(phylopart_summary_add, summary, values))
  }
  # The state of every test, or of `count` tests from test `first` (0-based).
  state <- function(first = NULL, count = NULL) {
    .Call(phylopart_summary_state, summary, if (!is.null(first)) as.integer(c(first, count)))
  }
  # Another summary's state(), or another summary (its memory then freed).
  merge <- function(other) {
    if (is.list(other) && !is.null(other$pointer)) {
      .Call(phylopart_summary_merge, summary, other$pointer)
      other$release()
    } else {
      .Call(phylopart_summary_merge, summary, other)
    }
    invisible()
  }
  # The summary's memory freed at once (R would not count it), with its
  # state given back by close().
  release <- function() invisible(.Call(phylopart_summary_release, summary))
  close <- function() {
    final <- state()
    release()
    final
  }
  finish <- function(alternative, exact = FALSE) {
    s <- state()
    data.frame(null_columns(observed, s$n, s$mean, s$squares, s$at_least, s$at_most, alternative, exact))
  }
  list(observed = observed, add = add, state = state, merge = merge, finish = finish, close = close,
       release = release, pointer = summary)
}

# The columns of the tests of a running summary (those of null_columns()
# and `p_adjusted`) for `families` of `size` consecutive tests from test
# `first` (0-based), each family adjusted on its own; the families in `kept`
# are kept by the null model (keep_fixed()). The columns are filled `chunk`
# tests at a time from the native state, so that R holds the columns and a
# chunk's state only, however many the tests.
summary_columns <- function(summary, first, families, size, alternative, p_adjust, kept = character(0),
                            exact = FALSE, chunk = 2^14) {
  names <- c("observed", "null_mean", "null_sd", "ses", "p_value", "n_null", "p_adjusted")
  # What lived through the replicates' collections into older generations
  # (a vector of each, see run_steps()) goes before the columns come: a
  # peak of 1.7 x the result at 300 plots, not 2.4 x.
  gc()
  columns <- lapply(stats::setNames(names, names), function(name) double(length(families) * size))
  starts <- (seq_len(ceiling(size / chunk)) - 1) * chunk
  for (f in seq_along(families)) {
    for (start in starts) {
      rows <- (f - 1) * size + start + seq_len(min(chunk, size - start))
      s <- summary$state(first + rows[1L] - 1, length(rows))
      part <- null_columns(summary$observed[first + rows], s$n, s$mean, s$squares, s$at_least, s$at_most,
                           alternative, exact)
      if (families[f] %in% kept) part <- keep_fixed(part)
      for (name in names(part)) columns[[name]][rows] <- part[[name]]
      s <- part <- NULL
      # null_columns() leaves some forty vectors of the part's length.
      left_garbage(320 * length(rows))
    }
    family <- (f - 1) * size + seq_len(size)
    columns$p_adjusted[family] <- stats::p.adjust(columns$p_value[family], p_adjust)
    # p.adjust() leaves some ten vectors of the family's size.
    left_garbage(80 * size)
  }
  columns
}

check_p_adjust <- function(p_adjust) check_choice(p_adjust, stats::p.adjust.methods, "p_adjust")

family_label <- function(family) {
  switch(family, pairs = "pairs of plots (per index)", plots = "plots (per term)",
         depths = "depths", nodes = "nodes", groups = "group indices",
         classes = "distance classes (per index)")
}

# With few replicates no p-value can be small enough to survive the
# adjustment for many tests: says so, once for each family of tests, with
# the number of replicates a single departure would need at the 0.05 level.
note_too_few_reps <- function(reps, alternative, p_adjust, families, alpha = 0.05) {
  if (p_adjust == "none") return(invisible())
  for (family in names(families)) {
    table <- families[[family]]
    if (is.null(table)) next
    groups <- if (!is.null(table$index)) table$index else if (!is.null(table$term)) table$term else rep("", nrow(table))
    m <- max(c(0, tabulate(match(groups, unique(groups))[!is.na(table$p_value)])))
    groups <- NULL
    # Tests of every pair of plots leave some ten vectors of their number.
    left_garbage(80 * nrow(table))
    if (m < 2L) next
    smallest <- if (alternative == "two.sided") 2 / (reps + 1) else 1 / (reps + 1)
    # Every method scales a lone small p-value by a factor of its own (m
    # for Holm's and Benjamini and Hochberg's).
    factor <- stats::p.adjust(c(1e-12, rep(1, m - 1L)), p_adjust)[1L] / 1e-12
    if (factor * smallest <= alpha) next
    needed <- ceiling(factor * smallest * (reps + 1) / alpha) - 1
    together <- stats::p.adjust(rep(smallest, m), p_adjust)[1L] <= alpha
    left_garbage(160 * m)
    message(structure(class = c("phylopart_too_few_reps", "message", "condition"), list(
      message = sprintf(paste0("With %s and the %d tests of the %s, %s: a lone departure's p-value, ",
                               "at best %s, is adjusted (\"%s\") to %s. It would need reps = %s or more.\n"),
                        count_of(reps, "replicate"), m, family_label(family),
                        if (together) {
                          sprintf("an adjusted p-value reaches %s only where many tests depart together", format(alpha))
                        } else {
                          sprintf("no adjusted p-value can reach %s", format(alpha))
                        },
                        format(signif(smallest, 3)), p_adjust, format(signif(min(1, factor * smallest), 3)),
                        format(needed, big.mark = ",")),
      call = NULL)))
  }
  invisible()
}

# With every distinct randomization taken once (exact p-values), the
# smallest p-value a test can give is that of the most extreme arrangement:
# says so when no test can reach `alpha`, whatever the data, as with groups
# of a handful of plots. `families` names, for each test, the family whose
# p-values are adjusted together (NA for a test not adjusted): a p-value
# that can reach `alpha` may still never do so once adjusted, as with the
# twelve group indices of groups of a handful of plots. A family is named
# as in note_too_few_reps(), with ":" and a part of its own where it is
# adjusted in parts ("classes:Ist").
note_unreachable <- function(values, observed, alternative, count, p_adjust = "none",
                             families = rep(NA_character_, length(observed)), alpha = 0.05) {
  tested <- which(is.finite(observed))
  best <- vapply(tested, function(k) {
    x <- values[is.finite(values[, k]), k]
    if (!length(x)) return(NA_real_)
    greater <- mean(x >= max(x) - tie_tolerance(max(x)))
    less <- mean(x <= min(x) + tie_tolerance(min(x)))
    switch(alternative, greater = greater, less = less, two.sided = min(1, 2 * min(greater, less)))
  }, numeric(1))
  families <- families[tested][!is.na(best)]
  best <- best[!is.na(best)]
  if (!length(best)) return(invisible())
  intro <- sprintf("The %s distinct randomizations were each taken once (exact p-values)",
                   format(count, big.mark = ","))
  if (min(best) > alpha) {
    message(structure(class = c("phylopart_too_few_reps", "message", "condition"), list(
      message = sprintf(paste0("%s, and no p-value can reach %s: the smallest any data could give here is %s, ",
                               "so no test here can reject at that level.\n"),
                        intro, format(alpha), format(signif(min(best), 3))),
      call = NULL)))
    return(invisible())
  }
  if (p_adjust == "none" || any(best[is.na(families)] <= alpha)) return(invisible())
  # A lone departure is adjusted with every other test of its family at 1;
  # with every test at its best, the adjusted p-values are the smallest any
  # data could give (each method's adjusted p-values grow with the raw ones).
  lone <- lapply(split(best, families), function(p) {
    list(best = min(p), m = length(p),
         adjusted = min(1, stats::p.adjust(c(min(p), rep(1, length(p) - 1L)), p_adjust)[1L]),
         together = min(stats::p.adjust(p, p_adjust)))
  })
  adjusted <- vapply(lone, `[[`, numeric(1), "adjusted")
  if (any(adjusted <= alpha)) return(invisible())
  # One message, for the family that comes nearest.
  family <- names(lone)[which.min(adjusted)]
  f <- lone[[family]]
  message(structure(class = c("phylopart_too_few_reps", "message", "condition"), list(
    message = sprintf(paste0("%s, and with the %d tests of the %s, %s: a lone departure's p-value, ",
                             "at best %s, is adjusted (\"%s\") to %s.\n"),
                      intro, f$m, family_label(sub(":.*", "", family)),
                      if (f$together <= alpha) {
                        sprintf("an adjusted p-value reaches %s only where many tests depart together", format(alpha))
                      } else {
                        sprintf("no adjusted p-value can reach %s", format(alpha))
                      },
                      format(signif(f$best, 3)), p_adjust, format(signif(f$adjusted, 3))),
    call = NULL)))
  invisible()
}

check_reps <- function(reps) check_whole_number(reps, "reps", minimum = 1)
