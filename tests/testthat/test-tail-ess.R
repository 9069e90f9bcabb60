test_that("tail ESS from the positions of the tail draws equals posterior's ess_tail()", {
  withr::local_seed(11)
  ar <- function(n, phi) as.vector(stats::filter(rnorm(n), phi, "recursive"))
  # iterations, chains, and a maker of one variable's n x m draws
  cases <- list(
    one_chain = list(n = 500, m = 1, f = function(n, m) rnorm(n)),
    odd_length = list(n = 301, m = 3, f = function(n, m) rnorm(n * m)),
    short_odd = list(n = 9, m = 2, f = function(n, m) rnorm(n * m)),
    # ties at both quantiles: the indicators hold most of the draws
    few_values = list(n = 200, m = 4,
                      f = function(n, m) sample(0:3, n * m, TRUE, c(.5, .3, .15, .05))),
    # the top value holds more than 5% of the draws: no draw above the 95%
    # quantile, a constant indicator
    no_upper_tail = list(n = 100, m = 2,
                         f = function(n, m) sample(0:1, n * m, TRUE, c(.8, .2))),
    # repeated draws, as a sampler that rejects moves leaves them
    sticky = list(n = 400, m = 4,
                  f = function(n, m) rep(rnorm(n * m / 4), each = 4)),
    # every tail draw in one chain: the other chains have none
    tail_in_one_chain = list(n = 100, m = 4,
                             f = function(n, m) c(rnorm(n) - 10, rnorm(n * (m - 1)))),
    # tail indicators correlated beyond the lags taken as counts: the FFT
    slow_mixing = list(n = 2000, m = 2,
                       f = function(n, m) c(ar(n, 0.999), ar(n, 0.999))),
    anticorrelated = list(n = 250, m = 2,
                          f = function(n, m) ar(n * m, -0.7))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    x <- array(replicate(3, cs$f(cs$n, cs$m)), c(cs$n, cs$m, 3))
    x[, , 3] <- -x[, , 1] # the tails swap: the same tail ESS
    got <- quenvale:::diagnose_array(x)$ess_tail
    expected <- apply(x, 3, function(v) {
      suppressWarnings(posterior::ess_tail(matrix(v, cs$n)))
    })
    expect_equal(got, expected, tolerance = 1e-8, info = nm)
  }
})

test_that("the count of sorted values at or below a bound equals findInterval()", {
  withr::local_seed(3)
  sorted <- cbind(sort(rnorm(50)), sort(sample(1:4, 50, TRUE)), rep(2, 50),
                  sort(rnorm(50)))
  bounds <- list(c(0, 2, 2, -Inf), c(-5, 0.5, 1, 5), c(sorted[1, 1], 4, 3, sorted[50, 4]))
  for (q in bounds) {
    expected <- vapply(1:4, function(j) findInterval(q[j], sorted[, j]), 0L)
    expect_identical(quenvale:::count_at_most(sorted, q), expected)
  }
})
