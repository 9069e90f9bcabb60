# Work that runs in parallel as futures, and the one way it is stopped.
#
# Every parallel path (the chains of a fit, a continuation, the folds of a
# cross-validation) runs its pieces through run_in_workers(). The pieces
# poll a stop file between sampler calls. When the run ends early (an
# interrupt, or an error), the file is created and the workers get a short
# time to notice it and answer; a worker that does not answer (it was
# interrupted itself, as Ctrl-C in a terminal interrupts the whole process
# group, or it is stuck) is given up on: its process is stopped and the
# plan's workers are started afresh, so that the next fit never waits for
# work that nobody wants. No wait on a worker is left without a time limit.

# The stop files of the runs this R session works for. A fold of a
# cross-validation runs the chains of its refit in the worker itself: they
# stop when the fold is told to.
worker_state <- new.env(parent = emptyenv())
worker_state$stop_files <- character()

# Whether the work in hand has been asked to stop: `stop_file`, or the stop
# file of a run this session works for, exists.
stop_requested <- function(stop_file = NULL) {
  files <- c(stop_file, worker_state$stop_files)
  length(files) > 0L && any(file.exists(files))
}

# Runs worker(i, <args>) for i = 1, ..., n as futures, so that they run in
# parallel under the user's future::plan() and one after another by
# default, and returns their values in order. `worker` is the name of a
# function of this package (the worker looks it up in its own copy of the
# package: exported as a global, the function would load the package while
# the worker unpacks it, which after an interrupt leaves a fresh worker's
# connection out of step) or a function. `args` is the list of its further
# arguments. `seeds`: a list of one .Random.seed per piece, TRUE for streams
# drawn by future, or FALSE. `timeout`: seconds that stopped workers get to
# answer before they are given up on.
run_in_workers <- function(n, worker, args, seeds = FALSE, timeout = 1) {
  stop_file <- tempfile("quenvale-stop-")
  futures <- vector("list", n)
  # "created", "launching" (sent, or partly sent, to a worker) or "running"
  state <- rep("created", n)
  finished <- FALSE
  on.exit(if (!finished) stop_workers(futures, state, stop_file, timeout),
          add = TRUE)
  for (i in seq_len(n)) {
    futures[[i]] <- future::future(
      quote(utils::getFromNamespace("worker_entry", "quenvale")(
        worker, i, args, stop_file, caller)),
      substitute = FALSE,
      globals = list(worker = worker, i = i, args = args,
                     stop_file = stop_file, caller = Sys.getpid()),
      packages = "quenvale",
      seed = if (is.list(seeds)) seeds[[i]] else seeds,
      lazy = TRUE
    )
    if (inherits(futures[[i]], "UniprocessFuture")) {
      # evaluated here and now, and interruptible as any R code is
      state[i] <- "running"
      future::run(futures[[i]])
      next
    }
    wait_for_free_worker(futures[state == "running"])
    state[i] <- "launching"
    future::run(futures[[i]])
    state[i] <- "running"
  }
  wait_for_workers(futures)
  out <- future::value(futures)
  finished <- TRUE
  out
}

# The work of one piece in its worker: `worker` run with the stop file of
# its run in force. In a worker process (not that of the caller, whose
# process id is `caller`) an interrupt becomes an error, so that the worker
# still sends the answer that the caller waits for.
worker_entry <- function(worker, i, args, stop_file, caller) {
  if (is.character(worker)) {
    worker <- utils::getFromNamespace(worker, "quenvale")
  }
  old <- worker_state$stop_files
  worker_state$stop_files <- c(old, stop_file)
  on.exit(worker_state$stop_files <- old, add = TRUE)
  if (Sys.getpid() == caller) return(do.call(worker, c(list(i), args)))
  tryCatch(do.call(worker, c(list(i), args)),
           interrupt = function(e) {
             stop("The worker was interrupted.", call. = FALSE)
           })
}

