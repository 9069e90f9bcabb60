# What the R layer does to a chain between calls of the sampler.
#
# Between two calls the chain's state is the parameters alone, on the
# sampler's (standardised) scale: empty cells and missing replicates are
# imputed afresh at the start of every iteration, so they are not part of
# it. Any step that leaves the posterior given the observed plots unchanged
# may therefore be made there. Each step below has its own density (or exact
# conditional), its name (by which `moves` of qnv_fit() switches it) and its
# joint-distribution test (tests/testthat/test-between-sweeps-joint.R).
#
# A step is made after every m-th iteration of the chain, m its period,
# counted from its first iteration, warm-up included, and draws its random
# numbers from the chain's own stream (.Random.seed, as the sampler does).
# run_chain() splits the sampler calls at those iterations, so that a chain
# run in chunks, continued later or run under another future plan makes the
# same steps with the same random numbers as one uninterrupted run.
#
# Steps, in the order they are made at an iteration where several are due:
# - rotation: a Metropolis-Hastings turn of the plane of two neighbouring
#   terms, for chains whose singular values overlap (K >= 2);
# - main_effects, variances: the grand mean and the main effects, then the
#   residual variances, drawn from their conditionals given the observed
#   plots only, for tables where a fifth or more of the plots are missing
#   (observed_plot_steps_apply()). With most cells empty, the sampler's own
#   updates read mostly cells imputed from the current values and move them
#   by small steps; these draws do not;
# - scores: on tables where half or more of the plots are missing
#   (score_step_applies()), a Metropolis-Hastings draw of every genotype's
#   main effect and scores given the environments' scores and the observed
#   plots, then of every environment's given the genotypes'
#   (score-blocks-observed.R);
# - joint_scores: on the same tables, a Hamiltonian move of both sides'
#   scores and the main effects together given the observed plots
#   (joint-scores.R).
# Each step's period is set from the size of the model so that its cost in
# R stays about a third of that of the sweeps between two steps (its
# `share`), or twenty times it for the joint move of the scores, which on a
# sparse series moves them much further than the sweeps do: `cost` is
# a rough count of nanoseconds of a step, step_period() has that of a sweep,
# both timed once on a 2-core machine (a sweep about 20 ns per cell and
# term, five times that with one variance per environment; the turn about
# 0.1 ms; the main-effects draw 0.3 ms plus a product and a Cholesky factor
# of the order of the shorter side; the variances 0.05 ms plus a pass over
# the cells; the scores about 2 ms, nearly all of it R's fixed cost of
# small operations, whatever the table; the joint move about 20 ms, its 60
# leapfrog steps as small). Being a function of the sizes
# alone, the period is the same on any machine.
sweep_steps <- function() {
  list(
    rotation = list(
      applies = function(K, trial) K >= 2L,
      cost = function(I, J, K) 1e5 + 50 * I * J,
      make = rotate_term_pairs),
    main_effects = list(
      applies = observed_plot_steps_apply,
      cost = function(I, J, K) 3e5 + 60 * I * J + 0.7 * max(I, J) * min(I, J)^2,
      make = draw_main_effects_observed),
    variances = list(
      applies = observed_plot_steps_apply,
      cost = function(I, J, K) 5e4 + 2 * I * J,
      make = draw_variances_observed),
    scores = list(
      applies = score_step_applies,
      cost = function(I, J, K) 2e6 + 2 * I * J,
      make = draw_scores_observed),
    joint_scores = list(
      applies = score_step_applies,
      cost = function(I, J, K) 2e7 + 2 * I * J,
      share = 20, min_period = 1L,
      make = move_scores_jointly)
  )
}

# The draws from the observed plots are made where at least a fifth of the
# plots of the completed table are imputed (imputed_share()): below, the
# sampler's own updates of those quantities, whose lag-one autocorrelation
# is about that share, already mix them nearly as well, and cutting the
# sampler's calls would cost more than the step gives.
observed_plot_steps_apply <- function(K, trial) {
  imputed_share(trial)$share >= 0.2
}

