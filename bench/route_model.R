# The work model that chooses between the matrix and the tree routes
# (route_work() in R/checks.R): for tables of several shapes, each route's
# time (checks, the matrix or the tree, and the engine, one thread) side by
# side, and the route the model picks. Run as
# `Rscript bench/route_model.R <library> <output.md>` from the package's top
# directory.
source("bench/lib/session.R")
output <- bench_session("route_model.R")
source("bench/lib/community.R")
started_load <- load_average()

cases <- list(c(200, 10000, 100), c(500, 2000, 200), c(200, 500, 100), c(2000, 500, 25), c(5000, 500, 25),
              c(30, 3000, 20), c(1000, 1000, 10), c(100, 200, 50))
rows <- lapply(seq_along(cases), function(k) {
  shape <- cases[[k]]
  x <- community(shape[1], shape[2], shape[3], k)
  side <- function(route) function() {
    options(phylopart.tree_route = route)
    on.exit(options(phylopart.tree_route = NULL))
    partition_diversity(x$comm, x$tree, pairwise = FALSE, threads = 1)
  }
  sides <- list(matrix = side(FALSE), tree = side(TRUE))
  for (f in sides) f()
  times <- sapply(1:5, function(i) sapply(sides, function(f) system.time(f())[["elapsed"]]))
  t <- apply(times, 1L, stats::median)
  work <- phylopart:::route_work(ncol(x$comm), x$comm)
  data.frame(case = sprintf("%d plots x %d species, ~%d a plot", shape[1], shape[2], shape[3]),
             matrix = t[["matrix"]], tree = t[["tree"]], faster = names(t)[which.min(t)],
             model_matrix = work[["matrix"]], model_tree = work[["tree"]],
             chosen = if (work[["tree"]] < work[["matrix"]]) "tree" else "matrix")
})
rows <- do.call(rbind, rows)
fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)
lines <- c(
  "## The route chosen by its work", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. `partition_diversity(pairwise =",
                "FALSE)` on a random tree of the table's species, one thread, medians of 5 runs taken in turns",
                "on each route (the option `phylopart.tree_route`), and the work of each route by the model",
                "(nanoseconds: %s a tip and plot on the tree x 16, %s an entry of the matrix, %s a presence",
                "and species of the table's terms)."),
          format(Sys.Date()), started_load, load_average(), phylopart:::route_costs[["tree"]],
          phylopart:::route_costs[["fill"]], phylopart:::route_costs[["terms"]]), "",
  "| case | matrix s | tree s | faster | model: matrix | model: tree | chosen |",
  "| --- | ---: | ---: | --- | ---: | ---: | --- |",
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", rows$case, fmt(rows$matrix), fmt(rows$tree), rows$faster,
          format(signif(rows$model_matrix, 3)), format(signif(rows$model_tree, 3)), rows$chosen),
  "",
  paste0(sprintf("The model chose the faster route in %d of %d cases", sum(rows$faster == rows$chosen), nrow(rows)),
         if (all(rows$faster == rows$chosen)) "." else
           sprintf("; where it did not, one took %s times the other.",
                   fmt(max(with(rows[rows$faster != rows$chosen, ], pmax(matrix, tree) / pmin(matrix, tree))), 2))))
writeLines(lines, output)
cat(lines, sep = "\n")
