continue_data <- simulate_trial(I = 5, J = 4, r = 2, seed = 8)[-c(3, 4), ]

test_that("a continued fit has exactly the draws of one longer run", {
  cases <- data.frame(K = c(2, 1, 0), model = c("ammi", "gge", "ammi"),
                      variance = c("common", "environment", "common"),
                      iter = c(60, 45, 31), more = c(40, 26, 1),
                      warmup = c(10, 0, 30), new_warmup = c(10, 9, 30),
                      thin = c(3, 3, 1), chunk_size = c(7, 5, 4),
                      stringsAsFactors = FALSE)
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    info <- paste(names(a), a, collapse = " ")
    fit_of <- function(iter, warmup) {
      quick_fit(K = a$K, model = a$model, variance = a$variance,
                data = continue_data, iter = iter, warmup = warmup,
                thin = a$thin, chunk_size = a$chunk_size, seed = 3)
    }
    long <- fit_of(a$iter + a$more, a$new_warmup)
    cont <- qnv_continue(fit_of(a$iter, a$warmup), iter = a$more,
                         warmup = a$new_warmup)
    expect_identical(cont$draws, long$draws, info = info)
    expect_identical(cont$last, long$last, info = info)
    expect_identical(cont$rng, long$rng, info = info)
    expect_equal(cont$pointwise, long$pointwise, tolerance = 1e-10, info = info)
    expect_equal(cont$diagnostics, long$diagnostics, info = info)
    expect_identical(c(cont$iter, cont$warmup), c(long$iter, long$warmup))
    # and it can be continued again
    again <- qnv_continue(cont, iter = 5)
    expect_identical(again$draws, fit_of(a$iter + a$more + 5, a$new_warmup)$draws,
                     info = info)
  }
})

test_that("a continuation runs its chains under a parallel plan as in sequence", {
  skip_if_not_installed("future")
  short <- quick_fit(K = 1, data = continue_data, iter = 30, warmup = 10)
  seq_fit <- qnv_continue(short, iter = 20)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(qnv_continue(short, iter = 20)$draws, seq_fit$draws)
})

test_that("qnv_continue() checks its arguments", {
  fit <- quick_fit(K = 1, data = continue_data, iter = 30, warmup = 10, thin = 2)
  expect_error(qnv_continue(list(), 10), "`fit` must be a qnv_fit")
  expect_error(qnv_continue(fit, 0), "`iter` must be a single whole number of at least 1")
  expect_error(qnv_continue(fit, 10, warmup = 5), "at least the fit's warm-up \\(10\\)")
  expect_error(qnv_continue(fit, 10, warmup = 13), "multiple of its thinning \\(2\\)")
  expect_error(qnv_continue(fit, 10, warmup = 40), "smaller than the 40 iterations")
  old <- fit
  old$rng <- NULL
  expect_error(qnv_continue(old, 10), "does not record where its chains stopped")
})

test_that("until_converged runs on until every quantity converges, or says what is short", {
  d <- simulate_trial(I = 6, J = 5, seed = 2)
  fit <- quick_fit(K = 1, data = d, iter = 200, warmup = 100,
                   until_converged = TRUE, max_iter = 5000)
  steps <- fit$until_converged$steps
  expect_true(fit$until_converged$converged)
  expect_gt(nrow(steps), 1)
  expect_identical(steps$iter[nrow(steps)], fit$iter)
  d_last <- fit$diagnostics
  expect_lt(max(d_last$rhat, na.rm = TRUE), 1.01)
  expect_gte(min(d_last$ess_bulk, d_last$ess_tail, na.rm = TRUE), 400)
  # the same draws as one run of that length and thinning
  one <- quick_fit(K = 1, data = d, iter = fit$iter, warmup = 100,
                   thin = fit$thin)
  expect_identical(fit$draws, one$draws)
  expect_match(capture.output(print(fit)), "^Converged", all = FALSE)

  expect_message(capped <- qnv_fit(d, "y", "gen", "env", K = 1, chains = 2,
                                   iter = 100, warmup = 50, seed = 1,
                                   until_converged = TRUE, max_iter = 150),
                 "Stopped before convergence, at 150 iterations per chain")
  expect_false(capped$until_converged$converged)
  expect_identical(capped$iter, 150L)
  # out of time before the first step: the fit as it is, and the message
  expect_message(timed <- qnv_fit(d, "y", "gen", "env", K = 1, chains = 2,
                                  iter = 100, seed = 1, until_converged = TRUE,
                                  max_time = 1e-3),
                 "Stopped before convergence, at 100 iterations")
  expect_identical(timed$iter, 100L)
  expect_identical(timed$until_converged$steps$check, c("screen", "full"))
  expect_error(quick_fit(K = 1, data = d, iter = 100, until_converged = TRUE,
                         max_iter = 50), "`max_iter` must be a single whole number of at least 100")
  expect_error(quick_fit(K = 1, data = d, until_converged = TRUE, max_time = 0),
               "`max_time` must be a positive number")
})
