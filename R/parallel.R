# Work on the workers of the user's future plan, each block of work from a
# random-number stream of its own, so that results do not depend on the plan.

plan_state <- new.env(parent = emptyenv())

# The workers of the user's future plan that replicates can use: 1 without
# future, 1 for work kept in the session (in_session()), whose calls
# would otherwise send their own parts to the plan, and 1 while future is
# not loaded and no plan is set by option or environment (the default plan
# is sequential), so that a sequential test loads neither.
workers <- function() {
  if (isTRUE(plan_state$in_session)) return(1)
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN"))) {
    return(1)
  }
  if (!requireNamespace("future", quietly = TRUE)) return(1)
  future::nbrOfWorkers()
}

in_session <- function(code) {
  before <- plan_state$in_session
  plan_state$in_session <- TRUE
  on.exit(plan_state$in_session <- before)
  code
}

# Blocks 1..n of work run on the workers of the user's future plan and in
# the session at once, each block's result given to `take(blocks,
# results)` as it comes back. A future takes a run of consecutive blocks
# from the front, a fair share of those left (or `run_size`), and a worker
# that finishes takes the next run; with `session`, the session meanwhile
# runs the blocks from the back, one at a time, and between two sends runs
# to the workers that have finished. Workers not known to have loaded
# `packages` other than phylopart (which loads in milliseconds) first load
# them by futures that carry nothing else: loaded as a worker reads its
# first data (a function of vegan's among them), they load on one worker
# after the other while the session waits for each, about 0.65 s a worker
# for vegan. The futures draw no random numbers of the session's
# generator: asking future for seeds would only advance it, and the next
# block would differ from a run without workers.
blocks_on_plan <- function(n, n_workers, run_blocks, args, take, packages, session = TRUE,
                           run_size = NULL, what = "the work") {
  pending <- list()
  front <- 1L
  back <- n
  plan <- future::plan("next")
  work <- shared_work(list(run_blocks = run_blocks, args = args))
  on.exit(release_work(work), add = TRUE)
  launch <- function(blocks, expr, globals, packages) {
    job <- future::future(expr, substitute = FALSE, globals = globals, packages = packages, seed = FALSE)
    pending[[length(pending) + 1L]] <<- list(blocks = blocks, future = job)
  }
  fill <- function() {
    size <- if (!is.null(run_size)) run_size else ceiling((back - front + 1L) / (n_workers + session))
    while (length(pending) < n_workers && front <= back) {
      run <- front:min(back, front + size - 1L)
      front <<- max(run) + 1L
      launch(run, quote(f(run, work)), list(f = run_shared_blocks, run = run, work = work), packages)
    }
  }
  # The futures that have ended (or the oldest, waited for), their blocks
  # taken.
  collect <- function(wait) {
    for (k in rev(seq_along(pending))) {
      job <- pending[[k]]
      # resolved() would wait 0.01 s for each future still running.
      if (!(wait && k == 1L) && !future::resolved(job$future, timeout = 0)) next
      done <- future::value(job$future)
      pending[[k]] <<- NULL
      if (!is.null(job$blocks)) take(job$blocks, done)
    }
  }
  warm <- workers_warm(plan, packages)
  on_plan(what, code = tryCatch({
    # Only a cluster's workers live on from one future to the next.
    if (!warm && inherits(plan, "cluster") && !all(packages %in% "phylopart")) {
      for (i in seq_len(n_workers)) {
        launch(NULL, quote(for (p in packages) loadNamespace(p)), list(packages = packages), NULL)
      }
    }
    fill()
    while (front <= back) {
      if (session) {
        block <- back
        back <- back - 1L
        take(block, in_session(do.call(run_blocks, c(list(block), args))))
      }
      collect(wait = !session)
      fill()
    }
    while (length(pending)) collect(wait = TRUE)
  }, error = function(e) {
    # Their outcomes are taken here, so that none is reported later when
    # the futures are collected.
    futures <- lapply(pending, `[[`, "future")
    for (f in future::cancel(futures)) tryCatch(future::value(f), error = identity)
    stop(e)
  }))
  plan_state$loaded <- union(if (identical(plan_state$warm, plan)) plan_state$loaded, packages)
  plan_state$warm <- plan
  invisible()
}

# Runs of blocks on a worker, of the work shared_work() made.
run_shared_blocks <- function(run, work) {
  work <- work_of(work)
  do.call(work$run_blocks, c(list(run), work$args))
}

# The part of futures' globals that is the same for each: on the workers of
# this machine (a multisession plan) it is written once to a file of the
# session's temporary directory, which each future reads (4 futures
# carrying 9 MB of distances took the session 40 ms to send, the file 4 ms
# to write and each worker 4 ms to read); elsewhere, or where the file
# cannot be written, it travels with each future. work_of() gives it back
# where a future runs, release_work() removes the file.
shared_work <- function(work, dir = tempdir(check = TRUE)) {
  if (!inherits(future::plan("next"), "multisession")) return(work)
  path <- tempfile("phylopart-work-", tmpdir = dir, fileext = ".rds")
  written <- tryCatch({
    connection <- file(path, "wb")
    tryCatch(serialize(work, connection, xdr = FALSE), finally = close(connection))
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!written) {
    unlink(path)
    return(work)
  }
  structure(list(path = path), class = "phylopart_work_file")
}

work_of <- function(work) if (inherits(work, "phylopart_work_file")) readRDS(work$path) else work

release_work <- function(work) {
  if (inherits(work, "phylopart_work_file")) unlink(work$path)
  invisible()
}

# Whether the workers of `plan` have run this session's work with
# `packages` loaded. A plan set anew in the same way is taken for the one
# before it.
workers_warm <- function(plan, packages) {
  identical(plan_state$warm, plan) && all(packages %in% plan_state$loaded)
}

# The seconds that starting futures costs before they pay: on workers that
# have run replicates of this session, about the time to send them the
# data and for their futures to start (0.1 s for 8 MB of distances to 4
# workers, each future waiting 40 ms for TCP with R's default sockets, 3 ms
# with no-delay); on a cluster's other
# workers, for them to load `packages` as well, all at once, while the
# session works (0.1 s for phylopart alone on 4 multisession workers here,
# 0.75 s with vegan); on plans that start a process for each future (jobs
# of a scheduler), for it to start and load them (3 s).
future_cost <- function(packages) {
  plan <- future::plan("next")
  warm <- workers_warm(plan, packages)
  loading <- if (warm) 0 else if (!inherits(plan, "cluster")) 2.9 else if (all(packages %in% "phylopart")) 0.1 else 0.75
  getOption("phylopart.future_seconds", 0.1 + loading)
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
