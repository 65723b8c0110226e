# Draws `code` into a PNG file and returns what it returned, after checking
# that something was written.
draw_to_file <- function(code) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 500)
  on.exit(unlink(file))
  value <- tryCatch(code, finally = grDevices::dev.off())
  expect_gt(file.size(file), 1000)
  value
}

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
  undefined <- partition_test(s$comm, s$d, reps = 9, engine = "mirtana")
  expect_identical(draw_to_file(plot(undefined)), undefined)
})
