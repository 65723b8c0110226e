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
