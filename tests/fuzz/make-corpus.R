# Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/, in the
# byte layouts read by fuzz_tree_list.cpp, fuzz_partition.cpp and
# fuzz_diversity.cpp (values encoded as fuzz_input.h decodes them). Run from
# the package root:
#   Rscript tests/fuzz/make-corpus.R
# Inputs of past crashes are kept in the corpus beside these seeds.

# A small integer, -32 .. 207.
int_byte <- function(x) {
  stopifnot(all(x >= -32 & x <= 207 & x == round(x)))
  x + 32
}

# Multiples of 1/4 in -16 .. 39.75, and the special values.
real_byte <- function(x) {
  one <- function(v) {
    if (is.na(v) && !is.nan(v)) return(0xED)
    if (is.nan(v)) return(0xE0)
    if (v == Inf) return(0xE1)
    if (v == -Inf) return(0xE2)
    if (v == 0 && 1 / v < 0) return(0xE3)
    stopifnot(v >= -16, v <= 39.75, v * 4 == round(v * 4))
    v * 4 + 64
  }
  unlist(lapply(x, one))
}

# A signed byte for the counts of the partition.
count_byte <- function(x) ifelse(x < 0, x + 256, x)

write_seed <- function(target, name, bytes) {
  dir <- file.path("tests/fuzz/corpus", target)
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  writeBin(as.raw(bytes), file.path(dir, name))
}

# cophen_mode 0: COPHEN holds (ROOT - 1)^2 values; 2: that and `extra` more.
tree_seed <- function(name, root, maxnode, endofclade, anc, des, edges,
                      cophen_mode = 0, extra = 0, start = NULL) {
  bytes <- c(int_byte(c(root, maxnode, endofclade)),
             length(anc), int_byte(anc), length(des), int_byte(des),
             length(edges), real_byte(edges),
             cophen_mode, if (cophen_mode == 2) extra,
             if (is.null(start)) 0 else c(1, real_byte(start)))
  write_seed("tree_list", name, bytes)
}

# The worked example ((1:1, 2:2)6:0.5, (3:1.5, 4:0.25)7:0.75)5.
example <- list(root = 5, maxnode = 7, endofclade = 6,
                anc = c(5, 6, 6, 5, 7, 7), des = c(6, 1, 2, 7, 3, 4),
                edges = c(0.5, 1, 2, 0.75, 1.5, 0.25, 0))
do.call(tree_seed, c(list("example"), example))
do.call(tree_seed, c(list("example-start-values", cophen_mode = 2, extra = 2,
                          start = c(seq_len(16) / 4, 7, 8)), example))
do.call(tree_seed, c(list("example-odd-lengths"),
                     modifyList(example, list(edges = c(NaN, Inf, -0, -Inf, -1.5, 0, 0)))))
# Regression: with NA on one edge and NaN on another, the plain-tree way
# wrote NA on one side of the matrix and NaN on the other.
do.call(tree_seed, c(list("na-and-nan-lengths"),
                     modifyList(example, list(edges = c(NA, 1, 2, 0.75, NaN, 0.25, 0)))))
# A caterpillar of 8 tips, the rows from the deepest clade up.
tree_seed("caterpillar", root = 9, maxnode = 15, endofclade = 14,
          anc = rev(c(9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15)),
          des = rev(c(1, 10, 2, 11, 3, 12, 4, 13, 5, 14, 6, 15, 7, 8)),
          edges = c(seq_len(14) / 4, 0))
tree_seed("star", root = 6, maxnode = 6, endofclade = 5,
          anc = rep(6, 5), des = 1:5, edges = c(1, 2, 3, 4, 5, 0))
tree_seed("no-tips", root = 1, maxnode = 2, endofclade = 1, anc = 2, des = 1, edges = c(1, 0))

partition_seed <- function(name, comm, dist, abund_type, bounds = NULL, symmetric = TRUE) {
  n_plots <- if (is.null(comm)) 0 else nrow(comm)
  n_species <- ncol(dist)
  upper <- unlist(lapply(seq_len(n_species), function(j) dist[seq_len(j), j]))
  bytes <- c(count_byte(c(n_plots, n_species)), int_byte(abund_type),
             count_byte(length(bounds)), if (symmetric) 0 else 1, 1,
             real_byte(if (n_plots) as.vector(t(comm))),
             real_byte(if (symmetric) upper else as.vector(dist)),
             real_byte(bounds))
  write_seed("partition", name, bytes)
}

