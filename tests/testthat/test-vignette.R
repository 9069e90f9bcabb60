# The vignette is knitted ahead of time by tools/precompute-vignette.R, so
# that building the package does not refit the soybean trial for minutes.
# Its results must still be those of the code: the main fit, refitted here
# from the same data, settings and seed, must give the draws whose means the
# script stored.

test_that("the vignette's precomputed fit is the fit the code makes", {
  check <- test_path("..", "..", "vignettes", "quenvale-check.rds")
  skip_if_not(file.exists(check), "the vignette's results are in the source tree only")
  ref <- readRDS(check)
  s <- ref$settings
  # the chains of a run until converged are those of one run of its final
  # length, so the fixed-length run reproduces them
  fit <- suppressMessages(qnv_fit(
    ref$data, "yield", "gen", "env", K = s$K, chains = s$chains,
    iter = s$iter, warmup = s$warmup, thin = s$thin, seed = s$seed,
    variance = s$variance,
    until_converged = FALSE, diagnostics = FALSE, progress = FALSE))
  means <- lapply(fit$draws, function(d) colMeans(d$scalar))
  # equal up to the rounding of another BLAS, not merely close: a change to
  # the sampler moves every mean far beyond this
  expect_equal(means, ref$means, tolerance = 1e-8)
})

test_that("the knitted vignette has no code left to run and all its figures", {
  dir <- test_path("..", "..", "vignettes")
  skip_if_not(file.exists(file.path(dir, "quenvale.Rmd.orig")),
              "the vignette's source is in the source tree only")
  rmd <- readLines(file.path(dir, "quenvale.Rmd"))
  expect_false(any(grepl("^```\\{r", rmd)))
  figures <- regmatches(rmd, regexpr("quenvale-figures/[^\"')]+\\.png", rmd))
  # one figure per plotting chunk of the source
  orig <- readLines(file.path(dir, "quenvale.Rmd.orig"))
  expect_gte(length(figures), sum(grepl("^```\\{r.*fig\\.height", orig)))
  expect_true(all(file.exists(file.path(dir, figures))))
})
