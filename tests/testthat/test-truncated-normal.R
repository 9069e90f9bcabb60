# Exact distribution function of N(m, s^2) truncated to [lo, hi], in log space
# so that it also holds far in the tails where the normal probabilities underflow.
truncated_normal_cdf <- function(m, s, lo, hi) {
  a <- (lo - m) / s
  b <- (hi - m) / s
  if (a > 0) {
    # Upper tail: P(X <= x) = (Q(a) - Q(z)) / (Q(a) - Q(b)), Q the upper tail.
    la <- pnorm(a, lower.tail = FALSE, log.p = TRUE)
    lb <- pnorm(b, lower.tail = FALSE, log.p = TRUE)
    function(x) {
      lz <- pnorm((pmin(pmax(x, lo), hi) - m) / s, lower.tail = FALSE, log.p = TRUE)
      -expm1(lz - la) / -expm1(lb - la)
    }
  } else {
    la <- pnorm(a, log.p = TRUE)
    lb <- pnorm(b, log.p = TRUE)
    function(x) {
      lz <- pnorm((pmin(pmax(x, lo), hi) - m) / s, log.p = TRUE)
      -expm1(la - lz) / -expm1(la - lb) * exp(lz - lb)
    }
  }
}

test_that("inversion regions take one uniform and invert the tail the interval lies in", {
  h <- native()
  cases <- data.frame(
    m = c(0, 1, -0.5, 0, 2, 0.3, 0, 3),
    s = c(1, 2, 0.7, 1, 1.5, 0.8, 1, 0.1),
    lo = c(1, 3, 1, 0, -Inf, -0.5, -Inf, 5),
    hi = c(2, Inf, 1.2, Inf, 2.5, 1.5, Inf, 6),
    upper = c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    native_draw <- value_and_state(100 + i, function() h$h_truncated_normal(cs$m, cs$s, cs$lo, cs$hi))
    r_draw <- value_and_state(100 + i, function() {
      U <- runif(1)
      a <- (cs$lo - cs$m) / cs$s
      b <- (cs$hi - cs$m) / cs$s
      if (cs$upper) {
        # Upper-tail probabilities: U = 0 maps to hi, U = 1 to lo.
        pa <- pnorm(a, lower.tail = FALSE)
        pb <- pnorm(b, lower.tail = FALSE)
        qnorm((pa - pb) * U + pb, lower.tail = FALSE) * cs$s + cs$m
      } else {
        pa <- pnorm(a)
        pb <- pnorm(b)
        cs$s * qnorm((pb - pa) * U + pa) + cs$m
      }
    })
    expect_equal(native_draw$value, r_draw$value, tolerance = 1e-13, info = paste("case", i))
    expect_identical(native_draw$state, r_draw$state, info = paste("case", i))
    expect_true(native_draw$value >= cs$lo && native_draw$value <= cs$hi, info = paste("case", i))
  }
})

test_that("a lower bound equal to the mean takes the lower-tail form", {
  h <- native()
  # Lower-tail form: U maps to qnorm(0.5 + U / 2); the upper-tail form would give
  # qnorm(1 - U / 2), a different point of the same distribution.
  for (seed in 1:5) {
    x <- value_and_state(seed, function() h$h_truncated_normal(0, 1, 0, Inf))
    U <- withr::with_seed(seed, runif(1))
    expect_equal(x$value, qnorm(0.5 * U + 0.5), tolerance = 1e-13)
  }
})

test_that("the tail step takes one exponential and no uniform", {
  h <- native()
  cases <- data.frame(
    m = c(-40, 0, 40, 2),
    s = c(1, 0.5, 1, 0.01),
    lo = c(0, 25, -Inf, -Inf),
    hi = c(Inf, Inf, 0, 1.5)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    a <- (cs$lo - cs$m) / cs$s
    b <- (cs$hi - cs$m) / cs$s
    native_draw <- value_and_state(200 + i, function() h$h_truncated_normal(cs$m, cs$s, cs$lo, cs$hi))
    r_draw <- value_and_state(200 + i, function() {
      E <- rexp(1)
      if (a > 0) cs$lo + cs$s * E / a else cs$hi + cs$s * E / b
    })
    expect_equal(native_draw$value, r_draw$value, tolerance = 1e-14, info = paste("case", i))
    expect_identical(native_draw$state, r_draw$state, info = paste("case", i))
    expect_true(native_draw$value >= cs$lo && native_draw$value <= cs$hi, info = paste("case", i))
  }
  # The first case exactly as it reads: lo = 0, m = -40, s = 1 gives 0 + E / 40.
  x <- value_and_state(7, function() h$h_truncated_normal(-40, 1, 0, Inf))
  expect_equal(x$value, withr::with_seed(7, rexp(1)) / 40, tolerance = 1e-15)
})

