# Convergence diagnostics of many quantities at once: rank-normalised split
# R-hat and bulk and tail effective sample sizes (Vehtari, Gelman, Simpson,
# Carpenter and Buerkner 2021), computed as the posterior package computes
# them, but for a whole array of variables in a few vectorised passes, so
# that the thousands of interaction cells of a large trial are diagnosed in
# seconds.

# Diagnostics of the variables of an iterations x chains x variables array:
# a data frame with columns rhat, ess_bulk and ess_tail, one row per
# variable. `block` variables are handled at a time to bound the memory of
# the autocovariances; by default as many as keep each working array near
# `cells` numbers, small enough for the allocator to reuse its memory
# rather than map fresh pages for every temporary, which on long chains
# cost more than the arithmetic.
diagnose_array <- function(x, block = NULL, cells = 2^19) {
  V <- dim(x)[3L]
  block <- block %||% max(2L, floor(cells / max(dim(x)[1L] * dim(x)[2L], 1)))
  out <- matrix(NA_real_, V, 3L,
                dimnames = list(dimnames(x)[[3L]],
                                c("rhat", "ess_bulk", "ess_tail")))
  for (b in split(seq_len(V), ceiling(seq_len(V) / block))) {
    out[b, ] <- diagnose_block(x[, , b, drop = FALSE])
  }
  as.data.frame(out)
}

diagnose_block <- function(x) {
  d <- dim(x)
  n <- d[1L]
  m <- d[2L]
  V <- d[3L]
  flat <- matrix(x, n * m, V)
  bad <- !is.finite(colSums(flat))
  bad[!bad] <- constant_columns(flat[, !bad, drop = FALSE])
  out <- matrix(NA_real_, V, 3L)
  ok <- which(!bad)
  if (!length(ok) || n < 2L) return(out)
  if (length(ok) < V) {
    x <- x[, , ok, drop = FALSE]
    flat <- flat[, ok, drop = FALSE]
  }

  # the folded draws and the tail indicators are taken of the split chains
  # directly: splitting commutes with these elementwise maps
  split <- split_chain_array(x)
  S <- length(split) / length(ok)
  z <- z_scale_array(split)
  z_constant <- constant_columns(matrix(z, S, length(ok)))
  med <- apply(flat, 2L, stats::median)
  folded <- abs(split - rep(med, each = S))
  rhat <- pmax(rhat_array(z, z_constant), rhat_array(z_scale_array(folded)))
  bulk <- ess_array(z, z_constant)
  q <- apply(flat, 2L, stats::quantile, probs = c(0.05, 0.95),
             names = FALSE)
  lower <- array(as.double(split <= rep(q[1L, ], each = S)), dim(split))
  upper <- array(as.double(split <= rep(q[2L, ], each = S)), dim(split))
  # an indicator is constant when it is all 0 or all 1
  indicator_constant <- function(ind) {
    hits <- colSums(matrix(ind, S, length(ok)))
    hits == 0 | hits == S
  }
  tail <- pmin(ess_array(lower, indicator_constant(lower)),
               ess_array(upper, indicator_constant(upper)))
  out[ok, ] <- cbind(rhat, bulk, tail)
  out
}

# Columns of finite numbers whose largest and smallest values differ by less
# than the machine epsilon, the test posterior uses for a constant variable.
constant_columns <- function(x) {
  if (!ncol(x)) return(logical())
  tx <- t(x)
  cols <- seq_len(ncol(x))
  hi <- x[cbind(max.col(tx, ties.method = "first"), cols)]
  lo <- x[cbind(max.col(-tx, ties.method = "first"), cols)]
  abs(hi - lo) < .Machine$double.eps
}

