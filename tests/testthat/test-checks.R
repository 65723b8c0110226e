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
  # A name with the characters of Newick text is still a path.
  odd_name_file <- file.path(dir, "flora (v2);.nwk")
  writeLines(flora_newick, odd_name_file)
  # A file past the size read, sparse: nothing of it is read.
  huge_file <- file.path(dir, "huge.nwk")
  huge <- file(huge_file, "wb")
  seek(huge, 2^28)
  writeBin(as.raw(59L), huge)
  close(huge)
  not_regular <- "not a regular file: a tree is read from a regular file only."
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
    odd_name_file = list(comm, odd_name_file, reference),
    directory = list(comm, dir, error = paste0("`dist` names \"", dir, "\", a directory, ", not_regular),
                     class = "phylopart_error_dist"),
    huge_file = list(comm, huge_file, error = "a file of 268,435,457 bytes: tree files are read up to 256 MB",
                     class = "phylopart_error_dist"),
    no_lengths = list(comm, no_lengths_file,
                      error = "`dist` has no edge lengths, and distances between species are sums of them."),
    unlabelled_hclust = list(comm, unlabelled, error = "`dist` is an hclust tree without labels"),
    backbone = list(comm, backbone, error = "phytools::backbone.toPhylo()"),
    taxonomy = list(comm, data.frame(genus = c("Abies", "Carex", "Juncus", "Poa"), row.names = colnames(comm)),
                    error = "`dist` is a data frame of names, not numbers: a taxonomy? Give it as distances with vegan::taxa2dist(dist)"),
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
  # Paths that would wait forever (a FIFO with no writer) or never end.
  fifo <- file.path(dir, "fifo")
  if (.Platform$OS.type == "unix" && nzchar(Sys.which("mkfifo")) && system2("mkfifo", fifo) == 0L) {
    cases$fifo <- list(comm, fifo, error = paste0("`dist` names \"", fifo, "\", a FIFO, ", not_regular),
                        class = "phylopart_error_dist")
  }
  if (file.exists("/dev/zero")) {
    cases$endless_device <- list(comm, "/dev/zero", error = paste("`dist` names \"/dev/zero\", a character device,",
                                                                  not_regular),
                                  class = "phylopart_error_dist")
  }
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
      expect_error(run(), case$error, fixed = TRUE, class = if (is.null(case$class)) "error" else case$class,
                   info = name)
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
  # Two names of the tree that differ only by a dot fit neither, and are
  # named rather than dropped.
  expect_error(phylopart:::match_species(c("Abies.alba", "Carex"), c("Abies alba", "Abies_alba", "Carex"), "dist",
                                         missing = "drop"),
               "`dist` has names that are one name once spaces, underscores and dots are taken alike: \"Abies alba\", \"Abies_alba\"",
               fixed = TRUE, class = "phylopart_error_dist")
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
      # The call the user made, whatever helper stopped; none for a helper called directly.
      called <- case[[1]][[1]]
      expect_identical(conditionCall(err), if (is.symbol(called)) case[[1]], info = name)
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

