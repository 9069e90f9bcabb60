# Interrupting long calls in a child R process, as Ctrl-C would.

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

# Processor seconds used so far by each process of process group `pgid`
# other than `exclude`, named by process id, read from /proc (Linux).
group_cpu <- function(pgid, exclude) {
  total <- numeric()
  for (pid in setdiff(as.integer(dir("/proc", pattern = "^[0-9]+$")),
                      exclude)) {
    # a process may end between the listing and the reading
    line <- tryCatch(
      suppressWarnings(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE)),
      error = function(e) character())
    if (length(line) != 1L) next
    # the fields after the command name, which is in parentheses
    f <- strsplit(sub("^.*\\) ", "", line), " ")[[1L]]
    if (as.integer(f[3L]) != pgid) next
    total[[as.character(pid)]] <- (as.numeric(f[12L]) +
                                     as.numeric(f[13L])) / 100
  }
  total
}

# Processor seconds that the processes of `now` used since `before`, both
# from group_cpu(): a process that has ended since counts for nothing, one
# that has started for all it has used.
cpu_used <- function(before, now) {
  was <- before[names(now)]
  sum(now - ifelse(is.na(was), 0, was))
}

# Every parallel path, interrupted in one child session under a multisession
# plan with two workers. The child runs the calls named in `calls` one after
# another; before each it prints "READY <call>" and after it "RETURNED
# <call>". After each interrupted call it measures how much processor time
# its workers (the other processes of its process group) use in a second, and times a short fit (`after`), to compare with the same fit on
# workers started for it (`cold`). Every long call would run its workers
# for minutes.
parallel_interrupt_child <- function(calls, group_cpu, cpu_used) {
  library(quenvale)
  set.seed(1)
  # a table large enough that a million iterations take minutes
  I <- 100
  J <- 30
  d <- expand.grid(rep = 1:2, gen = sprintf("g%03d", 1:I),
                   env = sprintf("e%02d", 1:J))
  d$y <- 10 + rnorm(I)[as.integer(d$gen)] + rnorm(J)[as.integer(d$env)] +
    rnorm(nrow(d))
  fit <- function(iter, warmup = floor(iter / 2), thin = 1,
                  until_converged = FALSE, ...) {
    qnv_fit(d, "y", "gen", "env", K = 2, chains = 2, iter = iter,
            warmup = warmup, thin = thin, seed = 3, progress = FALSE,
            until_converged = until_converged, ...)
  }
  # what a short fit takes on fresh workers: starting them is part of it
  cold <- system.time({
    future::plan(future::multisession, workers = 2)
    fit(200)
  })[["elapsed"]]
  # a million iterations per chain
  long <- 1e6
  short <- fit(2000, thin = 100)
  # the folds refit with the settings of the fit: one that claims a long
  # run makes long refits without running it first
  claims_long <- short
  claims_long$iter <- as.integer(long)
  claims_long$warmup <- as.integer(long / 2)
  # thinned so that its stored draws are as many as such a run keeps: every
  # verb checks that the draws agree with the settings
  claims_long$thin <- as.integer(long / 2 / nrow(short$draws[[1]]$scalar))
  runs <- list(
    fit = function() fit(long, thin = 1000),
    continue = function() qnv_continue(short, iter = long),
    until_converged = function() {
      # thinned hard, so that convergence takes far more iterations than a
      # few seconds allow; the steps double the run each time
      fit(2000, thin = 500, until_converged = TRUE, max_iter = long,
          max_time = 3600)
    },
    kfold = function() kfold(claims_long, folds = 2),
    select_k = function() {
      qnv_select_k(d, "y", "gen", "env", K = 0:1, chains = 2, iter = long,
                   thin = 1000, folds = 2, seed = 1)
    },
    # two trials, each fit in a worker of its own, its chains one after
    # another there
    fit_many = function() {
      season <- rbind(transform(d, site = "north"),
                      transform(d, site = "south"))
      qnv_fit_many(season, "y", "gen", "env", by = "site", K = 2, chains = 2,
                   iter = long, thin = 1000, until_converged = FALSE,
                   seed = 1)
    },
    # workers that neither poll the stop file nor let an interrupt in
    deaf_workers = function() {
      quenvale:::run_in_workers(2, function(i) {
        suspendInterrupts(repeat sum(stats::runif(1e4)))
      }, list())
    }
  )
  me <- Sys.getpid()
  out <- list()
  for (call in calls) {
    cat("READY", call, "\n")
    warned <- character()
    outcome <- withCallingHandlers(tryCatch({
      runs[[call]]()
      "finished"
    }, interrupt = function(e) "interrupted",
    error = function(e) paste("error:", conditionMessage(e))),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    caught_at <- as.numeric(Sys.time())
    cat("RETURNED", call, outcome, "\n")
    cpu_before <- group_cpu(me, me)
    Sys.sleep(1)
    busy <- cpu_used(cpu_before, group_cpu(me, me))
    after <- system.time(next_fit <- fit(200))[["elapsed"]]
    out[[length(out) + 1L]] <- list(
      call = call, outcome = outcome, warned = warned,
      caught_at = caught_at, busy = busy, cold = cold,
      after = after, after_ok = inherits(next_fit, "qnv_fit"))
  }
  out
}

# The process group of a process, from /proc.
process_group <- function(pid) {
  line <- readLines(sprintf("/proc/%d/stat", pid), warn = FALSE)
  as.integer(strsplit(sub("^.*\\) ", "", line), " ")[[1L]][3L])
}

# Runs parallel_interrupt_child() for the calls of `cases` and interrupts
# each once its workers are at work: when they have used `cases$cpu`
# processor seconds since the call started. SIGINT goes to the child alone
# when `cases$signal` is "session", to its whole process group (the child
# and its workers, as Ctrl-C in a terminal does) when it is "group". Returns
# one row per case with the child's measurements and `latency`, the seconds
# from the signal to the call having returned. A case that has not returned
# within `case_timeout` seconds ends the run with an error.
interrupt_parallel_calls <- function(cases, case_timeout = 30) {
  cpu <- group_cpu
  used <- cpu_used
  environment(cpu) <- environment(used) <- globalenv()
  p <- callr::r_bg(parallel_interrupt_child,
                   args = list(calls = cases$call, group_cpu = cpu,
                               cpu_used = used),
                   stdout = "|", stderr = "|", package = FALSE)
  on.exit(if (p$is_alive()) p$kill_tree(), add = TRUE)
  pid <- p$get_pid()
  seen <- character()
  wait_for <- function(ready, timeout) {
    deadline <- Sys.time() + timeout
    while (p$is_alive() && Sys.time() < deadline) {
      p$poll_io(100)
      lines <- p$read_output_lines()
      seen <<- c(seen, lines)
      if (ready(lines)) return(TRUE)
    }
    FALSE
  }
  fail <- function(what, timeout) {
    stop(sprintf("the child did not %s within %d s; it printed:\n%s\n%s",
                 what, timeout, paste(seen, collapse = "\n"),
                 paste(p$read_error_lines(), collapse = "\n")),
         call. = FALSE)
  }
  sent_at <- numeric(nrow(cases))
  for (i in seq_len(nrow(cases))) {
    call <- cases$call[i]
    waited <- if (i == 1L) 120 else case_timeout
    if (!wait_for(function(l) any(grepl(paste0("^READY ", call), l)),
                  waited)) {
      fail(if (i == 1L) "start" else
        paste("return from the interrupted", cases$call[i - 1L]), waited)
    }
    # a callr child leads a session of its own, with its workers in it
    stopifnot(process_group(pid) == pid)
    cpu0 <- group_cpu(pid, pid)
    busy <- function(l) {
      if (any(grepl("^RETURNED", l))) {
        fail(paste("keep", call, "running until it was interrupted"), 0)
      }
      cpu_used(cpu0, group_cpu(pid, pid)) >= cases$cpu[i]
    }
    if (!wait_for(busy, case_timeout)) {
      fail(paste("set its workers to", call), case_timeout)
    }
    sent_at[i] <- as.numeric(Sys.time())
    if (cases$signal[i] == "group") {
      # tools::pskill() skips the negative process ids that name a group
      sent <- system2("kill", c("-s", "INT", "--", paste0("-", pid))) == 0L
    } else {
      sent <- tools::pskill(pid, tools::SIGINT)
    }
    stopifnot(sent)
  }
  p$wait(timeout = case_timeout * 1000)
  if (p$is_alive()) {
    fail(paste("return from the interrupted", cases$call[nrow(cases)]),
         case_timeout)
  }
  res <- p$get_result()
  cbind(cases,
        outcome = vapply(res, `[[`, "", "outcome"),
        latency = vapply(res, `[[`, 0, "caught_at") - sent_at,
        busy = vapply(res, `[[`, 0, "busy"),
        after = vapply(res, `[[`, 0, "after"),
        cold = vapply(res, `[[`, 0, "cold"),
        after_ok = vapply(res, `[[`, NA, "after_ok"),
        warned = vapply(res, function(r) paste(unique(r$warned),
                                                 collapse = " | "), ""),
        stringsAsFactors = FALSE)
}
