chain_data <- simulate_trial(I = 5, J = 4, r = 2, seed = 21)[-c(4, 9), ]

test_that("chains run in parallel give the draws of chains run in sequence", {
  skip_if_not_installed("future")
  seq_fit <- withr::with_options(list(future.plan = NULL), {
    future::plan(future::sequential)
    quick_fit(K = 1, data = chain_data, chains = 3, iter = 40, seed = 3,
              chunk_size = 9)
  })
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  par_fit <- quick_fit(K = 1, data = chain_data, chains = 3, iter = 40,
                       seed = 3, chunk_size = 9)
  expect_identical(par_fit$draws, seq_fit$draws)
  expect_identical(par_fit$inits, seq_fit$inits)
  expect_equal(par_fit$pointwise, seq_fit$pointwise, tolerance = 1e-12)
})

test_that("chains have their own streams, fixed by the seed alone", {
  a <- quick_fit(K = 2, data = chain_data, chains = 3, iter = 30, seed = 7)
  b <- quick_fit(K = 2, data = chain_data, chains = 3, iter = 30, seed = 7)
  one <- quick_fit(K = 2, data = chain_data, chains = 1, iter = 30, seed = 7)
  other <- quick_fit(K = 2, data = chain_data, chains = 1, iter = 30, seed = 8)
  expect_identical(a$draws, b$draws)
  # chain 1 does not depend on how many chains run beside it
  expect_identical(one$draws[[1]], a$draws[[1]])
  # the chains start from different points and follow different streams
  expect_false(isTRUE(all.equal(a$inits[[1]], a$inits[[2]])))
  expect_false(any(a$draws[[1]]$scalar == a$draws[[2]]$scalar))
  expect_false(any(other$draws[[1]]$scalar == one$draws[[1]]$scalar))
})

test_that("a fit with a seed leaves the caller's generator alone", {
  withr::local_seed(123)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(123)
  before <- .Random.seed
  quick_fit(K = 1, data = chain_data, chains = 2, iter = 10, warmup = 5, seed = 1)
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind()[1:2], c("Mersenne-Twister", "Inversion"))
})

test_that("without a seed, set.seed() makes the fit reproducible", {
  withr::local_seed(1)
  set.seed(42)
  a <- quick_fit(K = 1, data = chain_data, chains = 2, iter = 10, warmup = 5, seed = NULL)
  set.seed(42)
  b <- quick_fit(K = 1, data = chain_data, chains = 2, iter = 10, warmup = 5, seed = NULL)
  expect_identical(a$draws, b$draws)
  expect_identical(a$seed, b$seed)
  c <- quick_fit(K = 1, data = chain_data, chains = 2, iter = 10, warmup = 5, seed = a$seed)
  expect_identical(c$draws, a$draws)
  # the one integer drawn for the seed is all the fit takes from the stream
  set.seed(42)
  drawn <- sample.int(.Machine$integer.max, 1L)
  expect_identical(a$seed, drawn)
})

test_that("progress is reported once per chunk of every chain", {
  withr::local_options(progressr.enable = TRUE)
  updates <- 0
  progressr::with_progress(
    withCallingHandlers(
      quick_fit(K = 1, data = chain_data, chains = 2, iter = 30, warmup = 10,
                chunk_size = 7),
      progression = function(cond) {
        if (identical(cond$type, "update")) updates <<- updates + 1
      }),
    handlers = progressr::handler_void())
  # warm-up 10 in chunks of 7 and 3, 20 kept draws in chunks of 7, 7 and 6
  expect_identical(updates, 2 * 5)
})
