# Draws of all the scores of one side from the observed plots, between
# sweeps.
#
# On a table whose cells are mostly empty, the sampler draws each score
# column given the completed table, whose empty cells it has just imputed
# from the current scores: a genotype seen in 7 of 150 environments has its
# scores held by 143 values made from them, and they move by small steps
# (data augmentation with most of the information missing). This step
# redraws every genotype's scores at once given the environment scores and
# the observed plots only (then every environment's given the genotypes'),
# so a row moves as far as its own plots allow.
#
# Coordinates. With the environment scores gamma held, write the
# interaction as U gamma', U = alpha diag(lambda) (I x K, its columns summing
# to zero). Any such U is a state: its singular value decomposition
# U = P diag(d) R' gives alpha = P, lambda = d and gamma R for gamma, the
# same interaction. With the scores uniform and the singular values
# N(lambda_mean, lambda_var) truncated to their order, the density of U
# (Lebesgue, the span of gamma given) is
#   L(U) prod_k N(lambda_k) / (prod_k lambda_k^(m - K)
#                              prod_k<l (lambda_k^2 - lambda_l^2)),
# lambda the singular values of U, L the likelihood of the observed plots and
# m the dimension the columns of U live in (I - 1; J - 1 for the
# environments, J under GGE, whose environment scores are not centred): the
# matrices of rank K have volume prod lambda^(m + n - 2K)
# prod (lambda_k^2 - lambda_l^2) in their singular value decomposition, of
# which U's own coordinates take lambda^(n - K).
#
# Proposal. L is normal in U, the rows apart: row i has the precision
# sum_j (n_ij / s_ij) gamma_j gamma_j' of its cells. The rest of the density
# is taken to second order about the current U: its gradient is
# alpha diag(g), and -(m - K) sum log lambda adds about (m - K) / lambda_k^2
# to the precision of every row's k-th coordinate (it acts as the normal
# that the rows of uniform scores nearly are); that also makes the proposal
# proper for a row with fewer cells than terms. The rows are drawn from that
# normal, conditioned on the columns' sums being zero where they must be.
# The draw is accepted by the Metropolis-Hastings ratio, with the reverse
# proposal made from the new state, so the step leaves the posterior
# unchanged; the accepted terms are aligned as the sampler aligns them.
draw_scores_observed <- function(state, ctx) {
  # the density above is that of uniform scores
  if (any(ctx$prior$P0 != 0) || any(ctx$prior$Q0 != 0)) return(state)
  state <- redraw_score_side(state, ctx, genotypes = TRUE)
  redraw_score_side(state, ctx, genotypes = FALSE)
}

# One side's redraw (the genotypes' effects and rows of U with gamma held,
# or the environments' with alpha held), accepted or not.
redraw_score_side <- function(state, ctx, genotypes) {
  K <- ctx$K
  side <- score_side(state, ctx, genotypes)
  forward <- score_proposal(state, ctx, side)
  x <- forward$draw(matrix(stats::rnorm(side$rows * side$width), side$rows,
                           side$width))
  u <- stats::runif(1L)
  U_new <- x[, side$scores, drop = FALSE]
  split <- svd(U_new, nu = K, nv = K)
  if (any(split$d[seq_len(K)] <= 0)) return(state)
  proposal <- state
  proposal$lambda <- split$d[seq_len(K)]
  held <- side$held %*% split$v
  if (genotypes) {
    proposal$alpha <- split$u
    proposal$gamma <- held
    if (side$effect) proposal$tau <- x[, 1L]
  } else {
    proposal$gamma <- split$u
    proposal$alpha <- held
    proposal$delta <- x[, 1L]
  }
  proposal <- align_pair(proposal, ctx, seq_len(K))
  # the current state in the coordinates of the proposal's held side
  back_side <- score_side(proposal, ctx, genotypes)
  x_back <- side$x
  x_back[, side$scores] <- side$U %*% crossprod(side$held, back_side$held)
  reverse <- score_proposal(proposal, ctx, back_side)
  log_ratio <- score_log_density(proposal, ctx, back_side) -
    score_log_density(state, ctx, side) +
    reverse$log_density(x_back) - forward$log_density(x)
  if (is.finite(log_ratio) && log(u) < log_ratio) proposal else state
}

