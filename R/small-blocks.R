# Many small symmetric matrices at once: an n x K x K array holds one
# K x K matrix per row (a genotype's or an environment's precision), and
# an n x K matrix one vector per row. The loops run over the K columns, each
# step a vector operation over the n rows; with K of 2 or 3, sums over the
# columns are written out as such loops, which costs less than rowSums() on
# a slab of a few columns.

# Lower Cholesky factors L (Q = L L') of the positive definite blocks of Q.
block_cholesky <- function(Q) {
  K <- dim(Q)[2L]
  L <- array(0, dim(Q))
  for (j in seq_len(K)) {
    d <- Q[, j, j]
    for (k in seq_len(j - 1L)) d <- d - L[, j, k]^2
    L[, j, j] <- sqrt(d)
    for (i in seq.int(j + 1L, length.out = K - j)) {
      s <- Q[, i, j]
      for (k in seq_len(j - 1L)) s <- s - L[, i, k] * L[, j, k]
      L[, i, j] <- s / L[, j, j]
    }
  }
  L
}

# y with L y = b, row by row.
block_forwardsolve <- function(L, b) {
  K <- ncol(b)
  y <- matrix(0, nrow(b), K)
  for (i in seq_len(K)) {
    s <- b[, i]
    for (k in seq_len(i - 1L)) s <- s - L[, i, k] * y[, k]
    y[, i] <- s / L[, i, i]
  }
  y
}

# x with L' x = y, row by row.
block_backsolve <- function(L, y) {
  K <- ncol(y)
  x <- matrix(0, nrow(y), K)
  for (i in rev(seq_len(K))) {
    s <- y[, i]
    for (k in seq.int(i + 1L, length.out = K - i)) s <- s - L[, k, i] * x[, k]
    x[, i] <- s / L[, i, i]
  }
  x
}

# L' x, row by row.
block_times_upper <- function(L, x) {
  K <- ncol(x)
  out <- matrix(0, nrow(x), K)
  for (i in seq_len(K)) {
    s <- L[, i, i] * x[, i]
    for (k in seq.int(i + 1L, length.out = K - i)) s <- s + L[, k, i] * x[, k]
    out[, i] <- s
  }
  out
}

# A x, row by row, for blocks A.
block_times <- function(A, x) {
  K <- ncol(x)
  out <- matrix(0, nrow(x), K)
  for (i in seq_len(K)) {
    s <- A[, i, 1L] * x[, 1L]
    for (k in seq.int(2L, length.out = K - 1L)) s <- s + A[, i, k] * x[, k]
    out[, i] <- s
  }
  out
}
