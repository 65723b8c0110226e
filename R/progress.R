# progressr shows progress only where the user asked for it (a global
# handler, or with_progress()), and a long test without it looks hung. So
# once a session, when a test is expected to take more than `seconds` and
# no handler would show its progress, a message says how to see it.
# The time is estimated from replicates run by `replicates(n)` (their
# draws and their indices), made only when the message could be given: as
# many as take a twentieth of a second, since the clock counts milliseconds
# and a replicate can take less (one replicate timed 1 ms foretold 20 s for
# 9 s). The session's random numbers are left as they were.
hint_progress <- function(reps, replicates, seconds = 5) {
  if (isTRUE(hint_state$given) || !isTRUE(getOption("phylopart.progress_hint", interactive())) ||
      !nzchar(system.file(package = "progressr")) || progress_shown()) {
    return(invisible(FALSE))
  }
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) {
    assign(".Random.seed", saved, envir = globalenv())
  } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    rm(".Random.seed", envir = globalenv())
  })
  start <- proc.time()[["elapsed"]]
  runs <- 0
  batch <- 1
  repeat {
    replicates(batch)
    runs <- runs + batch
    elapsed <- proc.time()[["elapsed"]] - start
    if (elapsed >= 0.05 || runs >= reps) break
    batch <- min(2 * batch, reps - runs)
  }
  expected <- elapsed / runs * reps / max(1, workers())
  if (expected <= seconds) return(invisible(FALSE))
  hint_state$given <- TRUE
  message(structure(class = c("phylopart_progress_hint", "message", "condition"), list(
    message = sprintf(paste0(
      "This test may take about %s. To see its progress, call progressr::handlers(global = TRUE) ",
      "once in the session, or run the test inside progressr::with_progress(). ",
      "(Said once a session; options(phylopart.progress_hint = FALSE) keeps it quiet.)\n"),
      format_duration(expected)),
    call = NULL)))
  invisible(TRUE)
}

hint_state <- new.env(parent = emptyenv())

# Whether progressr would show the progress of a call from here: a global
# handler is on, or the call runs inside with_progress(); neither can be
# while progressr is not loaded.
progress_shown <- function() {
  if (!isNamespaceLoaded("progressr")) return(FALSE)
  if (isTRUE(tryCatch(progressr::handlers(global = NA), error = function(e) FALSE))) return(TRUE)
  inside <- function(call) {
    head <- call[[1L]]
    identical(head, quote(with_progress)) || identical(head, quote(progressr::with_progress))
  }
  any(vapply(sys.calls(), inside, logical(1)))
}

format_duration <- function(seconds) {
  if (seconds < 90) return(sprintf("%.0f seconds", seconds))
  if (seconds < 5400) return(sprintf("%.0f minutes", seconds / 60))
  sprintf("%.1f hours", seconds / 3600)
}
