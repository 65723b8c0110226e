test_that("cophen computes the worked example exactly and leaves its input alone", {
  tree <- example_list()
  before <- tree
  result <- cophen(tree)
  expect_identical(result, list(COPHEN = example_cophenetic))
  expect_null(attributes(result$COPHEN))
  expect_identical(tree, before)
})

test_that("cophen finds keys by exact name and coerces like R", {
  shuffled <- rev(c(example_list(), list(EXTRA = "ignored")))
  expect_identical(cophen(shuffled)$COPHEN, example_cophenetic)

  first_root_wins <- c(list(ROOT = 5), example_list()[-1], list(ROOT = 99L))
  expect_identical(cophen(first_root_wins)$COPHEN, example_cophenetic)

  coerced <- modifyList(example_list(), list(
    ROOT = 5.7, ANC = as.double(example_list()$ANC),
    EDGES = c(example_list()$EDGES), COPHEN = integer(16)))
  expect_identical(cophen(coerced)$COPHEN, example_cophenetic)

  # Non-zero starting values are added onto; extra values are kept.
  start <- c(seq_len(16) / 8, 42, 43)
  result <- cophen(modifyList(example_list(), list(COPHEN = start)))$COPHEN
  expect_length(result, 18)
  expect_identical(result[17:18], c(42, 43))

  # A pairlist goes through as.list().
  expect_identical(cophen(as.pairlist(example_list()))$COPHEN, example_cophenetic)
})

