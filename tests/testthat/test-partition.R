# Independent double-precision reference: Rao's quadratic entropy and its
# relatives, written plainly from their definitions.
reference_indices <- function(comm, d, counts = FALSE) {
  comm <- as.matrix(comm)
  n <- nrow(comm)
  rel <- comm / rowSums(comm)
  present <- comm != 0
  within_plot <- function(a) {
    p <- rel[a, ]
    same <- p^2
    if (counts) same <- p * (comm[a, ] - 1) / (sum(comm[a, ]) - 1)
    other <- outer(p, p)
    diag(other) <- 0
    total <- sum(same) + sum(other)
    s <- which(present[a, ])
    sub <- d[s, s, drop = FALSE]
    c(D = 1 - sum(same) / total, M = sum(other * d) / total,
      P = sum(sub) / (length(s) * (length(s) - 1)))
  }
  own <- sapply(seq_len(n), within_plot)
  terms <- NULL
  for (a in 1:(n - 1)) for (b in (a + 1):n) {
    pa <- rel[a, ]; pb <- rel[b, ]
    sa <- which(present[a, ]); sb <- which(present[b, ])
    pairs <- outer(sa, sb, "!=")
    between <- c(Ist = 1 - sum(pa * pb), Pst = drop(pa %*% d %*% pb),
                 PIst = sum(d[sa, sb, drop = FALSE][pairs]) / sum(pairs))
    between <- c(between, Bst = between[["Pst"]] / between[["Ist"]])
    within <- c(Ist = mean(own["D", c(a, b)]), Pst = mean(own["M", c(a, b)]),
                PIst = mean(own["P", c(a, b)]),
                Bst = mean(own["M", c(a, b)] / own["D", c(a, b)]))
    terms <- rbind(terms, cbind(within = within[c("Ist", "Pst", "Bst", "PIst")],
                                between = between[c("Ist", "Pst", "Bst", "PIst")]))
  }
  index <- rep(c("Ist", "Pst", "Bst", "PIst"), n * (n - 1) / 2)
  pairwise <- lapply(split(seq_along(index), index)[c("Ist", "Pst", "Bst", "PIst")],
                     function(i) 1 - terms[i, "within"] / terms[i, "between"])
  global <- vapply(c("Ist", "Pst", "Bst", "PIst"), function(k) {
    i <- index == k
    1 - sum(terms[i, "within"]) / sum(terms[i, "between"])
  }, numeric(1))
  list(global = global, pairwise = pairwise)
}

random_case <- function(n_plots, n_species) {
  comm <- matrix(rpois(n_plots * n_species, 2) * rbinom(n_plots * n_species, 1, 0.6),
                 n_plots, n_species,
                 dimnames = list(sprintf("plot%02d", seq_len(n_plots)), sprintf("sp%02d", seq_len(n_species))))
  for (i in seq_len(n_plots)) if (sum(comm[i, ] > 0) < 2) comm[i, sample(n_species, 2)] <- 3
  xy <- matrix(runif(2 * n_species), n_species)
  d <- as.matrix(stats::dist(xy))
  dimnames(d) <- list(colnames(comm), colnames(comm))
  list(comm = comm, d = d)
}

expect_close <- function(got, expected, tol = 1e-5) {
  expect_equal(unname(got), unname(expected), tolerance = tol)
}

test_that("partition_diversity agrees with a double-precision computation", {
  set.seed(1)
  for (i in 1:12) {
    case <- random_case(sample(2:7, 1), sample(3:12, 1))
    abundance <- c("abundance", "counts", "presence")[i %% 3 + 1]
    comm <- if (abundance == "presence") (case$comm > 0) * 1 else case$comm
    bounds <- if (i %% 2) NULL else sort(stats::quantile(case$d[upper.tri(case$d)], c(0.3, 0.7)))
    res <- partition_diversity(case$comm, case$d, abundance = abundance, bounds = bounds)
    ref <- reference_indices(comm, case$d, counts = abundance == "counts")
    expect_close(res$global, ref$global)
    for (k in names(ref$pairwise)) expect_close(as.vector(res$pairwise[[k]]), ref$pairwise[[k]])
  }
})

