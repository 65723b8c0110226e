skip_if_not_installed("ape")

# Five species in three clades, ((a,b),(c,(d,e))), and four plots of whole
# counts; plot q4 holds a single individual of (a,b) and one of (d,e),
# and (d,e) is held by two plots only.
small_clades <- function() {
  tree <- ape::read.tree(text = "((a:1,b:1)ab:2,(c:2,(d:1,e:1)de:1)cde:1)root;")
  comm <- rbind(q1 = c(a = 3, b = 1, c = 2, d = 0, e = 0),
                q2 = c(a = 0, b = 4, c = 1, d = 2, e = 1),
                q3 = c(a = 2, b = 2, c = 5, d = 0, e = 0),
                q4 = c(a = 0, b = 1, c = 3, d = 0, e = 1))
  list(tree = tree, comm = comm)
}

# The table of a node's child clades, by hand: each child the sum of its
# species, over the plots that hold the node.
collapse <- function(comm, children) {
  table <- sapply(children, function(species) rowSums(comm[, species, drop = FALSE]))
  table[rowSums(table) > 0, , drop = FALSE]
}

test_that("each node's Ist is the exact Ist of its child clades among the plots holding it", {
  s <- small_clades()
  children <- list(root = list(c("a", "b"), c("c", "d", "e")),
                   ab = list("a", "b"),
                   cde = list("c", c("d", "e")),
                   de = list("d", "e"))
  any_distances <- function(n) matrix(1, n, n) - diag(n)
  for (abundance in c("abundance", "counts", "presence")) {
    nodes <- partition_nodes(s$comm, s$tree, abundance = abundance, threads = 1)
    expect_s3_class(nodes, "phylopart_nodes")
    expect_identical(nodes$label, names(children))
    expect_identical(nodes$node, 6:9)
    expect_identical(nodes$tips, c(5L, 2L, 3L, 2L))
    expect_identical(nodes$plots, c(4L, 4L, 4L, 2L))
    for (k in seq_along(children)) {
      table <- collapse(s$comm, children[[k]])
      exact <- exact_partition(table, any_distances(ncol(table)), abundance)$global[["Ist"]]
      if (is.nan(exact)) exact <- NA_real_
      expect_equal(nodes$Ist[k], exact, tolerance = 1e-13, label = paste(abundance, names(children)[k]))
    }
  }
  # Under counts a single individual of a clade gives its plot no within
  # term: (a,b) rests on the pairs of the other plots, (d,e) on none.
  counts <- partition_nodes(s$comm, s$tree, "counts", threads = 1)
  expect_true(is.finite(counts$Ist[2]))
  expect_true(is.na(counts$Ist[4]))
})

test_that("nodes without two plots, or without a defined Ist, are NA", {
  s <- small_clades()
  # (d,e) only in q2; all plots hold c and nothing else of (c,(d,e)) but q2.
  comm <- s$comm
  comm[c("q4"), c("d", "e")] <- 0
  nodes <- partition_nodes(comm, s$tree, threads = 1)
  expect_identical(nodes$plots[nodes$label == "de"], 1L)
  expect_true(is.na(nodes$Ist[nodes$label == "de"]))
  # Every plot holding the clade holds one and the same child clade.
  comm[, c("d", "e")] <- 0
  comm[, "b"] <- 0
  nodes <- partition_nodes(comm, s$tree, threads = 1)
  expect_true(all(is.na(nodes$Ist[nodes$label %in% c("ab", "cde", "de")])))
  expect_false(is.na(nodes$Ist[nodes$label == "root"]))
})

test_that("nodes whose own Ist is undefined get no test and stay out of the adjustment", {
  s <- small_clades()
  set.seed(8)
  nodes <- partition_nodes(s$comm, s$tree, "counts", reps = 49, p_adjust = "holm", threads = 1)
  undefined <- is.na(nodes$Ist)
  expect_true(any(undefined) && !all(undefined))
  expect_true(all(is.na(as.matrix(nodes[undefined, c("null_mean", "null_sd", "ses", "p_value", "p_adjusted")]))))
  expect_true(all(nodes$n_null[undefined] == 0))
  expect_identical(nodes$p_adjusted[!undefined], stats::p.adjust(nodes$p_value[!undefined], "holm"))
})

