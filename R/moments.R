# The tips test without replicates. Under the tips null model the table
# stays and the species take random tips, so every within and between sum
# of Pst (the terms M) and of PIst (the terms P), of a pair of plots or
# summed over them, is a form sum_{i != j} A_ij d(s_i, s_j) of the
# distances between the random tips s of the table's species, with
# A = Z' C Z: Z the plots' values (shares for M, presences for P) and C a
# small core over the plots. The permutation moments of such forms are
# exact sums over the distances; the indices are ratios 1 - W / B of two
# of them, whose null mean and standard deviation follow by the delta
# method.

# The test of partition_test(method = "moments"): the observed partition,
# the exact null moments of the sums and the effect sizes of Pst and PIst,
# global and, with `pairwise`, of every pair of plots and every plot's mean.
moments_test <- function(trees, dist, null, pool, engine, pairwise, groups, call) {
  if (!identical(null, "tips")) {
    stop_arg("method", "= \"moments\" applies to null = \"tips\" only; the other null models need replicates.")
  }
  if (length(trees) > 1L) stop_arg("method", "= \"moments\" takes a single tree, not a \"multiPhylo\" object.")
  if (engine != "double") stop_arg("method", "= \"moments\" needs the double engine: use engine = \"double\".")
  if (!is.null(groups)) {
    stop_arg("method", "= \"moments\" has no moments for the groups: they need replicates (method = \"replicates\").")
  }
  survey <- trees[[1L]]
  if (!identical(survey$weights, "equal")) {
    stop_arg("method", "= \"moments\" has the moments of plots that weigh the same only: use weights = \"equal\", ",
             "or replicates (method = \"replicates\") for weights = \"totals\".")
  }
  if (length(survey$bounds)) {
    stop_arg("method", "= \"moments\" has no moments for the depth profile: it needs replicates ",
             "(method = \"replicates\").")
  }
  n_plots <- length(survey$plots)
  if (pairwise) {
    # The plots' product sums and cores, a few dozen plots x plots matrices.
    check_memory(8 * 40 * as.double(n_plots)^2, "pairwise", "the moments of the pairs of plots",
                 "Use `pairwise = FALSE` (the global moments alone).")
  }
  # The plots' means are observed for their table, as replicates observe them
  # only with the pairs.
  result <- run_partition(survey, pairs = pairwise, between = pairwise, plot_means = pairwise)
  result$profile <- lineage_profile(survey)
  observed <- new_phylopart(result, survey, call)
  spread <- pool_spread(survey, dist, pool)
  values <- plot_values(survey)
  terms <- c(Pst = "M", PIst = "P")
  moments <- lapply(c(Pst = "Pst", PIst = "PIst"), function(index) {
    forms <- index_forms(values, index, survey$abundance)
    global <- global_moments(forms, spread)
    # The observed sums from the engine's terms: the within sum over the
    # pairs is (k - 1) / 2 times the plots' sum, the between sum follows
    # from the index.
    k <- sum(forms$defined)
    within <- (k - 1) / 2 * sum(result$within[[terms[[index]]]][forms$defined])
    global$observed_within <- within
    global$observed_between <- within / (1 - result$global[[index]])
    if (pairwise) {
      forms <- with_products(forms)
      pairs <- pair_moments(forms, spread)
      global$pairs <- pairs
      global$plots <- plot_moments(forms, pairs, spread)
    }
    global
  })
  ratios <- lapply(moments, ratio_moments)
  tested <- match(index_names, names(moments))
  # The tables built as lists: data.frame() would cost as long as the
  # moments themselves.
  observed_global <- unname(observed$global[index_names])
  null_mean <- unname(vapply(ratios, `[[`, 0, "mean")[tested])
  null_sd <- unname(vapply(ratios, `[[`, 0, "sd")[tested])
  summary <- structure(list(observed = observed_global, null_mean = null_mean, null_sd = null_sd,
                            ses = effect_ses(observed_global, null_mean, null_sd)),
                       class = "data.frame", row.names = index_names)
  field <- function(name) unlist(lapply(moments, `[`, paste0(name, c("_within", "_between"))), use.names = FALSE)
  sum_table <- list2DF(list(index = rep(names(moments), each = 2L), sum = rep(c("within", "between"), 2L),
                            observed = field("observed"), null_mean = field("mean"),
                            null_sd = sqrt(pmax(0, field("var"))),
                            correlation = rep(unname(vapply(moments, function(m) {
                              m$cov / sqrt(m$var_within * m$var_between)
                            }, 0)), each = 2L)))
  tables <- if (pairwise) moment_tables(moments, observed)
  structure(list(observed = observed, summary = summary, sums = sum_table,
                 pairwise = tables$pairwise, plots = tables$plots, pool = pool,
                 n_pool = spread$tips, call = call),
            class = "phylopart_moments")
}

