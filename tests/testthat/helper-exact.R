# An exact reference for the double engine, shared by the tests and the
# accuracy benchmark (bench/accuracy.R sources this file).

# The double engine's terms from their definitions. On whole-number values
# and distances every product is a whole number, and R's sum() adds in
# extended precision, so each numerator is exact and each term one correctly
# rounded division.
exact_partition <- function(comm, d, abundance) {
  n <- if (abundance == "presence") (comm > 0) * 1 else comm
  diag(d) <- 0
  total <- rowSums(n)
  terms <- function(va, vb, same) {
    sa <- which(va > 0); sb <- which(vb > 0)
    total_products <- if (same && abundance == "counts") sum(va) * (sum(va) - 1) else sum(va) * sum(vb)
    distinct <- outer(sa, sb, "!=")
    products <- outer(va[sa], vb[sb])
    between <- d[sa, sb, drop = FALSE]
    D <- sum(products[distinct]) / total_products
    M <- sum(products * between) / total_products
    P <- sum(between[distinct]) / sum(distinct)
    c(D = D, M = M, B = M / D, P = P)
  }
  within <- t(vapply(seq_len(nrow(n)), function(x) terms(n[x, ], n[x, ], TRUE), numeric(4)))
  pairs <- which(lower.tri(diag(nrow(n))), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 2], pairs[, 1]), c(2, 1), drop = FALSE]
  between <- t(apply(pairs, 1, function(ab) terms(n[ab[1], ], n[ab[2], ], FALSE)))
  indices <- c(Ist = "D", Pst = "M", Bst = "B", PIst = "P")
  w <- matrix(vapply(indices, function(k) (within[pairs[, 1], k] + within[pairs[, 2], k]) / 2,
                     numeric(nrow(pairs))), ncol = 4, dimnames = list(NULL, names(indices)))
  b <- between[, indices, drop = FALSE]
  colnames(b) <- names(indices)
  defined <- is.finite(w) & is.finite(b) & !(w == 0 & b == 0)  # 0/0: no diversity at all
  list(within = within, between = between, pairwise = 1 - w / b,
       global = vapply(names(indices), function(k) {
         1 - sum(w[defined[, k], k]) / sum(b[defined[, k], k])
       }, numeric(1)),
       n_pairs = colSums(defined))
}

# A random community of whole-number counts and whole-number distances.
whole_case <- function(n_plots, n_species, max_count = 6, density = 0.5) {
  comm <- matrix(rbinom(n_plots * n_species, 1, density) * sample.int(max_count, n_plots * n_species, TRUE),
                 n_plots, n_species,
                 dimnames = list(sprintf("p%d", seq_len(n_plots)), sprintf("s%d", seq_len(n_species))))
  for (i in seq_len(n_plots)) if (sum(comm[i, ] > 0) < 2) comm[i, sample(n_species, 2)] <- 2
  d <- round(100 * as.matrix(stats::dist(matrix(runif(2 * n_species), n_species))))
  dimnames(d) <- list(colnames(comm), colnames(comm))
  list(comm = comm, d = d)
}

expect_matches_exact <- function(res, ref, tol = 1e-12, info = NULL) {
  gap <- function(a, b) {
    a <- unname(a); b <- unname(b)
    if (!identical(is.nan(a), is.nan(b))) return(Inf)
    max(0, abs(a - b), na.rm = TRUE)
  }
  expect_lt(gap(res$global, ref$global), tol, label = paste("global", info))
  for (k in names(ref$global)) {
    expect_lt(gap(as.vector(res$pairwise[[k]]), ref$pairwise[, k]), tol, label = paste(k, info))
  }
  for (term in c("D", "M", "B", "P")) {
    scale <- max(1, abs(ref$within[, term]), na.rm = TRUE)
    expect_lt(gap(res$within[[term]], ref$within[, term]) / scale, tol, label = paste("within", term, info))
    expect_lt(gap(as.vector(res$between[[term]]), ref$between[, term]) / scale, tol,
              label = paste("between", term, info))
  }
  expect_identical(res$n_pairs, ref$n_pairs)
}

# Lineages at a depth from their definition: species joined by chains of
# distances at most the depth, found by closing the graph of such pairs.
lineage_membership <- function(d, depth) {
  reach <- (d <= depth) * 1
  diag(reach) <- 1
  repeat {
    wider <- (reach %*% reach > 0) * 1
    if (identical(wider, reach)) break
    reach <- wider
  }
  # Each species' lineage named by its first member.
  apply(reach, 1L, function(row) which(row > 0)[1L])
}