# Whether each future has finished, reading whatever its worker has sent
# (progress, or its result) in one piece: interrupts are held back so that
# no message is left half-read. A worker whose connection has failed counts
# as finished here; value() reports the failure.
poll_futures <- function(futures) {
  suspendInterrupts(vapply(futures, function(f) {
    tryCatch(future::resolved(f), error = function(e) TRUE)
  }, logical(1)))
}

# Waits until the plan has a worker free for one more future, polling the
# futures already running (a finished one frees its worker only once its
# result has been read). Between polls an interrupt acts at once.
wait_for_free_worker <- function(running, interval = 0.05) {
  repeat {
    done <- poll_futures(running)
    free <- tryCatch(future::nbrOfFreeWorkers(),
                     error = function(e) future::nbrOfWorkers() - sum(!done))
    if (free > 0) return(invisible())
    Sys.sleep(interval)
  }
}

# Polls the futures until all are done; between polls an interrupt acts at
# once.
wait_for_workers <- function(futures, interval = 0.05) {
  repeat {
    if (all(poll_futures(futures))) return(invisible())
    Sys.sleep(interval)
  }
}

# Stops the pieces of an abandoned run: creates the stop file, gives the
# running pieces `timeout` seconds to see it and answer, reads their
# answers, and gives up on the workers of those that did not answer and of
# any piece cut off while it was being sent. This runs with interrupts held
# back (a second Ctrl-C must not leave the workers running), and it is
# bounded by `timeout` and the time to stop the processes.
stop_workers <- function(futures, state, stop_file, timeout) {
  on.exit(unlink(stop_file), add = TRUE)
  parallel <- !vapply(futures, function(f) {
    is.null(f) || inherits(f, "UniprocessFuture")
  }, logical(1))
  running <- futures[parallel & state == "running"]
  cut_off <- futures[parallel & state == "launching"]
  if (!length(running) && !length(cut_off)) return(invisible())
  suspendInterrupts({
    file.create(stop_file)
    deadline <- proc.time()[["elapsed"]] + timeout
    done <- logical(length(running))
    repeat {
      done[!done] <- poll_futures(running[!done])
      if (all(done) || proc.time()[["elapsed"]] > deadline) break
      Sys.sleep(0.02)
    }
    for (f in running[done]) {
      tryCatch(suppressWarnings(suppressMessages(future::value(f))),
               error = function(e) NULL)
    }
    unanswered <- c(running[!done], cut_off)
    if (length(unanswered)) give_up_on_workers(unanswered)
  })
  invisible()
}

# Stops the worker processes of futures that did not answer and starts the
# plan's workers afresh: the workers of a future::multisession plan are
# started again by the next future. A worker on another machine cannot be
# stopped from here; its connection is closed. The workers of a cluster the
# user made are not the plan's to restart: the user is told which were
# stopped.
give_up_on_workers <- function(futures) {
  owned <- inherits(future::plan("next"), "multisession")
  stopped <- character()
  cluster <- NULL
  for (f in futures) {
    if (inherits(f, "ClusterFuture") && !is.null(f$node)) {
      cluster <- f$workers
      node <- cluster[[f$node]]
      if (isTRUE(parallelly::isLocalhostNode(node))) {
        try(parallelly::killNode(node), silent = TRUE)
      }
      try(close(node$con), silent = TRUE)
      stopped <- c(stopped, as.character(f$node))
    } else if (inherits(f, "MulticoreFuture") && !is.null(f$job$pid)) {
      try(tools::pskill(f$job$pid), silent = TRUE)
    }
  }
  if (!is.null(cluster) && owned) {
    # the other workers are idle: told to quit, so that they do not linger
    # until their connections are collected
    for (k in setdiff(seq_along(cluster), as.integer(stopped))) {
      try(parallel::stopCluster(cluster[k]), silent = TRUE)
    }
    future::plan(future::plan("list"), substitute = FALSE, .init = FALSE)
  } else if (length(stopped)) {
    warning("Worker", plural(length(stopped)), " ",
            paste(stopped, collapse = ", "), " of the cluster did not stop ",
            "when asked and ", if (length(stopped) == 1L) "was" else "were",
            " shut down; set the plan again before the next fit.",
            call. = FALSE)
  }
  invisible()
}
