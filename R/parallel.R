# Work on the workers of the user's future plan, each block of work from a
# random-number stream of its own, so that results do not depend on the plan.

# The workers of the user's future plan that replicates can use: 1 without
# future.apply, and 1 while future is not loaded and no plan is set by
# option or environment (the default plan is sequential), so that a
# sequential test loads neither.
workers <- function() {
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN"))) {
    return(1)
  }
  if (!requireNamespace("future.apply", quietly = TRUE)) return(1)
  future::nbrOfWorkers()
}

# On the workers of the user's future plan when future.apply is installed
# and the plan has more than one worker (in the session otherwise: a future
# costs more than the work of a small table). The calls draw no random
# numbers of the session's generator: asking future for seeds would only
# advance it, and the next block would differ from a run without
# future.apply.
on_workers <- function(x, f, ...) {
  if (workers() > 1) {
    on_plan("the replicates of the test", code = future.apply::future_lapply(x, f, ..., future.seed = FALSE))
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