# The example of partition_diversity(): three plots of four species.
comm <- rbind(c(5, 3, 0, 1), c(0, 2, 6, 4), c(4, 4, 1, 0))
d <- matrix(c(0, 1, 4, 4, 1, 0, 4, 4, 4, 4, 0, 2, 4, 4, 2, 0), 4)
partition_seed("example-counts", comm, d, abund_type = 2)
partition_seed("example-bounds", comm, d, abund_type = 1, bounds = c(1, 3))
partition_seed("presence", (cbind(comm, c(1, 0, 1)) > 0) * 1,
               rbind(cbind(d, 1:4), c(1:4, 0)), abund_type = 0, bounds = c(0.5, 2, 10))
partition_seed("nan-and-signed-zeros", rbind(c(NaN, -0, 2), c(-2, 2, 0)),
               matrix(c(0, Inf, -1, Inf, 0, NaN, 2, NaN, 0), 3), abund_type = 1,
               bounds = c(-1, NaN), symmetric = FALSE)
partition_seed("no-plots", NULL, d, abund_type = 1)
partition_seed("one-plot", comm[1, , drop = FALSE], d, abund_type = 2)
partition_seed("many-bounds", comm, d, abund_type = 1, bounds = seq(0, 26, by = 0.25))
write_seed("partition", "negative-plots", count_byte(c(-1, 3)))

# Regression, a hang: nodes 4 .. 27 in a chain, each joined to the next by two
# rows, so that gathering the clade of node 4 lists its two tips 2^23 times
# over and adding up their pairs never ends. No cycle, so the checks let it
# through.
chain <- 4:27
tree_seed("hang-node-with-two-parents", root = 3, maxnode = 27, endofclade = 49,
          anc = c(3, rep(chain[-24], each = 2), 27, 27),
          des = c(4, rep(chain[-1], each = 2), 1, 2),
          edges = rep(0.25, 50))

# The double engine (fuzz_diversity.cpp): counts, weights, scale and
# threads, then the index shuffle, the table and the upper triangle of the
# distances, each value a byte and, when present, one more for its size.
diversity_seed <- function(name, comm, dist, weights, threads = 2, scale = 0, bound = 0, depth = NULL,
                           extra = 0) {
  n_plots <- nrow(comm)
  n_species <- ncol(comm)
  n_dist <- n_species + extra
  value_bytes <- function(v) {
    if (v == 0) return(0)
    if (weights == 2) return(0x40 + v)  # a count of v (v < 16)
    c(0x40, 32)  # 1, times 2^0
  }
  dist_bytes <- function(d) if (d == 0) 0 else c(if (d == 1) 0x20 else 0x3F, 64)  # 1, or 1.97 for 2
  full <- matrix(0, n_dist, n_dist)
  full[seq_len(n_species), seq_len(n_species)] <- dist
  upper <- unlist(lapply(seq_len(n_dist), function(j) full[seq_len(j - 1), j]))
  bytes <- c(n_plots, n_species, extra, weights, scale / 4 + 128, bound,
             if (is.null(depth)) c(0, 0) else c(1, depth * 4),
             rep(0, max(n_dist - 1, 0)),  # no shuffle: each swap with the first row
             unlist(lapply(as.vector(comm), value_bytes)),
             unlist(lapply(upper, dist_bytes)),
             threads - 1)
  write_seed("diversity", name, bytes)
}

small <- rbind(c(2, 1, 0, 3), c(0, 2, 2, 1), c(1, 0, 0, 4))
near <- matrix(c(0, 1, 2, 2, 1, 0, 2, 2, 2, 2, 0, 1, 2, 2, 1, 0), 4)
diversity_seed("abundance", small, near, weights = 1)
diversity_seed("counts-four-threads", small, near, weights = 2, threads = 4, extra = 2, bound = 2)
diversity_seed("presence-far-scale", small, near, weights = 0, scale = 500, bound = 1)
diversity_seed("depth", small, near, weights = 1, depth = 1, scale = -400)
diversity_seed("two-plots-of-one-species", rbind(c(4, 0, 0), c(2, 0, 0), c(1, 1, 1)), near[1:3, 1:3], weights = 2)
diversity_seed("zero-distances", small, near * 0, weights = 1, threads = 3)

