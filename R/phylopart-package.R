#' @keywords internal
#' @useDynLib phylopart
#' @importFrom Rcpp evalCpp
"_PACKAGE"
