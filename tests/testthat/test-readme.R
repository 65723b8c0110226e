# The README's worked example shows output pasted under its code ("#>"
# lines); a change of what the code prints makes it stale without a word.
# This test reads the source tree and skips where it is not at hand.
test_that("the README's examples print what the README shows", {
  readme <- file.path(testthat::test_path(), "..", "..", "README.md")
  skip_if_not(file.exists(readme), "the source tree's README.md is not at hand")
  skip_if_not_installed("ape")
  skip_if_not_installed("future")
  lines <- readLines(readme, warn = FALSE)
  starts <- which(lines == "```r")
  ends <- vapply(starts, function(s) s + which(lines[-seq_len(s)] == "```")[1L], numeric(1))
  old <- options(phylopart.warn_once = FALSE, socketOptions = getOption("socketOptions"))
  on.exit({
    options(old)
    future::plan(future::sequential)
  }, add = TRUE)
  env <- new.env(parent = globalenv())
  for (k in seq_along(starts)) {
    chunk <- lines[seq.int(starts[k] + 1L, ends[k] - 1L)]
    shown <- sub("^#> ?", "", grep("^#>", chunk, value = TRUE))
    code <- chunk[!grepl("^#>", chunk)]
    said <- character()
    printed <- utils::capture.output(withCallingHandlers(
      for (expr in parse(text = code, keep.source = FALSE)) {
        visible <- withVisible(eval(expr, env))
        if (visible$visible) print(visible$value)
      },
      message = function(m) {
        said <<- c(said, strsplit(conditionMessage(m), "\n")[[1L]])
        invokeRestart("muffleMessage")
      }))
    got <- trimws(c(printed, said), "right")
    missing <- setdiff(trimws(shown[nzchar(trimws(shown))], "right"), got)
    expect(length(missing) == 0L,
           sprintf("README chunk %d (line %d) no longer prints:\n%s", k, starts[k], paste(missing, collapse = "\n")))
  }
})
