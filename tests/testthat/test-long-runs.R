# Long runs: pointwise summaries over any number of kept draws, and the bound
# on the draws a chain stores.

test_that("WAIC and PSIS-LOO hold beyond 46,340 kept draws per chain", {
  # the product of two chains' draw counts passes the largest integer
  d <- simulate_trial(I = 3, J = 3, r = 2, seed = 41)
  n_kept <- 46500
  fit <- quick_fit(K = 0, data = d, chains = 2, iter = n_kept + 10,
                   warmup = 10, diagnostics = FALSE, max_draws = n_kept,
                   progress = FALSE)
  expect_identical(nrow(fit$draws[[2]]$scalar), as.integer(n_kept))
  ll <- loglik_matrix(fit, d)
  w <- waic(fit)
  expected <- suppressWarnings(loo::waic(ll))
  expect_equal(w$pointwise, expected$pointwise, tolerance = 1e-8)
  expect_equal(w$estimates, expected$estimates, tolerance = 1e-8)
  expect_equal(attr(w, "dims"), c(2 * n_kept, nrow(d)))
  expect_output(print(w), "elpd_waic")

  chain_id <- rep(1:2, each = n_kept)
  expected <- suppressWarnings(
    loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id)))
  got <- loo(fit)
  expect_equal(got$estimates, expected$estimates, tolerance = 1e-8)
  expect_equal(got$diagnostics$pareto_k, expected$diagnostics$pareto_k,
               tolerance = 1e-8)
})

test_that("thinning doubles until at most max_draws draws per chain are kept", {
  cases <- data.frame(iter = c(2000, 2000, 200000, 31, 100, 100, 100),
                      warmup = c(1000, 1000, 100000, 30, 0, 0, 50),
                      thin = c(1, 1, 1, 1, 3, 3, 7),
                      max_draws = c(10000, 999, 10000, 1, 34, 33, 1),
                      expected = c(1, 2, 16, 1, 3, 6, 56))
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    info <- paste(names(a), a, collapse = " ")
    kept <- function(thin) length(seq(a$warmup, a$iter - 1, by = thin))
    thin <- quenvale:::bounded_thin(a$iter, a$warmup, a$thin, a$max_draws)
    expect_identical(thin, as.integer(a$expected), info = info)
    expect_lte(kept(thin), a$max_draws)
    # the smallest power of two that does it
    if (thin > a$thin) expect_gt(kept(thin / 2), a$max_draws)
  }
})

test_that("a bounded run stores a subset of the draws of the unbounded run", {
  d <- simulate_trial(I = 5, J = 4, r = 2, seed = 42)
  cases <- data.frame(K = c(2, 1), model = c("ammi", "gge"),
                      thin = c(1, 3), max_draws = c(12, 5),
                      chunk_size = c(7, 50), stringsAsFactors = FALSE)
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    info <- paste(names(a), a, collapse = " ")
    fit_with <- function(max_draws) {
      quick_fit(K = a$K, model = a$model, data = d, iter = 70, warmup = 10,
                thin = a$thin, chunk_size = a$chunk_size,
                max_draws = max_draws)
    }
    full <- fit_with(10000)
    bounded <- fit_with(a$max_draws)
    factor <- bounded$thin / a$thin
    expect_gt(factor, 1)
    for (chain in 1:2) {
      rows <- seq(1, nrow(full$draws[[chain]]$scalar), by = factor)
      expect_lte(length(rows), a$max_draws)
      expect_identical(bounded$draws[[chain]]$scalar,
                       full$draws[[chain]]$scalar[rows, , drop = FALSE],
                       info = info)
      expect_identical(bounded$draws[[chain]]$alpha,
                       full$draws[[chain]]$alpha[rows, , , drop = FALSE],
                       info = info)
    }
    # the pointwise summaries are those of the stored draws
    expected <- suppressWarnings(loo::waic(loglik_matrix(bounded, d)))
    expect_equal(waic(bounded)$pointwise, expected$pointwise,
                 tolerance = 1e-9, info = info)
  }
  expect_error(quick_fit(data = d, max_draws = 0),
               "`max_draws` must be a single whole number of at least 1")
})

test_that("a continuation past the bound equals one bounded run", {
  d <- simulate_trial(I = 5, J = 4, r = 2, seed = 43)
  fit_of <- function(iter, max_draws = 20) {
    quick_fit(K = 1, data = d, iter = iter, warmup = 10, chunk_size = 6,
              max_draws = max_draws)
  }
  short <- fit_of(40)                    # 30 kept: every 2nd, 15 stored
  expect_identical(short$thin, 2L)
  # 70 kept: every 4th, 18 stored, and the continuation says so
  expect_message(cont <- qnv_continue(short, iter = 40),
                 paste("keeps one iteration in 4 \\(thin 4, was 2\\): 18",
                       "kept draws per chain, 36 in all"))
  long <- fit_of(80)
  expect_identical(cont$thin, 4L)
  expect_identical(cont$draws, long$draws)
  expect_identical(cont$last, long$last)
  expect_identical(cont$rng, long$rng)
  expect_equal(cont$pointwise, long$pointwise, tolerance = 1e-10)
  expect_equal(cont$diagnostics, long$diagnostics)
  # a bound given to the continuation overrides the fit's
  expect_no_message(wide <- qnv_continue(short, iter = 40, max_draws = 1000))
  expect_identical(wide$thin, 2L)
  expect_identical(wide$draws, fit_of(80, max_draws = 35)$draws)
  # a later warm-up must fall on the grid of the longer run's thinning
  expect_error(qnv_continue(short, iter = 40, warmup = 12),
               "multiple of its thinning \\(4\\)")
})
