# Trials with two terms well above the noise and none near it: the largest
# singular value of the noise in the table of cell means is about
# sd sqrt(1/r) (sqrt(I) + sqrt(J)).
known_k_trial <- function(t) {
  withr::with_seed(1000 + t, {
    I <- sample(20:40, 1)
    J <- sample(8:12, 1)
  })
  noise <- sqrt(1 / 2) * (sqrt(I) + sqrt(J))
  simulate_trial(I = I, J = J, r = 2, lambda = c(3, 2) * noise, sd = 1,
                 seed = 2000 + t)
}

test_that("cross-validation picks the true number of terms in 8 of 10 trials", {
  picked <- integer(10)
  for (t in 1:10) {
    sel <- qnv_select_k(known_k_trial(t), "y", "gen", "env", K = 1:3,
                        chains = 2, iter = 200, folds = 5, seed = t,
                        until_converged = FALSE)
    picked[t] <- sel$recommended$K
    if (t == 1) first <- sel
  }
  expect_gte(sum(picked == 2), 8)

  # the differences and their standard errors are loo_compare()'s
  tab <- first$table
  cmp <- loo_compare(first$kfold)
  rows <- match(rownames(cmp), sprintf("AMMI K=%d", tab$K))
  expect_equal(tab$cv_diff[rows], unname(cmp[, "elpd_diff"]))
  expect_equal(tab$se_cv_diff[rows], unname(cmp[, "se_diff"]))
  expect_equal(tab$elpd_loo, unname(sapply(first$loo, function(x) x$estimates["elpd_loo", 1])))
  expect_equal(tab$elpd_waic, unname(sapply(first$waic, function(x) x$estimates["elpd_waic", 1])))
  out <- capture.output(print(first))
  expect_match(out[length(out)], "^Recommended: AMMI with K = 2\\.")
  expect_true(any(grepl("^ \\* AMMI 2", out)))
})

test_that("the recommendation is the fewest terms within two standard errors of the best", {
  # one model, K = 0, 1, 2: K = 2 is best, K = 1 behind by `diff` with a
  # standard error of the paired difference `se`
  one_model <- function(diff, se) {
    data.frame(model = "ammi", K = 0:2, elpd_cv = c(-150, -100 + diff, -100),
               cv_diff = c(-50, diff, 0), se_cv_diff = c(6, se, 0))
  }
  cases <- list(
    # K = 2 ahead by 2.5 with SE 1.6: more than one SE, less than two, so
    # the extra term is not worth it (a rule of one SE would take K = 2)
    list(tab = one_model(-2.5, 1.6), row = 2L,
         reason = "AMMI with K = 2 has the best cross-validated elpd; AMMI with K = 1 is within two standard errors of it (difference -2.5, SE 1.6) with fewer terms."),
    # exactly two standard errors behind still counts as close
    list(tab = one_model(-3.2, 1.6), row = 2L,
         reason = "AMMI with K = 1 is within two standard errors"),
    # further behind: the best fit itself
    list(tab = one_model(-3.3, 1.6), row = 3L,
         reason = "AMMI with K = 2 has the best cross-validated elpd, and no fit with fewer terms is within two standard errors of it."),
    # K = 0 close as well: the fewest terms win
    list(tab = transform(one_model(-1, 1.6), cv_diff = c(-7, -1, 0),
                         elpd_cv = c(-107, -101, -100)),
         row = 1L, reason = "AMMI with K = 0 is within two standard errors")
  )
  for (case in cases) {
    rec <- quenvale:::recommend_k(case$tab)
    expect_identical(rec$row, case$row)
    expect_match(rec$reason, case$reason, fixed = TRUE)
  }

  # both models: AMMI K = 2 and GGE K = 2 are both within two SEs of AMMI
  # K = 3; at the same K the better predicting fit is taken
  tab <- data.frame(model = c("ammi", "ammi", "ammi", "gge", "gge"),
                    K = c(1, 2, 3, 2, 3),
                    elpd_cv = c(-120, -103, -100, -101, -104),
                    cv_diff = c(-20, -3, 0, -1, -4),
                    se_cv_diff = c(5, 4, 0, 2, 3))
  rec <- quenvale:::recommend_k(tab)
  expect_identical(rec$row, 4L)
  expect_match(rec$reason, "AMMI with K = 3 has the best .* GGE with K = 2 is within two standard errors")
  tab$se_cv_diff <- c(5, 1.4, 0, 0.4, 3)
  expect_identical(quenvale:::recommend_k(tab)$row, 3L)
  expect_match(quenvale:::recommend_k(tab)$reason, "no fit with fewer terms")
})

test_that("qnv_select_k() checks its arguments", {
  d <- simulate_trial(I = 4, J = 4, seed = 3)
  expect_error(qnv_select_k(d, "y", "gen", "env", model = "bilinear"),
               "`model` must be \"ammi\", \"gge\" or both")
  expect_error(qnv_select_k(d, "y", "gen", "env", K = c(0, 1.5)),
               "`K` must be whole numbers")
  expect_error(qnv_select_k(d, "y", "gen", "env", K = 0:1, folds = 1),
               "`folds` must be a single whole number of at least 2")
  expect_error(qnv_select_k(d, "y", "gen", "env", K = 0:5, iter = 20),
               "`K` = 5 is too large")
  expect_error(qnv_select_k(d, "y", "gen", "env", K = 0, model = c("ammi", "gge")),
               "at least two fits to compare")
})

test_that("qnv_select_k() reports the verdict of the fits it compares", {
  d <- simulate_trial(I = 6, J = 5, r = 2, lambda = 2, seed = 81)
  caught <- list()
  sel <- withCallingHandlers(
    qnv_select_k(d, "y", "gen", "env", K = 0:1, chains = 2, iter = 40,
                 warmup = 20, folds = 3, seed = 1, until_converged = FALSE,
                 progress = FALSE),
    qnv_unconverged = function(w) {
      caught[[length(caught) + 1L]] <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  expect_length(caught, 1L)
  expect_identical(sel$table$converged, c(FALSE, FALSE))
  expect_false(anyNA(sel$table$worst))
  expect_match(caught[[1]], paste0("AMMI K=0 (worst ", sel$table$worst[1], ")"),
               fixed = TRUE)
  out <- capture.output(print(sel))
  expect_match(out, "converged", all = FALSE)
  expect_match(out, paste0("no (", sel$table$worst[2], ")"), all = FALSE,
               fixed = TRUE)
})

test_that("a strong disagreement of WAIC and cross-validation is explained", {
  base <- data.frame(model = "ammi", K = 0:3,
                     elpd_waic = c(-300, -280, -260, -251),
                     cv_diff = c(0, -57, -60, -62),
                     se_cv_diff = c(0, 25, 26, 27))
  wide <- base
  wide$se_cv_diff[4] <- 40
  same <- base
  same$elpd_waic[1] <- -200
  cases <- list(
    # WAIC prefers K = 3, cross-validation K = 0 by more than two SEs
    list(tab = base, says = TRUE),
    # within two standard errors: no line
    list(tab = wide, says = FALSE),
    # both prefer the same fit
    list(tab = same, says = FALSE)
  )
  for (case in cases) {
    case$tab$elpd_cv <- case$tab$cv_diff - 500
    line <- quenvale:::criteria_disagreement(case$tab)
    expect_identical(length(line) == 1L, case$says)
  }
  base$elpd_cv <- base$cv_diff - 500
  line <- quenvale:::criteria_disagreement(base)
  expect_match(line, "WAIC and LOO prefer AMMI K=3, cross-validation AMMI K=0 \\(by 62.0, SE 27.0\\)")
})
