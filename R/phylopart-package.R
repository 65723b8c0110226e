#' @section Conditions:
#' Every error of the package has the classes
#' `c("phylopart_error_<kind>", "phylopart_error", "error", "condition")`
#' and holds the argument it names in `$arg`: kind `"input"` for the
#' community table and the other arguments, `"dist"` for the distances or
#' the tree, `"null"` for the null model and its steps, `"memory"` for a
#' need of memory the machine cannot meet (with `$bytes` and `$available`)
#' and `"dependency"` for a package that is not installed. Warnings and
#' messages have classes of their own, such as `phylopart_species_dropped`
#' (species left out with `missing = "drop"`), `phylopart_undefined`,
#' `phylopart_null_dropped`, `phylopart_names_matched`,
#' `phylopart_threads_capped`, `phylopart_rows_repeated` and
#' `phylopart_columns_ignored` (from [community_matrix()]), so that
#' `tryCatch()` and `withCallingHandlers()` can tell them apart without
#' reading their words. Some hold what they found: an error about values
#' matched to the plots by name holds `$absent` (plots without a value),
#' `$foreign` (names that are no plot) and `$duplicated`; one about negative
#' edge lengths, `$edges` (their rows in the edge matrix); the
#' `phylopart_species_dropped` warning, `$species` and `$individuals` (what
#' they held of the table).
#' @keywords internal
#' @useDynLib phylopart, .registration = TRUE
"_PACKAGE"