# The draw of the scores pays only where most of the table is imputed: on
# lin.unbalanced (a third of the plots missing) it made the default fits
# longer, on a series with 95% of the cells empty the cells' median ESS per
# iteration grew fifteen times.
score_step_applies <- function(K, trial) {
  K >= 1L && imputed_share(trial)$share >= 0.5
}

# Iterations between two steps of a model of K terms on an I x J table.
step_period <- function(step, I, J, K, env_var) {
  sweep_cost <- 20 * I * J * (K + 1) * if (env_var) 5 else 1
  share <- step$share %||% 0.3
  as.integer(min(50, max(step$min_period %||% 2L,
                         ceiling(step$cost(I, J, K) / (share * sweep_cost)))))
}

# The `moves` argument: TRUE (every step that applies to the model and the
# table), FALSE (none: the sampler's draws alone) or names of steps.
check_moves <- function(moves) {
  steps <- names(sweep_steps())
  ok <- (is.logical(moves) && length(moves) == 1L && !is.na(moves)) ||
    (is.character(moves) && length(moves) >= 1L && !anyNA(moves) &&
       all(moves %in% steps))
  if (!ok) {
    stop_arg("`moves` must be TRUE, FALSE or names of steps (",
             paste0("\"", steps, "\"", collapse = ", "), "), not ",
             format_value(moves), ".")
  }
  moves
}

# The steps a chain makes, as their periods named by the steps: those asked
# for by `moves` that apply to a model of K terms on the table `trial`
# (its cell counts and r). A fit made before there were steps made none.
active_moves <- function(moves, K, trial, env_var = FALSE) {
  none <- stats::setNames(integer(), character())
  if (is.null(moves) || isFALSE(moves)) return(none)
  steps <- sweep_steps()
  wanted <- if (isTRUE(moves)) names(steps) else intersect(names(steps), moves)
  wanted <- wanted[vapply(steps[wanted], function(s) s$applies(K, trial),
                          logical(1))]
  if (!length(wanted)) return(none)
  vapply(steps[wanted], step_period, 0L, I = nrow(trial$cell_n),
         J = ncol(trial$cell_n), K = K, env_var = env_var)
}

# Which of the 0-based iterations `t` have a step made after them, for the
# steps' periods `moves`.
steps_due <- function(t, moves) {
  due <- logical(length(t))
  for (every in moves) due <- due | (t + 1L) %% every == 0L
  due
}

# The sampler calls of one chunk when steps are made within it. The chunk
# (n_iter iterations from 0-based iteration `start`, its keep mask) is cut
# after every iteration with a step due. A sampler call returns the state of
# its last stored row, so every call ends on a stored iteration: a piece
# whose last iteration is kept is one call whose rows are all draws; the
# iterations after the last kept one of a piece run in a call of their own,
# without pointwise summaries, whose one stored row is only the state to hand
# on and is dropped. Each call: n_iter, keep, whether its rows are draws
# (`store`), and the 0-based iteration after which steps are due (NA for
# none). With no steps, the chunk is one call as it always was.
sweep_pieces <- function(chunk, moves) {
  n <- chunk$n_iter
  if (!length(moves)) {
    return(list(list(n_iter = n, keep = chunk$keep, store = !chunk$warmup,
                     step_after = NA_integer_)))
  }
  if (is.null(chunk$start)) stop("a chunk with steps needs its first iteration")
  t <- chunk$start + seq_len(n) - 1L
  due <- steps_due(t, moves)
  ends <- sort(unique(c(which(due), n)))
  begins <- c(1L, utils::head(ends, -1L) + 1L)
  calls <- list()
  for (p in seq_along(ends)) {
    idx <- seq(begins[p], ends[p])
    keep <- chunk$keep[idx]
    last_kept <- if (any(keep == 1L)) max(which(keep == 1L)) else 0L
    step_after <- if (due[ends[p]]) t[ends[p]] else NA_integer_
    if (last_kept > 0L) {
      calls[[length(calls) + 1L]] <- list(
        n_iter = last_kept, keep = keep[seq_len(last_kept)], store = TRUE,
        step_after = if (last_kept == length(idx)) step_after else NA_integer_)
    }
    if (last_kept < length(idx)) {
      rest <- length(idx) - last_kept
      calls[[length(calls) + 1L]] <- list(
        n_iter = rest, keep = integer(rest), store = FALSE,
        step_after = step_after)
    }
  }
  calls
}

