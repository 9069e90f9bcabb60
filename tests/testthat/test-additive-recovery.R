# Additive model (K = 0) on a table simulated from known effects and
# variances, with missing replicates, so that the imputation step runs on
# every iteration.

additive_truth <- function(I = 8, J = 5) {
  withr::with_seed(21, {
    tau <- rnorm(I)
    delta <- 2 * rnorm(J)
    list(mu = 10, tau = tau - mean(tau), delta = delta - mean(delta))
  })
}

# Three replicates per cell; six cells lack one, two or all three.
additive_cell_n <- function(I = 8, J = 5, r = 3) {
  cell_n <- matrix(r, I, J)
  cell_n[cbind(c(1, 2, 3, 5, 8, 6), c(1, 2, 2, 4, 5, 3))] <- c(2, 1, 0, 2, 1, 2)
  cell_n
}

# A run of 10000 iterations of which the last 9000 are kept, with vague
# priors on the location parameters.
additive_run <- function(cells, env_var, seed) {
  I <- nrow(cells$cell_sum)
  J <- ncol(cells$cell_sum)
  args <- with_cells(sampler_args(I = I, J = J, r = cells$r, K = 0, env_var = env_var), cells)
  args$prior_list$mu_var <- 1e4
  args$prior_list$tau_var <- 1e4
  args$prior_list$delta_var <- 1e4
  args$n_iter <- 10000
  args$keep_mask <- rep(c(0L, 1L), c(1000, 9000))
  set.seed(seed)
  run_gibbs(args)
}

test_that("posterior means of the additive model lie near the simulated truth", {
  I <- 8; J <- 5; r <- 3
  truth <- additive_truth(I, J)
  means <- truth$mu + outer(truth$tau, truth$delta, "+")
  branches <- list(
    list(env_var = FALSE, sigma2 = 0.3),
    list(env_var = TRUE, sigma2 = c(0.1, 0.25, 0.4, 0.15, 0.6))
  )
  for (b in branches) {
    cells <- simulate_cells(means, sqrt(rep_len(b$sigma2, J)), r, additive_cell_n(I, J, r),
                            seed = 4)
    expect_lt(sum(cells$cell_n), I * J * r)
    res <- additive_run(cells, b$env_var, seed = 2)
    cols <- scalar_columns(I, J, 0, FALSE, b$env_var)
    draws <- res$scalar
    target <- numeric(ncol(draws))
    target[cols$mu] <- truth$mu
    target[cols$sigma2] <- b$sigma2
    target[cols$tau] <- truth$tau
    target[cols$delta] <- truth$delta
    # The posterior is centred on estimates, which differ from the truth by
    # about one posterior standard deviation.
    z <- (colMeans(draws) - target) / apply(draws, 2, sd)
    names(z) <- rep(names(cols), lengths(cols))
    expect_lt(max(abs(z)), 4, label = sprintf("largest |z| (env_var = %s: %s)", b$env_var,
                                              names(z)[which.max(abs(z))]))
    # The effects sum to zero on every draw.
    expect_lt(max(abs(rowSums(draws[, cols$tau]))), 1e-10)
    expect_lt(max(abs(rowSums(draws[, cols$delta]))), 1e-10)
  }
})

test_that("with one variance the posterior means are the least-squares fit of the observed data", {
  # With flat priors on mu and the effects, the marginal posterior of the
  # location is a multivariate t centred on the least-squares estimates of
  # the observed replicates (imputed values integrate out), and sigma2 is
  # scaled inverse chi-square with n - p + nu degrees of freedom and scale
  # (RSS + nu s2) / (n - p + nu), whose mean is (RSS + nu s2) / (n - p + nu - 2),
  # with n observations and p = I + J - 1 location parameters. The priors
  # here have variance 1e4: the shift they cause is far below the Monte
  # Carlo error (about 0.012 posterior sd for 9000 draws).
  I <- 8; J <- 5; r <- 3
  truth <- additive_truth(I, J)
  cells <- simulate_cells(truth$mu + outer(truth$tau, truth$delta, "+"), sqrt(0.3), r,
                          additive_cell_n(I, J, r), seed = 4)
  res <- additive_run(cells, FALSE, seed = 3)
  cols <- scalar_columns(I, J, 0, FALSE, FALSE)

  obs <- cells$obs
  obs$gen <- factor(obs$i)
  obs$env <- factor(obs$j)
  fit <- lm(y ~ gen + env, data = obs, contrasts = list(gen = "contr.sum", env = "contr.sum"))
  b <- coef(fit)
  tau_hat <- b[1 + seq_len(I - 1)]
  delta_hat <- b[I + seq_len(J - 1)]
  n <- nrow(obs)
  p <- I + J - 1
  nu <- sampler_args()$prior_list$nu
  s2 <- sampler_args()$prior_list$s2
  expected <- numeric(ncol(res$scalar))
  expected[cols$mu] <- b[1]
  expected[cols$sigma2] <- (sum(residuals(fit)^2) + nu * s2) / (n - p + nu - 2)
  expected[cols$tau] <- c(tau_hat, -sum(tau_hat))
  expected[cols$delta] <- c(delta_hat, -sum(delta_hat))

  gap <- (colMeans(res$scalar) - expected) / apply(res$scalar, 2, sd)
  names(gap) <- rep(names(cols), lengths(cols))
  expect_lt(max(abs(gap)), 0.1, label = sprintf("largest gap in posterior sd (%s)",
                                                names(gap)[which.max(abs(gap))]))
})
