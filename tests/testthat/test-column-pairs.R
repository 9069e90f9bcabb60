# The column-pair sweep written out in R with R's generators, with the von
# Mises draw of the reference sampler (helper-reference.R): the oracles for
# the values and for the order and number of host draws. The sweep's
# complement bases come from the helper tested in
# test-orthonormal-complement.R.
pair_sweep_r <- function(h, X, M, with_ones) {
  K <- ncol(X)
  if (K <= 1) return(X)
  log_i0 <- function(x) log(besselI(x, 0, expon.scaled = TRUE)) + x
  for (b in 1:(K - 1)) {
    for (j in (b + 1):K) {
      Xo <- X[, -c(b, j), drop = FALSE]
      if (with_ones) Xo <- cbind(1, Xo)
      N <- h$h_orthonormal_complement(Xo)
      if (ncol(N) != 2) next
      P <- drop(crossprod(N, M[, b]))
      Q <- drop(crossprod(N, M[, j]))
      H <- sqrt((P[1] + Q[2])^2 + (P[2] - Q[1])^2)
      J <- sqrt((P[1] - Q[2])^2 + (P[2] + Q[1])^2)
      p_rot <- 1 / (1 + exp(log_i0(J) - log_i0(H)))
      if (runif(1) < p_rot) {
        s <- 1
        theta <- atan2(P[2] - Q[1], P[1] + Q[2])
        kappa <- H
      } else {
        s <- -1
        theta <- atan2(P[2] + Q[1], P[1] - Q[2])
        kappa <- J
      }
      L <- if (kappa < 1e-8) (2 * runif(1) - 1) * pi else ref_von_mises(theta, kappa)
      X[, b] <- cos(L) * N[, 1] + sin(L) * N[, 2]
      X[, j] <- s * (-sin(L) * N[, 1] + cos(L) * N[, 2])
    }
  }
  X
}

# Parameter matrix of a 2 x 2 pair whose rotation angle has concentration H and
# mean direction theta_h and whose reflection angle has J and theta_j: on O(2)
# tr(M'R) is H cos(L - theta_h) for the rotation by L and J cos(L - theta_j) for
# the reflection with first column (cos L, sin L).
pair_parameter <- function(H, theta_h, J, theta_j) {
  M11_plus_M22 <- H * cos(theta_h)
  M21_minus_M12 <- H * sin(theta_h)
  M11_minus_M22 <- J * cos(theta_j)
  M21_plus_M12 <- J * sin(theta_j)
  matrix(c((M11_plus_M22 + M11_minus_M22) / 2, (M21_minus_M12 + M21_plus_M12) / 2,
           (M21_plus_M12 - M21_minus_M12) / 2, (M11_plus_M22 - M11_minus_M22) / 2), 2, 2)
}

helmert3 <- cbind(c(2, -1, -1) / sqrt(6), c(0, 1, -1) / sqrt(2))

test_that("with fewer than two columns nothing changes and nothing is drawn", {
  h <- native()
  for (X in list(matrix(0, 4, 0), matrix(c(1, -1, 0, 0) / sqrt(2), 4, 1))) {
    out <- value_and_state(1, function() h$h_column_pairs(X, X + 1, TRUE))
    expect_identical(out$value, X)
    expect_identical(out$state, value_and_state(1, function() NULL)$state)
  }
})

test_that("a pair whose complement is not two-dimensional is skipped without drawing", {
  h <- native()
  withr::local_seed(61)
  cases <- list(
    list(X = diag(3)[, 1:2], ones = FALSE),               # complement is R^3
    list(X = h$h_orthonormal_complement(matrix(1, 5, 1))[, 1:3], ones = TRUE)
  )
  for (cs in cases) {
    M <- matrix(rnorm(length(cs$X)), nrow(cs$X))
    out <- value_and_state(2, function() h$h_column_pairs(cs$X, M, cs$ones))
    expect_identical(out$value, cs$X)
    expect_identical(out$state, value_and_state(2, function() NULL)$state)
  }
})

test_that("a zero parameter matrix draws a fair orientation and a uniform angle", {
  h <- native()
  X <- helmert3
  for (seed in 1:10) {
    out <- value_and_state(seed, function() h$h_column_pairs(X, matrix(0, 3, 2), TRUE))
    expected <- value_and_state(seed, function() {
      s <- if (runif(1) < 0.5) 1 else -1
      L <- (2 * runif(1) - 1) * pi
      cbind(cos(L) * helmert3[, 1] + sin(L) * helmert3[, 2],
            s * (-sin(L) * helmert3[, 1] + cos(L) * helmert3[, 2]))
    })
    expect_equal(out$value, expected$value, tolerance = 1e-14)
    expect_identical(out$state, expected$state)
  }
})