test_that("internal edges of length 0 are collapsed, so that every node is a distinct clade", {
  skip_if_not_installed("vegan")
  # A taxonomy of three genera in two families, made a tree by hclust():
  # its polytomies become binary nodes joined by edges of length 0.
  taxa <- data.frame(genus = c("A", "A", "A", "B", "B", "C", "C", "C"),
                     family = c("F", "F", "F", "F", "F", "G", "G", "G"),
                     row.names = sprintf("t%d", 1:8))
  tree <- ape::as.phylo(stats::hclust(vegan::taxa2dist(taxa, varstep = FALSE), "average"))
  expect_identical(tree$Nnode, 7L)
  set.seed(9)
  comm <- matrix(rpois(48, 2) + 1, 6, 8, dimnames = list(sprintf("q%d", 1:6), rownames(taxa)))
  expect_message(nodes <- partition_nodes(comm, tree, threads = 1), class = "phylopart_nodes_merged")
  expect_identical(attr(nodes, "merged"), 2L)
  # The root, the family F and the three genera.
  expect_identical(sort(nodes$tips), c(2L, 3L, 3L, 5L, 8L))
  clades <- list(root = list(rownames(taxa)[1:5], rownames(taxa)[6:8]),
                 F = list(rownames(taxa)[1:3], rownames(taxa)[4:5]),
                 A = as.list(rownames(taxa)[1:3]))
  any_distances <- function(n) matrix(1, n, n) - diag(n)
  collapsed <- attr(nodes, "tree")
  tips_of <- function(node) sort(ape::extract.clade(collapsed, node)$tip.label)
  for (clade in names(clades)) {
    k <- which(vapply(nodes$node, function(v) identical(tips_of(v), sort(unlist(clades[[clade]]))), logical(1)))
    table <- collapse(comm, clades[[clade]])
    exact <- exact_partition(table, any_distances(ncol(table)), "abundance")$global[["Ist"]]
    expect_equal(nodes$Ist[k], exact, tolerance = 1e-13, label = clade)
  }
  # A tree without such edges keeps all its nodes, without a word.
  s <- small_clades()
  expect_silent(kept <- partition_nodes(s$comm, s$tree, threads = 1))
  expect_identical(attr(kept, "merged"), 0L)
})

test_that("the tree is pruned to the species of comm and kept", {
  s <- small_clades()
  big <- ape::read.tree(text = "(((a:1,b:1):2,(c:2,(d:1,e:1):1):1):1,(x:1,y:1):3);")
  nodes <- partition_nodes(s$comm[, c(3, 1, 5, 2, 4)], big, threads = 1)
  tree <- attr(nodes, "tree")
  expect_setequal(tree$tip.label, colnames(s$comm))
  expect_identical(nrow(nodes), tree$Nnode)
  expect_true(all(is.na(nodes$label)))
  expect_equal(sort(nodes$Ist), sort(partition_nodes(s$comm, s$tree, threads = 1)$Ist))
  # A table whose species are not all in the tree, and other bad inputs.
  expect_error(partition_nodes(cbind(s$comm, z = 1), s$tree), "`phy` lacks 1 species of `comm`: \"z\"")
  # Each: the call, its error's kind and the argument that error names.
  bad <- list(list(quote(partition_nodes(s$comm, s$tree, reps = -1)), "input", "reps"),
              list(quote(partition_nodes(s$comm, s$tree, null = "plots")), "null", "null"),
              list(quote(partition_nodes(s$comm[, "c", drop = FALSE], s$tree)), "input", "comm"),
              list(quote(partition_nodes(s$comm, as.matrix(s$comm))), "dist", "phy"),
              list(quote(partition_nodes(s$comm, s$tree, threads = 0)), "input", "threads"))
  for (case in bad) {
    err <- expect_error(eval(case[[1]]), class = paste0("phylopart_error_", case[[2]]))
    expect_identical(err$arg, case[[3]])
  }
  expect_warning(dropped <- partition_nodes(cbind(s$comm, z = 1), s$tree, missing = "drop", threads = 1),
                 "`phy` lacks 1 species of `comm`: \"z\"; they are left out")
  expect_identical(dropped$Ist, partition_nodes(s$comm, s$tree, threads = 1)$Ist)
})

