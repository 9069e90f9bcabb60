# Work that runs in parallel as futures, and the one way it is stopped.
#
# Every parallel path (the chains of a fit, a continuation, the folds of a
# cross-validation, the fits of a season) runs its pieces through
# run_in_workers(). The pieces poll a stop file between sampler calls. When
# the run ends early (an interrupt, or an error), the file is created and
# the workers get a short time to notice it and answer; a worker that does
# not answer (it was interrupted itself, as Ctrl-C in a terminal interrupts
# the whole process group, or it is stuck) is given up on: its process is
# stopped and the plan's workers are started afresh, so that the next fit
# never waits for work that nobody wants.
#
# No wait on a worker is left without a limit: a wait ends when the work of
# this call ends, when its worker is found dead, or, when no work of this
# call holds a worker and still none is free, after `wait_limit` seconds.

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
# arguments, the same for every piece, or with `each = TRUE` a list of one
# such list per piece. `seeds`: a list of one .Random.seed per piece, TRUE
# for streams drawn by future, or FALSE. `timeout`: seconds that stopped
# workers get to answer before they are given up on. `labels`: a label per
# piece, for the messages of its future.
#
# `failures = "stop"`: an error of any piece ends the run. `"record"`: a
# piece that fails, or whose worker dies or cannot be reached, is returned
# as that error, of class `qnv_worker_failure`, and the other pieces go on;
# after a worker's death the pieces still to run go to the live workers
# and, once those have finished what they hold, to fresh ones (see
# renew_workers()).
run_in_workers <- function(n, worker, args, seeds = FALSE, timeout = 1,
                           failures = "stop", each = FALSE, labels = NULL,
                           wait_limit = 10) {
  record <- identical(failures, "record")
  stop_file <- tempfile("quenvale-stop-")
  futures <- vector("list", n)
  values <- vector("list", n)
  # "created", "launching" (sent, or partly sent, to a worker), "running" or
  # "done" (its value read)
  state <- rep("created", n)
  finished <- FALSE
  on.exit(if (!finished) stop_workers(futures, state, stop_file, timeout),
          add = TRUE)
  # future's own wait for a free worker, inside run(), is bounded too
  old <- options(future.wait.timeout = max(wait_limit, 1))
  on.exit(options(old), add = TRUE)
  free_worker <- free_worker_check(wait_limit)
  # futures whose worker died: nothing is sent until the other pieces have
  # finished and the workers are renewed
  lost <- list()
  # after a death in a plan whose workers cannot be renewed from here, the
  # pieces left run in this session
  here <- FALSE
  queue <- seq_len(n)
  resent <- logical(n)
  piece_args <- function(i) if (each) args[[i]] else args
  repeat {
    running <- which(state == "running")
    if (record && length(running)) {
      done <- running[poll_futures(futures[running])]
      for (i in done) {
        values[i] <- list(read_piece(futures[[i]]))
        state[i] <- "done"
        if (inherits(values[[i]], "qnv_worker_failure") &&
            values[[i]]$future_failed) {
          lost <- c(lost, futures[i])
        }
      }
      running <- setdiff(running, done)
    }
    if (length(lost) && !length(running)) {
      here <- here || !renew_workers(lost)
      lost <- list()
    }
    if (!length(queue) && !(record && length(running))) break
    if (!length(queue) || length(lost)) {
      Sys.sleep(0.05)
      next
    }
    i <- queue[1L]
    if (here) {
      queue <- queue[-1L]
      values[i] <- list(run_piece_here(i, worker, piece_args(i), seeds,
                                       stop_file))
      state[i] <- "done"
      next
    }
    # the running pieces were polled above, their values read as soon as
    # they finish
    if (record && !free_worker(logical(length(running)))) {
      Sys.sleep(0.05)
      next
    }
    futures[[i]] <- future::future(
      quote(utils::getFromNamespace("worker_entry", "quenvale")(
        worker, i, args, stop_file, caller)),
      substitute = FALSE,
      globals = list(worker = worker, i = i, args = piece_args(i),
                     stop_file = stop_file, caller = Sys.getpid()),
      packages = "quenvale",
      seed = if (is.list(seeds)) seeds[[i]] else seeds,
      lazy = TRUE,
      label = labels[i]
    )
    if (!record) wait_for_free_worker(futures[running], free_worker)
    queue <- queue[-1L]
    state[i] <- "launching"
    sent <- if (record) {
      tryCatch(future::run(futures[[i]]), error = identity)
    } else {
      future::run(futures[[i]])
    }
    if (inherits(sent, "error")) {
      # the worker it went to is dead, or none was free in time: the piece
      # has not run, so it goes back to the queue, once
      lost <- c(lost, futures[i])
      futures[i] <- list(NULL)
      if (resent[i]) {
        values[i] <- list(worker_failure(sent, labels[i]))
        state[i] <- "done"
      } else {
        resent[i] <- TRUE
        state[i] <- "created"
        queue <- c(i, queue)
      }
      next
    }
    state[i] <- "running"
    # a future of the sequential plan has run in run(), here and now, and
    # interruptibly as any R code is
    if (record && inherits(futures[[i]], "UniprocessFuture")) {
      values[i] <- list(read_piece(futures[[i]]))
      state[i] <- "done"
    }
  }
  if (record) {
    finished <- TRUE
    return(values)
  }
  wait_for_workers(futures)
  out <- future::value(futures)
  finished <- TRUE
  out
}