test_that("the sweep visits the pairs in order with the stated draws", {
  h <- native()
  withr::local_seed(62)
  cases <- list(
    list(X = diag(2), ones = FALSE, scale = 2),
    list(X = helmert3, ones = TRUE, scale = 0.3),
    list(X = qr.Q(qr(matrix(rnorm(9), 3))), ones = FALSE, scale = 5),
    list(X = h$h_orthonormal_complement(matrix(1, 4, 1)), ones = TRUE, scale = 1),
    list(X = h$h_orthonormal_complement(matrix(1, 5, 1)), ones = TRUE, scale = 40)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    M <- matrix(rnorm(length(cs$X), sd = cs$scale), nrow(cs$X))
    for (seed in 1:6) {
      out <- value_and_state(seed, function() h$h_column_pairs(cs$X, M, cs$ones))
      expected <- value_and_state(seed, function() pair_sweep_r(h, cs$X, M, cs$ones))
      expect_equal(out$value, expected$value, tolerance = 1e-12, info = paste(i, seed))
      expect_identical(out$state, expected$state, info = paste(i, seed))
    }
  }
})

test_that("rotations and reflections occur in the ratio I0(H) : I0(J)", {
  h <- native()
  n_sweeps <- 4000
  cases <- list(
    list(H = 2, theta_h = 0.4, J = 0.5, theta_j = -2, ones = FALSE),
    list(H = 0.3, theta_h = 2.5, J = 4, theta_j = 1, ones = TRUE)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    M2 <- pair_parameter(cs$H, cs$theta_h, cs$J, cs$theta_j)
    # With the ones constraint in R^3 the pair lives in the Helmert plane.
    N <- if (cs$ones) helmert3 else diag(2)
    M <- N %*% M2
    X <- N
    orientation <- numeric(n_sweeps)
    angle <- numeric(n_sweeps)
    withr::with_seed(900 + i, for (it in seq_len(n_sweeps)) {
      X <- h$h_column_pairs(X, M, cs$ones)
      R <- crossprod(N, X)
      orientation[it] <- det(R)
      angle[it] <- atan2(R[2, 1], R[1, 1])
    })
    expect_equal(abs(orientation), rep(1, n_sweeps), tolerance = 1e-12)
    rotation <- orientation > 0
    p_rot <- besselI(cs$H, 0) / (besselI(cs$H, 0) + besselI(cs$J, 0))
    expect_gt(binom.test(sum(rotation), n_sweeps, p_rot)$p.value, 1e-3, label = paste("case", i))

    # Given the orientation the angle is von Mises: mean resultant I1/I0 about
    # the orientation's mean direction.
    for (orient in c("rotation", "reflection")) {
      keep <- if (orient == "rotation") rotation else !rotation
      kappa <- if (orient == "rotation") cs$H else cs$J
      theta <- if (orient == "rotation") cs$theta_h else cs$theta_j
      C <- cos(angle[keep] - theta)
      S <- sin(angle[keep] - theta)
      A <- besselI(kappa, 1) / besselI(kappa, 0)
      label <- paste("case", i, orient)
      expect_lt(abs(mean(C) - A), 4 * sd(C) / sqrt(sum(keep)), label = label)
      expect_lt(abs(mean(S)), 4 * sd(S) / sqrt(sum(keep)), label = label)
    }
  }
})

test_that("columns stay orthonormal (and centred with the ones constraint) over many sweeps", {
  h <- native()
  withr::local_seed(63)
  cases <- list(
    list(X = h$h_orthonormal_complement(matrix(1, 4, 1)), ones = TRUE),
    list(X = h$h_orthonormal_complement(matrix(1, 5, 1)), ones = TRUE),
    list(X = qr.Q(qr(matrix(rnorm(9), 3))), ones = FALSE)
  )
  for (cs in cases) {
    X <- cs$X
    M <- matrix(rnorm(length(X), sd = 3), nrow(X))
    for (it in 1:1500) X <- h$h_column_pairs(X, M, cs$ones)
    expect_equal(crossprod(X), diag(ncol(X)), tolerance = 1e-11)
    if (cs$ones) expect_lt(max(abs(colSums(X))), 1e-11)
  }
})

