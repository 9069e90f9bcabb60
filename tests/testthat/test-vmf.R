# Wood's (1994) rejection draw written out in R with R's own generators: the
# oracle for the values and for the order and number of host draws.
wood_draw_r <- function(h) {
  m <- length(h)
  m1 <- m - 1
  d <- sqrt(sum(h * h))
  mu <- h / d
  b <- m1 / (2 * d + sqrt(4 * d * d + m1 * m1))
  x0 <- (1 - b) / (1 + b)
  cc <- d * x0 + m1 * log(1 - x0 * x0)
  attempts <- 0
  repeat {
    attempts <- attempts + 1
    Z <- rbeta(1, m1 / 2, m1 / 2)
    W <- (1 - (1 + b) * Z) / (1 - (1 - b) * Z)
    U <- runif(1)
    if (isTRUE(d * W + m1 * log(1 - x0 * W) - cc >= log(U))) break
  }
  v <- rnorm(m)
  v <- v - sum(v * mu) * mu
  v <- v / sqrt(sum(v * v))
  list(u = W * mu + sqrt(max(0, 1 - W * W)) * v, W = W, attempts = attempts)
}

# Mean resultant length E[u'mu] of the von Mises-Fisher distribution in R^m.
vmf_mean_resultant <- function(m, d) {
  besselI(d, m / 2, expon.scaled = TRUE) / besselI(d, m / 2 - 1, expon.scaled = TRUE)
}

test_that("an empty parameter gives an empty vector and draws nothing", {
  h <- native()
  x <- value_and_state(1, function() h$h_vmf_vector(numeric(0)))
  expect_length(x$value, 0)
  expect_identical(x$state, value_and_state(1, function() NULL)$state)
})

test_that("in one dimension the sign is drawn with one uniform", {
  h <- native()
  for (h0 in c(0, 20, -3, 0.7)) {
    for (seed in 1:8) {
      x <- value_and_state(seed, function() h$h_vmf_vector(h0))
      expected <- value_and_state(seed, function() if (runif(1) < plogis(2 * h0)) 1 else -1)
      expect_identical(x$value, expected$value, info = paste(h0, seed))
      expect_identical(x$state, expected$state, info = paste(h0, seed))
    }
  }
})

test_that("a parameter of norm below 1e-12 gives the direction of m normals", {
  h <- native()
  for (hv in list(c(0, 0, 0, 0), c(3e-13, 4e-13), c(0, 9e-13, 0))) {
    x <- value_and_state(21, function() h$h_vmf_vector(hv))
    expected <- value_and_state(21, function() {
      z <- rnorm(length(hv))
      z / sqrt(sum(z * z))
    })
    expect_equal(x$value, expected$value, tolerance = 1e-14)
    expect_identical(x$state, expected$state)
  }
})

test_that("the rejection draw takes (beta, uniform) pairs and then exactly m normals", {
  h <- native()
  cases <- list(
    c(0.3, 0),                      # m = 2: beta shapes 0.5
    c(1e-12, 0, 0),                 # norm exactly 1e-12: rejection scheme
    c(0.01, -0.02, 0.03, 0, 0.04),  # weak concentration
    c(25, -30, 5, 10),              # strong concentration
    seq(-1, 1, length.out = 10)
  )
  max_attempts <- 0
  for (i in seq_along(cases)) {
    for (seed in 1:10) {
      x <- value_and_state(seed, function() h$h_vmf_vector(cases[[i]]))
      expected <- value_and_state(seed, function() wood_draw_r(cases[[i]]))
      expect_equal(x$value, expected$value$u, tolerance = 1e-12, info = paste(i, seed))
      expect_identical(x$state, expected$state, info = paste(i, seed))
      # u'mu is the accepted W.
      mu <- cases[[i]] / sqrt(sum(cases[[i]]^2))
      expect_equal(sum(x$value * mu), expected$value$W, tolerance = 1e-12)
      expect_equal(sqrt(sum(x$value^2)), 1, tolerance = 1e-14)
      max_attempts <- max(max_attempts, expected$value$attempts)
    }
  }
  # The fixtures include draws that needed more than one attempt.
  expect_gt(max_attempts, 1)
})

