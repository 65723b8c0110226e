# The native entries handed what no caller of the package hands them: code
# in place of data, pointers that are not theirs, sums that no run gave.
# Each is refused with a classed R error, evaluates nothing and reads no
# memory but its own.

test_that("the tree list entry converts what is not a list without evaluating it", {
  trace <- tempfile()
  call_object <- bquote(file.create(.(trace)))
  err <- tryCatch(cophen(call_object), error = identity)
  expect_s3_class(err, "Rcpp::index_out_of_bounds")
  expect_identical(conditionMessage(err), "index out of bounds")
  expect_false(file.exists(trace))
  # Code hidden one level down, as a formula, or a symbol: data all the same.
  expect_error(cophen(quote(x <- file.create(trace))), class = "Rcpp::index_out_of_bounds")
  expect_error(cophen(as.name("file.create")), class = "Rcpp::index_out_of_bounds")
  expect_false(file.exists(trace))
  # Data that is not a list is still converted as before.
  expected <- list(COPHEN = example_cophenetic)
  expect_identical(cophen(as.pairlist(example_list())), expected)
  expect_identical(cophen(list2env(example_list())), expected)
  expect_error(cophen(getNativeSymbolInfo("cophen", "phylopart")$address), "could not convert using R function : as.list",
               class = "Rcpp::not_compatible")
})

test_that("the null summaries take only live summaries of their own", {
  entry <- function(name) get(paste0("phylopart_summary_", name), asNamespace("phylopart"))
  new_summary <- function() .Call(entry("new"), c(0.5, 2))
  state <- .Call(entry("state"), new_summary(), NULL)
  released <- new_summary()
  .Call(entry("release"), released)
  saved <- tempfile(fileext = ".rds")
  on.exit(unlink(saved))
  saveRDS(new_summary(), saved)
  pointers <- list(
    foreign = list(getNativeSymbolInfo("phylopart_engine", "phylopart")$address, "a pointer made elsewhere"),
    released = list(released, "one released, or restored from a saved session"),
    restored = list(readRDS(saved), "one released, or restored from a saved session"),
    not_a_pointer = list(c(0.5, 2), "another kind of object"))
  calls <- list(add = function(p) .Call(entry("add"), p, c(1, 1)),
                merge = function(p) .Call(entry("merge"), p, state),
                state = function(p) .Call(entry("state"), p, NULL),
                release = function(p) .Call(entry("release"), p))
  for (pointer in names(pointers)) {
    for (call in names(calls)) {
      expect_error(calls[[call]](pointers[[pointer]][[1]]),
                   paste("the summary must be a live summary of null values, not", pointers[[pointer]][[2]]),
                   fixed = TRUE, class = "phylopart_error_input", info = paste(pointer, call))
    }
  }
  # A summary merged from another summary: that one is checked alike.
  for (pointer in c("foreign", "released", "restored")) {
    expect_error(.Call(entry("merge"), new_summary(), pointers[[pointer]][[1]]),
                 paste("the summary must be a live summary of null values, not", pointers[[pointer]][[2]]),
                 fixed = TRUE, class = "phylopart_error_input", info = pointer)
  }
  live <- new_summary()
  .Call(entry("add"), live, c(1, 1))
  expect_identical(.Call(entry("state"), live, NULL)$n, c(1, 1))
  expect_error(.Call(entry("merge"), live, live), "another summary of the same 2 tests", class = "phylopart_error_input")
  expect_error(.Call(entry("merge"), live, .Call(entry("new"), 1)), "another summary of the same 2 tests",
               class = "phylopart_error_input")
})

