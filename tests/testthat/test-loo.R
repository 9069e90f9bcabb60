loo_data <- simulate_trial(I = 5, J = 4, r = 2, seed = 41)[-c(2, 11, 12), ]

test_that("loo() equals loo::loo of the log-likelihoods recomputed from the draws", {
  cases <- list(list(K = 2, model = "ammi", variance = "common", max_cells = 1e6),
                list(K = 1, model = "gge", variance = "environment", max_cells = 500),
                list(K = 0, model = "ammi", variance = "environment", max_cells = 1))
  for (a in cases) {
    fit <- quick_fit(K = a$K, model = a$model, variance = a$variance,
                     data = loo_data, chains = 3, iter = 80, warmup = 20,
                     thin = 2)
    info <- paste(unlist(a), collapse = " ")
    ll <- loglik_matrix(fit, loo_data)
    chain_id <- rep(1:3, each = 30)
    expected <- suppressWarnings(
      loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = chain_id)))
    # max_cells = 500 and 1 split the 37 plots into blocks of 5 and of 1
    got <- suppressWarnings(loo(fit, max_cells = a$max_cells))
    expect_s3_class(got, c("psis_loo", "importance_sampling_loo", "loo"))
    expect_equal(got$pointwise, expected$pointwise, tolerance = 1e-9, info = info)
    expect_equal(got$estimates, expected$estimates, tolerance = 1e-9, info = info)
    expect_equal(got$diagnostics, expected$diagnostics, tolerance = 1e-9, info = info)
    expect_identical(attr(got, "dims"), dim(ll))
    expect_equal(loo::pareto_k_values(got), loo::pareto_k_values(expected))
  }
})

test_that("the log-likelihoods of any plots, in any order, are those of their cells", {
  # replicates of a cell share its mean draws: plots given out of order,
  # several from one cell, across environments with their own variances
  obs <- c(30, 3, 4, 17, 3, 36, 1, 18)
  for (variance in c("common", "environment")) {
    fit <- quick_fit(K = 2, variance = variance, data = loo_data, chains = 2,
                     iter = 30, warmup = 10)
    expected <- loglik_matrix(fit, loo_data)[, obs]
    expect_equal(quenvale:::loglik_block(fit, obs), unname(expected),
                 tolerance = 1e-12, info = variance)
  }
})

test_that("loo() is found through loo's generic and warns once of high Pareto k", {
  fit <- quick_fit(K = 2, data = loo_data, iter = 40, warmup = 20)
  # 40 draws of 37 plots: some plots are sure to be influential
  expect_warning(res <- loo::loo(fit), "plots have a Pareto k above 0.7")
  expect_s3_class(res, "psis_loo")
  expect_output(print(res), "elpd_loo")
  expect_error(loo(fit, max_cells = 0), "`max_cells` must be a single positive number")
  one <- quick_fit(K = 0, data = loo_data, chains = 1, iter = 2, warmup = 1)
  expect_error(loo(one), "at least two kept draws")
})

test_that("loo_compare() ranks fits by loo() and by waic()", {
  d <- simulate_trial(I = 6, J = 5, r = 2, lambda = c(4, 2), sd = 0.3, seed = 32)
  fits <- lapply(0:2, function(K) quick_fit(K = K, data = d, iter = 120, warmup = 60))
  l <- suppressWarnings(lapply(fits, loo))
  w <- suppressWarnings(lapply(fits, waic))
  names(l) <- names(w) <- paste0("K", 0:2)
  for (crit in list(l, w)) {
    cmp <- loo_compare(crit)
    expect_s3_class(cmp, "compare.loo")
    # two strong interaction terms in the data: the additive model is worst
    expect_identical(rownames(cmp)[3], "K0")
  }
  # the waic print points to a method that exists
  expect_output(print(w$K2), "waic")
  expect_s3_class(suppressWarnings(loo::loo(fits[[3]])), "loo")
})

test_that("relative efficiencies equal loo::relative_eff() for all plots at once", {
  withr::local_seed(9)
  ar <- function(n, phi) as.vector(stats::filter(rnorm(n), phi, "recursive"))
  # chains x iterations per chain: 7 and 301 are padded by loo's FFT, which
  # scales its autocovariances; the slowly mixing chains need the FFT here
  cases <- data.frame(chains = c(3, 1, 4, 2), n = c(7, 50, 301, 1500),
                      phi = c(0, 0.3, 0.5, 0.99))
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    x <- exp(replicate(6, unlist(lapply(seq_len(a$chains),
                                        function(i) ar(a$n, a$phi)))) / 3)
    # a plot whose likelihood is the same in every draw
    x[, 4] <- 0.25
    chain_id <- rep(seq_len(a$chains), each = a$n)
    expect_equal(quenvale:::relative_efficiency(x, chain_id),
                 loo::relative_eff(x, chain_id = chain_id), tolerance = 1e-8,
                 info = paste(names(a), a, collapse = " "))
  }
})