# What the steps read from the table and the model, formed once per chain:
# the observed cells (column-major index, genotype, environment, count,
# total, sum of squares), the model, the sampler's priors and the reference
# scores of the sign alignment; the contrast bases for the main effects; the
# cells grouped by genotype and by environment (cell_groups()).
sweep_context <- function(trial, K, gge, env_var, prior_list, alpha_ref,
                          moves) {
  I <- trial$I
  J <- trial$J
  cells <- which(trial$cell_n > 0)
  ctx <- list(
    I = I, J = J, K = K, gge = gge, env_var = env_var, prior = prior_list,
    alpha_ref = alpha_ref, cell = cells,
    gen = (cells - 1L) %% I + 1L, env = (cells - 1L) %/% I + 1L,
    n = trial$cell_n[cells], total = trial$cell_sum[cells],
    sumsq = trial$cell_sumsq[cells]
  )
  # K score columns and one of the residuals
  ctx$by_gen <- cell_groups(ctx$gen, I, K + 1L)
  ctx$by_env <- cell_groups(ctx$env, J, K + 1L)
  ctx$interaction_ms <- additive_residual_ms(ctx)
  ctx
}

# Makes the steps due after 0-based iteration `t` on the chain state.
make_steps <- function(state, moves, t, ctx) {
  steps <- sweep_steps()
  for (name in names(moves)) {
    if ((t + 1L) %% moves[[name]] == 0L) {
      state <- steps[[name]]$make(state, ctx)
    }
  }
  state
}

# The interaction alpha diag(lambda) gamma' of the observed cells.
observed_interaction <- function(state, ctx) {
  rowSums(state$alpha[ctx$gen, , drop = FALSE] *
            (state$gamma[ctx$env, , drop = FALSE] *
               rep(state$lambda, each = length(ctx$env))))
}

# The main effects mu + tau_i + delta_j of the observed cells.
observed_main_effects <- function(state, ctx) {
  state$mu + state$tau[ctx$gen] + state$delta[ctx$env]
}

# Means of the observed cells under a state: main effects plus interaction.
observed_cell_means <- function(state, ctx) {
  observed_main_effects(state, ctx) + observed_interaction(state, ctx)
}

# Residual variance of each observed cell.
cell_variances <- function(state, ctx) {
  if (ctx$env_var) state$sigma2[ctx$env] else rep(state$sigma2[[1L]],
                                                  length(ctx$env))
}

# Log-likelihood of the observed plots under a state, from the cells'
# totals, sums of squares and counts: a cell of n plots with total S and sum
# of squares Q and mean m contributes
#   -(n log(2 pi s) + Q - 2 m S + n m^2) / 2,  s its residual variance.
observed_loglik <- function(state, ctx) {
  plots_loglik(observed_cell_means(state, ctx), cell_variances(state, ctx),
               ctx)
}

# That log-likelihood for the observed cells' means m and variances s.
plots_loglik <- function(m, s, ctx) {
  -0.5 * sum(ctx$n * log(2 * pi * s) +
               (ctx$sumsq - 2 * m * ctx$total + ctx$n * m * m) / s)
}

