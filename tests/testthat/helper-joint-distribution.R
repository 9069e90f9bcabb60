# Joint-distribution (Geweke) checks of the chain: parameters drawn from the
# prior with data drawn from the model (the marginal-conditional simulator),
# against a chain that alternates data given the parameters and one sweep of
# the sampler plus the steps between sweeps given the data (the
# successive-conditional simulator). Both have the joint distribution of
# parameters and data as their target, so the means of any function of the
# parameters must agree. Everything runs on the sampler's own scale,
# through run_chain(), with proper priors chosen here.

# A small trial layout with its sampler priors: I x J cells, r plots each,
# the cells in `empty` (column-major indices) without plots. The main
# effects' priors are narrow enough for the data to move the successive
# chain's effects at every iteration: with a prior variance of 1 its grand
# mean stayed correlated over some 700 iterations, and a main-effects draw
# with four times the prior variance reached a |z| of only 4.1.
joint_layout <- function(I, J, r, K, gge, env_var, empty = integer()) {
  cell_n <- matrix(r, I, J)
  cell_n[empty] <- 0
  prior <- list(mu_mean = 0.5, mu_var = 0.05, tau_var = 0.25, delta_var = 0.25,
                lambda_mean = rep(3, K), lambda_var = 1, nu = 8,
                conj = FALSE, n0 = 1, P0 = matrix(0, I, K),
                Q0 = matrix(0, J, K), tau_mean = rep(0, I),
                delta_mean = rep(0, J), s2 = 0.25)
  ref <- withr::with_seed(1, matrix(rnorm(I * K), I, K))
  list(I = I, J = J, r = r, K = K, gge = gge, env_var = env_var,
       cell_n = cell_n, prior = prior,
       alpha_ref = sweep(ref, 2, colMeans(ref)))
}

# Orthonormal columns uniform on their set: orthogonal to the ones vector
# when `centred`.
uniform_scores <- function(n, K, centred) {
  Z <- matrix(rnorm(n * K), n, K)
  if (centred) Z <- sweep(Z, 2, colMeans(Z))
  q <- qr(Z)
  qr.Q(q) %*% diag(sign(diag(qr.R(q))), K)
}

# One draw of the parameters from the prior, with every term turned towards
# the reference scores as the sampler turns them.
draw_from_prior <- function(L) {
  p <- L$prior
  contrast <- function(n, v) {
    z <- rnorm(n, 0, sqrt(v))
    z - mean(z)
  }
  # sum-to-zero effects with independent N(0, v) contrast coordinates are
  # the centred draws of independent N(0, v) effects
  repeat {
    lambda <- rnorm(L$K, p$lambda_mean, sqrt(p$lambda_var))
    if (all(lambda > 0) && !is.unsorted(rev(lambda), strictly = TRUE)) break
  }
  alpha <- uniform_scores(L$I, L$K, TRUE)
  gamma <- uniform_scores(L$J, L$K, !L$gge)
  flip <- ifelse(colSums(alpha * L$alpha_ref) < 0, -1, 1)
  list(mu = rnorm(1, p$mu_mean, sqrt(p$mu_var)),
       tau = if (L$gge) rep(0, L$I) else contrast(L$I, p$tau_var),
       delta = contrast(L$J, p$delta_var),
       sigma2 = p$nu * p$s2 / rchisq(if (L$env_var) L$J else 1, p$nu),
       lambda = lambda,
       alpha = sweep(alpha, 2, flip, `*`), gamma = sweep(gamma, 2, flip, `*`))
}

# Plots drawn from the model given the parameters, as the cell summaries
# that run_chain() reads.
draw_plots <- function(L, theta) {
  means <- theta$mu + outer(theta$tau, theta$delta, "+") +
    theta$alpha %*% (theta$lambda * t(theta$gamma))
  s <- if (L$env_var) rep(theta$sigma2, each = L$I) else
    rep(theta$sigma2, L$I * L$J)
  n <- as.vector(L$cell_n)
  cell <- rep(seq_along(n), n)
  y <- rnorm(length(cell), means[cell], sqrt(s[cell]))
  list(cell_sum = matrix(rowsum(c(y, 0 * n), c(cell, seq_along(n)))[, 1],
                         L$I, L$J),
       cell_sumsq = matrix(rowsum(c(y^2, 0 * n), c(cell, seq_along(n)))[, 1],
                           L$I, L$J),
       cell_n = L$cell_n, r = L$r, I = L$I, J = L$J,
       y = numeric(0), obs_cell = numeric(0))
}

