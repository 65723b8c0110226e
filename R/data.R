#' Simulated meadow survey: a regional flora and 30 plots along a moisture
#' gradient
#'
#' A phylogeny of 150 species of a (fictitious) regional flora and the counts
#' of individuals of these species in 30 meadow plots that run from dry to
#' wet. The communities were assembled by habitat filtering: every species
#' has a moisture optimum that evolved mostly by Brownian motion along the
#' tree, and a species is common in the plots near its optimum and absent
#' from the others. Close relatives therefore meet in the same plots, and the
#' plots are phylogenetically clustered; the example shows how
#' [partition_diversity()] and [partition_test()] reveal this.
#'
#' @format A list of three elements:
#' \describe{
#'   \item{`tree`}{a rooted, ultrametric phylogeny of class `"phylo"` with
#'     150 tips named like botanical binomials (`"Genus_epithet"`, tips of a
#'     genus forming a clade), root-to-tip length 100 (read as millions of
#'     years).}
#'   \item{`comm`}{an integer matrix of counts of individuals, 30 plots
#'     (rows `"M01"` to `"M30"`, from dry to wet) by the 147 species found
#'     in at least one plot (columns, named as the tips of `tree`). Every
#'     plot holds at least 8 species and 27 individuals.}
#'   \item{`moisture`}{the position of each plot on the moisture gradient,
#'     between 0 (driest) and 1 (wettest), named by plot.}
#' }
#' @source Simulated as described above, by a script that comes with the
#'   package's sources rather than with the installed package.
#' @examples
#' data("meadow", package = "phylopart")
#' dim(meadow$comm)
#' res <- partition_diversity(meadow$comm, meadow$tree, abundance = "counts")
#' res$global
"meadow"