# Null mean, sd and effect size, as a table.
effect_size <- function(observed, mean, sd) {
  data.frame(null_mean = mean, null_sd = sd, ses = effect_ses(observed, mean, sd))
}

# The effect sizes, NA where the null values would not vary.
effect_ses <- function(observed, mean, sd) {
  varies <- !is.na(sd) & sd > tie_tolerance(observed)
  ifelse(varies, (observed - mean) / sd, NA_real_)
}

# The spread of the distances among the pool of tips that the table's
# species are drawn from, the table's own species or every tip, as the
# moments over distinct tips of the centred distances e = d - mean:
# mu2 = E e_ab^2, e1 = E e_ab e_ac, e0 = E e_ab e_cd. Centred, the
# variances are free of the cancellation of E[X^2] - E[X]^2. A tree walked
# in place of its distances gives them now.
pool_spread <- function(survey, dist, pool) {
  d <- survey$dist
  index <- survey$index
  if (is.null(d)) {
    d <- tip_distances(dist)
    index <- match(survey$species, rownames(d))
  }
  index <- if (pool == "comm") index - 1L
  n <- if (is.null(index)) nrow(d) else length(index)
  sums <- .Call(phylopart_pool_spread, d, index)
  falling <- function(k) prod(n - seq_len(k) + 1)
  squares <- sums[[2L]]
  row_squares <- sums[[3L]]
  list(tips = n, mu1 = sums[[1L]], mu2 = squares / falling(2),
       e1 = if (n >= 3) (row_squares - squares) / falling(3) else 0,
       e0 = if (n >= 4) (2 * squares - 4 * row_squares) / falling(4) else 0)
}

# The table's values other than 0, column-compressed, with each plot's
# total and richness.
plot_values <- function(survey) {
  compact <- compact_table(survey$comm)
  kept <- compact$x != 0
  if (!all(kept)) {
    species <- rep.int(seq_len(compact$dim[2L]), diff(compact$p))[kept]
    compact$p <- c(0L, cumsum(tabulate(species, compact$dim[2L])))
    compact$i <- compact$i[kept]
    compact$x <- compact$x[kept]
  }
  found <- table_checks(survey$comm, "abundance", threads = 1L)
  list(compact = compact, plot = compact$i + 1L, totals = found$totals, richness = found$richness)
}

# The forms of an index: the plots' values z (shares of their totals for M,
# presences for P) and their sums, each plot's within term as `within`
# times sum_{i != j} z_i z_j d_ij, the plots whose within terms are defined
# (at least two species for P), and each pair's between term as 2 kappa
# times sum_{i != j} z_ai z_bj d_ij: kappa 1 / 2 for M, for P
# 1 / (2 (n_a n_b - shared_ab)) (`presence_pairs`).
index_forms <- function(values, index, abundance) {
  n <- values$richness
  z <- values$compact
  if (index == "Pst") {
    z$x <- if (abundance == "presence") 1 / n[values$plot] else z$x / values$totals[values$plot]
    draw <- if (abundance == "counts") values$totals / (values$totals - 1) else rep(1, length(n))
    return(list(z = z, plot_sums = rep(1, length(n)), within = draw / 2, defined = rep(TRUE, length(n)),
                presence_pairs = FALSE))
  }
  z$x <- rep(1, length(z$x))
  list(z = z, plot_sums = as.double(n), within = (n >= 2) / (2 * n * pmax(1, n - 1)), defined = n >= 2,
       presence_pairs = TRUE)
}

# The pairs' cores and the plots' product sums (products[, , 1] the Gram
# matrix sum_i z_ai z_bi, then the sums of z_a^2 z_b, z_a^3 z_b and
# z_a^2 z_b^2; for presences every one of them is the number of species
# the plots share).
with_products <- function(forms) {
  k <- length(forms$within)
  if (forms$presence_pairs) {
    shared <- .Call(phylopart_plot_products, forms$z, 1L)
    dim(shared) <- c(k, k)
    forms$products <- array(shared, c(k, k, 4L))
    forms$between <- 1 / (2 * (outer(forms$plot_sums, forms$plot_sums) - shared))
  } else {
    forms$products <- array(.Call(phylopart_plot_products, forms$z, 4L), c(k, k, 4L))
    forms$between <- matrix(0.5, k, k)
  }
  forms
}

# The covariance of two forms from their sums: the sums off the diagonal
# s and s2, the sum over the pairs of species of the products of the two
# forms' entries (`entries`) and the sum of the products of their row sums
# (`rows`). By the indices that two ordered pairs of species share (both,
# one or none): 2 entries mu2 + 4 (rows - entries) e1 + the rest e0, the
# rest being s s2 - 2 entries - 4 (rows - entries).
form_covariance <- function(s, s2, entries, rows, spread) {
  one <- rows - entries
  2 * entries * spread$mu2 + 4 * one * spread$e1 + (s * s2 - 2 * entries - 4 * one) * spread$e0
}

