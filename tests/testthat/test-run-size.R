# Limits a user can reach by mistake, refused or warned before any work
# from an estimate of the run's memory and sampling time.

trial <- simulate_trial()

test_that("runs far beyond any memory are refused at once, naming what to change", {
  cases <- list(
    list(quote(qnv_fit(trial, "y", "gen", "env", K = 1, chains = 1e6)),
         "would need about [0-9.,]+ GB of memory"),
    list(quote(qnv_fit(trial, "y", "gen", "env", K = 1, iter = 2^31 - 1,
                       until_converged = FALSE)),
         "would need about 3[0-9] GB of memory"),
    list(quote(qnv_fit_many(transform(trial, site = "a"), "y", "gen", "env",
                            by = "site", K = 1, chains = 1e6, seed = 1)),
         "The fit of trait y in trial a would need about .* GB of memory")
  )
  for (case in cases) {
    used <- system.time(
      expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
    )
    # refused from the sizes, before any allocation or sampling
    expect_lt(used[["elapsed"]], 5, label = deparse(case[[1]]))
  }
  expect_error(qnv_fit(trial, "y", "gen", "env", K = 1, chains = 1e6),
               "options\\(quenvale.max_memory_gb = \\.\\.\\.\\)")
})

test_that("the memory estimate covers the draws a fit keeps", {
  # the draws of a real fit, against the estimate's part for the draws
  # (held twice: on the sampler's scale and on the user's)
  for (case in list(list(K = 1, variance = "common", model = "ammi"),
                    list(K = 2, variance = "environment", model = "gge"))) {
    fit <- do.call(quick_fit, c(case, iter = 400, warmup = 100))
    size <- run_size(fit$chains, fit$iter, fit$warmup, fit$thin,
                     fit$max_draws, fit$trial$I, fit$trial$J, fit$K,
                     length(fit$trial$y), case$model == "gge",
                     case$variance == "environment")
    per_draw <- ncol(fit$draws[[1]]$scalar) +
      (fit$trial$I + fit$trial$J) * fit$K + 1
    carried <- fit$chains * (4 * 8 * per_draw + 4096)
    draws <- (size$bytes - 16 * fit$iter - carried) / 2
    held <- as.numeric(object.size(lapply(fit$draws, unclass)))
    info <- paste(unlist(case), collapse = " ")
    expect_gt(draws, 0.8 * held, label = info)
    expect_lt(draws, 1.2 * held, label = info)
  }
})

test_that("the limit is the option's, and a long run is warned about before it starts", {
  withr::with_options(list(quenvale.max_memory_gb = 1e-6), {
    expect_error(quick_fit(K = 1), "more than the limit of 0.000001 GB")
  })
  withr::with_options(list(quenvale.max_memory_gb = "lots"), {
    expect_error(quick_fit(K = 1), "`quenvale.max_memory_gb` must be a positive number")
  })
  # a hundred chains of a hundred million iterations: the warning comes
  # before the first draw, which the handler does not wait for
  used <- system.time(
    w <- tryCatch(qnv_fit(trial, "y", "gen", "env", K = 1, chains = 100,
                          iter = 1e8, until_converged = FALSE,
                          progress = FALSE),
                  warning = identity)
  )
  expect_s3_class(w, "warning")
  expect_match(conditionMessage(w), "would sample for about [0-9.]+ (hours|days) of processor time")
  expect_lt(used[["elapsed"]], 5)
  # the ordinary run is neither refused nor warned about
  expect_no_warning(quick_fit(K = 1, chains = 4, iter = 2000))
})
