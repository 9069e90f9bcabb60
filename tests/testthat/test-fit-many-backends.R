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
                  chains = 2, iter = 2000, warmup = 500,
                  diagnostics = FALSE, until_converged = FALSE, seed = 3)
slow_many <- function(data, dir = NULL) {
  do.call(qnv_fit_many, c(list(data, genotype = "gen", environment = "env",
                               dir = dir), slow_args))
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

# Eight fits of about a second each, and the collection of an
# uninterrupted run of them.
data <- rbind(season, transform(season, site = paste0(site, "2")))
uninterrupted <- if (identical(Sys.getenv("NOT_CRAN"), "true")) {
  slow_many(data)
}

test_that("a killed worker fails its fit only, and a rerun completes the collection", {
  skip_on_cran()
  skip_if_not_installed("callr")
  dir <- withr::local_tempdir()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())
  # one node is dead: stopping it is an error
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  future::plan("cluster", workers = cl)
  # a separate process kills the first worker once a fit has been saved,
  # while the others are still running
  killer <- callr::r_bg(function(dir, pid) {
    deadline <- Sys.time() + 120
    while (!length(list.files(dir, "\\.rds$")) && Sys.time() < deadline) {
      Sys.sleep(0.05)
    }
    tools::pskill(pid, tools::SIGKILL)
  }, args = list(dir = dir, pid = pids[1]))
  on.exit(killer$kill(), add = TRUE)
  broken <- slow_many(data, dir)
  killer$wait(timeout = 130 * 1000)

  res <- broken$results
  failed <- vapply(res, function(r) is.null(r$fit), TRUE)
  expect_gte(sum(failed), 1L)
  expect_lt(sum(failed), length(res))
  for (r in res[failed]) expect_match(r$error, "the worker failed")
  expect_output(print(broken), "Failed:")
  # the fits that finished are those of an uninterrupted run
  expect_identical(collection_fits(broken)[!failed],
                   collection_fits(uninterrupted)[!failed])

  future::plan("sequential")
  rerun <- slow_many(data, dir)
  resumed <- vapply(rerun$results, `[[`, TRUE, "resumed")
  expect_equal(unname(resumed), unname(!failed))
  expect_identical(collection_fits(rerun), collection_fits(uninterrupted))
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
  expect_identical(collection_fits(rerun), collection_fits(uninterrupted))
  expect_length(list.files(dir, "\\.rds$"), 8L)
})
