test_that("vectorised R-hat and ESS equal the posterior package's, variable by variable", {
  withr::local_seed(1)
  for (n in c(101, 40)) { # odd: split chains drop the middle iteration
    m <- 3
    x <- array(rnorm(n * m * 9), c(n, m, 9))
    x[, , 2] <- 5                                  # constant: NA
    x[, , 3] <- round(x[, , 3])                    # ties
    x[, 1, 3] <- 0
    x[, 2, 4] <- x[, 2, 4] + 2                     # one chain elsewhere
    for (c in 1:m) x[, c, 5] <- cumsum(rnorm(n))   # random walks
    for (c in 1:m) x[, c, 6] <- stats::filter(rnorm(n), 0.9, "recursive")
    x[, , 7] <- sin(seq_len(n))                    # antithetic
    x[, , 8] <- rep(c(0, 1), length.out = n)       # two values
    x[1, 1, 9] <- NA                               # missing: NA
    got <- quenvale:::diagnose_array(x, block = 4)
    expected <- t(apply(x, 3, function(v) {
      if (anyNA(v)) return(rep(NA_real_, 3))
      suppressWarnings(c(posterior::rhat(v), posterior::ess_bulk(v),
                         posterior::ess_tail(v)))
    }))
    expect_equal(as.matrix(got), expected, tolerance = 1e-10,
                 ignore_attr = TRUE, info = paste("n =", n))
  }
})

test_that("R-hat and ESS equal the posterior package's over a table of cases", {
  withr::local_seed(7)
  ar <- function(n, phi) as.vector(stats::filter(rnorm(n), phi, "recursive"))
  # iterations, chains, and a maker of one variable's n x m draws
  cases <- list(
    one_chain = list(n = 400, m = 1, f = function(n, m) rnorm(n)),
    two_iterations = list(n = 2, m = 4, f = function(n, m) rnorm(n * m)),
    three_iterations = list(n = 3, m = 2, f = function(n, m) rnorm(n * m)),
    short_odd = list(n = 7, m = 3, f = function(n, m) rnorm(n * m)),
    short_even = list(n = 12, m = 2, f = function(n, m) rexp(n * m)),
    heavy_tails = list(n = 300, m = 4, f = function(n, m) rcauchy(n * m)),
    infinite = list(n = 50, m = 2, f = function(n, m) c(Inf, rnorm(n * m - 1))),
    constant_in_one_chain = list(n = 60, m = 3,
                                 f = function(n, m) c(rep(2, n), rnorm(n * (m - 1)))),
    # autocorrelation beyond the lags taken as products: the FFT
    slow_mixing = list(n = 3000, m = 2,
                       f = function(n, m) c(ar(n, 0.995), ar(n, 0.995))),
    middle_draw_varies = list(n = 5, m = 1, f = function(n, m) c(1, 1, 3, 1, 1)),
    # odd chains whose middle draws, which the split chains leave out, hold
    # the extremes, ties with other draws, and an infinite draw: the median
    # and the tail quantiles are those of all the draws
    middle_draws_extreme = list(n = 9, m = 4, f = function(n, m) {
      x <- matrix(round(rnorm(n * m), 1), n)
      x[5, ] <- c(-Inf, 40, x[1, 3], -30)
      x
    }),
    middle_draws_inside = list(n = 41, m = 3, f = function(n, m) {
      x <- matrix(rnorm(n * m), n)
      x[21, ] <- c(stats::median(x), 0.5, 2.5)
      x
    }),
    # values a few units in the last place apart, some of them equal: the
    # sort must neither merge nor misorder them
    near_ties = list(n = 80, m = 3,
                     f = function(n, m) 1 + sample(0:12, n * m, TRUE) * 2^-51)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    x <- array(replicate(3, cs$f(cs$n, cs$m)), c(cs$n, cs$m, 3))
    x[, , 3] <- x[, , 1] * 2 + 1 # an affine copy: the same diagnostics
    got <- as.matrix(quenvale:::diagnose_array(x))
    expected <- t(apply(x, 3, function(v) {
      v <- matrix(v, cs$n)
      suppressWarnings(c(posterior::rhat(v), posterior::ess_bulk(v),
                         posterior::ess_tail(v)))
    }))
    expect_equal(got, expected, tolerance = 1e-8, ignore_attr = TRUE,
                 info = nm)
  }
  # many variables at once, in blocks, against one at a time
  x <- array(rnorm(40 * 4 * 25), c(40, 4, 25))
  x[, , 3] <- 1
  expect_equal(quenvale:::diagnose_array(x, block = 3),
               quenvale:::diagnose_array(x[, , 1:25, drop = FALSE], block = 25))
  expect_identical(is.na(quenvale:::diagnose_array(x)$rhat), seq_len(25) == 3)
})

