# Input checks shared by the exported functions. Each stops with a message
# that names the argument, in the user's terms, before any native call.

# At most `n` items of `x`, quoted (unless `quote` is FALSE) and
# comma-separated, for error messages.
format_items <- function(x, n = 5L, quote = TRUE) {
  mark <- if (quote) '"' else ""
  shown <- paste0(mark, utils::head(x, n), mark, collapse = ", ")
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
  if (is.null(phy$edge.length)) {
    stop_arg(arg, "has no edge lengths, and distances between species are sums of them. ",
             "Give a tree with branch lengths; ape::compute.brlen() gives lengths to one without, ",
             "if such lengths suit the question.")
  }
  len <- phy$edge.length
  if (!is.numeric(len) || length(len) != nrow(edge)) {
    stop_arg(arg, sprintf("must have one numeric edge length per edge (%d), not %d.",
                          nrow(edge), length(len)))
  }
  if (anyNA(len)) stop_arg(arg, "has NA edge lengths.")
  if (!all(is.finite(len))) stop_arg(arg, "has infinite edge lengths.")
  invisible(phy)
}

# Distances between species are sums of edge lengths, which a negative
# length makes no distances; the usual source is an hclust tree with
# inversions, whose fix is a linkage without them. ape::as.phylo() forms an
# hclust tree's lengths as differences of merge heights, and ties of
# "average" linkage come out a few ulps apart: lengths negative by at most
# rounding_ulps ulps of the tree's height are such noise and are taken as 0,
# on both routes alike.
rounding_ulps <- 16

check_edge_signs <- function(phy, arg) {
  negative <- which(phy$edge.length < 0)
  if (!length(negative)) return(invisible(phy))
  require_ape(arg, "")
  height <- max(abs(ape::node.depth.edgelength(phy)))
  noise <- negative[phy$edge.length[negative] >= -rounding_ulps * .Machine$double.eps * height]
  phy$edge.length[noise] <- 0
  negative <- setdiff(negative, noise)
  if (!length(negative)) return(invisible(phy))
  n_tips <- length(phy$tip.label)
  below <- phy$edge[negative, 2L]
  where <- ifelse(below <= n_tips, sprintf("above tip \"%s\"", phy$tip.label[pmin(below, n_tips)]),
                  sprintf("above node %d", below))
  edges <- sprintf("%d (%s, %s)", negative, where, format(phy$edge.length[negative], digits = 3))
  abort_arg(arg, sprintf("has negative edge lengths, and distances between species are sums of them: %s %s. ",
                         if (length(negative) == 1L) "edge" else "edges", format_items(edges, 3L, quote = FALSE)),
            "Trees from stats::hclust() with centroid or median linkage have them wherever a merge lies below the ",
            "merge before it (an inversion): cluster with a linkage whose heights never decrease (\"average\", ",
            "\"complete\", \"single\" or \"ward.D2\"), or, where lengths of 0 suit the question, set them so ",
            "(for a \"phylo\" tree, tree$edge.length <- pmax(tree$edge.length, 0)).",
            data = list(edges = negative))
}

# Sums of edge lengths that overflow are no distances. The sum of all
# lengths bounds every path, so only where it overflows is the longest path
# between two tips found, summed from each tip up as the distances are
# (lengths are not negative here).
check_path_sums <- function(phy, arg) {
  if (is.finite(sum(phy$edge.length))) return(invisible(phy))
  require_ape(arg, "")
  tree <- ape::reorder.phylo(phy, "postorder")
  anc <- tree$edge[, 1L]
  des <- tree$edge[, 2L]
  len <- tree$edge.length
  up <- numeric(length(tree$tip.label) + tree$Nnode)
  seen <- logical(length(up))
  longest <- 0
  for (e in seq_along(len)) {
    a <- anc[e]
    reach <- up[des[e]] + len[e]
    if (seen[a]) longest <- max(longest, up[a] + reach)
    up[a] <- max(up[a], reach)
    seen[a] <- TRUE
  }
  if (is.finite(longest)) return(invisible(phy))
  stop_path_overflow(arg)
}

stop_path_overflow <- function(arg) {
  stop_arg(arg, "has edge lengths whose sums overflow: the path between some tips is longer than the largest ",
           "number a double holds (", format(.Machine$double.xmax, digits = 3), "). Rescale the lengths ",
           "(divide them by a power of ten).")
}

