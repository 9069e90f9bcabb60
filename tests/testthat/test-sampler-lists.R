prior_keys <- c("mu_mean", "mu_var", "tau_var", "delta_var", "lambda_mean", "lambda_var",
                "nu", "conj", "n0", "P0", "Q0", "tau_mean", "delta_mean", "s2")

test_that("prior keys are read in order, each with its own message", {
  for (key in prior_keys) {
    args <- sampler_args(K = 1)
    args$prior_list[[key]] <- NULL
    expect_error(run_gibbs(args), sprintf("Index out of bounds: [index='%s'].", key),
                 fixed = TRUE, info = key)
  }
  # With every key from "nu" on missing, "nu" is reported.
  args <- sampler_args(K = 1)
  args$prior_list <- args$prior_list[setdiff(names(args$prior_list), prior_keys[7:14])]
  expect_error(run_gibbs(args), "[index='nu']", fixed = TRUE)
})

test_that("malformed list elements fail with the converter's messages", {
  cases <- list(
    list(list = "prior_list", key = "mu_var", value = c(1, 2), msg = "Expecting a single value: [extent=2]."),
    list(list = "prior_list", key = "nu", value = "two", msg = "Not compatible with requested type"),
    list(list = "prior_list", key = "conj", value = c(TRUE, FALSE), msg = "Expecting a single value: [extent=2]."),
    list(list = "prior_list", key = "P0", value = c(0, 0, 0, 0), msg = "Not a matrix."),
    list(list = "prior_list", key = "Q0", value = 0, msg = "Not a matrix."),
    list(list = "prior_list", key = "lambda_mean", value = "a", msg = "Not compatible with requested type"),
    list(list = "prior_list", key = "tau_mean", value = c(0, 0), msg = "matrix multiplication"),
    list(list = "prior_list", key = "delta_mean", value = rep(0, 5), msg = "matrix multiplication"),
    list(list = "init_list", key = "alpha", value = rep(0, 4), msg = "Not a matrix."),
    list(list = "init_list", key = "gamma", value = rep(0, 3), msg = "Not a matrix."),
    list(list = "init_list", key = "sigma2", value = "a", msg = "Not compatible with requested type")
  )
  for (case in cases) {
    args <- sampler_args(K = 1)
    args[[case$list]][[case$key]] <- case$value
    expect_error(run_gibbs(args), case$msg, fixed = TRUE, info = case$key)
  }
})

test_that("lists without names are refused", {
  args <- sampler_args()
  args$prior_list <- unname(args$prior_list)
  expect_error(run_gibbs(args), "Object was created without names.", fixed = TRUE)
  args <- sampler_args()
  args$init_list <- unname(args$init_list)
  expect_error(run_gibbs(args), "Object was created without names.", fixed = TRUE)
})

test_that("the keys are needed even where the chosen branch ignores them", {
  for (key in c("conj", "n0", "P0", "Q0")) {
    args <- sampler_args(env_var = TRUE)
    args$prior_list[[key]] <- NULL
    expect_error(run_gibbs(args), key, fixed = TRUE, info = key)
  }
  args <- sampler_args(K = 1)
  args$align_signs <- FALSE
  args$alpha_ref <- 1
  expect_error(run_gibbs(args), "Not a matrix.", fixed = TRUE)
  args$alpha_ref <- matrix(0, 1, 1)
  expect_silent(run_gibbs(args))
})

test_that("the starting mean, tau and delta are read only with \"mu\"", {
  # An unbalanced table makes the first imputation use the starting effects.
  unbalanced <- matrix(2, 4, 3)
  unbalanced[2, 3] <- 1
  base <- sampler_args(cell_n = unbalanced)
  with_junk <- base
  with_junk$init_list$tau <- c(50, -50, 1, 2)
  with_junk$init_list$delta <- c(5, 5, 5)
  set.seed(9)
  plain <- run_gibbs(base)
  set.seed(9)
  expect_identical(run_gibbs(with_junk), plain)

  with_mu <- with_junk
  with_mu$init_list$mu <- 0
  set.seed(9)
  expect_false(identical(run_gibbs(with_mu), plain))

  with_mu_zero <- base
  with_mu_zero$init_list[c("mu", "tau", "delta")] <- list(0, rep(0, 4), rep(0, 3))
  set.seed(9)
  expect_identical(run_gibbs(with_mu_zero), plain)

  no_tau <- base
  no_tau$init_list$mu <- 1
  no_tau$init_list$delta <- rep(0, 3)
  expect_error(run_gibbs(no_tau), "Index out of bounds: [index='tau'].", fixed = TRUE)
})

test_that("the first of two elements with the same name is used", {
  args <- sampler_args(K = 1)
  args$prior_list$lambda_var <- 0.01
  twice <- args
  twice$prior_list <- c(list(lambda_mean = 5), args$prior_list)
  only_first <- args
  only_first$prior_list$lambda_mean <- 5
  set.seed(2)
  a <- run_gibbs(twice)
  set.seed(2)
  b <- run_gibbs(only_first)
  set.seed(2)
  c <- run_gibbs(args)
  expect_identical(a, b)
  expect_false(identical(a, c))
})

