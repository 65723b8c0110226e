# Bad input of every kind a user, or a caller of the native entries, can
# give, in one table for each function (test-tree.R adds what the conditions
# of the cophen entry hold). Each is refused with an R error that says what is
# wrong, or gives the result it is defined to give; none may take R down.

# `value` put into component `name` of `x`, NULL included.
with_part <- function(x, name, value) {
  x[name] <- list(value)
  x
}

test_that("bad phylogenies are refused by tree_list and tip_distances", {
  tree <- example_phylo()
  set <- function(name, value) with_part(tree, name, value)
  # `edit` done on the components of the tree.
  edited <- function(edit) {
    structure(eval(call("within", unclass(tree), substitute(edit))), class = "phylo")
  }
  extra_node <- set("Nnode", 4L)
  extra_node$edge <- rbind(tree$edge, c(5L, 8L))
  extra_node$edge.length <- c(tree$edge.length, 1)
  star <- structure(list(edge = cbind(46342L, 1:46341), edge.length = rep(1, 46341),
                         tip.label = paste0("t", 1:46341), Nnode = 1L), class = "phylo")
  cases <- list(
    null = list(NULL, "must be a \"phylo\" object (see ape::read.tree), not NULL"),
    not_phylo = list(unclass(tree), "must be a \"phylo\" object"),
    no_lengths = list(edited(rm(edge.length)), "no edge lengths"),
    na_length = list(edited(edge.length[2] <- NA), "NA edge lengths"),
    duplicated_tips = list(edited(tip.label[2] <- "A"), "duplicated tip labels: \"A\""),
    one_column = list(edited(edge <- edge[, 1, drop = FALSE]), "malformed edge matrix"),
    out_of_range = list(edited(edge[2, 2] <- 9L), "malformed edge matrix"),
    two_parents = list(edited(edge[3, 2] <- 1L), "more than one parent"),
    tip_parent = list(edited(edge[5, 1] <- 2L), "malformed edge matrix"),
    cycle = list(edited(edge[] <- c(5L, 5L, 6L, 7L, 6L, 7L, 1L, 2L, 7L, 6L, 3L, 4L)), "cycle"),
    newick_text = list("((A:1,B:2):0.5,(C:1.5,D:0.25):0.75);", "not character"),
    no_labels = list(set("tip.label", NULL), "must have a character vector of tip labels"),
    numeric_labels = list(set("tip.label", 1:4), "must have a character vector of tip labels"),
    zero_labels = list(set("tip.label", character(0)), "must have a character vector of tip labels"),
    na_label = list(set("tip.label", c("A", NA, "C", "D")), "has missing tip labels"),
    zero_nodes = list(set("Nnode", 0L), "positive whole number of internal nodes"),
    na_nodes = list(set("Nnode", NA_integer_), "positive whole number of internal nodes"),
    fractional_nodes = list(set("Nnode", 2.5), "positive whole number of internal nodes"),
    two_node_counts = list(set("Nnode", c(3L, 3L)), "positive whole number of internal nodes"),
    text_nodes = list(set("Nnode", "3"), "positive whole number of internal nodes"),
    edge_vector = list(set("edge", as.vector(tree$edge)), "must be a numeric matrix with two columns"),
    edge_text = list(set("edge", matrix(as.character(tree$edge), 6)), "must be a numeric matrix"),
    edge_three_columns = list(set("edge", cbind(tree$edge, 1L)), "must be a numeric matrix with two columns"),
    edge_row_missing = list(set("edge", tree$edge[-6, ]), "5 rows for 7 nodes (expected 6)"),
    edge_na = list(set("edge", replace(tree$edge, 8, NA)), "whole numbers in 1..7"),
    edge_fraction = list(set("edge", replace(tree$edge, 8, 1.5)), "whole numbers in 1..7"),
    edge_zero = list(set("edge", replace(tree$edge, 8, 0L)), "whole numbers in 1..7"),
    root_below = list(set("edge", replace(tree$edge, 7, 5L)), "the root (node 5) is the descendant"),
    childless_node = list(extra_node, "internal node 8 has no descendants"),
    short_lengths = list(set("edge.length", tree$edge.length[-1]), "one numeric edge length per edge (6), not 5"),
    no_lengths_left = list(set("edge.length", numeric(0)), "one numeric edge length per edge (6), not 0"),
    text_lengths = list(set("edge.length", as.character(tree$edge.length)), "one numeric edge length per edge"),
    nan_length = list(set("edge.length", replace(tree$edge.length, 3, NaN)), "has NA edge lengths"),
    infinite_length = list(set("edge.length", replace(tree$edge.length, 3, Inf)), "has infinite edge lengths"),
    minus_infinite_length = list(set("edge.length", replace(tree$edge.length, 3, -Inf)), "has infinite edge lengths"),
    too_many_tips = list(star, "at most 46340 tips are supported")
  )
  for (name in names(cases)) {
    expect_error(tree_list(cases[[name]][[1]]), cases[[name]][[2]], fixed = TRUE, info = name)
    # tip_distances() reads a Newick string, as the partitions do.
    if (name == "newick_text") next
    expect_error(tip_distances(cases[[name]][[1]]), cases[[name]][[2]], fixed = TRUE, info = name)
    expect_error(tip_distances(cases[[name]][[1]]), "`phy`", fixed = TRUE, info = name)
  }
  # A phylogeny given as species distances is checked under the argument's name.
  comm <- rbind(p1 = c(A = 1, B = 2, C = 0, D = 1), p2 = c(A = 0, B = 1, C = 3, D = 1))
  expect_error(partition_diversity(comm, cases$nan_length[[1]]), "`dist` has NA edge lengths",
               fixed = TRUE)
  # Negative edge lengths are lengths like any other.
  negative <- tip_distances(set("edge.length", replace(tree$edge.length, 2, -1)))
  expect_identical(negative[["A", "B"]], 1)
  expect_identical(negative[["A", "C"]], 1.75)
})