test_that("a non-finite parameter matrix stops the sweep with an error", {
  h <- native()
  X <- helmert3
  for (bad in c(NaN, Inf, -Inf)) {
    M <- matrix(c(1, 2, bad, 0.5, -1, 3), 3, 2)
    expect_error(h$h_column_pairs(X, M, TRUE), "non-finite", info = bad)
  }
})

test_that("the von Mises draw takes pairs of uniforms per attempt and one more at the end", {
  h <- native()
  for (kappa in c(1.4e-8, 0.05, 1, 8, 200, 1e12)) {
    for (seed in 1:8) {
      out <- value_and_state(seed, function() h$h_von_mises(0.7, kappa))
      expected <- value_and_state(seed, function() ref_von_mises(0.7, kappa))
      expect_equal(out$value, expected$value, tolerance = 1e-12, info = paste(kappa, seed))
      expect_identical(out$state, expected$state, info = paste(kappa, seed))
    }
  }
})

test_that("von Mises angles follow the von Mises distribution", {
  h <- native()
  vm_cdf <- function(theta, kappa) {
    grid <- seq(theta - pi, theta + pi, length.out = 40001)
    dens <- exp(kappa * (cos(grid - theta) - 1))
    cum <- c(0, cumsum((dens[-1] + dens[-length(dens)]) / 2))
    approxfun(grid, cum / cum[length(cum)], yleft = 0, yright = 1)
  }
  for (cs in list(c(theta = 0.3, kappa = 0.5), c(theta = -2, kappa = 3), c(theta = 3, kappa = 30))) {
    theta <- cs[["theta"]]
    kappa <- cs[["kappa"]]
    L <- withr::with_seed(round(10 * kappa), h$h_von_mises_n(2000, theta, kappa))
    label <- paste("kappa =", kappa)
    expect_true(all(L >= theta - pi & L <= theta + pi), label = label)
    expect_gt(ks.test(L, vm_cdf(theta, kappa))$p.value, 1e-3, label = label)
    C <- cos(L - theta)
    expect_lt(abs(mean(C) - besselI(kappa, 1) / besselI(kappa, 0)), 4 * sd(C) / sqrt(2000),
              label = label)
  }
})

test_that("a collapsed envelope at tiny concentration gives a uniform angle from one uniform", {
  h <- native()
  for (kappa in c(1.0e-8, 1.2e-8, 1.3e-8, 1e-12, 0)) {
    for (seed in 1:4) {
      out <- value_and_state(seed, function() h$h_von_mises(2, kappa))
      expected <- value_and_state(seed, function() (2 * runif(1) - 1) * pi)
      expect_identical(out$value, expected$value, info = paste(kappa, seed))
      expect_identical(out$state, expected$state, info = paste(kappa, seed))
    }
  }

  # In the sweep: a rotation concentration of 1.2e-8 takes the uniform angle
  # after the orientation draw, two uniforms in all.
  M <- diag(6e-9, 2)
  rotated <- 0
  for (seed in 1:8) {
    out <- value_and_state(seed, function() h$h_column_pairs(diag(2), M, FALSE))
    expected <- value_and_state(seed, function() {
      U <- runif(1)
      L <- (2 * runif(1) - 1) * pi
      s <- if (U < 1 / (1 + exp(log(besselI(0, 0)) - log(besselI(1.2e-8, 0))))) 1 else -1
      rotated <<- rotated + (s > 0)
      cbind(c(cos(L), sin(L)), s * c(-sin(L), cos(L)))
    })
    expect_equal(out$value, expected$value, tolerance = 1e-14, info = seed)
    expect_identical(out$state, expected$state, info = seed)
  }
  expect_gt(rotated, 0)
})

test_that("an unusable concentration stops the von Mises draw with an error", {
  h <- native()
  expect_error(h$h_von_mises(0, NaN), "finite")
  expect_error(h$h_von_mises(0, Inf), "finite")
  # Beyond about 6e15 the envelope constant r rounds to 1 and nothing would
  # ever be accepted.
  expect_error(h$h_von_mises(0, 1e17), "too large")
  expect_error(h$h_von_mises(0, 1e300), "too large")
  expect_lt(abs(withr::with_seed(1, h$h_von_mises(1, 1e12)) - 1), 1e-4)
})
