# The complement basis defined column by column: the column made from e_i is
# the normalised residual of e_i after projection onto the span of X and of the
# columns made before it; e_i is skipped when that residual has norm at most
# 1e-6. Projections by QR, independently of any Gram-Schmidt loop.
complement_by_projection <- function(X) {
  n <- nrow(X)
  span <- X
  out <- matrix(0, n, 0)
  for (i in seq_len(n)) {
    e <- replace(numeric(n), i, 1)
    res <- if (ncol(span) > 0) qr.resid(qr(span), e) else e
    r <- sqrt(sum(res^2))
    if (r > 1e-6) {
      out <- cbind(out, res / r)
      span <- cbind(span, res)
    }
  }
  out
}

test_that("columns_except puts the ones column first and drops column k", {
  h <- native()
  X <- matrix(as.numeric(1:12), 4, 3)
  cases <- list(
    list(k = 1, ones = FALSE, expected = X[, c(1, 3)]),
    list(k = 1, ones = TRUE, expected = cbind(1, X[, c(1, 3)])),
    list(k = 0, ones = TRUE, expected = cbind(1, X[, 2:3])),
    list(k = 2, ones = FALSE, expected = X[, 1:2]),
    list(k = 3, ones = FALSE, expected = X),
    list(k = 3, ones = TRUE, expected = cbind(1, X))
  )
  for (cs in cases) {
    expect_identical(h$h_columns_except(X, cs$k, cs$ones), unname(cs$expected),
                     info = paste("k =", cs$k, "ones =", cs$ones))
  }
  # One column, left out: the ones column alone, or nothing.
  expect_identical(h$h_columns_except(matrix(5, 3, 1), 0, TRUE), matrix(1, 3, 1))
  expect_identical(dim(h$h_columns_except(matrix(5, 3, 1), 0, FALSE)), c(3L, 0L))
})

test_that("gram_schmidt_append appends the normalised residual only above the tolerance", {
  h <- native()
  e1 <- matrix(c(1, 0, 0), 3, 1)

  # Empty basis: the vector itself, normalised.
  out <- h$h_gram_schmidt_append(matrix(0, 3, 0), c(3, 0, 4), 1e-10)
  expect_equal(out$Q, matrix(c(0.6, 0, 0.8), 3, 1), tolerance = 1e-15)
  expect_identical(out$v, c(3, 0, 4))

  # The residual overwrites v; its normalisation is appended.
  out <- h$h_gram_schmidt_append(e1, c(2, 0, -5), 1e-10)
  expect_identical(out$v, c(0, 0, -5))
  expect_identical(out$Q, cbind(e1, c(0, 0, -1)))

  # A residual norm exactly equal to the tolerance does not append; just above does.
  out <- h$h_gram_schmidt_append(e1, c(1, 0.5, 0), 0.5)
  expect_identical(out$v, c(0, 0.5, 0))
  expect_identical(out$Q, e1)
  out <- h$h_gram_schmidt_append(matrix(0, 2, 0), c(3, 4), 5)
  expect_identical(dim(out$Q), c(2L, 0L))
  out <- h$h_gram_schmidt_append(e1, c(1, 0.5, 0), 0.5 - 1e-12)
  expect_identical(out$Q, cbind(e1, c(0, 1, 0)))

  # A vector inside the span leaves the basis unchanged.
  Q <- cbind(c(1, 1, 0) / sqrt(2), c(1, -1, 0) / sqrt(2))
  out <- h$h_gram_schmidt_append(Q, c(3, -2, 0), 1e-10)
  expect_identical(out$Q, Q)
  expect_lt(sqrt(sum(out$v^2)), 1e-14)
})

test_that("the complement of the ones vector has the Helmert-type columns", {
  h <- native()
  N3 <- h$h_orthonormal_complement(matrix(1, 3, 1))
  expect_equal(N3, cbind(c(2, -1, -1) / sqrt(6), c(0, 1, -1) / sqrt(2)), tolerance = 1e-15)

  for (n in 2:9) {
    expected <- matrix(0, n, n - 1)
    for (cc in 0:(n - 2)) {
      denom <- sqrt((n - cc) * (n - cc - 1))
      expected[cc + 1, cc + 1] <- (n - cc - 1) / denom
      if (cc + 2 <= n) expected[(cc + 2):n, cc + 1] <- -1 / denom
    }
    expect_equal(h$h_orthonormal_complement(matrix(1, n, 1)), expected, tolerance = 1e-14,
                 info = paste("n =", n))
  }
})

