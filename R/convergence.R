# Convergence diagnostics of many quantities at once: rank-normalised split
# R-hat and bulk and tail effective sample sizes (Vehtari, Gelman, Simpson,
# Carpenter and Buerkner 2021), computed as the posterior package computes
# them, but for a whole array of variables in a few vectorised passes, so
# that the thousands of interaction cells of a large trial are diagnosed in
# seconds.
#
# Per block of variables the draws are sorted once (one radix sort keyed by
# column), and their distances from the median once more: the ranks give
# the normal scores, the sorted columns give the median and the tail
# quantiles, and the first and last draws in sorted order are the tail
# draws whose indicator series the tail ESS counts (tail-ess.R).
# Autocovariances of the normal scores are formed as lagged products only
# up to the lag at which Geyer's initial positive sequence stops, which for a
# mixing chain is a few lags; the variables whose sequence runs longer get
# their whole autocovariance by FFT.

# Diagnostics of the variables of an iterations x chains x variables array:
# a data frame with columns rhat, ess_bulk and ess_tail, one row per
# variable. `block` variables are handled at a time to bound the memory; by
# default as many as keep each working matrix near `cells` numbers, small
# enough for the allocator to reuse its memory rather than map fresh pages
# for every temporary, which on long chains costs more than the arithmetic.
diagnose_array <- function(x, block = NULL, cells = 2^17) {
  V <- dim(x)[3L]
  block <- block %||% max(2L, floor(cells / max(dim(x)[1L] * dim(x)[2L], 1)))
  out <- matrix(NA_real_, V, 3L,
                dimnames = list(dimnames(x)[[3L]],
                                c("rhat", "ess_bulk", "ess_tail")))
  if (V <= block) {
    out[] <- diagnose_block(x)
  } else {
    for (b in split(seq_len(V), ceiling(seq_len(V) / block))) {
      out[b, ] <- diagnose_block(x[, , b, drop = FALSE])
    }
  }
  as.data.frame(out)
}

# Diagnostics (a data frame of rhat, ess_bulk and ess_tail) of `variables`:
# those found by name in `known`, rows diagnosed already on the same draws,
# are taken from it; the others are computed by `diagnose(idx)`, which gives
# the rows of variables[idx]. Every diagnostic of a variable depends on its
# own draws alone (each kernel works column by column, and the FFT pairs
# the chains of one variable only), so a row taken from `known` is to the
# bit the row computed afresh.
known_diagnostics <- function(variables, known, diagnose) {
  at <- if (is.null(known)) rep(NA_integer_, length(variables))
        else match(variables, known$variable)
  todo <- which(is.na(at))
  out <- matrix(NA_real_, length(variables), 3L,
                dimnames = list(NULL, c("rhat", "ess_bulk", "ess_tail")))
  done <- which(!is.na(at))
  if (length(done)) {
    out[done, ] <- as.matrix(known[at[done], c("rhat", "ess_bulk",
                                               "ess_tail")])
  }
  if (length(todo)) out[todo, ] <- as.matrix(diagnose(todo))
  as.data.frame(out)
}

# R-hat, bulk ESS and tail ESS (columns) of the variables of an iterations x
# chains x variables array (rows). NA for a variable with a missing or
# infinite draw, or whose draws are all equal.
diagnose_block <- function(x) {
  d <- dim(x)
  diagnose_draws(matrix(x, d[1L] * d[2L], d[3L]), d[1L], d[2L])
}

