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

# Whether the environments' plots plainly differ in spread: Bartlett's test
# rejects at the 0.1% level and the largest within-cell standard deviation
# is at least twice the smallest. `ev` from environment_variances().
plainly_unequal <- function(ev, p_limit = 1e-3, ratio_limit = 2) {
  !is.null(ev) && ev$p_value < p_limit &&
    max(ev$sd) >= ratio_limit * min(ev$sd)
}

# The spreads in words: the smallest and the largest standard deviation and
# the test.
spread_words <- function(ev) {
  hi <- which.max(ev$sd)
  lo <- which.min(ev$sd)
  sprintf(paste("within-cell standard deviation from %s in %s to %s in %s;",
                "Bartlett's test on the replicated cells, p = %s"),
          format_significant(ev$sd[lo], 2), names(ev$sd)[lo],
          format_significant(ev$sd[hi], 2), names(ev$sd)[hi],
          format.pval(ev$p_value, digits = 2))
}

# The residual variance model of a fit: `variance` as asked, or for "auto"
# one variance per environment where the replicated cells show plainly
# unequal spreads and the design can carry it, else one variance. It can
# carry it when every environment has replicated cells with at least two
# degrees of freedom within them, so that each variance rests on its own
# plots and not on the residuals of the model alone, and when the model has
# room for its terms under per-environment variances (check_model_size()).
# A list with the `variance` fitted, the `requested` one and the `reason`
# of an automatic choice (NULL for a forced one).
choose_variance <- function(variance, trial, K, gge) {
  if (variance != "auto") {
    return(list(variance = variance, requested = variance, reason = NULL))
  }
  ev <- environment_variances(trial)
  common <- function(reason) {
    list(variance = "common", requested = "auto", reason = reason)
  }
  if (is.null(ev)) {
    return(common(paste("one residual variance: fewer than two environments",
                        "have replicated cells, so their spreads cannot be",
                        "compared")))
  }
  if (!plainly_unequal(ev)) {
    return(common(sprintf(paste("one residual variance: the replicated cells",
                                "show no plainly unequal spreads (%s)"),
                          spread_words(ev))))
  }
  n <- trial$cell_n
  df <- colSums(pmax(n - 1, 0))
  thin_envs <- trial$environments[df < 2]
  j_free <- if (gge) trial$J else trial$J - 1L
  too_many <- K >= 2L && K > min(trial$I - 2L, j_free - 1L)
  if (length(thin_envs) || too_many) {
    why <- if (length(thin_envs)) {
      sprintf("%s %s fewer than two replicated plots beyond the first",
              paste(utils::head(thin_envs, 3L), collapse = ", "),
              if (length(thin_envs) > 1L) "have" else "has")
    } else {
      sprintf("K = %d terms leave too few free directions", K)
    }
    return(common(sprintf(paste("one residual variance: the spreads differ",
                                "plainly (%s), but %s, so per-environment",
                                "variances would rest on the model's",
                                "residuals"), spread_words(ev), why)))
  }
  list(variance = "environment", requested = "auto",
       reason = sprintf(paste("one residual variance per environment: the",
                              "replicated cells show plainly unequal",
                              "spreads (%s)"), spread_words(ev)))
}

# The line of print() that says which variance model an automatic choice
# fitted, and why.
variance_choice_line <- function(fit) {
  reason <- fit$variance_choice$reason
  if (is.null(reason)) return(character())
  paste0("Variance model (variance = \"auto\"): ", reason, ".")
}

# A line for print() when a fit forced to one residual variance has
# environments whose plots plainly differ in spread.
variance_advice <- function(fit, p_limit = 1e-3, ratio_limit = 2) {
  if (fit$variance != "common") return(character())
  if (identical(fit$variance_choice$requested, "auto")) return(character())
  ev <- environment_variances(fit$trial)
  if (!plainly_unequal(ev, p_limit, ratio_limit)) return(character())
  sprintf(paste("The plots of the environments vary plainly differently",
                "(%s): one residual variance gives intervals too wide in",
                "some environments and too narrow in others. Consider",
                "variance = \"environment\"."), spread_words(ev))
}
