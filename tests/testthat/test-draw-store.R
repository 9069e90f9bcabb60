# Rebuilds the deviance of kept draw t from the result's own layout, so that a
# column in the wrong place shows up as a wrong deviance.
deviance_from_layout <- function(res, args, t) {
  I <- nrow(args$cell_sum); J <- ncol(args$cell_sum); K <- args$K
  n_var <- if (args$env_var) J else 1
  n_tau <- if (args$gge) 0 else I
  draw <- res$scalar[t, ]
  mu <- draw[1]
  sigma2 <- rep_len(draw[1 + seq_len(n_var)], J)
  tau <- if (args$gge) rep(0, I) else draw[1 + n_var + seq_len(n_tau)]
  delta <- draw[1 + n_var + n_tau + seq_len(J)]
  lambda <- draw[1 + n_var + n_tau + J + seq_len(K)]
  fit <- outer(tau + mu, delta, "+")
  for (k in seq_len(K)) fit <- fit + lambda[k] * res$alpha[t, , k] %o% res$gamma[t, , k]
  s <- matrix(sigma2, I, J, byrow = TRUE)
  n <- args$cell_n
  sum(ifelse(n > 0, (args$cell_sumsq - 2 * fit * args$cell_sum + n * fit^2) / s + n * log(2 * pi * s), 0))
}

test_that("the result has the eight elements in their shapes for every layout", {
  layouts <- expand.grid(env_var = c(FALSE, TRUE), gge = c(FALSE, TRUE))
  for (l in seq_len(nrow(layouts))) {
    env_var <- layouts$env_var[l]; gge <- layouts$gge[l]
    args <- sampler_args(I = 3, J = 4, K = 2, env_var = env_var, gge = gge, n_iter = 3)
    args$keep_mask <- c(1L, 0L, 1L)
    res <- run_gibbs(args)
    info <- sprintf("env_var = %s, gge = %s", env_var, gge)
    expect_named(res, c("scalar", "alpha", "gamma", "deviance", "lse", "lmean", "lm2", "accept"))
    n_cols <- 1 + (if (env_var) 4 else 1) + (if (gge) 0 else 3) + 4 + 2
    expect_equal(dim(res$scalar), c(2, n_cols), info = info)
    expect_null(dimnames(res$scalar))
    expect_equal(dim(res$alpha), c(2, 3, 2), info = info)
    expect_equal(dim(res$gamma), c(2, 4, 2), info = info)
    expect_equal(dim(res$deviance), c(2, 1))
    for (name in c("lse", "lmean", "lm2")) expect_equal(dim(res[[name]]), c(length(args$y_obs), 1))
    expect_identical(res$accept, NA_real_)
    for (t in 1:2) {
      expect_equal(res$deviance[t, 1], deviance_from_layout(res, args, t), tolerance = 1e-10,
                   info = info)
    }
  }
})

test_that("kept rows are the states after the kept iterations", {
  args <- sampler_args(K = 1, n_iter = 4)
  args$keep_mask <- c(0L, 1L, 0L, 1L)
  set.seed(4)
  sparse <- run_gibbs(args)
  args$keep_mask <- rep(1L, 4)
  set.seed(4)
  full <- run_gibbs(args)
  expect_equal(nrow(sparse$scalar), 2)
  # Changing the mask changes what is stored, never the chain.
  expect_identical(sparse$scalar, full$scalar[c(2, 4), ])
  expect_identical(sparse$alpha, full$alpha[c(2, 4), , , drop = FALSE])
  expect_identical(sparse$deviance, full$deviance[c(2, 4), , drop = FALSE])

  args$keep_mask <- rep(0L, 4)
  set.seed(4)
  none <- run_gibbs(args)
  expect_identical(.Random.seed, stream_after(4, function() run_gibbs(modifyList(args, list(keep_mask = rep(1L, 4))))))
  expect_equal(dim(none$scalar), c(0, ncol(full$scalar)))
  expect_equal(dim(none$alpha), c(0, 4, 1))
  expect_true(all(none$lse == -Inf))
  expect_true(all(none$lmean == 0) && all(none$lm2 == 0))
})

test_that("mask entries other than 0 and 1 leave unreached rows at zero", {
  args <- sampler_args(K = 1, n_iter = 2)
  args$keep_mask <- c(2L, 0L)
  res <- run_gibbs(args)
  expect_equal(nrow(res$scalar), 2)
  expect_true(all(res$scalar[1, ] != 0))
  expect_true(all(res$scalar[2, ] == 0) && all(res$alpha[2, , ] == 0) && res$deviance[2, 1] == 0)

  args$keep_mask <- c(1L, -1L)
  expect_error(run_gibbs(args), "Mat::row(): index out of bounds", fixed = TRUE)
})

