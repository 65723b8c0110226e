# The help and the vignette as a user finds them in an installed package.

installed <- function() file.exists(system.file("Meta", "package.rds", package = "phylopart"))

test_that("the help of partition_diversity renders without markdown syntax", {
  skip_if_not(installed(), "phylopart is loaded from its sources")
  rd <- tools::Rd_db("phylopart")[["partition_diversity.Rd"]]
  text <- capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE)))
  expect_true(any(grepl("community_matrix()", text, fixed = TRUE)))
  leftovers <- c(code = "`", link = "\\[[[:alnum:]_.:]+\\(\\)\\]", bold = "\\*\\*")
  for (syntax in names(leftovers)) {
    expect_false(any(grepl(leftovers[[syntax]], text)), info = syntax)
  }
})

# Every help page as text help shows it, at 80 columns.
rendered_help <- function() {
  lapply(tools::Rd_db("phylopart"), function(rd) {
    capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE, width = 80)))
  })
}

test_that("every help page renders as written: no stray list items, no markdown left, 80 columns", {
  skip_if_not(installed(), "phylopart is loaded from its sources")
  pages <- rendered_help()
  # Lists are written on purpose on these pages only, with these many items;
  # elsewhere a line that starts with "1)" or "- " becomes one by accident.
  # (The authors of the package page are a list roxygen2 writes.)
  bullets <- c(partition_test.Rd = 4L, partition_diversity.Rd = 4L, `phylopart-package.Rd` = 1L)
  leftovers <- c(code = "`", link = "\\[[[:alnum:]_.:]+\\(\\)\\]", bold = "\\*\\*",
                 numbered_item = "^ +[0-9]+\\. ", file_outside_install = "bench/|RESULTS\\.md|data-raw/|tests/")
  for (page in names(pages)) {
    text <- pages[[page]]
    examples <- seq_along(text) >= match("Examples:", text, nomatch = length(text) + 1L)
    prose <- text[!examples]
    for (syntax in names(leftovers)) {
      expect_false(any(grepl(leftovers[[syntax]], prose)), info = paste(page, syntax))
    }
    items <- sum(grepl("^ +(\u2022|\\*) ", prose))
    expected <- if (page %in% names(bullets)) bullets[[page]] else 0L
    expect_identical(items, expected, info = page)
    wide <- prose[nchar(prose, type = "width") > 80]
    expect_identical(wide, character(0), info = page)
  }
})

test_that("every exported function and method has a help topic", {
  skip_if_not(installed(), "phylopart is loaded from its sources")
  methods <- getNamespaceInfo("phylopart", "S3methods")
  for (name in c(getNamespaceExports("phylopart"), paste(methods[, 1], methods[, 2], sep = "."))) {
    expect_length(utils::help((name), package = "phylopart"), 1L)
  }
})

test_that("the vignette is installed", {
  skip_if_not(installed(), "phylopart is loaded from its sources")
  expect_true(all(c("phylopart", "bci") %in% vignette(package = "phylopart")$results[, "Item"]))
})