test_that("inputs that are nearly right are taken as meant, or refused with a classed error saying what is wrong", {
  tree <- ape::read.tree(text = flora_newick)
  comm <- flora_counts()
  # A centroid clustering whose third merge lies below the second: an
  # inversion, a negative edge length.
  points <- rbind(Abies_alba = c(0, 0), Carex_nigra = c(1, 0), Juncus_effusus = c(0.5, 0.9), Poa_annua = c(10, 10))
  inverted <- stats::hclust(stats::dist(points)^2, method = "centroid")
  huge <- ape::read.tree(text = "((Abies_alba:1e308,Carex_nigra:1e308):1,(Juncus_effusus:1,Poa_annua:1):1);")
  # ape::as.phylo() of an "average" clustering leaves ties as lengths a few
  # ulps below 0: rounding, taken as 0.
  tied <- "((Abies_alba:1,Carex_nigra:2):%s,(Juncus_effusus:1.5,Poa_annua:0.25):0.75);"
  rounded <- ape::read.tree(text = sprintf(tied, "-1e-16"))
  positions <- cbind(lon = c(4, 5, 6), lat = c(50, 51, 53))
  rownames(positions) <- rownames(comm)
  grouped <- function(groups) partition_diversity(comm, tree, groups = groups)$groups$indices
  spaced <- function(coords, ...) as.vector(partition_space(comm, tree, coords = coords, classes = 1, reps = 0, ...)$plot_dist)
  routes <- function(dist) {
    lapply(c(FALSE, TRUE), function(route) {
      old <- options(phylopart.tree_route = route)
      on.exit(options(old))
      tryCatch(partition_diversity(comm, dist), error = identity)
    })
  }
  # Each case: the call and the class and words of its error, or the value
  # it must equal.
  cases <- list(
    groups_typo = list(quote(grouped(c(dry = "A", mdi = "A", wet = "B"))), "phylopart_error_input",
                       "`groups` lacks plots of `comm`: \"mid\"; names plots that `comm` does not have: \"mdi\"."),
    groups_duplicated = list(quote(grouped(c(dry = "a", dry = "b", wet = "b"))), "phylopart_error_input",
                             "lacks plots of `comm`: \"mid\"; names plots more than once: \"dry\"."),
    groups_shuffled = list(quote(grouped(c(wet = "B", dry = "A", mid = "A"))), value = grouped(c("A", "A", "B"))),
    coords_foreign = list(quote(spaced(`rownames<-`(positions, c("1", "2", "3")))), "phylopart_error_input",
                          "`coords` lacks plots of `comm`: \"dry\", \"mid\", \"wet\"; names plots that `comm` does not have: \"1\", \"2\", \"3\"."),
    coords_shuffled = list(quote(spaced(positions[3:1, ])), value = spaced(positions)),
    plot_dist_foreign = list(quote(partition_space(comm, tree, plot_dist = stats::dist(`rownames<-`(positions, c("dry", "mid", "pond"))), reps = 0)),
                             "phylopart_error_input", "`plot_dist` lacks plots of `comm`: \"wet\"; names plots that `comm` does not have: \"pond\"."),
    lat_lon_order = list(quote(spaced(positions[, c("lat", "lon")])), value = spaced(positions)),
    lat_lon_degrees = list(quote(spaced(positions)), value = spaced(positions, longlat = TRUE)),
    y_x_order = list(quote(spaced(cbind(Y = c(0, 3, 0), X = c(0, 0, 4)))), value = c(3, 4, 5)),
    latitude_range = list(quote(spaced(cbind(Latitude = c(50, 51, 95), Longitude = 1:3))), "phylopart_error_input",
                          "`coords` has latitudes beyond -90 to 90 degrees in column \"Latitude\", for plots \"wet\"."),
    longitude_range = list(quote(spaced(cbind(lat = 1:3, long = c(4, 5, 400)))), "phylopart_error_input",
                           "`coords` has longitudes beyond -360 to 360 degrees in column \"long\", for plots \"wet\"."),
    two_spellings = list(quote(partition_diversity(cbind(comm, `Abies alba` = 1), tree)), "phylopart_error_input",
                         "`comm` has columns that are one name once spaces, underscores and dots are taken alike and surrounding blanks dropped: \"Abies_alba\", \"Abies alba\". Add each set up"),
    trailing_blank = list(quote(partition_diversity(cbind(comm, `Poa_annua ` = 1), tree, missing = "drop")),
                          "phylopart_error_input", "\"Poa_annua\", \"Poa_annua \"."),
    case_only = list(quote(partition_diversity(`colnames<-`(comm, c("abies_alba", colnames(comm)[-1])), tree)),
                     "phylopart_error_dist", paste0("`dist` lacks 1 species of `comm`: \"abies_alba\". It matches a name of ",
                                                    "`dist` only up to case, \"abies_alba\" of `comm` and \"Abies_alba\": names are ",
                                                    "matched with their case, so write them alike.")),
    negative_length = list(quote(routes(inverted)), "phylopart_error_dist", paste0(
      "`dist` has negative edge lengths, and distances between species are sums of them: edge 4 (above node 7, -0.095). ",
      "Trees from stats::hclust() with centroid or median linkage")),
    rounding_below_zero = list(quote(lapply(routes(rounded), `[[`, "global")),
                               value = lapply(routes(ape::read.tree(text = sprintf(tied, "0"))), `[[`, "global")),
    overflow = list(quote(routes(huge)), "phylopart_error_dist", "`dist` has edge lengths whose sums overflow"),
    overflow_tips = list(quote(tip_distances(huge)), "phylopart_error_dist", "`phy` has edge lengths whose sums overflow")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- tryCatch(suppressMessages(eval(case[[1]])), error = identity)
    if (!is.null(case$value)) {
      expect_equal(got, case$value, tolerance = 1e-14, info = name)
      next
    }
    # Both routes of a tree give the same error.
    errors <- if (inherits(got, "condition")) list(got) else got
    for (error in errors) {
      expect_s3_class(error, case[[2]])
      expect_true(grepl(case[[3]], conditionMessage(error), fixed = TRUE), info = paste(name, conditionMessage(error)))
      expect_false(grepl("missing = \"drop\"", conditionMessage(error), fixed = TRUE), info = name)
    }
  }
  # A mismatch names what it found, for the caller to act on.
  typo <- tryCatch(grouped(c(dry = "A", mdi = "A", wet = "B")), error = identity)
  expect_identical(typo[c("absent", "foreign", "duplicated")], list(absent = "mid", foreign = "mdi", duplicated = character(0)))
  expect_identical(tryCatch(routes(inverted), error = identity)[[2]]$edges, 4L)
  # Species left out are counted in individuals, not only in species.
  expect_warning(partition_diversity(cbind(comm, Salix_alba = c(6, 0, 0)), tree, abundance = "counts", missing = "drop"),
                 "`dist` lacks 1 species of `comm`: \"Salix_alba\"; they are left out, with 6 of the table's 25 individuals (24 %).",
                 fixed = TRUE, class = "phylopart_species_dropped")
  trees <- c(tree, ape::drop.tip(tree, "Poa_annua"))
  expect_warning(partition_diversity(comm, trees, abundance = "counts", missing = "drop"),
                 "1 species of `comm` are left out, with 6 of the table's 19 individuals (31.6 %), so that every tree",
                 fixed = TRUE, class = "phylopart_species_dropped")
})