# The same of an (n m) x V matrix of m chains of n draws stacked (the memory
# of an n x m x V array).
diagnose_draws <- function(flat, n, m) {
  V <- ncol(flat)
  out <- matrix(NA_real_, V, 3L)
  if (n < 2L || !V) return(out)
  # infinite draws are ranked as posterior ranks them; missing ones are not
  # (a sum is NaN with an NA, or with draws of Inf and -Inf)
  sums <- .colSums(flat, n * m, V)
  ok <- which(!is.na(sums))
  if (length(ok) < V) {
    maybe <- which(is.na(sums))
    ok <- sort(c(ok, maybe[!.colSums(is.na(flat[, maybe, drop = FALSE]),
                                      n * m, length(maybe))]))
  }
  if (!length(ok)) return(out)
  if (length(ok) < V) flat <- flat[, ok, drop = FALSE]

  # split chains: each chain's first and second half, the middle iteration
  # of an odd number left out. With an even number the columns of draws
  # already are the split chains, each chain's halves one after the other.
  h <- n %/% 2L
  if (n %% 2L == 0L && h > 1L) {
    split <- flat
  } else {
    split <- split_columns(flat, n, m)
    # posterior splits chains of two or three iterations into a first and a
    # last draw that its matrix subsetting turns into two chains of m
    # iterations each: the same numbers in the same order, read that way
    if (h == 1L) h <- m
  }
  S <- nrow(split)
  sorted_split <- column_sort(split)
  # every draw in sorted order is read off the sorted split chains: with an
  # odd chain length, each chain's middle draw, which they leave out, is put
  # in its place
  middle <- if (S < nrow(flat)) flat[(seq_len(m) - 1L) * n + n %/% 2L + 1L, ,
                                      drop = FALSE]
  sorted_flat <- order_statistics(sorted_split$sorted, middle)
  # posterior's test for a constant variable: max - min < machine epsilon
  range_flat <- sorted_flat$row(sorted_flat$N) - sorted_flat$row(1L)
  varies <- !is.nan(range_flat) & abs(range_flat) >= .Machine$double.eps
  if (!any(varies)) return(out)
  if (!all(varies)) {
    ok <- ok[varies]
    split <- split[, varies, drop = FALSE]
    sorted_split <- sort_of_columns(sorted_split, which(varies))
    sorted_flat <- order_statistics(sorted_split$sorted,
                                    middle[, varies, drop = FALSE])
  }
  Vk <- length(ok)
  z <- normal_scores(sorted_split, S)
  # the normal scores vary when the split draws do (an odd chain length
  # leaves out the middle draws, which may be all that varies)
  z_constant <- !(sorted_split$sorted[S, ] - sorted_split$sorted[1L, ] >=
                   .Machine$double.eps)
  # R-hat and the bulk ESS share the chain means and centred chains of z
  z <- chain_moments(z, h)

  med <- column_median(sorted_flat)
  folded <- abs(split - rep(med, each = S))
  rm(split)
  z_folded <- normal_scores(column_sort(folded, values = FALSE), S)
  rm(folded)
  rhat <- pmax(rhat_columns(z, h, z_constant),
               rhat_columns(chain_moments(z_folded, h, centred = FALSE), h))
  rm(z_folded)
  bulk <- ess_columns(z, h, z_constant)
  rm(z)

  q <- sorted_column_quantiles(sorted_flat, c(0.05, 0.95))
  tail <- tail_ess_columns(sorted_split, h, q)
  # posterior gives no tail ESS of a variable with an infinite draw
  tail[is.infinite(sorted_flat$row(1L)) |
         is.infinite(sorted_flat$row(sorted_flat$N))] <- NA_real_
  out[ok, ] <- cbind(rhat, bulk, tail)
  out
}

# The chains of the columns of a matrix of chains h draws long: their means
# and the centred chains with their sums of squares, as R-hat and the ESS
# read them. A plain matrix passes through ess_columns() and rhat_columns()
# as well.
#
# Without `centred`, the sums of squares about the means are taken as
# sum(x^2) - h mean^2, which spares the centred copy; where that difference
# cancels more than six digits of sum(x^2), as for a chain that barely moves,
# the chains are centred after all, so that the sums keep nine digits or
# more.
chain_moments <- function(x, h, centred = TRUE) {
  p <- length(x) / h
  means <- .colMeans(x, h, p)
  if (centred) {
    centred <- x - rep(means, each = h)
    dim(centred) <- c(h, p)
    ss <- .colSums(centred * centred, h, p)
  } else {
    centred <- NULL
    squares <- .colSums(x * x, h, p)
    ss <- squares - h * means^2
    loose <- which(ss < 1e-6 * squares)
    if (length(loose)) {
      cols <- matrix(x, h)[, loose, drop = FALSE]
      ss[loose] <- .colSums((cols - rep(means[loose], each = h))^2, h,
                            length(loose))
    }
  }
  structure(list(means = means, centred = centred, ss = ss, V = ncol(x)),
            class = "chain_moments")
}