# The functions of the parameters and the data whose means are compared;
# `fit` is the scaled squared distance of the observed cell means from
# their means under the parameters, which a step that turns the terms away
# from the data, or pulls the effects off them, changes at once.
joint_statistics <- function(L, theta, data) {
  inter <- theta$alpha %*% (theta$lambda * t(theta$gamma))
  means <- theta$mu + outer(theta$tau, theta$delta, "+") + inter
  s <- if (L$env_var) rep(theta$sigma2, each = L$I) else theta$sigma2
  seen <- L$cell_n > 0
  fit <- sum(((data$cell_sum - L$cell_n * means)^2 / (L$cell_n * s))[seen])
  out <- c(fit = fit, mu = theta$mu, mu2 = theta$mu^2, delta1 = theta$delta[1],
           delta1_2 = theta$delta[1]^2, lambda1 = theta$lambda[1],
           lambda2 = theta$lambda[2], log_sigma2 = log(theta$sigma2[1]),
           cell11 = inter[1, 1], cell11_2 = inter[1, 1]^2,
           cell23_2 = inter[2, 3]^2,
           term1_11 = theta$lambda[1] * theta$alpha[1, 1] * theta$gamma[1, 1],
           alpha11_2 = theta$alpha[1, 1]^2, gamma21_2 = theta$gamma[2, 1]^2)
  if (!L$gge) out <- c(out, tau1 = theta$tau[1], tau1_2 = theta$tau[1]^2)
  out
}

# z-scores of the differences of the means of the statistics between
# `n_mc` marginal-conditional draws and `n_sc` successive-conditional
# iterations, each a sweep of the sampler followed by the steps `moves`
# (their periods, named by the steps)
# (made `repeats` times, so that a step that does not leave the posterior
# unchanged is not hidden by the sweep that follows it). The successive
# chain's standard errors come from its effective sample sizes, not from
# batches of a fixed length: redrawing the data at every iteration, it moves
# a quantity by about the ratio of its posterior to its prior spread, so
# the better the data inform a quantity the longer its draws stay
# correlated.
joint_distribution_z <- function(L, moves, n_mc = 6000, n_sc = 6000,
                                 repeats = 3, seed = 1) {
  # R's default generator whatever an earlier test left set (a test of the
  # parallel chains leaves L'Ecuyer's), so that the check is the same
  # numbers in any order of the tests
  withr::with_seed(seed, .rng_kind = "Mersenne-Twister",
                   .rng_normal_kind = "Inversion",
                   .rng_sample_kind = "Rejection", {
    mc <- t(replicate(n_mc, {
      theta <- draw_from_prior(L)
      joint_statistics(L, theta, draw_plots(L, theta))
    }))
    # one sweep at an iteration after which every step is due
    chunk <- list(n_iter = 1L, keep = 1L, warmup = FALSE,
                  start = prod(unique(moves)) - 1L)
    theta <- draw_from_prior(L)
    sc <- matrix(NA_real_, n_sc, ncol(mc))
    for (it in seq_len(n_sc)) {
      data <- draw_plots(L, theta)
      run <- quenvale:::run_chain(data, L$K, L$gge, L$env_var, L$prior, theta,
                                  L$alpha_ref, list(chunk), loglik = FALSE,
                                  moves = moves)
      theta <- run$last
      if (repeats > 1L) {
        ctx <- quenvale:::sweep_context(data, L$K, L$gge, L$env_var, L$prior,
                                        L$alpha_ref, moves)
        for (again in seq_len(repeats - 1L)) {
          theta <- quenvale:::make_steps(theta, moves, chunk$start, ctx)
        }
      }
      sc[it, ] <- joint_statistics(L, theta, data)
    }
  })
  se_sc <- apply(sc, 2, posterior::mcse_mean)
  se_mc <- apply(mc, 2, sd) / sqrt(n_mc)
  z <- (colMeans(sc) - colMeans(mc)) / sqrt(se_sc^2 + se_mc^2)
  stats::setNames(z, colnames(mc))
}
