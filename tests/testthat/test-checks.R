# Every form in which users hold their species names, trees and plot names,
# in one table: each reaches the indices of the plain "phylo" tree and
# matrix, or is refused with an error that says what to do.

skip_if_not_installed("ape")

flora_newick <- "((Abies_alba:1,Carex_nigra:2):0.5,(Juncus_effusus:1.5,Poa_annua:0.25):0.75);"
flora_counts <- function() {
  rbind(dry = c(Abies_alba = 3, Carex_nigra = 1, Juncus_effusus = 0, Poa_annua = 2),
        mid = c(Abies_alba = 1, Carex_nigra = 2, Juncus_effusus = 1, Poa_annua = 1),
        wet = c(Abies_alba = 0, Carex_nigra = 1, Juncus_effusus = 4, Poa_annua = 3))
}

test_that("every input a user holds reaches the indices of the plain tree and table", {
  tree <- ape::read.tree(text = flora_newick)
  comm <- flora_counts()
  reference <- partition_diversity(comm, tree)$global
  # An ultrametric clustering of the species, and the same distances as a matrix.
  clustering <- stats::hclust(stats::as.dist(ape::cophenetic.phylo(tree)), method = "average")
  clustered <- partition_diversity(comm, stats::cophenetic(clustering))$global
  dir <- tempfile("trees")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  newick_file <- file.path(dir, "flora.nwk")
  writeLines(flora_newick, newick_file)
  nexus_file <- file.path(dir, "flora.nex")
  ape::write.nexus(tree, file = nexus_file)
  two_trees_file <- file.path(dir, "two.nex")
  ape::write.nexus(tree, ape::read.tree(text = gsub(":1,", ":2,", flora_newick)), file = two_trees_file)
  no_lengths_file <- file.path(dir, "topology.nwk")
  writeLines("((Abies_alba,Carex_nigra),(Juncus_effusus,Poa_annua));", no_lengths_file)
  dotted <- `colnames<-`(comm, make.names(c("Abies alba", "Carex nigra", "Juncus effusus", "Poa annua")))
  spaced <- `colnames<-`(comm, c("Abies alba", "Carex.nigra", "Juncus_effusus", "Poa annua"))
  simmap <- structure(c(unclass(tree), list(maps = as.list(tree$edge.length))), class = c("simmap", "phylo"))
  cont_map <- structure(list(tree = simmap, cols = c("0" = "blue", "1" = "red"), lims = c(0, 1)),
                        class = "contMap")
  backbone <- structure(list(tip.label = list(), edge = tree$edge, Nnode = 3L), class = "backbonePhylo")
  unlabelled <- stats::hclust(stats::dist(1:4))
  matched <- "phylopart_names_matched"
  # Each case: comm, dist, and the global indices expected (or the error,
  # taken literally), with the class of the message that must come.
  cases <- list(
    phylo = list(comm, tree, reference),
    newick_string = list(comm, flora_newick, reference),
    newick_string_padded = list(comm, paste0("  ", flora_newick, "\n"), reference),
    newick_string_rooted = list(comm, paste0("[&R] ", flora_newick), reference),
    newick_file = list(comm, newick_file, reference),
    nexus_file = list(comm, nexus_file, reference),
    hclust = list(comm, clustering, clustered),
    dendrogram = list(comm, stats::as.dendrogram(clustering), clustered),
    simmap = list(comm, simmap, reference),
    contMap = list(comm, cont_map, reference),
    dotted_names = list(dotted, tree, reference, message = matched),
    mixed_names = list(spaced, flora_newick, reference, message = matched),
    two_trees_file = list(comm, two_trees_file, NULL, class = "phylopart_trees"),
    no_such_file = list(comm, "data/flora.nwk",
                        error = "nor the path of a Newick or Nexus file (no such file in "),
    not_newick = list(comm, "Abies alba", error = paste0(
      "`dist` must be a numeric matrix, a dist object or a \"phylo\" tree, not character: \"Abies alba\" ",
      "is not a Newick tree (text such as \"((a:1,b:1):0.5,c:1.5);\") nor the path of a Newick or Nexus file.")),
    several_strings = list(comm, c(flora_newick, flora_newick),
                           error = "`dist` is a character vector of length 2: it must be one string"),
    broken_newick = list(comm, "((Abies_alba:1,Carex_nigra:2);",
                         error = "`dist` could not be read: the Newick string gave the"),
    no_lengths = list(comm, no_lengths_file,
                      error = "`dist` has no edge lengths, and distances between species are sums of them."),
    unlabelled_hclust = list(comm, unlabelled, error = "`dist` is an hclust tree without labels"),
    backbone = list(comm, backbone, error = "phytools::backbone.toPhylo()"),
    other_object = list(comm, list(tree), error = paste0(
      "`dist` must be a numeric matrix, a dist object or a \"phylo\" tree, not list. A Newick string, ",
      "the path of a Newick or Nexus file, an hclust tree and an ade4 \"phylog\" tree are read as trees too.")),
    numbered_data_frame = list(data.frame(plot = 1:3, comm, row.names = NULL), tree, error = paste0(
      "`comm` must have plot names as row names; a data frame with the automatic row names 1..3 ",
      "(as read.csv() and tibbles leave) has none. Name the plots with rownames(comm) <- c(...), or make ",
      "the table with community_matrix(comm, plot = \"plot\") from the column that holds the plot names ",
      "(\"plot\" holds distinct whole numbers: plot numbers?).")),
    unnamed_matrix = list(unname(comm), tree, error = paste0(
      "`comm` must have plot names as row names; it has no row names. Name the plots with ",
      "rownames(comm) <- c(...), or make the table with community_matrix(comm, plot = \"<column>\")"))
  )
  if (requireNamespace("ade4", quietly = TRUE)) {
    cases$phylog <- list(comm, ade4::newick2phylog(flora_newick), reference)
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    messages <- character(0)
    run <- function() {
      withCallingHandlers(partition_diversity(case[[1]], case[[2]]), message = function(m) {
        messages <<- c(messages, class(m)[1L])
        invokeRestart("muffleMessage")
      })
    }
    if (!is.null(case$error)) {
      expect_error(run(), case$error, fixed = TRUE, class = "error", info = name)
      next
    }
    res <- run()
    if (is.null(case$class)) {
      expect_equal(res$global, case[[3]], tolerance = 1e-14, info = name)
    } else {
      expect_s3_class(res, case$class)
    }
    expect_identical(messages, if (is.null(case$message)) character(0) else case$message, info = name)
  }
})

