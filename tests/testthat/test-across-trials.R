# A fake additive fit of the genotypes `genotypes` whose means in every
# draw are `means` (draws x genotypes).
fake_trial_fit <- function(means, genotypes, seed) {
  S <- nrow(means)
  fit <- fake_fit(mu = rep(0, S), sigma2 = rep(1, S), tau = means,
                  delta = matrix(0, S, 3), chains = 2)
  fit$trial$genotypes <- genotypes
  fit$seed <- seed
  fit
}

quiet_verdict <- function(expr) {
  withCallingHandlers(expr, qnv_unconverged = function(w) {
    invokeRestart("muffleWarning")
  })
}

# Three trials of a series: g1-g5 in 2019, g1-g4 in 2020, g2-g6 in 2021,
# 50 draws each.
series <- function() {
  sets <- list(`2019` = sprintf("g%d", 1:5), `2020` = sprintf("g%d", 1:4),
               `2021` = sprintf("g%d", 2:6))
  level <- c(g1 = 1, g2 = 0.8, g3 = 0.2, g4 = 0, g5 = 0.5, g6 = 1.2)
  withr::with_seed(8, {
    means <- lapply(sets, function(g) {
      matrix(rnorm(50 * length(g), rep(level[g], each = 50), 0.6), 50)
    })
  })
  list(sets = sets, means = means,
       fits = Map(fake_trial_fit, means, sets, seed = 1:3))
}

test_that("selection in each trial, in every and most trials, and the combined ranking agree with a hand computation", {
  s <- series()
  x <- quiet_verdict(qnv_across_trials(s$fits, n_selected = 2,
                                       direction = "lower"))
  G <- sprintf("g%d", 1:6)
  g <- x$genotypes[match(G, x$genotypes$genotype), ]
  # draw by draw: the two lowest of each trial, the count of trials in
  # which a genotype is selected, and its mean standardised score
  chosen <- matrix(0, 50, 6, dimnames = list(NULL, G))
  score <- matrix(0, 50, 6, dimnames = list(NULL, G))
  for (t in names(s$sets)) {
    m <- s$means[[t]]
    sel <- t(apply(m, 1, function(v) rank(v, ties.method = "first") <= 2))
    expect_equal(g[[paste0("p_selected_", t)]][match(s$sets[[t]], G)],
                 unname(colMeans(sel)), label = t)
    expect_true(all(is.na(g[[paste0("p_selected_", t)]][
      !G %in% s$sets[[t]]])))
    chosen[, s$sets[[t]]] <- chosen[, s$sets[[t]]] + sel
    score[, s$sets[[t]]] <- score[, s$sets[[t]]] -
      t(apply(m, 1, function(v) (v - mean(v)) / sd(v)))
  }
  tested <- c(2, 3, 3, 3, 2, 1)
  expect_equal(g$trials, as.integer(tested))
  expect_equal(g$p_selected_every,
               unname(colMeans(sweep(chosen, 2, tested, "=="))))
  expect_equal(g$p_selected_most,
               unname(colMeans(sweep(chosen, 2, tested / 2, ">"))))
  combined <- sweep(score, 2, tested, "/")
  expect_equal(g$mean, unname(colMeans(combined)), tolerance = 1e-12)
  expect_equal(g$upper, unname(apply(combined, 2, quantile, 0.975)),
               tolerance = 1e-12)
  top <- t(apply(combined, 1, function(v) rank(-v, ties.method = "first") <= 2))
  expect_equal(g$p_selected, unname(colMeans(top)))
  expect_equal(x$genotypes$rank, 1:6)
  expect_false(is.unsorted(-x$genotypes$mean))

  # every draw selects the number asked for, in each trial and overall
  for (t in names(s$sets)) {
    expect_equal(sum(g[[paste0("p_selected_", t)]], na.rm = TRUE), 2)
  }
  expect_equal(sum(g$p_selected), 2)
  expect_equal(x$trials$genotypes, c(5L, 4L, 5L))
})

test_that("a genotype in one trial is selected in every and most trials alike", {
  s <- series()
  x <- quiet_verdict(qnv_across_trials(s$fits, intensity = 0.4))
  g6 <- x$genotypes[x$genotypes$genotype == "g6", ]
  expect_equal(g6$trials, 1L)
  expect_equal(g6$p_selected_every, g6$p_selected_2021)
  expect_equal(g6$p_selected_most, g6$p_selected_2021)
  # 40% of 5, 4 and 5 genotypes; 40% of the 6 of the series
  expect_equal(x$trials$n_selected, c(2L, 1L, 2L))
  expect_equal(x$settings$n_selected, 2L)
})

test_that("the print says which trials failed and which genotypes were tested in some only", {
  # a hand-made table, so that the print is checked on given numbers
  x <- structure(list(
    genotypes = data.frame(
      genotype = c("g2", "g1", "g3"), trials = c(2L, 1L, 2L),
      p_selected_2019 = c(0.9, 0.6, 0.1), p_selected_2020 = c(0.7, NA, 0.3),
      p_selected_every = c(0.63, 0.6, 0.03),
      p_selected_most = c(0.63, 0.6, 0.03), mean = c(1.1, 0.4, -0.8),
      sd = c(0.3, 0.5, 0.2), lower = c(0.5, -0.6, -1.2),
      upper = c(1.7, 1.4, -0.4), p_selected = c(0.8, 0.2, 0), rank = 1:3,
      check.names = FALSE),
    trials = data.frame(trial = c("2019", "2020"), genotypes = c(3L, 2L),
                        n_selected = c(1L, 1L),
                        verdict = c("converged",
                                    "not converged (R-hat 1.013 of sigma2)")),
    left_out = data.frame(trial = "2021", error = "`K` = 2 is too large"),
    settings = list(trait = "yield", direction = "higher", intensity = 0.4,
                    n_selected = 1L, level = 0.95, draws = 400L)),
    class = "qnv_across_trials")
  expect_snapshot(print(x, top = 2))
})

test_that("a collection gives the trait's trials and leaves failed fits out", {
  fits <- quick_many(many_trials(), K = c(y = 2, height = 1),
                     direction = c(height = "lower"))
  expect_error(qnv_across_trials(fits), "`trait`: the collection holds 2 traits")
  expect_error(qnv_across_trials(fits, trait = "oil"),
               "`trait` must name one trait of the collection")
  y <- quiet_verdict(qnv_across_trials(fits, trait = "y"))
  # site C has two environments, too few for K = 2
  expect_equal(y$trials$trial, c("A", "B"))
  expect_equal(y$left_out$trial, "C")
  expect_output(print(y), "C: left out, its fit failed")
  h <- quiet_verdict(qnv_across_trials(fits, trait = "height"))
  expect_equal(h$settings$direction, "lower")
  expect_equal(h$trials$trial, c("A", "B", "C"))
  expect_equal(h$trials$verdict,
               unname(vapply(fits$results[c("A | height", "B | height",
                                            "C | height")],
                             `[[`, "", "verdict")))
})

test_that("qnv_across_trials() refuses what it cannot combine", {
  s <- series()
  expect_error(qnv_across_trials(s$fits, trait = "y"), "`trait` is for a")
  expect_error(qnv_across_trials(s$fits[[1]]), "`fits` must be a qnv_fits")
  expect_error(qnv_across_trials(s$fits, direction = "down"),
               "`direction` must be")
  expect_error(qnv_across_trials(s$fits, direction = c(`2019` = "lower")),
               "one trait has one direction in every trial")
  expect_error(qnv_across_trials(s$fits, level = 1), "`level`")
})
