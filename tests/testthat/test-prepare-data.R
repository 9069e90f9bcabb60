test_that("plots become cell totals, sums of squares and counts", {
  # 2 genotypes x 3 environments: unequal replication, one empty cell
  # (B in z), a row with a missing response, and factor levels in a
  # non-alphabetical order.
  d <- data.frame(
    gen = factor(c("B", "B", "A", "A", "A", "B", "A", "A", "B", "A"),
                 levels = c("B", "A")),
    env = c("x", "x", "x", "x", "y", "y", "y", "z", "y", "x"),
    y = c(1, 3, 2, 4, 5, NA, 7, 10, 6, 6)
  )
  expect_message(tr <- quenvale:::prepare_trial(d, "y", "gen", "env"),
                 "Dropped 1 row with a missing value of \"y\"")
  expect_identical(tr$genotypes, c("B", "A"))
  expect_identical(tr$environments, c("x", "y", "z"))
  expect_equal(tr$cell_n, matrix(c(2, 3, 1, 2, 0, 1), 2, 3,
                                 dimnames = list(c("B", "A"), c("x", "y", "z"))))
  expect_equal(unname(tr$cell_sum), matrix(c(4, 12, 6, 12, 0, 10), 2, 3))
  expect_equal(unname(tr$cell_sumsq),
               matrix(c(10, 56, 36, 74, 0, 100), 2, 3))
  expect_identical(tr$r, 3L)
  expect_equal(tr$y, c(1, 3, 2, 4, 5, 7, 10, 6, 6))
  # 0-based column-major cell index i + I * j of every kept row
  expect_equal(tr$obs_cell, c(0, 0, 1, 1, 3, 3, 5, 2, 1))
  expect_identical(quenvale:::describe_empty_cells(tr),
                   "environment z has no observations of genotype B")
})

test_that("summaries of a larger random trial match a direct tabulation", {
  set.seed(3)
  d <- data.frame(g = sample(letters[1:5], 200, TRUE),
                  e = sample(LETTERS[1:7], 200, TRUE), y = rnorm(200))
  tr <- quenvale:::prepare_trial(d, "y", "g", "e")
  expect_equal(unname(tr$cell_n), unclass(unname(table(d$g, d$e))) + 0)
  expect_equal(unname(tr$cell_sum),
               unname(tapply(d$y, list(d$g, d$e), sum, default = 0)))
  expect_equal(unname(tr$cell_sumsq),
               unname(tapply(d$y^2, list(d$g, d$e), sum, default = 0)))
  # every observation's 0-based index points at its own cell
  i <- match(d$g, tr$genotypes)
  j <- match(d$e, tr$environments)
  expect_equal(tr$obs_cell, (i - 1) + 5 * (j - 1))
})

test_that("unused factor levels are not genotypes or environments", {
  d <- data.frame(g = factor(c("a", "b", "a", "b"), levels = c("a", "b", "c")),
                  e = c("u", "u", "v", "v"), y = c(1, 2, NA, 4))
  tr <- suppressMessages(quenvale:::prepare_trial(d, "y", "g", "e"))
  expect_identical(tr$genotypes, c("a", "b"))
  expect_equal(unname(tr$cell_n), matrix(c(1, 1, 0, 1), 2, 2))
  expect_identical(tr$r, 1L)
})

test_that("empty cells are reported in the user's names, a few at a time", {
  d <- expand.grid(g = paste0("G", 1:8), e = paste0("E", 1:3))
  d$y <- seq_len(nrow(d))
  d <- d[!(d$e == "E2" & d$g %in% paste0("G", 2:8)), ]
  tr <- quenvale:::prepare_trial(d, "y", "g", "e")
  msg <- quenvale:::describe_empty_cells(tr, max = 3)
  expect_identical(msg, c(
    "environment E2 has no observations of genotype G2",
    "environment E2 has no observations of genotype G3",
    "environment E2 has no observations of genotype G4",
    "... and 4 more empty cells"))
})

test_that("a genotype or environment whose every plot is missing is named as it leaves", {
  d <- expand.grid(gen = c("A", "B", "C"), env = c("x", "y", "z"),
                   stringsAsFactors = FALSE)
  d$y <- seq_len(nrow(d)) + c(0.3, -0.2, 0.1)
  cases <- list(
    list(missing = d$gen == "C",
         message = paste("Dropped 3 rows with a missing value of \"y\";",
                         "genotype \"C\" has no other plot and is not",
                         "fitted.")),
    list(missing = d$env == "z" | (d$gen == "A" & d$env == "x"),
         message = paste("Dropped 4 rows with a missing value of \"y\";",
                         "environment \"z\" has no other plot and is not",
                         "fitted.")),
    list(missing = d$gen %in% c("B", "C") & d$env == "x",
         message = "Dropped 2 rows with a missing value of \"y\"."),
    list(missing = d$gen == "C" | d$env == "z",
         message = paste("Dropped 5 rows with a missing value of \"y\";",
                         "genotype \"C\" has no other plot and is not",
                         "fitted; environment \"z\" has no other plot and",
                         "is not fitted."))
  )
  for (cs in cases) {
    x <- d
    x$y[cs$missing] <- NA
    expect_message(tr <- quenvale:::prepare_trial(x, "y", "gen", "env"),
                   cs$message, fixed = TRUE)
    expect_identical(tr$genotypes, sort(unique(x$gen[!cs$missing])))
    expect_identical(tr$environments, sort(unique(x$env[!cs$missing])))
  }
})
