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