# A tree in any of the forms users hold it, as ape's "phylo" (or
# "multiPhylo" for a file of several trees): a Newick string, the path of a
# Newick or Nexus file, an hclust or dendrogram (its merge heights become
# the distances), an ade4 "phylog", the maps of phytools ("contMap",
# "densityMap") through the tree they hold. phytools' "simmap" and
# "multiSimmap" are already "phylo" and "multiPhylo". Other values are
# returned as they are, for the checks of matrices and dist objects.
as_tree_input <- function(x, arg) {
  if (is.character(x)) return(read_tree_text(x, arg))
  if (inherits(x, c("contMap", "densityMap")) && inherits(x$tree, "phylo")) return(x$tree)
  if (inherits(x, "backbonePhylo")) {
    stop_arg(arg, "is a phytools \"backbonePhylo\" object, a tree of subtrees drawn as triangles: ",
             "make it a \"phylo\" tree with phytools::backbone.toPhylo().")
  }
  if (inherits(x, "evonet")) {
    stop_arg(arg, "is a phylogenetic network (\"evonet\"), whose distances are not those of one tree: ",
             "give one of its trees, such as ape::as.phylo(", arg, ") without its reticulations.")
  }
  if (inherits(x, "dendrogram")) x <- stats::as.hclust(x)
  if (inherits(x, "hclust")) {
    if (is.null(x$labels)) {
      stop_arg(arg, "is an hclust tree without labels: it must name the species it clusters ",
               "(cluster a dist object or matrix with species names).")
    }
    return(convert_tree(x, arg, "an hclust tree"))
  }
  if (inherits(x, "phylog")) return(convert_tree(x, arg, "an ade4 \"phylog\" tree"))
  x
}

convert_tree <- function(x, arg, what) {
  require_ape(arg, paste0("is ", what, ", which"))
  tryCatch(ape::as.phylo(x), error = function(e) {
    stop_arg(arg, "is ", what, " that ape::as.phylo() cannot convert: ", conditionMessage(e))
  })
}

require_ape <- function(arg, subject) {
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop_arg(arg, subject, if (nzchar(subject)) " ", "is read with the ape package: ",
             "install it with install.packages(\"ape\").")
  }
}

# A Newick string, or the path of a Newick or Nexus file (a Nexus file
# starts with "#NEXUS"). A string that names a regular file is a path,
# whatever its characters; one that names anything else (a directory, a
# FIFO, a device) is refused unless it reads as a Newick tree, since
# reading it could wait forever or never end. Files are read up to
# `tree_file_limit` bytes.
read_tree_text <- function(x, arg) {
  example <- "a Newick tree (text such as \"((a:1,b:1):0.5,c:1.5);\") or the path of a Newick or Nexus file"
  if (length(x) != 1L || is.na(x)) {
    stop_arg(arg, "is a character vector of length ", length(x), ": it must be one string, ", example, ".")
  }
  text <- trimws(x)
  path <- path.expand(x)
  file <- .Call(phylopart_file_kind, path)
  if (file$kind == "none" && text != x) {
    path <- path.expand(text)
    file <- .Call(phylopart_file_kind, path)
  }
  is_file <- file$kind == "regular"
  is_newick <- grepl("^(\\[[^]]*\\])?[[:space:]]*\\(.*;$", text)
  if (!is_file && file$kind != "none" && !is_newick) {
    stop_arg(arg, "names \"", path, "\", ", if (file$kind == "directory") "a directory" else paste("a", file$kind),
             ", not a regular file: a tree is read from a regular file only.")
  }
  if (is_file && !(file$size >= 0 && file$size <= tree_file_limit)) {
    stop_arg(arg, "names \"", path, "\", a file of ",
             if (file$size >= 0) paste(format(file$size, big.mark = ",", scientific = FALSE), "bytes") else "unknown size",
             ": tree files are read up to ", tree_file_limit / 2^20, " MB (",
             format(tree_file_limit, big.mark = ",", scientific = FALSE), " bytes). Read a larger one with ",
             "ape::read.tree() or ape::read.nexus() and give the tree.")
  }
  # A Newick tree may open with a comment, such as the [&R] of rooted trees.
  if (!is_file && !is_newick) {
    shown <- if (nchar(text) > 60L) paste0(substr(text, 1L, 57L), "...") else text
    stop_arg(arg, "must be a numeric matrix, a dist object or a \"phylo\" tree, not character: \"", shown,
             "\" is not ", sub(") or", ") nor", example, fixed = TRUE),
             if (grepl("[/\\\\]|\\.[[:alpha:]]+$", text)) paste0(" (no such file in ", getwd(), ")"), ".")
  }
  require_ape(arg, if (is_file) "names a tree file, which" else "is a Newick string, which")
  nexus <- is_file && is_nexus_file(path, file$size)
  what <- if (!is_file) "the Newick string" else sprintf("\"%s\" as a %s file", path, if (nexus) "Nexus" else "Newick")
  tree <- tryCatch(
    if (!is_file) ape::read.tree(text = text) else if (nexus) ape::read.nexus(path) else ape::read.tree(path),
    error = function(e) stop_arg(arg, "could not be read: ", what, " gave the error \"", conditionMessage(e), "\"."),
    warning = function(w) stop_arg(arg, "could not be read: ", what, " gave the warning \"", conditionMessage(w), "\"."))
  if (!inherits(tree, c("phylo", "multiPhylo")) || !length(tree)) {
    stop_arg(arg, "could not be read: ", what, " holds no tree.")
  }
  tree
}

# The largest tree file read, in bytes: some ten times the Newick text of a
# tree of a million tips, and well within what ape parses in memory.
tree_file_limit <- 2^28