# Four clades of eight species; each group of three plots holds one clade
# only, with random counts.
clade_survey <- function() {
  clade <- function(name, first) sprintf("(%s)%s:1", paste0("s", first + 0:7, ":1", collapse = ","), name)
  tree <- ape::read.tree(text = sprintf("((%s,%s)AB:1,(%s,%s)CD:1)root;",
                                        clade("A", 1), clade("B", 9), clade("C", 17), clade("D", 25)))
  set.seed(7)
  comm <- matrix(0, 12, 32, dimnames = list(sprintf("g%02d", 1:12), sprintf("s%d", 1:32)))
  for (g in 1:4) comm[3 * g - 2:0, 8 * g - 7:0] <- rpois(24, 4) + 1
  list(tree = tree, comm = comm)
}

test_that("the nodes that split the plots stand out under the tips null", {
  s <- clade_survey()
  set.seed(1)
  nodes <- partition_nodes(s$comm, s$tree, reps = 99, alternative = "greater", threads = 2)
  splits <- nodes$label %in% c("root", "AB", "CD")
  expect_equal(nodes$Ist[splits], c(1, 1, 1))
  expect_true(all(nodes$ses[splits] > 3))
  expect_identical(nodes$p_value[splits], rep(0.01, 3))
  # Within a clade every plot mixes the children more than random species do.
  expect_true(all(nodes$ses[!splits] < 0))
  expect_identical(nodes$n_null[splits], rep(99, 3))
  # The same shuffles with the same seed, whatever the threads.
  set.seed(1)
  again <- partition_nodes(s$comm, s$tree, reps = 99, alternative = "greater", threads = 1)
  expect_identical(again, nodes)
})

test_that("the running summary agrees with the plain one on stored replicates", {
  set.seed(3)
  observed <- c(0.2, 0.5, NaN, 1, -0.3)
  replicates <- matrix(stats::rnorm(5 * 40, 0.4, 0.3), 40, 5)
  replicates[c(3, 8), 1] <- NaN
  replicates[5, 2] <- Inf
  replicates[, 4] <- 1 + c(0, 5e-7, -5e-7, 1e-3)  # ties within 1e-6
  replicates[, 5] <- 0.25                           # no spread
  running <- phylopart:::pair_summary(observed)
  for (r in seq_len(nrow(replicates))) running$add(replicates[r, ])
  for (alternative in c("two.sided", "greater", "less")) {
    summary <- running$finish(alternative)
    plain <- do.call(rbind, lapply(seq_along(observed), function(k) {
      phylopart:::test_index(observed[k], replicates[, k], alternative)
    }))
    expect_equal(as.matrix(summary), plain, tolerance = 1e-12, ignore_attr = TRUE,
                 label = alternative)
  }
  expect_identical(running$finish("less")$n_null, c(38, 39, 40, 40, 40))
})

test_that("nodes print and draw, with and without a test", {
  s <- clade_survey()
  plain <- partition_nodes(s$comm, s$tree, abundance = "presence", threads = 1)
  expect_output(print(plain), "child clades of 7 nodes")
  expect_identical(draw_to_file(plot(plain)), plain)
  set.seed(2)
  tested <- partition_nodes(s$comm, s$tree, reps = 19, threads = 1)
  shown <- capture.output(print(tested, n = 3))
  expect_match(shown, "19 replicates", all = FALSE)
  expect_match(shown, "and 4 more nodes", all = FALSE)
  expect_identical(draw_to_file(plot(tested, alpha = 0.1, main = "Clades")), tested)
})