# column_sort() of some columns of a matrix from the sort of all of them.
sort_of_columns <- function(sorted, cols) {
  S <- nrow(sorted$sorted)
  rows <- rep((cols - 1L) * S, each = S) + seq_len(S)
  shift <- integer(ncol(sorted$sorted))
  shift[cols] <- (cols - seq_along(cols)) * S
  ties <- sorted$ties
  if (!is.null(ties)) {
    col <- (ties$first - 1L) %/% S + 1L
    kept <- col %in% cols
    ties <- if (any(kept)) {
      list(first = ties$first[kept] - shift[col[kept]],
           last = ties$last[kept] - shift[col[kept]])
    }
  }
  list(idx = sorted$idx[rows] - rep(shift[cols], each = S),
       sorted = sorted$sorted[, cols, drop = FALSE], ties = ties)
}

# The split chains of the columns of a (n m) x V matrix of m chains of n
# draws: a (2 h m) x V matrix, h = floor(n / 2), whose rows are the m first
# halves and then the m second halves, each h rows long.
split_columns <- function(flat, n, m) {
  h <- n %/% 2L
  if (n == 2L * h) {
    # every draw kept: the same column, its rows reordered
    if (m == 1L) return(flat)
    first <- rep(seq_len(h), m) + rep((seq_len(m) - 1L) * n, each = h)
    return(flat[c(first, first + h), , drop = FALSE])
  }
  first <- rep(seq_len(h), m) + rep((seq_len(m) - 1L) * n, each = h)
  flat[c(first, first + (n - h)), , drop = FALSE]
}

# One radix sort of every column of a matrix: the position of each sorted
# value in x, the sorted columns (unless `values` is FALSE: an empty matrix
# of as many columns), and the runs of tied values (their first and last
# position in sorted order; NULL when no value is repeated).
#
# grouping() sorts as order(method = "radix") does and also returns where
# each run of equal values ends, which spares a pass over the sorted values
# to look for ties; but it compares numbers with their last two bytes
# rounded off, so that values a few units in the last place apart share a
# run, in the order of their position. Those runs, rare in draws of a
# continuous quantity, are sorted again exactly, and searched for ties.
column_sort <- function(x, values = TRUE) {
  S <- nrow(x)
  V <- ncol(x)
  g <- grouping(rep(seq_len(V), each = S), x)
  near <- isTRUE(attr(g, "maxgrpn") > 1L)
  ends <- if (near) attr(g, "ends")
  idx <- as.vector(g)
  rm(g)
  ties <- NULL
  if (near) {
    big <- longer_runs(ends, S * V)
    size <- ends[big] - c(0L, ends)[big]
    pos <- sequence(size, ends[big] - size + 1L)
    run <- rep(seq_along(size), size)
    members <- idx[pos]
    members <- members[order(run, x[members], members, method = "radix")]
    idx[pos] <- members
    value <- x[members]
    k <- length(pos)
    same <- which(value[-1L] == value[-k] & run[-1L] == run[-k])
    if (length(same)) {
      # consecutive equal pairs chain into runs of ties
      starts <- c(TRUE, diff(same) != 1L)
      ties <- list(first = pos[same[starts]],
                   last = pos[same[c(starts[-1L], TRUE)] + 1L])
    }
  }
  sorted <- if (values) x[idx] else numeric()
  dim(sorted) <- c(if (values) S else 0L, V)
  list(idx = idx, sorted = sorted, ties = ties)
}

# Which runs hold two or more of N values sorted, from where each run ends.
# When there are few such runs (a continuous quantity folded about its
# median: its two middle draws), they are found by a binary search for each
# step up of ends[i] - i, the values in longer runs before run i, rather
# than by a pass over all the runs.
longer_runs <- function(ends, N) {
  G <- length(ends)
  steps <- N - G
  if (steps > G / 64) {
    return(which(ends - c(0L, ends[-G]) > 1L))
  }
  # for each step j, the first run i with ends[i] - i >= j
  j <- seq_len(steps)
  lo <- rep(1L, steps)
  hi <- rep(G, steps)
  while (any(open <- lo < hi)) {
    mid <- (lo + hi) %/% 2L
    up <- ends[mid] - mid >= j
    hi[open & up] <- mid[open & up]
    lo[open & !up] <- mid[open & !up] + 1L
  }
  unique(lo)
}