test_that("every quantity a user reads is diagnosed, labelled by its group", {
  fit <- quick_fit(K = 2, data = simulate_trial(I = 5, J = 4, seed = 2),
                   chains = 3, iter = 80, warmup = 20)
  d <- fit$diagnostics
  expect_identical(names(d), c("group", "variable", "rhat", "ess_bulk", "ess_tail"))
  expect_identical(as.vector(table(d$group)[c("main", "variance", "lambda",
                                               "interaction", "scores")]),
                   c(1L + 5L + 4L, 1L, 2L, 20L, 2L * (5L + 4L)))
  expect_true(all(c("interaction[g03,e02]", "genotype_score[g05,2]",
                    "environment_score[e01,1]") %in% d$variable))
  # interaction cell g03 x e02 from the stored draws
  x <- sapply(fit$draws, function(dr) {
    rowSums(dr$alpha[, 3, ] * dr$gamma[, 2, ] *
              dr$scalar[, ncol(dr$scalar) - 1:0])
  })
  row <- d[d$variable == "interaction[g03,e02]", ]
  expect_equal(row$rhat, posterior::rhat(x))
  expect_equal(row$ess_tail, posterior::ess_tail(x))
  # aligned scores come from biplot_draws()
  xy <- biplot_draws(fit)
  g <- sapply(xy, function(c) c$genotype[, "g05", 2])
  expect_equal(d$ess_bulk[d$variable == "genotype_score[g05,2]"],
               posterior::ess_bulk(g))
  expect_equal(quenvale:::diagnose_fit(fit), d)
  # formed in blocks of a few variables: the same as all at once
  blocked <- quenvale:::diagnose_fit(fit, c("interaction", "scores"),
                                     cells = 3 * 60 * 3)
  for (g in c("interaction", "scores")) {
    whole <- quenvale:::diagnose_array(quenvale:::group_draws(fit, g))
    expect_equal(blocked[blocked$group == g, c("rhat", "ess_bulk", "ess_tail")],
                 whole, ignore_attr = TRUE, info = g)
    expect_identical(blocked$variable[blocked$group == g],
                     dimnames(quenvale:::group_draws(fit, g))[[3]])
  }

  s <- summary(fit, pars = c("interaction", "scores"))
  expect_identical(s$variable, d$variable[d$group %in% c("interaction", "scores")])
  cell <- s[s$variable == "interaction[g03,e02]", ]
  expect_equal(cell$mean, mean(x))
  expect_equal(cell$q97.5, unname(quantile(x, 0.975)))
  expect_equal(cell$rhat, row$rhat)
  expect_error(summary(fit, pars = "everything"), "`pars` must be one or more of")
  add <- quick_fit(K = 0, data = simulate_trial(I = 5, J = 4, seed = 2))
  expect_false(any(add$diagnostics$group %in% c("interaction", "scores")))
  expect_identical(nrow(summary(add, pars = "scores")), 0L)
})

test_that("the verdict names the worst quantity and the advice that fits it", {
  diag <- data.frame(group = c("main", "lambda", "lambda", "scores", "interaction"),
                     variable = c("mu", "lambda[1]", "lambda[2]",
                                  "genotype_score[g01,2]", "interaction[a,b]"),
                     rhat = c(1.001, 1.002, 1.004, 1.005, 1.002),
                     ess_bulk = c(900, 800, 700, 650, 1000),
                     ess_tail = c(900, 800, 700, 600, NA),
                     stringsAsFactors = FALSE)
  v <- quenvale:::convergence_verdict(diag, list(1L, 2L))
  expect_true(v$ok)
  expect_match(quenvale:::verdict_lines(v, 500), "^Converged: all 5 quantities")

  short <- diag
  short$ess_tail[1] <- 100
  v <- quenvale:::convergence_verdict(short, list(1L, 2L))
  expect_false(v$ok)
  lines <- quenvale:::verdict_lines(v, 500)
  expect_match(lines[1], "1 of 5 quantities fall short .* the worst is mu with bulk ESS 900, tail ESS 100")
  # 400 / 100 times the 500 draws, with a margin
  expect_match(lines[2], "^Run longer: about 2400 kept draws per chain \\(now 500\\)")

  rot <- diag
  rot$rhat[4] <- 1.2
  lines <- quenvale:::verdict_lines(quenvale:::convergence_verdict(rot, list(1L, 2:3)), 500)
  expect_match(lines[1], "the worst is genotype_score\\[g01,2\\] with R-hat 1.200")
  expect_match(lines[2], "^Terms 2 and 3 are not separated .* read their sum, the interaction, .* \\(K = 2\\)")
  # chains too short to measure are not converged
  few <- diag
  few[c("rhat", "ess_bulk", "ess_tail")] <- NA_real_
  lines <- quenvale:::verdict_lines(quenvale:::convergence_verdict(few, list(1L, 2L)), 2)
  expect_match(lines, "^Not converged: 2 kept draws per chain are too few")
  # the same score with separated terms: run longer
  lines <- quenvale:::verdict_lines(quenvale:::convergence_verdict(rot, list(1L, 2L, 3L)), 500)
  expect_match(lines[2], "^Run longer")
})