test_that("nodes are named by their label, or else by their first and last tip as drawn", {
  s <- small_clades()
  expect_identical(partition_nodes(s$comm, s$tree, threads = 1)$name, c("root", "ab", "cde", "de"))
  # Labelled at one node only, and its tips numbered out of the order in
  # which they are drawn (a, b, c, d, e, x, y).
  tree <- ape::read.tree(text = "(((a:1,b:1):2,(c:2,(d:1,e:1)DE:1):1):1,(x:1,y:1):3);")
  renumber <- c(4L, 7L, 1L, 6L, 2L, 5L, 3L)
  tips <- tree$edge[, 2] <= 7
  tree$edge[tips, 2] <- renumber[tree$edge[tips, 2]]
  tree$tip.label[renumber] <- tree$tip.label
  expect_identical(ape::cophenetic.phylo(tree)["a", c("b", "c", "x")], c(b = 2, c = 6, x = 8))
  for (phy in list(tree, ape::drop.tip(tree, "b"))) {
    nodes <- partition_nodes(s$comm[, phy$tip.label[phy$tip.label %in% colnames(s$comm)]], phy, threads = 1)
    kept <- intersect(c("a", "b"), attr(nodes, "tree")$tip.label)
    expected <- c(root = "a:e", ab = "a:b", cde = "c:e", de = "DE")
    if (length(kept) == 1L) expected <- expected[-2]
    expect_identical(sort(nodes$name), sort(unname(expected)))
    expect_identical(nodes$name[nodes$tips == 3L & is.na(nodes$label)], "c:e")
  }
})

test_that("the tree's node labels are written beside their nodes", {
  s <- small_clades()
  nodes <- partition_nodes(s$comm, s$tree, threads = 1)
  # What ape::nodelabels() is asked to write, seen through a trace.
  seen <- new.env()
  seen$calls <- list()
  tracer <- bquote(if (!missing(text)) {
    assign("calls", c(.(seen)$calls, list(list(text = text, node = node))), envir = .(seen))
  })
  suppressMessages(trace("nodelabels", tracer = tracer, where = asNamespace("ape"), print = FALSE))
  on.exit(suppressMessages(untrace("nodelabels", where = asNamespace("ape"))), add = TRUE)
  draw_to_file(plot(nodes))
  expect_length(seen$calls, 1L)
  expect_identical(seen$calls[[1]]$text, c("root", "ab", "cde", "de"))
  expect_identical(seen$calls[[1]]$node, nodes$node)
  seen$calls <- list()
  draw_to_file(plot(nodes, labels = FALSE))
  expect_length(seen$calls, 0L)
  expect_error(plot(nodes, labels = "yes"), "`labels` must be TRUE or FALSE, not \"yes\".", fixed = TRUE)
})

