# The routines' road as its callers reach it: by the entries' exported names,
# with the same values, conditions and warnings as the Rcpp-based entry that
# recorded fixtures/cophen-outcomes.rds, whatever the user has defined.

source(test_path("fixtures", "cophen-cases.R"), local = TRUE)
recorded <- readRDS(test_path("fixtures", "cophen-outcomes.rds"))
# One outcome departs from the record, on purpose: the Rcpp-based entry ran
# as.list() on the argument unevaluated, so a symbol was looked up as a
# variable (and a call object ran). The entry converts the value it is
# given: a symbol becomes a list of itself, which fails the first lookup.
recorded$symbol$value <- structure(list(message = "index out of bounds", call = quote(cophen(x)), cppstack = NULL),
                                   class = c("Rcpp::index_out_of_bounds", "C++Error", "error", "condition"))

# Bit for bit: doubles compared by their bits, NaN payloads included.
expect_same_outcome <- function(got, want, name) {
  expect_true(identical(got, want, num.eq = FALSE, single.NA = FALSE),
              info = paste(name, paste(utils::capture.output(str(got)), collapse = "\n")))
}

test_that("cophen gives the recorded values, conditions and warnings on every case", {
  cases <- cophen_cases()
  expect_identical(names(cases), setdiff(names(recorded), "contexts"))
  for (name in names(cases)) expect_same_outcome(cophen_outcome(cases[[name]]), recorded[[name]], name)
  expect_same_outcome(cophen_contexts(), recorded$contexts, "contexts")
})

test_that("the user's stop, as.list and sys.calls change nothing the entry does", {
  shadows <- list(stop = function(...) NULL, as.list = function(...) list(),
                  sys.calls = function() NULL, evalq = function(...) NULL)
  for (name in names(shadows)) assign(name, shadows[[name]], envir = globalenv())
  on.exit(rm(list = names(shadows), envir = globalenv()))
  example <- example_list()
  # The issue's example: a wrong ROOT must still be an error, not NULL.
  expect_error(.Call("cophen", modifyList(example, list(ROOT = 1:2)), PACKAGE = "phylopart"),
               class = "Rcpp::not_compatible")
  cases <- cophen_cases()
  for (name in c("worked_example", "pairlist", "environment", "symbol", "two_roots",
                 "short_edges", "zero_root", "infinite_root")) {
    expect_same_outcome(cophen_outcome(cases[[name]]), recorded[[name]], name)
  }
})

test_that("the entries are found by their names and by their registered symbols", {
  example <- example_list()
  expect_identical(.Call("cophen", example, PACKAGE = "phylopart"), list(COPHEN = example_cophenetic))
  expect_identical(.Call("cophen", example), list(COPHEN = example_cophenetic))
  registered <- getDLLRegisteredRoutines("phylopart")
  expect_setequal(names(registered$.Call), c("cophen", "phylopart_tip_distances",
                                             "phylopart_engine", "phylopart_check_distances", "phylopart_check_table",
                                             "phylopart_row_blocks", "phylopart_merge_blocks",
                                             "phylopart_compact_table", "phylopart_summary_new", "phylopart_summary_add",
                                             "phylopart_summary_merge", "phylopart_summary_state",
                                             "phylopart_summary_release", "phylopart_file_kind",
                                             "phylopart_tie_tolerance", "phylopart_pool_spread",
                                             "phylopart_plot_products", "phylopart_form_sums",
                                             "phylopart_global_sums"))
  expect_identical(names(registered$.C), "mirtana")
  expect_identical(.Call(getNativeSymbolInfo("cophen", "phylopart"), example),
                   list(COPHEN = example_cophenetic))
  # A call that would read arguments it was not given is refused by R.
  expect_error(.Call("cophen", PACKAGE = "phylopart"), "expecting 1")
  expect_error(.C("mirtana", 1L, PACKAGE = "phylopart"), "expecting 15")

  # mirtana by name and through partition_diversity(engine = "mirtana"), on
  # the same inputs.
  comm <- two_plots()
  dist <- three_species_dist()
  by_name <- .C("mirtana", 2L, 3L, t(comm) * 1, dist * 1, 1L, 0L, double(0),
                double(1), double(1), double(1), double(1),
                double(1), double(1), double(1), double(1), NAOK = TRUE, PACKAGE = "phylopart")
  expect_identical(unname(unlist(by_name[8:11])),
                   unname(partition_diversity(comm, dist, engine = "mirtana")$global))
})
