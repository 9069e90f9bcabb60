# One slice-sampling step written out in R with R's generators, on the
# eigen-decomposition the native step computes (the harness exposes it, since
# eigenvector signs decide the chain). Returns the new vector and the number of
# exponential and uniform draws of every coordinate.
bmf_step_r <- function(h, x, c_lin, A) {
  n <- length(x)
  eg <- h$h_eig_sym(A)
  l <- eg$values
  E <- eg$vectors
  y <- drop(crossprod(E, x))
  g <- drop(crossprod(E, c_lin))
  e <- (n - 3) / 2
  exps <- integer(n)
  unifs <- integer(n)
  for (k in seq_len(n)) {
    t0 <- y[k]
    q0 <- 1 - t0 * t0
    if (q0 < 1e-14) next
    s <- sqrt(q0)
    S <- 0
    Tsum <- 0
    for (j in seq_len(n)[-k]) {
      yj <- y[j] / s
      S <- S + l[j] * (yj * yj)
      Tsum <- Tsum + g[j] * yj
    }
    thr <- l[k] * (t0 * t0) + q0 * S + g[k] * t0 + s * Tsum + e * log(q0) - rexp(1)
    exps[k] <- 1L
    lo <- -1
    hi <- 1
    t_new <- t0
    a_new <- q0
    for (attempt in 1:200) {
      t <- lo + (hi - lo) * runif(1)
      unifs[k] <- unifs[k] + 1L
      a <- 1 - t * t
      if (a >= 0) {
        f <- a * S + l[k] * (t * t) + g[k] * t + sqrt(a) * Tsum + e * log(a)
        if (isTRUE(f > thr)) {
          t_new <- t
          a_new <- a
          break
        }
      }
      if (t < t0) lo <- t else hi <- t
    }
    y[-k] <- y[-k] * sqrt(max(a_new, 0)) / s
    y[k] <- t_new
  }
  y <- y / sqrt(sum(y * y))
  list(x = drop(E %*% y), exps = exps, unifs = unifs)
}

random_symmetric <- function(n, scale) {
  B <- matrix(rnorm(n * n), n, n)
  scale * (B + t(B)) / 2
}

unit <- function(v) v / sqrt(sum(v * v))

test_that("in one dimension the sign is drawn with one uniform, whatever A and x", {
  h <- native()
  for (c0 in c(0, 1.3, -25)) {
    for (seed in 1:8) {
      x <- value_and_state(seed, function() h$h_bmf_vector(-1, c0, matrix(NaN, 1, 1)))
      expected <- value_and_state(seed, function() if (runif(1) < plogis(2 * c0)) 1 else -1)
      expect_identical(x$value, expected$value, info = paste(c0, seed))
      expect_identical(x$state, expected$state, info = paste(c0, seed))
    }
  }
})

test_that("each coordinate takes one exponential and then 1 to 200 uniforms", {
  h <- native()
  fixtures <- withr::with_seed(41, lapply(c(2, 3, 4, 6), function(n) {
    list(x = unit(rnorm(n)), c = rnorm(n, sd = 2), A = random_symmetric(n, 3))
  }))
  for (i in seq_along(fixtures)) {
    fx <- fixtures[[i]]
    for (seed in 1:5) {
      x <- value_and_state(seed, function() h$h_bmf_vector(fx$x, fx$c, fx$A))
      expected <- value_and_state(seed, function() bmf_step_r(h, fx$x, fx$c, fx$A))
      info <- paste("n =", length(fx$x), "seed", seed)
      expect_equal(x$value, expected$value$x, tolerance = 1e-12, info = info)
      expect_identical(x$state, expected$state, info = info)
      expect_identical(expected$value$exps, rep(1L, length(fx$x)), info = info)
      expect_true(all(expected$value$unifs >= 1 & expected$value$unifs <= 200), info = info)
      expect_equal(sqrt(sum(x$value^2)), 1, tolerance = 1e-14, info = info)
    }
  }
})

