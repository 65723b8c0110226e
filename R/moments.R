# The tips test without replicates. Under the tips null model the table
# stays and the species take random tips, so the sums over the pairs of
# plots of the within and between terms of M (for Pst) and of P (for PIst)
# are each a linear form sum_{i != j} A_ij d(s_i, s_j) of the distances
# between the random tips s of the table's species. The permutation moments
# of such forms are exact sums over the distances; Pst = 1 - W / B and
# PIst likewise are ratios of two of them, whose null mean and standard
# deviation follow by the delta method.

# The test of partition_test(method = "moments"): the observed partition,
# the exact null moments of the sums and the effect sizes of Pst and PIst.
moments_test <- function(trees, dist, null, pool, engine, pairwise, groups, call) {
  if (!identical(null, "tips")) {
    stop_arg("method", "= \"moments\" applies to null = \"tips\" only; the other null models need replicates.")
  }
  if (length(trees) > 1L) stop_arg("method", "= \"moments\" takes a single tree, not a \"multiPhylo\" object.")
  if (engine != "double") stop_arg("method", "= \"moments\" needs the double engine: use engine = \"double\".")
  if (pairwise || !is.null(groups)) {
    stop_arg("method", "= \"moments\" gives the global indices only; the pairs and groups need replicates ",
             "(method = \"replicates\").")
  }
  survey <- trees[[1L]]
  if (length(survey$bounds)) {
    stop_arg("method", "= \"moments\" has no moments for the depth profile: it needs replicates ",
             "(method = \"replicates\").")
  }
  result <- run_partition(survey, plot_means = TRUE)
  result$profile <- lineage_profile(survey)
  observed <- new_phylopart(result, survey, call)
  d <- pool_distances(survey, dist, pool)
  distances <- distance_moments(d)
  comm <- dense_table(survey$comm, "comm", "the moments of the tips test, which read dense tables",
                      "method = \"replicates\" keeps the table sparse.")
  forms <- pair_sum_forms(comm, survey$abundance)
  terms <- c(Pst = "M", PIst = "P")
  moments <- lapply(stats::setNames(names(forms), names(forms)), function(index) {
    f <- forms[[index]]
    # The observed sums from the engine's terms: the within sum over the
    # pairs is (k - 1) / 2 times the plots' sum, the between sum follows
    # from the index.
    within <- (sum(f$plots) - 1) / 2 * sum(result$within[[terms[[index]]]][f$plots])
    c(linear_form_moments(f$z, f$within, f$between, distances, f$gram),
      list(observed_within = within, observed_between = within / (1 - result$global[[index]])))
  })
  summary <- data.frame(observed = unname(observed$global[index_names]), null_mean = NA_real_,
                        null_sd = NA_real_, ses = NA_real_, row.names = index_names)
  for (index in names(moments)) {
    m <- moments[[index]]
    ratio <- ratio_moments(m)
    summary[index, c("null_mean", "null_sd")] <- c(1 - ratio[["mean"]], ratio[["sd"]])
    if (ratio[["sd"]] > tie_tolerance(summary[index, "observed"])) {
      summary[index, "ses"] <- (summary[index, "observed"] - summary[index, "null_mean"]) / ratio[["sd"]]
    }
  }
  sum_table <- do.call(rbind, lapply(names(moments), function(index) {
    m <- moments[[index]]
    data.frame(index = index, sum = c("within", "between"), observed = c(m$observed_within, m$observed_between),
               null_mean = c(m$mean_within, m$mean_between),
               null_sd = sqrt(pmax(0, c(m$var_within, m$var_between))),
               correlation = m$cov / sqrt(m$var_within * m$var_between))
  }))
  structure(list(observed = observed, summary = summary, sums = sum_table, pool = pool,
                 n_pool = nrow(d), call = call),
            class = "phylopart_moments")
}

# The distances among the pool of tips that the table's species are drawn
# from: the table's own species, or every tip. A tree walked in place of
# its distances gives them now (the whole tree, whose tips the table's
# species are matched to by name).
pool_distances <- function(survey, dist, pool) {
  d <- if (!is.null(survey$dist)) {
    if (pool == "comm") survey$dist[survey$index, survey$index, drop = FALSE] else survey$dist
  } else {
    all_tips <- tip_distances(dist)
    if (pool == "comm") all_tips[survey$species, survey$species, drop = FALSE] else all_tips
  }
  d <- unname(d)
  diag(d) <- 0
  d
}

# The within and between sums over the pairs of plots of M and of P as
# forms sum_{i != j} A_ij d_ij over the table's species, each weight matrix
# given as t(z) %*% core %*% z, z a few rows a plot (a core that is a
# vector stands for its diagonal matrix): the sums' moments then
# take products of the plots' rows, never a species x species matrix. Pairs
# are those of the plots with within terms: not empty (under counts, at
# least two individuals) for M, at least two species for P.
pair_sum_forms <- function(comm, abundance) {
  present <- comm != 0
  richness <- rowSums(present)
  totals <- rowSums(comm)
  values <- if (abundance == "presence") present * 1 else comm
  with_m <- richness > 0 & (abundance != "counts" | totals >= 2)
  p <- values[with_m, , drop = FALSE] / rowSums(values[with_m, , drop = FALSE])
  draw <- if (abundance == "counts") totals[with_m] / (totals[with_m] - 1) else rep(1, sum(with_m))
  k <- nrow(p)
  # Between: (t t' - sum_a p_a p_a') / 2, t the species' sums of shares.
  m_form <- list(z = rbind(p, colSums(p)), within = c((k - 1) / 2 * draw, 0),
                 between = c(rep(-0.5, k), 0.5), plots = with_m)
  with_p <- richness >= 2
  x <- present[with_p, , drop = FALSE] * 1
  n <- richness[with_p]
  k <- nrow(x)
  shared <- tcrossprod(x)
  pair_weight <- 1 / (tcrossprod(n) - shared)
  diag(pair_weight) <- 0
  p_form <- list(z = x, within = (k - 1) / 2 / (n * (n - 1)), between = pair_weight / 2,
                 plots = with_p, gram = shared)
  list(Pst = m_form, PIst = p_form)
}

