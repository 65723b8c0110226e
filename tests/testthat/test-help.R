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
