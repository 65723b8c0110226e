# The per-plot loop over the distances against a bare loop over the same
# data (bench/terms_loop.cpp): 200 plots of ~100 species among 10 000, where
# that loop is nearly all of the engine's work (its within terms and pairs
# are a few percent of it). The engine alone on one thread, no pairs
# returned, the table in the order of the distances; the sides take turns.
# Run as `Rscript bench/terms_loop.R <library> <output.md>` from the
# package's top directory.
source("bench/lib/session.R")
output <- bench_session("terms_loop.R")
source("bench/lib/community.R")
started_load <- load_average()

load_bench_code("terms_loop")

x <- community(200, 10000, 100, 4)
survey <- phylopart:::new_survey(x$comm, x$d, "abundance", NULL, threads = 1)
present <- lapply(seq_len(nrow(x$comm)), function(a) which(x$comm[a, ] > 0))
begin <- c(0L, cumsum(lengths(present)))
species <- unlist(present) - 1L
share <- unlist(lapply(seq_len(nrow(x$comm)), function(a) x$comm[a, present[[a]]] / sum(x$comm[a, ])))
sides <- list(engine = function() phylopart:::run_partition(survey),
              bare = function() .Call("bare_terms_loop", x$d, begin, species, share))
for (f in sides) f()
rounds <- 9L
times <- matrix(NA_real_, rounds, 2L, dimnames = list(NULL, names(sides)))
for (r in seq_len(rounds)) for (k in names(sides)) times[r, k] <- system.time(sides[[k]]())[["elapsed"]]
median_s <- apply(times, 2L, stats::median)
fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)
lines <- c(
  "## The per-plot loop over the distances", "",
  sprintf(paste("Run on %s; load average %s at the start, %s at the end. 200 plots of ~100 species among",
                "10 000, one thread, medians of %d runs taken in turns: the engine without pairs returned",
                "(`run_partition()` on a checked table, its terms for every species of every plot nearly",
                "all of its work) against a bare loop of the same multiply-adds over the same distances",
                "(bench/terms_loop.cpp)."), format(Sys.Date()), started_load, load_average(), rounds), "",
  "| engine s | bare loop s | engine ÷ bare |",
  "| ---: | ---: | ---: |",
  sprintf("| %s | %s | %s |", fmt(median_s[["engine"]]), fmt(median_s[["bare"]]),
          fmt(median_s[["engine"]] / median_s[["bare"]], 2)),
  "",
  "Goal: within 1.5 times the bare loop.")
writeLines(lines, output)
cat(lines, sep = "\n")
