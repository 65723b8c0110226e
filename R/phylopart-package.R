#' @keywords internal
#' @useDynLib phylopart, .registration = TRUE
"_PACKAGE"
