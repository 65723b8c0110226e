# progressr shows progress only where the user asked for it (a global
# handler, or with_progress()), and a long test without it looks hung. So
# once a session, when a test is expected to take more than `seconds` and
# no handler would show its progress, a message says how to see it.
# The time is estimated from one run of `replicate()` (a replicate's work
# on the observed data), made only when the message could be given.
hint_progress <- function(reps, replicate, seconds = 5) {
  if (isTRUE(hint_state$given) || !isTRUE(getOption("phylopart.progress_hint", interactive())) ||
      !nzchar(system.file(package = "progressr")) || progress_shown()) {
    return(invisible(FALSE))
  }
  elapsed <- system.time(replicate())[["elapsed"]]
  expected <- elapsed * reps / max(1, workers())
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