# Each chain cut into its first and second half (the middle iteration of an
# odd number left out): iterations x 2 chains x variables.
split_chain_array <- function(x) {
  d <- dim(x)
  n <- d[1L]
  if (n == 1L) return(x)
  h <- floor(n / 2)
  m <- d[2L]
  V <- d[3L]
  flat <- matrix(x, n, m * V)
  both <- cbind(flat[seq_len(h), , drop = FALSE],
                flat[(n - h + 1L):n, , drop = FALSE])
  # for each variable its m first halves, then its m second halves
  cols <- rbind(matrix(seq_len(m * V), m), matrix(m * V + seq_len(m * V), m))
  array(both[, as.vector(cols)], c(h, 2L * m, V))
}

# Normal scores of the ranks of each variable's draws (ties averaged).
z_scale_array <- function(x) {
  d <- dim(x)
  S <- d[1L] * d[2L]
  flat <- matrix(x, S, d[3L])
  r <- column_ranks(flat)
  array(stats::qnorm((r - 3 / 8) / (S - 2 * 3 / 8 + 1)), d)
}

# rank(ties.method = "average") of every column of a matrix of finite
# numbers, from one radix sort by column and value: in sorted order each run of tied
# values gets the mean of its first and last position.
column_ranks <- function(x) {
  S <- nrow(x)
  V <- ncol(x)
  if (!S || !V) return(x + 0)
  # positions in x, column by column and by value within each column
  idx <- order(rep(seq_len(V), each = S), x, method = "radix")
  sorted <- matrix(x[idx], S, V)
  starts <- matrix(TRUE, S, V)
  if (S > 1L) starts[-1L, ] <- sorted[-1L, , drop = FALSE] !=
    sorted[-S, , drop = FALSE]
  pos <- rep(seq_len(S), V)
  r <- numeric(S * V)
  if (all(starts)) {
    # no ties, the usual case of continuous draws
    r[idx] <- pos
    return(matrix(r, S, V))
  }
  first <- which(starts)
  last <- c(first[-1L] - 1L, S * V)
  run <- cumsum(starts)
  r[idx] <- ((pos[first] + pos[last]) / 2)[run]
  matrix(r, S, V)
}

# Basic R-hat of each variable: sqrt((B / W + n - 1) / n) with n
# iterations per chain, B n times the variance of the chain means and W the
# mean within-chain variance. NA for a variable whose draws are all equal
# (`constant`, when the caller knows it already).
rhat_array <- function(x, constant = NULL) {
  d <- dim(x)
  n <- d[1L]
  constant <- constant %||% constant_columns(matrix(x, n * d[2L], d[3L]))
  means <- colMeans(x) # chains x variables
  within <- colSums((x - rep(means, each = n))^2) / (n - 1)
  w <- colMeans(matrix(within, d[2L], d[3L]))
  b <- n * apply(matrix(means, d[2L], d[3L]), 2L, stats::var)
  out <- sqrt((b / w + n - 1) / n)
  out[constant] <- NA_real_
  out
}

