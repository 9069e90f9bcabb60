# How much it matters that stage 2 ignores the standard errors of the
# adjusted means within an environment. qnv_fit() gives every cell of an
# environment the same residual variance, so a mean from one plot counts as
# much as a mean from four. This simulation fits AMMI (K = 1, a variance per
# environment) to tables of means whose standard errors vary within each
# environment by a given ratio, and checks the 90% credible intervals of
# the cells and the estimated genotype means against the truth.
#
#   Rscript bench/two-stage-precision.R          # after installing
#   QUENVALE_LIB=<library> Rscript bench/two-stage-precision.R
#   QUENVALE_BENCH_REPEATS=10 Rscript bench/two-stage-precision.R
#
# The truth: 40 genotypes x 6 environments, genotype effects sd 1, one
# multiplicative term, and unstructured interaction of sd `ge_sd` that the
# term does not carry. A cell's mean is the truth plus an error of sd
# `se`: in half of the cells (at random) the precise se0, in the other
# half ratio x se0, with se0 chosen so that the average error variance is
# the same at every ratio (ratio 1 is the equal-precision reference). The
# cells' target is the true cell value without its unstructured part (what
# the model can predict), and the genotypes' target is their effect.
#
# Reported per ratio, averaged over the repeats: the coverage of the 90%
# intervals of the precise and the imprecise cells, the ratio of their
# mean widths, and the RMSE of the genotype means.

if (nzchar(Sys.getenv("QUENVALE_LIB"))) {
  .libPaths(c(Sys.getenv("QUENVALE_LIB"), .libPaths()))
}
library(quenvale)

repeats <- as.integer(Sys.getenv("QUENVALE_BENCH_REPEATS", "4"))
iter <- as.integer(Sys.getenv("QUENVALE_BENCH_ITER", "1000"))
n_gen <- 40L
n_env <- 6L
ge_sd <- 0.3
mean_error_var <- 0.5

one_trial <- function(ratio, seed) {
  set.seed(seed)
  g <- stats::rnorm(n_gen)
  a <- stats::rnorm(n_gen)
  b <- stats::rnorm(n_env)
  env <- stats::rnorm(n_env, 10, 2)
  structured <- outer(g, env, "+") + outer(a, b)
  truth <- structured + matrix(stats::rnorm(n_gen * n_env, 0, ge_sd), n_gen)
  imprecise <- matrix(stats::runif(n_gen * n_env) < 0.5, n_gen)
  # half the cells at se0^2, half at (ratio se0)^2, averaging mean_error_var
  se0 <- sqrt(2 * mean_error_var / (1 + ratio^2))
  se <- ifelse(imprecise, ratio * se0, se0)
  means <- truth + se * stats::rnorm(n_gen * n_env)
  d <- data.frame(gen = rep(sprintf("G%02d", seq_len(n_gen)), n_env),
                  env = rep(sprintf("E%d", seq_len(n_env)), each = n_gen),
                  mean = as.vector(means), se = as.vector(se))
  # the table stage 1 would hand over
  class(d) <- c("qnv_adjusted_means", "data.frame")
  fit <- qnv_fit(d, mean, gen, env, K = 1, variance = "environment",
                 chains = 2, iter = iter, seed = 1, until_converged = FALSE,
                 progress = FALSE, diagnostics = FALSE)
  cells <- fitted(fit, probs = c(0.05, 0.95))
  key <- match(paste(cells$gen, cells$env), paste(d$gen, d$env))
  target <- as.vector(structured)[key]
  covered <- cells$q5 <= target & target <= cells$q95
  gen_mean <- tapply(cells$mean, cells$gen, mean)
  gen_truth <- g + mean(env) + rowMeans(outer(a, b))
  c(cover_precise = mean(covered[!as.vector(imprecise)[key]]),
    cover_imprecise = mean(covered[as.vector(imprecise)[key]]),
    width_ratio = mean((cells$q95 - cells$q5)[as.vector(imprecise)[key]]) /
      mean((cells$q95 - cells$q5)[!as.vector(imprecise)[key]]),
    rmse_genotype = sqrt(mean((gen_mean - gen_truth)^2)))
}

rows <- list()
for (ratio in c(1, 2, 3, 4)) {
  runs <- sapply(seq_len(repeats), function(s) one_trial(ratio, seed = s))
  rows[[length(rows) + 1L]] <- data.frame(se_ratio = ratio,
                                          t(round(rowMeans(runs), 3)))
}
out <- do.call(rbind, rows)
cat(sprintf(paste0("%d repeats per ratio; AMMI K = 1, variance per ",
                   "environment, 2 chains x %d iterations\n"), repeats, iter))
print(out, row.names = FALSE)
