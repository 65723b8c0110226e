# Input checks shared by the exported functions. Each stops with a message
# that names the argument, in the user's terms, before any native call.

stop_arg <- function(arg, ...) {
  stop(sprintf("`%s` %s", arg, paste0(...)), call. = FALSE)
}

# At most `n` items of `x`, quoted and comma-separated, for error messages.
format_items <- function(x, n = 5L) {
  shown <- paste0('"', utils::head(x, n), '"', collapse = ", ")
  if (length(x) > n) shown <- paste0(shown, sprintf(" and %d more", length(x) - n))
  shown
}

# `x` as one of `choices` (a unique abbreviation will do); the full vector of
# choices, the default, stands for the first.
check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[[1L]])
  hit <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA_integer_
  if (is.na(hit)) {
    stop_arg(arg, "must be one of ", format_items(choices), ", not ", describe_value(x), ".")
  }
  choices[[hit]]
}

# A short description of a value, for error messages.
describe_value <- function(x) {
  if (is.atomic(x) && length(x) == 1L) {
    if (is.character(x)) sprintf("\"%s\"", x) else format(x)
  } else {
    sprintf("%s of length %d", class(x)[1L], length(x))
  }
}

# The largest single-precision number.
single_max <- 3.4028234663852886e38

is_whole <- function(x) {
  is.finite(x) & x == round(x)
}

check_phylo <- function(phy, arg = "phy") {
  if (!inherits(phy, "phylo")) {
    stop_arg(arg, "must be a \"phylo\" object (see ape::read.tree), not ",
             class(phy)[1L], ".")
  }
  edge <- phy$edge
  n_tips <- length(phy$tip.label)
  n_nodes <- phy$Nnode
  if (!is.character(phy$tip.label) || n_tips < 1L) {
    stop_arg(arg, "must have a character vector of tip labels.")
  }
  if (anyNA(phy$tip.label)) stop_arg(arg, "has missing tip labels.")
  dup <- unique(phy$tip.label[duplicated(phy$tip.label)])
  if (length(dup)) stop_arg(arg, "has duplicated tip labels: ", format_items(dup), ".")
  if (!is.numeric(n_nodes) || length(n_nodes) != 1L || !is_whole(n_nodes) || n_nodes < 1) {
    stop_arg(arg, "must have a positive whole number of internal nodes (`Nnode`).")
  }
  n_all <- n_tips + n_nodes
  if (!is.matrix(edge) || !is.numeric(edge) || ncol(edge) != 2L) {
    stop_arg(arg, "has a malformed edge matrix: it must be a numeric matrix with two columns.")
  }
  if (nrow(edge) != n_all - 1L) {
    stop_arg(arg, sprintf("has a malformed edge matrix: %d rows for %d nodes (expected %d).",
                          nrow(edge), as.integer(n_all), as.integer(n_all - 1L)))
  }
  if (anyNA(edge) || !all(is_whole(edge)) || any(edge < 1 | edge > n_all)) {
    stop_arg(arg, sprintf("has a malformed edge matrix: node numbers must be whole numbers in 1..%d.",
                          as.integer(n_all)))
  }
  check_edge_topology(edge, n_tips, n_all, arg)
  if (is.null(phy$edge.length)) stop_arg(arg, "has no edge lengths.")
  len <- phy$edge.length
  if (!is.numeric(len) || length(len) != nrow(edge)) {
    stop_arg(arg, sprintf("must have one numeric edge length per edge (%d), not %d.",
                          nrow(edge), length(len)))
  }
  if (anyNA(len)) stop_arg(arg, "has NA edge lengths.")
  if (!all(is.finite(len))) stop_arg(arg, "has infinite edge lengths.")
  invisible(phy)
}

# The distances of `n_tips` tips as R can hold them: a matrix of at most
# 2^31 - 1 entries, the most that every R function takes, or for "dist" a
# long vector of at most 2^52 entries below the diagonal.
check_tip_count <- function(n_tips, as, arg = "phy") {
  gb <- function(entries) sprintf("%.1f GB", 8 * entries / 1e9)
  below <- n_tips * (n_tips - 1) / 2
  if (as == "matrix" && n_tips > 46340) {
    stop_arg(arg, sprintf("has %.0f tips: the distance matrix would need %s; ", n_tips, gb(n_tips^2)),
             "at most 46340 tips are supported (as = \"dist\" holds half: ", gb(below), ").")
  }
  if (as == "dist" && below > 2^52) {
    stop_arg(arg, sprintf("has %.0f tips: the distances would need %s; ", n_tips, gb(below)),
             "at most 94906266 tips are supported.")
  }
  invisible(n_tips)
}