test_that("the partition entry checks the types of a tree, and the merge of row blocks every number", {
  skip_if_not_installed("ape")
  comm <- rbind(p1 = c(a = 1, b = 2, c = 0), p2 = c(a = 0, b = 1, c = 3), p3 = c(a = 2, b = 2, c = 1))
  tree <- "((a:1,b:1):0.5,c:1.5);"
  prepared <- phylopart:::new_survey(comm, tree, "abundance", bounds = NULL)
  run_block <- function(means) {
    phylopart:::run_engine(prepared, c("blocks", if (means) "plot_means"), blocks = c(0L, 1L), threads = 1L)$blocks
  }
  # A tree of elements of the wrong types, as the fuzzer first gave it.
  forged <- unclass(prepared)
  forged$tree <- list(NULL, NULL, NULL, 3L)
  expect_error(phylopart:::run_engine(forged, "within", threads = 1L),
               "the tree's edges must be integer parents and children", class = "phylopart_error_input")
  merge <- function(blocks, means = FALSE) .Call(phylopart:::phylopart_merge_blocks, blocks, 3L, means)
  expect_identical(merge(run_block(FALSE))$global, partition_diversity(comm, tree)$global)
  expect_identical(merge(run_block(TRUE), TRUE)$plots, as.list(partition_diversity(comm, tree)$plots[-1]))
  # Each case: the part of block 1 forged, its position, the value, and the
  # words of the error. In `rows`, a row's 4 within sums, 4 between sums,
  # 4 pair counts; in `plots`, a plot's 4 index sums and 4 index counts.
  counts <- "pair counts must be whole numbers within its pairs"
  cases <- list(
    count_nan = list("rows", 9, NaN, counts),
    count_huge = list("rows", 9, 1e300, counts),
    count_infinite = list("rows", 10, Inf, counts),
    count_negative = list("rows", 11, -1, counts),
    count_fraction = list("rows", 12, 0.5, counts),
    count_above_pairs = list("rows", 21, 2, counts),  # row 2 meets one later plot
    sum_nan = list("rows", 1, NaN, "sums of terms must be finite and non-negative"),
    sum_infinite = list("rows", 5, Inf, "sums of terms must be finite and non-negative"),
    sum_negative = list("rows", 2, -1, "sums of terms must be finite and non-negative"),
    first_nan = list("first_row", 1, NaN, "rows must lie among the plots"),
    last_fraction = list("last_row", 1, 2.5, "rows must lie among the plots"),
    last_beyond = list("last_row", 1, 4, "rows must lie among the plots"),
    index_nan = list("plots", 1, NaN, "index sums must be numbers", means = TRUE),
    index_count_huge = list("plots", 5, -1e300, "index counts must be whole numbers within its pairs", means = TRUE),
    index_count_above = list("plots", 21, 3, "index counts must be whole numbers within its pairs", means = TRUE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    means <- isTRUE(case$means)
    blocks <- run_block(means)
    blocks[[1]][[case[[1]]]][case[[2]]] <- case[[3]]
    expect_error(merge(blocks, means), paste("block 1's", case[[4]]), fixed = TRUE,
                 class = "phylopart_error_input", info = name)
  }  # A number of plots that the blocks do not reach asks no storage for them.
  for (n_plots in list(.Machine$integer.max, 4L)) {
    expect_error(.Call(phylopart:::phylopart_merge_blocks, run_block(TRUE), n_plots, TRUE),
                 class = "phylopart_error_input")
  }
  expect_error(.Call(phylopart:::phylopart_merge_blocks, list(), .Machine$integer.max, TRUE),
               "do not cover every plot", class = "phylopart_error_input")
})

test_that("the table checks entry refuses malformed tables with the package's errors", {
  check <- function(comm) .Call(phylopart:::phylopart_check_table, comm, FALSE, 1L)
  compact <- function(p, i, x = rep(1, length(i)), dim = c(3L, length(p) - 1L)) list(p = p, i = i, x = x, dim = dim)
  cases <- list(
    text = list("a", "double matrix"),
    plot_beyond = list(compact(c(0L, 2L), c(0L, 3L)), "must lie in 0..2"),
    offsets_back = list(compact(c(0L, 2L, 1L, 2L), c(0L, 1L)), "must not decrease"),
    offsets_short = list(compact(c(0L, 1L), c(0L, 1L)), "run from 0"),
    values_short = list(compact(c(0L, 2L), c(0L, 1L), 1), "integer offsets"))
  for (name in names(cases)) {
    expect_error(check(cases[[name]][[1]]), cases[[name]][[2]], fixed = TRUE, class = "phylopart_error_input",
                 info = name)
  }
  expect_identical(check(compact(c(0L, 2L), c(0L, 2L), c(1, 3)))$totals, c(1, 0, 3))
})
