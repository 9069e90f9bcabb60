# AMMI and GGE models with two well separated terms: the sampler, started
# from the classical least-squares fit, recovers the simulated singular values
# and interaction in both variance branches.

# Twelve genotypes, six environments, three replicates, lambda = (8, 4).
# AMMI: mu + tau[i] + delta[j] + alpha diag(lambda) gamma' with centred
# alpha and gamma. GGE: no tau and an uncentred gamma, so the terms carry
# the genotype main effect; alpha stays centred, hence the interaction is
# exactly the environment-centred table of true means.
recovery_truth <- function(gge, I = 12, J = 6, lambda = c(8, 4)) {
  K <- length(lambda)
  withr::with_seed(5, {
    alpha <- random_scores(I, K)
    gamma <- random_scores(J, K, centred = !gge)
    tau <- if (gge) numeric(I) else rnorm(I)
    delta <- 2 * rnorm(J)
  })
  interaction <- alpha %*% (lambda * t(gamma))
  list(lambda = lambda, interaction = interaction,
       means = 10 + outer(tau - mean(tau), delta - mean(delta), "+") + interaction)
}

# Arguments for a run started from the least-squares fit of the cell means:
# the SVD terms, which are also the sign reference, and the additive fit.
recovery_args <- function(cells, K, gge, env_var, n_iter, n_warmup) {
  I <- nrow(cells$cell_sum)
  J <- ncol(cells$cell_sum)
  cell_means <- cells$cell_sum / cells$r
  start <- svd_terms(cell_means, K, gge)
  args <- with_cells(sampler_args(I = I, J = J, r = cells$r, K = 0, gge = gge,
                                  env_var = env_var), cells)
  args <- with_terms(args, K, start$lambda, start$alpha, start$gamma)
  args$align_signs <- TRUE
  args$prior_list$lambda_var <- 1e4
  args$init_list$mu <- mean(cell_means)
  args$init_list$tau <- if (gge) numeric(I) else rowMeans(cell_means) - mean(cell_means)
  args$init_list$delta <- colMeans(cell_means) - mean(cell_means)
  args$n_iter <- n_iter
  args$keep_mask <- rep(c(0L, 1L), c(n_warmup, n_iter - n_warmup))
  list(args = args, start = start)
}

test_that("singular values and interaction are recovered in every model and branch", {
  I <- 12; J <- 6; r <- 3; K <- 2
  cases <- expand.grid(env_var = c(FALSE, TRUE), gge = c(FALSE, TRUE))
  for (l in seq_len(nrow(cases))) {
    env_var <- cases$env_var[l]
    gge <- cases$gge[l]
    info <- sprintf("env_var = %s, gge = %s", env_var, gge)
    truth <- recovery_truth(gge, I, J)
    sigma2 <- if (env_var) c(0.09, 0.36, 0.16, 0.49, 0.25, 0.2) else rep(0.25, J)
    cells <- simulate_cells(truth$means, sqrt(sigma2), r, seed = 9)
    run <- recovery_args(cells, K, gge, env_var, n_iter = 4000, n_warmup = 1000)
    set.seed(l)
    res <- run_gibbs(run$args)

    lambda <- res$scalar[, scalar_columns(I, J, K, gge, env_var)$lambda]
    lambda_mean <- colMeans(lambda)
    lambda_sd <- apply(lambda, 2, sd)
    # The truth within four posterior sd; the classical estimate (the
    # singular values of the centred table of cell means) within one.
    expect_lt(max(abs(lambda_mean - truth$lambda) / lambda_sd), 4, label = info)
    expect_lt(max(abs(lambda_mean - run$start$lambda) / lambda_sd), 1, label = info)

    # A rank-K fit of the cell means takes up the noise of as many dimensions
    # as it has free parameters, K (I - 1 + J - o - K) with o = 1 for a
    # centred gamma and 0 without, each of variance sigma2 / r; the expected
    # relative error is about 0.17 here (0.16 to 0.21 are seen). The
    # posterior mean must stay within 1.5 times that, and must agree with
    # the classical fit far more closely than either agrees with the truth.
    interaction <- mean_interaction(res, lambda)
    size <- norm(truth$interaction, "F")
    n_free <- K * (I - 1 + J - (if (gge) 0 else 1) - K)
    noise <- sqrt(n_free * mean(sigma2) / r) / size
    error <- norm(interaction - truth$interaction, "F") / size
    expect_lt(error, 1.5 * noise, label = paste("error relative to the truth:", info))
    expect_lt(norm(interaction - run$start$interaction, "F") / size, 0.1,
              label = paste("distance from the least-squares fit:", info))
    # For GGE the genotype main effect is in the terms: the interaction is
    # centred over genotypes only, while the AMMI one is double-centred.
    expect_lt(max(abs(colSums(interaction))), 1e-8)
    if (gge) {
      expect_gt(max(abs(rowSums(interaction))), 1)
    } else {
      expect_lt(max(abs(rowSums(interaction))), 1e-8)
    }
  }
})
