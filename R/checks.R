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

# "1 replicate", "2 replicates".
count_of <- function(n, singular, plural = paste0(singular, "s")) {
  sprintf("%s %s", formatC(n, format = "d", big.mark = ","), if (n == 1) singular else plural)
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

# The community table as a plots-by-species double matrix (its plots are
# checked by check_plots() once matched to the distances), species that
# no plot holds left out: they change no index, and a tree or distance
# matrix made for other data need not name them. A sparse table is checked
# on its stored values and made dense only once it has passed.
check_comm <- function(comm, abundance, arg = "comm") {
  if (is.data.frame(comm)) {
    bad <- !vapply(comm, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (any(bad)) {
      stop_arg(arg, "must be numeric; these columns are not: ", format_items(names(comm)[bad]), ". ",
               sprintf("If \"%s\" holds the plot names, community_matrix() makes the plots by species ", names(comm)[bad][1L]),
               "table from a table with one row per plot, or one row per plot and species.")
    }
    if (.row_names_info(comm) <= 0L) {
      stop_arg(arg, "must have plot names as row names; a data frame with the plot names in a column ",
               "becomes a community table with community_matrix().")
    }
    comm <- as.matrix(comm)
  }
  sparse <- inherits(comm, "Matrix")
  if (sparse) {
    comm <- as_sparse_double(comm, arg)
  } else if (!is.matrix(comm) || !(is.numeric(comm) || is.logical(comm))) {
    stop_arg(arg, "must be a numeric matrix or data frame, or a sparse matrix of the Matrix package, ",
             "with plots in rows and species in columns.")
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
  # Zeros pass every check on the values, so a sparse table's stored values
  # and the rows they lie in are all there is to look at.
  if (sparse) {
    values <- comm@x
    plots_with <- function(hit) format_items(unique(plots[comm@i[hit] + 1L]))
  } else {
    storage.mode(comm) <- "double"
    values <- comm
    plots_with <- function(hit) format_items(plots[rowSums(hit) > 0])
  }
  if (anyNA(values)) stop_arg(arg, "has missing (NA or NaN) values in plots ", plots_with(is.na(values)), ".")
  if (any(is.infinite(values))) stop_arg(arg, "has infinite values in plots ", plots_with(is.infinite(values)), ".")
  if (any(values < 0)) stop_arg(arg, "has negative values in plots ", plots_with(values < 0), ".")
  if (abundance == "counts" && !all(values == round(values))) {
    stop_arg(arg, "must hold whole numbers of individuals with abundance = \"counts\"; ",
             "plots with other values: ", plots_with(values != round(values)), ".")
  }
  totals <- if (sparse) Matrix::rowSums(comm) else rowSums(comm)
  huge <- !is.finite(totals)
  if (any(huge)) stop_arg(arg, "has plot totals too large to represent in plots ", format_items(plots[huge]), ".")
  held <- (if (sparse) Matrix::colSums(comm) else colSums(comm)) > 0
  if (!all(held)) comm <- comm[, held, drop = FALSE]
  if (sparse) comm <- as.matrix(comm)
  if (abundance == "presence") comm[] <- as.double(comm > 0)
  comm
}

# A table of any Matrix class, sparse or dense, as a column-compressed
# double matrix, whose stored values and row numbers the checks read.
as_sparse_double <- function(comm, arg) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop_arg(arg, "is a sparse matrix, which needs the Matrix package: install it with install.packages(\"Matrix\").")
  }
  comm <- tryCatch(methods::as(methods::as(methods::as(comm, "CsparseMatrix"), "generalMatrix"), "dMatrix"),
                   error = function(e) stop_arg(arg, "is a sparse matrix that cannot be read as numbers: ",
                                                conditionMessage(e)))
  comm
}

# Every plot holds a species and, for counts, two individuals; checked once
# the species are matched, so that a table with species in rows is told to
# be transposed rather than to have empty plots. `after` tells of species
# left out.
check_plots <- function(comm, abundance, arg, after = "") {
  plots <- rownames(comm)
  totals <- rowSums(comm)
  empty <- totals == 0
  if (any(empty)) stop_arg(arg, "has plots without any species", after, ": ", format_items(plots[empty]), ".")
  if (abundance == "counts") {
    few <- totals < 2
    if (any(few)) {
      stop_arg(arg, "must count at least two individuals in every plot with abundance = \"counts\"", after,
               "; plots with fewer: ", format_items(plots[few]), ".")
    }
  }
}

# Species names as written in tables and trees: surrounding spaces and
# quotes dropped (tree readers keep the quotes of quoted labels), spaces and
# underscores alike.
normalize_species <- function(x) {
  x <- trimws(x)
  x <- sub("^(['\"])(.*)\\1$", "\\2", x)
  gsub("[[:space:]_]+", " ", trimws(x))
}

# For each of `species`, its position in `available`. Exact matches first;
# then names equal once normalized, taken only where the normalized name
# points to one name on each side. Species still unmatched stop the call,
# or with missing = "drop" are NA, with a warning. `plots`, the other names
# of the table, tell a transposed table apart from a mismatched one.
match_species <- function(species, available, arg, missing = "stop", plots = NULL, table_arg = "comm") {
  index <- match(species, available)
  open <- is.na(index)
  if (any(open)) {
    free <- setdiff(seq_along(available), index)
    keys <- normalize_species(available[free])
    wanted <- normalize_species(species[open])
    unique_key <- function(k) !(k %in% k[duplicated(k)])
    found <- match(wanted, keys[unique_key(keys)])
    found[!unique_key(wanted)] <- NA
    near <- which(open)[!is.na(found)]
    index[near] <- free[unique_key(keys)][found[!is.na(found)]]
    if (length(near)) {
      pairs <- sprintf("\"%s\" as \"%s\"", species[near], available[index[near]])
      shown <- paste(utils::head(pairs, 10L), collapse = ", ")
      if (length(pairs) > 10L) shown <- paste0(shown, sprintf(" and %d more", length(pairs) - 10L))
      message(structure(class = c("phylopart_names_matched", "message", "condition"), list(
        message = sprintf("Matched %s of `%s` to `%s` once spaces, quotes and underscores were set aside: %s.\n",
                          count_of(length(near), "species", "species"), table_arg, arg, shown),
        call = NULL)))
    }
  }
  absent <- species[is.na(index)]
  if (!length(absent)) return(index)
  if (!is.null(plots)) {
    rows_found <- sum(normalize_species(plots) %in% normalize_species(available))
    if (rows_found > length(species) - length(absent)) {
      stop_arg(table_arg, "looks transposed: its rows (", format_items(plots, 3L), "), not its columns, ",
               "are species of `", arg, "`. Put plots in rows and species in columns with t(", table_arg, ").")
    }
  }
  lacks <- sprintf("lacks %s of `%s`: %s", count_of(length(absent), "species", "species"), table_arg,
                   format_items(absent, 10L))
  if (length(absent) == length(species)) {
    stop_arg(arg, lacks, ", all of them; its own names are like ", format_items(available, 3L), ".")
  }
  if (missing == "stop") {
    stop_arg(arg, lacks, ". Leave them out with missing = \"drop\".")
  }
  warning(sprintf("`%s` %s; they are left out.", arg, lacks), call. = FALSE)
  index
}

# Species distances: the matrix as given (a tree pruned to the species first)
# and, for each of `species`, its row and column in it (NA for species left
# out under missing = "drop"), checked among those species in one native
# pass without copies. A tree's tips are matched before it is pruned.
check_species_dist <- function(dist, species, engine = "double", threads = NULL, arg = "dist",
                               missing = "stop", plots = NULL, prune = TRUE) {
  tips <- NULL
  if (inherits(dist, "phylo")) {
    check_phylo(dist, arg)
    tips <- dist$tip.label[match_species(species, dist$tip.label, arg, missing, plots)]
    tree <- if (prune) prune_to(dist, tips[!is.na(tips)], arg) else dist
    check_tip_count(length(tree$tip.label), "matrix", arg)
    dist <- tip_distances(tree)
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
  index <- if (is.null(tips)) match_species(species, names, arg, missing, plots) else match(tips, names)
  kept <- index[!is.na(index)]
  species <- species[!is.na(index)]
  if (!is.double(dist)) storage.mode(dist) <- "double"
  if (is.null(threads)) threads <- default_threads()
  found <- .Call("phylopart_check_distances", dist, kept, threads, PACKAGE = "phylopart")
  between <- function() sprintf(" (between \"%s\" and \"%s\")", species[found$row], species[found$column])
  switch(found$problem,
    missing = stop_arg(arg, "has missing (NA or NaN) distances", between(), "."),
    infinite = stop_arg(arg, "has infinite distances", between(), "."),
    negative = stop_arg(arg, "has negative distances", between(), "."),
    diagonal = stop_arg(arg, sprintf("has a non-zero diagonal (\"%s\" at distance %s from itself): ",
                                     species[found$row], format(dist[kept[found$row], kept[found$row]])),
                        "a species is at distance 0 from itself. Is it a similarity matrix?"),
    asymmetric = stop_arg(arg, "must be symmetric", between(), " differ from their mirror image)."))
  if (engine == "double" && !found$keeps_digits) stop_distance_range(arg, found)
  # The routine sums species pairings in single precision.
  if (engine == "mirtana" && found$max_distance > single_max) {
    stop_arg(arg, "has distances above ", format(single_max), "; rescale them.")
  }
  list(dist = dist, index = index, max_distance = found$max_distance)
}

# The double engine scales the distances so that the largest leaves room
# for its sums; a non-zero distance more than about 1e596 times smaller
# would then lose its digits, or turn 0.
stop_distance_range <- function(arg, found) {
  message <- sprintf(paste0(
    "`%s` has distances from %s to %s, too far apart for the double engine: scaled so that the ",
    "largest leave room for their sums, the smallest would lose their digits (it keeps a ratio of ",
    "about 1e596). Rescale the distances, or set the smallest to 0."),
    arg, format(found$min_distance, digits = 3), format(found$max_distance, digits = 3))
  stop(structure(class = c("phylopart_distance_range", "error", "condition"),
                 list(message = message, call = NULL)))
}

# The tree cut down to the tips named in `species`, so that only their
# distances are computed.
prune_to <- function(phy, species, arg) {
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

# The community table and the species distances checked and matched: the
# table without the species the distances lack (when dropped), and for each
# of its species the row of the distances that holds it.
check_comm_dist <- function(comm, dist, abundance, engine = "double", threads = NULL, missing = "stop",
                            prune = TRUE) {
  table <- check_comm(comm, abundance)
  distances <- check_species_dist(dist, colnames(table), engine, threads, missing = missing,
                                  plots = rownames(table), prune = prune)
  index <- distances$index
  if (anyNA(index)) {
    table <- table[, !is.na(index), drop = FALSE]
    index <- index[!is.na(index)]
  }
  check_plots(table, abundance, "comm",
              if (length(index) < length(distances$index)) " once the species missing from `dist` are left out" else "")
  list(comm = table, dist = distances$dist, index = index, max_distance = distances$max_distance)
}

check_bounds <- function(bounds, arg = "bounds") {
  if (is.null(bounds)) return(double(0))
  if (!is.numeric(bounds) || length(bounds) == 0L) stop_arg(arg, "must be NULL or a numeric vector of class bounds.")
  if (!all(is.finite(bounds))) stop_arg(arg, "must be finite (no NA, NaN or Inf).")
  if (length(bounds) > 1L && any(diff(bounds) <= 0)) stop_arg(arg, "must be strictly increasing.")
  as.double(bounds)
}
