# Whether one residual variance fits the trial: Bartlett's test of equal
# within-cell variances across environments, on the replicated cells.

# The within-cell variance of every environment, pooled over its replicated
# cells, and Bartlett's test of their equality: a list with `sd` (named by
# environment), `df`, `statistic` and `p_value`; NULL when fewer than two
# environments have a replicated cell. With s_j^2 the pooled variance of
# environment j on f_j = sum_i (n_ij - 1) degrees of freedom, f = sum_j f_j
# and s^2 = sum_j f_j s_j^2 / f,
#   T = (f log s^2 - sum_j f_j log s_j^2) /
#       (1 + (sum_j 1 / f_j - 1 / f) / (3 (m - 1)))
# is chi-squared on m - 1 degrees of freedom for m environments of equal
# variance and normal errors.
environment_variances <- function(trial) {
  n <- trial$cell_n
  within <- trial$cell_sumsq - ifelse(n > 0, trial$cell_sum^2 / pmax(n, 1), 0)
  # rounding can leave a tiny negative sum of squares
  within <- pmax(within, 0)
  df <- colSums(pmax(n - 1, 0))
  ss <- colSums(within * (n > 1))
  keep <- df > 0 & ss > 0
  m <- sum(keep)
  if (m < 2L) return(NULL)
  df <- df[keep]
  s2 <- ss[keep] / df
  f <- sum(df)
  pooled <- sum(ss[keep]) / f
  statistic <- (f * log(pooled) - sum(df * log(s2))) /
    (1 + (sum(1 / df) - 1 / f) / (3 * (m - 1)))
  list(sd = stats::setNames(sqrt(s2), trial$environments[keep]), df = df,
       statistic = statistic,
       p_value = stats::pchisq(statistic, m - 1, lower.tail = FALSE))
}

# A line for print() when a fit with one residual variance has environments
# whose plots plainly differ in spread: Bartlett's test rejects at the 0.1%
# level and the largest standard deviation is at least twice the smallest.
variance_advice <- function(fit, p_limit = 1e-3, ratio_limit = 2) {
  if (fit$variance != "common") return(character())
  ev <- environment_variances(fit$trial)
  if (is.null(ev)) return(character())
  hi <- which.max(ev$sd)
  lo <- which.min(ev$sd)
  if (ev$p_value >= p_limit || ev$sd[hi] < ratio_limit * ev$sd[lo]) {
    return(character())
  }
  sprintf(paste("The plots of the environments vary plainly differently",
                "(within-cell standard deviation from %s in %s to %s in %s;",
                "Bartlett's test on the replicated cells, p = %s): one",
                "residual variance gives intervals too wide in some",
                "environments and too narrow in others. Consider",
                "variance = \"environment\"."),
          format_significant(ev$sd[lo], 2), names(ev$sd)[lo],
          format_significant(ev$sd[hi], 2), names(ev$sd)[hi],
          format.pval(ev$p_value, digits = 2))
}