test_that("an empty constraint gives the identity", {
  h <- native()
  for (n in c(1, 2, 5)) {
    expect_identical(h$h_orthonormal_complement(matrix(0, n, 0)), diag(n))
  }
  # columns_except of a one-column matrix without the ones column.
  expect_identical(h$h_orthonormal_complement(h$h_columns_except(matrix(2, 4, 1), 0, FALSE)),
                   diag(4))
})

test_that("dependent constraint columns contribute nothing", {
  h <- native()
  x <- c(1, 2, -1, 0.5, 3)
  ones <- rep(1, 5)
  cases <- list(
    cbind(x, x),
    cbind(ones, x, 2 * x),
    cbind(x, x + 1e-12 * c(1, 0, 0, 0, 0)),  # residual below 1e-10
    cbind(ones, x, ones - x),
    cbind(0, x)
  )
  for (i in seq_along(cases)) {
    X <- unname(cases[[i]])
    N <- h$h_orthonormal_complement(X)
    rank_x <- qr(X, tol = 1e-9)$rank
    expect_identical(ncol(N), 5L - rank_x, info = paste("case", i))
    expect_equal(crossprod(N), diag(ncol(N)), tolerance = 1e-13, info = paste("case", i))
    expect_lt(max(abs(crossprod(N, X))), 1e-10)
    expect_equal(N, complement_by_projection(X[, qr(X, tol = 1e-9)$pivot[seq_len(rank_x)], drop = FALSE]),
                 tolerance = 1e-10, info = paste("case", i))
  }
})

test_that("the complement basis is built from unit vectors in increasing order", {
  h <- native()
  withr::local_seed(51)
  for (dims in list(c(4, 1), c(6, 2), c(7, 3), c(8, 5), c(5, 4))) {
    n <- dims[1]
    X <- matrix(rnorm(prod(dims)), n, dims[2])
    N <- h$h_orthonormal_complement(X)
    expect_equal(dim(N), c(n, n - dims[2]))
    expect_equal(N, complement_by_projection(X), tolerance = 1e-10, info = paste(dims, collapse = "x"))
  }
  # A constraint lying in the span of e_0 and e_1: e_0 is used, e_1 is skipped.
  X <- cbind(c(1, 1, 0, 0))
  N <- h$h_orthonormal_complement(X)
  expect_equal(N, cbind(c(1, -1, 0, 0) / sqrt(2), c(0, 0, 1, 0), c(0, 0, 0, 1)), tolerance = 1e-15)
})

test_that("a score column's complement is orthogonal to the ones vector and the other columns", {
  h <- native()
  withr::local_seed(52)
  n <- 7
  K <- 3
  S <- h$h_orthonormal_complement(matrix(1, n, 1))[, 1:K] %*% qr.Q(qr(matrix(rnorm(K * K), K)))
  for (k in 0:(K - 1)) {
    N <- h$h_orthonormal_complement(h$h_columns_except(S, k, TRUE))
    expect_equal(dim(N), c(n, n - K))
    expect_lt(max(abs(crossprod(N, cbind(1, S[, -(k + 1)])))), 1e-13)
    expect_equal(crossprod(N), diag(n - K), tolerance = 1e-13)
    # The column being redrawn lies in the complement.
    expect_equal(sqrt(sum(crossprod(N, S[, k + 1])^2)), 1, tolerance = 1e-12)
  }
})

test_that("a constraint of full rank, or no rows, fails with Armadillo's bounds error", {
  h <- native()
  msg <- "Mat::cols(): indices out of bounds or incorrectly used"
  expect_error(h$h_orthonormal_complement(diag(2)), msg, fixed = TRUE)
  expect_error(h$h_orthonormal_complement(cbind(1, c(1, -1))), msg, fixed = TRUE)
  expect_error(h$h_orthonormal_complement(matrix(rnorm(12), 3, 4)), msg, fixed = TRUE)
  expect_error(h$h_orthonormal_complement(matrix(0, 0, 2)), msg, fixed = TRUE)
  expect_error(h$h_orthonormal_complement(matrix(0, 0, 0)), msg, fixed = TRUE)
})

# The structured complement must be the Gram-Schmidt basis itself, column for
# column: the chain's random draws are coordinates in it.
expect_same_complement <- function(h, X, label, tol = 1e-11) {
  n <- nrow(X)
  N0 <- h$h_orthonormal_complement(X)
  m <- rnorm(n)
  z <- rnorm(ncol(N0))
  S <- h$h_structured_complement(X, m, z)
  expect_identical(dim(S$basis), dim(N0), label = label)
  if (!identical(dim(S$basis), dim(N0))) return(invisible())
  expect_lt(max(abs(S$basis - N0)), tol, label = label)
  # The products without the basis: N'm and N z.
  expect_lt(max(abs(S$t_times - crossprod(N0, m))), 1e-10 * max(1, sqrt(n)), label = label)
  expect_lt(max(abs(S$times - N0 %*% z)), 1e-10 * max(1, sqrt(n)), label = label)
}

