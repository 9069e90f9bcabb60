# Pointwise log-likelihoods and expected cell means recomputed from the
# stored draws, a block of observations at a time.

# Draws (chains stacked) x cells matrix of the expected cell means
# mu + tau_i + delta_j + sum_k lambda_k alpha_ik gamma_jk of the cells with
# 1-based genotype indices `g` and environment indices `e`. Under GGE the
# genotype effects are not drawn: they keep the value they started from.
expected_cell_draws <- function(fit, g, e) {
  tr <- fit$trial
  I <- tr$I
  J <- tr$J
  K <- fit$K
  gge <- fit$model == "gge"
  n_var <- if (fit$variance == "environment") J else 1L
  m <- length(g)
  per_chain <- lapply(fit$draws, function(d) {
    s <- d$scalar
    n <- nrow(s)
    pos <- 1L + n_var
    out <- s[, 1L] + matrix(0, n, m)
    if (gge) {
      out <- out + rep(fit$start$tau[g], each = n)
    } else {
      out <- out + s[, pos + g, drop = FALSE]
      pos <- pos + I
    }
    out <- out + s[, pos + e, drop = FALSE]
    pos <- pos + J
    for (k in seq_len(K)) {
      out <- out + s[, pos + k] * matrix(d$alpha[, g, k], n, m) *
        matrix(d$gamma[, e, k], n, m)
    }
    matrix(out, n, m)
  })
  do.call(rbind, per_chain)
}

# Draws x observations matrix of log p(y_o | theta_s) for the observations
# `obs` (indices into the fit's observations). The expected means of the
# cells the observations fall in are formed once per cell, environment by
# environment from the matrices of table_terms(), and then spread to the
# replicates of each cell. Callers that go through the observations a block
# at a time form `terms` and `scales` once.
loglik_block <- function(fit, obs, terms = table_terms(fit),
                         scales = residual_scales(fit)) {
  tr <- fit$trial
  cell <- tr$obs_cell[obs] + 1
  cells <- sort(unique(cell))
  mean <- table_cell_draws(fit, cells, terms)
  S <- nrow(mean)
  resid <- mean[, match(cell, cells), drop = FALSE] - rep(tr$y[obs], each = S)
  rm(mean)
  half_precision <- scales$half_precision
  log_norm <- scales$log_norm
  if (is.matrix(half_precision)) {
    e <- tr$env_index[obs]
    half_precision <- half_precision[, e, drop = FALSE]
    log_norm <- log_norm[, e, drop = FALSE]
  }
  out <- resid * resid * half_precision + log_norm
  dimnames(out) <- NULL
  out
}

# The parts of the normal log density that the residual variance sets,
# -1 / (2 sigma^2) and -log(2 pi sigma^2) / 2: draws (chains stacked) x
# environments matrices with one variance per environment, and under a
# common variance vectors of one value per draw, which recycle down the
# columns of a draws x observations matrix.
residual_scales <- function(fit) {
  s2 <- sigma2_draws(fit)
  if (fit$variance != "environment") s2 <- s2[, 1L]
  list(half_precision = -0.5 / s2, log_norm = -0.5 * log(2 * pi * s2))
}

# Blocks of observation indices, each small enough that a draws x block
# matrix holds at most about `max_cells` numbers.
observation_blocks <- function(n_obs, n_draws, max_cells = 2e6) {
  size <- max(1L, floor(max_cells / max(n_draws, 1L)))
  split(seq_len(n_obs), ceiling(seq_len(n_obs) / size))
}

# The chain of every stored draw, in the order of the stacked draws.
draw_chain_ids <- function(fit) {
  rep(seq_along(fit$draws), vapply(fit$draws, function(d) nrow(d$scalar), 0L))
}

# Estimates table of loo objects: the sums of the pointwise columns and their
# standard errors sqrt(n var).
loo_estimates <- function(pointwise) {
  n <- nrow(pointwise)
  out <- cbind(Estimate = colSums(pointwise),
               SE = sqrt(n * apply(pointwise, 2L, stats::var)))
  rownames(out) <- colnames(pointwise)
  out
}