test_that("cophen raises the documented conditions", {
  base <- example_list()
  with <- function(...) modifyList(base, list(...))
  drop <- function(key) base[names(base) != key]
  cases <- list(
    list(quote(getNativeSymbolInfo("cophen", "phylopart")$address), "could not convert using R function : as.list",
         "Rcpp::not_compatible"),
    list(quote(as.name("x")), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list(unname(base), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list(list(), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list(drop("COPHEN"), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list(setNames(base, tolower(names(base))), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list(with(ROOT = 1:2), "expecting a single value", "Rcpp::not_compatible"),
    list(with(MAXNODE = integer(0)), "expecting a single value", "Rcpp::not_compatible"),
    list(replace(base[names(base) != "DES"], "ROOT", list(NULL)), "expecting a single value",
         "Rcpp::not_compatible"),
    list(with(ROOT = "5"), "not compatible with INTSXP", "Rcpp::not_compatible"),
    list(with(ANC = as.character(base$ANC)), "not compatible with INTSXP", "Rcpp::not_compatible"),
    list(with(DES = as.list(base$DES)), "not compatible with INTSXP", "Rcpp::not_compatible"),
    list(with(EDGES = "1"), "not compatible with REALSXP", "Rcpp::not_compatible"),
    list(with(COPHEN = letters), "not compatible with REALSXP", "Rcpp::not_compatible"),
    list(with(EDGES = base$EDGES[1:6]), "vector::_M_range_check", "std::out_of_range"),
    list(with(ENDOFCLADE = 9L), "vector::_M_range_check", "std::out_of_range"),
    list(with(ROOT = 0L, COPHEN = numeric(1)), "vector::reserve", "std::length_error")
  )
  for (case in cases) {
    arg <- if (is.language(case[[1]])) eval(case[[1]]) else case[[1]]
    err <- tryCatch(cophen(arg), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[2]], info = case[[2]])
    expect_identical(class(err)[1], case[[3]], info = case[[2]])
    expect_identical(class(err)[-1], c("C++Error", "error", "condition"))
    expect_named(unclass(err), c("message", "call", "cppstack"))
    expect_null(err$cppstack)
    expect_identical(err$call, quote(cophen(arg)))
  }
})

test_that("tree_list describes a phylo object", {
  tree <- example_phylo()
  tl <- tree_list(tree)
  expect_identical(tl$ROOT, 5L)
  expect_identical(tl$MAXNODE, 7L)
  expect_identical(tl$ENDOFCLADE, 6L)
  expect_identical(tl$EDGES, c(tree$edge.length, 0))
  expect_identical(tl$COPHEN, numeric(16))
  expect_identical(unname(tip_distances(tree)), matrix(example_cophenetic, 4, 4))
  expect_identical(dimnames(tip_distances(tree)), list(tree$tip.label, tree$tip.label))
})

test_that("tip_distances agrees with ape on random trees", {
  skip_if_not_installed("ape")
  set.seed(20261222)
  renumber <- function(tree) {
    # Internal nodes numbered in random order, root kept at n + 1.
    n <- ape::Ntip(tree)
    inner <- (n + 2):(n + tree$Nnode)
    map <- seq_len(n + tree$Nnode)
    map[inner] <- inner[sample.int(length(inner))]
    tree$edge[] <- map[tree$edge]
    tree
  }
  for (i in 1:30) {
    n <- sample(2:60, 1)
    tree <- ape::rtree(n)
    if (i %% 3 == 0) tree <- ape::di2multi(tree, tol = stats::quantile(tree$edge.length, 0.3))
    if (i %% 2 == 0 && tree$Nnode > 2) tree <- renumber(tree)
    expected <- ape::cophenetic.phylo(tree)
    got <- tip_distances(tree)
    expect_identical(dimnames(got), dimnames(expected))
    expect_lte(max(abs(got - expected) / pmax(abs(expected), 1e-300) * (expected != 0)), 1e-12)
    expect_identical(unname(diag(got)), numeric(n))
  }
})

test_that("tip_distances sums the lengths along each path, and cophen keeps the routines' bits", {
  skip_if_not_installed("ape")
  set.seed(20261223)
  # The routines' own way, forced by an edge row from no node to none: it is
  # scanned but never reached, so they compute the same matrix, but the list
  # is no longer a plain tree and cophen cannot take its direct way.
  literal <- function(tree) {
    tl <- tree_list(tree)
    tl$ANC <- c(tl$ANC, 0L)
    tl$DES <- c(tl$DES, 0L)
    tl$ENDOFCLADE <- tl$ENDOFCLADE + 1L
    .Call("cophen", tl, PACKAGE = "phylopart")$COPHEN
  }
  # S(m, a) + S(m, b), each S added up in doubles from the tip to the
  # common ancestor m, the tip's own edge first.
  path_sums <- function(tree) {
    n <- ape::Ntip(tree)
    parent <- length <- numeric(n + tree$Nnode)
    parent[tree$edge[, 2]] <- tree$edge[, 1]
    length[tree$edge[, 2]] <- tree$edge.length
    up <- matrix(NA_real_, n, n + tree$Nnode)
    for (a in seq_len(n)) {
      s <- 0
      v <- a
      while (parent[v] != 0) {
        s <- s + length[v]
        up[a, parent[v]] <- s
        v <- parent[v]
      }
    }
    meet <- ape::mrca(tree)[tree$tip.label, tree$tip.label]
    pairs <- cbind(rep(seq_len(n), n), rep(seq_len(n), each = n))
    at <- as.vector(meet)
    d <- up[cbind(pairs[, 1], at)] + up[cbind(pairs[, 2], at)]
    d[pairs[, 1] == pairs[, 2]] <- 0
    d
  }
  lengths <- function(k) {
    pool <- c(0, -0, -runif(k), runif(k, 0, 3), 1e16 * (1 + runif(k)), -1e16, 2^-40 * runif(k))
    sample(pool, k, replace = TRUE)
  }
  shuffle <- function(tree) {
    n <- ape::Ntip(tree)
    tips <- sample.int(n)
    inner <- (n + 2):(n + tree$Nnode)
    numbers <- c(tips, n + 1L, if (tree$Nnode > 1) switch(sample(3, 1),
      inner, rev(inner), inner[sample.int(length(inner))]))
    tree$edge[] <- numbers[tree$edge]
    tree$tip.label[tips] <- tree$tip.label
    rows <- sample.int(nrow(tree$edge))
    tree$edge <- tree$edge[rows, ]
    tree$edge.length <- tree$edge.length[rows]
    tree
  }
  for (i in 1:200) {
    n <- sample(c(2:40, 150), 1)
    tree <- if (i %% 4 == 0 && n > 2) ape::stree(n, "left") else ape::rtree(n)
    tree$edge.length <- lengths(nrow(tree$edge))
    if (i %% 3 == 0 && n > 2) tree <- ape::di2multi(tree, tol = stats::quantile(abs(tree$edge.length), 0.3))
    if (i %% 5 != 0) tree <- shuffle(tree)
    got <- tip_distances(tree)
    expect_identical(dimnames(got), list(tree$tip.label, tree$tip.label))
    expect_true(identical(as.vector(got), path_sums(tree), num.eq = FALSE), info = i)
    expect_true(identical(cophen(tree_list(tree))$COPHEN, literal(tree), num.eq = FALSE), info = i)
    as_dist <- stats::as.dist(got)
    attr(as_dist, "call") <- NULL
    expect_true(identical(tip_distances(tree, as = "dist"), as_dist, num.eq = FALSE), info = i)
  }
})

test_that("tip_distances keeps a short path below long edges, as ape does", {
  skip_if_not_installed("ape")
  trees <- c("((A:1,B:2):1e16,C:1e16);", "((A:1e-9,B:2e-9):1e6,C:1e6);", "((A:1,B:1):1e307,C:1e307);")
  for (text in trees) {
    tree <- ape::read.tree(text = text)
    got <- tip_distances(tree)
    expect_false(anyNA(got), info = text)
    expect_identical(got, ape::cophenetic.phylo(tree)[rownames(got), colnames(got)], info = text)
  }
  expect_identical(tip_distances(ape::read.tree(text = trees[1]))["A", "B"], 3)
  expect_identical(tip_distances(ape::read.tree(text = trees[3]), as = "dist")[[1]], 2)
})

test_that("tip_distances takes every form of a tree that the partitions take", {
  newick <- "((A:1,B:2):0.5,(C:1.5,D:0.25):0.75);"
  expected <- tip_distances(ape::read.tree(text = newick))
  path <- tempfile(fileext = ".tre")
  on.exit(unlink(path))
  writeLines(newick, path)
  clustering <- stats::hclust(stats::as.dist(expected), "average")
  forms <- list(string = list(newick, expected), file = list(path, expected),
                hclust = list(clustering, stats::cophenetic(clustering)))
  for (name in names(forms)) {
    got <- tip_distances(forms[[name]][[1]])
    want <- as.matrix(forms[[name]][[2]])[rownames(got), colnames(got)]
    expect_equal(got, want, tolerance = 1e-15, info = name)
  }
  expect_error(tip_distances("((A:1,B:2);"), class = "phylopart_error")
})

test_that("tip_distances refuses a matrix R cannot hold and says what it would take", {
  star <- function(n) {
    structure(list(edge = cbind(n + 1L, seq_len(n)), edge.length = rep(1, n),
                   tip.label = paste0("t", seq_len(n)), Nnode = 1L), class = "phylo")
  }
  expect_error(tip_distances(star(46341L)), paste(
    "`phy` has 46341 tips: the distance matrix would need 17.2 GB;",
    "at most 46340 tips are supported (as = \"dist\" holds half: 8.6 GB)."), fixed = TRUE)
  expect_error(tree_list(star(46341L)), "the buffer `COPHEN` would need 17.2 GB", fixed = TRUE)
  expect_identical(tip_distances(star(3L), as = "dist"),
                   structure(c(2, 2, 2), Size = 3L, Labels = c("t1", "t2", "t3"),
                             Diag = FALSE, Upper = FALSE, class = "dist"))
  expect_error(tip_distances(star(3L), as = "triangle"), "`as` must be one of \"matrix\", \"dist\"",
               fixed = TRUE)
})

test_that("tip_distances hands over a result that nothing else holds", {
  skip_if_not_installed("ape")
  skip_if_not(capabilities("profmem"), "tracemem() needs memory profiling")
  # Changing it in place must not copy it (at 8000 tips that would be 512 MB).
  for (as in c("matrix", "dist")) {
    d <- tip_distances(ape::rtree(20), as = as)
    tracemem(d)
    expect_output(d[2] <- 0, NA)
    untracemem(d)
  }
})

test_that("tip_distances gives the same bits however many threads write a large result ahead", {
  skip_if_not_installed("ape")
  set.seed(20270103)
  # 2900 tips: a 67 MB matrix, written ahead; its "dist" form (34 MB) is not.
  tree <- ape::rtree(2900)
  one <- tip_distances(tree, threads = 1)
  expect_identical(tip_distances(tree, threads = 3), one)
  want <- stats::as.dist(one)
  attr(want, "call") <- NULL
  expect_identical(tip_distances(tree, as = "dist", threads = 2), want)
  expect_identical(tip_distances(ape::keep.tip(tree, 1:40), threads = 2),
                   tip_distances(ape::keep.tip(tree, 1:40)))
  for (bad in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_error(tip_distances(tree, threads = bad), class = "phylopart_error")
  }
})