# Normal scores of the ranks of each column, qnorm((r - 3/8) / (S + 1/4)) as
# posterior's z_scale(), from the column_sort() of the columns: the k-th
# smallest value of a column has rank k, whose score is looked up in one
# table of S values; only runs of tied values, which share the mean of their
# ranks, are computed.
normal_scores <- function(sorted, S) {
  table <- stats::qnorm((seq_len(S) - 3 / 8) / (S - 2 * 3 / 8 + 1))
  idx <- sorted$idx
  z <- numeric(length(idx))
  # the table once for every column
  z[idx] <- table
  if (!is.null(ties <- sorted$ties)) {
    first <- ties$first
    last <- ties$last
    rank <- ((first - 1L) %% S + 1 + (last - 1L) %% S + 1) / 2
    score <- stats::qnorm((rank - 3 / 8) / (S - 2 * 3 / 8 + 1))
    size <- last - first + 1L
    z[idx[sequence(size, first)]] <- rep(score, size)
  }
  dim(z) <- c(S, ncol(sorted$sorted))
  z
}

# The order statistics of each column of S + m draws from the S of them
# sorted (an S x V matrix) and the other m (an m x V matrix, or NULL): a
# list of N, the draws per column, and row(k), the k-th smallest draw of
# every column. Each of the m draws goes in after the sorted draws below it
# and after the smaller of the m, which a binary search of all columns at
# once finds; so a row is the row of the sort of all S + m draws, to the
# bit, without sorting them.
order_statistics <- function(sorted, extra = NULL) {
  S <- nrow(sorted)
  if (is.null(extra)) return(list(N = S, row = function(k) sorted[k, ]))
  m <- nrow(extra)
  V <- ncol(sorted)
  col <- rep(seq_len(V), each = m)
  extra <- extra[order(col, extra, method = "radix")]
  # sorted draws below each extra draw: in [lo, hi] until the two meet
  base <- (col - 1L) * S
  lo <- integer(m * V)
  hi <- rep(S, m * V)
  while (length(open <- which(lo < hi))) {
    mid <- (lo[open] + hi[open] + 1L) %/% 2L
    below <- sorted[base[open] + mid] < extra[open]
    lo[open[below]] <- mid[below]
    hi[open[!below]] <- mid[!below] - 1L
  }
  # the row of each extra draw among all S + m
  at <- matrix(lo + rep(seq_len(m), V), m, V)
  dim(extra) <- c(m, V)
  list(N = S + m, row = function(k) {
    before <- .colSums(at < k, m, V)
    value <- sorted[cbind(pmin(k - before, S), seq_len(V))]
    hit <- at == k
    value[.colSums(hit, m, V) > 0] <- extra[hit]
    value
  })
}

# stats::median() of each column from its order_statistics().
column_median <- function(sorted) {
  half <- (sorted$N + 1L) %/% 2L
  if (sorted$N %% 2L == 1L) return(sorted$row(half))
  (sorted$row(half) + sorted$row(half + 1L)) / 2
}

# stats::quantile(type = 7) of each column at `probs` (rows) from its
# order_statistics(), with the interpolation written as quantile() writes
# it, so that the tail indicators x <= q are the same.
sorted_column_quantiles <- function(sorted, probs) {
  N <- sorted$N
  q <- lapply(probs, function(p) {
    index <- 1 + max(N - 1L, 0) * p
    lo <- floor(index)
    hi <- ceiling(index)
    qs <- sorted$row(lo)
    x_hi <- sorted$row(hi)
    i <- which(index > lo & x_hi != qs)
    h <- index - lo
    qs[i] <- (1 - h) * qs[i] + h * x_hi[i]
    qs
  })
  do.call(rbind, q)
}

