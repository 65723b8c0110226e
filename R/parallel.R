# Work on the workers of the user's future plan, each block of work from a
# random-number stream of its own, so that results do not depend on the plan.

plan_state <- new.env(parent = emptyenv())

# The workers of the user's future plan that replicates can use: 1 without
# future.apply, 1 for work kept in the session (in_session()), whose calls
# would otherwise send their own parts to the plan, and 1 while future is
# not loaded and no plan is set by option or environment (the default plan
# is sequential), so that a sequential test loads neither.
workers <- function() {
  if (isTRUE(plan_state$in_session)) return(1)
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN"))) {
    return(1)
  }
  if (!requireNamespace("future.apply", quietly = TRUE)) return(1)
  future::nbrOfWorkers()
}

in_session <- function(code) {
  before <- plan_state$in_session
  plan_state$in_session <- TRUE
  on.exit(plan_state$in_session <- before)
  code
}

# One future for each element of `x` on the workers of the user's future
# plan; the plan is then noted as one whose workers have loaded the
# package. The calls draw no random numbers of the session's generator:
# asking future for seeds would only advance it, and the next block would
# differ from a run without future.apply.
on_workers <- function(x, f, ...) {
  values <- on_plan("the replicates of the test",
                    code = future.apply::future_lapply(x, f, ..., future.seed = FALSE))
  plan_state$warm <- future::plan("next")
  values
}

# The seconds that starting futures costs before they pay: on workers that
# have run replicates of this session, about the time to send them the
# data (0.1 s for 8 MB of distances to 4 workers); on others, for them to
# load the packages and take their first futures (3 s on 4 multisession
# workers here, besides the 0.6 s of the plan's start). A plan set anew in
# the same way is taken for the one before it.
future_cost <- function() {
  warm <- identical(plan_state$warm, future::plan("next"))
  getOption("phylopart.future_seconds", if (warm) 0.1 else 3)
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