test_that("aligned scores converge where two close terms leave the raw scores unidentified", {
  # two singular values of 10 and 9.8 far above the noise: the interaction is
  # well determined, but the chains hold different rotations of terms 1 and 2
  # (without the turn of the terms between sweeps, which would mix them)
  d <- simulate_trial(I = 10, J = 8, r = 2, lambda = c(10, 9.8), sd = 0.3, seed = 3)
  fit <- quick_fit(K = 2, data = d, chains = 4, iter = 4000, warmup = 500, seed = 5,
                   moves = FALSE)
  expect_identical(quenvale:::term_groups(fit), list(1:2))
  raw <- quenvale:::diagnose_array(quenvale:::group_draws(fit, "raw_scores"))
  aligned <- fit$diagnostics[fit$diagnostics$group == "scores", ]
  expect_gt(max(raw$rhat), 1.1)
  expect_lt(max(aligned$rhat), 1.01)
  # aligned coordinates still multiply to the interaction of every draw
  xy <- biplot_draws(fit)
  inter_draws <- quenvale:::interaction_draws(fit)
  for (s in c(1, 1234, 3500)) {
    expect_equal(xy[[2]]$genotype[s, , ] %*% t(xy[[2]]$environment[s, , ]),
                 inter_draws[[2]][s, , ], tolerance = 1e-10, ignore_attr = TRUE)
  }
})

test_that("normal scores follow rank() with ties averaged, with and without ties", {
  set.seed(5)
  cases <- list(
    continuous = matrix(rnorm(300), 50),
    ties = matrix(sample(c(-1, 0, -0, 2.5, 3), 400, TRUE), 80),
    constant_and_one_off = cbind(rep(1, 9), c(5, rep(1, 8)), rnorm(9)),
    one_tie_among_many = matrix(c(rnorm(20), 1, 1), 11),
    near_ties = matrix(1 + sample(0:6, 90, TRUE) * 2^-52, 30)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    S <- nrow(x)
    # posterior's z_scale() of each column
    expected <- qnorm((apply(x, 2L, rank, ties.method = "average") - 3 / 8) /
                        (S - 2 * 3 / 8 + 1))
    got <- quenvale:::normal_scores(quenvale:::column_sort(x), S)
    expect_identical(got, expected, info = nm)
  }
})

test_that("the runs of two or more sorted values are found from where runs end", {
  withr::local_seed(4)
  # few long runs (a binary search) and many (a pass over the runs)
  for (values in list(c(1:1000, 40, 41, 41, 1000, 1000), c(1, 1:2000),
                      sample(1:30, 200, TRUE),
                      1:50, c(rep(1, 10), 2))) {
    s <- sort(values)
    ends <- c(which(diff(s) != 0), length(s))
    expect_identical(quenvale:::longer_runs(ends, length(s)),
                     which(rle(s)$lengths > 1))
  }
})

test_that("chain sums of squares taken without centring keep their digits", {
  withr::local_seed(9)
  h <- 50
  x <- cbind(rnorm(h),                      # well conditioned
             rep(3.25, h),                  # a chain that does not move
             1e4 + 1e-6 * rnorm(h),         # one that barely moves, far from 0
             qnorm(ppoints(h)) * 2 - 1)
  expected <- apply(x, 2, var) * (h - 1)
  for (centred in c(TRUE, FALSE)) {
    m <- quenvale:::chain_moments(x, h, centred = centred)
    # relative to each column's own sum, not to the largest
    expect_equal(m$ss[-2] / expected[-2], rep(1, 3), tolerance = 1e-9,
                 info = paste("centred:", centred))
    expect_identical(m$ss[2], 0)
    expect_equal(m$means, colMeans(x))
  }
})
