# Pareto-smoothed importance sampling leave-one-out (Vehtari, Gelman and
# Gabry 2017; Vehtari, Simpson, Gelman, Yao and Gabry 2019) for all the
# observations of a block at once: the same estimates as loo::loo() on a
# draws x observations matrix of log-likelihoods, with the generalised
# Pareto fits of all columns done by matrix operations instead of one R
# call per observation.

# PSIS-LOO of the columns of the draws x observations log-likelihood matrix
# `ll`, given the relative efficiencies `r_eff` of exp(ll) (`lik`): the
# pointwise table of loo::loo() (elpd_loo, mcse_elpd_loo, p_loo, looic,
# influence_pareto_k), the Pareto k and the PSIS effective sample sizes.
psis_loo_columns <- function(ll, r_eff, lik = exp(ll)) {
  S <- nrow(ll)
  N <- ncol(ll)
  # log importance ratios -log p(y_o | theta_s), shifted so that the largest
  # of each column is 0 before they are exponentiated
  low <- matrixStats::colMins(ll, useNames = FALSE)
  lw <- rep(low, each = S) - ll
  smoothed <- pareto_smooth_columns(lw, psis_tail_length(S, r_eff))
  at <- smoothed$at
  lw[at] <- smoothed$log_weights
  norm <- matrixStats::colLogSumExps(lw, useNames = FALSE)
  lw <- lw - rep(norm, each = S)
  # elpd_loo = log sum_s exp(ll + lw): ll + lw is the column's smallest
  # log-likelihood (less the normalising constant) at every draw whose
  # ratio was kept, so only the smoothed draws are summed one by one
  column <- (at - 1L) %/% S + 1L
  excess <- ll[at] - low[column] + smoothed$log_weights
  smoothed_sum <- numeric(N)
  if (length(at)) {
    sums <- rowsum(exp(excess), column)
    smoothed_sum[as.integer(rownames(sums))] <- sums
  }
  kept <- S - tabulate(column, N)
  elpd_loo <- low - norm + log(kept + smoothed_sum)
  # columns whose smoothed ratios lie too far from the smallest
  # log-likelihood for that sum are summed over all draws
  far <- unique(column[abs(excess) > 600])
  if (length(far)) {
    elpd_loo[far] <- matrixStats::colLogSumExps(
      ll[, far, drop = FALSE] + lw[, far, drop = FALSE], useNames = FALSE)
  }
  lpd <- log(.colMeans(lik, S, N))
  # a plot so far from every draw's mean that exp(ll) underflows
  tiny <- which(!(lpd > -700))
  if (length(tiny)) {
    lpd[tiny] <- matrixStats::colLogSumExps(ll[, tiny, drop = FALSE],
                                           useNames = FALSE) - log(S)
  }
  mcse <- loo_mcse_elpd(ll, lw, elpd_loo, r_eff)
  n_eff <- r_eff / .colSums(exp(2 * lw), S, N)
  pointwise <- cbind(elpd_loo = elpd_loo, mcse_elpd_loo = mcse,
                     p_loo = lpd - elpd_loo, looic = -2 * elpd_loo,
                     influence_pareto_k = smoothed$pareto_k)
  list(pointwise = pointwise, pareto_k = smoothed$pareto_k, n_eff = n_eff)
}

# The number of largest ratios the generalised Pareto distribution is fitted
# to: min(S / 5, 3 sqrt(S / r_eff)), rounded up.
psis_tail_length <- function(S, r_eff) {
  ceiling(pmin(0.2 * S, 3 * sqrt(S / r_eff)))
}

# The Monte Carlo standard error of each pointwise elpd_loo, from the
# normalised log weights `lw`, as the loo package estimates it: its own
# routine, so that the two agree, and loo::loo() itself should a version
# of loo not have that routine.
loo_mcse_elpd <- function(ll, lw, elpd_loo, r_eff) {
  ns <- asNamespace("loo")
  if (!exists("mcse_elpd", envir = ns, inherits = FALSE)) {
    res <- suppressWarnings(loo::loo(ll, r_eff = r_eff))
    return(unname(res$pointwise[, "mcse_elpd_loo"]))
  }
  as.vector(get("mcse_elpd", envir = ns)(ll, lw, elpd_loo, r_eff))
}

