test_that("an interrupt stops a long fit at once and leaves the session usable", {
  skip_on_cran()
  skip_if_not_installed("callr")
  # the child times a short fit and runs one that would take about a minute;
  # SIGINT (what Ctrl-C sends) arrives two seconds into it
  for (plan in c("sequential", "multisession")) {
    res <- interrupt_fit(plan, target = 60, delay = 2)
    info <- sprintf("%s: ran %.1f s of an expected %.1f s", plan, res$ran,
                    res$expected)
    expect_identical(res$outcome, "interrupted", info = info)
    expect_gt(res$expected, 20)
    expect_lt(res$ran, res$expected / 4, label = info)
    # under multisession the interrupted chains must have freed the workers
    expect_true(res$after_ok, info = info)
  }
})

# Every parallel path, under a multisession plan with two workers, each
# interrupted once its workers are at work (`cpu`: processor seconds they
# have used; until_converged waits for the steps after the first fit), and
# "deaf_workers": workers that neither poll the stop file nor let an
# interrupt in, which must be given up on. Each long call would run its
# workers for minutes.
parallel_paths <- data.frame(
  call = c("fit", "continue", "until_converged", "kfold", "select_k",
           "fit_many", "deaf_workers"),
  cpu = c(0.3, 0.3, 1.5, 0.3, 0.3, 0.3, 0.3),
  stringsAsFactors = FALSE
)

expect_workers_freed <- function(res) {
  for (i in seq_len(nrow(res))) {
    r <- res[i, ]
    info <- sprintf(paste("%s (SIGINT to the %s): returned after %.2f s,",
                          "workers used %.2f s of processor time in the next",
                          "second, next fit took %.1f s (%.1f s on fresh",
                          "workers)"),
                    r$call, r$signal, r$latency, r$busy, r$after, r$cold)
    expect_identical(r$outcome, "interrupted", info = info)
    expect_identical(r$warned, "", info = info)
    expect_lt(r$latency, 2, label = info)
    # a worker still running its chain would use most of a processor
    expect_lt(r$busy, 0.1, label = info)
    expect_true(r$after_ok, info = info)
    # at most the time of a fit that starts its workers afresh, which
    # happens when a worker had to be given up on
    expect_lt(r$after, 5 + 1.5 * r$cold, label = info)
  }
}

# by a signal to the session alone, and by Ctrl-C in a terminal, which
# interrupts the workers of its process group too
signals <- c(
  session = "an interrupt of the session stops the workers of every parallel path",
  group = "Ctrl-C in a terminal, which interrupts the workers too, frees every parallel path"
)
for (signal in names(signals)) {
  test_that(signals[[signal]], {
    skip_on_cran()
    skip_on_os(c("windows", "mac", "solaris"))
    skip_if_not_installed("callr")
    res <- interrupt_parallel_calls(cbind(parallel_paths, signal = signal))
    expect_workers_freed(res)
  })
}