# The double engine's three ways (fuzz_routes.cpp): tips, plots, weights,
# scale, threads, then the joins of the tree (how many nodes, and per node
# the one taken and the length of its edge: 0, or a mantissa and its power),
# the species and their tips, and the table.
routes_seed <- function(name, n_tips, n_plots, weights, joins, n_species, comm, threads = 1) {
  bytes <- c(n_tips - 1, n_plots - 2, weights, 128, threads - 1,
             unlist(lapply(joins, function(join) {
               c(length(join$take) - 1,
                 unlist(Map(function(take, len) c(take, if (len == 0) 0 else c(0x40, 32 + log2(len))),
                            join$take, join$length)))
             })),
             n_species - 1, rep(0, n_tips),
             unlist(lapply(as.vector(comm), function(v) if (v == 0) 0 else c(0x40 + v, 32))))
  write_seed("routes", name, bytes)
}
# ((t0, t1):1, t2:2) with a zero-length cherry, then a polytomy of three
# tips over a single-child node; the nodes left are taken from the front.
routes_seed("zero-length-cherry", 3, 3, weights = 2,
            joins = list(list(take = c(0, 0), length = c(0, 0)), list(take = c(0, 0), length = c(2, 1))),
            n_species = 3, comm = rbind(c(2, 1, 0), c(0, 3, 1), c(1, 1, 1)))
routes_seed("polytomy-over-one-child", 4, 2, weights = 1,
            joins = list(list(take = c(0, 0, 0), length = c(1, 2, 4)), list(take = 0, length = 1),
                         list(take = c(0, 0), length = c(1, 0))),
            n_species = 4, comm = rbind(c(1, 0, 2, 1), c(0, 3, 1, 1)))
routes_seed("plots-of-one-species", 2, 3, weights = 0,
            joins = list(list(take = c(0, 0), length = c(1, 1))),
            n_species = 2, comm = rbind(c(1, 0), c(2, 0), c(0, 1)))

# The .Call entries (fuzz_entries.cpp): the entry, a byte under 0xF0 for
# its arity, then per argument 0xC0 and a kind for any value, or a byte
# under 0xC0 and the value of the parameter's shape.
entry_numbers <- c(cophen = 0, tip_distances = 1, partition = 2, row_blocks = 3, merge_blocks = 4,
                   compact_table = 5, check_distances = 6, summary_new = 7, summary_add = 8,
                   summary_merge = 9, summary_state = 10, summary_release = 11, file_kind = 12)
entries_seed <- function(name, entry, ...) write_seed("entries", name, c(entry_numbers[[entry]], 0, ...))
any_kind <- function(kind) c(0xC0, kind, 0)  # kind, then a length byte
# A call object, bare and inside another call, given as the tree list.
entries_seed("cophen-call-object", "cophen", any_kind(10), 1, 1)
entries_seed("cophen-call-inside-a-call", "cophen", any_kind(10), 1, 0)
entries_seed("cophen-symbol", "cophen", any_kind(10), 0)
# Summaries: a routine's address, and a summary released before use.
entries_seed("summary-add-foreign-pointer", "summary_add", any_kind(9), 0, 1, 2, real_byte(c(1, 2)))
entries_seed("summary-release-foreign-pointer", "summary_release", any_kind(9))
entries_seed("summary-state-released", "summary_state", 0, 0, 1, real_byte(1))
entries_seed("summary-merge-released", "summary_merge", 0, 0, 1, real_byte(1), 0, 1, rep(real_byte(0), 5))
# One block of the three rows of three plots, a pair count forged: NaN and
# 1e300 (cast to a 64-bit count before they were checked), and -1.
forged_block <- function(count) {
  rows <- rep(0, 36)
  c(3, 1, 0, 0, 0, 3, 0, 0, 0, 0, unlist(Map(function(k, v) if (k == 9) c(0xC0, count) else v, seq_along(rows), rows)),
    0, 1, 0, int_byte(3), 0, 0)
}
entries_seed("merge-count-nan", "merge_blocks", 0, forged_block(0xE0))
entries_seed("merge-count-1e300", "merge_blocks", 0, forged_block(0xE8))
entries_seed("merge-count-negative", "merge_blocks", 0, forged_block(real_byte(-1)))
