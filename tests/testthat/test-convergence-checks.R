# The checks of a run until converged: screens of a few quantities decide
# whether to go on, and the verdict stored and printed is a full diagnosis
# of the final draws.

checks_trial <- simulate_trial(I = 7, J = 5, seed = 4)

run_until <- function(K = 1, iter = 200, warmup = 100, ...) {
  suppressMessages(qnv_fit(checks_trial, "y", "gen", "env", K = K,
                           iter = iter, warmup = warmup, seed = 9,
                           variance = "common", progress = FALSE, ...))
}

test_that("the stored verdict is a fresh diagnosis of the final draws, and the checks table agrees with print()", {
  cases <- list(converged = run_until(chains = 2),
                capped = run_until(K = 2, chains = 2, max_iter = 260))
  for (name in names(cases)) {
    fit <- cases[[name]]
    fresh <- fit
    fresh$diagnostics <- NULL
    expect_equal(fit$diagnostics, quenvale:::diagnose_fit(fresh), info = name)
    v <- quenvale:::fit_verdict(fresh)
    steps <- fit$until_converged$steps
    last <- steps[nrow(steps), ]
    expect_identical(last$check, "full", info = name)
    expect_identical(last$iter, fit$iter, info = name)
    expect_identical(fit$until_converged$converged, v$ok, info = name)
    judged <- v$diagnostics
    expect_equal(last$max_rhat, max(judged$rhat, na.rm = TRUE), info = name)
    expect_equal(last$min_ess, min(c(judged$ess_bulk, judged$ess_tail),
                                   na.rm = TRUE), info = name)
    out <- gsub("\\s+", " ", paste(capture.output(print(fit)), collapse = " "))
    if (v$ok) {
      expect_true(is.na(last$worst), info = name)
      expect_match(out, "Converged", info = name)
    } else {
      expect_identical(last$worst, v$worst$variable, info = name)
      # print() names the same worst quantity with the same R-hat
      expect_true(grepl(sprintf("the worst is %s with R-hat %.3f",
                                last$worst, last$max_rhat), out,
                        fixed = TRUE), info = name)
      expect_true(grepl("The cap of max_iter = 260 iterations per chain",
                        out, fixed = TRUE), info = name)
    }
  }
  expect_false(cases$capped$until_converged$converged)
})

test_that("a check that goes on has found a quantity that a full diagnosis finds short", {
  fit <- run_until(chains = 2)
  steps <- fit$until_converged$steps
  expect_gt(nrow(steps), 2L)
  went_on <- which(steps$iter < fit$iter & !duplicated(steps$iter,
                                                        fromLast = TRUE))
  expect_gt(length(went_on), 0L)
  for (i in went_on) {
    # the run as it stood at that check: a fixed run of that length, whose
    # draws are those the check saw
    then <- quick_fit(K = 1, data = checks_trial, iter = steps$iter[i],
                      warmup = 100, thin = steps$thin[i], seed = 9,
                      diagnostics = TRUE)
    v <- quenvale:::fit_verdict(then)
    expect_false(v$ok, info = paste("iteration", steps$iter[i]))
    if (!is.na(steps$worst[i])) {
      row <- v$diagnostics[v$diagnostics$variable == steps$worst[i], ]
      short <- row$rhat >= 1.01 | min(row$ess_bulk, row$ess_tail) < 400
      expect_true(short, info = steps$worst[i])
    }
  }
})

test_that("the quantities watched are those short of the thresholds or near them", {
  diag <- data.frame(
    group = "interaction",
    variable = c("far", "near_rhat", "short_rhat", "near_ess", "short_tail",
                 "no_rhat"),
    rhat = c(1.001, 1.006, 1.02, 1.002, 1.001, NA),
    ess_bulk = c(2000, 2000, 2000, 700, 2000, 5000),
    ess_tail = c(1500, 1500, 1500, 1500, 350, 5000),
    stringsAsFactors = FALSE)
  watch <- quenvale:::watched_variables(list(ok = FALSE, diagnostics = diag,
                                             groups = list(1L, 2L)))
  expect_setequal(watch$variables, c("near_rhat", "short_rhat", "near_ess",
                                     "short_tail"))
  expect_identical(watch$groups, list(1L, 2L))
  expect_null(quenvale:::watched_variables(list(ok = FALSE, few = TRUE)))
})

