test_that("WAIC equals loo's WAIC of the log-likelihoods recomputed from the draws", {
  d <- simulate_trial(I = 5, J = 4, r = 2, seed = 31)[-c(3, 12, 13), ]
  d$y[7] <- NA # dropped by the fit, so dropped here too
  cases <- list(list(K = 2, model = "ammi", variance = "common"),
                list(K = 1, model = "gge", variance = "environment"),
                list(K = 0, model = "ammi", variance = "environment"))
  for (a in cases) {
    fit <- quick_fit(K = a$K, model = a$model, variance = a$variance,
                     data = d, chains = 2, iter = 50, warmup = 20, thin = 2,
                     chunk_size = 4)
    ll <- loglik_matrix(fit, d[!is.na(d$y), ])
    expected <- suppressWarnings(loo::waic(ll))
    got <- waic(fit)
    info <- paste(unlist(a), collapse = " ")
    expect_s3_class(got, c("waic", "loo"))
    expect_equal(got$pointwise, expected$pointwise, tolerance = 1e-9, info = info)
    expect_equal(got$estimates, expected$estimates, tolerance = 1e-9, info = info)
    expect_equal(attr(got, "dims"), dim(ll), info = info)
  }
})

test_that("loo_compare() ranks fits with different K", {
  d <- simulate_trial(I = 6, J = 5, r = 2, lambda = c(4, 2), sd = 0.3,
                      seed = 32)
  fits <- lapply(0:2, function(K) quick_fit(K = K, data = d, iter = 120,
                                            warmup = 60))
  w <- lapply(fits, waic)
  names(w) <- paste0("K", 0:2)
  cmp <- loo_compare(w)
  expect_s3_class(cmp, "compare.loo")
  # the data have two strong interaction terms: the additive model is worst
  expect_identical(rownames(cmp)[3], "K0")
  expect_equal(unname(cmp[, "elpd_diff"]),
               unname(sapply(w[rownames(cmp)], function(x) x$estimates["elpd_waic", "Estimate"]) -
                        w[[rownames(cmp)[1]]]$estimates["elpd_waic", "Estimate"]))
})

test_that("WAIC needs the pointwise summaries", {
  fit <- quick_fit(K = 1, loglik = FALSE, iter = 10, warmup = 5)
  expect_null(fit$pointwise)
  expect_error(waic(fit), "refit with `loglik = TRUE`")
})
