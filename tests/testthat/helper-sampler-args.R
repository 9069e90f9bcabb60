# Fixtures for calling the native routine directly with its sixteen arguments.

gibbs_routine <- function() getFromNamespace("_quenvale_qnv_gibbs_cpp", "quenvale")

# Orthonormal n x K scores, orthogonal to the ones vector when `centred`.
random_scores <- function(n, K, centred = TRUE) {
  if (K == 0) return(matrix(0, n, 0))
  if (centred) {
    qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[, 1 + seq_len(K), drop = FALSE]
  } else {
    qr.Q(qr(matrix(rnorm(n * K), n, K)))
  }
}

# A simulated trial with valid arguments for every one of the sixteen slots.
# `cell_n` may be given to make the table unbalanced; cells then hold the
# totals and sums of squares of their first cell_n replicates only.
sampler_args <- function(I = 4, J = 3, r = 2, K = 0, gge = FALSE, env_var = FALSE,
                         cell_n = NULL, n_iter = 3, seed = 11) {
  withr::with_seed(seed, {
    tau <- rnorm(I); tau <- tau - mean(tau)
    delta <- rnorm(J); delta <- delta - mean(delta)
    mu <- 10
    if (is.null(cell_n)) cell_n <- matrix(r, I, J)
    obs <- expand.grid(i = seq_len(I), j = seq_len(J), k = seq_len(r))
    obs <- obs[obs$k <= cell_n[cbind(obs$i, obs$j)], ]
    obs$y <- mu + tau[obs$i] + delta[obs$j] + rnorm(nrow(obs), sd = 0.5)
    cell <- obs$i + I * (obs$j - 1)
    cell_sum <- matrix(tabulate_sum(cell, obs$y, I * J), I, J)
    cell_sumsq <- matrix(tabulate_sum(cell, obs$y^2, I * J), I, J)
    alpha <- random_scores(I, K)
    gamma <- random_scores(J, K, centred = !gge)
  })
  list(
    cell_sum = cell_sum, cell_sumsq = cell_sumsq, cell_n = cell_n, r = r, K = K,
    gge = gge, env_var = env_var,
    prior_list = list(
      mu_mean = 0, mu_var = 100, tau_var = 10, delta_var = 10,
      lambda_mean = rep(0, K), lambda_var = 10, nu = 2, conj = FALSE, n0 = 1,
      P0 = matrix(0, I, K), Q0 = matrix(0, J, K),
      tau_mean = rep(0, I), delta_mean = rep(0, J), s2 = 0.25
    ),
    init_list = list(
      sigma2 = rep(0.5, if (env_var) J else 1), lambda = rev(seq_len(K)) + 1,
      alpha = alpha, gamma = gamma
    ),
    alpha_ref = if (K > 0) alpha else matrix(0, I, 0), align_signs = TRUE,
    n_iter = n_iter, keep_mask = rep(1L, n_iter),
    y_obs = obs$y, obs_cell = cell - 1, obs_loglik = TRUE
  )
}

tabulate_sum <- function(index, x, n) {
  out <- numeric(n)
  sums <- tapply(x, index, sum)
  out[as.integer(names(sums))] <- sums
  out
}

run_gibbs <- function(args) {
  stopifnot(length(args) == 16)
  do.call(.Call, c(list(gibbs_routine()), unname(args)))
}

# R's random-number state after `f()` has run from `seed`.
stream_after <- function(seed, f) {
  set.seed(seed)
  f()
  .Random.seed
}