# What one side's redraw reads of a state: the scores drawn (X) and held,
# U = X diag(lambda), and the row x of each genotype (environment): its
# main effect, unless GGE leaves the genotypes without one, then its row of
# U; the cells' row on the drawn side and column on the held one; the
# dimension m of the drawn score columns, and which columns of x sum to
# zero.
score_side <- function(state, ctx, genotypes) {
  centred <- genotypes || !ctx$gge
  effect <- !(genotypes && ctx$gge)
  X <- if (genotypes) state$alpha else state$gamma
  U <- X * rep(state$lambda, each = nrow(X))
  K <- ncol(X)
  list(X = X, held = if (genotypes) state$gamma else state$alpha, U = U,
       genotypes = genotypes, effect = effect,
       x = if (!effect) U else cbind(if (genotypes) state$tau else state$delta,
                                     U),
       width = K + effect, scores = effect + seq_len(K),
       zero_sum = c(if (effect) TRUE, rep(centred, K)),
       row = if (genotypes) ctx$gen else ctx$env,
       other = if (genotypes) ctx$env else ctx$gen,
       rows = nrow(X), m = nrow(X) - if (centred) 1L else 0L)
}

# Prior variance of each singular value as the sampler uses it.
lambda_prior_var <- function(state, ctx) {
  if (isTRUE(ctx$prior$conj) && !ctx$env_var) {
    return(state$sigma2[[1L]] / ctx$prior$n0)
  }
  ctx$prior$lambda_var
}

# Prior mean and variance of the main effects of one side's rows.
row_effect_prior <- function(state, ctx, side) {
  v <- prior_variances(ctx$prior, state, ctx$I, ctx$J, ctx$env_var)
  if (side$genotypes) list(mean = ctx$prior$tau_mean, var = v$tau)
  else list(mean = ctx$prior$delta_mean, var = v$delta)
}

# Log density of a state in the coordinates of one side (above), up to a
# constant: the observed plots' likelihood, the main effects' prior and the
# singular values' terms.
score_log_density <- function(state, ctx, side) {
  effect_prior <- 0
  if (side$effect) {
    p <- row_effect_prior(state, ctx, side)
    effect_prior <- -0.5 * sum((side$x[, 1L] - p$mean)^2) / p$var
  }
  observed_loglik(state, ctx) + effect_prior +
    singular_values_log_density(state$lambda,
                                ctx$prior$lambda_mean[seq_along(state$lambda)],
                                lambda_prior_var(state, ctx), side$m)
}

# Log density of the singular values lambda of a matrix of K columns in an
# m-dimensional space, up to a constant: their normal prior (mean, var)
# over the volume prod lambda^(m - K) prod_k<l (lambda_k^2 - lambda_l^2);
# -Inf unless they are positive and distinct.
singular_values_log_density <- function(lambda, mean, var, m) {
  K <- length(lambda)
  gaps <- outer(lambda^2, lambda^2, `-`)[upper.tri(diag(K))]
  if (any(gaps <= 0) || any(lambda <= 0)) return(-Inf)
  -0.5 * sum((lambda - mean)^2) / var - (m - K) * sum(log(lambda)) -
    sum(log(gaps))
}

# Its gradient without the term -(m - K) sum log lambda: the prior's and the
# gaps'.
singular_values_gradient <- function(lambda, mean, var) {
  g <- -(lambda - mean) / var
  for (k in seq_along(lambda)) {
    g[k] <- g[k] + sum(2 * lambda[k] / (lambda[-k]^2 - lambda[k]^2))
  }
  g
}

