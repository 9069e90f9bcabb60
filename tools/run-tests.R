# Runs tests/testthat against the installed package and prints a one-line tally.
lib <- Sys.getenv("QUENVALE_LIB")
# The whole suite, snapshots included, runs here; nothing is skipped as on CRAN.
Sys.setenv(NOT_CRAN = "true")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))

results <- testthat::test_dir(
  "tests/testthat",
  package = "quenvale",
  load_package = "installed",
  reporter = testthat::SummaryReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
tally <- as.data.frame(results)
broken <- tally$failed > 0 | tally$error
skipped <- tally$skipped & !broken
passed <- !broken & !skipped
if (any(skipped)) cat(sum(skipped), "skipped\n")
cat(sprintf("%d passed, %d failed\n", sum(passed), sum(broken)))
quit(status = if (any(broken)) 1 else 0)