# The global within and between sums: W = sum_a within_a (k - 1) Z_a form
# over the k plots whose within terms are defined, B = the sum over their
# pairs; their moments from the native sums of the forms W, B and W + B,
# whose variance gives the covariance.
global_moments <- function(forms, spread) {
  k <- sum(forms$defined)
  sums <- .Call(phylopart_global_sums, forms$z, forms$plot_sums, forms$within * (k - 1) * forms$defined,
                forms$presence_pairs, 0.5)
  entries <- sums[, 4L] - sums[, 3L]
  variances <- form_covariance(sums[, 1L], sums[, 1L], entries, sums[, 2L], spread)
  list(mean_within = sums[1L, 1L] * spread$mu1, mean_between = sums[2L, 1L] * spread$mu1,
       var_within = variances[[1L]], var_between = variances[[2L]],
       cov = (variances[[3L]] - variances[[1L]] - variances[[2L]]) / 2)
}

# Null mean and standard deviation of W / B by the delta method: the mean
# to second order, the variance to first (vectorised over pairs).
ratio_moments <- function(m) {
  w <- m$mean_within
  b <- m$mean_between
  mean <- w / b - m$cov / b^2 + w * m$var_between / b^3
  variance <- m$var_within / b^2 - 2 * w * m$cov / b^3 + w^2 * m$var_between / b^4
  list(mean = 1 - mean, sd = sqrt(pmax(0, variance)))
}

# The moments of every pair's within and between sums, as matrices over the
# plots (NA where the pair's index is undefined). A pair's forms have cores
# over its two plots x, y: within diag(within_x, within_y), between the
# entries `between` off the diagonal; their sums over the species take the
# pair's product sums m_jk = sum_i z_x^j z_y^k.
pair_moments <- function(forms, spread) {
  p <- forms$products
  k <- length(forms$within)
  # Each pair once, x the first plot and y the second, in the order of a
  # dist; the matrices are filled from them at the end.
  lower <- lower.tri(diag(k))
  x <- col(lower)[lower]
  y <- row(lower)[lower]
  pair_of <- function(m) m[lower]
  m11 <- pair_of(p[, , 1L])
  m21 <- pair_of(t(p[, , 2L]))
  m12 <- pair_of(p[, , 2L])
  m31 <- pair_of(t(p[, , 3L]))
  m13 <- pair_of(p[, , 3L])
  m22 <- pair_of(p[, , 4L])
  m20 <- diag(p[, , 1L])[x]
  m02 <- diag(p[, , 1L])[y]
  m30 <- diag(p[, , 2L])[x]
  m03 <- diag(p[, , 2L])[y]
  m40 <- diag(p[, , 3L])[x]
  m04 <- diag(p[, , 3L])[y]
  tx <- forms$plot_sums[x]
  ty <- forms$plot_sums[y]
  form <- function(cxx, cxy, cyy) {
    alpha <- cxx * tx + cxy * ty
    beta <- cxy * tx + cyy * ty
    list(cxx = cxx, cxy = cxy, cyy = cyy, alpha = alpha, beta = beta,
         sum = alpha * tx + beta * ty - (cxx * m20 + 2 * cxy * m11 + cyy * m02),
         x_diagonal = cxx * m30 + 2 * cxy * m21 + cyy * m12,
         y_diagonal = cxx * m21 + 2 * cxy * m12 + cyy * m03)
  }
  covariance <- function(f, g) {
    diagonals <- f$cxx * g$cxx * m40 + 2 * (f$cxx * g$cxy + f$cxy * g$cxx) * m31 +
      (f$cxx * g$cyy + f$cyy * g$cxx + 4 * f$cxy * g$cxy) * m22 +
      2 * (f$cxy * g$cyy + f$cyy * g$cxy) * m13 + f$cyy * g$cyy * m04
    # tr(C G C' G) over the pair's 2 x 2 Gram matrix G.
    fg <- list(xx = f$cxx * m20 + f$cxy * m11, xy = f$cxx * m11 + f$cxy * m02,
               yx = f$cxy * m20 + f$cyy * m11, yy = f$cxy * m11 + f$cyy * m02)
    gg <- list(xx = g$cxx * m20 + g$cxy * m11, xy = g$cxx * m11 + g$cxy * m02,
               yx = g$cxy * m20 + g$cyy * m11, yy = g$cxy * m11 + g$cyy * m02)
    entries <- fg$xx * gg$xx + fg$xy * gg$yx + fg$yx * gg$xy + fg$yy * gg$yy - diagonals
    rows <- f$alpha * g$alpha * m20 + (f$alpha * g$beta + f$beta * g$alpha) * m11 + f$beta * g$beta * m02 -
      (f$alpha * g$x_diagonal + f$beta * g$y_diagonal + g$alpha * f$x_diagonal + g$beta * f$y_diagonal) +
      diagonals
    form_covariance(f$sum, g$sum, entries, rows, spread)
  }
  within <- form(forms$within[x], 0, forms$within[y])
  between <- form(0, pair_of(forms$between), 0)
  defined <- forms$defined[x] & forms$defined[y]
  at <- cbind(x, y)[defined, , drop = FALSE]
  matrix_of <- function(v) {
    m <- matrix(NA_real_, k, k)
    m[at] <- m[at[, 2:1, drop = FALSE]] <- v[defined]
    m
  }
  list(mean_within = matrix_of(within$sum * spread$mu1), mean_between = matrix_of(between$sum * spread$mu1),
       var_within = matrix_of(covariance(within, within)), var_between = matrix_of(covariance(between, between)),
       cov = matrix_of(covariance(within, between)))
}