test_that("a sequence of calls consumes exactly one variate per call, in call order", {
  h <- native()
  native_draws <- value_and_state(11, function() {
    c(
      h$h_truncated_normal(0, 1, 1, 2),      # upper inversion: runif
      h$h_truncated_normal(-40, 1, 0, Inf),  # upper tail step: rexp
      h$h_truncated_normal(0, 1, -1, 1),     # lower inversion: runif
      h$h_truncated_normal(40, 1, -Inf, 0),  # lower tail step: rexp
      h$h_truncated_normal(0, 1, 3, 2)       # inverted interval: rexp
    )
  })
  r_state <- value_and_state(11, function() {
    runif(1); rexp(1); runif(1); rexp(1); rexp(1)
  })$state
  expect_identical(native_draws$state, r_state)
})

test_that("an inverted or empty interval returns the exponential step's value", {
  h <- native()
  cases <- data.frame(
    m = c(0, 0, 0, 1),
    s = c(1, 1, 1, 2),
    lo = c(2, 1, -1, 0.5),
    hi = c(1, 1, -2, 0.5)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    a <- (cs$lo - cs$m) / cs$s
    b <- (cs$hi - cs$m) / cs$s
    native_draw <- value_and_state(300 + i, function() h$h_truncated_normal(cs$m, cs$s, cs$lo, cs$hi))
    r_draw <- value_and_state(300 + i, function() {
      E <- rexp(1)
      if (a > 0) cs$lo + cs$s * E / a else cs$hi + cs$s * E / b
    })
    expect_equal(native_draw$value, r_draw$value, tolerance = 1e-14, info = paste("case", i))
    expect_identical(native_draw$state, r_draw$state, info = paste("case", i))
  }
})

test_that("the tail step stays inside a narrow finite interval", {
  h <- native()
  cases <- data.frame(
    m = c(0, 0, -100, 0, 0, 0, 0),
    s = c(1, 1, 2, 1, 1, 1, 1),
    lo = c(40, 38.6, 0, -40.05, 1e-17, -1e-17, -1e-17),
    hi = c(40.05, 38.6 + 1e-9, 0.001, -40, 1.5e-17, 1e-17, 0)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    draws <- value_and_state(400 + i, function() h$h_truncated_normal_n(200, cs$m, cs$s, cs$lo, cs$hi))
    expect_true(all(draws$value >= cs$lo & draws$value <= cs$hi), info = paste("case", i))
    expect_identical(draws$state, value_and_state(400 + i, function() rexp(200))$state,
                     info = paste("case", i))
  }

  # The exponential tail of rate a (in standard units) truncated to [lo, hi],
  # inverted at the same exponential variate; for hi -> Inf it becomes lo + s E / a.
  m <- -100; s <- 2; lo <- 0
  a <- (lo - m) / s
  for (hi in c(0.001, 0.01, 0.1, 1)) {
    x <- value_and_state(9, function() h$h_truncated_normal(m, s, lo, hi))
    E <- withr::with_seed(9, rexp(1))
    expected <- lo - (s / a) * log1p(-(1 - exp(-a * (hi - lo) / s)) * (1 - exp(-E)))
    expect_equal(x$value, expected, tolerance = 1e-12)
  }
  far <- withr::with_seed(9, h$h_truncated_normal(m, s, lo, 1e6))
  expect_equal(far, lo + s * withr::with_seed(9, rexp(1)) / a, tolerance = 1e-12)

  # Mirror image below the mean.
  x <- value_and_state(10, function() h$h_truncated_normal(100, 2, -0.01, 0))
  E <- withr::with_seed(10, rexp(1))
  b <- (0 - 100) / 2
  expected <- 0 - (2 / b) * log1p(-(1 - exp(b * 0.01 / 2)) * (1 - exp(-E)))
  expect_equal(x$value, expected, tolerance = 1e-12)
})

test_that("draws follow the exact truncated normal distribution", {
  h <- native()
  cases <- data.frame(
    label = c("inside", "upper tail", "far upper tail, inversion", "tail step",
              "narrow tail step", "lower tail step"),
    m = c(0.3, 0, 0, 0, 0, 0),
    s = c(0.8, 1, 1, 1, 1, 1),
    lo = c(-0.5, 3, 30, 40, 39, -39.1),
    hi = c(1.5, Inf, Inf, Inf, 39.05, -39)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    x <- withr::with_seed(500 + i, h$h_truncated_normal_n(2000, cs$m, cs$s, cs$lo, cs$hi))
    cdf <- truncated_normal_cdf(cs$m, cs$s, cs$lo, cs$hi)
    expect_gt(suppressWarnings(ks.test(x, cdf)$p.value), 1e-3, label = cs$label)
  }
})

test_that("an unusable mean or standard deviation stops with an error", {
  h <- native()
  expect_error(h$h_truncated_normal(0, 0, 0, 1), "standard deviation")
  expect_error(h$h_truncated_normal(0, -1, 0, 1), "standard deviation")
  expect_error(h$h_truncated_normal(0, NaN, 0, 1), "standard deviation")
  expect_error(h$h_truncated_normal(0, Inf, 0, 1), "standard deviation")
  expect_error(h$h_truncated_normal(NaN, 1, 0, 1), "mean")
  expect_error(h$h_truncated_normal(Inf, 1, 0, 1), "mean")
  expect_error(h$h_truncated_normal(-Inf, 1, 0, 1), "mean")
})