# Basic R-hat of each variable of a matrix of split chains (h rows, the
# chains of a variable in adjacent columns), or of their chain_moments():
# sqrt((B / W + h - 1) / h) with B h times the variance of the chain means
# and W the mean within-chain variance. NA for a variable whose draws are
# all equal (`constant`, when the caller knows it already).
rhat_columns <- function(z, h, constant = NULL) {
  if (!inherits(z, "chain_moments")) z <- chain_moments(z, h)
  means <- z$means
  V <- z$V
  c2 <- length(means)       # chains x variables
  m <- c2 / V
  w <- .colMeans(z$ss / (h - 1), m, V)
  mm <- matrix(means, m, V)
  b <- h * .colSums((mm - rep(.colMeans(mm, m, V), each = m))^2, m, V) /
    (m - 1)
  out <- sqrt((b / w + h - 1) / h)
  constant <- constant %||% (w == 0 & b == 0)
  # chains of one iteration have no within-chain variance
  out[constant | is.nan(out)] <- NA_real_
  out
}

# Effective sample size of each variable of a matrix of split chains (n
# rows, the chains of a variable in adjacent columns), or of their
# chain_moments(), with Geyer's initial monotone sequence, as posterior's
# ess_basic() computes it for one variable. NA for a variable whose draws
# are all equal (`constant`). `acov_scale` multiplies every autocovariance,
# for the loo package's variant of the same estimate (see
# relative_efficiency()).
ess_columns <- function(x, n, constant, acov_scale = 1) {
  moments <- if (inherits(x, "chain_moments")) x
             else chain_moments(x, n)
  rm(x)
  V <- moments$V
  m <- length(moments$means) / V
  out <- rep(NA_real_, V)
  keep <- !constant
  if (n < 3L || !any(keep)) return(out)
  Vk <- sum(keep)
  chain_means <- moments$means
  centred <- moments$centred
  ss <- moments$ss
  if (!all(keep)) {
    cols <- rep(keep, each = m)
    chain_means <- chain_means[cols]
    centred <- centred[, cols, drop = FALSE]
    ss <- ss[cols]
  }
  rm(moments)
  lags <- dense_lag_source(centred, n, m, ss)
  out[keep] <- geyer_ess(lags, chain_means, n, m, acov_scale)
  out
}

# Chain-averaged autocovariances (biased: divided by n) of the centred
# chains in the columns of an n x (m V) matrix, as a function of the lags
# (one or two adjacent ones) and the variables asked for; `full(vars)` gives
# every lag, by FFT. The variables asked for only ever shrink, and the
# chains are copied to a narrower matrix once they have shrunk by a tenth.
dense_lag_source <- function(centred, n, m,
                             ss = .colSums(centred * centred, n,
                                           ncol(centred))) {
  V <- ncol(centred) / m
  work_vars <- seq_len(V)
  work <- centred
  narrow <- function(vars) {
    if (length(vars) < 0.9 * length(work_vars)) {
      work_vars <<- vars
      work <<- centred[, rep(seq_len(V) %in% vars, each = m), drop = FALSE]
    }
    match(vars, work_vars)
  }
  chain_mean <- function(s, p) .colMeans(s / n, m, p / m)
  at <- function(lags, vars) {
    j <- narrow(vars)
    c <- work
    p <- ncol(c)
    if (length(lags) == 1L) {
      lag <- lags
      s <- .colSums(c[seq_len(n - lag), , drop = FALSE] *
                      c[seq.int(lag + 1L, n), , drop = FALSE], n - lag, p)
      return(matrix(chain_mean(s, p)[j], 1L))
    }
    # lags t and t + 1 from three shifted copies of the chains rather than
    # four: the products at lag t + 1 and all but the last at lag t share
    # their first factor
    t <- lags[1L]
    k <- n - t - 1L
    a <- c[seq_len(k), , drop = FALSE]
    even <- .colSums(a * c[seq.int(t + 1L, n - 1L), , drop = FALSE], k, p) +
      c[n - t, ] * c[n, ]
    odd <- .colSums(a * c[seq.int(t + 2L, n), , drop = FALSE], k, p)
    rbind(chain_mean(even, p)[j], chain_mean(odd, p)[j])
  }
  full <- function(vars) {
    ac <- autocovariance_columns(
      centred[, rep(seq_len(V) %in% vars, each = m), drop = FALSE])
    out <- matrix(0, n, length(vars))
    for (c in seq_len(m)) {
      out <- out + ac[, c + m * (seq_along(vars) - 1L), drop = FALSE] / m
    }
    out
  }
  list(acov0 = chain_mean(ss, m * V), at = at, full = full)
}