# The normal proposal of one side's rows x made from a state: draw(z), x for
# a rows x width matrix of standard normal variates z, and log_density(x),
# the log density of x under it (on the plane of the zero column sums),
# up to a constant that does not depend on the state.
score_proposal <- function(state, ctx, side) {
  K <- ctx$K
  n_rows <- side$rows
  P <- side$width
  lambda <- state$lambda
  s <- cell_variances(state, ctx)
  # the cells' means without what x holds
  offset <- observed_main_effects(state, ctx)
  if (side$effect) offset <- offset - side$x[side$row, 1L]
  design <- side$held[side$other, , drop = FALSE]
  if (side$effect) design <- cbind(1, design)
  w <- ctx$n / s
  e <- (ctx$total - ctx$n * offset) / s
  # the gradient of the singular values' terms other than -(m - K) log
  # lambda, whose gradient the added precision cancels at the current U
  g <- singular_values_gradient(lambda, ctx$prior$lambda_mean[seq_len(K)],
                                lambda_prior_var(state, ctx))
  added <- numeric(P)
  added[side$scores] <- (side$m - K) / lambda^2
  linear <- matrix(0, n_rows, P)
  linear[, side$scores] <- side$X * rep(g, each = n_rows)
  if (side$effect) {
    p <- row_effect_prior(state, ctx, side)
    added[1L] <- 1 / p$var
    linear[, 1L] <- p$mean / p$var
  }
  # every row's sums over its cells in one pass: the linear terms, then the
  # precisions' entries k >= l
  pairs <- which(lower.tri(diag(P), diag = TRUE), arr.ind = TRUE)
  sums <- rowsum(cbind(e * design,
                       w * design[, pairs[, 1L], drop = FALSE] *
                         design[, pairs[, 2L], drop = FALSE]),
                 side$row, reorder = TRUE)
  if (nrow(sums) < n_rows) {
    full <- matrix(0, n_rows, ncol(sums))
    full[as.integer(rownames(sums)), ] <- sums
    sums <- full
  }
  h <- sums[, seq_len(P), drop = FALSE] + linear
  Q <- array(0, c(n_rows, P, P))
  for (p in seq_len(nrow(pairs))) {
    k <- pairs[p, 1L]
    l <- pairs[p, 2L]
    Q[, k, l] <- Q[, l, k] <- sums[, P + p]
  }
  for (k in seq_len(P)) Q[, k, k] <- Q[, k, k] + added[k]
  L <- block_cholesky(Q)
  mean <- block_backsolve(L, block_forwardsolve(L, h))
  log_det <- 0
  for (k in seq_len(P)) log_det <- log_det + log(L[, k, k])
  quadratic <- function(x) {
    sum(-0.5 * rowSums(block_times_upper(L, x - mean)^2) + log_det)
  }
  # conditioned on the zero column sums: x - C E (E' T E)^-1 E' sum(x), C
  # the rows' covariances, T their sum and E the columns that sum to zero
  zero <- which(side$zero_sum)
  C <- array(0, c(n_rows, P, P))
  for (k in seq_len(P)) {
    unit <- matrix(0, n_rows, P)
    unit[, k] <- 1
    C[, , k] <- block_backsolve(L, block_forwardsolve(L, unit))
  }
  T_zero <- matrix(colSums(matrix(C, n_rows)), P, P)[zero, zero, drop = FALSE]
  T_inv <- solve(T_zero)
  centre <- colSums(mean)[zero]
  sums_at_zero <- -0.5 * drop(centre %*% T_inv %*% centre) -
    0.5 * determinant(T_zero)$modulus[[1L]]
  list(
    draw = function(z) {
      x <- mean + block_backsolve(L, z)
      shift <- numeric(P)
      shift[zero] <- T_inv %*% colSums(x)[zero]
      x - block_times(C, rep(1, n_rows) %o% shift)
    },
    log_density = function(x) quadratic(x) - sums_at_zero)
}