test_that("malformed tree lists give the documented R errors", {
  base <- tree_list(example_phylo())
  set <- function(...) modifyList(base, list(...))
  int_max <- .Machine$integer.max
  cases <- list(
    null_argument = list(NULL, "index out of bounds"),
    function_argument = list(function(x) x, "index out of bounds"),
    na_root = list(set(ROOT = NA_integer_), "vector::_M_range_check"),
    negative_root = list(set(ROOT = -5L), "vector::_M_range_check"),
    billion_tips = list(set(ROOT = 1e9 + 1), "too many tips: 1000000000 tips need"),
    int_max_root = list(set(ROOT = int_max), "too many tips: 2147483646 tips need"),
    largest_matrix_short_buffer = list(set(ROOT = 46341L), "COPHEN has 16 values but the tree's 46340 tips need 2147395600"),
    just_too_many_tips = list(set(ROOT = 46342L), "too many tips: 46341 tips need 2147488281"),
    int_max_maxnode = list(set(MAXNODE = int_max), "vector::_M_range_check"),
    int_max_endofclade = list(set(ENDOFCLADE = int_max), "vector::_M_range_check"),
    empty_anc = list(set(ANC = integer(0)), "vector::_M_range_check"),
    empty_des = list(set(DES = integer(0)), "vector::_M_range_check"),
    logical_anc = list(set(ANC = c(TRUE, FALSE)), "vector::_M_range_check"),
    empty_edges = list(set(EDGES = numeric(0)), "vector::_M_range_check"),
    empty_cophen = list(set(COPHEN = numeric(0)), "COPHEN has 0 values but the tree's 4 tips need 16"),
    null_cophen = list(with_part(base, "COPHEN", NULL), "not compatible with REALSXP"),
    null_edges = list(with_part(base, "EDGES", NULL), "not compatible with REALSXP"),
    null_anc = list(with_part(base, "ANC", NULL), "not compatible with INTSXP"),
    na_descendant = list(set(DES = replace(base$DES, 2, NA)), "descendant -2147483648 of node 6 is not a tip number in 1..4"),
    na_name = list(setNames(base, replace(names(base), 1, NA)), "index out of bounds"),
    # Lists that would make the routines reach outside their arrays.
    short_cophen = list(set(COPHEN = numeric(15)), "COPHEN has 15 values but the tree's 4 tips need 16"),
    tip_zero = list(set(DES = c(6L, 0L, 2L, 7L, 3L, 4L)), "descendant 0 of node 6 is not a tip number in 1..4"),
    tip_is_root = list(set(DES = c(6L, 5L, 2L, 7L, 3L, 4L)), "descendant 5 of node 6 is not a tip number in 1..4"),
    cycle = list(set(ANC = c(5L, 6L, 6L, 7L, 7L, 7L), DES = c(6L, 1L, 7L, 6L, 3L, 4L)),
                 "the edge rows contain a cycle through node 6"),
    fifty_thousand_tips = list(set(ROOT = 50000L), "too many tips: 49999 tips need 2499900001 matrix entries")
  )
  for (name in names(cases)) {
    expect_error(cophen(cases[[name]][[1]]), cases[[name]][[2]], fixed = TRUE, info = name)
  }
  # A ROOT beyond the int range is NA after R's coercion, which warns.
  expect_warning(expect_error(cophen(set(ROOT = Inf)), "vector::_M_range_check", fixed = TRUE),
                 "NAs introduced by coercion to integer range")
})

