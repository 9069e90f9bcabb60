# Future backends, and runs interrupted by a dead worker or a killed session.
# Workers are separate R processes: they find the installed package through
# R_LIBS.

season <- many_trials()
season <- season[season$site != "C", ]

test_that("the draws do not depend on the future backend", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  # batchtools keeps its registries there, not in the working directory
  withr::local_options(future.cache.path = withr::local_tempdir())
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)

  future::plan("sequential")
  reference <- quick_many(season, "y", K = 1)
  # fits over two workers, the chains of each fit one after another there
  future::plan(list(future::tweak("multisession", workers = 2),
                    "sequential"))
  multi <- quick_many(season, "y", K = 1)
  # the scheduler's code path, each fit a batchtools job run locally
  future::plan(future.batchtools::batchtools_local)
  batch <- quick_many(season, "y", K = 1)

  expect_length(collection_fits(reference), 2L)
  expect_true(all(vapply(collection_fits(reference), inherits, TRUE,
                         "qnv_fit")))
  expect_identical(collection_fits(multi), collection_fits(reference))
  expect_identical(collection_fits(batch), collection_fits(reference))
})

# Runs the season with long enough chains that a run can be stopped midway.
slow_args <- list(response = c("y", "height"), by = "site", K = 1,
                  chains = 2, iter = 20000, warmup = 500,
                  diagnostics = FALSE, until_converged = FALSE, seed = 3)
slow_many <- function(data, dir = NULL) {
  do.call(qnv_fit_many, c(list(data, genotype = "gen", environment = "env",
                               dir = dir), slow_args))
}

# Fits of the same tasks from two runs: the draws agree exactly; the
# pointwise log-likelihood sums are added in pieces whose length follows the
# clock, so they agree to rounding.
expect_same_fits <- function(a, b, ...) {
  draws <- function(x) lapply(x, function(f) if (is.list(f)) f$draws else f)
  expect_identical(draws(a), draws(b), ...)
  expect_equal(a, b, ...)
}

# Waits until `dir` holds at least n saved fits.
wait_for_saved <- function(dir, n, timeout = 60) {
  started <- Sys.time()
  while (length(list.files(dir, "\\.rds$")) < n) {
    if (difftime(Sys.time(), started, units = "secs") > timeout) {
      stop("no fit was saved within ", timeout, " s")
    }
    Sys.sleep(0.05)
  }
}

# Eight fits of one to a few seconds each, and the collection of an
# uninterrupted run of them.
data <- rbind(season, transform(season, site = paste0(site, "2")))
uninterrupted <- if (identical(Sys.getenv("NOT_CRAN"), "true")) {
  slow_many(data)
}

# The R processes forked by process `parent` (its children whose command
# line is its own), from /proc (Linux).
forked_children <- function(parent) {
  cmdline <- function(pid) {
    tryCatch(readBin(sprintf("/proc/%d/cmdline", pid), "raw", 1e5),
             error = function(e) raw())
  }
  parent_of <- function(pid) {
    line <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
                     error = function(e) "")
    as.integer(strsplit(sub("^.*\\) ", "", line), " ")[[1L]][2L])
  }
  pids <- as.integer(dir("/proc", pattern = "^[0-9]+$"))
  kids <- pids[vapply(pids, function(p) isTRUE(parent_of(p) == parent), TRUE)]
  own <- cmdline(parent)
  kids[vapply(kids, function(p) identical(cmdline(p), own), TRUE)]
}

# Starts a process that, once a fit is saved in `dir` and half a second
# more has passed (the workers are then at their next fits), kills with
# SIGKILL the first of `pids`, or the first R process forked by `parent`.
# Its result: the process killed and how many fits were saved by then.
start_killer <- function(dir, pids = NULL, parent = NULL) {
  callr::r_bg(function(dir, pids, parent, forked_children) {
    deadline <- Sys.time() + 120
    while (!length(list.files(dir, "\\.rds$")) && Sys.time() < deadline) {
      Sys.sleep(0.05)
    }
    Sys.sleep(0.5)
    if (is.null(pids)) pids <- forked_children(parent)
    killed <- tools::pskill(pids[1L], tools::SIGKILL)
    list(pid = pids[1L], killed = killed,
         saved = length(list.files(dir, "\\.rds$")))
  }, args = list(dir = dir, pids = pids, parent = parent,
                 forked_children = forked_children))
}

