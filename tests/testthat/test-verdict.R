# Every output of a fit carries its convergence verdict, judged on what the
# data identify.

# Separated terms and chains far too short: a fit that has not converged.
verdict_trial <- simulate_trial(I = 6, J = 5, r = 2, lambda = c(4, 1.5),
                                seed = 61)
short_fit <- quick_fit(K = 2, data = verdict_trial, iter = 60, warmup = 20)

# A fit of independent draws (so converged) whose two singular values
# overlap: one group of two terms.
iid <- random_draws(S = 800, I = 5, J = 4, K = 2, seed = 62)
iid_fit <- fake_fit(iid$mu, iid$sigma2, iid$tau, iid$delta, iid$lambda,
                    iid$alpha, iid$gamma, chains = 2L)

unconverged_warnings <- function(expr) {
  caught <- list()
  value <- withCallingHandlers(expr, qnv_unconverged = function(w) {
    caught[[length(caught) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = caught)
}

# A caption as one line, whatever its wrapping.
one_line <- function(x) gsub("\\s+", " ", x)

outputs <- list(
  "plot()" = function(f) plot(f),
  "plot()" = function(f) plot(f, type = "trace"),
  "qnv_biplot()" = function(f) {
    qnv_biplot(f, label = "none", env_label = "none")
  },
  "qnv_selection()" = function(f) qnv_selection(f),
  "qnv_pairwise()" = function(f) qnv_pairwise(f),
  "qnv_stability()" = function(f) qnv_stability(f),
  "predict()" = function(f) predict(f)
)

test_that("each output of a fit that has not converged warns once, naming the worst quantity", {
  expect_length(quenvale:::term_groups(short_fit), 2L)
  d <- short_fit$diagnostics
  expect_gt(max(d$rhat, na.rm = TRUE), 1.01)
  worst <- d$variable[which.max(d$rhat)]
  for (i in seq_along(outputs)) {
    what <- names(outputs)[i]
    got <- unconverged_warnings(outputs[[i]](short_fit))
    expect_length(got$warnings, 1L)
    msg <- conditionMessage(got$warnings[[1L]])
    expect_true(startsWith(msg, paste(what, "rests on a fit that has not converged")),
                label = msg)
    expect_match(msg, worst, fixed = TRUE)
    if (inherits(got$value, "ggplot")) {
      caption <- one_line(got$value$labels$caption)
      expect_match(caption, "^Not converged: worst")
      expect_match(caption, worst, fixed = TRUE)
    }
  }
})

test_that("an error in a verb does not silence the next one", {
  expect_error(suppressWarnings(qnv_biplot(short_fit, type = "no-such")))
  expect_length(unconverged_warnings(qnv_stability(short_fit))$warnings, 1L)
})

test_that("a converged fit gives its outputs without a warning and says so on its figures", {
  expect_length(quenvale:::term_groups(iid_fit), 1L)
  for (f in outputs) {
    got <- unconverged_warnings(f(iid_fit))
    expect_length(got$warnings, 0L)
  }
  unlabelled <- qnv_biplot(iid_fit, label = "none", env_label = "none")
  caption <- one_line(unlabelled$labels$caption)
  expect_match(caption, "^Converged on what the data identify")
  # the biplot of the two overlapping terms says that its axes mean nothing
  expect_match(caption, "Terms 1 and 2 are not separated", fixed = TRUE)
  one_axis <- qnv_biplot(iid_fit, type = "ammi1", label = "none",
                          env_label = "none")
  expect_match(one_line(one_axis$labels$caption),
               "the axis drawn is not identified", fixed = TRUE)
})

test_that("the invariants of a group are diagnosed as the posterior package diagnoses them", {
  inv <- quenvale:::diagnose_identified(iid_fit)
  arr <- function(x) matrix(x, 400, 2) # iterations x chains
  lambda_sum <- arr(rowSums(iid$lambda))
  row <- inv[inv$variable == "lambda_sum[1+2]", ]
  expect_equal(row$rhat, posterior::rhat(lambda_sum))
  expect_equal(row$ess_bulk, posterior::ess_bulk(lambda_sum))
  # the length of the symmetric coordinates of g3 in the plane of the group
  g3 <- arr(sqrt(iid$lambda[, 1] * iid$alpha[, 3, 1]^2 +
                   iid$lambda[, 2] * iid$alpha[, 3, 2]^2))
  row <- inv[inv$variable == "genotype_length[g3,1+2]", ]
  expect_equal(row$ess_tail, posterior::ess_tail(g3))
  e2 <- arr(sqrt(iid$lambda[, 1] * iid$gamma[, 2, 1]^2 +
                   iid$lambda[, 2] * iid$gamma[, 2, 2]^2))
  row <- inv[inv$variable == "environment_length[e2,1+2]", ]
  expect_equal(row$rhat, posterior::rhat(e2))
  expect_identical(nrow(inv), 1L + 5L + 4L)
  expect_null(quenvale:::diagnose_identified(iid_fit, groups = list(1L, 2L)))
})

test_that("the invariants do not change when the terms of a group turn into each other", {
  d <- random_draws(S = 400, I = 6, J = 5, K = 3, seed = 63)
  d$lambda[, 2] <- d$lambda[, 1]
  d$lambda[, 3] <- 0.3
  turned <- d
  withr::with_seed(64, for (s in seq_len(400)) {
    a <- runif(1, 0, 2 * pi)
    Q <- matrix(c(cos(a), sin(a), -sin(a), cos(a)), 2)
    turned$alpha[s, , 1:2] <- d$alpha[s, , 1:2] %*% Q
    turned$gamma[s, , 1:2] <- d$gamma[s, , 1:2] %*% Q
  })
  make <- function(x) {
    fake_fit(x$mu, x$sigma2, x$tau, x$delta, x$lambda, x$alpha, x$gamma,
             chains = 2L)
  }
  groups <- list(1:2, 3L)
  a <- quenvale:::diagnose_identified(make(d), groups)
  b <- quenvale:::diagnose_identified(make(turned), groups)
  expect_gt(max(abs(turned$alpha - d$alpha)), 0.5)
  # with the group's contribution to each of the 30 cells
  expect_identical(nrow(a), 1L + 6L + 5L + 30L)
  # equal up to rounding, which can break the tie that folding about the
  # median makes of the two middle draws
  expect_equal(b, a, tolerance = 1e-3)
  # the contribution is that of the two terms, written out for one cell
  cell <- d$lambda[, 1] * d$alpha[, 4, 1] * d$gamma[, 2, 1] +
    d$lambda[, 2] * d$alpha[, 4, 2] * d$gamma[, 2, 2]
  row <- a[a$variable == "group_interaction[g4,e2,1+2]", ]
  expect_equal(row$ess_bulk,
               posterior::ess_bulk(array(cell, c(200, 2))))
})

test_that("scores of overlapping terms are not judged, and the advice fits the case", {
  diag <- quenvale:::diagnose_fit(iid_fit)
  expect_true(any(diag$group == "identified"))
  # scores that have not converged, as where the terms swap between chains
  bad_scores <- diag
  bad_scores$rhat[bad_scores$group == "scores"] <- 1.4
  overlapping <- iid_fit
  overlapping$diagnostics <- bad_scores
  v <- quenvale:::fit_verdict(overlapping)
  expect_true(v$ok)
  text <- paste(quenvale:::verdict_text(overlapping, v), collapse = " ")
  expect_match(text, "^Converged on what the data identify")
  expect_match(text, "not separately identified", fixed = TRUE)
  expect_match(text, "Fit fewer terms (K = 1)", fixed = TRUE)
  expect_no_match(text, "Run longer")
  expect_length(unconverged_warnings(qnv_stability(overlapping))$warnings, 0L)

  # the same scores of well separated terms do count against the fit
  apart <- iid
  apart$lambda[, 1] <- apart$lambda[, 1] + 10
  separated <- fake_fit(apart$mu, apart$sigma2, apart$tau, apart$delta,
                        apart$lambda, apart$alpha, apart$gamma, chains = 2L)
  diag <- quenvale:::diagnose_fit(separated)
  expect_false(any(diag$group == "identified"))
  diag$rhat[diag$group == "scores"] <- 1.4
  diag$rhat[diag$variable == "genotype_score[g2,1]"] <- 1.6
  separated$diagnostics <- diag
  v <- quenvale:::fit_verdict(separated)
  expect_false(v$ok)
  expect_identical(v$worst$variable, "genotype_score[g2,1]")
  text <- quenvale:::verdict_text(separated, v)
  expect_match(text[2], "^Run longer: about [0-9]+ kept draws per chain")
  expect_no_match(paste(text, collapse = " "), "not separated")
})

test_that("the draws needed come from the quantity's ESS per draw", {
  cases <- data.frame(
    ess_bulk = c(100, 800, 1000, 50),
    ess_tail = c(900, 200, 1000, 50),
    rhat = c(1.001, 1.002, 1.05, 1.2),
    kept = c(1000, 500, 1000, 100),
    # kept * 400 / ESS * 1.2, at least 1.5 * kept when R-hat falls short,
    # rounded up to tens
    needed = c(4800, 1200, 1500, 960)
  )
  for (i in seq_len(nrow(cases))) {
    expect_equal(quenvale:::draws_needed(cases[i, ], cases$kept[i]),
                 cases$needed[i], label = paste("case", i))
  }
})