# The means over distinct tips of d_ab, d_ab^2, d_ab d_ac and d_ab d_ce.
distance_moments <- function(d) {
  n <- nrow(d)
  rows <- rowSums(d)
  s1 <- sum(rows)
  s2 <- sum(d * d)
  t1 <- sum(rows^2) - s2
  q <- s1^2 - 2 * s2 - 4 * t1
  falling <- function(k) prod(n - seq_len(k) + 1)
  list(mu1 = s1 / falling(2), mu2 = s2 / falling(2), e1 = if (n >= 3) t1 / falling(3) else 0,
       e0 = if (n >= 4) q / falling(4) else 0)
}

# Mean, variance and covariance of X = sum_{i != j} A_ij d(s_i, s_j) and Y
# likewise with C, A = t(z) %*% a %*% z and C = t(z) %*% c %*% z symmetric
# (gram: z %*% t(z), when already at hand),
# s a uniformly random injection of the m species into the n tips of the
# symmetric distances d. By the indices that two ordered pairs of species
# share (both, one or none), E[XY] = P2 mu2 + 4 P1 e1 + P0 e0, with mu2, e1
# and e0 the means of d_ab^2, d_ab d_ac and d_ab d_ce over distinct tips,
# P2 = 2 sum(A * C), P1 = sum(rowSums(A) * rowSums(C)) - sum(A * C) and P0
# the rest of sum(A) sum(C), all over the entries off the diagonal.
linear_form_moments <- function(z, a, c, distances, gram = NULL) {
  if (is.null(gram)) gram <- tcrossprod(z)
  mu1 <- distances$mu1
  mu2 <- distances$mu2
  e1 <- distances$e1
  e0 <- distances$e0
  ones <- rowSums(z)
  # Of each form: its diagonal, row sums and sum off the diagonal, and its
  # core times the Gram matrix (for the traces of products).
  times <- function(core, m) if (is.matrix(core)) core %*% m else core * m
  # Each species' z' core z over the rows that hold it: few of them in a
  # sparse table, where the product of a full core with z would cost rows^2
  # times the species.
  diagonal_of <- function(core) {
    if (!is.matrix(core)) return(colSums(z * z * core))
    held <- lapply(seq_len(ncol(z)), function(i) which(z[, i] != 0))
    vapply(seq_along(held), function(i) {
      rows <- held[[i]]
      w <- z[rows, i]
      sum(core[rows, rows, drop = FALSE] * tcrossprod(w))
    }, numeric(1))
  }
  form <- function(core) {
    diagonal <- diagonal_of(core)
    rows <- drop(crossprod(z, times(core, ones))) - diagonal
    list(diagonal = diagonal, rows = rows, sum = sum(rows), core_gram = times(core, gram))
  }
  second <- function(f, g) {
    products <- sum(f$core_gram * t(g$core_gram)) - sum(f$diagonal * g$diagonal)
    p2 <- 2 * products
    p1 <- sum(f$rows * g$rows) - products
    p0 <- f$sum * g$sum - p2 - 4 * p1
    p2 * mu2 + 4 * p1 * e1 + p0 * e0
  }
  fa <- form(a)
  fc <- form(c)
  mean_a <- fa$sum * mu1
  mean_c <- fc$sum * mu1
  list(mean_within = mean_a, mean_between = mean_c,
       var_within = second(fa, fa) - mean_a^2, var_between = second(fc, fc) - mean_c^2,
       cov = second(fa, fc) - mean_a * mean_c)
}

# Null mean and standard deviation of W / B by the delta method: the mean
# to second order, the variance to first.
ratio_moments <- function(m) {
  w <- m$mean_within
  b <- m$mean_between
  mean <- w / b - m$cov / b^2 + w * m$var_between / b^3
  variance <- m$var_within / b^2 - 2 * w * m$cov / b^3 + w^2 * m$var_between / b^4
  c(mean = mean, sd = sqrt(max(0, variance)))
}

#' @rdname partition_test
#' @export
print.phylopart_moments <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Tips test of the diversity partition among", count_of(plot_count(x$observed), "plot"),
      sprintf("(values read as %s), from exact null moments\n", x$observed$abundance))
  cat(sprintf("Species shuffled across %s (%s)\n\n",
              if (x$pool == "tree") "all tips of the phylogeny" else "the tips of the species of `comm`",
              count_of(x$n_pool, "tip")))
  print_numbers(x$summary, digits)
  cat("\nPst and PIst: null mean and sd of 1 - within / between by the delta method, from the exact",
      "\nnull mean, variance and covariance of the within and between sums ($sums); ses, no p-value.",
      "\nIst: not changed by this null model (no test).",
      "\nBst and the depth profile have no such moments: they need replicates (method = \"replicates\").\n")
  invisible(x)
}