# Effective sample sizes S / tau of V variables of m chains of n draws,
# tau Geyer's integrated autocorrelation time, from a source of their
# chain-averaged autocovariances (`lags`: acov0, at(lags, vars), full(vars))
# and the m x V chain means.
#
# Autocovariances are taken lag by lag only as long as each variable's
# initial positive sequence runs (with the sums Geyer's sequence is
# truncated by, so the two agree to the bit), up to `L` lags, beyond which
# the FFT of the whole chain is cheaper.
geyer_ess <- function(lags, chain_means, n, m, acov_scale = 1) {
  acov0 <- lags$acov0 * acov_scale
  V <- length(acov0)
  mean_var <- acov0 * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (m > 1L) {
    cm <- matrix(chain_means, m, V)
    var_plus <- var_plus +
      .colSums((cm - rep(.colMeans(cm, m, V), each = m))^2, m, V) / (m - 1)
  }
  L <- min(n, direct_lag_limit(n))
  acov <- matrix(0, L, V)
  acov[1L, ] <- acov0
  acov[2L, ] <- lags$at(1L, seq_len(V)) * acov_scale
  pair_sum <- function(a, b, v) {
    (1 - (mean_var[v] - a) / var_plus[v]) +
      (1 - (mean_var[v] - b) / var_plus[v])
  }
  s <- pair_sum(acov[1L, ], acov[2L, ], seq_len(V))
  live <- which(!is.nan(s) & s > 0)
  work_vars <- live
  t <- 0L
  while (t < n - 5L && length(live) && t + 4L <= L) {
    t <- t + 2L
    eo <- lags$at(c(t, t + 1L), work_vars) * acov_scale
    acov[t + 1L, work_vars] <- eo[1L, ]
    acov[t + 2L, work_vars] <- eo[2L, ]
    s <- pair_sum(eo[1L, ], eo[2L, ], work_vars)
    live <- work_vars[work_vars %in% live & !is.nan(s) & s > 0]
    if (length(live) < 0.9 * length(work_vars)) work_vars <- live
  }
  # variables whose sequence runs beyond the lags computed
  long <- if (t < n - 5L) live else integer()
  tau <- numeric(V)
  short <- setdiff(seq_len(V), long)
  if (length(short)) {
    tau[short] <- geyer_tau(acov[, short, drop = FALSE], mean_var[short],
                            var_plus[short], n, m)
  }
  if (length(long)) {
    tau[long] <- geyer_tau(lags$full(long) * acov_scale, mean_var[long],
                           var_plus[long], n, m)
  }
  S <- m * n
  tau <- pmax(tau, 1 / log10(S))
  S / tau
}

# Lags of the autocovariance formed as lagged products before the FFT takes
# over: each lag costs one pass over the draws, the FFT of the whole chain
# some tens of passes.
direct_lag_limit <- function(n) {
  2L * as.integer(ceiling(log2(n))) + 4L
}

# Geyer's integrated autocorrelation time of each variable from its
# chain-averaged autocovariances (rows: lags 0, 1, ..., as far as its initial
# positive sequence runs; the rows beyond are not read), in the steps of
# posterior's ess_basic().
geyer_tau <- function(acov, mean_var, var_plus, n, m) {
  L <- nrow(acov)
  V <- ncol(acov)
  rho_at <- function(lag) 1 - (mean_var - acov[lag + 1L, ]) / var_plus
  rho <- matrix(0, L, V)
  rho[1L, ] <- 1
  even <- rep(1, V)
  odd <- rho_at(1L)
  rho[2L, ] <- odd
  t <- 0L
  max_t <- rep(0L, V)
  active <- !is.nan(even + odd) & even + odd > 0
  while (t < n - 5L && any(active) && t + 4L <= L) {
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
  upto <- outer(seq_len(L), max_t, `<=`)
  # posterior sums rho[1:max_t], which for max_t = 0 is rho[1] (an
  # anticorrelated chain stops the sequence at once): kept for equal results
  upto[1L, max_t == 0L] <- TRUE
  -1 + 2 * colSums(rho * upto) + rho[cbind(max_t + 1L, seq_len(V))]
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
