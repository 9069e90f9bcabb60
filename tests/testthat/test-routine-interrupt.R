# The compiled routine looks for an interrupt every few iterations, so that
# Ctrl-C stops even a direct call with a long keep mask, and the unwinding
# leaves R's random stream written back and the session usable.

# Runs in the child: times a short direct call, says how long the long one
# would take, runs it until interrupted, then makes a short call again.
routine_interrupt_child <- function(helpers) {
  for (f in helpers) sys.source(f, envir = environment())
  library(quenvale)
  args <- sampler_args(I = 40, J = 12, r = 2, K = 2, seed = 5)
  args$obs_loglik <- FALSE
  short <- args
  short$n_iter <- 200L
  short$keep_mask <- rep(1L, 200L)
  set.seed(1)
  timing <- system.time(run_gibbs(short))[["elapsed"]]
  long <- args
  long$n_iter <- 5e6
  long$keep_mask <- integer(5e6)
  expected <- timing / 200 * long$n_iter
  cat("READY", expected, "\n")
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    run_gibbs(long)
    "finished"
  }, interrupt = function(e) "interrupted")
  caught_at <- as.numeric(Sys.time())
  ran <- proc.time()[["elapsed"]] - started
  # the stream the interrupted call wrote back is a valid state to go on from
  after <- tryCatch(is.list(run_gibbs(short)), error = conditionMessage)
  list(outcome = outcome, expected = expected, ran = ran,
       caught_at = caught_at, after = after)
}

test_that("an interrupt stops a direct call of the routine within a second", {
  skip_on_cran()
  skip_if_not_installed("callr")
  helpers <- normalizePath(test_path("helper-sampler-args.R"))
  p <- callr::r_bg(routine_interrupt_child, args = list(helpers = helpers),
                   stdout = "|", stderr = "|", package = FALSE)
  on.exit(if (p$is_alive()) p$kill(), add = TRUE)
  ready <- FALSE
  deadline <- Sys.time() + 120
  while (!ready && p$is_alive() && Sys.time() < deadline) {
    p$poll_io(500)
    ready <- any(grepl("^READY", p$read_output_lines()))
  }
  expect_true(ready, info = p$read_all_error())
  Sys.sleep(2)
  sent_at <- as.numeric(Sys.time())
  p$interrupt()
  p$wait(timeout = 60 * 1000)
  expect_false(p$is_alive())
  res <- p$get_result()
  info <- sprintf("ran %.1f s of an expected %.1f s; caught %.2f s after the signal",
                  res$ran, res$expected, res$caught_at - sent_at)
  expect_identical(res$outcome, "interrupted", info = info)
  expect_gt(res$expected, 60)
  expect_lt(res$caught_at - sent_at, 1.5, label = info)
  expect_true(isTRUE(res$after), info = paste(info, res$after))
})