# Log density of the scores' prior as the sampler uses it, up to a constant
# that does not depend on them: with one residual variance the matrix von
# Mises-Fisher parameters P0 and Q0 enter the score conditionals divided by
# the variance, exp(tr(P0' alpha + Q0' gamma) / sigma2); with one variance
# per environment the scores are uniform. (Every fit sets P0 = Q0 = 0, which
# makes the sign alignment a symmetry of the posterior.)
score_log_prior <- function(state, ctx) {
  if (ctx$env_var) return(0)
  sum(ctx$prior$P0 * state$alpha, ctx$prior$Q0 * state$gamma) /
    state$sigma2[[1L]]
}

# Turns the plane of terms k and k + 1, for every k, by a random angle
# theta: columns k and k + 1 of alpha and of gamma are both multiplied by the
# rotation R(theta). The columns stay orthonormal, and orthogonal to the
# ones vector where they were; the singular values are kept, so their order
# holds. The interaction alpha diag(lambda) gamma' changes only through
# R diag(lambda_k, lambda_k+1) R', not at all when the two singular values
# are equal. The proposal is a normal angle, symmetric, whose spread depends
# only on what the move leaves alone (singular values, variances, counts):
# its scale is 2.4 / sqrt(F), with F = 2 (lambda_k - lambda_k+1)^2 w the
# Fisher information of theta of a table whose cells all carry the mean
# precision w of the observed cells, capped at one radian. It is accepted by
# the ratio of the posterior densities (likelihood of the observed plots
# and the scores' prior).
#
# The sampler turns every term's genotype scores towards the reference
# scores (negating both score columns of a term that points away); the
# chain lives on that half of the posterior. The accepted turn is followed
# by the same alignment of the two terms. Since the posterior is unchanged
# by negating a term, and a negation turns R(theta) into R(theta) or
# R(-theta), which the proposal makes equally likely, turning and then
# aligning leaves the aligned posterior unchanged.
rotate_term_pairs <- function(state, ctx) {
  K <- ctx$K
  s <- cell_variances(state, ctx)
  w <- sum(ctx$n / s) / (ctx$I * ctx$J)
  ll <- observed_loglik(state, ctx)
  lp <- score_log_prior(state, ctx)
  for (k in seq_len(K - 1L)) {
    pair <- c(k, k + 1L)
    gap <- state$lambda[[k]] - state$lambda[[k + 1L]]
    scale <- min(1, 2.4 / sqrt(2 * gap * gap * w))
    theta <- stats::rnorm(1L, 0, scale)
    rot <- matrix(c(cos(theta), sin(theta), -sin(theta), cos(theta)), 2L, 2L)
    proposal <- state
    proposal$alpha[, pair] <- state$alpha[, pair, drop = FALSE] %*% rot
    proposal$gamma[, pair] <- state$gamma[, pair, drop = FALSE] %*% rot
    ll_new <- observed_loglik(proposal, ctx)
    lp_new <- score_log_prior(proposal, ctx)
    if (log(stats::runif(1L)) < (ll_new + lp_new) - (ll + lp)) {
      state <- align_pair(proposal, ctx, pair)
      ll <- ll_new
      lp <- score_log_prior(state, ctx)
    }
  }
  state
}

# The sampler's sign alignment of the given terms: a term whose genotype
# scores point away from the reference scores is negated, both columns.
align_pair <- function(state, ctx, terms) {
  for (k in terms) {
    if (sum(state$alpha[, k] * ctx$alpha_ref[, k]) < 0) {
      state$alpha[, k] <- -state$alpha[, k]
      state$gamma[, k] <- -state$gamma[, k]
    }
  }
  state
}

# Draws the grand mean, the genotype effects (AMMI only) and the environment
# effects jointly from their normal conditional given the observed plots,
# the interaction and the variances: empty cells and missing replicates are
# left out instead of imputed, so the draw does not lean on values imputed
# from the current effects.
draw_main_effects_observed <- function(state, ctx) {
  cond <- main_effects_conditional(state, ctx)
  effects <- cond$draw(stats::rnorm(cond$size))
  state$mu <- effects[[1L]]
  if (!ctx$gge) state$tau <- effects[1L + seq_len(ctx$I)]
  state$delta <- effects[length(effects) - (ctx$J - 1L):0]
  state
}

