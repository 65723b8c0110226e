# Five plots; two pairs of plots are alike, and plot5 holds a single
# species, so its phylogenetic indices are not numbers.
little_survey <- function() {
  d <- matrix(c(0, 1, 4, 4,
                1, 0, 4, 4,
                4, 4, 0, 2,
                4, 4, 2, 0), 4, dimnames = list(letters[1:4], letters[1:4]))
  comm <- rbind(p1 = c(a = 5, b = 3, c = 0, d = 1), p2 = c(a = 4, b = 4, c = 1, d = 0),
                p3 = c(a = 0, b = 1, c = 6, d = 4), p4 = c(a = 1, b = 0, c = 5, d = 5),
                p5 = c(a = 0, b = 0, c = 0, d = 3))
  list(comm = comm, d = d)
}

test_that("the heat map draws every index, plots ordered by their clustering", {
  s <- little_survey()
  res <- partition_diversity(s$comm[1:4, ], s$d)
  for (index in c("Pst", "Ist", "Bst", "PIst")) {
    drawn <- draw_to_file(plot(res, index = index))
    expect_setequal(rownames(drawn), rownames(s$comm)[1:4])
    expect_identical(colnames(drawn), rownames(drawn))
    expect_true(all(is.na(diag(drawn))))
    full <- as.matrix(res$pairwise[[index]])
    expect_identical(drawn[upper.tri(drawn)], full[rownames(drawn), colnames(drawn)][upper.tri(drawn)])
  }
  # The two alike pairs stand next to each other.
  drawn <- draw_to_file(plot(res))
  position <- match(c("p1", "p2", "p3", "p4"), rownames(drawn))
  expect_equal(abs(position[1] - position[2]), 1)
  expect_equal(abs(position[3] - position[4]), 1)
  expect_error(plot(res, index = "Qst"), "`index` must be one of", fixed = TRUE)
})

test_that("the heat map copes with indices that are not numbers", {
  s <- little_survey()
  expect_warning(res <- partition_diversity(s$comm, s$d), class = "phylopart_undefined")
  expect_true(any(is.nan(res$pairwise$PIst)))
  drawn <- draw_to_file(plot(res, index = "PIst", main = "With a one-species plot"))
  expect_setequal(rownames(drawn), rownames(s$comm))
  # Two plots only: nothing to cluster.
  two <- partition_diversity(s$comm[c(1, 3), ], s$d)
  expect_identical(rownames(draw_to_file(plot(two))), c("p1", "p3"))
})

test_that("the null distributions draw, degenerate ones included", {
  s <- little_survey()
  set.seed(1)
  test <- partition_test(s$comm[1:4, ], s$d, reps = 19)
  expect_identical(draw_to_file(plot(test)), test)
  expect_identical(draw_to_file(plot(test, breaks = 5, col = "lightblue")), test)
  # A single-species plot leaves the phylogenetic indices without finite
  # null values.
  set.seed(2)
  expect_warning(undefined <- partition_test(s$comm, s$d, reps = 9, engine = "mirtana"), class = "phylopart_undefined")
  expect_identical(draw_to_file(plot(undefined)), undefined)
})

test_that("the heat map keeps the input order or follows a gradient", {
  s <- little_survey()
  res <- partition_diversity(s$comm[1:4, ], s$d)
  expect_identical(rownames(draw_to_file(plot(res, order = "input"))), c("p1", "p2", "p3", "p4"))
  orders <- list(c(3, 1, 4, 2), c(p3 = 4, p1 = 3, p4 = 2, p2 = 1), c(2, 1, 2, 1))
  expected <- list(c("p2", "p4", "p1", "p3"), c("p2", "p4", "p1", "p3"), c("p2", "p4", "p1", "p3"))
  for (k in seq_along(orders)) {
    drawn <- draw_to_file(plot(res, index = "Ist", order = orders[[k]]))
    expect_identical(rownames(drawn), expected[[k]])
    expect_identical(drawn["p1", "p3"], as.matrix(res$pairwise$Ist)["p1", "p3"])
  }
  expect_error(plot(res, order = "gradient"), "`order` must be one of \"cluster\", \"input\"")
  expect_error(plot(res, order = 1:3), "`order` must be \"cluster\", \"input\" or a numeric vector of 4 finite")
  expect_error(plot(res, order = c(1, NA, 2, 3)), "of 4 finite values")
  expect_error(plot(res, order = c(p1 = 1, p2 = 2, p3 = 3, p9 = 4)), "lacks \"p4\"")
})