test_that("odd but well-typed tree lists give their defined results", {
  base <- tree_list(example_phylo())
  set <- function(...) modifyList(base, list(...))
  example <- example_cophenetic
  # No clade gathered: each distance is the sum of the two tips' own edges.
  tips_only <- c(0, 3, 2.5, 1.25, 3, 0, 3.5, 2.25, 2.5, 3.5, 0, 1.75, 1.25, 2.25, 1.75, 0)
  with_nan <- replace(example, c(2, 3, 4, 5, 9, 13), NaN)
  cases <- list(
    environment = list(list2env(base), example),
    raw_root_complex_anc = list(set(ROOT = as.raw(5), ANC = as.complex(base$ANC)), example),
    na_maxnode = list(set(MAXNODE = NA_integer_), tips_only),
    maxnode_is_root = list(set(MAXNODE = 5L), tips_only),
    negative_endofclade = list(set(ENDOFCLADE = -1L), tips_only),
    na_endofclade = list(set(ENDOFCLADE = NA), tips_only),
    nan_length = list(set(EDGES = replace(base$EDGES, 2, NaN)), with_nan)
  )
  for (name in names(cases)) {
    expect_identical(cophen(cases[[name]][[1]]), list(COPHEN = cases[[name]][[2]]), info = name)
  }
})

test_that("NA and NaN lengths come out alike on both sides of the matrix", {
  # Regression: the one-pass way for plain trees wrote NA above the diagonal
  # and NaN below it where an NA and a NaN length met.
  tl <- modifyList(tree_list(example_phylo()), list(EDGES = c(NA, 1, 2, 0.75, NaN, 0.25, 0)))
  kind <- function(x) matrix(ifelse(is.nan(x), "NaN", ifelse(is.na(x), "NA", "number")), 4)
  from_zero <- kind(cophen(tl)$COPHEN)
  expect_identical(from_zero, t(from_zero))
  # Starting from -0.0 every sum is the same, in the same order.
  expect_identical(kind(cophen(modifyList(tl, list(COPHEN = rep(-0, 16))))$COPHEN), from_zero)
})

test_that("a node reached by several rows does not hang the session", {
  # Nodes 4 .. 43 in a chain, each joined to the next by two rows: nothing
  # loops, but gathering naively walks 2^39 paths down the chain, whether it
  # ends in two tips or in a node without rows, and also when a later node's
  # row lies past the end of DES, so that the run would fail, but only once
  # it got there. The calls run in a child process so that a hang fails this
  # test instead of stopping the suite; they take milliseconds, so a minute
  # tells a hang apart however busy the machine is.
  lib <- dirname(find.package("phylopart"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "library(phylopart)",
    "chain <- 4:43",
    "chained <- function(ends, extra_anc = integer(0)) {",
    "  anc <- c(3L, rep(chain[-40], each = 2), 43L, 43L, extra_anc)",
    "  list(ROOT = 3L, MAXNODE = 43L + length(extra_anc), ENDOFCLADE = length(anc), ANC = anc,",
    "       DES = c(4L, rep(chain[-1], each = 2), ends), EDGES = rep(0.25, 83), COPHEN = numeric(4))",
    "}",
    "lists <- list(chained(1:2), chained(c(100L, 100L)), chained(c(100L, 100L), 44L))",
    "for (tl in lists) tryCatch(.Call('cophen', tl, PACKAGE = 'phylopart'), error = conditionMessage)",
    "cat('finished\\n')"
  ), script)
  output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script,
                                     stdout = TRUE, stderr = TRUE, timeout = 60))
  expect_identical(attr(output, "status"), NULL, info = paste(output, collapse = "\n"))
  expect_identical(output[length(output)], "finished")
})

