# The package's conditions: every error it raises is classed, named after
# the argument at fault, and says what is wrong in the user's terms.

# The package's errors are classed c("phylopart_error_<kind>",
# "phylopart_error", "error", "condition") and hold the argument they name
# in `arg` (NULL for an error about no argument), so that callers catch
# them by kind, not by their words. The kind follows from the argument
# unless given: "dist" for the distances or the tree, "null" for the null
# model and its steps, "input" for the rest; "memory", "dependency" and
# "worker" (a worker of the future plan lost) are given where they are
# raised, "internal" for a broken contract between the
# R code and a native entry (a fault of the package, not of the data).
# `data` adds fields to the condition. The call is the exported function
# the user called, so that R reports what the user wrote rather than a
# helper deep inside.
abort_arg <- function(arg, ..., kind = arg_kind(arg), data = list()) {
  text <- paste0(...)
  message <- if (is.null(arg)) text else sprintf("`%s` %s", arg, text)
  stop(structure(class = c(paste0("phylopart_error_", kind), "phylopart_error", "error", "condition"),
                 c(list(message = message, call = user_call(), arg = arg), data)))
}

# The outermost call of an exported function of the package on the stack,
# NULL when there is none (a helper called directly, a block on a worker).
user_call <- function() {
  namespace <- topenv(environment(user_call))
  exports <- getNamespaceExports(namespace)
  for (i in seq_len(sys.nframe())) {
    call <- sys.call(i)
    head <- call[[1L]]
    name <- if (is.symbol(head)) {
      as.character(head)
    } else if (is.call(head) && length(head) == 3L && as.character(head[[1L]]) %in% c("::", ":::")) {
      as.character(head[[3L]])
    }
    if (length(name) == 1L && name %in% exports &&
        identical(sys.function(i), get0(name, envir = namespace, inherits = FALSE))) {
      return(call)
    }
  }
  NULL
}

# A native entry's errors as the package's: a failed allocation as a memory
# error, any other as an internal one (the R code checks what users give
# before any native call, so what a native check still finds is the
# package's fault). The native error is kept in `parent`.
native <- function(expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "phylopart_error")) stop(e)
    text <- conditionMessage(e)
    memory <- grepl("cannot allocate|out of memory|bad_alloc", text, ignore.case = TRUE)
    abort_arg(NULL, text, if (memory) ". Free memory, or give a smaller table.",
              kind = if (memory) "memory" else "internal", data = list(parent = e))
  })
}

arg_kind <- function(arg) {
  if (is.null(arg)) return("input")
  if (arg %in% c("dist", "phy", "tree", "trees")) return("dist")
  if (arg %in% c("null", "pool", "chains", "burnin", "thin")) return("null")
  "input"
}

stop_arg <- abort_arg