test_that("the keep count is a 32-bit sum", {
  args <- sampler_args(n_iter = 2)
  args$keep_mask <- c(.Machine$integer.max, 1L)
  expect_error(run_gibbs(args), "[get] Integer overflow!", fixed = TRUE)
  args$keep_mask <- c(NA, 1L)
  expect_error(run_gibbs(args), "Mat::init(): requested size is too large", fixed = TRUE)
})

test_that("no iterations draw nothing and return the zero-filled store", {
  for (n_iter in c(0L, -3L)) {
    args <- sampler_args(K = 2, n_iter = 3)
    args$n_iter <- n_iter
    set.seed(1)
    res <- run_gibbs(args)
    expect_identical(.Random.seed, stream_after(1, function() NULL))
    expect_equal(dim(res$scalar), c(3, 1 + 1 + 4 + 3 + 2))
    expect_true(all(res$scalar == 0) && all(res$alpha == 0) && all(res$gamma == 0))
    expect_true(all(res$deviance == 0) && all(res$lse == -Inf))
  }
})

test_that("K = 0 gives empty score arrays and no lambda columns", {
  args <- sampler_args(K = 0)
  res <- run_gibbs(args)
  expect_equal(dim(res$alpha), c(3, 4, 0))
  expect_equal(dim(res$gamma), c(3, 3, 0))
  expect_equal(ncol(res$scalar), 1 + 1 + 4 + 3)
})

test_that("pointwise summaries follow the kept draws' log-likelihoods", {
  args <- sampler_args(K = 1, n_iter = 3, env_var = TRUE)
  res <- run_gibbs(args)
  I <- 4; J <- 3
  loglik <- sapply(1:3, function(t) {
    draw <- res$scalar[t, ]
    sigma2 <- draw[2:4]; tau <- draw[5:8]; delta <- draw[9:11]; lambda <- draw[12]
    fit <- outer(tau + draw[1], delta, "+") + lambda * res$alpha[t, , 1] %o% res$gamma[t, , 1]
    q <- args$obs_cell + 1
    s <- sigma2[(q - 1) %/% I + 1]
    dnorm(args$y_obs, fit[q], sqrt(s), log = TRUE)
  })
  expect_equal(res$lse[, 1], log(rowSums(exp(loglik))), tolerance = 1e-10)
  expect_equal(res$lmean[, 1], rowMeans(loglik), tolerance = 1e-10)
  expect_equal(res$lm2[, 1], apply(loglik, 1, var) * 2, tolerance = 1e-10)

  args$obs_loglik <- FALSE
  off <- run_gibbs(args)
  expect_true(all(off$lse == -Inf) && all(off$lmean == 0) && all(off$lm2 == 0))
  expect_equal(dim(off$lse), c(length(args$y_obs), 1))

  args$y_obs <- numeric(0)
  args$obs_cell <- numeric(0)
  args$obs_loglik <- TRUE
  empty <- run_gibbs(args)
  expect_equal(dim(empty$lse), c(0, 1))
})

test_that("bad observation indices fail instead of reading outside the table", {
  args <- sampler_args(n_iter = 1)
  for (cell in list(12, -1, NA, 1e12)) {
    args$obs_cell <- c(cell, args$obs_cell[-1])
    expect_error(run_gibbs(args), "index out of bounds", info = format(cell))
  }
  args <- sampler_args(n_iter = 1)
  args$obs_cell <- args$obs_cell[1:3]
  expect_error(run_gibbs(args), "obs_cell must have an entry for each of the 24 observations",
               fixed = TRUE)
})

test_that("iterations past the end of the mask warn and are not stored", {
  args <- sampler_args(K = 1, n_iter = 4)
  args$keep_mask <- c(1L, 1L)
  set.seed(8)
  expect_warning(
    expect_warning(res <- run_gibbs(args),
                   "subscript out of bounds (index 2 >= vector size 2)", fixed = TRUE),
    "subscript out of bounds (index 3 >= vector size 2)", fixed = TRUE)
  expect_equal(nrow(res$scalar), 2)
  args$keep_mask <- c(1L, 1L, 0L, 0L)
  set.seed(8)
  expect_identical(res, run_gibbs(args))

  # Turned into an error, the warning ends the call cleanly.
  args$keep_mask <- 1L
  withr::local_options(warn = 2)
  expect_error(run_gibbs(args), "subscript out of bounds (index 1 >= vector size 1)", fixed = TRUE)
})
