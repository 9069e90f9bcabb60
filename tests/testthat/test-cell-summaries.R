test_that("unusable counts or totals stop the call before any draw", {
  cases <- list(
    list(what = "cell_n", at = c(2, 3), value = NA, msg = "cell (2, 3) holds NA"),
    list(what = "cell_n", at = c(1, 1), value = Inf, msg = "cell (1, 1) holds Inf"),
    list(what = "cell_n", at = c(4, 1), value = NaN, msg = "cell (4, 1) holds NaN"),
    list(what = "cell_n", at = c(1, 2), value = -1, msg = "cell (1, 2) holds -1"),
    list(what = "cell_sum", at = c(3, 2), value = NA, msg = "cell (3, 2)"),
    list(what = "cell_sumsq", at = c(1, 3), value = Inf, msg = "cell (1, 3)")
  )
  for (case in cases) {
    args <- sampler_args(n_iter = 2)
    args[[case$what]][case$at[1], case$at[2]] <- case$value
    set.seed(6)
    err <- tryCatch(run_gibbs(args), error = function(e) conditionMessage(e))
    expect_match(err, case$what, fixed = TRUE, info = case$what)
    expect_match(err, case$msg, fixed = TRUE, info = case$what)
    expect_identical(.Random.seed, stream_after(6, function() NULL))
  }
  # The totals of an empty cell are added to its imputed replicates, so they
  # are checked as well.
  args <- sampler_args(cell_n = matrix(c(0, rep(2, 11)), 4, 3))
  args$cell_sum[1, 1] <- NA
  expect_error(run_gibbs(args), "cell (1, 1)", fixed = TRUE)
})

test_that("count and square matrices of another shape than the totals are refused", {
  args <- sampler_args()
  args$cell_n <- args$cell_n[1:3, ]
  expect_error(run_gibbs(args), "cell_n must be a 4 x 3 matrix like cell_sum, not 3 x 3",
               fixed = TRUE)
  args <- sampler_args()
  args$cell_sumsq <- cbind(args$cell_sumsq, 0)
  expect_error(run_gibbs(args), "cell_sumsq must be a 4 x 3 matrix like cell_sum, not 4 x 4",
               fixed = TRUE)
})

test_that("a deviance uses the observed replicates only", {
  # One replicate per cell and a balanced table: the deviance is the sum of
  # squared cell residuals over the variance plus the log terms.
  args <- sampler_args(I = 3, J = 4, r = 1, K = 1, n_iter = 2)
  expect_equal(args$cell_sumsq, args$cell_sum^2)
  res <- run_gibbs(args)
  draw <- res$scalar[2, ]
  fit <- outer(draw[3:5] + draw[1], draw[6:9], "+") + draw[10] * res$alpha[2, , 1] %o% res$gamma[2, , 1]
  expect_equal(res$deviance[2, 1],
               sum((args$cell_sum - fit)^2 / draw[2] + log(2 * pi * draw[2])), tolerance = 1e-10)
})

test_that("identical replicates whose sum of squares rounds below zero count as zero", {
  # three replicates of v: 3 v^2 - (3 v)^2 / 3 is -3.6e-12 in floating point
  v <- 96.71970484778285
  q <- sum(rep(v, 3)^2)
  t <- sum(rep(v, 3))
  expect_lt(q - t^2 / 3, 0)
  # the balanced table goes through the set-up sums of squares, the
  # unbalanced one (another cell misses a replicate) through the imputation
  for (unbalanced in c(FALSE, TRUE)) {
    for (env_var in c(FALSE, TRUE)) {
      info <- paste("unbalanced", unbalanced, "env_var", env_var)
      cell_n <- matrix(3, 4, 3)
      if (unbalanced) cell_n[4, 3] <- 2
      args <- sampler_args(r = 3, K = 1, env_var = env_var, cell_n = cell_n,
                           n_iter = 20)
      args$cell_sum[1, 2] <- t
      args$cell_sumsq[1, 2] <- q
      exact <- args
      exact$cell_sumsq[1, 2] <- t * t / 3 # a sum of squares of exactly zero
      expect_equal(exact$cell_sumsq[1, 2] - t^2 / 3, 0)
      got <- withr::with_seed(3, run_gibbs(args))
      want <- withr::with_seed(3, run_gibbs(exact))
      expect_identical(got$scalar, want$scalar, info = info)
      expect_true(all(got$scalar[, 1 + seq_len(if (env_var) 3 else 1)] > 0),
                  info = info)
    }
  }
})

test_that("a cell with more than r replicates is refused, not fitted", {
  # three replicates with r = 2 would give the cell a sum of squares about
  # its mean (taken as total / r) of 3 - 9 / 2 = -1.5: the routine refuses
  # the count instead of drawing a variance from it
  cell_n <- matrix(2, 4, 3)
  cell_n[1, 1] <- 3
  cell_n[4, 3] <- 1
  args <- sampler_args(r = 2, K = 0, cell_n = cell_n, n_iter = 5)
  args$cell_sum[1, 1] <- 3
  args$cell_sumsq[1, 1] <- 3
  expect_error(withr::with_seed(8, run_gibbs(args)),
               "cell_n[1, 1] = 3 is not a whole number from 0 to r = 2",
               fixed = TRUE)
})
