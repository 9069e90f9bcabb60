# The sampler runs on a standardised response, (y - centre) / scale, so that
# a fit does not depend on the units or the origin of the data: sums of
# squares of raw yields near 1e8 lose every digit of the within-cell
# variation, and responses near 1e-160 or 1e300 under- or overflow when
# squared. The functions here are the two directions of that change of
# variables, for the data, the priors, the starting values, the draws and
# the pointwise log-likelihoods. qnv_fit() applies them in one place, and
# anything that runs more iterations of a fit reuses them with the centre and
# scale stored in `fit$standardise`. The chain state handed from one run to
# the next (`last`) stays on the internal scale.
#
# Under y = centre + scale * z:
#   mu     = centre + scale * mu_z
#   tau, delta, lambda = scale * (the same on z)   (scores are unchanged)
#   sigma2 = scale^2 * sigma2_z
#   log p(y_o) = log p(z_o) - log(scale) for each observation.

# Centre and scale of a response: its mean and standard deviation, computed
# after dividing by the largest absolute value so that neither overflows nor
# underflows. A constant response (or a single value) is scaled by its own
# size, and a response that is all zeros by 1.
standardise_constants <- function(y) {
  y <- y[is.finite(y)]
  size <- if (length(y)) max(abs(y)) else 0
  if (!(size > 0)) return(list(centre = 0, scale = 1))
  u <- y / size
  centre <- mean(u) * size
  spread <- if (length(u) > 1L) stats::sd(u) else 0
  scale <- if (is.finite(spread) && spread > 0) spread * size else size
  list(centre = centre, scale = scale)
}

# Responses to the internal scale and back.
standardise_values <- function(y, std) (y - std$centre) / std$scale
unstandardise_values <- function(z, std) std$centre + std$scale * z

# The trial as the sampler sees it: the same table and observations with the
# response standardised, and the cell totals and sums of squares recomputed
# from the standardised observations.
standardise_trial <- function(trial, std) {
  z <- standardise_values(trial$y, std)
  cells <- cell_summaries(z, trial$gen_index, trial$env_index, trial$I,
                          trial$J)
  out <- trial
  out$y <- z
  out$cell_sum <- cells$cell_sum
  out$cell_sumsq <- cells$cell_sumsq
  dimnames(out$cell_sum) <- dimnames(out$cell_sumsq) <- dimnames(trial$cell_n)
  out
}

# A prior given on the user's scale, converted to the internal scale. Values
# left NULL stay NULL and get their defaults on the internal scale.
prior_to_internal <- function(prior, std) {
  convert_prior(prior, std, forward = TRUE)
}

# A resolved prior on the internal scale, converted to the user's scale.
prior_to_user <- function(prior, std) {
  convert_prior(prior, std, forward = FALSE)
}

convert_prior <- function(prior, std, forward) {
  s <- if (forward) 1 / std$scale else std$scale
  shift <- function(x) {
    if (is.null(x)) return(NULL)
    if (forward) (x - std$centre) / std$scale else std$centre + std$scale * x
  }
  times <- function(x, f) if (is.null(x)) NULL else x * f
  out <- prior
  out["mu_mean"] <- list(shift(prior$mu_mean))
  for (key in c("mu_sd", "tau_sd", "delta_sd", "lambda_mean", "lambda_sd")) {
    out[key] <- list(times(prior[[key]], s))
  }
  out["s2"] <- list(times(prior$s2, s * s))
  if (!is.null(attr(prior, "data_scale"))) {
    attr(out, "data_scale") <- attr(prior, "data_scale") * s
  }
  out
}

# Starting values or a chain state (the sampler's init_list form) on the
# internal scale, converted to the user's scale, and back.
state_to_user <- function(state, std) convert_state(state, std, TRUE)
state_to_internal <- function(state, std) convert_state(state, std, FALSE)

convert_state <- function(state, std, to_user) {
  s <- if (to_user) std$scale else 1 / std$scale
  out <- state
  if (!is.null(state$mu)) {
    out$mu <- if (to_user) unstandardise_values(state$mu, std)
              else standardise_values(state$mu, std)
  }
  for (key in c("tau", "delta", "lambda")) {
    if (!is.null(state[[key]])) out[[key]] <- state[[key]] * s
  }
  if (!is.null(state$sigma2)) out$sigma2 <- state$sigma2 * (s * s)
  out
}

# The kept draws of one chain (the sampler's scalar matrix, score cubes and
# deviance) on the user's scale. The scalar columns are mu, the variance(s),
# tau (AMMI only), delta and lambda; scores do not change. The deviance is
# -2 log-likelihood of the `n_obs` observed replicates, each of which gains
# 2 log(scale).
draws_to_user <- function(draws, std, I, J, K, gge, env_var, n_obs) {
  n_var <- if (env_var) J else 1L
  n_eff <- (if (gge) 0L else I) + J + K
  scalar <- draws$scalar
  scalar[, 1L] <- unstandardise_values(scalar[, 1L], std)
  var_cols <- 1L + seq_len(n_var)
  scalar[, var_cols] <- scalar[, var_cols] * std$scale^2
  eff_cols <- 1L + n_var + seq_len(n_eff)
  scalar[, eff_cols] <- scalar[, eff_cols] * std$scale
  draws$scalar <- scalar
  draws$deviance <- draws$deviance + 2 * n_obs * log(std$scale)
  draws
}

# Pointwise log-likelihood summaries on the user's scale: every draw's
# log-likelihood of an observation drops by log(scale), which moves its
# log-sum-exp and its mean and leaves its spread unchanged.
pointwise_to_user <- function(pointwise, std) {
  if (is.null(pointwise)) return(NULL)
  pointwise$lse <- pointwise$lse - log(std$scale)
  pointwise$lmean <- pointwise$lmean - log(std$scale)
  pointwise
}
