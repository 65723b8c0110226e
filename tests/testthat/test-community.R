# Survey data as they come from the field and from other packages: long and
# wide tables, tibbles, sparse matrices, names written differently in the
# table and in the tree.

# ((Abies_alba:1, Carex_nigra:2):0.5, ('Juncus effusus':1.5, Poa_annua:0.25):0.75),
# built without ape; the quotes stay in the label as tree readers keep them.
flora_tree <- function() {
  structure(list(edge = cbind(c(5L, 6L, 6L, 5L, 7L, 7L), c(6L, 1L, 2L, 7L, 3L, 4L)),
                 edge.length = c(0.5, 1, 2, 0.75, 1.5, 0.25),
                 tip.label = c("Abies_alba", "Carex_nigra", "'Juncus effusus'", "Poa_annua"),
                 Nnode = 3L),
            class = "phylo")
}

# The survey as a long table: a repeated row for wet / Carex nigra.
flora_long <- function() {
  data.frame(site = c("dry", "dry", "mid", "mid", "wet", "wet", "wet"),
             taxon = c("Abies alba", "Carex nigra", "Carex nigra", "Poa annua",
                       "Carex nigra", "Juncus effusus", "Carex nigra"),
             n = c(3, 1, 2, 2, 4, 6, 2),
             stringsAsFactors = FALSE)
}

# The same survey as the plots by species matrix, named as in the tree.
flora_matrix <- function() {
  rbind(dry = c(Abies_alba = 3, Carex_nigra = 1, "'Juncus effusus'" = 0, Poa_annua = 0),
        mid = c(0, 2, 0, 2),
        wet = c(0, 6, 6, 0))
}

test_that("community_matrix reads long and wide tables", {
  skip_if_not_installed("tibble")
  long <- flora_long()
  expected <- rbind(dry = c("Abies alba" = 3, "Carex nigra" = 1, "Poa annua" = 0, "Juncus effusus" = 0),
                    mid = c(0, 2, 2, 0),
                    wet = c(0, 6, 0, 6))
  expect_message(got <- community_matrix(long, "site", "taxon", "n"),
                 "(\"wet / Carex nigra\"): their values are summed", fixed = TRUE)
  expect_identical(got, expected)
  expect_message(presence <- community_matrix(long, "site", "taxon"), "each pair counts as one presence")
  expect_identical(presence, (expected > 0) + 0)
  # Factor columns give their levels' order, unused levels left out.
  long$site <- factor(long$site, levels = c("wet", "none", "mid", "dry"))
  got <- suppressMessages(community_matrix(tibble::as_tibble(long), "site", "taxon", "n"))
  expect_identical(got, expected[c("wet", "mid", "dry"), ])

  wide <- data.frame(site = c("dry", "mid", "wet", "wet"), note = "ok", abies = c(3, 0, 0, 0),
                     carex = c(1L, 2L, 4L, 2L), juncus = c(0, 0, 6, 0))
  expect_message(expect_message(got <- community_matrix(wide, "site"),
                                "not read as species: \"note\"", class = "phylopart_columns_ignored"),
                 "Plots named in more than one row of `data` (\"wet\")", fixed = TRUE,
                 class = "phylopart_rows_repeated")
  expect_identical(got, rbind(dry = c(abies = 3, carex = 1, juncus = 0),
                              mid = c(0, 2, 0), wet = c(0, 6, 6)))
  expect_identical(suppressMessages(community_matrix(tibble::as_tibble(wide), "site")), got)
})

