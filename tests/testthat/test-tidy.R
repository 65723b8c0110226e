# Results as tables and as printed text.

three_plots <- function() {
  comm <- rbind(dry = c(a = 5, b = 3, c = 0, d = 1),
                mid = c(a = 2, b = 2, c = 1, d = 1),
                wet = c(a = 0, b = 1, c = 6, d = 4))
  d <- matrix(c(0, 1, 4, 4, 1, 0, 4, 4, 4, 4, 0, 2, 4, 4, 2, 0), 4,
              dimnames = list(letters[1:4], letters[1:4]))
  list(comm = comm, d = d)
}

test_that("a test result becomes a data frame and a summary, one row per index", {
  s <- three_plots()
  set.seed(1)
  test <- partition_test(s$comm, s$d, reps = 9, alternative = "greater")
  table <- as.data.frame(test)
  expect_identical(names(table), c("index", "observed", "null_mean", "null_sd", "ses", "p_value", "n_null"))
  expect_identical(table$index, c("Ist", "Pst", "Bst", "PIst"))
  expect_identical(table$observed, unname(test$observed$global))
  expect_identical(table$p_value, test$summary$p_value)
  expect_identical(table$n_null, rep(9L, 4))
  expect_identical(rownames(as.data.frame(test, row.names = table$index)), table$index)

  summary <- summary(test)
  expect_s3_class(summary, "summary.phylopart_test")
  expect_identical(summary$table, table)
  out <- capture.output(print(summary))
  expect_identical(out[1], "Test of 3 plots (abundance): null model \"tips\", 9 replicates, greater")
  expect_length(out, 6L)
  expect_match(out[2], "^ index observed null_mean null_sd +ses p_value n_null$")
})

test_that("tidy gives one row per pair and index, and one per index of a test", {
  skip_if_not_installed("generics")
  s <- three_plots()
  res <- partition_diversity(s$comm, s$d)
  long <- generics::tidy(res)
  if (requireNamespace("tibble", quietly = TRUE)) expect_s3_class(long, "tbl_df")
  expect_identical(names(long), c("plot1", "plot2", "index", "estimate"))
  wide <- as.data.frame(res)
  expect_identical(nrow(long), 3L * 4L)
  for (index in names(res$pairwise)) {
    rows <- long[long$index == index, ]
    expect_identical(rows$estimate, wide[[index]], info = index)
    expect_identical(paste(rows$plot1, rows$plot2), paste(wide$plot1, wide$plot2), info = index)
  }

  set.seed(1)
  test <- partition_test(s$comm, s$d, null = "plots", reps = 9)
  tidied <- generics::tidy(test)
  expect_identical(names(tidied), c("index", "estimate", "null_mean", "null_sd", "statistic", "p.value",
                                    "n_null", "method", "alternative"))
  expect_identical(tidied$statistic, test$summary$ses)
  expect_identical(unique(tidied$method), "null model \"plots\"")
  expect_identical(unique(tidied$alternative), "two.sided")
})

test_that("printed results count in words and close their brackets", {
  s <- three_plots()
  cases <- list(
    list(partition_diversity(s$comm[1:2, ], s$d),
         c("Diversity partitioning among 2 plots (values read as abundance; double engine)", "Pairwise indices (1 pair of plots):")),
    list(partition_diversity(s$comm, s$d, abundance = "counts", depths = 3),
         c("Diversity partitioning among 3 plots (values read as counts, 1 depth; double engine)",
           "Pairwise indices (3 pairs of plots):")),
    list(partition_diversity(s$comm, s$d, bounds = c(1, 3), engine = "mirtana"), "(values read as abundance, 2 distance class bounds; mirtana engine)"),
    list(partition_test(s$comm, s$d, reps = 1), c("among 3 plots (values read as abundance)", "^1 replicate, ")),
    list(partition_test(s$comm, s$d, null = "plots", reps = 1500), "^1,500 replicates, "),
    list(suppressMessages(partition_test(s$comm, s$d, reps = 1500)),
         "^All 24 arrangements of the species over the tips, each once \\(exact p-values\\), alternative: two.sided$"),
    list(summary(suppressMessages(partition_test(s$comm, s$d, reps = 24))),
         "null model \"tips\", all 24 arrangements of the species over the tips, each once (exact p-values), two.sided")
  )
  for (case in cases) {
    out <- capture.output(print(case[[1]]))
    for (line in case[[2]]) expect_true(any(grepl(line, out, fixed = !startsWith(line, "^"))), info = line)
  }
})

test_that("a partition without pairs prints, and becomes tables, by plot", {
  s <- three_plots()
  res <- partition_diversity(s$comm, s$d, pairwise = FALSE)
  out <- capture.output(print(res))
  expect_identical(out[1], "Diversity partitioning among 3 plots (values read as abundance; double engine)")
  expect_true("Mean index of each plot against the others (3 plots; no pair kept):" %in% out)
  expect_false(any(grepl("Pairwise", out)))
  wide <- as.data.frame(res)
  expect_identical(wide, res$plots)
  expect_identical(names(wide), c("plot", "Ist", "Pst", "Bst", "PIst"))
  expect_identical(rownames(as.data.frame(res, row.names = wide$plot)), wide$plot)
  if (requireNamespace("generics", quietly = TRUE)) {
    long <- generics::tidy(res)
    expect_identical(names(long), c("plot", "index", "estimate"))
    expect_identical(long$estimate[long$index == "Pst"], wide$Pst)
    expect_identical(long$plot[long$index == "Pst"], wide$plot)
  }
  expect_error(plot(res), "`x` holds no pairwise indices to draw")
  # Without the between terms nothing else changes.
  halved <- partition_diversity(s$comm, s$d, between = FALSE)
  expect_identical(capture.output(print(halved)), capture.output(print(partition_diversity(s$comm, s$d))))
  expect_identical(as.data.frame(halved), as.data.frame(partition_diversity(s$comm, s$d)))
})