# The moments of each plot's mean index over its pairs with the other
# plots whose index is defined: the mean to second order (the mean of its
# pairs' means), the variance to first, that of the linear form
# L_a = sum_b W_ab / b_ab - (w_ab / b_ab^2) B_ab (w, b the sums' null
# means), whose core over the plots is a diagonal and the arrow of plot a.
plot_moments <- function(forms, pairs, spread) {
  k <- length(forms$within)
  w <- pairs$mean_within
  b <- pairs$mean_between
  defined <- !is.na(b)
  inverse <- 1 / b
  inverse[!defined] <- 0
  # Row a of `diagonal` and `arrow` is the core of plot a's form.
  diagonal <- inverse * rep(forms$within, each = k)
  diag(diagonal) <- forms$within * rowSums(inverse)
  arrow <- -w * inverse^2 * forms$between
  arrow[!defined] <- 0
  partners <- rowSums(defined)
  has <- partners > 0
  gram <- forms$products[, , 1L]
  sums <- .Call(phylopart_form_sums, forms$z, forms$plot_sums, t(diagonal), NULL, rep(FALSE, k),
                ifelse(has, seq_len(k) - 1L, -1L), t(arrow))
  arrow_gram <- arrow %*% gram
  traces <- rowSums((diagonal %*% (gram * gram)) * diagonal) + 4 * rowSums(gram * diagonal * arrow_gram) +
    2 * rowSums(gram * arrow)^2 + 2 * diag(gram) * rowSums(arrow * arrow_gram)
  variance <- form_covariance(sums[, 1L], sums[, 1L], traces - sums[, 3L], sums[, 2L], spread)
  pair_means <- ratio_moments(pairs)$mean
  pair_means[!defined] <- 0
  list(mean = ifelse(has, rowSums(pair_means) / partners, NA_real_),
       sd = ifelse(has, sqrt(pmax(0, variance)) / partners, NA_real_))
}

# The pairs' and plots' tables of the effect sizes of Pst and PIst.
moment_tables <- function(moments, observed) {
  plots <- observed$plots$plot
  pairs <- plot_pairs(plots)
  lower <- lower.tri(diag(length(plots)))  # in the order of a dist
  pairwise <- do.call(rbind, lapply(names(moments), function(index) {
    ratio <- ratio_moments(moments[[index]]$pairs)
    values <- as.vector(observed$pairwise[[index]])
    data.frame(pairs, index = index, observed = values,
               effect_size(values, ratio$mean[lower], ratio$sd[lower]), stringsAsFactors = FALSE)
  }))
  plot_table <- do.call(rbind, lapply(names(moments), function(index) {
    m <- moments[[index]]$plots
    values <- observed$plots[[index]]
    data.frame(plot = plots, index = index, observed = values, effect_size(values, m$mean, m$sd),
               stringsAsFactors = FALSE)
  }))
  list(pairwise = pairwise, plots = plot_table)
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
  if (!is.null(x$pairwise)) {
    cat(sprintf("\nEffect sizes of Pst and PIst for %s ($pairwise) and each plot's mean index ($plots).\n",
                count_of(nrow(x$pairwise) / 2, "pair")))
  }
  cat("\nPst and PIst: null mean and sd of 1 - within / between by the delta method, from the exact",
      "\nnull mean, variance and covariance of the within and between sums ($sums); ses, no p-value",
      "\n(p-values that hold their level need replicates: method = \"replicates\").",
      "\nIst: not changed by this null model (no test).",
      "\nBst and the depth profile have no such moments: they need replicates (method = \"replicates\").\n")
  invisible(x)
}
