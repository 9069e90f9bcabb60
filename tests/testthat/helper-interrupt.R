# Interrupting a long fit in a child R process, as Ctrl-C would.

# Runs in the child: times a short fit to know how long the long one would
# take, says so on stdout, runs the long fit until it is interrupted, then
# runs a short fit again to show that the session (and its workers) are
# usable. Returns the times and how the long fit ended.
interrupt_child <- function(plan, target) {
  library(quenvale)
  if (plan == "multisession") future::plan(future::multisession, workers = 2)
  set.seed(1)
  I <- 40
  J <- 12
  d <- expand.grid(rep = 1:3, gen = sprintf("g%02d", 1:I),
                   env = sprintf("e%02d", 1:J))
  d$y <- 10 + rnorm(I)[as.integer(d$gen)] + rnorm(J)[as.integer(d$env)] +
    rnorm(nrow(d))
  fit <- function(iter, chains = 2) {
    qnv_fit(d, "y", "gen", "env", K = 2, chains = chains, iter = iter,
            seed = 3, progress = FALSE, until_converged = FALSE)
  }
  timing <- system.time(fit(200, chains = 1))[["elapsed"]]
  chains <- 2
  workers <- if (plan == "multisession") 2 else 1
  # long enough to run for about `target` seconds
  iter <- max(2000, ceiling(target / (timing / 200) * workers / chains))
  expected <- timing / 200 * iter * chains / workers
  cat("READY", expected, "\n")
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    fit(iter, chains)
    "finished"
  }, interrupt = function(e) "interrupted")
  caught_at <- as.numeric(Sys.time())
  ran <- proc.time()[["elapsed"]] - started
  after <- system.time(small <- fit(100))[["elapsed"]]
  list(outcome = outcome, expected = expected, ran = ran,
       caught_at = caught_at, after = after, after_ok = inherits(small, "qnv_fit"),
       timing = timing)
}

# Starts the child, waits for it to be running the long fit, sends SIGINT
# after `delay` seconds, and returns the child's report with the latency
# from the signal to the interrupt being caught.
interrupt_fit <- function(plan, target = 60, delay = 2) {
  p <- callr::r_bg(interrupt_child, args = list(plan = plan, target = target),
                   stdout = "|", stderr = "|", package = FALSE)
  on.exit(if (p$is_alive()) p$kill(), add = TRUE)
  ready <- FALSE
  deadline <- Sys.time() + 120
  while (!ready && p$is_alive() && Sys.time() < deadline) {
    p$poll_io(500)
    ready <- any(grepl("^READY", p$read_output_lines()))
  }
  if (!ready) stop("the child did not start its fit: ", p$read_all_error())
  Sys.sleep(delay)
  sent_at <- as.numeric(Sys.time())
  p$interrupt()
  p$wait(timeout = 300 * 1000)
  res <- p$get_result()
  res$latency <- res$caught_at - sent_at
  res
}
