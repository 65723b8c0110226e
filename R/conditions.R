# The package's conditions: every error it raises is classed, named after
# the argument at fault, and says what is wrong in the user's terms.

# The package's errors are classed c("phylopart_error_<kind>",
# "phylopart_error", "error", "condition") and hold the argument they name
# in `arg` (NULL for an error about no argument), so that callers catch
# them by kind, not by their words. The kind follows from the argument
# unless given: "dist" for the distances or the tree, "null" for the null
# model and its steps, "input" for the rest; "memory" and "dependency" are
# given where they are raised. `data` adds fields to the condition.
abort_arg <- function(arg, ..., kind = arg_kind(arg), data = list()) {
  text <- paste0(...)
  message <- if (is.null(arg)) text else sprintf("`%s` %s", arg, text)
  stop(structure(class = c(paste0("phylopart_error_", kind), "phylopart_error", "error", "condition"),
                 c(list(message = message, call = NULL, arg = arg), data)))
}

arg_kind <- function(arg) {
  if (is.null(arg)) return("input")
  if (arg %in% c("dist", "phy", "tree", "trees")) return("dist")
  if (arg %in% c("null", "pool", "chains", "burnin", "thin")) return("null")
  "input"
}

stop_arg <- abort_arg