# A rooted tree: the root is node n_tips + 1, every other node has exactly
# one parent, tips have no children, and every node leads up to the root.
check_edge_topology <- function(edge, n_tips, n_all, arg) {
  anc <- as.integer(edge[, 1L])
  des <- as.integer(edge[, 2L])
  root <- n_tips + 1L
  malformed <- function(what) stop_arg(arg, "has a malformed edge matrix: ", what, ".")
  if (any(anc <= n_tips)) malformed("a tip is the ancestor of an edge")
  if (any(des == root)) malformed(sprintf("the root (node %d) is the descendant of an edge", root))
  if (anyDuplicated(des)) malformed(sprintf("node %d has more than one parent", des[anyDuplicated(des)]))
  childless <- setdiff(seq.int(root, n_all), anc)
  if (length(childless)) malformed(sprintf("internal node %d has no descendants", childless[1L]))
  parent <- seq_len(n_all)
  parent[des] <- anc
  # Pointer jumping: after k rounds every node points 2^k steps up, so a
  # node that does not reach the root in log2(n) rounds lies on a cycle.
  for (i in seq_len(ceiling(log2(n_all)) + 1L)) parent <- parent[parent]
  if (any(parent != root)) malformed("its edges contain a cycle or a node not connected to the root")
}

# The community table as a plots-by-species double matrix.
check_comm <- function(comm, abundance, arg = "comm") {
  if (is.data.frame(comm)) {
    bad <- !vapply(comm, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (any(bad)) stop_arg(arg, "must be numeric; these columns are not: ", format_items(names(comm)[bad]), ".")
    comm <- as.matrix(comm)
  }
  if (!is.matrix(comm) || !(is.numeric(comm) || is.logical(comm))) {
    stop_arg(arg, "must be a numeric matrix or data frame with plots in rows and species in columns.")
  }
  if (nrow(comm) < 2L) stop_arg(arg, sprintf("must have at least two plots (rows), not %d.", nrow(comm)))
  if (ncol(comm) < 1L) stop_arg(arg, "must have at least one species (column).")
  plots <- rownames(comm)
  species <- colnames(comm)
  if (is.null(plots) || anyNA(plots) || any(plots == "")) stop_arg(arg, "must have plot names as row names.")
  if (is.null(species) || anyNA(species) || any(species == "")) {
    stop_arg(arg, "must have species names as column names.")
  }
  if (anyDuplicated(plots)) stop_arg(arg, "has duplicated plot names: ", format_items(unique(plots[duplicated(plots)])), ".")
  if (anyDuplicated(species)) {
    stop_arg(arg, "has duplicated species names: ", format_items(unique(species[duplicated(species)])), ".")
  }
  storage.mode(comm) <- "double"
  if (anyNA(comm)) stop_arg(arg, "has missing (NA or NaN) values in plots ", format_items(plots[rowSums(is.na(comm)) > 0]), ".")
  if (any(is.infinite(comm))) stop_arg(arg, "has infinite values in plots ", format_items(plots[rowSums(is.infinite(comm)) > 0]), ".")
  if (any(comm < 0)) stop_arg(arg, "has negative values in plots ", format_items(plots[rowSums(comm < 0) > 0]), ".")
  if (abundance == "counts" && !all(comm == round(comm))) {
    stop_arg(arg, "must hold whole numbers of individuals with abundance = \"counts\"; ",
             "plots with other values: ", format_items(plots[rowSums(comm != round(comm)) > 0]), ".")
  }
  huge <- !is.finite(rowSums(comm))
  if (any(huge)) stop_arg(arg, "has plot totals too large to represent in plots ", format_items(plots[huge]), ".")
  empty <- rowSums(comm > 0) == 0
  if (any(empty)) stop_arg(arg, "has plots without any species: ", format_items(plots[empty]), ".")
  if (abundance == "counts") {
    few <- rowSums(comm) < 2
    if (any(few)) {
      stop_arg(arg, "must count at least two individuals in every plot with abundance = \"counts\"; ",
               "plots with fewer: ", format_items(plots[few]), ".")
    }
  }
  if (abundance == "presence") comm[] <- as.double(comm > 0)
  comm
}

# Species distances: the matrix as given (a tree pruned to `species` first)
# and, for each of `species`, its row and column in it, checked among those
# species in one native pass without copies.
check_species_dist <- function(dist, species, engine = "double", arg = "dist") {
  if (inherits(dist, "phylo")) {
    check_phylo(dist, arg)
    dist <- tip_distances(prune_to(dist, species, arg))
  } else if (inherits(dist, "dist")) {
    if (is.null(attr(dist, "Labels"))) stop_arg(arg, "must have species names (the labels of the dist object).")
    dist <- as.matrix(dist)
  } else if (is.data.frame(dist)) {
    dist <- as.matrix(dist)
  }
  if (!is.matrix(dist) || !is.numeric(dist)) {
    stop_arg(arg, "must be a numeric matrix, a dist object or a \"phylo\" tree, not ", class(dist)[1L], ".")
  }
  if (nrow(dist) != ncol(dist)) stop_arg(arg, sprintf("must be square, not %d x %d.", nrow(dist), ncol(dist)))
  names <- rownames(dist)
  if (is.null(names)) names <- colnames(dist)
  if (is.null(names) || anyNA(names)) stop_arg(arg, "must have species names as row and column names.")
  if (!is.null(colnames(dist)) && !identical(colnames(dist), names)) {
    stop_arg(arg, "must have the same species names, in the same order, on rows and columns.")
  }
  if (anyDuplicated(names)) stop_arg(arg, "has duplicated species names: ", format_items(unique(names[duplicated(names)])), ".")
  missing <- setdiff(species, names)
  if (length(missing)) {
    stop_arg(arg, sprintf("lacks %d species of `comm`: ", length(missing)), format_items(missing, 10L), ".")
  }
  index <- match(species, names)
  if (!is.double(dist)) storage.mode(dist) <- "double"
  found <- .Call("phylopart_check_distances", dist, index, PACKAGE = "phylopart")
  between <- function() sprintf(" (between \"%s\" and \"%s\")", species[found$row], species[found$column])
  switch(found$problem,
    missing = stop_arg(arg, "has missing (NA or NaN) distances", between(), "."),
    infinite = stop_arg(arg, "has infinite distances", between(), "."),
    negative = stop_arg(arg, "has negative distances", between(), "."),
    diagonal = stop_arg(arg, sprintf("has a non-zero diagonal (\"%s\" at distance %s from itself): ",
                                     species[found$row], format(dist[index[found$row], index[found$row]])),
                        "a species is at distance 0 from itself. Is it a similarity matrix?"),
    asymmetric = stop_arg(arg, "must be symmetric", between(), " differ from their mirror image)."))
  # The routine sums species pairings in single precision.
  if (engine == "mirtana" && found$max_distance > single_max) {
    stop_arg(arg, "has distances above ", format(single_max), "; rescale them.")
  }
  list(dist = dist, index = index, max_distance = found$max_distance)
}

# The tree cut down to the tips named in `species`, so that only their
# distances are computed; all of them must be tips of the tree.
prune_to <- function(phy, species, arg) {
  missing <- setdiff(species, phy$tip.label)
  if (length(missing)) {
    stop_arg(arg, sprintf("lacks %d species of `comm`: ", length(missing)), format_items(missing, 10L), ".")
  }
  if (length(species) >= length(phy$tip.label) || length(species) < 2L) return(phy)
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop_arg(arg, "holds more tips than `comm` has species; pruning it needs the ape package: ",
             "install it with install.packages(\"ape\").")
  }
  ape::keep.tip(phy, species)
}

check_threads <- function(threads, arg = "threads") {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || !is_whole(threads) || threads < 1 ||
      threads > 1024) {
    stop_arg(arg, "must be NULL or a positive whole number of threads, not ", describe_value(threads), ".")
  }
  as.integer(threads)
}

check_bounds <- function(bounds, arg = "bounds") {
  if (is.null(bounds)) return(double(0))
  if (!is.numeric(bounds) || length(bounds) == 0L) stop_arg(arg, "must be NULL or a numeric vector of class bounds.")
  if (!all(is.finite(bounds))) stop_arg(arg, "must be finite (no NA, NaN or Inf).")
  if (length(bounds) > 1L && any(diff(bounds) <= 0)) stop_arg(arg, "must be strictly increasing.")
  as.double(bounds)
}