test_that("the Pareto smoothing of all plots at once equals loo::loo() column by column", {
  withr::local_seed(15)
  # each case: a draws x plots log-likelihood matrix, relative efficiencies,
  # and what its Pareto k must show for the case to test what it names
  normal <- function(S, N, sd = 1) matrix(rnorm(S * N, -1, sd), S, N)
  heavy <- normal(500, 6)
  heavy[, 1:3] <- -abs(matrix(rt(1500, df = 1.5), 500, 3)) * 3
  light <- matrix(runif(400 * 5, -1, 0), 400, 5)
  constant <- normal(300, 4)
  constant[, 2] <- -1.5
  ties <- round(normal(300, 5), 1)
  outliers <- normal(300, 3)
  outliers[1:10, 1] <- -3000
  cases <- list(
    list(name = "heavy tails", ll = heavy, r_eff = rep(1, 6),
         check = function(k) any(k > 0.7 & is.finite(k))),
    list(name = "bounded ratios, k < 0", ll = light, r_eff = rep(1, 5),
         check = function(k) all(k < 0)),
    list(name = "S = 20, tail of 4: not smoothed", ll = normal(20, 4),
         r_eff = rep(1, 4), check = function(k) all(k == Inf)),
    list(name = "S = 21, tail of 5", ll = normal(21, 4), r_eff = rep(1, 4),
         check = function(k) all(is.finite(k))),
    list(name = "a constant column", ll = constant, r_eff = rep(0.9, 4),
         check = function(k) k[2] == Inf && all(is.finite(k[-2]))),
    list(name = "r_eff < 1 lengthens the tails unequally",
         ll = normal(1000, 8, sd = 2),
         r_eff = c(0.05, 0.1, 0.3, 0.5, 0.7, 1, 1.4, 0.2),
         check = function(k) all(is.finite(k))),
    list(name = "ties across the cut-off", ll = ties, r_eff = rep(0.6, 5),
         check = function(k) all(is.finite(k))),
    # exp(ll) underflows for every draw: the lpd comes from the logs
    list(name = "plots far from every draw", ll = normal(300, 4) - 2000,
         r_eff = rep(0.8, 4), check = function(k) all(is.finite(k))),
    # a few draws 3000 log units below the rest carry the largest ratios
    list(name = "draws far below the rest", ll = outliers,
         r_eff = rep(1, 3), check = function(k) k[1] > 0.7)
  )
  for (cs in cases) {
    expected <- suppressWarnings(loo::loo(cs$ll, r_eff = cs$r_eff))
    got <- quenvale:::psis_loo_columns(cs$ll, cs$r_eff)
    expect_true(cs$check(got$pareto_k), info = cs$name)
    expect_equal(got$pointwise, expected$pointwise, tolerance = 1e-9,
                 info = cs$name)
    expect_equal(got$pareto_k, expected$diagnostics$pareto_k,
                 tolerance = 1e-9, info = cs$name)
    expect_equal(got$n_eff, expected$diagnostics$n_eff, tolerance = 1e-9,
                 info = cs$name)
  }
})

test_that("the smoothed log weights are those of loo::psis()", {
  withr::local_seed(16)
  ll <- matrix(rnorm(600 * 4, sd = c(0.5, 1, 2, 4)), 600, 4, byrow = TRUE)
  # ties in the tail: the smoothed values go to tied draws in draw order
  ll[, 2] <- round(ll[, 2], 1)
  r_eff <- c(1, 0.4, 0.8, 0.3)
  S <- nrow(ll)
  lw <- rep(apply(ll, 2, min), each = S) - ll
  smoothed <- quenvale:::pareto_smooth_columns(
    lw, quenvale:::psis_tail_length(S, r_eff))
  lw[smoothed$at] <- smoothed$log_weights
  expected <- suppressWarnings(loo::psis(-ll, r_eff = r_eff))
  expect_equal(smoothed$at, unique(smoothed$at))
  expect_equal(lw - rep(matrixStats::colLogSumExps(lw), each = S),
               unname(weights(expected)), tolerance = 1e-9)
  expect_equal(lengths(split(smoothed$at, (smoothed$at - 1) %/% S)),
               attr(expected, "tail_len"), ignore_attr = TRUE)
})