# Whether the regular file at `path` opens with "#NEXUS" (any case, after
# blanks), from its first bytes alone: a file of one long line is not read
# whole to find out.
is_nexus_file <- function(path, size) {
  head <- readBin(path, "raw", n = min(size, 4096))
  grepl("^[[:space:]]*#nexus", tolower(rawToChar(head[head != as.raw(0L)])), useBytes = TRUE)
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

# The community table as a plots-by-species table of doubles, species that
# no plot holds left out: they change no index, and a tree or distance
# matrix made for other data need not name them. With absent = "keep" they
# stay, as the pool of a null model that can fill them. A dense table stays
# a double matrix; a sparse one stays column-compressed (a "dgCMatrix" of
# the Matrix package), which the engine reads as it is, so that a table of
# a million plots never takes the memory of its zeros. The plots are
# checked by check_plots() once matched to the distances; `with_totals`
# gives list(comm, totals, n_values), the plot totals of the pass, which
# spare check_plots() another pass over a dense table, and the number of
# values other than 0, which the engine lists.
check_comm <- function(comm, abundance, arg = "comm", absent = "drop", threads = NULL, with_totals = FALSE) {
  comm <- as_community_table(comm, arg)
  if (is.data.frame(comm)) {
    bad <- !vapply(comm, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (any(bad)) {
      stop_arg(arg, "must be numeric; these columns are not: ", format_items(names(comm)[bad]), ". ",
               sprintf("If \"%s\" holds the plot names, community_matrix() makes the plots by species ", names(comm)[bad][1L]),
               "table from a table with one row per plot, or one row per plot and species.")
    }
    if (.row_names_info(comm) <= 0L) stop_arg(arg, "must have plot names as row names; ", plot_names_hint(comm, arg))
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
  if (is.null(plots)) stop_arg(arg, "must have plot names as row names; ", plot_names_hint(comm, arg))
  if (anyNA(plots) || any(plots == "")) {
    stop_arg(arg, "must have plot names as row names; rows ", row_numbers(is.na(plots) | plots == ""),
             " have none.")
  }
  if (is.null(species) || anyNA(species) || any(species == "")) {
    stop_arg(arg, "must have species names as column names.")
  }
  if (anyDuplicated(plots)) stop_arg(arg, "has duplicated plot names: ", format_items(unique(plots[duplicated(plots)])), ".")
  if (anyDuplicated(species)) {
    stop_arg(arg, "has duplicated species names: ", format_items(unique(species[duplicated(species)])), ".")
  }
  # Even to the type it has, the replacement leaves the table to be
  # copied by the next function that reads it.
  if (!sparse && !is.double(comm)) storage.mode(comm) <- "double"
  found <- table_checks(comm, abundance, if (is.null(threads)) default_threads() else threads)
  faults <- as.integer(found$faults)
  has <- function(bit) bitwAnd(faults, bit) > 0L
  at_fault <- function(bit) format_items(plots[has(bit)])
  if (any(has(1L))) stop_arg(arg, "has missing (NA or NaN) values in plots ", at_fault(1L), ".")
  if (any(has(2L))) stop_arg(arg, "has infinite values in plots ", at_fault(2L), ".")
  if (any(has(4L))) stop_arg(arg, "has negative values in plots ", at_fault(4L), ".")
  if (any(has(8L))) {
    stop_arg(arg, "must hold whole numbers of individuals with abundance = \"counts\"; ",
             "plots with other values: ", at_fault(8L), ".")
  }
  huge <- !is.finite(found$totals)
  if (any(huge)) stop_arg(arg, "has plot totals too large to represent in plots ", format_items(plots[huge]), ".")
  # Stored zeros are no values: the null models that move values would
  # move them.
  if (sparse && sum(found$richness) < length(comm@x)) comm <- Matrix::drop0(comm)
  if (absent == "drop" && !all(found$held)) comm <- comm[, found$held, drop = FALSE]
  # Under "presence" the values stay as they are: the engine weighs every
  # value other than 0 as one presence, and what reads the values
  # themselves takes their signs (dense_table()), so that no copy of the
  # table is made for them here.
  if (with_totals) list(comm = comm, totals = found$totals, n_values = sum(found$richness)) else comm
}

# The faults of the values of a table, plot by plot (bits: 1 missing, 2
# infinite, 4 negative, 8 fractional under "counts"), its plot totals and
# richness, the species it holds and whether its values are all 0 or 1, in
# one native pass that makes no temporary of the table's size.
table_checks <- function(comm, abundance, threads = default_threads()) {
  .Call(phylopart_check_table, engine_table(comm), abundance == "counts", as.integer(threads))
}

# Whether a checked table is column-compressed.
is_sparse_table <- function(comm) inherits(comm, "dgCMatrix")

# A checked table as the engine reads it: a double matrix as it is, a
# column-compressed one as the list of its slots (0-based offsets and plots,
# values, dimensions), which shares them and copies nothing.
engine_table <- function(comm) {
  if (!is_sparse_table(comm)) return(comm)
  list(p = comm@p, i = comm@i, x = comm@x, dim = comm@Dim)
}

# The plot totals of a checked table.
table_totals <- function(comm) if (is_sparse_table(comm)) Matrix::rowSums(comm) else rowSums(comm)

# The species totals of a checked table as the engine weighs its values:
# under "presence", the plots that hold each species.
species_totals <- function(comm, abundance = "abundance") {
  comm <- weighed_values(comm, abundance)
  if (is_sparse_table(comm)) Matrix::colSums(comm) else colSums(comm)
}

# A checked table whose values are what the engine weighs: under
# "presence", presences (0 or 1), copied only when they are not.
weighed_values <- function(comm, abundance) {
  if (abundance != "presence" || table_checks(comm, "presence")$presences) return(comm)
  if (is_sparse_table(comm)) comm@x <- sign(comm@x) else comm <- sign(comm)
  comm
}

# A checked table as a dense double matrix, for what reads only those (the
# null models of vegan, the routine "mirtana"): its memory is counted first,
# and said when a sparse table is expanded. `arg` and `ways_out` name what
# the user can change; `copies` counts the tables of its size held at once.
# With `presence`, the values become presences (0 or 1), copied only when
# they are not.
dense_table <- function(comm, arg, what, ways_out = NULL, copies = 1, presence = FALSE) {
  if (presence) comm <- weighed_values(comm, "presence")
  if (!is_sparse_table(comm)) return(comm)
  bytes <- 8 * copies * as.double(nrow(comm)) * ncol(comm)
  check_memory(bytes, arg, what, ways_out)
  message(structure(class = c("phylopart_dense_table", "message", "condition"), list(
    message = sprintf("The sparse table of %s by %s becomes dense for %s: %s.\n", count_of(nrow(comm), "plot"),
                      count_of(ncol(comm), "species", "species"), what, format_bytes(bytes)),
    call = NULL, bytes = bytes)))
  as.matrix(comm)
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
check_plots <- function(comm, abundance, arg, after = "", totals = table_totals(comm)) {
  plots <- rownames(comm)
  empty <- totals == 0
  if (any(empty)) {
    stop_arg(arg, "has plots without any species", after, ": ", format_items(plots[empty]), ". ",
             "Leave them out first, as with `", arg, "[rowSums(", arg, ") > 0, ]`",
             if (nzchar(after)) " taken over the species kept", ".")
  }
  if (abundance == "counts") {
    few <- totals < 2
    if (any(few)) {
      stop_arg(arg, "must count at least two individuals in every plot with abundance = \"counts\"", after,
               "; plots with fewer: ", format_items(plots[few]), ".")
    }
  }
}

# For each plot, the position of its value among values named `keys`.
# Names mean names: a value named for no plot of `comm`, a plot without a
# value and a name given twice stop the call, listing them, since taking
# the values in row order instead would pair plots with other plots'
# values in silence. `what` says what the values are, `unname` how to take
# them in row order instead.
match_plot_names <- function(keys, plots, arg, what, unname) {
  keys <- as.character(keys)
  keys[is.na(keys)] <- ""
  twice <- unique(keys[duplicated(keys)])
  foreign <- unique(keys[!keys %in% plots])
  absent <- plots[!plots %in% keys]
  if (!length(twice) && !length(foreign) && !length(absent)) return(match(plots, keys))
  faults <- c(if (length(absent)) paste0("lacks plots of `comm`: ", format_items(absent)),
              if (length(foreign)) paste0("names plots that `comm` does not have: ", format_items(foreign)),
              if (length(twice)) paste0("names plots more than once: ", format_items(twice)))
  abort_arg(arg, paste(faults, collapse = "; "), ". ", what, " are matched to the plots (the row names of `comm`) ",
            "by name; to take them in the order of the rows of `comm`, drop the names (", unname, ").",
            data = list(absent = absent, foreign = foreign, duplicated = twice))
}

# Species names as written in tables and trees: surrounding spaces and
# quotes dropped (tree readers keep the quotes of quoted labels), spaces,
# underscores and dots alike (read.csv() and make.names() turn the spaces
# of column names into dots, and vegan's BCI names its species so).
normalize_species <- function(x) {
  x <- trimws(x)
  x <- sub("^(['\"])(.*)\\1$", "\\2", x)
  trimws(gsub("[[:space:]_.]+", " ", trimws(x)))
}

# The names matched once normalized, said once a session for the same
# names: a table used with one tree in every call of an analysis would
# repeat them at each. The key is the pairs themselves.
note_matched_names <- function(species, available, table_arg, arg) {
  pairs <- sprintf("\"%s\" as \"%s\"", species, available)
  text <- sprintf("Matched %s of `%s` to `%s` once spaces, quotes, dots and underscores were set aside: %s.",
                  count_of(length(pairs), "species", "species"), table_arg, arg, format_items(pairs, 3L, quote = FALSE))
  if (!isFALSE(getOption("phylopart.warn_once"))) {
    key <- paste(c(table_arg, arg, pairs), collapse = "\r")
    if (!is.null(matched_names_said[[key]])) return(invisible())
    assign(key, TRUE, envir = matched_names_said)
    text <- paste(text, "(Said once a session for these names.)")
  }
  message(structure(class = c("phylopart_names_matched", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL)))
}

matched_names_said <- new.env(parent = emptyenv())

# For each of `species`, its position in `available`. Exact matches first;
# then names equal once normalized (normalize_species()). Two species of
# the table that are one name once normalized, and a species that fits two
# names of `available`, stop the call naming both: neither dropping nor
# guessing is what the user meant. Species still unmatched stop the call
# (saying which match only up to case), or with missing = "drop" are NA,
# with a warning that counts what they held of the table (`totals`, each
# species' column sum, as `abundance` reads the table). `plots`, the other
# names of the table, tell a transposed table apart from a mismatched one.
match_species <- function(species, available, arg, missing = "stop", plots = NULL, table_arg = "comm",
                          totals = NULL, abundance = "abundance") {
  index <- match(species, available)
  open <- is.na(index)
  if (!any(open)) return(index)
  wanted <- normalize_species(species)
  twice <- wanted %in% wanted[duplicated(wanted)] & wanted %in% wanted[open]
  if (any(twice)) {
    clashes <- vapply(split(species[twice], wanted[twice]), function(names) format_items(names, 3L), character(1))
    abort_arg(table_arg, "has columns that are one name once spaces, underscores and dots are taken alike ",
              "and surrounding blanks dropped: ", paste(utils::head(clashes, 3L), collapse = "; "),
              if (length(clashes) > 3L) sprintf(" and %d more", length(clashes) - 3L),
              ". Add each set up into one column, or rename one of them if they are different species.",
              data = list(species = unname(split(species[twice], wanted[twice]))))
  }
  free <- setdiff(seq_along(available), index)
  keys <- normalize_species(available[free])
  found <- match(wanted[open], keys)
  ambiguous <- !is.na(found) & wanted[open] %in% keys[duplicated(keys)]
  if (any(ambiguous)) {
    first <- which(open)[ambiguous][1L]
    abort_arg(arg, "has names that are one name once spaces, underscores and dots are taken alike: ",
              format_items(available[free][keys == wanted[first]], 3L), ", each of which could be \"",
              species[first], "\" of `", table_arg, "`. Rename them so that each species has one name.")
  }
  near <- which(open)[!is.na(found)]
  index[near] <- free[found[!is.na(found)]]
  if (length(near)) note_matched_names(species[near], available[index[near]], table_arg, arg)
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
  # Names are matched with their case: "abies alba" is not "Abies alba".
  left <- setdiff(seq_along(available), index)
  cased <- match(tolower(normalize_species(absent)), tolower(normalize_species(available[left])))
  case_note <- if (any(!is.na(cased))) {
    k <- which(!is.na(cased))[1L]
    sprintf(" %s of `%s` only up to case, %s\"%s\" of `%s` and \"%s\": names are matched with their case, so write them alike.",
            if (sum(!is.na(cased)) == 1L) "It matches a name" else sprintf("%d of them match names", sum(!is.na(cased))), arg,
            if (sum(!is.na(cased)) == 1L) "" else "such as ", absent[k], table_arg, available[left][cased[k]])
  } else ""
  if (length(absent) == length(species)) {
    stop_arg(arg, lacks, ", all of them; its own names are like ", format_items(available, 3L), ".", case_note)
  }
  if (missing == "stop") {
    stop_arg(arg, lacks, ".", case_note, if (any(is.na(cased))) " Leave them out with missing = \"drop\".")
  }
  if (missing == "drop_quietly") return(index)
  held <- if (!is.null(totals)) dropped_share(totals[is.na(index)], sum(totals), abundance) else ""
  warning(structure(class = c("phylopart_species_dropped", "warning", "condition"), list(
    message = sprintf("`%s` %s; they are left out%s.%s", arg, lacks, held, case_note), call = NULL, species = absent,
    individuals = if (!is.null(totals)) sum(totals[is.na(index)]))))
  index
}

# What the species left out held of the table: ", with 12 of its 340
# individuals (3.5 %)", or its share of the total abundance, or of the
# presences.
dropped_share <- function(dropped, total, abundance) {
  share <- sprintf("%.3g %%", 100 * sum(dropped) / total)
  switch(abundance,
    counts = sprintf(", with %s of the table's %s (%s)", format(sum(dropped), big.mark = ",", scientific = FALSE),
                     count_of(total, "individual"), share),
    presence = sprintf(", with %s of the table's %s (%s)", format(sum(dropped), big.mark = ",", scientific = FALSE),
                       count_of(total, "presence"), share),
    sprintf(", with %s of the table's total abundance", share))
}

# Species distances: the matrix as given (a tree pruned to the species first)
# and, for each of `species`, its row and column in it (NA for species left
# out under missing = "drop"), checked among those species in one native
# pass without copies. A tree's tips are matched before it is pruned.
check_species_dist <- function(dist, species, engine = "double", threads = NULL, arg = "dist",
                               missing = "stop", plots = NULL, prune = TRUE, tree_route = FALSE,
                               totals = NULL, abundance = "abundance", table = NULL, linear = FALSE) {
  tips <- NULL
  matched <- function(available) {
    match_species(species, available, arg, missing, plots, totals = totals, abundance = abundance)
  }
  dist <- as_tree_input(dist, arg)
  if (inherits(dist, "multiPhylo")) {
    stop_arg(arg, sprintf("holds %d trees (a \"multiPhylo\" object), where one is needed here: ", length(dist)),
             "give one of them (such as ", arg, "[[1]] of the trees read), or give the \"multiPhylo\" object ",
             "itself to partition_diversity(), partition_test(), group_test(), partition_space() or partition_nodes().")
  }
  if (inherits(dist, "phylo")) {
    check_phylo(dist, arg)
    dist <- check_edge_signs(dist, arg)
    check_path_sums(dist, arg)
    tips <- dist$tip.label[matched(dist$tip.label)]
    tree <- if (prune) prune_to(dist, tips[!is.na(tips)], arg) else dist
    n_tips <- length(tree$tip.label)
    if (tree_route && takes_tree_route(n_tips, table, tree, linear, threads)) return(tree_species(tree, tips, arg))
    check_tip_count(n_tips, "matrix", arg)
    check_memory(8 * n_tips^2, arg, sprintf("the distances among %s (a matrix)", count_of(n_tips, "tip")),
                 if (!prune) "The species of `comm` alone (pool = \"comm\") take less.")
    dist <- tip_distances(tree)
  } else if (inherits(dist, "dist")) {
    labels <- check_dist_object(dist, arg)
    if (prune) {
      tips <- labels[matched(labels)]
      # In the order of the object, which the engine reads its distances in.
      dist <- dist_block(dist, sort(match(tips[!is.na(tips)], labels)), arg)
    } else {
      check_memory(8 * length(labels)^2, arg, sprintf("the distances among %s as a matrix",
                                                       count_of(length(labels), "species", "species")),
                   "The species of `comm` alone (pool = \"comm\") take less.")
      dist <- as.matrix(dist)
    }
  } else if (is.data.frame(dist)) {
    # A table of names by species is a taxonomy (vegan's dune.taxon, ade4's
    # "taxo" tables), whose distances vegan forms.
    if (ncol(dist) && !any(vapply(dist, is.numeric, logical(1)))) {
      stop_arg(arg, "is a data frame of names, not numbers: a taxonomy? Give it as distances with ",
               "vegan::taxa2dist(", arg, ") (a row per species, its ranks from the narrowest), or as a tree with ",
               "ape::as.phylo(stats::hclust(vegan::taxa2dist(", arg, "), \"average\")).")
    }
    check_memory(8 * nrow(dist) * ncol(dist), arg, "the distances of a data frame as a matrix",
                 "A matrix, or a dist object, is read without a copy.")
    dist <- as.matrix(dist)
  }
  if (!is.matrix(dist) || !is.numeric(dist)) {
    stop_arg(arg, "must be a numeric matrix, a dist object or a \"phylo\" tree, not ", class(dist)[1L], ". ",
             "A Newick string, the path of a Newick or Nexus file, an hclust tree and an ade4 \"phylog\" ",
             "tree are read as trees too.")
  }
  if (nrow(dist) != ncol(dist)) stop_arg(arg, sprintf("must be square, not %d x %d.", nrow(dist), ncol(dist)))
  names <- rownames(dist)
  if (is.null(names)) names <- colnames(dist)
  if (is.null(names) || anyNA(names)) stop_arg(arg, "must have species names as row and column names.")
  if (!is.null(colnames(dist)) && !identical(colnames(dist), names)) {
    stop_arg(arg, "must have the same species names, in the same order, on rows and columns.")
  }
  if (anyDuplicated(names)) stop_arg(arg, "has duplicated species names: ", format_items(unique(names[duplicated(names)])), ".")
  index <- if (is.null(tips)) matched(names) else match(tips, names)
  kept <- index[!is.na(index)]
  species <- species[!is.na(index)]
  if (!is.double(dist)) {
    check_memory(8 * length(dist), arg, "a copy of the distances in double precision",
                 "Distances stored as doubles are read without a copy.")
    storage.mode(dist) <- "double"
  }
  if (is.null(threads)) threads <- default_threads()
  found <- .Call(phylopart_check_distances, dist, kept, threads)
  between <- function() sprintf(" (between \"%s\" and \"%s\")", species[found$row], species[found$column])
  switch(found$problem,
    missing = stop_arg(arg, "has missing (NA or NaN) distances", between(), "."),
    infinite = stop_arg(arg, "has infinite distances", between(), "."),
    negative = stop_arg(arg, "has negative distances", between(), "."),
    diagonal = stop_arg(arg, sprintf("has a non-zero diagonal (\"%s\" at distance %s from itself): ",
                                     species[found$row], format(dist[kept[found$row], kept[found$row]])),
                        "a species is at distance 0 from itself. Is it a similarity matrix?"),
    asymmetric = stop_arg(arg, sprintf(
      "must be symmetric: the distance from \"%s\" to \"%s\" (%s) differs from the one back (%s).",
      species[found$row], species[found$column], format(dist[kept[found$row], kept[found$column]], digits = 15L),
      format(dist[kept[found$column], kept[found$row]], digits = 15L))))
  if (engine == "double" && !found$keeps_digits) stop_distance_range(arg, found)
  # The routine sums species pairings in single precision.
  if (engine == "mirtana" && found$max_distance > single_max) {
    stop_arg(arg, "has distances above ", format(single_max), "; rescale them.")
  }
  list(dist = dist, index = index, max_distance = found$max_distance)
}

# Whether the double engine walks a tree of `n_tips` tips (pruned to the
# table's species, or all of them for the tree pool) in place of its
# distance matrix: the option phylopart.tree_route (TRUE or FALSE) decides,
# else a matrix that R or the memory cannot hold is no route, else the work
# of each route for `table` (route_work()), or without a table the size of
# the matrix. `tree`: the tree, whose depth in edges prices the walks of
# the plots' own paths; `linear`: a run of Ist and Pst alone; `threads`:
# those of the call (NULL for the machine's).
takes_tree_route <- function(n_tips, table = NULL, tree = NULL, linear = FALSE, threads = NULL) {
  route <- getOption("phylopart.tree_route")
  if (!is.null(route) && !(is.logical(route) && length(route) == 1L && !is.na(route))) {
    stop_arg("options(phylopart.tree_route)", "must be NULL, TRUE or FALSE, not ", describe_value(route), ".")
  }
  if (!is.null(route)) return(route)
  if (is.null(table) || n_tips > 46340) return(n_tips > tree_route_tips)
  available <- memory_available(8 * n_tips^2)
  if (!is.na(available) && 8 * n_tips^2 > available) return(TRUE)
  work <- route_work(n_tips, table, if (!is.null(tree)) function() mean_tip_edges(tree), linear, threads)
  work[["tree"]] < work[["matrix"]]
}

# The mean number of edges from a tip of the tree to its root.
mean_tip_edges <- function(tree) {
  n_tips <- length(tree$tip.label)
  edges <- integer(n_tips + tree$Nnode)
  edge <- tree$edge
  # Parents before children: ape's "cladewise" order, in which trees are read.
  if (!identical(attr(tree, "order"), "cladewise")) edge <- edge[ape::reorder.phylo(tree, index.only = TRUE), ]
  for (e in seq_len(nrow(edge))) edges[edge[e, 2L]] <- edges[edge[e, 1L]] + 1L
  mean(edges[seq_len(n_tips)])
}

# The work that sets the routes apart, in nanoseconds of one thread as
# bench/route_model.R measured them: the matrix is filled (n_tips^2) and
# each plot's terms read a column for each of its species (presences x
# species); on the tree, a plot's within terms walk the paths from its
# species to the root (`path_edges()`, the mean edges from a tip to the root:
# twice, four sums a node, at most the whole tree), and the terms of its
# pairs walk the whole tree (four sums a node of 2 n_tips), which Ist and
# Pst alone (`linear`) do not need. Without `path_edges` a plot walks the
# whole tree twice. The pass over the pairs is the same on both. The
# presences are counted only where the bounds leave the choice open.
route_work <- function(n_tips, table, path_edges = NULL, linear = FALSE, threads = NULL) {
  n_plots <- nrow(table)
  n_species <- ncol(table)
  walk <- route_costs[["tree"]] * 8 * n_plots * n_tips
  fill <- route_costs[["fill"]] * n_tips^2
  presences <- function() {
    if (is_sparse_table(table)) return(length(table@x))
    sum(as.double(table_checks(table, "abundance", if (is.null(threads)) default_threads() else threads)$richness))
  }
  within <- function(held) if (is.null(path_edges)) walk else min(walk, route_costs[["tree"]] * 8 * held * path_edges())
  if (linear && !is.null(path_edges)) {
    held <- presences()
    return(c(tree = within(held), matrix = fill + route_costs[["terms"]] * held * n_species))
  }
  if (2 * walk < fill) return(c(tree = 2 * walk, matrix = fill))
  most <- fill + route_costs[["terms"]] * as.double(n_plots) * n_species^2
  if (walk >= most) return(c(tree = 2 * walk, matrix = most))
  held <- presences()
  c(tree = walk + within(held), matrix = fill + route_costs[["terms"]] * held * n_species)
}

route_costs <- c(tree = 2, fill = 1.5, terms = 1)

# Without a table, a tree of more tips than this is walked.
tree_route_tips <- 2000

# The tree as the engine walks it in place of the distances, and the tip of
# each species (NA for species left out).
tree_species <- function(tree, tips, arg) {
  edge <- tree$edge
  if (!is.integer(edge)) storage.mode(edge) <- "integer"
  list(dist = NULL, index = match(tips, tree$tip.label), max_distance = -1,
       tree = list(edge[, 1L], edge[, 2L], as.double(tree$edge.length), length(tree$tip.label)))
}

# The labels of a "dist" object whose attributes and length agree.
check_dist_object <- function(dist, arg) {
  labels <- attr(dist, "Labels")
  size <- attr(dist, "Size")
  if (is.null(labels)) stop_arg(arg, "must have species names (the labels of the dist object).")
  if (!is.numeric(dist) || !is.numeric(size) || length(size) != 1L || !is_whole(size) ||
      length(labels) != size || length(dist) != size * (size - 1) / 2) {
    stop_arg(arg, "is a malformed dist object: it must hold Size * (Size - 1) / 2 numbers and Size labels.")
  }
  labels <- as.character(labels)
  if (anyNA(labels)) stop_arg(arg, "must have species names (the labels of the dist object).")
  if (anyDuplicated(labels)) {
    stop_arg(arg, "has duplicated species names: ", format_items(unique(labels[duplicated(labels)])), ".")
  }
  labels
}

# The square matrix of the distances among the species `rows` of a "dist"
# object, read column by column from the values below its diagonal, so that
# only the species asked for are ever expanded.
dist_block <- function(dist, rows, arg) {
  n <- attr(dist, "Size")
  k <- length(rows)
  check_memory(16 * k^2, arg, sprintf("the distances among %s as a matrix", count_of(k, "species", "species")))
  labels <- attr(dist, "Labels")[rows]
  block <- matrix(0, k, k, dimnames = list(labels, labels))
  for (c in seq_len(k)) {
    low <- pmin(rows, rows[c])
    high <- pmax(rows, rows[c])
    position <- n * (low - 1) - low * (low - 1) / 2 + high - low
    position[low == high] <- NA
    values <- .subset(dist, position)
    values[low == high] <- 0
    block[, c] <- values
  }
  block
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
  stop(structure(class = c("phylopart_distance_range", "phylopart_error_dist", "phylopart_error", "error", "condition"),
                 list(message = message, call = user_call(), arg = arg)))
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

# A request for more threads than R may use here is capped: the extra
# threads would only wait for a core.
check_threads <- function(threads, arg = "threads") {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || !is_whole(threads) || threads < 1) {
    stop_arg(arg, "must be NULL or a positive whole number of threads, not ", describe_value(threads), ".")
  }
  if (threads > 1) {
    cores <- available_cores()
    if (threads > cores) {
      message(structure(class = c("phylopart_threads_capped", "message", "condition"), list(
        message = sprintf("`%s` = %s is more than the %d cores available to R here; %d threads are used.\n",
                          arg, format(threads), cores, cores),
        call = NULL, requested = threads, used = cores)))
      threads <- cores
    }
  }
  as.integer(threads)
}

# The community table and the species distances checked and matched: the
# table without the species the distances lack (when dropped), and for each
# of its species the row of the distances that holds it.
check_comm_dist <- function(comm, dist, abundance, engine = "double", threads = NULL, missing = "stop",
                            prune = TRUE, tree_route = FALSE, absent = "drop", linear = FALSE) {
  checked <- check_comm(comm, abundance, absent = absent, threads = threads, with_totals = TRUE)
  table <- checked$comm
  distances <- check_species_dist(dist, colnames(table), engine, threads, missing = missing,
                                  plots = rownames(table), prune = prune, tree_route = tree_route,
                                  totals = if (missing == "drop") species_totals(table, abundance), abundance = abundance,
                                  table = table, linear = linear)
  index <- distances$index
  if (anyNA(index)) {
    table <- table[, !is.na(index), drop = FALSE]
    index <- index[!is.na(index)]
  }
  dropped <- length(index) < length(distances$index)
  check_plots(table, abundance, "comm", if (dropped) " once the species missing from `dist` are left out" else "",
              totals = if (dropped) table_totals(table) else checked$totals)
  list(comm = table, n_values = checked$n_values, dist = distances$dist, index = index,
       max_distance = distances$max_distance,
       tree = distances$tree)
}

check_bounds <- function(bounds, arg = "bounds") {
  if (is.null(bounds)) return(double(0))
  if (!is.numeric(bounds) || length(bounds) == 0L) {
    stop_arg(arg, "must be NULL or a numeric vector of ", if (arg == "depths") "depths." else "class bounds.")
  }
  if (!all(is.finite(bounds))) stop_arg(arg, "must be finite (no NA, NaN or Inf).")
  if (length(bounds) > 1L && any(diff(bounds) <= 0)) stop_arg(arg, "must be strictly increasing.")
  as.double(bounds)
}

# The depths of the profile (double engine) and the distance classes of
# the "mirtana" engine are given under their own names, as one vector that
# the engines read each in their way; a call that gives one to the other
# engine is refused, naming the right one.
depths_or_bounds <- function(depths, bounds, engine) {
  if (engine == "mirtana") {
    if (!is.null(depths)) {
      stop_arg("depths", "gives the depths of the profile, which engine = \"mirtana\" does not draw: ",
               "give its distance classes as `bounds`.")
    }
    return(bounds)
  }
  if (!is.null(bounds)) {
    stop_arg("bounds", "gives the distance classes of engine = \"mirtana\" only: give the depths of the profile ",
             "of the double engine as `depths`.")
  }
  depths
}

check_flag <- function(x, arg) {
  if (!identical(x, TRUE) && !identical(x, FALSE)) {
    stop_arg(arg, "must be TRUE or FALSE, not ", describe_value(x), ".")
  }
  x
}

# `x` as a subset of `choices`, in the order given: the names of some of
# them, each once.
check_subset <- function(x, choices, arg) {
  if (!is.character(x) || !length(x) || anyNA(x) || !all(x %in% choices)) {
    stop_arg(arg, "must name one or more of ", format_items(choices), ", not ", describe_value(x), ".")
  }
  if (anyDuplicated(x)) stop_arg(arg, "names ", format_items(unique(x[duplicated(x)])), " more than once.")
  x
}

check_whole_number <- function(x, arg, minimum) {
  if (!is.numeric(x) || length(x) != 1L || !is_whole(x) || x < minimum ||
      x > .Machine$integer.max) {
    what <- if (minimum > 0) "a positive whole number" else "a whole number, 0 or more"
    stop_arg(arg, "must be ", what, ", not ", describe_value(x), ".")
  }
  as.integer(x)
}
