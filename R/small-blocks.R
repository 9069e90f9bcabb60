# Many small symmetric matrices at once: an n x K x K array holds one
# K x K matrix per row (a genotype's or an environment's precision), and
# an n x K matrix one vector per row. The loops run over the K columns, each
# step a vector operation over the n rows.

# Lower Cholesky factors L (Q = L L') of the positive definite blocks of Q.
block_cholesky <- function(Q) {
  K <- dim(Q)[2L]
  L <- array(0, dim(Q))
  for (j in seq_len(K)) {
    before <- seq_len(j - 1L)
    d <- Q[, j, j] - rowSums(L[, j, before, drop = FALSE]^2)
    L[, j, j] <- sqrt(d)
    for (i in seq.int(j + 1L, length.out = K - j)) {
      L[, i, j] <- (Q[, i, j] -
                      rowSums(L[, i, before, drop = FALSE] *
                                L[, j, before, drop = FALSE])) / L[, j, j]
    }
  }
  L
}

# y with L y = b, row by row.
block_forwardsolve <- function(L, b) {
  K <- ncol(b)
  y <- matrix(0, nrow(b), K)
  for (i in seq_len(K)) {
    before <- seq_len(i - 1L)
    y[, i] <- (b[, i] - rowSums(slab(L, i, before) *
                                  y[, before, drop = FALSE])) / L[, i, i]
  }
  y
}

# x with L' x = y, row by row.
block_backsolve <- function(L, y) {
  K <- ncol(y)
  x <- matrix(0, nrow(y), K)
  for (i in rev(seq_len(K))) {
    after <- seq.int(i + 1L, length.out = K - i)
    x[, i] <- (y[, i] - rowSums(slab(L, after, i) *
                                  x[, after, drop = FALSE])) / L[, i, i]
  }
  x
}

# L' x, row by row.
block_times_upper <- function(L, x) {
  K <- ncol(x)
  out <- matrix(0, nrow(x), K)
  for (i in seq_len(K)) {
    rows <- seq.int(i, K)
    out[, i] <- rowSums(slab(L, rows, i) * x[, rows, drop = FALSE])
  }
  out
}

# A x, row by row, for blocks A.
block_times <- function(A, x) {
  K <- ncol(x)
  out <- matrix(0, nrow(x), K)
  for (i in seq_len(K)) out[, i] <- rowSums(slab(A, i, seq_len(K)) * x)
  out
}

# The entries [, i, j] of the blocks as an n-row matrix (i or j a single
# index).
slab <- function(A, i, j) {
  matrix(A[, i, j], dim(A)[1L])
}