test_that("a run until converged keeps at most 2,000 draws in all, thinning as it grows", {
  fit <- run_until(chains = 4, iter = 2000, warmup = 1000)
  kept <- vapply(fit$draws, function(d) nrow(d$scalar), 0L)
  expect_true(all(kept <= 500L))
  expect_gte(fit$thin, 2L)
  # the stored draws are every thin-th iteration of the run
  fixed <- quick_fit(K = 1, data = checks_trial, chains = 4, iter = fit$iter,
                     warmup = 1000, seed = 9, max_draws = 1e6)
  every <- seq(1L, nrow(fixed$draws[[1]]$scalar), by = fit$thin)
  expect_identical(fit$draws[[1]]$scalar, fixed$draws[[1]]$scalar[every, ])
  # a bound given by hand is kept to
  wide <- run_until(chains = 4, iter = 2000, warmup = 1000, max_draws = 4000)
  kept <- vapply(wide$draws, function(d) nrow(d$scalar), 0L)
  expect_true(all(kept > 500L & kept <= 4000L))
})

test_that("the full diagnosis takes the rows a screen of the same draws computed, to the bit", {
  overlapping <- simulate_trial(I = 7, J = 6, lambda = c(1, 0.95), sd = 1,
                                seed = 5)
  fits <- list(
    K1 = quick_fit(K = 1, data = checks_trial, iter = 161, warmup = 60,
                   diagnostics = TRUE),
    overlapping = quick_fit(K = 2, data = overlapping, iter = 200,
                            warmup = 100, diagnostics = TRUE),
    gge_env = quick_fit(K = 2, model = "gge", variance = "environment",
                        data = simulate_trial(I = 8, J = 6, seed = 3),
                        iter = 150, warmup = 50, thin = 2,
                        diagnostics = TRUE))
  expect_gt(length(quenvale:::unseparated_groups(
    quenvale:::term_groups(fits$overlapping))), 0L)
  for (name in names(fits)) {
    fit <- fits[[name]]
    fresh <- quenvale:::diagnose_fit(fit)
    v <- quenvale:::fit_verdict(fit)
    cells <- fresh$variable[fresh$group == "interaction"]
    watches <- list(
      first = list(variables = character(), scores = TRUE, groups = NULL),
      after_full = quenvale:::watched_variables(v),
      some_cells = list(variables = cells[c(1, 4, length(cells))],
                        groups = v$groups))
    for (w in names(watches)) {
      info <- paste(name, w)
      screen <- quenvale:::screen_fit(fit, watches[[w]])
      expect_identical(quenvale:::diagnose_fit(fit, known = screen$screened),
                       fresh, info = info)
      # what the screen judged is what the full diagnosis finds for the
      # same quantities
      judged <- screen$diagnostics
      full <- v$diagnostics[match(judged$variable, v$diagnostics$variable),
                            c("rhat", "ess_bulk", "ess_tail")]
      expect_false(anyNA(match(judged$variable, v$diagnostics$variable)),
                   info = info)
      expect_identical(unname(as.matrix(judged[, c("rhat", "ess_bulk",
                                                   "ess_tail")])),
                       unname(as.matrix(full)), info = info)
    }
  }
  # rows already known are not computed again; the others are, in order
  asked <- list()
  d <- quenvale:::known_diagnostics(
    c("a", "b", "c", "d"),
    data.frame(variable = c("c", "a", "z"), rhat = c(3, 1, 9),
               ess_bulk = c(30, 10, 90), ess_tail = c(31, 11, 91)),
    function(idx) {
      asked[[length(asked) + 1L]] <<- idx
      cbind(rhat = idx + 0.5, ess_bulk = idx * 100, ess_tail = idx * 101)
    })
  expect_identical(asked, list(c(2L, 4L)))
  expect_identical(d$rhat, c(1, 2.5, 3, 4.5))
  expect_identical(d$ess_tail, c(11, 202, 31, 404))
})