# The value of a finished piece, or its error as a condition of class
# `qnv_worker_failure`: an error of the piece itself, or (`future_failed`)
# the failure of its worker or of the connection to it.
read_piece <- function(f) {
  tryCatch(
    withCallingHandlers(future::value(f), warning = function(w) {
      # the forked worker's death, which the error below reports
      call <- conditionCall(w)
      if (is.call(call) && identical(call[[1L]], quote(mccollect))) {
        invokeRestart("muffleWarning")
      }
    }),
    error = function(e) worker_failure(e, f$label))
}

# The failure of a piece's future: its message without future's account of
# the sizes of the globals, which says nothing about what went wrong.
worker_failure <- function(e, label = NULL) {
  msg <- sub(" The total size of the [0-9]+ globals.*$", "",
             conditionMessage(e))
  structure(class = c("qnv_worker_failure", "error", "condition"),
            list(message = msg, call = NULL, label = label,
                 future_failed = inherits(e, "FutureError")))
}

# Runs a piece in this session as a worker would: with the random stream
# its future would have had, leaving the session's stream as it was, and
# under the rest of the plan (sequential by default), so that its own
# futures stay off the workers that failed.
run_piece_here <- function(i, worker, args, seeds, stop_file) {
  stack <- future::plan("list")
  inner <- if (length(stack) > 1L) stack[-1L] else list(future::sequential)
  future::plan(inner, substitute = FALSE, .cleanup = FALSE, .init = FALSE)
  on.exit(future::plan(stack, substitute = FALSE, .cleanup = FALSE,
                       .init = FALSE), add = TRUE)
  with_rng_state({
    if (is.list(seeds)) {
      assign(".Random.seed", seeds[[i]], envir = globalenv())
    }
    worker_entry(worker, i, args, stop_file, Sys.getpid())
  })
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

# A check, for a loop that polls, of whether the plan has a worker free for
# one more future, given which of this call's running futures are done (a
# finished one frees its worker only once its result has been read). While
# a future of this call runs, waiting is waiting for its work; when none
# does and still no worker is free for `limit` seconds, the workers are held
# by work nobody waits for (left by a call cut short elsewhere): the plan's
# own workers are started afresh, and a plan of the user's own workers is
# an error.
free_worker_check <- function(limit) {
  idle_since <- NULL
  function(done) {
    free <- tryCatch(future::nbrOfFreeWorkers(),
                     error = function(e) future::nbrOfWorkers() - sum(!done))
    if (free > 0) return(TRUE)
    if (!all(done)) {
      idle_since <<- NULL
      return(FALSE)
    }
    now <- proc.time()[["elapsed"]]
    idle_since <<- idle_since %||% now
    if (now - idle_since > limit) {
      if (!owns_workers()) {
        stop_arg("No worker of the future plan has become free in ", limit,
                 " s, although this call runs nothing on them; set the ",
                 "plan again (future::plan()) and call again.")
      }
      warning("The workers of the future plan stayed busy for ", limit,
              " s with work that no call waits for; they were started ",
              "afresh.", call. = FALSE)
      restart_plan()
      idle_since <<- NULL
    }
    FALSE
  }
}

# Waits until `free_worker` (a free_worker_check()) finds a worker free,
# polling the running futures of this call. Between polls an interrupt
# acts at once.
wait_for_free_worker <- function(running, free_worker, interval = 0.05) {
  repeat {
    if (free_worker(poll_futures(running))) return(invisible())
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

# Whether the plan's workers are its own to restart: those of a
# future::multisession plan are started again by the next future.
owns_workers <- function() {
  inherits(future::plan("next"), "multisession")
}

# Sets the plan again as it is, so that the next future starts fresh
# workers.
restart_plan <- function() {
  future::plan(future::plan("list"), substitute = FALSE, .init = FALSE)
}

# Stops the worker processes of `futures` (a worker on another machine
# cannot be stopped from here: its connection is closed), and returns the
# cluster they belong to with the nodes stopped, or NULL for futures not
# run on a cluster.
stop_worker_processes <- function(futures) {
  stopped <- integer()
  cluster <- NULL
  for (f in futures) {
    if (inherits(f, "ClusterFuture") && !is.null(f$node)) {
      cluster <- f$workers
      node <- cluster[[f$node]]
      if (isTRUE(parallelly::isLocalhostNode(node))) {
        try(parallelly::killNode(node), silent = TRUE)
      }
      try(close(node$con), silent = TRUE)
      stopped <- c(stopped, as.integer(f$node))
    } else if (inherits(f, "MulticoreFuture") && !is.null(f$job$pid)) {
      try(tools::pskill(f$job$pid), silent = TRUE)
    }
  }
  list(cluster = cluster, stopped = unique(stopped))
}

# Starts the plan's workers afresh once `stopped` nodes of `cluster` are
# gone: the other workers are idle and told to quit, so that they do not
# linger until their connections are collected.
restart_cluster <- function(cluster, stopped) {
  for (k in setdiff(seq_along(cluster), stopped)) {
    try(parallel::stopCluster(cluster[k]), silent = TRUE)
  }
  restart_plan()
}

# Stops the worker processes of futures that did not answer and starts the
# plan's workers afresh. The workers of a cluster the user made are not the
# plan's to restart: the user is told which were stopped.
give_up_on_workers <- function(futures) {
  gone <- stop_worker_processes(futures)
  if (!is.null(gone$cluster) && owns_workers()) {
    restart_cluster(gone$cluster, gone$stopped)
  } else if (length(gone$stopped)) {
    warning("Worker", plural(length(gone$stopped)), " ",
            paste(gone$stopped, collapse = ", "), " of the cluster did not ",
            "stop when asked and ",
            if (length(gone$stopped) == 1L) "was" else "were",
            " shut down; set the plan again before the next fit.",
            call. = FALSE)
  }
  invisible()
}

# After the workers of `futures` died (or could not be reached), once no
# other work of the call runs: the plan's own workers are started afresh,
# and TRUE is returned. Forked workers need nothing (each future forks its
# own). A worker of a cluster the user made cannot be replaced from here:
# the user is told, and FALSE says that the pieces left are to run in this
# session.
renew_workers <- function(futures) {
  if (all(vapply(futures, inherits, TRUE, "MulticoreFuture"))) {
    return(TRUE)
  }
  gone <- stop_worker_processes(futures)
  if (owns_workers()) {
    if (is.null(gone$cluster)) restart_plan() else
      restart_cluster(gone$cluster, gone$stopped)
    return(TRUE)
  }
  which <- if (length(gone$stopped)) {
    paste0("Worker", plural(length(gone$stopped)), " ",
           paste(gone$stopped, collapse = ", "))
  } else {
    "A worker"
  }
  warning(which, " of the future plan could not be reached; the work left ",
          "runs in this session. Set the plan again before the next ",
          "parallel call.", call. = FALSE)
  FALSE
}