test_that("an ade4 tree gives ade4's own distances, and trees reach partition_test and partition_nodes", {
  skip_if_not_installed("ade4")
  tree <- ade4::newick2phylog(flora_newick)
  # ade4 keeps the square roots of the distances between leaves.
  expect_equal(tip_distances(phylopart:::as_tree_input(tree, "dist"))[names(tree$leaves), names(tree$leaves)],
               as.matrix(tree$Wdist)^2, tolerance = 1e-14, ignore_attr = TRUE)
  comm <- flora_counts()
  set.seed(1)
  from_text <- partition_test(comm, flora_newick, reps = 9)
  set.seed(1)
  expect_identical(from_text$null_values, partition_test(comm, ape::read.tree(text = flora_newick), reps = 9)$null_values)
  expect_identical(partition_nodes(comm, tree, threads = 1)$Ist,
                   partition_nodes(comm, ape::read.tree(text = flora_newick), threads = 1)$Ist)
  two <- c(flora_newick, gsub(":1,", ":2,", flora_newick))
  # Several trees in one text are a test over the trees.
  several <- partition_test(comm, paste(two, collapse = "\n"), reps = 9)
  expect_identical(nrow(several$trees), 2L)
})

test_that("names are matched across dots, and the message lists them", {
  expect_message(phylopart:::match_species(c("Abies.alba", "Carex_nigra", "Poa annua."),
                                           c("Carex nigra", "Abies_alba", "Poa_annua"), "dist"),
                 paste0("Matched 3 species of `comm` to `dist` once spaces, quotes, dots and underscores were ",
                        "set aside: \"Abies.alba\" as \"Abies_alba\", \"Carex_nigra\" as \"Carex nigra\", ",
                        "\"Poa annua.\" as \"Poa_annua\"."),
                 fixed = TRUE, class = "phylopart_names_matched")
  # Two names of the tree that differ only by a dot fit neither.
  expect_warning(got <- suppressMessages(phylopart:::match_species(
    c("Abies.alba", "Carex"), c("Abies alba", "Abies_alba", "Carex"), "dist", missing = "drop")), class = "phylopart_species_dropped")
  expect_identical(got, c(NA, 3L))
})