# The normal conditional of (mu, tau, delta) (without tau under GGE) given
# the observed plots and the rest of the state, under the sampler's priors:
# mu ~ N(mu_mean, mu_var) and the contrast coordinates of tau and delta
# N(H tau_mean, tau_var) and N(H delta_mean, delta_var), i.e. tau normal on
# the sum-to-zero plane with mean and covariance the projections of
# N(tau_mean, tau_var I) (in the conjugate form of one residual variance,
# the prior variances sigma2 / (n0 I J), sigma2 / (n0 J), sigma2 / (n0 I)).
# A cell of n plots with total S and variance s adds n / s to the precision
# of mu + tau_i + delta_j and (S - n x) / s to its linear term, x the cell's
# interaction (and, under GGE, its genotype effect, which is not drawn).
#
# That conditional is the unconstrained normal of the effects with the
# priors N(tau_mean, tau_var I) and N(delta_mean, delta_var I), conditioned
# on sum(tau) = sum(delta) = 0. Its precision is an arrow: the genotype and
# the environment blocks are diagonal, and only mu and the cross-block W
# (the cells' weights) join them. The longer diagonal block is eliminated,
# which leaves a dense factor of the order of the shorter side: the draw
# costs O(I J + min(I, J)^3) instead of O((I + J)^3). A draw is
# x - Q^-1 C' (C Q^-1 C')^-1 C x of a draw x of the unconstrained normal,
# with C the rows that sum each block. Returns the number of standard
# normal variates a draw takes, the conditional mean, and draw(z), the
# effects (mu, tau, delta) for those variates z (linear in z).
main_effects_conditional <- function(state, ctx) {
  I <- ctx$I
  J <- ctx$J
  prior <- ctx$prior
  s <- cell_variances(state, ctx)
  offset <- observed_interaction(state, ctx)
  if (ctx$gge) offset <- offset + state$tau[ctx$gen]
  w <- ctx$n / s
  e <- (ctx$total - ctx$n * offset) / s
  v <- prior_variances(prior, state, I, J, ctx$env_var)
  W <- matrix(0, I, J)
  W[ctx$cell] <- w
  # each side: prior precision plus its cells' weights on the diagonal,
  # the linear term, and the weights tying it to mu
  side <- function(weights, sums, prior_mean, prior_var) {
    list(d = weights + 1 / prior_var, b = sums + prior_mean / prior_var,
         to_mu = weights)
  }
  env <- side(colSums(W), tabulate_sum(e, ctx$env, J), prior$delta_mean,
              v$delta)
  mu_d <- sum(w) + 1 / v$mu
  mu_b <- sum(e) + prior$mu_mean / v$mu
  if (ctx$gge) {
    # (delta | mu): the environment block is eliminated, mu is left
    long <- env
    cross <- matrix(env$to_mu, J, 1L)
    G <- matrix(mu_d, 1L, 1L)
    b_short <- mu_b
    order <- c(J + 1L, seq_len(J))
    sums <- rbind(c(rep(1, J), 0))
  } else {
    gen <- side(rowSums(W), tabulate_sum(e, ctx$gen, I), prior$tau_mean,
                v$tau)
    genotype_long <- I >= J
    long <- if (genotype_long) gen else env
    short <- if (genotype_long) env else gen
    cross <- cbind(long$to_mu, if (genotype_long) W else t(W))
    G <- diag(c(mu_d, short$d), length(short$d) + 1L)
    G[1L, -1L] <- G[-1L, 1L] <- short$to_mu
    b_short <- c(mu_b, short$b)
    n_long <- length(long$d)
    n_short <- length(short$d)
    # position of mu, tau, delta in the order (long block, mu, short block)
    order <- if (genotype_long) {
      c(I + 1L, seq_len(I), I + 1L + seq_len(J))
    } else {
      c(J + 1L, J + 1L + seq_len(I), seq_len(J))
    }
    sums <- rbind(c(rep(1, n_long), 0, rep(0, n_short)),
                  c(rep(0, n_long), 0, rep(1, n_short)))
  }
  d <- long$d
  n_long <- length(d)
  # Q = L L', L = [D^1/2, 0; cross' D^-1/2, R'], R'R the Schur complement
  R <- chol(G - crossprod(cross / sqrt(d)))
  idx_long <- seq_len(n_long)
  # L^-1 y and L'^-1 y for the rows of y split into the two blocks
  solve_lower <- function(y) {
    y <- as.matrix(y)
    top <- y[idx_long, , drop = FALSE]
    rbind(top / sqrt(d),
          forwardsolve(t(R), y[-idx_long, , drop = FALSE] -
                         crossprod(cross, top / d)))
  }
  solve_upper <- function(y) {
    y <- as.matrix(y)
    bottom <- backsolve(R, y[-idx_long, , drop = FALSE])
    rbind(y[idx_long, , drop = FALSE] / sqrt(d) - (cross %*% bottom) / d,
          bottom)
  }
  half_mean <- solve_lower(c(long$b, b_short))
  # Q^-1 C' and the projection onto the constraints
  QiC <- solve_upper(solve_lower(t(sums)))
  adjust <- QiC %*% solve(sums %*% QiC)
  condition <- function(x) drop(x - adjust %*% (sums %*% x))[order]
  mean <- condition(solve_upper(half_mean))
  list(size = nrow(half_mean), mean = mean,
       draw = function(z) condition(solve_upper(half_mean + z)))
}

