# The waits of run_in_workers() on workers that this call does not hold.
# Workers are separate R processes: they find the installed package through
# R_LIBS.

test_that("workers held by futures nobody waits for are started afresh after the wait limit", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  reference <- quick_fit(K = 1, iter = 100)

  future::plan(future::multisession, workers = 2)
  # both workers busy for a minute, as after a call cut short that left its
  # futures behind
  abandoned <- lapply(1:2, function(i) future::future(Sys.sleep(60)))
  started <- proc.time()[["elapsed"]]
  expect_warning(fit <- quick_fit(K = 1, iter = 100),
                 "stayed busy for 10 s with work that no call waits for")
  waited <- proc.time()[["elapsed"]] - started
  # the limit and the start of fresh workers, not the minute of the others
  expect_lt(waited, 45)
  expect_gt(waited, 10)
  expect_identical(fit$draws, reference$draws)
  # the fresh workers are the plan's: the next fit does not wait
  started <- proc.time()[["elapsed"]]
  expect_no_warning(again <- quick_fit(K = 1, iter = 100))
  expect_lt(proc.time()[["elapsed"]] - started, 20)
  expect_identical(again$draws, reference$draws)
})

test_that("a piece's own error is recorded as its value, and the others run on", {
  # under the sequential plan, where no worker can die
  expect_no_warning(out <- run_in_workers(
    3, function(i) if (i == 2) stop("piece two broke") else i, list(),
    failures = "record"))
  expect_identical(out[c(1, 3)], list(1L, 3L))
  expect_s3_class(out[[2]], "qnv_worker_failure")
  expect_match(conditionMessage(out[[2]]), "piece two broke")
  expect_false(out[[2]]$future_failed)
})