test_that("community_matrix refuses what it cannot read, by argument", {
  long <- flora_long()
  cases <- list(
    list(list(data = as.matrix(long)), "`data` must be a data frame, not matrix"),
    list(list(plot = "plot"), "`plot` names no column of `data`: \"plot\" is not among \"site\", \"taxon\", \"n\""),
    list(list(plot = 1), "`plot` must be the name of a column of `data`, not 1"),
    list(list(species = c("taxon", "n")), "`species` must be the name of a column"),
    list(list(species = "site"), "`species` must name another column than `plot`"),
    list(list(value = "taxon"), "`value` must name another column than `plot` and `species`"),
    list(list(value = "note", data = cbind(long, note = "x")), "`value` column \"note\" must be numeric, not character"),
    list(list(data = replace(long, "n", list(replace(long$n, 2, NA)))), "`value` column \"n\" has missing values in rows 2."),
    list(list(data = replace(long, "site", list(replace(long$site, 5, NA)))), "`plot` column \"site\" has missing names in rows 5."),
    list(list(species = NULL), "`value` goes with a long table"),
    list(list(species = NULL, value = NULL, data = long[1:2]), "`data` has no numeric columns besides `plot`")
  )
  for (case in cases) {
    args <- list(data = long, plot = "site", species = "taxon", value = "n")
    for (name in names(case[[1]])) args[name] <- list(case[[1]][[name]])
    expect_error(do.call(community_matrix, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("partition_diversity takes tables as they come", {
  skip_if_not_installed("tibble")
  skip_if_not_installed("Matrix")
  tree <- flora_tree()
  reference <- partition_diversity(flora_matrix(), tree)$global
  long <- flora_long()
  as_table <- function(data, ...) suppressMessages(community_matrix(data, ...))
  from_long <- as_table(long, "site", "taxon", "n")
  wide <- data.frame(site = rownames(from_long), from_long, check.names = FALSE)
  names_matched <- "phylopart_names_matched"
  # Each case: the table, further arguments, and what must come of it
  # besides the reference indices (or the error instead).
  cases <- list(
    exact = list(flora_matrix()),
    long = list(from_long, message = names_matched),
    wide_with_plot_column = list(as_table(wide, "site"), message = names_matched),
    tibble = list(as_table(tibble::as_tibble(long), "site", "taxon", "n"), message = names_matched),
    data_frame_with_plot_column = list(wide, error = "If \"site\" holds the plot names, community_matrix()"),
    tibble_without_row_names = list(tibble::as_tibble(flora_matrix()),
                                    error = "`comm` must have plot names as row names; a data frame"),
    sparse = list(Matrix::Matrix(flora_matrix(), sparse = TRUE)),
    sparse_negative = list(Matrix::Matrix(replace(flora_matrix(), 6, -1), sparse = TRUE),
                           error = "`comm` has negative values in plots \"wet\"."),
    sparse_nan = list(Matrix::Matrix(replace(flora_matrix(), 4, NaN), sparse = TRUE),
                      error = "`comm` has missing (NA or NaN) values in plots \"dry\"."),
    transposed = list(t(flora_matrix()), error = "`comm` looks transposed: its rows (\"Abies_alba\""),
    transposed_near_names = list(t(from_long), error = "Put plots in rows and species in columns with t(comm)."),
    quoted_names = list(`colnames<-`(flora_matrix(), c("'Abies alba'", "\"Carex nigra\"", " Juncus_effusus", "Poa  annua")),
                        message = names_matched),
    zero_columns = list(cbind(flora_matrix(), Salix_alba = 0, Poa_annua2 = 0)),
    missing_stop = list(cbind(flora_matrix(), Salix_alba = c(1, 0, 0)),
                        error = "`dist` lacks 1 species of `comm`: \"Salix_alba\". Leave them out with missing = \"drop\"."),
    missing_drop = list(cbind(flora_matrix(), Salix_alba = c(1, 0, 0)), missing = "drop",
                        warning = paste0("`dist` lacks 1 species of `comm`: \"Salix_alba\"; they are left out, ",
                                         "with 4.76 % of the table's total abundance.")),
    drop_empties_a_plot = list(cbind(flora_matrix(), Salix_alba = 1)[, c(1, 3, 5)], missing = "drop",
                               warning = "lacks 1 species",
                               error = "`comm` has plots without any species once the species missing from `dist` are left out: \"mid\".")
  )
  # entropart's MetaCommunity: species by communities as `Nsi`, and the
  # communities' weights `Wi`.
  metacommunity <- function(weights = rep(1 / 3, 3)) {
    structure(list(Nsi = t(flora_matrix()), Wi = weights), class = "MetaCommunity")
  }
  cases <- c(cases, list(
    metacommunity = list(metacommunity()),
    metacommunity_weighted = list(metacommunity(c(0.5, 0.3, 0.2)), message = "phylopart_weights_ignored"),
    metacommunity_without_table = list(structure(list(Ns = 1:4), class = "MetaCommunity"),
                                       error = "`comm` is an entropart MetaCommunity without its table")))
  if (requireNamespace("bit64", quietly = TRUE)) {
    # 64-bit integers, whose bits R alone would read as tiny doubles.
    wide64 <- as.data.frame(flora_matrix(), optional = TRUE)
    wide64[[2L]] <- bit64::as.integer64(wide64[[2L]])
    matrix64 <- bit64::as.integer64(flora_matrix())
    dim(matrix64) <- dim(flora_matrix())
    dimnames(matrix64) <- dimnames(flora_matrix())
    beyond <- wide64
    beyond[[2L]][1L] <- bit64::as.integer64("9007199254740993")
    cases <- c(cases, list(
      integer64_column = list(wide64),
      integer64_matrix = list(matrix64),
      integer64_beyond = list(beyond, error = "`comm` holds 64-bit integers beyond 2^53 (column \"Carex_nigra\"), which a double cannot hold exactly: 9007199254740993.")))
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- list(comm = case[[1]], dist = tree, missing = if (is.null(case$missing)) "stop" else case$missing)
    messages <- character(0)
    warnings <- character(0)
    run <- function() {
      withCallingHandlers(do.call(partition_diversity, args),
        message = function(m) {
          messages <<- c(messages, class(m)[1L])
          invokeRestart("muffleMessage")
        },
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
    }
    if (is.null(case$error)) {
      expect_identical(run()$global, reference, info = name)
    } else {
      expect_error(run(), case$error, fixed = TRUE, info = name)
    }
    expect_identical(messages, if (is.null(case$message)) character(0) else case$message, info = name)
    if (is.null(case$warning)) {
      expect_length(warnings, 0)
    } else {
      expect_match(warnings, case$warning, fixed = TRUE, all = TRUE, info = name)
    }
  }
})

test_that("names are matched exactly first, then loosely where only one name fits", {
  match <- function(...) suppressMessages(phylopart:::match_species(..., arg = "dist", missing = "drop"))
  # Each case: the table's names, the tree's, and the positions matched, or
  # the class of the error: names that a loose match would have to guess
  # between stop the call, even under missing = "drop".
  cases <- list(
    exact_before_loose = list(c("Abies alba", "Abies_alba"), c("Abies_alba", "Abies alba"), c(2L, 1L)),
    two_columns_one_name = list(c("Abies_alba", "Abies  alba"), c("Abies alba", "Abies_alba"), "phylopart_error_input"),
    two_names_fit = list(c("Abies alba", "Carex"), c("Abies_alba", "'Abies alba'", "Carex"), "phylopart_error_dist"),
    two_species_fit = list(c("Abies alba", "Abies_alba ", "Carex"), c("'Abies alba'", "Carex"), "phylopart_error_input"),
    case_is_kept = list(c("abies alba", "Carex"), c("Abies_alba", "Carex"), c(NA, 2L))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    if (is.character(case[[3]])) {
      expect_error(match(case[[1]], case[[2]]), class = case[[3]], info = name)
      next
    }
    if (anyNA(case[[3]])) expect_warning(got <- match(case[[1]], case[[2]]), "left out") else got <- match(case[[1]], case[[2]])
    expect_identical(got, case[[3]], info = name)
  }
  expect_message(phylopart:::match_species(c("Abies alba", "Carex"), c("Carex", "Abies_alba"), "dist"),
                 "Matched 1 species of `comm` to `dist` once spaces, quotes, dots and underscores were set aside: \"Abies alba\" as \"Abies_alba\".",
                 fixed = TRUE, class = "phylopart_names_matched")
})

test_that("missing species and sparse tables reach partition_test", {
  skip_if_not_installed("Matrix")
  tree <- flora_tree()
  comm <- cbind(flora_matrix(), Salix_alba = c(1, 0, 0))
  set.seed(1)
  expect_warning(dropped <- partition_test(Matrix::Matrix(comm, sparse = TRUE), tree, reps = 5, missing = "drop"),
                 "Salix_alba")
  set.seed(1)
  expect_identical(dropped$null_values, partition_test(flora_matrix(), tree, reps = 5)$null_values)
  expect_error(partition_test(comm, tree, reps = 5, missing = "keep"),
               "`missing` must be one of \"stop\", \"drop\", not \"keep\".", fixed = TRUE)
})
