# Accuracy of the two engines of partition_diversity() on the cases where
# single precision fails real surveys: species-rich presence tables,
# dominant species, distances of extreme scales, counts drawn without
# replacement. Each is compared with the exact computation of the tests
# (tests/testthat/helper-exact.R): whole-number values and distances, whose
# sums R forms exactly. Run as `Rscript bench/accuracy.R <library>
# <output.md>` from the package's top directory.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/accuracy.R <library> <output.md>", call. = FALSE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
suppressPackageStartupMessages(library(phylopart))
source("tests/testthat/helper-exact.R")

named <- function(comm, d) {
  dimnames(comm) <- list(sprintf("p%02d", seq_len(nrow(comm))), sprintf("s%05d", seq_len(ncol(comm))))
  dimnames(d) <- list(colnames(comm), colnames(comm))
  list(comm = comm, d = d)
}

# Species on a plane; plots x < 0.6, x > 0.4 and all of them, presences;
# distances in whole thousandths.
plane <- function(n_species) {
  set.seed(12)
  xy <- cbind(runif(n_species), runif(n_species))
  comm <- rbind(xy[, 1] < 0.6, xy[, 1] > 0.4, TRUE) * 1
  named(comm, round(1000 * as.matrix(stats::dist(xy))))
}

# Twelve plots of 500 species, counts of 1 to 20.
rich <- function() {
  set.seed(3)
  comm <- matrix(sample.int(20L, 12 * 500, TRUE) * rbinom(12 * 500, 1, 0.8), 12, 500)
  named(comm, round(1000 * as.matrix(stats::dist(matrix(runif(1000), 500)))))
}

# One species at 1e8 individuals against single ones.
dominated <- function() {
  set.seed(4)
  comm <- matrix(sample.int(5L, 4 * 8, TRUE), 4, 8)
  comm[2, 1] <- 1e8
  named(comm, round(100 * as.matrix(stats::dist(matrix(runif(16), 8)))))
}

cases <- list(
  list(title = "presence, 3 plots, 2000 species on a plane", data = plane(2000), abundance = "presence"),
  list(title = "presence, 3 plots, 6000 species on a plane", data = plane(6000), abundance = "presence"),
  list(title = "counts, 12 plots of 500 species", data = rich(), abundance = "counts"),
  list(title = "abundance, 12 plots of 500 species", data = rich(), abundance = "abundance"),
  list(title = "abundance, one species at 1e8 : 1", data = dominated(), abundance = "abundance"),
  list(title = "abundance, distances x 1e-46", data = dominated(), abundance = "abundance",
       scale = 1e-46),
  list(title = "abundance, distances x 1e300", data = rich(), abundance = "abundance", scale = 1e300),
  list(title = "counts, plot counts (2, 2)",
       data = named(rbind(c(2, 2), c(1, 3)), matrix(c(0, 3, 3, 0), 2)), abundance = "counts")
)

error_of <- function(engine, case, ref) {
  scale <- if (is.null(case$scale)) 1 else case$scale
  res <- tryCatch(suppressWarnings(partition_diversity(case$data$comm, case$data$d * scale,
                                                       abundance = case$abundance, engine = engine)),
                  error = function(e) NULL)
  if (is.null(res)) return(c(global = NA, pairwise = NA))
  gap <- function(a, b) if (any(is.finite(a) != is.finite(b))) Inf else max(0, abs(a - b), na.rm = TRUE)
  c(global = gap(unname(res$global), unname(ref$global)),
    pairwise = max(vapply(names(ref$global), function(k) {
      gap(as.vector(res$pairwise[[k]]), ref$pairwise[, k])
    }, numeric(1))))
}

rows <- lapply(cases, function(case) {
  message(case$title)
  ref <- exact_partition(case$data$comm, case$data$d, case$abundance)
  c(error_of("double", case, ref), error_of("mirtana", case, ref))
})
fmt <- function(x) ifelse(is.na(x), "refused", ifelse(is.infinite(x), "not finite", sprintf("%.1e", x)))
lines <- c(
  "## Accuracy of `partition_diversity()`", "",
  paste("Largest absolute difference of the four indices from an exact computation (whole-number",
        "values and distances, numerators summed exactly), over the global indices and over all",
        "pairs of plots. \"not finite\": the engine gives NaN or infinity where the exact index is",
        "finite; \"refused\": the engine does not take such input. Rescaled distances are compared",
        "with the exact indices of the unscaled ones, which they equal in exact arithmetic."),
  "",
  "| case | double: global | double: pairwise | mirtana: global | mirtana: pairwise |",
  "| --- | ---: | ---: | ---: | ---: |",
  vapply(seq_along(cases), function(i) {
    r <- rows[[i]]
    sprintf("| %s | %s | %s | %s | %s |", cases[[i]]$title, fmt(r[1]), fmt(r[2]), fmt(r[3]), fmt(r[4]))
  }, character(1)),
  "",
  paste("What it means: the double engine's indices are right to about 1e-13 or better on all of",
        "these; the routine's single-precision sums lose several digits on species-rich plots,",
        "fail under dominance and at extreme scales, and its counts are normalised differently",
        "(its within-plot terms are not the chances without replacement)."))
writeLines(lines, args[2L])
cat(lines, sep = "\n")
