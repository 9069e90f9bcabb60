# A simulated season, 3 trials x 2 correlated traits, every environment
# laid out as an alpha-lattice: does the two-stage route (adjusted means per
# environment, then the AMMI fit of the means) rank the genotypes better
# than fitting the plots with the blocks ignored?
#
#   Rscript bench/two-stage-season.R              # after installing
#   QUENVALE_LIB=<library> Rscript bench/two-stage-season.R
#   QUENVALE_BENCH_ITER=2000 Rscript bench/two-stage-season.R
#
# Each trial has 60 genotypes in 4 environments; each environment has two
# replicates of 12 incomplete blocks of 5 plots, genotypes randomised
# afresh in every replicate. The two traits' genotype effects are
# correlated (0.6), and so are their interaction effects; block effects
# (sd 1.2) are larger than the plot error (sd 0.8), as on a heterogeneous
# field. The truth a breeder selects on is a genotype's mean over the
# trial's environments. Both routes fit AMMI with K = 1 and a variance per
# environment, 2 chains of at least `iter` iterations (1000 by default),
# run on until converged (at most 20 x iter iterations or 120 seconds a
# fit; the table says whether each converged); genotypes are ranked by
# the posterior mean of their mean over the environments.
#
# Reported per trial and trait, for both routes: Spearman's rank
# correlation of estimated with true genotype means, and how many of the
# true best 10% (6 genotypes) are among the 6 ranked best, and the mean
# true genotype effect of those 6 (the gain from selecting them; the best
# possible is that of the true best 6).

if (nzchar(Sys.getenv("QUENVALE_LIB"))) {
  .libPaths(c(Sys.getenv("QUENVALE_LIB"), .libPaths()))
}
library(quenvale)

iter <- as.integer(Sys.getenv("QUENVALE_BENCH_ITER", "1000"))
n_gen <- 60L
n_env <- 4L
n_rep <- 2L
block_size <- 5L
genotypes <- sprintf("G%02d", seq_len(n_gen))

# Two traits' genotype effects and interaction with correlation rho.
correlated_pair <- function(n, sd, rho) {
  z1 <- stats::rnorm(n)
  z2 <- rho * z1 + sqrt(1 - rho^2) * stats::rnorm(n)
  cbind(sd[1] * z1, sd[2] * z2)
}

simulate_trial <- function(trial, seed) {
  set.seed(seed)
  g <- correlated_pair(n_gen, c(1, 1), 0.6)
  # one multiplicative term of interaction, plus a little unstructured
  a <- stats::rnorm(n_gen)
  books <- list()
  truth <- list()
  for (t in 1:2) {
    ge_score <- stats::rnorm(n_env)
    ge <- outer(a, ge_score) * 0.8 +
      matrix(stats::rnorm(n_gen * n_env, 0, 0.3), n_gen)
    ge <- sweep(ge, 2, colMeans(ge))
    ge <- ge - rowMeans(ge)
    env_mean <- stats::rnorm(n_env, 10, 2)
    truth[[t]] <- data.frame(gen = genotypes, trait = paste0("trait", t),
                             value = g[, t])
    rows <- list()
    for (e in seq_len(n_env)) {
      for (r in seq_len(n_rep)) {
        order <- sample(n_gen)
        block <- rep(seq_len(n_gen / block_size), each = block_size)
        block_eff <- stats::rnorm(n_gen / block_size, 0, 1.2)
        rows[[length(rows) + 1L]] <- data.frame(
          env = sprintf("%s-E%d", trial, e), rep = r, block = block,
          gen = genotypes[order],
          y = env_mean[e] + g[order, t] + ge[order, e] + block_eff[block] +
            stats::rnorm(n_gen, 0, 0.8)
        )
      }
    }
    books[[t]] <- do.call(rbind, rows)
  }
  list(books = books, truth = truth)
}

genotype_means <- function(fit) {
  cells <- fitted(fit)
  tapply(cells$mean, cells$gen, mean)
}

score <- function(estimate, truth) {
  est <- estimate[truth$gen]
  top <- ceiling(0.1 * nrow(truth))
  true_top <- truth$gen[order(truth$value, decreasing = TRUE)][seq_len(top)]
  est_top <- truth$gen[order(est, decreasing = TRUE)][seq_len(top)]
  c(spearman = stats::cor(est, truth$value, method = "spearman"),
    top10_found = length(intersect(true_top, est_top)),
    selected_value = mean(truth$value[match(est_top, truth$gen)]))
}

results <- list()
for (trial in c("T1", "T2", "T3")) {
  sim <- simulate_trial(trial, seed = match(trial, c("T1", "T2", "T3")))
  for (t in 1:2) {
    book <- sim$books[[t]]
    means <- qnv_adjusted_means(book, y, gen, env, rep = rep, block = block)
    two_stage <- qnv_fit(means, mean, gen, env, K = 1,
                         variance = "environment", chains = 2, iter = iter,
                         seed = 1, max_iter = 20 * iter, max_time = 120,
                         progress = FALSE)
    plots <- qnv_fit(book, y, gen, env, K = 1, variance = "environment",
                     chains = 2, iter = iter, seed = 1, max_iter = 20 * iter,
                     max_time = 120, progress = FALSE)
    h2 <- attr(means, "environments")$heritability
    results[[length(results) + 1L]] <- data.frame(
      trial = trial, trait = paste0("trait", t),
      mean_H2 = round(mean(h2), 2),
      rbind(two_stage = score(genotype_means(two_stage), sim$truth[[t]]),
            plots_no_blocks = score(genotype_means(plots), sim$truth[[t]])),
      route = c("two-stage", "plots, blocks ignored"),
      converged = c(two_stage$until_converged$converged,
                    plots$until_converged$converged),
      iter = c(two_stage$iter, plots$iter)
    )
  }
}
results <- do.call(rbind, results)
rownames(results) <- NULL
results$spearman <- round(results$spearman, 3)
results$selected_value <- round(results$selected_value, 3)
print(results[c("trial", "trait", "route", "mean_H2", "converged", "iter",
                "spearman", "top10_found", "selected_value")],
      row.names = FALSE)
cat("\nMean over the 6 trial x trait fits:\n")
print(aggregate(cbind(spearman, top10_found, selected_value) ~ route,
                results, mean))