# Effective sample size of each variable from the autocovariances of its
# chains (by FFT), with Geyer's initial monotone sequence, as
# posterior::ess_basic() computes it for one variable. NA for a variable
# whose draws are all equal (`constant`, when the caller knows it).
ess_array <- function(x, constant = NULL) {
  d <- dim(x)
  n <- d[1L]
  m <- d[2L]
  V <- d[3L]
  out <- rep(NA_real_, V)
  keep <- !(constant %||% constant_columns(matrix(x, n * m, V)))
  if (n < 3L || !any(keep)) return(out)
  cols <- matrix(x[, , keep, drop = FALSE], n)
  acov <- autocovariance_columns(cols)
  Vk <- sum(keep)
  acov_means <- matrix(0, n, Vk)
  for (c in seq_len(m)) {
    acov_means <- acov_means + acov[, c + m * (seq_len(Vk) - 1L),
                                    drop = FALSE] / m
  }
  mean_var <- acov_means[1L, ] * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (m > 1L) {
    chain_means <- matrix(colMeans(cols), m, Vk)
    var_plus <- var_plus + apply(chain_means, 2L, stats::var)
  }
  rho_at <- function(lag) 1 - (mean_var - acov_means[lag + 1L, ]) / var_plus

  rho <- matrix(0, n, Vk)
  rho[1L, ] <- 1
  even <- rep(1, Vk)
  odd <- rho_at(1L)
  rho[2L, ] <- odd
  t <- 0L
  max_t <- rep(0L, Vk)
  active <- !is.nan(even + odd) & even + odd > 0
  while (t < n - 5L && any(active)) {
    t <- t + 2L
    e <- rho_at(t)
    o <- rho_at(t + 1L)
    even[active] <- e[active]
    odd[active] <- o[active]
    store <- active & (e + o >= 0)
    rho[t + 1L, store] <- e[store]
    rho[t + 2L, store] <- o[store]
    max_t[active] <- t
    active <- active & !is.nan(e + o) & e + o > 0
  }
  last <- even > 0
  rho[cbind(max_t[last] + 1L, which(last))] <- even[last]
  # initial monotone sequence
  t <- 0L
  while (t <= max(max_t) - 4L) {
    t <- t + 2L
    on <- t <= max_t - 2L
    pair_now <- rho[t + 1L, ] + rho[t + 2L, ]
    pair_before <- rho[t - 1L, ] + rho[t, ]
    fix <- on & pair_now > pair_before
    rho[t + 1L, fix] <- pair_before[fix] / 2
    rho[t + 2L, fix] <- pair_before[fix] / 2
  }
  upto <- outer(seq_len(n), max_t, `<=`)
  # posterior sums rho[1:max_t], which for max_t = 0 is rho[1] (an
  # anticorrelated chain stops the sequence at once): kept for equal results
  upto[1L, max_t == 0L] <- TRUE
  tau <- -1 + 2 * colSums(rho * upto) +
    rho[cbind(max_t + 1L, seq_len(Vk))]
  S <- m * n
  tau <- pmax(tau, 1 / log10(S))
  out[keep] <- S / tau
  out
}

# Autocovariances (biased, divided by n) of every column of an n-row matrix
# at lags 0 ... n - 1, from the power spectrum of the zero-padded centred
# series. Two real columns share one complex FFT, z = x + i y, whose
# transform Z gives X_k = (Z_k + conj(Z_-k)) / 2 and
# Y_k = (Z_k - conj(Z_-k)) / 2i; the two (real) autocovariances come back
# from one inverse transform of |X|^2 + i |Y|^2. A constant column has
# autocovariance 0.
autocovariance_columns <- function(x) {
  n <- nrow(x)
  p <- ncol(x)
  M <- 2L * stats::nextn(n)
  centred <- x - rep(colMeans(x), each = n)
  if (p %% 2L == 1L) centred <- cbind(centred, 0)
  half <- ncol(centred) / 2L
  first <- seq(1L, by = 2L, length.out = half)
  z <- matrix(0i, M, half)
  z[seq_len(n), ] <- complex(real = centred[, first],
                             imaginary = centred[, first + 1L])
  Z <- stats::mvfft(z)
  rm(z)
  # with Z = a + ib and Z_-k = c + id: X = (a + c) + i(b - d) and
  # Y = (a - c) + i(b + d), computed on the real parts to spare complex
  # temporaries
  a <- Re(Z)
  b <- Im(Z)
  rm(Z)
  rev <- c(1L, M:2L)
  c <- a[rev, , drop = FALSE]
  d <- b[rev, , drop = FALSE]
  power <- complex(real = ((a + c)^2 + (b - d)^2) / 4,
                   imaginary = ((a - c)^2 + (b + d)^2) / 4)
  rm(a, b, c, d)
  dim(power) <- c(M, half)
  back <- stats::mvfft(power, inverse = TRUE)
  ac <- matrix(0, n, 2L * half)
  ac[, first] <- Re(back[seq_len(n), , drop = FALSE])
  ac[, first + 1L] <- Im(back[seq_len(n), , drop = FALSE])
  ac <- ac[, seq_len(p), drop = FALSE]
  v <- colSums(centred[, seq_len(p), drop = FALSE]^2) / n
  scale <- ifelse(ac[1L, ] > 0, v / ac[1L, ], 0)
  ac * rep(scale, each = n)
}
