# The print's advice on per-environment residual variances.

test_that("the pooled within-cell test is Bartlett's test", {
  # only genotype g1 is replicated, so each environment's pooled variance
  # is that of g1's plots there, as stats::bartlett.test() takes it
  set.seed(71)
  d <- expand.grid(gen = c("g1", "g2", "g3"), env = sprintf("e%d", 1:4),
                   stringsAsFactors = FALSE)
  extra <- d[rep(which(d$gen == "g1"), each = 3), ]
  d <- rbind(d, extra)
  d$y <- rnorm(nrow(d), 10, c(e1 = 1, e2 = 2, e3 = 0.5, e4 = 3)[d$env])
  trial <- quenvale:::prepare_trial(d, "y", "gen", "env")
  ev <- quenvale:::environment_variances(trial)
  g1 <- d[d$gen == "g1", ]
  classical <- bartlett.test(y ~ factor(env), data = g1)
  expect_equal(ev$statistic, unname(classical$statistic))
  expect_equal(ev$p_value, classical$p.value)
  expect_equal(unname(ev$sd), as.vector(tapply(g1$y, g1$env, sd)))
  expect_equal(unname(ev$df), rep(3, 4))
  # without replicated cells there is nothing to test
  expect_null(quenvale:::environment_variances(
    quenvale:::prepare_trial(d[!duplicated(d[c("gen", "env")]), ], "y",
                             "gen", "env")))
})

test_that("print() suggests per-environment variances where plots plainly differ", {
  even <- simulate_trial(I = 6, J = 5, r = 3, sd = 0.5, seed = 72)
  uneven <- even
  # standard deviations twelvefold apart between environments
  spread <- c(e01 = 0.25, e02 = 0.5, e03 = 1, e04 = 2, e05 = 3)
  cell_mean <- ave(even$y, even$gen, even$env)
  uneven$y <- cell_mean + (even$y - cell_mean) / 0.5 * spread[uneven$env]
  cases <- list(
    list(data = uneven, variance = "common", advised = TRUE),
    list(data = even, variance = "common", advised = FALSE),
    list(data = uneven, variance = "environment", advised = FALSE)
  )
  for (case in cases) {
    fit <- quick_fit(K = 1, data = case$data, variance = case$variance,
                     iter = 30, warmup = 10)
    out <- paste(capture.output(print(fit)), collapse = " ")
    expect_identical(grepl("Consider variance = \"environment\"", out),
                     case$advised,
                     label = paste(case$variance, case$advised))
  }
  fit <- quick_fit(K = 1, data = uneven, iter = 30, warmup = 10)
  expect_match(quenvale:::variance_advice(fit), "from 0.2[0-9]* in e01 to [0-9.]+ in e05")
})

test_that("variance = \"auto\" fits per-environment variances only where the spreads plainly differ and the design carries them", {
  even <- simulate_trial(I = 6, J = 5, r = 3, sd = 0.5, seed = 72)
  cell_mean <- ave(even$y, even$gen, even$env)
  spread <- c(e01 = 0.25, e02 = 0.5, e03 = 1, e04 = 2, e05 = 3)
  uneven <- even
  uneven$y <- cell_mean + (even$y - cell_mean) / 0.5 * spread[uneven$env]
  # one plot per cell: nothing to compare
  unreplicated <- uneven[uneven$rep == 1L, ]
  # e05 keeps a single replicated cell of two plots: one degree of freedom
  thin_env <- uneven[uneven$env != "e05" | uneven$rep == 1L |
                       (uneven$gen == "g01" & uneven$rep == 2L), ]
  cases <- list(
    list(data = uneven, variance = "auto", K = 1, fitted = "environment",
         why = "plainly unequal spreads"),
    list(data = even, variance = "auto", K = 1, fitted = "common",
         why = "no plainly unequal spreads"),
    list(data = unreplicated, variance = "auto", K = 1, fitted = "common",
         why = "fewer than two environments have replicated cells"),
    list(data = thin_env, variance = "auto", K = 1, fitted = "common",
         why = "e05 has fewer than two replicated plots"),
    # four terms need two free directions each under per-environment
    # variances, which four free environment directions do not give
    list(data = uneven, variance = "auto", K = 4, fitted = "common",
         why = "K = 4 terms leave too few free directions"),
    list(data = uneven, variance = "common", K = 1, fitted = "common",
         why = NULL),
    list(data = even, variance = "environment", K = 1,
         fitted = "environment", why = NULL)
  )
  for (case in cases) {
    label <- paste(case$variance, case$fitted, case$why)
    fit <- suppressMessages(qnv_fit(case$data, "y", "gen", "env", K = case$K,
                                    variance = case$variance, chains = 2,
                                    iter = 30, warmup = 10, seed = 3,
                                    until_converged = FALSE,
                                    diagnostics = FALSE))
    expect_identical(fit$variance, case$fitted, label = label)
    n_var <- if (case$fitted == "environment") 5L else 1L
    expect_length(fit$last[[1]]$sigma2, n_var)
    out <- gsub("\\s+", " ", paste(capture.output(print(fit)),
                                    collapse = " "))
    if (is.null(case$why)) {
      expect_false(grepl("variance = \"auto\"", out, fixed = TRUE),
                   label = label)
    } else {
      expect_true(grepl("Variance model (variance = \"auto\")", out,
                        fixed = TRUE), label = label)
      expect_true(grepl(case$why, out, fixed = TRUE), label = label)
    }
  }
  # the spreads printed for the choice are the pooled within-cell standard
  # deviations, 2 degrees of freedom in each of the 6 cells of an environment
  fit <- suppressMessages(qnv_fit(uneven, "y", "gen", "env", K = 1,
                                  chains = 2, iter = 30, warmup = 10, seed = 3,
                                  until_converged = FALSE))
  within_sd <- sqrt(tapply((uneven$y - cell_mean)^2, uneven$env, sum) / 12)
  expect_match(fit$variance_choice$reason,
               sprintf("from %s in e01 to %s in e05",
                       signif(within_sd[["e01"]], 2),
                       signif(within_sd[["e05"]], 2)), fixed = TRUE)
  # a fit forced to one variance is not told to reconsider if it was chosen
  expect_length(quenvale:::variance_advice(fit), 0L)
})
