# Differentiation by classes of distance between plots.

# The four plots of test-groups.R on a line, at 0, 1, 3 and 6: pairs ab 1,
# bc 2, ac 3, cd 3, bd 5, ad 6.
line_plots <- function() {
  comm <- rbind(a = c(x = 1, y = 1, z = 0), b = c(x = 1, y = 0, z = 1),
                c = c(x = 0, y = 1, z = 1), d = c(x = 1, y = 1, z = 0))
  d <- matrix(c(0, 1, 2, 1, 0, 2, 2, 2, 0), 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  list(comm = comm, d = d, coords = cbind(x = c(0, 1, 3, 6), y = 0))
}

test_that("class indices are the ratios of sums over their pairs, as fractions worked by hand", {
  s <- line_plots()
  space <- partition_space(s$comm, s$d, coords = s$coords, classes = c(2, 4, 6), reps = 0)
  expect_s3_class(space, "phylopart_space")
  t <- space$table
  expect_identical(t$class, rep(1:3, each = 4))
  expect_identical(t$index, rep(c("Ist", "Pst", "Bst", "PIst"), 3))
  expect_identical(t$from[t$index == "Ist"], c(0, 2, 4))
  expect_identical(t$to[t$index == "Ist"], c(2, 4, 6))
  expect_identical(t$distance[t$index == "Ist"], c(1.5, 3, 5.5))
  expect_identical(t$pairs[t$index == "Ist"], c(2L, 2L, 2L))
  # Class 1: ab and bc; class 2: ac and cd; class 3: bd and ad.
  expected <- rbind(c(Ist = 1 / 3, Pst = 3 / 10, Bst = -1 / 20, PIst = -1 / 20),
                    c(1 / 3, 2 / 5, 1 / 10, 1 / 10),
                    c(1 / 5, 2 / 7, 1 / 16, 1 / 16))
  expect_equal(t$observed, as.vector(t(expected)), tolerance = 1e-14)
  expect_identical(t$n_pairs, rep(2L, 12))
  # A bound equal to a distance holds it; pairs beyond the last bound are left out.
  short <- partition_space(s$comm, s$d, coords = s$coords, classes = c(1, 3), reps = 0)$table
  expect_identical(short$pairs[short$index == "Ist"], c(1L, 3L))
  # The same distances as a dist object, labelled in another order.
  geo <- stats::dist(s$coords)
  swapped <- as.matrix(geo)[4:1, 4:1]
  dimnames(swapped) <- list(c("d", "c", "b", "a"), c("d", "c", "b", "a"))
  again <- partition_space(s$comm, s$d, plot_dist = stats::as.dist(swapped), classes = c(2, 4, 6), reps = 0)
  expect_identical(again$table, space$table)
})

test_that("one class gives the global indices; classes by count hold about as many pairs", {
  data("meadow", package = "phylopart")
  along <- cbind(meadow$moisture, 0)
  one <- partition_space(meadow$comm, meadow$tree, coords = along, classes = 1, abundance = "counts", reps = 0)
  res <- partition_diversity(meadow$comm, meadow$tree, abundance = "counts")
  expect_equal(one$table$observed, unname(res$global), tolerance = 1e-13)
  expect_identical(one$table$n_pairs, as.integer(res$n_pairs))
  five <- partition_space(meadow$comm, meadow$tree, coords = along, classes = 5, reps = 0)
  pairs <- five$table$pairs[five$table$index == "Ist"]
  expect_identical(sum(pairs), 435L)
  expect_true(all(abs(pairs - 87) <= 1))
  expect_identical(five$bounds[5], max(stats::dist(along)))
})

test_that("the location null draws only the class indices of plots moved among the locations", {
  s <- line_plots()
  set.seed(1)
  space <- partition_space(s$comm, s$d, coords = s$coords, classes = c(2, 4, 6), reps = 40)
  # The 24 orders of four plots, fewer than `reps`: each taken once.
  expect_true(space$exact)
  expect_identical(dim(space$null_values), c(24L, 12L))
  expect_identical(colnames(space$null_values)[1:5], c("Ist_1", "Pst_1", "Bst_1", "PIst_1", "Ist_2"))
  # The 24 orders of the plots over the four locations.
  orders <- as.matrix(expand.grid(1:4, 1:4, 1:4, 1:4))
  orders <- orders[apply(orders, 1, function(o) length(unique(o)) == 4L), ]
  possible <- t(apply(orders, 1, function(o) {
    moved <- s$coords[o, ]
    partition_space(s$comm, s$d, coords = moved, classes = c(2, 4, 6), reps = 0)$table$observed
  }))
  rows <- function(m) sort(apply(signif(unname(m), 9), 1, paste, collapse = " "))
  expect_identical(rows(space$null_values), rows(possible))
  k <- 5
  expect_equal(space$table$null_mean[k], mean(space$null_values[, k]))
  expect_equal(c(space$table$lower[k], space$table$upper[k]),
               unname(stats::quantile(space$null_values[, k], c(0.025, 0.975))))
  set.seed(1)
  expect_identical(partition_space(s$comm, s$d, coords = s$coords, classes = c(2, 4, 6), reps = 40)$null_values,
                   space$null_values)
})

test_that("a species null model keeps the locations; under tips Ist is not tested", {
  data("meadow", package = "phylopart")
  set.seed(2)
  space <- partition_space(meadow$comm, meadow$tree, coords = cbind(meadow$moisture, 0), classes = 3,
                           abundance = "counts", null = "tips", reps = 9)
  ist <- space$table$index == "Ist"
  expect_identical(space$fixed, "Ist")
  expect_true(all(is.na(space$table$p_value[ist])))
  expect_equal(space$table$null_mean[ist], space$table$observed[ist], tolerance = 1e-12)
  expect_true(all(is.finite(space$table$p_value[!ist])))
  expect_true(any(grepl("Ist: not changed by this null model", capture.output(print(space)))))
})

test_that("longitudes and latitudes give great-circle distances in km", {
  s <- line_plots()
  quarter <- pi / 2 * 6371.0088
  ll <- data.frame(lon = c(0, 0, 90, 180), lat = c(0, 90, 0, 0), row.names = c("a", "b", "c", "d"))
  space <- partition_space(s$comm, s$d, coords = ll[4:1, ], classes = 3, reps = 0)
  expect_equal(as.vector(space$plot_dist), c(quarter, quarter, 2 * quarter, quarter, quarter, quarter))
  expect_identical(attr(space$plot_dist, "Labels"), c("a", "b", "c", "d"))
  plane <- partition_space(s$comm, s$d, coords = ll, classes = 3, reps = 0, longlat = FALSE)
  expect_equal(as.vector(plane$plot_dist), as.vector(stats::dist(ll)))
  unnamed <- partition_space(s$comm, s$d, coords = unname(as.matrix(ll)), classes = 3, reps = 0, longlat = TRUE)
  expect_equal(as.vector(unnamed$plot_dist), as.vector(space$plot_dist))
})

test_that("bad positions, distances and classes are refused with the argument named", {
  s <- line_plots()
  bad <- s$coords
  bad[2, 1] <- NA
  geo <- stats::dist(s$coords)
  cases <- list(
    list(args = list(), error = "^`coords` or `plot_dist` must be given"),
    list(args = list(coords = s$coords, plot_dist = geo), error = "^`coords` and `plot_dist` cannot both be given"),
    list(args = list(coords = s$coords[1:3, ]), error = "^`coords` must have one row per plot \\(4\\), not 3"),
    list(args = list(coords = cbind(s$coords, 1)), error = "^`coords` must be a numeric matrix or data frame of two columns"),
    list(args = list(coords = cbind(x.utm = 1:4, y.utm = 1:4, lon = 1:4, LAT = 1:4)),
         error = "not 4 columns\\. For great-circle distances .* give coords\\[, c\\(\"lon\", \"LAT\"\\)\\]\\.$"),
    list(args = list(coords = bad), error = "^`coords` has missing or infinite positions for plots \"b\"\\. .*complete\\.cases\\(coords\\)"),
    list(args = list(coords = data.frame(x = 1:4, y = letters[1:4])), error = "^`coords` must be numeric"),
    list(args = list(coords = cbind(lon = 1:4, lat = c(0, 0, 0, 95))), error = "^`coords` has latitudes"),
    list(args = list(coords = s$coords, longlat = NA), error = "^`longlat` must be NULL, TRUE or FALSE"),
    list(args = list(plot_dist = "near"), error = "^`plot_dist` must be a dist object or a square numeric matrix"),
    list(args = list(plot_dist = stats::dist(1:3)), error = "^`plot_dist` must have one row per plot \\(4\\)"),
    list(args = list(plot_dist = -unname(as.matrix(geo))), error = "^`plot_dist` has negative distances"),
    list(args = list(plot_dist = stats::as.dist(matrix(1, 4, 4, dimnames = list(c("a", "b", "c", "e"), NULL)))),
         error = "^`plot_dist` lacks plots of `comm`: \"d\""),
    list(args = list(coords = s$coords, classes = 0), error = "^`classes` as a single number is a number of classes"),
    list(args = list(coords = s$coords, classes = c(3, 2)), error = "^`classes` must be strictly increasing"),
    list(args = list(coords = s$coords, classes = c(0.1, 0.5)), error = "^`classes` holds no pair of plots"),
    list(args = list(coords = s$coords, classes = "near"), error = "^`classes` must be a number of classes"),
    list(args = list(coords = s$coords, reps = -1), error = "^`reps` must be a whole number, 0 or more"),
    list(args = list(coords = s$coords, null = "nonsense"), error = "^`null` must be")
  )
  for (case in cases) {
    expect_error(do.call(partition_space, c(list(s$comm, s$d), case$args)), case$error, info = case$error)
  }
})

test_that("every method of the space result gives its table, text and picture", {
  s <- line_plots()
  set.seed(3)
  space <- partition_space(s$comm, s$d, coords = s$coords, classes = c(2, 4, 6), reps = 19, alternative = "greater")
  out <- capture.output(print(space))
  expect_identical(out[1], "Differentiation of 4 plots by distance between plots, 3 distance classes (values read as abundance)")
  expect_identical(out[2], "Null band: 19 replicates, locations of the plots permuted, alternative: greater")
  expect_match(out[4], "^ class from to distance pairs index observed +lower +upper p_value$")
  table <- as.data.frame(space)
  enveloped <- requireNamespace("GET", quietly = TRUE)
  expect_identical(names(table), c("class", "from", "to", "distance", "pairs", "index", "observed", "n_pairs",
                                   "null_mean", "null_sd", "ses", "p_value", "n_null", "lower", "upper",
                                   "p_adjusted", if (enveloped) c("envelope_lower", "envelope_upper", "global_p_value")))
  expect_identical(table$n_null, rep(19L, 12))
  expect_identical(draw_to_file(plot(space)), space)
  expect_identical(draw_to_file(plot(space, index = "Pst", log = "x")), space)
  expect_error(plot(space, index = "Qst"), "^`index` must name indices")
  bare <- partition_space(s$comm, s$d, coords = s$coords, classes = 2, reps = 0)
  expect_identical(names(as.data.frame(bare)), c("class", "from", "to", "distance", "pairs", "index", "observed",
                                                 "n_pairs"))
  expect_false(any(grepl("Null band", capture.output(print(bare)))))
  expect_identical(draw_to_file(plot(bare, index = c("Ist", "Bst"))), bare)
  skip_if_not_installed("generics")
  long <- generics::tidy(space)
  expect_identical(names(long), c("class", "distance", "index", "estimate", "n_pairs", "null_mean", "null_sd",
                                  "statistic", "p.value", "null_low", "null_high",
                                  if (enveloped) c("envelope_low", "envelope_high", "global.p.value"), "method",
                                  "alternative"))
  expect_identical(long$p.value, table$p_value)
  expect_identical(unique(long$method), "permutation of plot locations")
  expect_identical(names(generics::tidy(bare)), c("class", "distance", "index", "estimate", "n_pairs"))
})

test_that("the help of groups and space renders without markdown syntax", {
  skip_if_not(file.exists(system.file("Meta", "package.rds", package = "phylopart")), "phylopart is loaded from its sources")
  db <- tools::Rd_db("phylopart")
  leftovers <- c(code = "`", link = "\\[[[:alnum:]_.:]+\\(\\)\\]", bold = "\\*\\*", item = "^ *[0-9]+[.)] ")
  for (page in c("phylopart_groups.Rd", "group_test.Rd", "partition_space.Rd", "plot.phylopart_space.Rd")) {
    text <- capture.output(tools::Rd2txt(db[[page]], options = list(underline_titles = FALSE)))
    for (syntax in names(leftovers)) expect_false(any(grepl(leftovers[[syntax]], text)), info = paste(page, syntax))
  }
})

test_that("under a species null model one class is partition_test()'s global test, redraws and all", {
  # A sparse table whose shuffles under "plots" often empty a plot or leave
  # it one species: those replicates are drawn again, in both.
  set.seed(4)
  comm <- matrix(rbinom(36, 1, 0.35) * rpois(36, 3), 6, 6, dimnames = list(sprintf("p%d", 1:6), letters[1:6]))
  comm[cbind(1:6, 1:6)] <- 1
  comm[cbind(1:6, c(2:6, 1))] <- 2
  d <- as.matrix(stats::dist(c(0, 1, 3, 4, 8, 9, 2, 6)))
  dimnames(d) <- list(letters[1:8], letters[1:8])
  # Under "r0" the two species that no plot holds are in the pool, as in
  # partition_test(), and the replicates fill them.
  pooled <- cbind(comm > 0, g = 0, h = 0) * 1
  cases <- list(plots = list(comm = comm, abundance = "counts"),
                r0 = list(comm = pooled, abundance = "presence"))
  for (null in names(cases)) {
    if (null == "r0") skip_if_not_installed("vegan")
    case <- cases[[null]]
    set.seed(9)
    space <- partition_space(case$comm, d, coords = cbind(1:6, 0), classes = 1, null = null, reps = 200,
                             abundance = case$abundance)
    set.seed(9)
    test <- partition_test(case$comm, d, null = null, reps = 200, abundance = case$abundance)
    if (null == "plots") expect_gt(test$redrawn, 0)
    expect_identical(c(space$dropped, space$redrawn), c(test$dropped, test$redrawn), info = null)
    expect_equal(unname(space$null_values), unname(test$null_values), tolerance = 1e-12, info = null)
    expect_equal(space$table$p_value, unname(test$summary$p_value), tolerance = 1e-12, info = null)
  }
})

test_that("the location null permutes where the arrangements are many", {
  s <- line_plots()
  comm <- rbind(s$comm, e = c(x = 0, y = 2, z = 1))
  coords <- cbind(c(0, 1, 3, 6, 10), 0)
  # 120 orders of five plots, more than `reps`.
  set.seed(3)
  space <- partition_space(comm, s$d, coords = coords, classes = c(3, 6, 10), reps = 100)
  expect_false(space$exact)
  expect_gt(length(unique(signif(space$null_values[, "Pst_1"], 9))), 5L)
  expect_identical(space$table$p_adjusted[space$table$index == "Pst"],
                   stats::p.adjust(space$table$p_value[space$table$index == "Pst"], "holm"))
})

test_that("the global envelope holds 95 % of the null curves, and the curve leaves it exactly when its p is small", {
  skip_if_not_installed("GET")
  set.seed(8)
  comm <- matrix(rpois(12 * 6, 2), 12, 6, dimnames = list(sprintf("p%d", 1:12), letters[1:6]))
  comm[, 1:2] <- comm[, 1:2] + 1
  d <- as.matrix(stats::dist(c(0, 1, 3, 4, 8, 9)))
  dimnames(d) <- list(letters[1:6], letters[1:6])
  coords <- cbind(1:12, 0)
  comm[1:6, 3] <- comm[1:6, 3] + 6  # plots near each other alike
  space <- partition_space(comm, d, coords = coords, classes = 5, reps = 199)
  expect_identical(space$global$index, c("Ist", "Pst", "Bst", "PIst"))
  for (index in space$global$index) {
    band <- space$envelope[space$envelope$index == index, ]
    columns <- paste(index, band$class, sep = "_")
    curves <- space$null_values[, columns, drop = FALSE]
    inside <- apply(curves, 1, function(curve) all(curve >= band$lower & curve <= band$upper))
    expect_gte(mean(inside), 0.94)
    observed <- space$table$observed[space$table$index == index]
    outside <- any(observed < band$lower | observed > band$upper)
    expect_identical(outside, space$global$p_value[space$global$index == index] <= 0.05, info = index)
  }
  expect_output(print(space), "global envelope")
  # The print names the classes that leave the envelope; the tables give its
  # bounds in each class and the index's global p-value. Plots far apart
  # with other species than near ones leave it.
  comm[1:6, 3] <- comm[1:6, 3] + 20
  comm[7:12, 5] <- comm[7:12, 5] + 20
  leaving <- 0L
  for (space in list(space, partition_space(comm, d, coords = coords, classes = 5, reps = 199))) {
    printed <- capture.output(print(space))
    table <- as.data.frame(space)
    for (index in space$global$index) {
      band <- space$envelope[space$envelope$index == index, ]
      observed <- space$table$observed[space$table$index == index]
      leaves <- band$class[observed < band$lower | observed > band$upper]
      leaving <- leaving + length(leaves)
      p_value <- space$global$p_value[space$global$index == index]
      expect_true(sprintf("  %s: global p = %s, %s", index, format(p_value, digits = 4L),
                          if (!length(leaves)) "within it everywhere" else
                            paste0("leaves it in class", if (length(leaves) > 1L) "es", " ",
                                   paste(leaves, collapse = ", "))) %in% printed, info = index)
      rows <- table[table$index == index, ]
      expect_identical(rows$envelope_lower, band$lower)
      expect_identical(rows$envelope_upper, band$upper)
      expect_identical(rows$global_p_value, rep(p_value, 5))
      skip_if_not_installed("generics")
      long <- generics::tidy(space)
      expect_identical(long$envelope_low[long$index == index], band$lower)
      expect_identical(long$envelope_high[long$index == index], band$upper)
      expect_identical(long$global.p.value[long$index == index], rep(p_value, 5))
    }
  }
  expect_gt(leaving, 1L)
})