# Pareto smoothing of the columns of a draws x observations matrix of log
# importance ratios `lw`, each column's largest value 0. In every column
# with a tail of at least 5 draws, the `tail_len` largest ratios are
# replaced by the expected order statistics of the generalised Pareto
# distribution fitted to their excesses over the next largest ratio; the
# smoothed ratios are then truncated at the largest raw ratio (log 0).
# Columns with a shorter tail, a tail of equal values or a fit that fails
# keep their ratios and get k = Inf. Ties are ordered by draw, as a stable
# sort of the column orders them. Returns the Pareto k of every column and
# the smoothed log ratios with their (linear) positions in `lw`.
pareto_smooth_columns <- function(lw, tail_len) {
  S <- nrow(lw)
  N <- ncol(lw)
  k <- rep(Inf, N)
  fitted <- which(tail_len >= 5)
  none <- list(at = integer(), log_weights = numeric(), pareto_k = k)
  if (!length(fitted)) return(none)
  tail_len <- tail_len[fitted]
  # the largest tail_len + 1 ratios of each column (the tail and its
  # cut-off), found by selection and then sorted: all values at or above the
  # order statistic that leaves max(tail_len) + 1 of them, ties included
  sub <- if (length(fitted) == N) lw else lw[, fitted, drop = FALSE]
  bound <- matrixStats::colOrderStats(sub, which = S - max(tail_len),
                                      useNames = FALSE)
  at <- which(sub >= rep(bound, each = S))
  column <- (at - 1L) %/% S + 1L
  sorted <- order(column, sub[at], method = "radix")
  at <- at[sorted]
  value <- sub[at]
  rm(sub, sorted)
  ends <- cumsum(tabulate(column, length(fitted)))
  # which() lists the columns in order, so `column` stays that of `at`;
  # the positions become linear positions in `lw`
  at <- (at - 1L) %% S + 1L + (fitted[column] - 1) * S
  # columns of similar tail lengths together, each group's tails padded to
  # its longest
  by_length <- order(tail_len)
  out_at <- list()
  out_value <- list()
  for (g in split(by_length, ceiling(seq_along(by_length) / 64))) {
    M <- tail_len[g]
    top <- max(M)
    inside <- outer(seq_len(top), M, "<=")
    pos <- outer(seq_len(top), ends[g] - M, "+")
    pos[!inside] <- ends[g][col(pos)[!inside]]
    tail <- matrix(value[pos], top, length(g))
    cutoff <- value[ends[g] - M]
    gpd <- gpd_fit_columns(tail, cutoff, M, inside)
    k[fitted[g]] <- gpd$k
    smooth <- is.finite(gpd$k)
    if (!any(smooth)) next
    p <- (seq_len(top) - 0.5) / rep(M, each = top)
    p[!inside] <- 0.5
    sk <- rep(gpd$k, each = top)
    sigma <- gpd$sigma
    sigma[is.nan(sigma) | sigma <= 0] <- NaN
    new <- log(expm1(-sk * log1p(-p)) * rep(sigma, each = top) / sk +
                 rep(exp(cutoff), each = top))
    new[which(new > 0)] <- 0
    keep <- inside & rep(smooth, each = top)
    out_at[[length(out_at) + 1L]] <- at[pos[keep]]
    out_value[[length(out_value) + 1L]] <- new[keep]
  }
  list(at = unlist(out_at), log_weights = unlist(out_value), pareto_k = k)
}

# Generalised Pareto fits to the excesses exp(tail) - exp(cutoff) of the
# columns of `tail`, by Zhang and Stephens' (2009) empirical Bayes
# estimate: the posterior mean of theta = -k / sigma over a grid of
# m = 30 + floor(sqrt(n)) points derived from the sample quartile, weighted
# by the profile likelihood, with k the profile maximiser at that theta. The
# estimate of k is then shrunk towards 0.5 by the weakly informative prior
# of Vehtari et al. (2019), worth 10 observations. Column c holds its n[c]
# sorted values in its first rows (`inside`); the rows below are padding,
# excesses of 0 that add nothing to the sums, and grid points beyond a
# column's m get no weight. A column whose values are all equal, or whose
# fit is not a number, gets k = Inf.
gpd_fit_columns <- function(tail, cutoff, n, inside) {
  top <- nrow(tail)
  p <- ncol(tail)
  last <- cbind(n, seq_len(p))
  x <- exp(tail) - rep(exp(cutoff), each = top)
  x[!inside] <- 0
  m <- 30L + as.integer(floor(sqrt(n)))
  mm <- max(m)
  on_grid <- outer(seq_len(mm), m, "<=")
  first_quartile <- x[cbind(floor(n / 4 + 0.5), seq_len(p))]
  theta <- matrix(rep(1 / x[last], each = mm) +
                    (1 - sqrt(rep(m, each = mm) / (seq_len(mm) - 0.5))) /
                      3 / rep(first_quartile, each = mm), mm, p)
  # the padding points repeat a point of the grid
  theta[!on_grid] <- theta[1L, col(theta)[!on_grid]]
  # mean over the excesses of log(1 - theta x), for every grid point of
  # every column, one grid point at a time (a pass over the tails that
  # stays in cache)
  k_grid <- matrix(0, mm, p)
  for (j in seq_len(mm)) {
    k_grid[j, ] <- .colSums(log1p(x * rep(-theta[j, ], each = top)), top, p)
  }
  k_grid <- k_grid / rep(n, each = mm)
  # profile log-likelihood of theta: n (log(-theta / k) - k - 1)
  profile <- rep(n, each = mm) * (log(-theta / k_grid) - k_grid - 1)
  profile[!on_grid] <- -Inf
  w <- exp(profile - rep(matrixStats::colLogSumExps(profile,
                                                    useNames = FALSE),
                         each = mm))
  theta_hat <- .colSums(theta * w, mm, p)
  k <- .colSums(log1p(-rep(theta_hat, each = top) * x), top, p) / n
  sigma <- -k / theta_hat
  k <- k * n / (n + 10) + 10 * 0.5 / (n + 10)
  k[is.nan(k)] <- Inf
  same <- abs(tail[last] - tail[1L, ]) < .Machine$double.eps / 100
  k[same] <- Inf
  list(k = k, sigma = sigma)
}