test_that("a GGE run keeps its starting tau, which enters the fit", {
  args <- sampler_args(I = 3, J = 4, K = 1, gge = TRUE, env_var = TRUE)
  start_tau <- c(1, -2, 1)
  args$init_list[c("mu", "tau", "delta")] <- list(10, start_tau, rep(0, 4))
  res <- run_gibbs(args)
  I <- 3; J <- 4
  expect_equal(ncol(res$scalar), 1 + J + J + 1)
  for (t in seq_len(args$n_iter)) {
    draw <- res$scalar[t, ]
    mu <- draw[1]; sigma2 <- draw[2:5]; delta <- draw[6:9]; lambda <- draw[10]
    fit <- outer(start_tau + mu, delta, "+") + lambda * res$alpha[t, , 1] %o% res$gamma[t, , 1]
    dev <- 0
    for (j in seq_len(J)) for (i in seq_len(I)) {
      n <- args$cell_n[i, j]
      dev <- dev + (args$cell_sumsq[i, j] - 2 * fit[i, j] * args$cell_sum[i, j] +
                      n * fit[i, j]^2) / sigma2[j] + n * log(2 * pi * sigma2[j])
    }
    expect_equal(res$deviance[t, 1], dev, tolerance = 1e-10)
  }
})

test_that("impossible sizes are refused before anything is allocated", {
  args <- sampler_args()
  args$K <- -1L
  expect_error(run_gibbs(args), "K must be a non-negative", fixed = TRUE)
  args <- sampler_args()
  for (empty in list(matrix(0, 0, 3), matrix(0, 4, 0))) {
    args$cell_sum <- empty
    expect_error(run_gibbs(args), "at least one genotype", fixed = TRUE)
  }
})

test_that("unusable prior and starting variances stop the call before any draw", {
  cases <- list(
    list(list = "prior_list", key = "mu_var", value = 0),
    list(list = "prior_list", key = "mu_var", value = NaN),
    list(list = "prior_list", key = "tau_var", value = -1),
    list(list = "prior_list", key = "tau_var", value = Inf),
    list(list = "prior_list", key = "delta_var", value = -1e-300),
    list(list = "prior_list", key = "delta_var", value = NA_real_),
    list(list = "prior_list", key = "lambda_var", value = 0),
    list(list = "prior_list", key = "lambda_var", value = -Inf),
    list(list = "prior_list", key = "nu", value = -0.5),
    list(list = "prior_list", key = "nu", value = Inf),
    list(list = "prior_list", key = "nu", value = NaN),
    list(list = "prior_list", key = "s2", value = -0.1),
    list(list = "prior_list", key = "s2", value = c(0.2, NA, 0.1)),
    list(list = "prior_list", key = "s2", value = c(0.2, 0.1, Inf)),
    list(list = "init_list", key = "sigma2", value = 0),
    list(list = "init_list", key = "sigma2", value = -2),
    list(list = "init_list", key = "sigma2", value = NaN),
    list(list = "init_list", key = "sigma2", value = c(1, Inf, 1),
         env_var = TRUE),
    list(list = "init_list", key = "sigma2", value = c(1, 1, 0),
         env_var = TRUE)
  )
  for (case in cases) {
    env_var <- isTRUE(case$env_var)
    for (unbalanced in c(FALSE, TRUE)) {
      cell_n <- if (unbalanced) matrix(c(0, rep(2, 11)), 4, 3)
      args <- sampler_args(K = 1, env_var = env_var, cell_n = cell_n)
      args[[case$list]][[case$key]] <- case$value
      info <- paste0(case$list, "$", case$key, " = ",
                     paste(case$value, collapse = ", "),
                     if (unbalanced) " (unbalanced)")
      set.seed(6)
      err <- tryCatch(run_gibbs(args), error = function(e) conditionMessage(e))
      expect_match(err, paste0(case$list, "$", case$key), fixed = TRUE,
                   info = info)
      expect_identical(.Random.seed, stream_after(6, function() NULL),
                       info = info)
    }
  }
})

test_that("boundary values of the priors and unused variances are accepted", {
  # nu = 0 (the improper 1/sigma2 prior), a zero prior scale, and entries of
  # sigma2 beyond the first with one common variance, which are never read
  cases <- list(
    list(list = "prior_list", key = "nu", value = 0),
    list(list = "prior_list", key = "s2", value = 0),
    list(list = "init_list", key = "sigma2", value = c(0.5, NA, -1))
  )
  for (case in cases) {
    args <- sampler_args(K = 1)
    args[[case$list]][[case$key]] <- case$value
    res <- run_gibbs(args)
    expect_true(all(is.finite(res$scalar)), info = case$key)
    expect_true(all(res$scalar[, 2] > 0), info = case$key)
  }
})
