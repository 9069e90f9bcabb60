# Running until converged by default, stopped by the draws alone: no clock
# is read unless a time budget is asked for, and a budget decides only where
# a run stops, never which draws it makes.

budget_trial <- simulate_trial(I = 6, J = 5, seed = 2)

default_fit <- function(...) {
  suppressMessages(qnv_fit(budget_trial, "y", "gen", "env", K = 1,
                           chains = 2, iter = 200, warmup = 100, seed = 5,
                           progress = FALSE, ...))
}

test_that("the same seed gives the same draws and verdict whatever the clock", {
  here <- default_fit()
  expect_true(here$until_converged$converged)
  expect_gt(here$iter, 200L)
  # without a budget the clock is never read: one that stops when read
  unreadable <- withr::with_options(
    list(quenvale.clock = function() stop("the clock was read")),
    default_fit())
  expect_identical(unreadable$draws, here$draws)
  expect_identical(unreadable$diagnostics, here$diagnostics)
  expect_identical(unreadable$until_converged, here$until_converged)
  # a machine seven times slower under a budget it never reaches: its clock
  # runs seven times as fast
  slower <- withr::with_options(
    list(quenvale.clock = function() 7 * proc.time()[["elapsed"]]),
    default_fit(max_time = 1e6))
  expect_identical(slower$draws, here$draws)
  expect_identical(slower$until_converged$steps, here$until_converged$steps)
  expect_match(capture.output(print(here)), "^Converged", all = FALSE)
})

test_that("an opt-in budget stops every chain at the same draw and the print says so", {
  # a clock that moves on a second each time it is read
  ticks <- local({
    t <- 0
    function() {
      t <<- t + 1
      t
    }
  })
  stopped <- withr::with_options(list(quenvale.clock = ticks),
                                 default_fit(max_time = 8))
  uc <- stopped$until_converged
  expect_false(uc$converged)
  expect_identical(uc$stopped_by, "time")
  expect_gt(stopped$iter, 200L)
  kept <- vapply(stopped$draws, function(d) nrow(d$scalar), 0L)
  expect_identical(kept[[1]], kept[[2]])
  expect_identical(kept[[1]], stopped$iter - 100L)
  # exactly the draws of a fixed run of that length
  fixed <- quick_fit(K = 1, data = budget_trial, iter = stopped$iter,
                     warmup = 100, seed = 5)
  expect_identical(stopped$draws, fixed$draws)
  expect_gt(uc$remaining, 0)
  out <- gsub("\\s+", " ", paste(capture.output(print(stopped)), collapse = " "))
  expect_match(out, sprintf(paste0(
    "The time budget \\(max_time = 8 seconds\\) stopped the run at %d ",
    "iterations per chain; about %d more iterations per chain are needed ",
    "\\(continue it with qnv_continue\\(fit, iter = %d\\)\\)"),
    stopped$iter, as.integer(uc$remaining), as.integer(uc$remaining)))
})

test_that("a cap or budget that is not a positive number is refused", {
  for (bad in list(0, -5, NA_real_, "60", c(10, 20))) {
    expect_error(default_fit(max_time = bad),
                 "`max_time` must be a positive number of seconds, or NULL",
                 label = format(bad))
  }
  for (bad in list(0, -5, NA_real_, "4000", c(400, 800), 150)) {
    expect_error(default_fit(max_iter = bad),
                 "`max_iter` must be a single whole number of at least 200",
                 label = format(bad))
  }
  # no budget, spelt either way, is the default run
  expect_identical(default_fit(max_time = Inf)$draws, default_fit()$draws)
})

test_that("until_converged = FALSE runs the iterations asked for and no more", {
  fixed <- default_fit(until_converged = FALSE)
  expect_identical(fixed$iter, 200L)
  expect_null(fixed$until_converged)
  expect_false(is.null(fixed$diagnostics))
  expect_identical(nrow(fixed$draws[[1]]$scalar), 100L)
})
