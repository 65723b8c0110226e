# The terms as the single-precision routine defines them, in double
# precision: under counts, the corrected same-species share is normalised
# against the with-replacement products.
reference_mirtana <- function(comm, d, counts = FALSE) {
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

test_that("the \"mirtana\" engine agrees with a double-precision rendering of its terms", {
  set.seed(1)
  for (i in 1:12) {
    case <- random_case(sample(2:7, 1), sample(3:12, 1))
    abundance <- c("abundance", "counts", "presence")[i %% 3 + 1]
    comm <- if (abundance == "presence") (case$comm > 0) * 1 else case$comm
    bounds <- if (i %% 2) NULL else sort(stats::quantile(case$d[upper.tri(case$d)], c(0.3, 0.7)))
    res <- partition_diversity(case$comm, case$d, abundance = abundance, bounds = bounds,
                               engine = "mirtana")
    ref <- reference_mirtana(comm, case$d, counts = abundance == "counts")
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
  # The tree is pruned to the species of `comm` first.
  expect_equal(partition_diversity(case$comm, tree)$global,
               partition_diversity(case$comm, tip_distances(tree))$global, tolerance = 1e-14)
})

test_that("identical plots are not differentiated", {
  comm <- rbind(a = c(x = 1, y = 2, z = 3), b = c(x = 1, y = 2, z = 3))
  d <- three_species_dist()
  expect_identical(unname(partition_diversity(comm, d)$global), c(0, 0, 0, 0))
})

test_that("a plot with a single species keeps Pst finite", {
  comm <- rbind(a = c(x = 4, y = 0, z = 0), b = c(x = 1, y = 2, z = 3), c = c(x = 0, y = 5, z = 1))
  d <- three_species_dist()
  # The routine's global Bst and PIst take in the pairs of plot a: NaN, and said.
  warned <- NULL
  res <- withCallingHandlers(partition_diversity(comm, d, engine = "mirtana"), phylopart_undefined = function(w) {
    warned <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  expect_true(all(is.nan(res$global[c("Bst", "PIst")])))
  expect_match(warned, "^Bst, PIst are NaN with engine = \"mirtana\".*single species.*plots \"a\"")
  expect_silent(partition_diversity(comm, d, engine = "mirtana", indices = c("Ist", "Pst")))
  df <- as.data.frame(res)
  expect_true(all(is.finite(df$Pst)))
  expect_true(is.finite(res$global[["Pst"]]))
  # PIst is undefined for a plot without two distinct species.
  expect_true(all(is.nan(df$PIst[df$plot1 == "a"])))
  expect_true(is.finite(df$PIst[df$plot1 == "b"]))
  ref <- reference_mirtana(comm, d)
  expect_close(res$global[c("Ist", "Pst")], ref$global[c("Ist", "Pst")])
  expect_close(df$Pst, ref$pairwise$Pst)
})

test_that("distance classes that some pair leaves empty change nothing", {
  set.seed(4)
  case <- random_case(5, 8)
  plain <- partition_diversity(case$comm, case$d, engine = "mirtana")
  # Many narrow classes: most pairs of plots leave some of them empty.
  bounds <- seq(0.01, 1.5, length.out = 150)
  classed <- partition_diversity(case$comm, case$d, bounds = bounds, engine = "mirtana")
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

test_that("the double engine matches an exact computation", {
  set.seed(11)
  dominated <- whole_case(4, 6)
  dominated$comm[2, ] <- c(1e8, 1, 0, 0, 3, 0)
  dominated$comm[3, ] <- c(0, 2e7, 1, 1, 0, 0)
  rich <- whole_case(3, 1500, density = 0.7)
  cases <- list(small = whole_case(5, 9), sparse = whole_case(12, 40, density = 0.1),
                dominated = dominated, rich = rich)
  for (name in names(cases)) {
    for (abundance in c("abundance", "counts", "presence")) {
      case <- cases[[name]]
      res <- partition_diversity(case$comm, case$d, abundance = abundance, threads = 2)
      expect_matches_exact(res, exact_partition(case$comm, case$d, abundance),
                           info = paste(name, abundance))
    }
  }
})

test_that("within-plot terms under counts are chances without replacement", {
  comm <- rbind(a = c(x = 2, y = 2), b = c(x = 1, y = 3))
  d <- matrix(c(0, 3, 3, 0), 2, dimnames = list(c("x", "y"), c("x", "y")))
  res <- partition_diversity(comm, d, abundance = "counts")
  expect_equal(res$within$D, c(2 / 3, 1 / 2))
  expect_equal(res$within$M, c(2, 1.5))
  expect_equal(res$within$B, c(3, 3))
  expect_identical(res$within$richness, c(2, 2))
  expect_identical(res$within$total, c(4, 4))
  expect_equal(as.vector(res$between$D), 1 - (2 * 1 + 2 * 3) / 16)
})

test_that("the scale of the distances changes nothing but rounding", {
  set.seed(12)
  case <- whole_case(6, 20)
  base <- partition_diversity(case$comm, case$d)
  for (scale in c(1e-300, 1e-46, 1e300, 2^-1060)) {
    res <- partition_diversity(case$comm, case$d * scale)
    tol <- if (scale < 1e-307) 1e-3 else 1e-13  # subnormal distances carry few digits
    expect_equal(res$global, base$global, tolerance = tol, info = format(scale))
    expect_equal(as.vector(res$pairwise$Bst), as.vector(base$pairwise$Bst), tolerance = tol)
    expect_equal(res$within$M, base$within$M * scale, tolerance = tol)
  }
  near_max <- partition_diversity(case$comm, case$d / max(case$d) * .Machine$double.xmax)
  expect_equal(near_max$global, base$global, tolerance = 1e-13)
})

test_that("results are the same to the bit for any number of threads", {
  set.seed(13)
  case <- whole_case(40, 60, density = 0.3)
  case$comm[5, ] <- 0
  case$comm[5, 3] <- 7  # a single-species plot
  # Threads however little work they get, so that this small table is split.
  old <- options(phylopart.threads = 2, phylopart.thread_work = 0)
  on.exit(options(old))
  # The native tests go on to 3 and 8 threads; here at most 2, as on CRAN.
  results <- lapply(c(1, 2), function(threads) {
    suppressWarnings(partition_diversity(case$comm, case$d, threads = threads)[
      c("global", "n_pairs", "pairwise", "within", "between")])
  })
  for (res in results[-1]) expect_identical(res, results[[1]])
  expect_identical(suppressWarnings(partition_diversity(case$comm, case$d))$between,
                   results[[1]]$between)
})

test_that("the table's column order changes no bit", {
  set.seed(21)
  tree <- ape::rcoal(70, tip.label = sprintf("sp%02d", sample(70)))
  comm <- matrix(rpois(30 * 70, 1.5) * rbinom(30 * 70, 1, 0.4), 30, 70,
                 dimnames = list(sprintf("plot%02d", 1:30), tree$tip.label))
  comm[, 1:3] <- comm[, 1:3] + 1  # every plot holds species
  d <- tip_distances(tree)
  old <- options(phylopart.thread_work = 0)
  on.exit(options(old))
  parts <- c("global", "n_pairs", "pairwise", "within", "between")
  for (abundance in c("abundance", "counts", "presence")) {
    base <- partition_diversity(comm, d, abundance, threads = 1)[parts]
    # Alphabetical, reversed and shuffled against the matrix's (the tree's) order.
    for (order in list(order(colnames(comm)), 70:1, sample(70))) {
      for (dist in list(d, tree)) {
        expect_identical(partition_diversity(comm[, order], dist, abundance, threads = 2)[parts], base)
      }
    }
  }
})

test_that("threads beyond the cores are capped, and said so", {
  cores <- parallelly::availableCores()
  comm <- two_plots()
  d <- three_species_dist()
  expect_message(capped <- partition_diversity(comm, d, threads = cores + 1e6),
                 class = "phylopart_threads_capped")
  expect_identical(capped$pairwise, partition_diversity(comm, d, threads = 1)$pairwise)
  msg <- tryCatch(partition_diversity(comm, d, threads = cores + 1), phylopart_threads_capped = conditionMessage)
  expect_match(msg, sprintf("`threads` = %d is more than the %d cores", cores + 1, cores), fixed = TRUE)
  expect_message(partition_test(comm, d, reps = 3, threads = 5000), class = "phylopart_threads_capped")
  expect_message(partition_diversity(comm, d, threads = cores), NA)
  old <- options(phylopart.threads = cores + 3, phylopart.thread_work = NULL)
  on.exit(options(old))
  expect_message(partition_diversity(comm, d), "options(phylopart.threads)", fixed = TRUE,
                 class = "phylopart_threads_capped")
  options(phylopart.threads = NULL)
  expect_identical(phylopart:::default_threads(), as.integer(cores))
  options(phylopart.thread_work = -1)
  expect_error(partition_diversity(comm, d), "`options(phylopart.thread_work)` must be NULL or a whole",
               fixed = TRUE)
})

test_that("pairs without a term are left out of the globals, and said so", {
  comm <- rbind(a = c(x = 4, y = 0, z = 0), b = c(x = 1, y = 2, z = 3),
                c = c(x = 0, y = 5, z = 1), d = c(x = 0, y = 0, z = 2))
  d <- matrix(c(0, 1, 2, 1, 0, 3, 2, 3, 0), 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  expect_warning(res <- partition_diversity(comm, d), class = "phylopart_undefined")
  w <- tryCatch(partition_diversity(comm, d), phylopart_undefined = function(w) conditionMessage(w))
  expect_match(w, "Bst, PIst are undefined for some pairs of plots", fixed = TRUE)
  expect_match(w, "plots \"a\", \"d\"", fixed = TRUE)
  expect_match(w, "Bst 1 of 6, PIst 1 of 6", fixed = TRUE)
  expect_identical(res$n_pairs, c(Ist = 6, Pst = 6, Bst = 1, PIst = 1))
  expect_true(all(is.finite(res$global)))
  expect_true(all(is.nan(as.matrix(res$pairwise$PIst)[c("a", "d"), ][, c("b", "c")])))
  expect_matches_exact(res, exact_partition(comm, d, "abundance"))
  expect_true(is.nan(res$within$B[1]) && res$within$D[1] == 0 && res$within$M[1] == 0)
  expect_output(print(res), "over the pairs where defined: Bst 1, PIst 1 of 6")
})

test_that("the undefined pairs are said once a session for the same data, and muffled by class", {
  old <- options(phylopart.warn_once = NULL)
  on.exit(options(old))
  # Counts no other test uses, so that nothing was said of them before.
  comm <- rbind(a = c(x = 7, y = 0, z = 0), b = c(x = 1, y = 2, z = 3), c = c(x = 0, y = 5, z = 1))
  d <- matrix(c(0, 1, 2, 1, 0, 3, 2, 3, 0), 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  expect_warning(first <- partition_diversity(comm, d), "Said once a session", class = "phylopart_undefined")
  expect_silent(again <- partition_diversity(comm, d))
  expect_identical(again, first)
  # Other data are said anew, and the class silences them.
  other <- replace(comm, 1, 9)
  expect_warning(partition_diversity(other, d), class = "phylopart_undefined")
  expect_silent(suppressWarnings(partition_diversity(other * 3, d), classes = "phylopart_undefined"))
  options(phylopart.warn_once = FALSE)
  expect_warning(partition_diversity(comm, d), class = "phylopart_undefined")
  expect_warning(partition_diversity(comm, d), class = "phylopart_undefined")
})

test_that("pairs of no diversity are 0/0, left out and named for every index they hit", {
  d <- matrix(c(0, 1, 2, 1, 0, 3, 2, 3, 0), 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  cases <- list(
    # a and b hold x alone: Ist and Pst 0/0, Bst and PIst without a term.
    same_species = list(comm = rbind(a = c(x = 4, y = 0, z = 0), b = c(x = 2, y = 0, z = 0),
                                     c = c(x = 1, y = 2, z = 3)),
                        d = d, short = c("Ist", "Pst", "Bst", "PIst"),
                        n_pairs = c(Ist = 2, Pst = 2, Bst = 0, PIst = 0),
                        why = "two plots of one and the same species"),
    # No distance anywhere: every phylogenetic index 0/0 for every pair.
    zero_distances = list(comm = rbind(a = c(x = 4, y = 1, z = 0), b = c(x = 0, y = 2, z = 2),
                                       c = c(x = 1, y = 2, z = 3)),
                          d = d * 0, short = c("Pst", "Bst", "PIst"),
                          n_pairs = c(Ist = 3, Pst = 0, Bst = 0, PIst = 0),
                          why = "species are all at distance 0"))
  for (case in cases) {
    w <- NULL
    res <- withCallingHandlers(partition_diversity(case$comm, case$d),
      phylopart_undefined = function(cond) {
        w <<- conditionMessage(cond)
        invokeRestart("muffleWarning")
      })
    expect_identical(res$n_pairs, case$n_pairs)
    expect_match(w, paste(paste(case$short, collapse = ", "), "are undefined"), fixed = TRUE)
    expect_match(w, case$why, fixed = TRUE)
    none <- names(case$n_pairs)[case$n_pairs == 0]
    expect_match(w, paste(paste(none, collapse = ", "), "are defined for no pair, and NaN"), fixed = TRUE)
    expect_true(all(is.nan(res$global[none])))
    expect_true(all(is.finite(res$global[setdiff(names(res$global), none)])))
    expect_matches_exact(res, exact_partition(case$comm, case$d, "abundance"))
  }
  same <- partition_diversity(cases$same_species$comm, d) |> suppressWarnings()
  expect_true(is.nan(same$pairwise$Ist[1]) && is.nan(same$pairwise$Pst[1]))
  expect_true(all(is.finite(same$pairwise$Ist[2:3])))
})

test_that("distances are scaled to keep the smallest, or refused when they cannot be", {
  comm <- rbind(a = c(x = 1, y = 1, z = 0), b = c(x = 1, y = 0, z = 1))
  spread <- function(close, far) {
    matrix(c(0, close, far, close, 0, far, far, far, 0), 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  }
  res <- partition_diversity(comm, spread(1e-280, 1e300))
  expect_equal(res$within$M[1], 0.5e-280, tolerance = 1e-15)
  expect_true(all(is.finite(res$global)))
  expect_error(partition_diversity(comm, spread(1e-300, 1e300)), class = "phylopart_distance_range")
  expect_error(partition_diversity(comm, spread(1e-300, 1e300)), "`dist` has distances from 1e-300 to 1e+300",
               fixed = TRUE)
})

test_that("an asymmetry is found however large the distances", {
  comm <- rbind(a = c(x = 1, y = 1, z = 0), b = c(x = 1, y = 0, z = 1))
  big <- 1.7e308
  d <- matrix(big, 3, 3, dimnames = list(c("x", "y", "z"), c("x", "y", "z")))
  diag(d) <- 0
  expect_silent(partition_diversity(comm, d))
  d["y", "x"] <- 0
  expect_error(partition_diversity(comm, d), "`dist` must be symmetric")
})

test_that("the \"mirtana\" engine is the routine, bit for bit", {
  set.seed(14)
  case <- random_case(5, 8)
  bounds <- c(0.3, 0.6)
  res <- partition_diversity(case$comm, case$d, abundance = "counts", bounds = bounds,
                             engine = "mirtana")
  out <- .C("mirtana", 5L, 8L, t(case$comm) * 1, case$d, 2L, 2L, bounds,
            double(1), double(1), double(1), double(1),
            double(10), double(10), double(10), double(10), NAOK = TRUE, PACKAGE = "phylopart")
  expect_identical(unname(res$global), unlist(out[8:11]))
  expect_identical(unname(lapply(res$pairwise, as.vector)), out[12:15])
  expect_null(res$within)
  expect_null(res$between)
  expect_null(res$n_pairs)
})

test_that("distances are checked among the species of the table only", {
  comm <- rbind(a = c(x = 1, y = 2), b = c(x = 2, y = 1))
  d <- matrix(c(0, 1, 5, 1, 0, 2, NA, 2, 0), 3, dimnames = list(c("x", "y", "w"), c("x", "y", "w")))
  expect_silent(partition_diversity(comm, d))  # the NA is between w and x
  cases <- list(
    list(replace(d, 2, NA), "`dist` has missing (NA or NaN) distances (between \"y\" and \"x\")."),
    list(replace(d, 1, 1), "`dist` has a non-zero diagonal (\"x\" at distance 1 from itself)"),
    list(replace(d, 1, 1), "Is it a similarity matrix?"),
    list(replace(d, 4, 1 + 1e-9), "`dist` must be symmetric: the distance from \"x\" to \"y\" (1.000000001) differs from the one back (1)."),
    list(replace(d, c(2, 4), -1), "`dist` has negative distances (between \"x\" and \"y\")")
  )
  for (case in cases) expect_error(partition_diversity(comm, case[[1]]), case[[2]], fixed = TRUE)
  # A near-symmetric matrix (rounding in its making) is taken.
  expect_silent(partition_diversity(comm, replace(d, 4, 1 + 1e-15)))
})

test_that("a tree is pruned to the species of the table before distances are computed", {
  skip_if_not_installed("ape")
  set.seed(15)
  tree <- ape::rtree(3000)
  comm <- matrix(c(3, 1, 0, 2, 2, 5), 2, dimnames = list(c("a", "b"), tree$tip.label[c(10, 500, 2999)]))
  mem <- gc(reset = TRUE)
  res <- partition_diversity(comm, tree)
  peak <- sum(gc()[, 6]) - sum(mem[, 2])  # MB: the full matrix would take 72
  expect_lt(peak, 40)
  full <- tip_distances(tree)
  expect_equal(res$global, partition_diversity(comm, full)$global, tolerance = 1e-14)
})

# Ist of the table of lineages, from the exact reference.
lineage_ist <- function(comm, d, depth, abundance) {
  lineage <- lineage_membership(d[colnames(comm), colnames(comm)], depth)
  table <- t(rowsum(t(comm), lineage))
  if (abundance == "presence") table <- (table > 0) * 1
  if (ncol(table) < 2L) return(NA_real_)
  ones <- matrix(1, ncol(table), ncol(table))
  exact_partition(table, ones, abundance)$global[["Ist"]]
}

test_that("the depth profile is Ist of the lineages joined by chains of distances", {
  set.seed(16)
  case <- whole_case(6, 12)
  depths <- c(-1, 20, 30, 45, 200)
  for (abundance in c("abundance", "counts", "presence")) {
    res <- partition_diversity(case$comm, case$d, abundance = abundance, depths = depths)
    expected <- vapply(depths, function(depth) lineage_ist(case$comm, case$d, depth, abundance), numeric(1))
    expect_identical(res$profile$depth, depths)
    expect_identical(is.na(res$profile$Ist), is.na(expected), info = abundance)
    expect_lt(max(abs(res$profile$Ist - expected), na.rm = TRUE), 1e-13)
    # Below every distance, lineages are species.
    expect_equal(res$profile$Ist[1], res$global[["Ist"]], tolerance = 1e-14)
    expect_identical(res$profile$lineages[c(1, 5)], c(12L, 1L))
  }
  # On the README's tree at 2.5, A and C are 3.75 apart but joined through
  # D (2.5 from A, 1.75 from C): one lineage A, C, D beside B.
  tree <- example_phylo()
  comm <- rbind(dry = c(A = 5, B = 3, C = 0, D = 0), mid = c(A = 2, B = 2, C = 1, D = 1),
                wet = c(A = 0, B = 1, C = 4, D = 6))
  d <- tip_distances(tree)
  lineages <- cbind(ACD = comm[, "A"] + comm[, "C"] + comm[, "D"], B = comm[, "B"])
  for (abundance in c("counts", "presence")) {
    res <- partition_diversity(comm, tree, abundance = abundance, depths = c(2.5, 3))
    table <- if (abundance == "presence") (lineages > 0) * 1 else lineages
    expect_equal(res$profile$Ist[1], exact_partition(table, matrix(1, 2, 2), abundance)$global[["Ist"]],
                 tolerance = 1e-14)
    expect_identical(res$profile$lineages, c(2L, 1L))
    expect_identical(res$profile$Ist[2], NA_real_)
  }
  expect_message(partition_diversity(comm, tree, depths = 3), class = "phylopart_one_lineage")
  expect_null(partition_diversity(comm, tree)$profile)
})

test_that("on an ultrametric tree the lineages at a depth are the clades cut at half of it", {
  set.seed(21)
  tree <- ape::rcoal(12)
  heights <- ape::branching.times(tree)  # of the internal nodes, named by number
  n <- length(tree$tip.label)
  parent <- integer(n + tree$Nnode)
  parent[tree$edge[, 2]] <- tree$edge[, 1]
  # Each tip's highest ancestor at most `height` above the tips.
  clade_of <- function(tip, height) {
    node <- tip
    while (parent[node] != 0L && heights[[as.character(parent[node])]] <= height) node <- parent[node]
    node
  }
  comm <- matrix(rpois(5 * n, 2), 5, n, dimnames = list(sprintf("p%d", 1:5), tree$tip.label))
  comm[, 1:2] <- comm[, 1:2] + 1
  # Between node heights, where rounding cannot move a tip across a cut.
  sorted <- sort(unique(heights))
  depths <- 2 * (sorted[c(2, 5, 9)] + sorted[c(3, 6, 10)]) / 2
  res <- partition_diversity(comm, tree, abundance = "counts", depths = depths)
  for (k in seq_along(depths)) {
    clades <- vapply(seq_len(n), clade_of, integer(1), height = depths[k] / 2)
    table <- t(rowsum(t(comm), clades))
    expect_identical(res$profile$lineages[k], ncol(table))
    expect_equal(res$profile$Ist[k], exact_partition(table, matrix(1, ncol(table), ncol(table)), "counts")$global[["Ist"]],
                 tolerance = 1e-13)
  }
})

test_that("each plot's mean index is the row mean of the pairwise matrices, pairs kept or not", {
  set.seed(15)
  # 23 plots: blocks of four plots and a short last one; a single-species
  # plot leaves Bst and PIst undefined for its pairs, and a second one
  # leaves both single-species plots with no defined pair for them.
  case <- whole_case(23, 30, density = 0.3)
  case$comm[c(5, 17), ] <- 0
  case$comm[5, 3] <- 7
  case$comm[17, 8] <- 2
  row_means <- function(d) {
    m <- as.matrix(d)
    diag(m) <- NA
    m[!is.finite(m)] <- NA
    means <- rowMeans(m, na.rm = TRUE)
    means[rowSums(!is.na(m)) == 0] <- NaN
    means
  }
  for (abundance in c("abundance", "counts", "presence")) {
    run <- function(...) suppressWarnings(partition_diversity(case$comm, case$d, abundance = abundance, ...))
    full <- run(threads = 1)
    expect_identical(full$plots$plot, rownames(case$comm))
    for (index in names(full$pairwise)) {
      expect_equal(full$plots[[index]], unname(row_means(full$pairwise[[index]])), tolerance = 1e-14,
                   info = paste(abundance, index))
    }
    expect_true(all(is.nan(full$plots$PIst[c(5, 17)])))
    # The same bits with or without the pairs, the between terms, and on two threads.
    for (other in list(run(threads = 2), run(threads = 1, pairwise = FALSE),
                       run(threads = 2, pairwise = FALSE), run(threads = 2, between = FALSE))) {
      expect_identical(other[c("global", "n_pairs", "within", "plots", "profile")],
                       full[c("global", "n_pairs", "within", "plots", "profile")], info = abundance)
    }
  }
  lean <- run(pairwise = FALSE)
  expect_null(lean$pairwise)
  expect_null(lean$between)
  halved <- run(between = FALSE)
  expect_null(halved$between)
  expect_identical(halved$pairwise, full$pairwise)
  for (bad in list(NA, "yes", c(TRUE, TRUE))) {
    expect_error(partition_diversity(case$comm, case$d, pairwise = bad), "`pairwise` must be TRUE or FALSE")
    expect_error(partition_diversity(case$comm, case$d, between = bad), "`between` must be TRUE or FALSE")
  }
})

test_that("a dist object gives the results of its matrix, cut to the table's species first", {
  skip_if_not_installed("ape")
  set.seed(16)
  tree <- ape::rcoal(400)
  full <- tip_distances(tree)
  d <- tip_distances(tree, as = "dist")
  comm <- rbind(a = c(2, 1, 0, 3), b = c(0, 4, 1, 1), c = c(1, 0, 2, 2))
  colnames(comm) <- tree$tip.label[c(300, 7, 123, 1)]
  res <- partition_diversity(comm, d, threads = 1)
  expect_identical(res[c("global", "pairwise", "within", "between", "plots")],
                   partition_diversity(comm, full, threads = 1)[c("global", "pairwise", "within", "between", "plots")])
  # The 400 x 400 matrix would need 1.28 MB; the 4 species' block is taken under 100 kB.
  old <- options(phylopart.memory_limit = 1e5)
  on.exit(options(old))
  expect_identical(partition_diversity(comm, d, threads = 1)$global, res$global)
  expect_error(partition_test(comm, d, null = "tips", pool = "tree", reps = 1, threads = 1),
               class = "phylopart_error_memory")
  options(old)
  # Names matched loosely, species left out and faults among the species are
  # told as for a matrix.
  attr(d, "Labels")[300] <- paste0("'", attr(d, "Labels")[300], "'")
  expect_message(partition_diversity(comm, d, threads = 1), class = "phylopart_names_matched")
  extra <- cbind(comm, zz = 1)
  expect_warning(dropped <- suppressMessages(partition_diversity(extra, d, missing = "drop", threads = 1)),
                 "lacks 1 species")
  expect_equal(dropped$global, res$global)
  bad <- d
  bad[6] <- NA  # between the tips 1 and 7
  expect_error(suppressMessages(partition_diversity(comm, bad)), "missing (NA or NaN) distances", fixed = TRUE)
  broken <- structure(d[-1], Size = 400L, Labels = attr(d, "Labels"), class = "dist")
  expect_error(partition_diversity(comm, broken), "`dist` is a malformed dist object")
})

test_that("the global Ist and Pst alone, without the pairs, are exact", {
  set.seed(17)
  case <- whole_case(30, 40, density = 0.3)
  case$comm[, 1] <- case$comm[, 1] * 1e6  # a dominant species
  case$comm[4, ] <- 0
  case$comm[4, 2] <- 5  # a single-species plot
  for (abundance in c("abundance", "counts", "presence")) {
    prepared <- phylopart:::new_survey(case$comm, case$d, abundance, NULL, threads = 2)
    alone <- phylopart:::run_partition(prepared, ist_pst_only = TRUE)
    exact <- exact_partition(if (abundance == "presence") (case$comm > 0) * 1 else case$comm, case$d, abundance)
    expect_lt(max(abs(alone$global[c("Ist", "Pst")] - exact$global[c("Ist", "Pst")])), 1e-13, label = abundance)
    expect_identical(alone$n_pairs[c("Ist", "Pst")], c(Ist = 435, Pst = 435))
    expect_true(all(is.nan(alone$global[c("Bst", "PIst")])))
    expect_null(alone$pairwise)
    expect_identical(alone$within, phylopart:::run_partition(prepared)$within)
  }
})

# A table of more than 2^22 pairs of plots, which the engine visits in more
# than one row block.
many_plots <- function() {
  set.seed(41)
  tree <- ape::rcoal(30)
  comm <- matrix(0, 3000, 30, dimnames = list(sprintf("p%04d", 1:3000), tree$tip.label))
  for (i in seq_len(nrow(comm))) comm[i, sample(30, 4)] <- stats::rpois(4, 3) + 1
  list(comm = comm, tree = tree)
}

test_that("row blocks on the workers of a future plan give the bits of one session", {
  skip_if_not_installed("future")
  skip_if_not_installed("ape")
  m <- many_plots()
  expect_gt(length(phylopart:::row_blocks(list(comm = m$comm))) - 1L, 1L)
  session <- partition_diversity(m$comm, m$tree, abundance = "counts", pairwise = FALSE)
  # The blocks' sums add up to those of the pairs kept.
  kept <- partition_diversity(m$comm, m$tree, abundance = "counts", between = FALSE)
  expect_identical(kept$global, session$global)
  expect_identical(kept$n_pairs, session$n_pairs)
  set.seed(2)
  tested <- partition_test(m$comm, m$tree, abundance = "counts", reps = 2, pairwise = FALSE)
  # Workers started as a cluster's nodes see the libraries they are told of.
  plans <- list(multisession = function() future::plan(future::multisession, workers = 2),
                cluster = function() future::plan(future::cluster, workers = rep("localhost", 2),
                                                  rscript_libs = .libPaths()))
  # The jobs of a scheduler, here batchtools' own processes on this machine.
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    plans$batchtools <- function() future::plan(future.batchtools::batchtools_multicore, workers = 2)
    # Its registries go under the session's temporary directory, not here.
    cache <- options(future.cache.path = file.path(tempdir(), "future"))
    on.exit(options(cache), add = TRUE)
  }
  for (name in names(plans)) {
    old <- plans[[name]]()
    on.exit(future::plan(old), add = TRUE)
    apart <- partition_diversity(m$comm, m$tree, abundance = "counts", pairwise = FALSE)
    for (part in c("global", "n_pairs", "within", "plots")) {
      expect_identical(apart[[part]], session[[part]], label = paste(name, part))
    }
    if (requireNamespace("Matrix", quietly = TRUE)) {
      sparse <- partition_diversity(Matrix::Matrix(m$comm, sparse = TRUE), m$tree, abundance = "counts",
                                    pairwise = FALSE)
      expect_identical(sparse[c("global", "n_pairs", "within", "plots")],
                       session[c("global", "n_pairs", "within", "plots")], label = paste(name, "sparse"))
    }
    set.seed(2)
    on_plan <- partition_test(m$comm, m$tree, abundance = "counts", reps = 2, pairwise = FALSE)
    expect_identical(on_plan$observed, tested$observed, label = paste(name, "observed"))
    expect_identical(on_plan$null_values, tested$null_values, label = paste(name, "null values"))
    future::plan(old)
  }
})

test_that("the blocks' sums merge in block order only, and cover every plot", {
  skip_if_not_installed("ape")
  m <- many_plots()
  prepared <- phylopart:::new_survey(m$comm, m$tree, "abundance", bounds = NULL)
  run_blocks <- function(first, last) {
    phylopart:::run_engine(prepared, "blocks", blocks = c(first, last), threads = 1L)$blocks
  }
  blocks <- run_blocks(0L, 2L)
  merge <- function(b) .Call(phylopart:::phylopart_merge_blocks, b, nrow(m$comm), FALSE)
  expect_identical(merge(blocks)$global, partition_diversity(m$comm, m$tree, pairwise = FALSE)$global)
  expect_error(merge(rev(blocks)), "do not follow those before it")
  expect_error(merge(blocks[1L]), "do not cover every plot")
  expect_error(.Call(phylopart:::phylopart_merge_blocks, blocks, nrow(m$comm), TRUE), "with plot means")
  compact <- .Call(phylopart:::phylopart_compact_table, prepared$comm)
  compact$i[2L] <- compact$i[1L]
  forged <- unclass(prepared)
  forged$comm <- compact
  expect_error(phylopart:::run_engine(forged, "within", threads = 1L), "must increase within a column")
})

test_that("Ist and Pst alone, without the pairs, are those of the pass over the pairs", {
  set.seed(23)
  tree <- ape::rcoal(12, tip.label = sprintf("s%02d", 1:12))
  # Two sister tips at distance 0.
  tips <- tree$edge[, 2] <= 12
  parents <- tree$edge[tips, 1]
  cherry <- tips & tree$edge[, 1] == parents[duplicated(parents)][1L]
  tree$edge.length[cherry] <- 0
  twins <- tree$tip.label[tree$edge[cherry, 2]]
  comm <- matrix(rpois(20 * 12, 2), 20, 12, dimnames = list(sprintf("p%02d", 1:20), tree$tip.label))
  comm[1:5, ] <- 0
  comm[1:2, setdiff(c("s05", "s06"), twins)[1L]] <- c(3, 4)  # one and the same species: Ist and Pst 0/0
  comm[3, setdiff(c("s07", "s08"), twins)[1L]] <- 2          # one more plot of a single species
  comm[4, twins] <- c(2, 5)                                   # species at distance 0: Pst 0/0
  comm[5, twins[1L]] <- 6
  comm[rowSums(comm) < 2, 9:10] <- 1
  d <- tip_distances(tree)
  cases <- expand.grid(abundance = c("presence", "abundance", "counts"), route = c("matrix", "tree"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    old <- options(phylopart.tree_route = case$route == "tree")
    messages <- list()
    run <- function(pairwise) {
      withCallingHandlers(
        partition_diversity(comm, if (case$route == "tree") tree else d, case$abundance,
                            pairwise = pairwise, between = FALSE, indices = c("Pst", "Ist")),
        phylopart_undefined = function(w) {
          messages[[length(messages) + 1L]] <<- conditionMessage(w)
          invokeRestart("muffleWarning")
        })
    }
    linear <- run(FALSE)
    pairs <- run(TRUE)
    options(old)
    info <- paste(case, collapse = " ")
    expect_lt(max(abs(linear$global[c("Ist", "Pst")] - pairs$global[c("Ist", "Pst")])), 1e-12, label = info)
    expect_identical(linear$n_pairs, pairs$n_pairs, info = info)
    expect_true(all(is.na(linear$global[c("Bst", "PIst")]) & !is.nan(linear$global[c("Bst", "PIst")])),
                info = info)
    expect_equal(linear$within, pairs$within, tolerance = 1e-12, info = info)
    expect_null(linear$plots)
    # The same 0/0 pairs said by both routes, of the indices asked for alone.
    expect_length(messages, 2L)
    expect_identical(messages[[1L]], messages[[2L]], info = info)
  }
  expect_identical(unname(linear$n_pairs), c(189, 188, NA, NA))
  expect_output(print(linear), "(not computed: Bst, PIst)", fixed = TRUE)
  expect_error(as.data.frame(linear), class = "phylopart_error_input")
  # The engine that computes all four keeps those asked for.
  mirtana <- partition_diversity(comm[6:20, ], d, engine = "mirtana", indices = "Bst")$global
  expect_identical(is.na(mirtana), c(Ist = TRUE, Pst = TRUE, Bst = FALSE, PIst = TRUE))
})

test_that("Ist and Pst alone count the 0/0 pairs of distances of 0 that form no classes", {
  # x and z are both at distance 0 from y, not from each other.
  d <- matrix(c(0, 0, 2, 3,
                0, 0, 0, 3,
                2, 0, 0, 3,
                3, 3, 3, 0), 4, dimnames = list(c("x", "y", "z", "w"), c("x", "y", "z", "w")))
  comm <- rbind(a = c(2, 0, 0, 0), b = c(0, 3, 0, 0), c = c(0, 0, 1, 0), e = c(1, 1, 0, 0),
                f = c(0, 2, 2, 0), g = c(1, 0, 0, 4), h = c(0, 0, 0, 5), i = c(2, 0, 0, 0))
  colnames(comm) <- colnames(d)
  counts <- lapply(c(linear = FALSE, pairs = TRUE), function(pairwise) {
    suppressWarnings(partition_diversity(comm, d, pairwise = pairwise, indices = c("Ist", "Pst")))$n_pairs
  })
  expect_identical(counts$linear, counts$pairs)
  expect_identical(unname(counts$linear[c("Ist", "Pst")]), c(27, 19))
})

test_that("the row blocks go to the workers in runs of consecutive blocks of about equal work", {
  for (case in list(c(50000, 5000, 40000, 4), c(50000, 5000, 625, 3), c(20000, 30, 100, 64), c(3000, 30, 100, 8))) {
    bounds <- .Call(phylopart:::phylopart_row_blocks, as.integer(case[1]), as.integer(case[2]))
    runs <- phylopart:::runs_of_blocks(bounds, 25, case[3], case[4])
    info <- paste(case, collapse = " ")
    expect_identical(unlist(runs, use.names = FALSE), seq_len(length(bounds) - 1L) - 1L, info = info)
    expect_lte(length(runs), case[4])
    # A worker that forms more within terms takes fewer blocks.
    if (length(runs) > 1L && case[3] > 1000) expect_lt(length(runs[[1L]]), length(runs[[length(runs)]]))
  }
})

test_that("weights = \"totals\" gives the Fst of picante's raoD and ade4's apqe, and relates to equal weights", {
  skip_if_not_installed("picante")
  skip_if_not_installed("ade4")
  data("phylocom", package = "picante", envir = environment())
  data("macroloire", package = "ade4", envir = environment())
  # ade4 reads its distances as sqrt(2 d), and matches species by position.
  fau <- t(macroloire$fau)
  loire <- (as.matrix(ade4::dist.taxo(macroloire$taxo))^2 / 2)[colnames(fau), colnames(fau)]
  apqe_fst <- function(comm, d) {
    out <- ade4::apqe(as.data.frame(t(comm)), stats::as.dist(sqrt(2 * d[colnames(comm), colnames(comm)])))
    out$results$diversity[1] / out$results$diversity[3]
  }
  phylocom_d <- ape::cophenetic.phylo(phylocom$phylo)
  totals <- function(comm, d, ...) suppressWarnings(partition_diversity(comm, d, weights = "totals", ...))$global
  # raoD prints the tips it prunes.
  capture.output(raod <- picante::raoD(phylocom$sample, phylocom$phylo))
  expect_equal(totals(phylocom$sample, phylocom$phylo)[["Pst"]], raod$Fst, tolerance = 1e-12)
  expect_equal(totals(phylocom$sample, phylocom$phylo)[["Ist"]], picante::raoD(phylocom$sample)$Fst, tolerance = 1e-12)
  expect_equal(totals(phylocom$sample, phylocom_d)[["Pst"]], apqe_fst(phylocom$sample, phylocom_d), tolerance = 1e-12)
  expect_equal(totals(fau, loire)[["Pst"]], apqe_fst(fau, loire), tolerance = 1e-12)
  expect_equal(totals(fau, loire)[["Ist"]], picante::raoD(fau)$Fst, tolerance = 1e-12)
  # Ist and Pst alone come from the pooled table without the pairs, also
  # under counts, whose self-pairings are drawn without replacement.
  for (abundance in c("abundance", "counts", "presence")) {
    full <- totals(phylocom$sample, phylocom$phylo, abundance = abundance)
    expect_equal(totals(phylocom$sample, phylocom$phylo, abundance = abundance, pairwise = FALSE,
                        indices = c("Ist", "Pst"))[1:2], full[1:2], tolerance = 1e-14, info = abundance)
    expect_identical(totals(phylocom$sample, phylocom$phylo, abundance = abundance, pairwise = FALSE), full,
                     info = abundance)
  }
  # With equal totals the two weightings relate as (n - 1) k / (n - k), n the
  # plots whose term is defined (two plots of macroloire hold one species),
  # and apqe's total is W / n + (n - 1) B / n.
  shares <- fau / rowSums(fau)
  equal <- suppressWarnings(partition_diversity(shares, loire))
  n <- vapply(phylopart:::index_terms, function(term) sum(is.finite(equal$within[[term]])), numeric(1))
  expect_equal(totals(shares, loire), (n - 1) * equal$global / (n - equal$global), tolerance = 1e-12)
  total <- ade4::apqe(as.data.frame(t(shares)), stats::as.dist(sqrt(2 * loire)))$results$diversity[3]
  expect_equal(total, mean(equal$within$M) / nrow(fau) + (nrow(fau) - 1) / nrow(fau) * mean(equal$between$M),
               tolerance = 1e-14)
  # The test passes the weights on to its observed value and replicates.
  set.seed(1)
  test <- partition_test(phylocom$sample, phylocom$phylo, reps = 5, weights = "totals", threads = 1)
  expect_identical(test$observed$global, totals(phylocom$sample, phylocom$phylo))
  expect_error(partition_diversity(phylocom$sample, phylocom$phylo, weights = "totals", engine = "mirtana"),
               class = "phylopart_error_input")
})

test_that("a sparse table gives the bits of the dense one on every route", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("ape")
  set.seed(5)
  tree <- ape::rcoal(30)
  tree$tip.label <- sub("t", "sp_", tree$tip.label)
  # Zeros, a species no plot holds, values of every reading, a tree with
  # tips that the table lacks.
  comm <- matrix(rpois(16 * 24, 0.6) * 1, 16, 24, dimnames = list(sprintf("p%02d", 1:16), tree$tip.label[1:24]))
  comm[, 3] <- 0
  comm[cbind(1:16, (1:16 %% 24) + 4)] <- 2
  sparse <- Matrix::Matrix(comm, sparse = TRUE)
  groups <- rep(c("g1", "g2"), 8)
  routes <- list(
    pairs = list(),
    within = list(pairwise = FALSE),
    linear = list(pairwise = FALSE, indices = c("Ist", "Pst")),
    profile = list(depths = c(0.2, 0.6), pairwise = FALSE),
    groups = list(groups = groups),
    tree = list(depths = 0.4, tree_route = TRUE),
    tree_linear = list(pairwise = FALSE, indices = c("Ist", "Pst"), tree_route = TRUE),
    totals = list(weights = "totals"),
    totals_linear = list(weights = "totals", pairwise = FALSE, indices = c("Ist", "Pst")),
    # Names matched once normalised, and a species the tree lacks dropped
    # with the share it held said.
    names = list(missing = "drop", names = "not_a_tip"))
  for (abundance in c("abundance", "counts", "presence")) {
    for (name in names(routes)) {
      args <- routes[[name]]
      old <- options(phylopart.tree_route = args$tree_route)
      args$tree_route <- NULL
      dense <- comm
      if (!is.null(args$names)) {
        colnames(dense)[1L] <- sub("_", " ", colnames(dense)[1L])
        dense <- cbind(dense, `colnames<-`(matrix(2, nrow(dense), 1L), args$names))
      }
      args$names <- NULL
      run <- function(table) {
        said <- character()
        # What is said, the sparse table's expansion aside, is said alike.
        hear <- function(restart) function(condition) {
          if (!inherits(condition, "phylopart_dense_table")) said <<- c(said, conditionMessage(condition))
          invokeRestart(restart)
        }
        result <- withCallingHandlers(do.call(partition_diversity, c(list(table, tree, abundance = abundance), args)),
                                      message = hear("muffleMessage"), warning = hear("muffleWarning"))
        result$call <- NULL
        list(result, said)
      }
      expect_identical(run(Matrix::Matrix(dense, sparse = TRUE)), run(dense), label = paste(abundance, name))
      options(old)
    }
  }
  # The routine reads dense tables only, and says so.
  expect_message(mirtana <- partition_diversity(sparse, tree, engine = "mirtana"), class = "phylopart_dense_table")
  expect_identical(mirtana$global, partition_diversity(comm, tree, engine = "mirtana")$global)
})