test_that("plot names are left out when too many to read", {
  # Seven inches, characters a fifth of an inch high.
  expect_equal(phylopart:::plot_label_size(10, 7, 0.2), 1)
  expect_equal(phylopart:::plot_label_size(50, 7, 0.2), 0.55)
  expect_identical(phylopart:::plot_label_size(300, 7, 0.2), 0)
  set.seed(4)
  comm <- matrix(rpois(300 * 6, 2) + 1, 300, 6,
                 dimnames = list(sprintf("plot%03d", 1:300), letters[1:6]))
  d <- as.matrix(stats::dist(1:6))
  dimnames(d) <- list(letters[1:6], letters[1:6])
  res <- partition_diversity(comm, d, threads = 2)
  expect_identical(dim(draw_to_file(plot(res, order = "input"))), c(300L, 300L))
})

# Four plots and two indices of a pairwise test, as the test tables give them.
pair_table <- function() {
  plots <- c("n1", "n2", "n3", "n4")
  first <- c(1, 1, 1, 2, 2, 3)
  second <- c(2, 3, 4, 3, 4, 4)
  rows <- data.frame(plot1 = plots[first], plot2 = plots[second])
  rbind(data.frame(rows, index = "Pst", observed = 0.1, null_mean = 0, null_sd = 0.05,
                   ses = c(-1, 4, 3.5, 3, 2.5, -0.5), p_value = 0.5, n_null = 99),
        data.frame(rows, index = "Ist", observed = 0.2, null_mean = 0, null_sd = 0.1,
                   ses = c(1, NA, 2, 0, 1, 2), p_value = 0.5, n_null = 99))
}

test_that("the pairs map draws the effect sizes of one index", {
  pairs <- pair_table()
  drawn <- draw_to_file(phylopart:::draw_pair_map(pairs, "Pst", order = "input"))
  expect_identical(rownames(drawn), c("n1", "n2", "n3", "n4"))
  expect_identical(drawn[lower.tri(drawn)], c(-1, 4, 3.5, 3, 2.5, -0.5))
  expect_identical(t(drawn), drawn)
  # Clustered, the two plots alike at random (n1, n2) stand together.
  clustered <- draw_to_file(phylopart:::draw_pair_map(pairs, "Pst", main = "Pst"))
  expect_equal(abs(diff(match(c("n1", "n2"), rownames(clustered)))), 1)
  gradient <- draw_to_file(phylopart:::draw_pair_map(pairs, "Ist", order = c(4, 3, 2, 1)))
  expect_identical(rownames(gradient), c("n4", "n3", "n2", "n1"))
  expect_true(is.na(gradient["n1", "n3"]))
  expect_error(phylopart:::draw_pair_map(pairs, "Bst"), "`index` has no pairs of plots")
})

test_that("the depth profile draws over its null band, undefined depths included", {
  profile <- data.frame(depth = c(1, 2, 4, 8), observed = c(0.3, 0.25, 0.4, NA),
                        null_mean = c(0.1, 0.1, 0.12, NA), null_sd = c(0.05, 0.04, 0.05, NA),
                        ses = c(4, 3.75, 5.6, NA), p_value = c(0.01, 0.2, 0.01, NA),
                        lower = c(0.02, 0.03, 0.04, NA), upper = c(0.2, 0.18, 0.21, NA))
  expect_identical(draw_to_file(phylopart:::draw_profile(profile)), profile)
  expect_identical(draw_to_file(phylopart:::draw_profile(profile[1, ], main = "One depth")),
                   profile[1, ])
})