test_that("results are labelled by plot and pair of plots", {
  set.seed(2)
  case <- random_case(4, 6)
  res <- partition_diversity(as.data.frame(case$comm), stats::as.dist(case$d))
  expect_s3_class(res, "phylopart")
  expect_named(res$global, c("Ist", "Pst", "Bst", "PIst"))
  expect_named(res$pairwise, c("Ist", "Pst", "Bst", "PIst"))
  expect_s3_class(res$pairwise$Pst, "dist")
  expect_identical(attr(res$pairwise$Pst, "Labels"), rownames(case$comm))
  df <- as.data.frame(res)
  expect_identical(df$plot1, rownames(case$comm)[c(1, 1, 1, 2, 2, 3)])
  expect_identical(df$plot2, rownames(case$comm)[c(2, 3, 4, 3, 4, 4)])
  expect_identical(df$Pst, as.vector(res$pairwise$Pst))
  expect_identical(as.matrix(res$pairwise$Ist)[1, 3], df$Ist[2])
  expect_output(print(res), "Global indices")
  expect_identical(res$abundance, "abundance")
})

test_that("species are matched by name and extra species are dropped", {
  set.seed(3)
  case <- random_case(3, 5)
  res <- partition_diversity(case$comm, case$d)
  order <- c(5, 3, 1, 4, 2)
  extra <- rbind(cbind(case$d[order, order], extra = 1), extra = c(rep(1, 5), 0))
  expect_identical(partition_diversity(case$comm, extra)$global, res$global)
  skip_if_not_installed("ape")
  tree <- ape::rtree(8, tip.label = c(colnames(case$comm), "x", "y", "z"))
  expect_identical(partition_diversity(case$comm, tree)$global,
                   partition_diversity(case$comm, tip_distances(tree))$global)
})

test_that("identical plots are not differentiated", {
  comm <- rbind(a = c(x = 1, y = 2, z = 3), b = c(x = 1, y = 2, z = 3))
  d <- three_species_dist()
  expect_identical(unname(partition_diversity(comm, d)$global), c(0, 0, 0, 0))
})

test_that("a plot with a single species keeps Pst finite", {
  comm <- rbind(a = c(x = 4, y = 0, z = 0), b = c(x = 1, y = 2, z = 3), c = c(x = 0, y = 5, z = 1))
  d <- three_species_dist()
  res <- partition_diversity(comm, d)
  df <- as.data.frame(res)
  expect_true(all(is.finite(df$Pst)))
  expect_true(is.finite(res$global[["Pst"]]))
  # PIst is undefined for a plot without two distinct species.
  expect_true(all(is.nan(df$PIst[df$plot1 == "a"])))
  expect_true(is.finite(df$PIst[df$plot1 == "b"]))
  ref <- reference_indices(comm, d)
  expect_close(res$global[c("Ist", "Pst")], ref$global[c("Ist", "Pst")])
  expect_close(df$Pst, ref$pairwise$Pst)
})

test_that("distance classes that some pair leaves empty change nothing", {
  set.seed(4)
  case <- random_case(5, 8)
  plain <- partition_diversity(case$comm, case$d)
  # Many narrow classes: most pairs of plots leave some of them empty.
  bounds <- seq(0.01, 1.5, length.out = 150)
  classed <- partition_diversity(case$comm, case$d, bounds = bounds)
  expect_true(all(is.finite(classed$global)))
  expect_close(classed$global, plain$global)
})

test_that("the caller's objects are not changed", {
  set.seed(5)
  case <- random_case(3, 4)
  before <- case
  partition_diversity(case$comm, case$d, abundance = "presence")
  expect_identical(case, before)
})