# Sums of x by the groups g of 1..n (every group may be empty).
tabulate_sum <- function(x, g, n) {
  out <- numeric(n)
  sums <- rowsum(x, g)
  out[as.integer(rownames(sums))] <- sums
  out
}

# Prior variances of mu and of the contrast coordinates of tau and delta as
# the sampler uses them.
prior_variances <- function(prior, state, I, J, env_var) {
  if (isTRUE(prior$conj) && !env_var) {
    s <- state$sigma2[[1L]]
    n0 <- prior$n0
    return(list(mu = s / (n0 * I * J), tau = s / (n0 * J),
                delta = s / (n0 * I)))
  }
  list(mu = prior$mu_var, tau = prior$tau_var, delta = prior$delta_var)
}

# Draws the residual variances from their conditional given the observed
# plots and the rest of the state: with the sampler's scaled inverse
# chi-square prior (nu degrees of freedom, scale s2), a variance whose plots
# number n and leave the residual sum of squares R is
#   (nu s2 + R) / chi-square(nu + n),
# one per environment or one for the table. The sampler's own draw reads
# the plots imputed with the current variance, which on a sparse table
# hold it near its last value. (The conjugate form of the priors, which no
# fit uses, would add the effects' prior densities to this conditional; the
# step then leaves the variances to the sampler.)
draw_variances_observed <- function(state, ctx) {
  if (isTRUE(ctx$prior$conj) && !ctx$env_var) return(state)
  m <- observed_cell_means(state, ctx)
  rss <- ctx$sumsq - 2 * m * ctx$total + ctx$n * m * m
  nu <- ctx$prior$nu
  s2 <- ctx$prior$s2
  if (ctx$env_var) {
    J <- ctx$J
    s2 <- if (length(s2) == J) s2 else rep(s2[[1L]], J)
    rss_j <- tabulate_sum(rss, ctx$env, J)
    n_j <- tabulate_sum(ctx$n, ctx$env, J)
    state$sigma2 <- (nu * s2 + rss_j) / stats::rchisq(J, nu + n_j)
  } else {
    state$sigma2 <- (nu * s2[[1L]] + sum(rss)) /
      stats::rchisq(1L, nu + sum(ctx$n))
  }
  state
}