test_that("the profile legend stands above the curves and the band", {
  profiles <- list(
    low = data.frame(depth = c(1, 2, 4, 8), observed = c(0.3, 0.25, 0.4, 0.38), null_mean = 0.1,
                     p_value = 0.01, lower = 0.02, upper = c(0.2, 0.18, 0.21, 0.2)),
    high_right = data.frame(depth = c(1, 2, 4, 8), observed = c(0.1, 0.2, 0.5, 0.9), null_mean = c(0.1, 0.2, 0.5, 0.85),
                            p_value = 0.5, lower = c(0.05, 0.1, 0.4, 0.8), upper = c(0.15, 0.3, 0.6, 0.95)))
  for (size in list(c(600, 500), c(400, 250))) {
    for (name in names(profiles)) {
      profile <- profiles[[name]]
      file <- tempfile(fileext = ".png")
      grDevices::png(file, width = size[1], height = size[2])
      phylopart:::draw_profile(profile)
      box <- do.call(graphics::legend, c(phylopart:::profile_legend(0.05), plot = FALSE))$rect
      grDevices::dev.off()
      unlink(file)
      highest <- max(unlist(profile[c("observed", "null_mean", "lower", "upper")]))
      expect_gt(box$top - box$h, highest, label = paste(name, size[2]))
    }
  }
})

test_that("every picture draws at the vignettes' size without a warning", {
  skip_if_not_installed("ape")
  # Six plots of the worked example's four species; the first three dry,
  # the last three wet, along a line.
  tree <- example_phylo()
  comm <- rbind(p1 = c(A = 5, B = 3, C = 0, D = 1), p2 = c(A = 4, B = 4, C = 1, D = 0),
                p3 = c(A = 6, B = 1, C = 1, D = 1), p4 = c(A = 0, B = 1, C = 6, D = 4),
                p5 = c(A = 1, B = 0, C = 5, D = 5), p6 = c(A = 0, B = 2, C = 4, D = 6))
  groups <- rep(c("dry", "wet"), each = 3)
  set.seed(8)
  tips <- suppressMessages(partition_test(comm, tree, null = "tips", reps = 19, depths = c(1, 2.5),
                                          pairwise = TRUE))
  results <- suppressMessages(list(
    partition = partition_diversity(comm, tree),
    tips = tips,
    plots = partition_test(comm, tree, null = "plots", reps = 19),
    nodes = partition_nodes(comm, tree, reps = 19, threads = 1),
    groups = group_test(comm, tree, groups = groups, reps = 19),
    space = partition_space(comm, tree, coords = cbind(1:6, 0), classes = 2, reps = 19),
    trees = partition_diversity(comm, c(tree, tree))))
  pictures <- list(
    heat_map = function() plot(results$partition),
    null_tips = function() plot(results$tips),
    null_plots = function() plot(results$plots),
    profile = function() plot(results$tips, which = "profile"),
    pairs = function() plot(results$tips, which = "pairs"),
    nodes = function() plot(results$nodes),
    groups = function() plot(results$groups),
    space = function() plot(results$space),
    trees = function() plot(results$trees))
  if (requireNamespace("GET", quietly = TRUE)) {
    pictures$profile_envelope <- function() plot(results$tips, which = "profile", mark = "envelope")
    pictures$space_envelope <- function() plot(results$space, mark = "envelope")
  }
  # What the empty panels say, seen through a trace.
  seen <- new.env()
  seen$said <- character(0)
  tracer <- bquote(assign("said", c(.(seen)$said, paste(main, lines[1])), envir = .(seen)))
  suppressMessages(trace("empty_null_panel", tracer = tracer, where = asNamespace("phylopart"), print = FALSE))
  on.exit(suppressMessages(untrace("empty_null_panel", where = asNamespace("phylopart"))), add = TRUE)
  for (name in names(pictures)) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 7 * 72, height = 6 * 72)
    expect_no_warning(pictures[[name]](), message = name)
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
    unlink(file)
  }
  # Ist, which shuffling the tips keeps, has a labelled panel, not a
  # histogram; so has the among-groups PIst, 0 in every arrangement here.
  expect_identical(seen$said, c("Ist not tested under \"tips\"", "PIst not tested:"))
})

