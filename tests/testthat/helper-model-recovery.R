# Fixtures for the statistical and structural tests of the multiplicative
# terms: tables simulated from known parameters, least-squares starting
# values, and summaries of the draws computed in R.

# Replicates y[i, j, rep] ~ Normal(means[i, j], sd[j]^2) for rep <= cell_n[i, j],
# as the cell totals, sums of squares and counts the sampler takes, together
# with the individual observations. `sd` is one value or one per environment.
simulate_cells <- function(means, sd, r, cell_n = NULL, seed = 1) {
  I <- nrow(means)
  J <- ncol(means)
  sd <- rep_len(sd, J)
  if (is.null(cell_n)) cell_n <- matrix(r, I, J)
  withr::with_seed(seed, {
    obs <- expand.grid(i = seq_len(I), j = seq_len(J), k = seq_len(r))
    obs <- obs[obs$k <= cell_n[cbind(obs$i, obs$j)], ]
    obs$y <- means[cbind(obs$i, obs$j)] + rnorm(nrow(obs), sd = sd[obs$j])
  })
  cell <- obs$i + I * (obs$j - 1)
  list(
    cell_sum = matrix(tabulate_sum(cell, obs$y, I * J), I, J),
    cell_sumsq = matrix(tabulate_sum(cell, obs$y^2, I * J), I, J),
    cell_n = cell_n, r = r, obs = obs, obs_cell = cell - 1
  )
}

# Puts a simulated table into the data slots of a sampler_args() list.
with_cells <- function(args, cells) {
  args$cell_sum <- cells$cell_sum
  args$cell_sumsq <- cells$cell_sumsq
  args$cell_n <- cells$cell_n
  args$r <- cells$r
  args$y_obs <- cells$obs$y
  args$obs_cell <- cells$obs_cell
  args
}

# Sets the number of terms and every argument whose shape follows it: the
# starting values, the prior matrices and the sign reference.
with_terms <- function(args, K, lambda, alpha, gamma, alpha_ref = alpha) {
  args$K <- K
  args$init_list$lambda <- lambda
  args$init_list$alpha <- alpha
  args$init_list$gamma <- gamma
  args$prior_list$lambda_mean <- rep(0, K)
  args$prior_list$P0 <- matrix(0, nrow(alpha), K)
  args$prior_list$Q0 <- matrix(0, nrow(gamma), K)
  args$alpha_ref <- alpha_ref
  args
}

# Classical fit of K terms: the SVD of the double-centred table of cell means,
# or of the environment-centred table without a genotype main effect.
svd_terms <- function(cell_means, K, gge = FALSE) {
  centred <- sweep(cell_means, 2, colMeans(cell_means))
  if (!gge) centred <- sweep(centred, 1, rowMeans(centred))
  s <- svd(centred, nu = K, nv = K)
  list(lambda = s$d[seq_len(K)], alpha = s$u, gamma = s$v,
       interaction = s$u %*% (s$d[seq_len(K)] * t(s$v)))
}

# Per-draw interaction alpha diag(lambda) gamma' of a result, averaged over
# the kept draws. `lambda` is the n_keep x K matrix of singular value draws.
mean_interaction <- function(res, lambda) {
  K <- dim(res$alpha)[3]
  n <- dim(res$alpha)[1]
  out <- matrix(0, dim(res$alpha)[2], dim(res$gamma)[2])
  for (k in seq_len(K)) {
    out <- out + crossprod(res$alpha[, , k] * lambda[, k], res$gamma[, , k])
  }
  out / n
}

# The interaction alpha diag(lambda) gamma' of kept draw t.
draw_interaction <- function(res, lambda, t) {
  a <- matrix(res$alpha[t, , ], dim(res$alpha)[2])
  g <- matrix(res$gamma[t, , ], dim(res$gamma)[2])
  a %*% (lambda[t, ] * t(g))
}

# Columns of the scalar matrix, named as the store lays them out.
scalar_columns <- function(I, J, K, gge, env_var) {
  n_var <- if (env_var) J else 1
  n_tau <- if (gge) 0 else I
  at <- 1
  cols <- list(mu = 1)
  cols$sigma2 <- at + seq_len(n_var); at <- at + n_var
  cols$tau <- at + seq_len(n_tau); at <- at + n_tau
  cols$delta <- at + seq_len(J); at <- at + J
  cols$lambda <- at + seq_len(K)
  cols
}

# Largest departure of X'X from the identity, and of 1'X from zero.
orthonormality_error <- function(X) max(abs(crossprod(X) - diag(ncol(X))))
centring_error <- function(X) max(abs(colSums(X)))