test_that("the tree's tip labels are left out when too many to read, and its legends stand beside it", {
  skip_if_not_installed("ape")
  seen <- new.env()
  suppressMessages({
    trace("plot.phylo", tracer = bquote(assign("shown", show.tip.label, envir = .(seen))),
          where = asNamespace("ape"), print = FALSE)
    trace("nodelabels", tracer = bquote(if (!missing(text)) assign("written", TRUE, envir = .(seen))),
          where = asNamespace("ape"), print = FALSE)
    # Before legend() returns its box (an exit trace would be undone by
    # its own on.exit()).
    trace("legend", at = length(body(graphics::legend)),
          tracer = bquote(assign("boxes", c(.(seen)$boxes, list(list(left = left))), envir = .(seen))),
          where = asNamespace("graphics"), print = FALSE)
  })
  on.exit(suppressMessages({
    untrace("plot.phylo", where = asNamespace("ape"))
    untrace("nodelabels", where = asNamespace("ape"))
    untrace("legend", where = asNamespace("graphics"))
  }), add = TRUE)
  set.seed(6)
  cases <- list(list(tips = 300, args = list(), shown = FALSE),
                list(tips = 300, args = list(show.tip.label = TRUE), shown = TRUE),
                list(tips = 12, args = list(), shown = TRUE))
  for (case in cases) {
    tree <- ape::rcoal(case$tips)
    # Node labels, as taxonomies give, are written with the tip labels.
    tree$node.label <- sprintf("n%d", seq_len(tree$Nnode))
    comm <- matrix(rpois(6 * case$tips, 1) + 1, 6, dimnames = list(sprintf("p%d", 1:6), tree$tip.label))
    nodes <- suppressMessages(partition_nodes(comm, tree, reps = 9, p_adjust = "holm", threads = 1))
    seen$boxes <- list()
    seen$written <- FALSE
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 7 * 72, height = 6 * 72)
    expect_no_warning(do.call(plot, c(list(nodes), case$args)))
    right <- graphics::par("usr")[2L]
    grDevices::dev.off()
    unlink(file)
    info <- paste(case$tips, "tips", names(case$args))
    expect_identical(seen$shown, case$shown, info = info)
    expect_identical(seen$written, case$shown, info = info)
    # The effect sizes and the significance, each right of the tree.
    expect_length(seen$boxes, 2L)
    for (box in seen$boxes) expect_gt(box$left, right, label = info)
  }
})

test_that("with few species every shuffle of the tips is taken once, for exact p-values", {
  tree <- ape::read.tree(text = "(((a:1,b:1):1,c:2):1,(d:1,e:2):2);")
  set.seed(1)
  comm <- matrix(rpois(30, 2), 6, 5, dimnames = list(sprintf("p%d", 1:6), letters[1:5]))
  expect_message(nodes <- partition_nodes(comm, tree, reps = 200, threads = 1), class = "phylopart_too_few_reps")
  expect_true(attr(nodes, "exact"))
  expect_identical(nodes$n_null, rep(120, 4))
  expect_output(print(nodes), "all 120 shuffles, each once (exact p-values)", fixed = TRUE)
  # The 120 shuffles by hand: the species' names permuted over the columns.
  orders <- as.matrix(expand.grid(rep(list(1:5), 5)))
  orders <- orders[apply(orders, 1, function(o) length(unique(o)) == 5L), ]
  null <- apply(orders, 1, function(o) {
    partition_nodes(`colnames<-`(comm, letters[o]), tree, threads = 1)$Ist
  })
  tie <- 1e-6 * pmax(1, abs(nodes$Ist))
  greater <- rowMeans(null >= nodes$Ist - tie)
  less <- rowMeans(null <= nodes$Ist + tie)
  expect_equal(nodes$p_value, pmin(1, 2 * pmin(greater, less)), tolerance = 1e-14)
  set.seed(99)
  expect_identical(suppressMessages(partition_nodes(comm, tree, reps = 999, threads = 1))$p_value, nodes$p_value)
})

test_that("a sparse table gives the nodes of the dense one, its dense clade sums said and counted first", {
  skip_if_not_installed("Matrix")
  s <- small_clades()
  sparse <- Matrix::Matrix(s$comm, sparse = TRUE)
  for (abundance in c("abundance", "presence")) {
    expect_message(nodes <- partition_nodes(sparse, s$tree, abundance = abundance, threads = 1),
                   class = "phylopart_dense_table")
    expect_identical(nodes, partition_nodes(s$comm, s$tree, abundance = abundance, threads = 1))
  }
  old <- options(phylopart.memory_limit = 100)
  on.exit(options(old))
  e <- tryCatch(partition_nodes(sparse, s$tree, threads = 1), phylopart_error_memory = identity)
  expect_s3_class(e, "phylopart_error_memory")
  expect_identical(e$arg, "comm")
})