test_that("the curves fill the points their legend names: adjusted p-values or the global envelope", {
  skip_if_not_installed("GET")
  set.seed(3)
  comm <- matrix(rpois(8 * 5, 3), 8, 5, dimnames = list(sprintf("p%d", 1:8), letters[1:5]))
  d <- as.matrix(stats::dist(c(0, 1, 3, 4, 8)))
  dimnames(d) <- list(letters[1:5], letters[1:5])
  space <- suppressMessages(partition_space(comm, d, coords = cbind(1:8, 0), classes = 3, reps = 39))
  # Raw p-values small where the adjusted ones are not, and the reverse;
  # the observed Ist outside its envelope in the second class only.
  space$table$p_value <- rep(c(0.01, 0.5, 0.01), each = 4)
  space$table$p_adjusted <- rep(c(0.2, 0.04, 0.2), each = 4)
  band <- space$envelope$index == "Ist"
  observed <- space$table$observed[space$table$index == "Ist"]
  space$envelope$lower[band] <- observed + c(-1, 0.5, -1)
  space$envelope$upper[band] <- observed + 1
  test <- suppressMessages(partition_test(comm, d, reps = 39, depths = c(0.5, 1.5, 3.5)))
  test$profile$p_adjusted <- c(0.5, 0.01, 0.5)
  test$profile_envelope$upper <- test$profile$observed + c(1, 1, -0.5)
  test$profile_envelope$lower <- test$profile$observed - 1
  seen <- new.env()
  seen$filled <- list()
  seen$legend <- list()
  ns <- asNamespace("phylopart")
  suppressMessages({
    trace("marked_points", exit = bquote(assign("filled", c(.(seen)$filled, list(returnValue())), envir = .(seen))),
          where = ns, print = FALSE)
    trace("curve_legend", exit = bquote(assign("legend", c(.(seen)$legend, list(returnValue()$legend)), envir = .(seen))),
          where = ns, print = FALSE)
  })
  on.exit(suppressMessages({
    untrace("marked_points", where = ns)
    untrace("curve_legend", where = ns)
  }), add = TRUE)
  cases <- list(
    list(draw = function() plot(space, index = "Ist"), filled = c(FALSE, TRUE, FALSE), says = "adjusted p (holm) <= 0.05"),
    list(draw = function() plot(space, index = "Ist", mark = "envelope"), filled = c(FALSE, TRUE, FALSE),
         says = "outside the global envelope"),
    list(draw = function() plot(test, which = "profile"), filled = c(FALSE, TRUE, FALSE), says = "adjusted p (holm) <= 0.05"),
    list(draw = function() plot(test, which = "profile", mark = "envelope"), filled = c(FALSE, FALSE, TRUE),
         says = "outside the global envelope"))
  for (k in seq_along(cases)) {
    draw_to_file(cases[[k]]$draw())
    expect_identical(seen$filled[[k]], cases[[k]]$filled, info = k)
    expect_true(cases[[k]]$says %in% seen$legend[[k]], info = k)
    expect_true(any(grepl("global 95 % envelope", seen$legend[[k]], fixed = TRUE)), info = k)
  }
  space$envelope <- NULL
  expect_error(plot(space, mark = "envelope"), "^`mark` = \"envelope\" needs a result with a global envelope",
               class = "phylopart_error_input")
})