test_that("errors are classed by kind and name their argument; warnings and messages are classed", {
  comm <- two_plots()
  d <- three_species_dist()
  long <- data.frame(site = c("a", "a", "b"), taxon = c("x", "x", "y"))
  wide <- data.frame(site = c("a", "b", "b"), note = "ok", x = c(1, 0, 2), y = c(0, 1, 1))
  # Each case: the call, the kind of its error and the argument it names, or
  # the class of its warning or message.
  cases <- list(
    threads = list(quote(partition_diversity(comm, d, threads = -1)), "input", "threads"),
    choice = list(quote(partition_diversity(comm, d, abundance = "weights")), "input", "abundance"),
    indices = list(quote(partition_diversity(comm, d, indices = "ist")), "input", "indices"),
    bounds = list(quote(partition_test(comm, d, reps = 3, bounds = 1)), "input", "bounds"),
    pairwise = list(quote(partition_test(comm, d, reps = 3, pairwise = NA)), "input", "pairwise"),
    not_a_tree = list(quote(partition_diversity(comm, "(x,y);")), "dist", "dist"),
    lacks_species = list(quote(partition_diversity(comm, three_species_dist(c("x", "y", "q")))), "dist", "dist"),
    tree_tips = list(quote(tip_distances(ape::read.tree(text = "(x,y);"))), "dist", "phy"),
    null = list(quote(partition_test(comm, d, reps = 3, null = "nonsense")), "null", "null"),
    steps = list(quote(partition_test(comm, d, reps = 3, null = "tips", burnin = 5)), "null", "burnin"),
    memory = list(quote(phylopart:::check_memory(1e30, "x", "a test")), "memory", "x"),
    species_dropped = list(quote(partition_diversity(cbind(comm, q = 1), d, missing = "drop")),
                           class = "phylopart_species_dropped", type = "warning"),
    names_matched = list(quote(partition_diversity(`colnames<-`(comm, c("x", "y", "z ")), d)),
                         class = "phylopart_names_matched", type = "message"),
    long_rows = list(quote(community_matrix(long, "site", "taxon")),
                     class = "phylopart_rows_repeated", type = "message"),
    wide_rows = list(quote(community_matrix(wide[-2L], "site")),
                     class = "phylopart_rows_repeated", type = "message"),
    wide_columns = list(quote(community_matrix(wide[-3L, ], "site")),
                        class = "phylopart_columns_ignored", type = "message")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    if (is.null(case$class)) {
      err <- tryCatch(eval(case[[1]]), error = identity)
      expect_s3_class(err, c(paste0("phylopart_error_", case[[2]]), "phylopart_error", "error", "condition"),
                      exact = TRUE)
      expect_identical(err$arg, case[[3]], info = name)
      expect_true(startsWith(conditionMessage(err), sprintf("`%s` ", case[[3]])), info = name)
      expect_null(conditionCall(err), info = name)
    } else {
      caught <- tryCatch(eval(case[[1]]), warning = identity, message = identity)
      expect_s3_class(caught, c(case$class, case$type, "condition"), exact = TRUE)
      expect_null(conditionCall(caught), info = name)
    }
  }
})

test_that("one pass finds every plot at fault, on dense and sparse tables and any number of threads", {
  comm <- matrix(2, 6, 9, dimnames = list(letters[1:6], LETTERS[1:9]))
  comm[2, 1] <- -1
  comm[5, 9] <- -2
  comm[3, 4] <- 0.5
  comm[6, 7] <- Inf
  with_na <- replace(comm, c(8, 54), NA)
  rows <- function(found) {
    bits <- as.integer(found$faults)
    lapply(c(missing = 1L, infinite = 2L, negative = 4L, fractional = 8L),
           function(bit) which(bitwAnd(bits, bit) > 0L))
  }
  checks <- function(table, ...) phylopart:::table_checks(table, "counts", ...)
  expect_identical(rows(checks(with_na))$missing, c(2L, 6L))
  expect_identical(rows(checks(comm)), list(missing = integer(0), infinite = 6L, negative = c(2L, 5L),
                                            fractional = 3L))
  # Plots beyond one thread's share, the faults and values spread over them.
  set.seed(11)
  large <- matrix(rpois(3 * 9000, 0.3), 9000, 3) * 1
  large[cbind(c(17, 4500, 8999), 1:3)] <- c(NA, -1, 2.5)
  large[6000, 2] <- Inf
  one <- checks(large, threads = 1L)
  expect_identical(rows(one), list(missing = 17L, infinite = 6000L, negative = 4500L, fractional = 8999L))
  sparse <- methods::as(Matrix::Matrix(large, sparse = TRUE), "CsparseMatrix")
  for (found in list(checks(large, threads = 3L), checks(sparse))) expect_identical(found, one)
  clean <- abs(large[-c(17, 6000), ])
  clean[!is.finite(clean)] <- 0
  found <- phylopart:::table_checks(clean, "abundance")
  expect_identical(found$totals, rowSums(clean))
  expect_identical(found$richness, as.integer(rowSums(clean != 0)))
  expect_identical(found$held, colSums(clean) > 0)
  expect_false(found$presences)
  expect_true(phylopart:::table_checks((clean > 0) * 1, "presence")$presences)
  presence <- abs(comm[, -7])
  # Presences are read as such by the engine: the table is not copied for them.
  expect_identical(phylopart:::check_comm(presence, "presence"), presence)
  expect_identical(phylopart:::dense_table(presence, "comm", "a test", presence = TRUE), (presence > 0) * 1)
})