test_that("a partition summarises as one row per index, with either engine", {
  s <- three_plots()
  for (engine in c("double", "mirtana")) {
    res <- partition_diversity(s$comm, s$d, engine = engine, depths = if (engine == "double") 3)
    summary <- summary(res)
    expect_s3_class(summary, "summary.phylopart")
    table <- summary$table
    expect_identical(names(table), c("index", "global", "n_pairs", "min", "median", "max", "negative"))
    expect_identical(table$index, names(res$pairwise))
    expect_identical(table$global, unname(res$global))
    expect_identical(table$n_pairs, rep(3L, 4))
    for (k in seq_along(res$pairwise)) {
      values <- as.vector(res$pairwise[[k]])
      expect_identical(unlist(table[k, c("min", "median", "max")], use.names = FALSE),
                       c(min(values), stats::median(values), max(values)), info = engine)
      expect_identical(table$negative[k], sum(values < 0), info = engine)
    }
    out <- capture.output(print(summary))
    expect_match(out[1], sprintf("^Diversity partitioning among 3 plots .*; %s engine\\)$", engine))
    expect_identical(any(grepl("Within-plot terms", out)), engine == "double")
    expect_identical(any(grepl("Depth profile of Ist", out)), engine == "double")
  }
})

test_that("every print shows each number with the digits asked for, counts in full", {
  skip_if_not_installed("ape")
  data("meadow", package = "phylopart")
  comm <- meadow$comm[1:12, ]
  comm <- comm[, colSums(comm) > 0]
  res <- partition_diversity(comm, meadow$tree, abundance = "counts", depths = c(25, 50), threads = 1)
  set.seed(1)
  test <- partition_test(comm, meadow$tree, abundance = "counts", reps = 19, threads = 1)
  set.seed(1)
  nodes <- partition_nodes(comm, meadow$tree, reps = 9, threads = 1)
  significant <- function(token) {
    mantissa <- sub("e[-+]?[0-9]+$", "", sub("^-", "", token))
    digits <- gsub("\\.", "", mantissa)
    # Leading zeros never count; trailing zeros of a whole number are a count's.
    nchar(sub("^0+", "", digits))
  }
  for (digits in c(3L, 5L)) {
    printed <- list(partition = capture.output(print(res, digits = digits)),
                    summary = capture.output(print(summary(res), digits = digits)),
                    test_summary = capture.output(print(summary(test), digits = digits)),
                    nodes = capture.output(print(nodes, digits = digits)))
    for (name in names(printed)) {
      tokens <- unlist(regmatches(printed[[name]], gregexpr("-?[0-9]*\\.[0-9]+(e[-+]?[0-9]+)?", printed[[name]])))
      expect_gt(length(tokens), 10)
      expect_lte(max(vapply(tokens, significant, integer(1))), digits, label = paste(name, digits))
    }
  }
  # Counts are whole, whatever the digits.
  expect_match(capture.output(print(summary(res), digits = 1)), "^ +Ist +[-.0-9]+ +66 ", all = FALSE)
})

test_that("nodes become a table with broom's column names", {
  skip_if_not_installed("generics")
  skip_if_not_installed("ape")
  tree <- ape::read.tree(text = "((a:1,b:1)ab:2,(c:2,(d:1,e:1)de:1)cde:1)root;")
  comm <- rbind(q1 = c(a = 3, b = 1, c = 2, d = 0, e = 0), q2 = c(a = 0, b = 4, c = 1, d = 2, e = 1),
                q3 = c(a = 2, b = 2, c = 5, d = 0, e = 0))
  plain <- partition_nodes(comm, tree, threads = 1)
  tidied <- generics::tidy(plain)
  expect_identical(names(tidied), c("node", "label", "name", "tips", "plots", "estimate"))
  expect_identical(tidied$estimate, plain$Ist)
  set.seed(3)
  tested <- partition_nodes(comm, tree, reps = 9, alternative = "greater", threads = 1)
  tidied <- generics::tidy(tested)
  expect_identical(names(tidied), c("node", "label", "name", "tips", "plots", "estimate", "null_mean", "null_sd",
                                    "statistic", "p.value", "n_null", "method", "alternative"))
  expect_identical(tidied$statistic, tested$ses)
  expect_identical(tidied$p.value, tested$p_value)
  expect_identical(unique(tidied$method), "null model \"tips\", 9 replicates")
  expect_identical(unique(tidied$alternative), "greater")
  expect_null(attr(tidied, "tree"))
})

test_that("indices that are 0 up to rounding print as 0, diversities as they are", {
  # 1 - within / between with the two sums equal in exact arithmetic.
  noise <- c(-2.220446e-16, 1.110223e-16, 4.3e-17)
  shown <- function(...) capture.output(phylopart:::print_numbers(...))
  expect_identical(shown(c(Ist = noise[1], Pst = 0.25, Bst = noise[2]), 4), c(" Ist  Pst  Bst ", "   0 0.25    0 "))
  table <- data.frame(index = c("Ist", "Pst"), observed = c(noise[1], 0.1), null_sd = c(noise[3], 0.02),
                      D = c(1e-20, 2e-20))
  out <- shown(table, 4, row.names = FALSE, zero = c("observed", "null_sd"))
  expect_match(out[2], "^ +Ist +0 +0 +1e-20$")
  ranges <- matrix(c(3e-17, 5e-17), 1, dimnames = list("min", c("D", "M")))
  expect_match(shown(ranges, 4, zero = FALSE)[2], "3e-17 +5e-17")
  expect_match(shown(ranges, 4)[2], "^min +0 +0$")
})