test_that("a coordinate at the pole draws nothing", {
  h <- native()
  withr::local_seed(42)
  A <- random_symmetric(3, 2)
  c_lin <- rnorm(3)
  E <- h$h_eig_sym(A)$vectors
  # x is the eigenvector of the smallest eigenvalue: coordinate 0 is +-1 and is
  # skipped; the two others are still updated.
  x <- value_and_state(5, function() h$h_bmf_vector(E[, 1], c_lin, A))
  expected <- value_and_state(5, function() bmf_step_r(h, E[, 1], c_lin, A))
  expect_identical(expected$value$exps, c(0L, 1L, 1L))
  expect_identical(x$state, expected$state)
  expect_equal(x$value, expected$value$x, tolerance = 1e-12)
})

test_that("a coordinate whose 200 proposals are all rejected keeps its value", {
  h <- native()
  # The log density at the current point overflows to +Inf, so no proposal can
  # lie above the slice level.
  x0 <- c(0.6, 0.8)
  A <- diag(1e308, 2)
  c_lin <- c(1e308, 1e308)
  x <- value_and_state(3, function() h$h_bmf_vector(x0, c_lin, A))
  expected_state <- value_and_state(3, function() {
    rexp(1); runif(200); rexp(1); runif(200)
  })$state
  expect_identical(x$state, expected_state)
  expect_equal(x$value, x0, tolerance = 1e-15)
})

test_that("a failed eigen-decomposition stops with Armadillo's size error", {
  h <- native()
  A <- diag(c(1, NaN, 2))
  expect_error(h$h_bmf_vector(c(1, 0, 0), c(0, 0, 0), A),
               "matrix multiplication: incompatible matrix dimensions: 0x0 and 3x1", fixed = TRUE)
})

test_that("the vector stays on the sphere over a long chain", {
  h <- native()
  withr::local_seed(43)
  A <- random_symmetric(5, 4)
  chain <- h$h_bmf_chain(5000, unit(rnorm(5)), rnorm(5, sd = 3), A)
  expect_equal(colSums(chain^2), rep(1, 5000), tolerance = 1e-12)
})

# Expectations of x, x^2 and cross products under exp(c'x + x'Ax) on the unit
# circle (n = 2) or sphere (n = 3), by numerical integration on a fine grid.
bmf_target_moments <- function(c_lin, A) {
  n <- length(c_lin)
  if (n == 2) {
    phi <- (seq_len(20000) - 0.5) * 2 * pi / 20000
    X <- cbind(cos(phi), sin(phi))
    w <- rep(1, length(phi))
  } else {
    theta <- (seq_len(300) - 0.5) * pi / 300
    phi <- (seq_len(600) - 0.5) * 2 * pi / 600
    grid <- expand.grid(theta = theta, phi = phi)
    X <- cbind(sin(grid$theta) * cos(grid$phi), sin(grid$theta) * sin(grid$phi), cos(grid$theta))
    w <- sin(grid$theta)
  }
  log_f <- drop(X %*% c_lin) + rowSums((X %*% A) * X)
  w <- w * exp(log_f - max(log_f))
  w <- w / sum(w)
  moment_functions(X) %*% w
}

moment_functions <- function(X) {
  n <- ncol(X)
  out <- t(X)
  for (i in seq_len(n)) {
    for (j in i:n) out <- rbind(out, X[, i] * X[, j])
  }
  out
}

test_that("a long chain has the Bingham-von Mises-Fisher target as its stationary law", {
  h <- native()
  cases <- list(
    list(c = c(0, 0), A = matrix(0, 2, 2)),
    list(c = c(0.8, -1.5), A = matrix(c(1.2, 0.7, 0.7, -0.9), 2, 2)),
    list(c = c(0, 0, 0), A = matrix(0, 3, 3)),
    list(c = c(1, -0.5, 2), A = matrix(c(2, 0.5, -1, 0.5, -1, 0.3, -1, 0.3, 0.5), 3, 3)),
    list(c = c(0.2, 0, 0), A = diag(c(-3, 0, 4)))
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    n <- length(cs$c)
    x0 <- unit(seq_len(n))
    chain <- withr::with_seed(800 + i, h$h_bmf_chain(20000, x0, cs$c, cs$A))
    chain <- chain[, -(1:500), drop = FALSE]
    values <- moment_functions(t(chain))
    truth <- bmf_target_moments(cs$c, cs$A)
    for (r in seq_len(nrow(values))) {
      se <- batch_se(values[r, ])
      expect_lt(abs(mean(values[r, ]) - truth[r]), 5 * se + 1e-3,
                label = paste("case", i, "moment", r))
    }
  }
})
