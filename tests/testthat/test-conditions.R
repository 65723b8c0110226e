# The package's conditions: classes, the user's call, native errors.

test_that("every error is a phylopart_error of a kind, with the call the user made", {
  comm <- rbind(a = c(x = 1, y = 2), b = c(x = 2, y = 1))
  spread <- matrix(c(0, 1, 1, 0), 2, dimnames = list(c("x", "y"), c("x", "y")))
  d <- rbind(c(0, 1e-300, 1e300), c(1e-300, 0, 1), c(1e300, 1, 0))
  dimnames(d) <- list(c("x", "y", "z"), c("x", "y", "z"))
  e <- tryCatch(partition_diversity(cbind(comm, z = 1), d), error = identity)
  expect_s3_class(e, c("phylopart_distance_range", "phylopart_error_dist", "phylopart_error"))
  expect_identical(conditionCall(e), quote(partition_diversity(cbind(comm, z = 1), d)))
  # Through a helper of the user's own, the package's function is named.
  mine <- function(n) partition_test(comm, spread, reps = n)
  e <- tryCatch(mine(0), error = identity)
  expect_identical(conditionCall(e), quote(partition_test(comm, spread, reps = n)))
  e <- tryCatch(phylopart::group_test(comm, spread, groups = 1:2, reps = -1), error = identity)
  expect_identical(conditionCall(e), quote(phylopart::group_test(comm, spread, groups = 1:2, reps = -1)))
})

test_that("native errors become the package's: memory for a failed allocation, internal otherwise", {
  cases <- list(
    list(quote(stop("cannot allocate memory for the diversity partition")), "memory"),
    list(quote(stop("a broken contract of an entry")), "internal"))
  for (case in cases) {
    e <- tryCatch(phylopart:::native(eval(case[[1]])), error = identity)
    expect_s3_class(e, c(paste0("phylopart_error_", case[[2]]), "phylopart_error", "error", "condition"),
                    exact = TRUE)
    expect_s3_class(e$parent, "error")
  }
  # The package's own errors pass as they are, the entries' among them.
  e <- tryCatch(phylopart:::native(phylopart:::abort_arg("reps", "is wrong.")), error = identity)
  expect_s3_class(e, "phylopart_error_input")
  e <- tryCatch(phylopart:::native(.Call(phylopart:::phylopart_summary_state, NULL, NULL)), error = identity)
  expect_s3_class(e, "phylopart_error_input")
})