test_that("a screen of terms that are not separated judges their invariants without aligning their scores", {
  fit <- quick_fit(K = 2, data = simulate_trial(I = 7, J = 6,
                                                lambda = c(1, 0.95), sd = 1,
                                                seed = 5),
                   iter = 200, warmup = 100)
  groups <- quenvale:::term_groups(fit)
  expect_identical(groups, list(1:2))
  # count the alignments made while the screen runs
  aligned <- new.env()
  aligned$n <- 0
  trace(quenvale:::align_rotations,
        substitute(assign("n", get("n", counter) + 1, envir = counter),
                   list(counter = aligned)),
        where = asNamespace("quenvale"), print = FALSE)
  withr::defer(untrace(quenvale:::align_rotations,
                       where = asNamespace("quenvale")))
  screen <- quenvale:::screen_fit(
    fit, list(variables = character(), scores = TRUE, groups = NULL))
  expect_identical(aligned$n, 0)
  expect_false(any(screen$screened$group == "scores"))
  expect_true(any(grepl("^genotype_length\\[", screen$diagnostics$variable)))
  expect_true(any(screen$diagnostics$variable == "lambda_sum[1+2]"))
  # the full diagnosis aligns them, for summary()
  expect_true(any(quenvale:::diagnose_fit(fit)$group == "scores"))
  expect_gt(aligned$n, 0)
})

test_that("the cheap look at every cell gives each cell's plain split R-hat, and a screen watches the cells near the limit", {
  # a cell's interaction draws formed from the stored scores, one chain per
  # column
  cell_draws <- function(fit, i, j) {
    sapply(seq_len(fit$chains), function(c) {
      named <- quenvale:::chain_matrix(fit, c, scores = FALSE)
      lambda <- named[, grep("^lambda", colnames(named)), drop = FALSE]
      d <- fit$draws[[c]]
      rowSums(matrix(d$alpha[, i, ], nrow(lambda)) * lambda *
                matrix(d$gamma[, j, ], nrow(lambda)))
    })
  }
  fits <- list(
    K1_odd = quick_fit(K = 1, data = checks_trial, iter = 161, warmup = 60),
    K2_short = quick_fit(K = 2, iter = 80, warmup = 20, chains = 3),
    gge_env = quick_fit(K = 2, model = "gge", variance = "environment",
                        data = simulate_trial(I = 8, J = 6, seed = 3),
                        iter = 150, warmup = 50, thin = 2))
  for (name in names(fits)) {
    fit <- fits[[name]]
    tr <- fit$trial
    rhat <- quenvale:::cell_split_rhat(fit)
    expect_length(rhat, tr$I * tr$J)
    expected <- vapply(seq_len(tr$I * tr$J), function(cell) {
      i <- (cell - 1L) %% tr$I + 1L
      j <- (cell - 1L) %/% tr$I + 1L
      posterior::rhat_basic(cell_draws(fit, i, j), split = TRUE)
    }, 0)
    expect_equal(unname(rhat), expected, tolerance = 1e-8, info = name)
    expect_identical(names(rhat), sprintf(
      "interaction[%s,%s]", rep(tr$genotypes, tr$J),
      rep(tr$environments, each = tr$I)), info = name)
    # the screen rank-diagnoses the cells at or above the watch line, and
    # no others when it is asked for none
    near <- names(rhat)[rhat >= 1.005]
    screen <- quenvale:::screen_fit(fit, list(variables = character(),
                                              scores = TRUE, groups = NULL))
    expect_setequal(screen$screened$variable[
      screen$screened$group == "interaction"], near)
  }
  expect_gt(sum(quenvale:::cell_split_rhat(fits$K2_short) >= 1.005), 0L)
  # a table with fewer than half its cells observed is left to the full
  # diagnosis: the products would cover every cell of the table
  sparse <- fits$K2_short
  sparse$trial$cell_n[-(1:10)] <- 0L
  expect_null(quenvale:::cell_split_rhat(sparse))
  expect_identical(quenvale:::cells_near_limit(sparse), character())
})