test_that("the mean resultant length matches the Bessel-function ratio", {
  h <- native()
  grid <- expand.grid(m = c(2, 3, 5, 10), d = c(0.5, 2, 10, 50))
  n <- 4000
  for (i in seq_len(nrow(grid))) {
    m <- grid$m[i]
    d <- grid$d[i]
    mu <- seq_len(m) - (m + 1) / 2
    mu <- mu / sqrt(sum(mu^2))
    draws <- withr::with_seed(600 + i, h$h_vmf_vector_n(n, d * mu))
    label <- paste0("m = ", m, ", d = ", d)
    expect_equal(colSums(draws^2), rep(1, n), tolerance = 1e-12)
    cosines <- drop(crossprod(draws, mu))
    A <- vmf_mean_resultant(m, d)
    expect_lt(abs(mean(cosines) - A), 4 * sd(cosines) / sqrt(n), label = label)
    # The mean vector is A mu: no bias in the directions orthogonal to mu.
    off <- rowMeans(draws) - A * mu
    se <- apply(draws, 1, sd) / sqrt(n)
    expect_true(all(abs(off) < 4.5 * se), label = label)
  }
})

test_that("the component along the mean direction has the von Mises-Fisher marginal", {
  h <- native()
  # Density of W = u'mu on [-1, 1]: proportional to exp(d w) (1 - w^2)^((m - 3) / 2).
  # With w = cos(phi) the integrand exp(d cos(phi)) sin(phi)^(m - 2) is smooth.
  marginal_cdf <- function(m, d) {
    dens <- function(phi) exp(d * (cos(phi) - 1)) * sin(phi)^(m - 2)
    total <- integrate(dens, 0, pi, rel.tol = 1e-10)$value
    Vectorize(function(w) {
      if (w <= -1) return(0)
      if (w >= 1) return(1)
      integrate(dens, acos(w), pi, rel.tol = 1e-10)$value / total
    })
  }
  for (cs in list(c(m = 3, d = 1.5), c(m = 2, d = 0.7), c(m = 5, d = 4), c(m = 3, d = 30))) {
    m <- cs[["m"]]
    d <- cs[["d"]]
    mu <- c(1, rep(0, m - 1))
    draws <- withr::with_seed(700 + m, h$h_vmf_vector_n(1000, d * mu))
    W <- draws[1, ]
    if (m == 3) {
      # Closed form: exp(d w) on [-1, 1].
      cdf <- function(w) expm1(d * (pmin(pmax(w, -1), 1) + 1)) / expm1(2 * d)
    } else {
      cdf <- marginal_cdf(m, d)
    }
    expect_gt(ks.test(W, cdf)$p.value, 1e-3, label = paste0("m = ", m, ", d = ", d))
  }
})

test_that("a non-finite parameter vector stops with an error instead of looping", {
  h <- native()
  for (hv in list(NaN, Inf, c(1, NaN), c(Inf, 0), c(0, 0, -Inf, 1), c(NA, 1, 2))) {
    expect_error(h$h_vmf_vector(hv), "non-finite", info = paste(hv, collapse = " "))
  }
})

test_that("a concentration too large for the rejection envelope stops with an error", {
  h <- native()
  # Where 1 - x0^2 rounds to 0 no attempt could ever be accepted.
  expect_error(h$h_vmf_vector(c(1e17, 0, 0)), "too large")
  expect_error(h$h_vmf_vector(c(0, 3e300)), "too large")
  # Just below that, the draw works and sits on the mean direction.
  u <- withr::with_seed(1, h$h_vmf_vector(c(1e15, 0, 0)))
  expect_equal(u, c(1, 0, 0), tolerance = 1e-6)
})
