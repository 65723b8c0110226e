# The survey: one constructor, a few modifiers, no edits by hand.

# 6 plots of 5 species (one absent from the first three plots) with
# distances between them, and a grouping of the plots.
survey_inputs <- function() {
  species <- c("a", "b", "c", "d", "e")
  comm <- rbind(p1 = c(5, 3, 0, 1, 0), p2 = c(0, 2, 6, 4, 0), p3 = c(4, 4, 1, 0, 0),
                p4 = c(1, 0, 5, 5, 2), p5 = c(2, 2, 2, 2, 2), p6 = c(0, 7, 1, 0, 3))
  colnames(comm) <- species
  d <- as.matrix(stats::dist(cbind(c(0, 1, 4, 4.5, 7), c(0, 0.5, 1, 2, 0))))
  dimnames(d) <- list(species, species)
  list(comm = comm, d = d, groups = factor(c("x", "x", "y", "y", "z", "z")))
}

# What the engine gives on a survey, the plot and species names left out:
# a survey made by a modifier and one made from its table are compared by
# their values.
engine_values <- function(survey) {
  run <- phylopart:::run_partition(survey, pairs = TRUE)
  list(global = run$global, n_pairs = run$n_pairs, within = unname(unlist(run$within)),
       pairwise = lapply(run$pairwise, as.vector), between = lapply(run$between, as.vector))
}

test_that("the constructor checks the inputs once into a classed record", {
  s <- survey_inputs()
  survey <- phylopart:::new_survey(s$comm, s$d, "counts", NULL)
  expect_s3_class(survey, "phylopart_survey")
  expect_named(survey, c("comm", "dist", "index", "max_distance", "tree", "code", "abundance", "bounds", "lineages",
                         "engine", "threads", "n_values", "plots", "species", "weights"))
  expect_identical(survey$plots, rownames(s$comm))
  expect_identical(survey$species, colnames(s$comm))
  expect_identical(survey$code, 2L)
  expect_null(survey$threads)
  expect_identical(survey$dist[survey$index, survey$index], s$d)
  # With depths, the lineages of the table's species are cut once.
  profiled <- phylopart:::new_survey(s$comm, s$d, "counts", c(1, 3))
  expect_identical(profiled$lineages$held, 1:5)
})

test_that("no field of a survey is set by hand", {
  s <- survey_inputs()
  survey <- phylopart:::new_survey(s$comm, s$d, "abundance", NULL)
  before <- survey
  edits <- list(dollar = function(x) x$threads <- 1L,
                brackets = function(x) x[["comm"]] <- s$comm[1:2, ],
                bracket = function(x) x["weights"] <- list("totals"))
  for (name in names(edits)) {
    expect_error(edits[[name]](survey), class = "phylopart_error_internal", info = name)
  }
  expect_identical(survey, before)
  expect_error(phylopart:::survey_with_table(survey, s$comm[, -1]), "the shape of its own",
               class = "phylopart_error_internal")
  expect_error(phylopart:::survey_with_index(survey, c(survey$index, 1L)), class = "phylopart_error_internal")
  expect_error(phylopart:::survey_with_index(survey, c(survey$index[-1], 99L)), "do not fit together",
               class = "phylopart_error_internal")
})

test_that("each modifier gives the engine's values of a survey made from its table, and leaves the original", {
  s <- survey_inputs()
  reversed <- s$comm[6:1, ]
  shuffle <- c(3L, 1L, 5L, 2L, 4L)
  # The distances under which each species reads the row that the shuffle
  # gives it, the rows in the same order (the order the engine reads).
  relabelled <- s$d
  dimnames(relabelled) <- rep(list(colnames(s$comm)[order(shuffle)]), 2)
  cases <- list(
    table = list(function(x) phylopart:::survey_with_table(x, unname(reversed)), function(a) list(reversed, s$d, a)),
    index = list(function(x) phylopart:::survey_with_index(x, x$index[shuffle]), function(a) list(s$comm, relabelled, a)),
    groups = list(function(x) phylopart:::survey_pooled(x, s$groups),
                  function(a) list(rowsum(s$comm, s$groups), s$d, a)),
    # All plots pooled are read as abundances, under "presence" the plots
    # that hold each species.
    all = list(function(x) phylopart:::survey_pooled(x),
               function(a) {
                 totals <- colSums(if (a == "presence") s$comm > 0 else s$comm)
                 list(rbind(pooled = totals, again = totals), s$d, "abundance")
               }))
  for (abundance in c("abundance", "counts", "presence")) {
    survey <- phylopart:::new_survey(s$comm, s$d, abundance, NULL)
    before <- survey
    for (name in names(cases)) {
      changed <- cases[[name]][[1]](survey)
      direct <- do.call(phylopart:::new_survey, c(cases[[name]][[2]](abundance), list(NULL)))
      expect_s3_class(changed, "phylopart_survey")
      expect_identical(engine_values(changed), engine_values(direct), info = paste(name, abundance))
    }
    expect_identical(survey, before)
  }
  # The plots' weights and the threads.
  totals <- phylopart:::new_survey(s$comm, s$d, "abundance", NULL, weights = "totals")
  equal <- phylopart:::survey_weighted_equally(totals)
  expect_identical(equal$weights, "equal")
  expect_identical(engine_values(equal), engine_values(phylopart:::new_survey(s$comm, s$d, "abundance", NULL)))
  expect_identical(totals$weights, "totals")
  expect_identical(phylopart:::survey_threads(totals, 2L)$threads, 2L)
  expect_identical(phylopart:::survey_threads(phylopart:::new_survey(s$comm, s$d, "abundance", NULL, threads = 1),
                                              2L)$threads, 1L)
})

test_that("a survey of groups of species gives the Ist of their table", {
  s <- survey_inputs()
  for (abundance in c("abundance", "counts", "presence")) {
    # Ist takes no distances: the table's own, in time linear in the plots.
    expected <- partition_diversity(s$comm, s$d, abundance, pairwise = FALSE, indices = "Ist")$global[["Ist"]]
    expect_identical(phylopart:::identity_ist(unname(s$comm), abundance), expected, info = abundance)
  }
})

test_that("another table of a survey's groups makes the survey of that table, and only for a survey of groups", {
  s <- survey_inputs()
  groups <- phylopart:::survey_of_groups(matrix(0, 0L, 5L), "counts")
  before <- groups
  for (table in list(unname(s$comm), s$comm[2:4, ])) {
    expect_identical(phylopart:::survey_with_groups(groups, table), phylopart:::survey_of_groups(table, "counts"))
  }
  expect_identical(groups, before)
  wrong <- list(width = unname(s$comm[, -1]), integers = matrix(1L, 2L, 5L), frame = as.data.frame(s$comm))
  for (name in names(wrong)) {
    expect_error(phylopart:::survey_with_groups(groups, wrong[[name]]), "one column per group",
                 class = "phylopart_error_internal", info = name)
  }
  survey <- phylopart:::new_survey(s$comm, s$d, "counts", NULL)
  expect_error(phylopart:::survey_with_groups(survey, s$comm), class = "phylopart_error_internal")
})