# The process ids of the two workers of the plan: two futures at once hold
# both.
plan_worker_pids <- function() {
  f <- lapply(1:2, function(i) future::future({
    Sys.sleep(0.5)
    Sys.getpid()
  }))
  unlist(future::value(f))
}

# A killed worker, under the plan's own workers (multisession), forked ones
# (multicore) and a cluster the user made, whose workers the call cannot
# replace: the fits left then run in the session, with a warning.
dead_worker_plans <- data.frame(
  plan = c("multisession", "multicore", "cluster"),
  warns = c(FALSE, FALSE, TRUE),
  stringsAsFactors = FALSE
)

test_that("a killed worker costs only its own fit, and a rerun completes the collection", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("callr")
  withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  for (k in seq_len(nrow(dead_worker_plans))) {
    plan <- dead_worker_plans$plan[k]
    if (plan == "multicore" && !future::supportsMulticore()) next
    dir <- withr::local_tempdir()
    killer <- switch(plan,
      multisession = {
        future::plan(future::multisession, workers = 2)
        start_killer(dir, pids = plan_worker_pids())
      },
      multicore = {
        future::plan(future::multicore, workers = 2)
        start_killer(dir, parent = Sys.getpid())
      },
      cluster = {
        cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())
        # the killed node cannot be stopped: that is an error, ignored
        on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
        future::plan("cluster", workers = cl)
        start_killer(dir, pids = unlist(parallel::clusterCall(cl, Sys.getpid)))
      })
    warned <- character()
    broken <- withCallingHandlers(slow_many(data, dir), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    killer$wait(timeout = 130 * 1000)
    kill <- killer$get_result()
    info <- sprintf("%s: killed %d with %d fits saved", plan, kill$pid,
                    kill$saved)
    expect_true(kill$killed, info = info)
    # the kill came while fits were still to run
    expect_lt(kill$saved, length(broken))

    res <- broken$results
    failed <- vapply(res, function(r) is.null(r$fit), TRUE)
    # the fit the worker was running, if it was running one, and no other
    expect_lte(sum(failed), 1L, label = info)
    for (w in which(failed)) {
      expect_match(res[[w]]$error, "the worker running this fit failed",
                   info = info)
      # its own future's failure, not another fit's
      expect_match(res[[w]]$error,
                   paste(broken$index$trial[w], broken$index$trait[w],
                         sep = " / "), fixed = TRUE, info = info)
    }
    expect_identical(length(warned) > 0L, dead_worker_plans$warns[k],
                     info = paste(info, paste(warned, collapse = " | ")))
    # the fits that finished are those of an uninterrupted run
    expect_same_fits(collection_fits(broken)[!failed],
                     collection_fits(uninterrupted)[!failed], info = info)

    future::plan("sequential")
    rerun <- slow_many(data, dir)
    resumed <- vapply(rerun$results, `[[`, TRUE, "resumed")
    # every finished fit is loaded; a worker killed after saving its fit
    # and before answering leaves that fit saved too
    expect_true(all(resumed[!failed]), info = info)
    expect_same_fits(collection_fits(rerun), collection_fits(uninterrupted),
                     info = info)
  }
})

test_that("a session killed midway is resumed where it stopped", {
  skip_on_cran()
  skip_if_not_installed("callr")
  dir <- withr::local_tempdir()
  session <- callr::r_bg(function(data, dir, args) {
    do.call(quenvale::qnv_fit_many,
            c(list(data, genotype = "gen", environment = "env", dir = dir),
              args))
  }, args = list(data = data, dir = dir, args = slow_args))
  wait_for_saved(dir, 2L)
  session$kill()
  saved <- sub("\\.rds$", "", list.files(dir, "\\.rds$"))
  expect_gte(length(saved), 2L)
  expect_lt(length(saved), 8L)

  rerun <- slow_many(data, dir)
  resumed <- vapply(rerun$results, `[[`, TRUE, "resumed")
  # exactly the fits saved before the kill are loaded; the rest run again
  expect_equal(unname(resumed), rerun$index$key %in% saved)
  expect_same_fits(collection_fits(rerun), collection_fits(uninterrupted))
  expect_length(list.files(dir, "\\.rds$"), 8L)
})