test_that("the structured complement equals the Gram-Schmidt basis for random constraints", {
  h <- native()
  withr::local_seed(53)
  sizes <- expand.grid(n = c(2, 3, 7, 20, 100, 400), a = 1:6, ones = c(FALSE, TRUE))
  sizes <- rbind(sizes, data.frame(n = 2000, a = c(6, 5), ones = c(FALSE, TRUE)))
  for (l in seq_len(nrow(sizes))) {
    n <- sizes$n[l]
    a <- sizes$a[l]
    ones <- sizes$ones[l]
    if (a + ones >= n) next
    X <- matrix(rnorm(n * a), n, a)
    if (ones) X <- cbind(1, X)
    expect_same_complement(h, X, sprintf("n = %d, a = %d, ones = %s", n, a, ones))
  }
})

test_that("score matrices as constraints: orthonormal columns orthogonal to the ones vector", {
  h <- native()
  withr::local_seed(54)
  for (n in c(5, 60, 400)) {
    for (K in 1:4) {
      S <- qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[, -1, drop = FALSE]
      for (k in 0:(K - 1)) {
        for (ones in c(TRUE, FALSE)) {
          expect_same_complement(h, h$h_columns_except(S, k, ones),
                                 sprintf("n = %d, K = %d, k = %d, ones = %s", n, K, k, ones))
        }
      }
    }
  }
})

test_that("the structured complement makes the same skip decisions", {
  h <- native()
  withr::local_seed(55)
  x <- rnorm(30)
  e <- function(n, i) replace(numeric(n), i, 1)
  cases <- list(
    ones_only = matrix(1, 9, 1),
    unit_vector = cbind(e(9, 4)),
    first_unit = cbind(e(9, 1)),
    last_unit = cbind(e(9, 9)),
    ones_and_units = cbind(1, e(12, 3), e(12, 8)),
    leading_pair = cbind(c(1, 1, 0, 0)),
    ones_and_leading_pair = cbind(1, c(1, 1, 0, 0, 0, 0)),
    supported_on_top = cbind(c(rnorm(5), numeric(25)), c(rnorm(8), numeric(22))),
    unit_at_400 = cbind(1, e(400, 7)),
    duplicated = cbind(x, x, rnorm(30)),
    scaled_copy = cbind(1, x, 2 * x),
    zero_column = cbind(0, x),
    below_tolerance = cbind(x, x + 1e-12 * e(30, 1)),
    nearly_dependent = cbind(1, x, x + 1e-7 * rnorm(30)),
    barely_independent = cbind(x, x + 1e-9 * rnorm(30), rnorm(30)),
    complement_of_one = cbind(1, matrix(rnorm(30 * 28), 30, 28)),
    # From a chain: the last two entries of a score column 1.3e-7 apart, so
    # e_17 is skipped with a residual of about 1e-7 and the rows below lose
    # their rank.
    near_equal_tail = cbind(1, c(rnorm(18), -0.03692224, -0.03692237)),
    near_equal_middle = cbind(1, c(rnorm(10), 0.2, 0.2 + 1e-9, rnorm(8)), rnorm(20))
  )
  for (nm in names(cases)) {
    X <- unname(cases[[nm]])
    expect_same_complement(h, X, nm)
    # Column t of the basis starts at the row of its unit vector.
    N0 <- h$h_orthonormal_complement(X)
    S <- h$h_structured_complement(X, numeric(nrow(X)), numeric(ncol(N0)))
    expect_identical(S$rows, apply(N0, 2, function(col) which(abs(col) > 1e-8)[1]) - 1L,
                     label = nm)
  }
})

test_that("the structured complement refuses a constraint of full rank", {
  h <- native()
  msg <- "Mat::cols(): indices out of bounds or incorrectly used"
  for (X in list(diag(2), cbind(1, c(1, -1)), matrix(rnorm(12), 3, 4), matrix(0, 0, 2))) {
    expect_error(h$h_structured_complement(X, numeric(nrow(X)), numeric(0)),
                 msg, fixed = TRUE)
  }
  # No constraint columns: the identity.
  S <- h$h_structured_complement(matrix(0, 4, 0), c(1, 2, 3, 4), c(2, 0, 1, 5))
  expect_identical(S$basis, diag(4))
  expect_identical(S$times, c(2, 0, 1, 5))
  expect_identical(S$t_times, c(1, 2, 3, 4))
})