test_that("bad community tables, distances and bounds are refused by name", {
  comm <- two_plots()
  d <- three_species_dist()
  tree <- example_phylo()
  cases <- list(
    list(list(comm = NULL), "`comm` must be a numeric matrix or data frame"),
    list(list(comm = c(x = 1, y = 2, z = 3)), "`comm` must be a numeric matrix or data frame"),
    list(list(comm = list(a = 1:3, b = 1:3)), "`comm` must be a numeric matrix or data frame"),
    list(list(comm = comm[, 0]), "`comm` must have at least one species (column)"),
    list(list(comm = comm[0, ]), "`comm` must have at least two plots (rows), not 0"),
    list(list(comm = replace(comm, 1, NaN)), "`comm` has missing (NA or NaN) values in plots \"a\""),
    list(list(comm = replace(comm, 4, -Inf)), "`comm` has infinite values in plots \"b\""),
    list(list(comm = `colnames<-`(comm, c("x", "x", "z"))), "`comm` has duplicated species names: \"x\""),
    list(list(comm = `rownames<-`(comm, c("a", ""))), "`comm` must have plot names as row names"),
    list(list(comm = `colnames<-`(comm, c("x", NA, "z"))), "`comm` must have species names"),
    list(list(comm = data.frame(x = 1:2, y = factor(c("u", "v")), row.names = c("a", "b"))),
         "`comm` must be numeric; these columns are not: \"y\""),
    list(list(comm = comm * 1e308), "`comm` has infinite values"),
    list(list(comm = replace(comm, 1, NA)), "`comm` has missing"),
    list(list(comm = replace(comm, 1, -1)), "`comm` has negative"),
    list(list(comm = replace(comm, 1, Inf)), "`comm` has infinite"),
    list(list(comm = comm * 5e307), "`comm` has plot totals too large to represent in plots \"a\"."),
    list(list(comm = matrix(letters[1:6], 2, dimnames = dimnames(comm))), "`comm` must be a numeric"),
    list(list(comm = data.frame(x = 1:2, y = c("a", "b"))), "`comm` must be numeric"),
    list(list(comm = comm[1, , drop = FALSE]), "at least two plots"),
    list(list(comm = unname(comm)), "plot names"),
    list(list(comm = `colnames<-`(comm, NULL)), "species names"),
    list(list(comm = `rownames<-`(comm, c("a", "a"))), "duplicated plot names"),
    list(list(comm = rbind(comm, c = 0)), "without any species: \"c\". Leave them out first, as with `comm[rowSums(comm) > 0, ]`."),
    list(list(comm = replace(comm, 1, 1.5), abundance = "counts"), "whole numbers"),
    list(list(comm = rbind(comm, c = c(1, 0, 0)), abundance = "counts"), "at least two individuals"),
    list(list(dist = NULL), "`dist` must be a numeric matrix, a dist object or a \"phylo\" tree, not NULL"),
    list(list(dist = list(1)), "not list"),
    list(list(dist = replace(d, c(2, 4), Inf)), "`dist` has infinite distances"),
    list(list(dist = `dimnames<-`(d, list(c("x", "x", "z"), c("x", "x", "z")))), "`dist` has duplicated species names"),
    list(list(dist = `dimnames<-`(d, list(c("x", "y", "z"), c("z", "y", "x")))),
         "`dist` must have the same species names, in the same order, on rows and columns"),
    list(list(dist = matrix(numeric(0), 0, 0)), "`dist` must have species names"),
    list(list(dist = data.frame(x = c("0", "1", "2"), y = 1:3, z = 1:3, row.names = c("x", "y", "z"))),
         "`dist` must be a numeric matrix"),
    list(list(dist = tree), "`dist` lacks 3 species of `comm`: \"x\", \"y\", \"z\""),
    list(list(dist = replace(d, 2, 5)), "`dist` must be symmetric"),
    list(list(dist = replace(d, c(2, 4), NA)), "`dist` has missing"),
    list(list(dist = replace(d, c(2, 4), -1)), "`dist` has negative"),
    list(list(dist = d * 1e39, engine = "mirtana"), "`dist` has distances above 3.402823e+38; rescale them."),
    list(list(dist = replace(d, 1, 1)), "`dist` has a non-zero diagonal"),
    list(list(engine = "single"), "`engine` must be one of \"double\", \"mirtana\", not \"single\"."),
    list(list(threads = 0), "`threads` must be NULL or a positive whole number of threads, not 0."),
    list(list(threads = 1.5), "`threads` must be NULL or a positive whole number"),
    list(list(threads = NA), "`threads` must be NULL or a positive whole number"),
    list(list(dist = unname(d)), "`dist` must have species names"),
    list(list(dist = d[1:2, 1:2]), "lacks 1 species of `comm`: \"z\""),
    list(list(dist = d[, 1:2]), "must be square"),
    list(list(dist = "x"), "`dist` must be a numeric matrix"),
    list(list(dist = stats::as.dist(unname(d))), "labels of the dist object"),
    list(list(depths = NA), "`depths` must be NULL or a numeric vector"),
    list(list(depths = NaN), "`depths` must be finite (no NA, NaN or Inf)"),
    list(list(depths = -Inf), "`depths` must be finite"),
    list(list(depths = numeric(0)), "`depths` must be NULL or a numeric vector"),
    list(list(depths = c(1, 1)), "`depths` must be strictly increasing"),
    list(list(depths = list(1, 2)), "`depths` must be NULL or a numeric vector"),
    list(list(depths = TRUE), "`depths` must be NULL or a numeric vector"),
    list(list(depths = c(1, 0.5)), "`depths` must be strictly increasing"),
    list(list(depths = c(1, Inf)), "`depths` must be finite"),
    list(list(depths = "a"), "`depths` must be NULL or a numeric vector of depths."),
    list(list(bounds = "a", engine = "mirtana"), "`bounds` must be NULL or a numeric vector of class bounds."),
    list(list(bounds = c(1, 0.5), engine = "mirtana"), "`bounds` must be strictly increasing"),
    # Each engine's vector under the other's name.
    list(list(bounds = c(1, 2)), paste("`bounds` gives the distance classes of engine = \"mirtana\" only:",
                                       "give the depths of the profile of the double engine as `depths`.")),
    list(list(depths = c(1, 2), engine = "mirtana"),
         "`depths` gives the depths of the profile, which engine = \"mirtana\" does not draw: give its distance classes as `bounds`."),
    list(list(depths = 1, bounds = 2), "`bounds` gives the distance classes of engine = \"mirtana\" only"),
    list(list(abundance = "weights"), "`abundance` must be one of \"abundance\", \"counts\", \"presence\", not \"weights\"."),
    list(list(abundance = NA), "`abundance` must be one of \"abundance\", \"counts\", \"presence\", not NA"),
    list(list(abundance = c("counts", "presence")), "not character of length 2"),
    list(list(indices = c("Ist", "Bst", "Ist")), "`indices` names \"Ist\" more than once."),
    list(list(indices = character(0)), "`indices` must name one or more of \"Ist\", \"Pst\", \"Bst\", \"PIst\"")
  )
  for (case in cases) {
    args <- modifyList(list(comm = comm, dist = d), case[[1]])
    # modifyList drops NULL components; put them back.
    for (name in names(case[[1]])) args[name] <- list(case[[1]][[name]])
    expect_error(do.call(partition_diversity, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("unusual but valid tables and bounds give the same indices", {
  comm <- two_plots()
  d <- three_species_dist()
  global <- function(...) partition_diversity(...)$global
  plain <- global(comm, d)
  # Relative abundances and ratios of distances do not see the scale.
  expect_equal(global(comm * 1e200, d), plain, tolerance = 1e-6)
  expect_equal(global(comm * 1e-300, d), plain, tolerance = 1e-6)
  expect_equal(global(comm, d * 1e30), plain, tolerance = 1e-6)
  expect_equal(global(comm, d * 1e-30), plain, tolerance = 1e-6)
  expect_identical(global(`storage.mode<-`(comm, "integer"), d), plain)
  expect_identical(global(comm > 0, d), global((comm > 0) * 1, d))
  # A class below every distance stays empty and changes nothing.
  expect_identical(global(comm, d, depths = c(-1, 1)), global(comm, d, depths = 1))
})

test_that("bad arguments of partition_test are refused before any replicate", {
  comm <- two_plots()
  d <- three_species_dist()
  cases <- list(
    list(list(reps = 1e10), "`reps` must be a positive whole number, not 1e+10"),
    list(list(reps = NULL), "`reps` must be a positive whole number, not NULL of length 0"),
    list(list(reps = TRUE), "`reps` must be a positive whole number, not TRUE"),
    list(list(reps = 0), "`reps` must be a positive whole number, not 0"),
    list(list(reps = -3), "`reps` must be a positive whole number"),
    list(list(reps = 2.5), "`reps` must be a positive whole number, not 2.5"),
    list(list(reps = NA), "`reps` must be a positive whole number"),
    list(list(reps = Inf), "`reps` must be a positive whole number"),
    list(list(reps = "99"), "`reps` must be a positive whole number, not \"99\""),
    list(list(reps = c(9, 99)), "`reps` must be a positive whole number"),
    list(list(null = "random"),
         "`null` must be \"tips\", \"plots\", a method listed by vegan::make.commsim() or a vegan commsim object, not \"random\""),
    list(list(null = 2), "`null` must be \"tips\", \"plots\""),
    list(list(null = c("tips", "plots")), "`null` must be \"tips\", \"plots\""),
    list(list(alternative = "both"), "`alternative` must be one of"),
    list(list(pool = "region"), "`pool` must be one of \"comm\", \"tree\""),
    list(list(null = "plots", pool = "tree"), "`pool` = \"tree\" applies to null = \"tips\" only"),
    list(list(chains = 0), "`chains` must be a positive whole number, not 0"),
    list(list(chains = 2), "`chains` applies to sequential null models only; `null` = \"tips\""),
    list(list(chains = 20, reps = 10), "`chains` must be at most `reps` (10), not 20"),
    list(list(burnin = 10), "`burnin` applies to sequential null models only, not to null = \"tips\""),
    list(list(null = "plots", thin = 2), "`thin` applies to sequential null models only"),
    list(list(engine = "float"), "`engine` must be one of \"double\", \"mirtana\""),
    list(list(threads = -1), "`threads` must be NULL or a positive whole number"),
    list(list(alternative = NA), "`alternative` must be one of"),
    list(list(null = character(0)), "`null` must be \"tips\", \"plots\""),
    list(list(abundance = "x"), "`abundance` must be one of"),
    list(list(comm = replace(comm, 1, NA)), "`comm` has missing"),
    list(list(depths = c(2, 1)), "`depths` must be strictly increasing"),
    list(list(bounds = c(1, 2)), "`bounds` gives the distance classes of engine = \"mirtana\" only"),
    list(list(depths = c(1, 2), engine = "mirtana"), "`depths` gives the depths of the profile")
  )
  for (case in cases) {
    args <- modifyList(list(comm = comm, dist = d, reps = 5), case[[1]])
    for (name in names(case[[1]])) args[name] <- list(case[[1]][[name]])
    expect_error(do.call(partition_test, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("the diversity entry refuses counts it cannot size", {
  mirtana <- function(n_plots = 2L, n_species = 3L, n_bounds = 0L) {
    .C("mirtana", n_plots, n_species, double(6), double(9), 1L, n_bounds, double(0),
       double(1), double(1), double(1), double(1), double(1), double(1), double(1), double(1),
       PACKAGE = "phylopart")
  }
  expect_error(mirtana(n_plots = -1L), "n_plots must not be negative", fixed = TRUE)
  # .C itself stops NA counts.
  expect_error(mirtana(n_plots = NA_integer_), "NAs in foreign function call (arg 1)", fixed = TRUE)
  expect_error(mirtana(n_species = -1L), "n_species must not be negative", fixed = TRUE)
  expect_error(mirtana(n_bounds = -1L), "n_bounds must not be negative", fixed = TRUE)
  expect_error(mirtana(n_bounds = .Machine$integer.max), "n_bounds must be less than 2147483647",
               fixed = TRUE)
})
