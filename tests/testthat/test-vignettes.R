# The vignettes are built by `make demo` on a machine that holds only what
# the Makefile's install step installs; these tests read the source tree,
# and skip where it is not at hand (an installed package's tests).
source_file <- function(...) {
  path <- file.path(testthat::test_path(), "..", "..", ...)
  if (!file.exists(path)) skip(paste("the source tree's", file.path(...), "is not at hand"))
  path
}

test_that("every package a vignette uses is installed by `make install`", {
  skip_if_not_installed("knitr")
  makefile <- readLines(source_file("Makefile"))
  install_line <- grep("^INSTALL_DEPS *:=", makefile, value = TRUE)
  installed <- strsplit(trimws(sub("^INSTALL_DEPS *:=", "", install_line)), "[[:space:]]+")[[1]]
  base_and_recommended <- rownames(installed.packages(priority = c("base", "recommended")))
  for (vignette in list.files(dirname(source_file("vignettes", "phylopart.Rmd")),
                              pattern = "[.]Rmd$", full.names = TRUE)) {
    # The code that runs: the chunks knitr evaluates (purl comments out the
    # others) and the inline expressions.
    code <- knitr::purl(vignette, output = tempfile(fileext = ".R"), documentation = 0L, quiet = TRUE)
    lines <- readLines(code)
    inline <- regmatches(readLines(vignette), gregexpr("`r [^`]*`", readLines(vignette)))
    text <- paste(c(lines[!grepl("^[[:space:]]*#", lines)], unlist(inline)), collapse = "\n")
    used <- c(regmatches(text, gregexpr("[[:alpha:]][[:alnum:].]*(?=:::?)", text, perl = TRUE))[[1]],
              sub(".*[(\"]", "", regmatches(text, gregexpr("(library|require|requireNamespace)\\(\"?[[:alnum:].]+",
                                                          text))[[1]]),
              "knitr", "markdown")
    lacking <- setdiff(unique(used), c(installed, base_and_recommended, "phylopart"))
    expect(length(lacking) == 0L,
           sprintf("%s uses %s, which `make install` does not install", basename(vignette),
                   paste(lacking, collapse = ", ")))
  }
})

test_that("the built vignettes load nothing from the network", {
  pages <- list.files(system.file("doc", package = "phylopart"), pattern = "[.]html$", full.names = TRUE)
  skip_if(length(pages) == 0L, "the package was installed without its vignettes")
  for (page in pages) {
    html <- paste(readLines(page, warn = FALSE), collapse = "\n")
    remote <- regmatches(html, gregexpr("<(script|link)[^>]*(src|href)=\"https?://[^\"]*", html))[[1]]
    expect(length(remote) == 0L, sprintf("%s loads %s", basename(page), paste(remote, collapse = ", ")))
  }
})
