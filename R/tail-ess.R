# Tail effective sample sizes from the positions of the tail draws.
#
# The tail ESS of a variable is the smaller ESS of the indicator series
# I(x <= q) at its 5% and 95% quantiles. An indicator series is 0 or 1, and
# for a chain of n draws with h ones (mean p = h / n) its autocovariance at
# lag l is a count:
#   n acov_l = sum_{t <= n - l} (I_t - p) (I_{t+l} - p)
#            = C_l - p (A_l + B_l) + (n - l) p^2,
# with C_l the pairs of ones l apart, A_l the ones among the first n - l
# draws and B_l among the last n - l. With the draws sorted, the ones of the
# lower tail are the first draws in sorted order and those of the upper tail
# the last (counted as the complement 1 - I, which has the same
# autocovariances), about a twentieth of all: the pairs at a lag are found by
# looking up each one's position plus the lag, which costs a twentieth of a
# pass over the draws.

# Tail ESS of the variables of a matrix of split chains (S rows of 2 m' chains
# of h draws each, one variable a column) from its column sort
# (column_sort()) and the 5% and 95% quantiles of each variable (2 x V). NA
# for a variable all of whose draws fall at or below a quantile, or none.
tail_ess_columns <- function(sorted, h, q) {
  S <- nrow(sorted$sorted)
  V <- ncol(sorted$sorted)
  tail <- rep(Inf, V)
  for (p in 1:2) {
    below <- count_at_most(sorted$sorted, q[p, ])
    constant <- below == 0L | below == S
    # the ones: the lower tail, or the complement of the upper one
    n_ones <- if (p == 1L) below else S - below
    first <- (seq_len(V) - 1L) * S + if (p == 1L) 1L else below + 1L
    pos <- sorted$idx[sequence(n_ones, first)]
    tail <- pmin(tail, indicator_ess(pos, h, S / h, V, constant))
  }
  tail
}

# For each column of a matrix whose columns are sorted, the number of values
# at or below q (one per column), by a binary search of all columns at once.
count_at_most <- function(sorted, q) {
  S <- nrow(sorted)
  V <- ncol(sorted)
  offset <- (seq_len(V) - 1L) * S
  # the count lies in lo..hi
  lo <- integer(V)
  hi <- rep(S, V)
  open <- which(lo < hi)
  while (length(open)) {
    mid <- (lo[open] + hi[open] + 1L) %/% 2L
    at_most <- sorted[offset[open] + mid] <= q[open]
    lo[open[at_most]] <- mid[at_most]
    hi[open[!at_most]] <- mid[!at_most] - 1L
    open <- open[lo[open] < hi[open]]
  }
  lo
}

# ESS of V indicator series of m chains of n draws, the chains of a variable
# adjacent: `pos` are the positions of the ones in the n x (m V) matrix of
# the series. NA for a variable that is `constant`.
indicator_ess <- function(pos, n, m, V, constant) {
  out <- rep(NA_real_, V)
  keep <- !constant
  if (n < 3L || !any(keep)) return(out)
  chain <- (pos - 1L) %/% n
  if (!all(keep)) {
    # renumber the chains of the variables kept
    kept_chain <- rep(keep, each = m)
    ones <- kept_chain[chain + 1L]
    pos <- pos[ones]
    chain <- chain[ones]
    new_index <- cumsum(kept_chain) - 1L
    pos <- pos - (chain - new_index[chain + 1L]) * n
    chain <- new_index[chain + 1L]
  }
  lags <- indicator_lag_source(pos, chain, n, m, sum(keep))
  out[keep] <- geyer_ess(lags, lags$chain_means, n, m)
  out
}

# The lag source of geyer_ess() for indicator series given by the positions
# of their ones (`chain`: the 0-based chain column of each).
indicator_lag_source <- function(pos, chain, n, m, V) {
  P <- m * V
  L <- min(n, direct_lag_limit(n))
  t <- pos - chain * n
  ones <- tabulate(chain + 1L, P)
  p <- ones / n
  # the ones among the first l and among the last l draws of each chain,
  # l = 1 ... L (rows)
  at_start <- t <= L
  ones_first <- matrixStats::colCumsums(matrix(
    tabulate(chain[at_start] * L + t[at_start], L * P), L, P))
  at_end <- t > n - L
  ones_last <- matrixStats::colCumsums(matrix(
    tabulate(chain[at_end] * L + (n + 1L - t[at_end]), L * P), L, P))
  # a lookup of the ones with L empty places after each chain, so that a
  # one's position plus a lag never reaches into the next chain
  padded <- t + chain * (n + L)
  is_one <- logical((n + L) * P)
  is_one[padded] <- TRUE
  chain_mean <- function(a) .colMeans(a, m, length(a) / m)
  variable <- chain %/% m + 1L
  # the ones of the variables asked for, renewed when they change
  work_vars <- NULL
  work_chain <- chain
  work_padded <- padded
  at <- function(lags, vars) {
    if (!identical(vars, work_vars)) {
      work_vars <<- vars
      asked <- logical(V)
      asked[vars] <- TRUE
      keep <- asked[variable]
      work_chain <<- chain[keep] + 1L
      work_padded <<- padded[keep]
    }
    cols <- rep((vars - 1L) * m, each = m) + seq_len(m)
    pc <- p[cols]
    out <- matrix(0, length(lags), length(vars))
    for (i in seq_along(lags)) {
      lag <- lags[i]
      pairs <- tabulate(work_chain[is_one[work_padded + lag]], P)[cols]
      first <- ones[cols] - ones_last[lag, cols]
      last <- ones[cols] - ones_first[lag, cols]
      out[i, ] <- chain_mean((pairs - pc * (first + last) + (n - lag) * pc^2) /
                               n)
    }
    out
  }
  full <- function(vars) {
    cols <- rep((vars - 1L) * m, each = m) + seq_len(m)
    x <- matrix(0, n, length(cols))
    in_vars <- match(chain + 1L, cols)
    hit <- !is.na(in_vars)
    x[t[hit] + (in_vars[hit] - 1L) * n] <- 1
    dense_lag_source(x - rep(p[cols], each = n), n, m)$full(seq_along(vars))
  }
  list(acov0 = chain_mean((ones - 2 * p * ones + n * p^2) / n),
       chain_means = p, at = at, full = full)
}
