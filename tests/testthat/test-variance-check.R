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
