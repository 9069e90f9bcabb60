# The steps between sweeps: where they are made, what they draw, and that
# switching them off leaves the sampler's own draws.

# 13 of the 60 plots missing (five cells empty), enough for the draws from
# the observed plots to be made
sweeps_data <- simulate_trial(I = 6, J = 5, r = 2, lambda = c(2, 1.9),
                              seed = 3)[-c(3, 4, 11, 14, 19, 20, 25, 29, 30,
                                           40, 47, 57, 58), ]

# A random state of the model, with scores orthonormal and orthogonal to the
# ones vector (the environment scores not, under GGE) and terms turned
# towards the reference scores.
random_state <- function(I, J, K, gge, env_var, ref) {
  centred <- function(n, centre) {
    Z <- matrix(rnorm(n * K), n, K)
    if (centre) Z <- sweep(Z, 2, colMeans(Z))
    qr.Q(qr(Z))
  }
  alpha <- centred(I, TRUE)
  gamma <- centred(J, !gge)
  flip <- ifelse(colSums(alpha * ref) < 0, -1, 1)
  tau <- rnorm(I)
  delta <- rnorm(J)
  list(mu = rnorm(1), tau = tau - mean(tau), delta = delta - mean(delta),
       sigma2 = rchisq(if (env_var) J else 1, 5) / 5,
       lambda = sort(rexp(K) + 1, decreasing = TRUE),
       alpha = sweep(alpha, 2, flip, `*`), gamma = sweep(gamma, 2, flip, `*`))
}

# A sparse table with missing replicates, on the sampler's scale.
sweeps_trial <- function() {
  tr <- quenvale:::prepare_trial(sweeps_data, "y", "gen", "env")
  quenvale:::standardise_trial(tr, quenvale:::standardise_constants(tr$y))
}

test_that("a chunk is cut after every iteration with a step due, each call ending on a stored row", {
  cases <- expand.grid(start = c(0, 3, 11), n = c(1, 4, 13), thin = c(1, 2, 3),
                       warmup = c(TRUE, FALSE))
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    info <- paste(names(a), a, collapse = " ")
    t <- a$start + seq_len(a$n) - 1L
    keep <- if (a$warmup) integer(a$n) else
      as.integer((t - 1L) %% a$thin == 0L)
    # sampling chunks end on a kept iteration
    if (!a$warmup) keep[a$n] <- 1L
    chunk <- list(n_iter = a$n, keep = keep, warmup = a$warmup,
                  start = a$start)
    pieces <- quenvale:::sweep_pieces(chunk,
                                      c(rotation = 5L, main_effects = 3L))
    n <- vapply(pieces, `[[`, 0, "n_iter")
    ends <- a$start + cumsum(n) - 1L
    store <- vapply(pieces, `[[`, NA, "store")
    expect_equal(sum(n), a$n, info = info)
    expect_identical(unlist(lapply(pieces, `[[`, "keep")), keep, info = info)
    # stored calls end on a kept iteration; the others keep nothing
    expect_true(all(vapply(pieces[store], function(p) p$keep[p$n_iter] == 1L,
                           NA)), info = info)
    expect_true(all(vapply(pieces[!store], function(p) all(p$keep == 0L), NA)),
                info = info)
    # steps come after exactly the 3rd, 5th, 6th, 9th, 10th, ... iteration
    # of the chain, at the end of a call
    step_after <- vapply(pieces, `[[`, 0, "step_after")
    expect_identical(as.numeric(step_after[!is.na(step_after)]),
                     as.numeric(t[(t + 1) %% 5 == 0 | (t + 1) %% 3 == 0]),
                     info = info)
    expect_equal(step_after[!is.na(step_after)], ends[!is.na(step_after)],
                 info = info)
  }
  # no steps: the chunk is one call
  chunk <- list(n_iter = 7L, keep = c(1L, 0L, 1L, 0L, 0L, 0L, 1L),
                warmup = FALSE, start = 3L)
  expect_identical(quenvale:::sweep_pieces(chunk, integer()),
                   list(list(n_iter = 7L, keep = chunk$keep, store = TRUE,
                             step_after = NA_integer_)))
})

test_that("the steps apply where they help and `moves` is checked", {
  tr <- sweeps_trial()
  full <- list(cell_n = matrix(2, 3, 3), r = 2L)
  steps <- function(...) names(quenvale:::active_moves(...))
  expect_identical(steps(TRUE, 2L, tr),
                   c("rotation", "main_effects", "variances"))
  expect_identical(steps(TRUE, 1L, tr), c("main_effects", "variances"))
  # the scores are drawn where half the plots or more are missing
  half <- list(cell_n = matrix(c(2, 0, 0, 1), 4, 6), r = 2L)
  expect_identical(steps(TRUE, 1L, half),
                   c("main_effects", "variances", "scores", "joint_scores"))
  half$cell_n[2:3, 1:4] <- 2
  expect_identical(steps(TRUE, 2L, half),
                   c("rotation", "main_effects", "variances"))
  expect_identical(steps("variances", 2L, tr), "variances")
  expect_identical(steps(TRUE, 2L, full), "rotation")
  expect_identical(steps(TRUE, 1L, full), character())
  # a few missing plots: the sampler's own updates mix well enough
  few <- full
  few$cell_n[1, 1] <- 1
  few$cell_n[2, 3] <- 0
  expect_identical(steps(TRUE, 2L, few), "rotation")
  few$cell_n[2:3, ] <- 0
  expect_identical(steps(TRUE, 2L, few), names(quenvale:::sweep_steps()))
  expect_identical(steps("rotation", 2L, tr), "rotation")
  expect_identical(steps(FALSE, 2L, tr), character())
  # a fit made before there were steps made none
  expect_identical(steps(NULL, 2L, tr), character())
  # the periods: from every 2nd iteration on large tables to every 50th on
  # small ones, more often where sweeps are dearer
  small <- quenvale:::active_moves(TRUE, 2L, tr)
  expect_identical(unname(small), c(50L, 50L, 50L))
  big <- list(cell_n = matrix(c(0, 1), 200, 150), r = 1L)
  expect_lt(quenvale:::active_moves(TRUE, 2L, big)[["rotation"]],
            small[["rotation"]])
  # the joint move of the scores is dearer than a sweep but moves them far
  # further: on a large sparse table it is made after every iteration
  periods <- quenvale:::active_moves(TRUE, 2L, big, TRUE)
  expect_true(all(periods[names(periods) != "joint_scores"] >= 2L))
  expect_identical(periods[["joint_scores"]], 1L)
  mid <- list(cell_n = matrix(3, 20, 12), r = 3L)
  expect_lt(quenvale:::active_moves(TRUE, 2L, mid, env_var = TRUE),
            quenvale:::active_moves(TRUE, 2L, mid))
  for (bad in list(NA, 1, c(TRUE, FALSE), "rotate", character(), NULL,
                   c("rotation", NA))) {
    expect_error(quick_fit(K = 2, data = sweeps_data, moves = bad),
                 "`moves` must be TRUE, FALSE or names of steps",
                 info = format(bad))
  }
})

test_that("the log-likelihood of the observed plots is that of the plots one by one", {
  tr <- sweeps_trial()
  withr::local_seed(5)
  for (env_var in c(FALSE, TRUE)) {
    state <- random_state(tr$I, tr$J, 2, FALSE, env_var, diag(tr$I)[, 1:2])
    ctx <- quenvale:::sweep_context(tr, 2, FALSE, env_var, list(), NULL,
                                    c(rotation = 5L))
    means <- state$mu + outer(state$tau, state$delta, "+") +
      state$alpha %*% (state$lambda * t(state$gamma))
    g <- tr$gen_index
    e <- tr$env_index
    s <- if (env_var) state$sigma2[e] else state$sigma2
    expect_equal(quenvale:::observed_loglik(state, ctx),
                 sum(dnorm(tr$y, means[cbind(g, e)], sqrt(s), log = TRUE)),
                 tolerance = 1e-12)
  }
})

test_that("the main effects are drawn from their regression on the observed plots", {
  # an orthonormal sum-to-zero basis other than the sampler's: the prior of
  # the contrast coordinates is isotropic, so the conditional of the effects
  # does not depend on the basis
  basis <- function(n) qr.Q(qr(cbind(1, diag(n)[, -1])))[, -1]
  # more genotypes than environments and fewer (the draw eliminates the
  # longer side first)
  cases <- expand.grid(gge = c(FALSE, TRUE), env_var = c(FALSE, TRUE),
                       conj = FALSE, wide = c(FALSE, TRUE))
  cases <- rbind(cases, data.frame(gge = FALSE, env_var = FALSE, conj = TRUE,
                                   wide = FALSE))
  withr::local_seed(9)
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    info <- paste(names(a), a, collapse = " ")
    tr <- if (a$wide) {
      quenvale:::standardise_trial(
        quenvale:::prepare_trial(sweeps_data, "y", "env", "gen"),
        quenvale:::standardise_constants(sweeps_data$y))
    } else sweeps_trial()
    I <- tr$I
    J <- tr$J
    B_I <- basis(I)
    B_J <- basis(J)
    prior <- list(mu_mean = 0.3, mu_var = 2, tau_var = 0.5, delta_var = 3,
                  conj = a$conj, n0 = 0.7, tau_mean = rnorm(I),
                  delta_mean = rnorm(J))
    state <- random_state(I, J, 2, a$gge, a$env_var, diag(I)[, 1:2])
    ctx <- quenvale:::sweep_context(tr, 2, a$gge, a$env_var, prior, NULL,
                                    c(main_effects = 5L))
    cond <- quenvale:::main_effects_conditional(state, ctx)
    # the plots' regression on (1, tau coordinates, delta coordinates)
    g <- tr$gen_index
    e <- tr$env_index
    inter <- state$alpha %*% (state$lambda * t(state$gamma))
    z <- tr$y - inter[cbind(g, e)] - if (a$gge) state$tau[g] else 0
    s <- if (a$env_var) state$sigma2[e] else rep(state$sigma2, length(z))
    X <- cbind(1, if (!a$gge) B_I[g, ], B_J[e, ])
    sig <- state$sigma2[1]
    v <- if (a$conj) sig / (prior$n0 * c(I * J, J, I)) else
      c(prior$mu_var, prior$tau_var, prior$delta_var)
    pv <- c(v[1], if (!a$gge) rep(v[2], I - 1), rep(v[3], J - 1))
    pm <- c(prior$mu_mean, if (!a$gge) crossprod(B_I, prior$tau_mean),
            crossprod(B_J, prior$delta_mean))
    Q <- crossprod(X / s, X) + diag(1 / pv)
    m <- solve(Q, crossprod(X, z / s) + pm / pv)
    # both as (mu, tau, delta) in the effects' own coordinates
    to_effects <- function(H_I, H_J) {
      blocks <- list(1, if (!a$gge) t(H_I), t(H_J))
      out <- matrix(0, 1 + if (a$gge) J else I + J,
                    1 + (if (a$gge) 0 else I - 1) + J - 1)
      r0 <- 0
      c0 <- 0
      for (b in Filter(Negate(is.null), blocks)) {
        b <- as.matrix(b)
        out[r0 + seq_len(nrow(b)), c0 + seq_len(ncol(b))] <- b
        r0 <- r0 + nrow(b)
        c0 <- c0 + ncol(b)
      }
      out
    }
    A_oracle <- to_effects(t(B_I), t(B_J))
    expect_equal(cond$mean, drop(A_oracle %*% m), tolerance = 1e-10,
                 info = info)
    # a draw is linear in its standard normal variates: its covariance is
    # M M', M the images of the unit vectors less the mean
    M <- vapply(seq_len(cond$size), function(k) {
      cond$draw(replace(numeric(cond$size), k, 1)) - cond$mean
    }, numeric(length(cond$mean)))
    expect_equal(tcrossprod(M), A_oracle %*% solve(Q) %*% t(A_oracle),
                 tolerance = 1e-10, info = info)
    expect_equal(cond$draw(numeric(cond$size)), cond$mean, tolerance = 1e-12,
                 info = info)
    # the draw leaves everything else as it was, and the effects sum to zero
    drawn <- quenvale:::draw_main_effects_observed(state, ctx)
    expect_identical(drawn[c("lambda", "alpha", "gamma", "sigma2")],
                     state[c("lambda", "alpha", "gamma", "sigma2")])
    expect_equal(sum(drawn$delta), 0, tolerance = 1e-12)
    if (a$gge) expect_identical(drawn$tau, state$tau)
    else expect_equal(sum(drawn$tau), 0, tolerance = 1e-12)
  }
})

test_that("the residual variances are drawn from their conditional given the observed plots", {
  tr <- sweeps_trial()
  g <- tr$gen_index
  e <- tr$env_index
  withr::local_seed(12)
  # a prior scale per environment, and one for all
  cases <- list(list(env_var = TRUE, s2 = seq(0.2, 1, length.out = tr$J)),
                list(env_var = TRUE, s2 = 0.5),
                list(env_var = FALSE, s2 = 0.5))
  for (a in cases) {
    info <- paste("env_var", a$env_var, "scales", length(a$s2))
    prior <- list(nu = 3, s2 = a$s2)
    state <- random_state(tr$I, tr$J, 2, FALSE, a$env_var, diag(tr$I)[, 1:2])
    ctx <- quenvale:::sweep_context(tr, 2, FALSE, a$env_var, prior, NULL,
                                    c(variances = 5L))
    # the residual sums of squares of the plots one by one
    means <- state$mu + outer(state$tau, state$delta, "+") +
      state$alpha %*% (state$lambda * t(state$gamma))
    res2 <- (tr$y - means[cbind(g, e)])^2
    groups <- if (a$env_var) e else rep(1L, length(e))
    rss <- as.vector(tapply(res2, groups, sum))
    n <- as.vector(table(groups))
    scale <- prior$nu * rep_len(a$s2, length(rss)) + rss
    draws <- t(replicate(3000, quenvale:::draw_variances_observed(state,
                                                                  ctx)$sigma2))
    if (!a$env_var) draws <- t(draws)
    # (nu s2 + RSS) / sigma2 is chi-square with nu + n degrees of freedom
    for (j in seq_along(rss)) {
      p <- suppressWarnings(stats::ks.test(scale[j] / draws[, j], "pchisq",
                                           df = prior$nu + n[j])$p.value)
      expect_gt(p, 1e-3, label = paste(info, "variance", j))
    }
    drawn <- quenvale:::draw_variances_observed(state, ctx)
    expect_identical(drawn[c("mu", "tau", "delta", "lambda", "alpha", "gamma")],
                     state[c("mu", "tau", "delta", "lambda", "alpha", "gamma")])
  }
})

test_that("the proposal of one side's scores is the normal of its rows' plots and priors, on the plane of zero sums", {
  tr <- sweeps_trial()
  K <- 2L
  withr::local_seed(21)
  prior <- list(lambda_mean = c(3, 2), lambda_var = 2, tau_var = 0.7,
                delta_var = 1.3, tau_mean = rnorm(tr$I, 0, 0.2),
                delta_mean = rnorm(tr$J, 0, 0.2), P0 = matrix(0, tr$I, K),
                Q0 = matrix(0, tr$J, K), conj = FALSE)
  seen <- which(tr$cell_n > 0)
  g <- (seen - 1L) %% tr$I + 1L
  e <- (seen - 1L) %/% tr$I + 1L
  cases <- list(
    ammi_genotypes = list(gge = FALSE, env_var = TRUE, genotypes = TRUE),
    ammi_environments = list(gge = FALSE, env_var = FALSE, genotypes = FALSE),
    gge_genotypes = list(gge = TRUE, env_var = FALSE, genotypes = TRUE),
    gge_environments = list(gge = TRUE, env_var = TRUE, genotypes = FALSE))
  for (name in names(cases)) {
    a <- cases[[name]]
    state <- random_state(tr$I, tr$J, K, a$gge, a$env_var,
                          diag(tr$I)[, 1:K])
    ctx <- quenvale:::sweep_context(tr, K, a$gge, a$env_var, prior, NULL,
                                    c(scores = 5L))
    side <- quenvale:::score_side(state, ctx, a$genotypes)
    proposal <- quenvale:::score_proposal(state, ctx, side)
    # the same normal written out whole: one block of (effect, scores) per
    # row, from the plots cell by cell
    effect <- !(a$gge && a$genotypes)
    row <- if (a$genotypes) g else e
    held <- if (a$genotypes) state$gamma else state$alpha
    X <- if (a$genotypes) state$alpha else state$gamma
    n_rows <- nrow(X)
    centred <- a$genotypes || !a$gge
    m <- n_rows - centred
    P <- K + effect
    s <- if (a$env_var) state$sigma2[e] else rep(state$sigma2, length(e))
    offset <- state$mu + state$delta[e] + if (!effect) state$tau[g] else 0
    if (!a$genotypes) offset <- state$mu + state$tau[g]
    lambda <- state$lambda
    grad <- -(lambda - prior$lambda_mean) / prior$lambda_var +
      2 * lambda * c(1 / (lambda[2]^2 - lambda[1]^2),
                     1 / (lambda[1]^2 - lambda[2]^2))
    effect_mean <- if (a$genotypes) prior$tau_mean else prior$delta_mean
    effect_var <- if (a$genotypes) prior$tau_var else prior$delta_var
    Qd <- matrix(0, n_rows * P, n_rows * P)
    h <- numeric(n_rows * P)
    for (i in seq_len(n_rows)) {
      at <- (i - 1L) * P + seq_len(P)
      block <- diag(c(if (effect) 1 / effect_var, (m - K) / lambda^2), P)
      lin <- c(if (effect) effect_mean[i] / effect_var, X[i, ] * grad)
      for (c in which(row == i)) {
        d <- c(if (effect) 1, held[if (a$genotypes) e[c] else g[c], ])
        block <- block + tr$cell_n[seen[c]] / s[c] * tcrossprod(d)
        lin <- lin + (tr$cell_sum[seen[c]] - tr$cell_n[seen[c]] * offset[c]) /
          s[c] * d
      }
      Qd[at, at] <- block
      h[at] <- lin
    }
    zero <- c(if (effect) TRUE, rep(centred, K))
    E <- t(sapply(which(zero), function(c) rep(seq_len(P) == c, n_rows)))
    S <- solve(Qd)
    mu <- drop(S %*% h)
    ES <- E %*% S
    gain <- t(ES) %*% solve(ES %*% t(E))
    cond_mean <- mu - drop(gain %*% (E %*% mu))
    cond_cov <- S - gain %*% ES
    as_rows <- function(v) matrix(v, n_rows, P, byrow = TRUE)
    expect_equal(proposal$draw(matrix(0, n_rows, P)), as_rows(cond_mean),
                 tolerance = 1e-8, info = name)
    # log densities on the plane differ as the whole normal's, given that
    # its zero sums hold
    plane <- function() cond_mean + drop(cond_cov %*% rnorm(n_rows * P))
    x1 <- plane()
    x2 <- plane()
    dense <- function(x) -0.5 * sum((x - mu) * (Qd %*% (x - mu)))
    expect_equal(proposal$log_density(as_rows(x1)) -
                   proposal$log_density(as_rows(x2)),
                 dense(x1) - dense(x2), tolerance = 1e-8, info = name)
    # the draws keep the zero sums and have the conditional covariance
    draws <- t(replicate(4000, as.vector(t(proposal$draw(
      matrix(rnorm(n_rows * P), n_rows, P))))))
    expect_lt(max(abs(draws %*% t(E))), 1e-10, label = name)
    expect_lt(max(abs(stats::cov(draws) - cond_cov)),
              0.1 * max(diag(cond_cov)), label = name)
  }
})

test_that("the joint move of the scores and main effects follows the gradient of its lifted density and maps back to the model", {
  tr <- sweeps_trial()
  withr::local_seed(8)
  cases <- data.frame(K = c(2L, 2L, 1L, 3L), gge = c(FALSE, TRUE, FALSE, TRUE),
                      env_var = c(FALSE, TRUE, TRUE, FALSE))
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    K <- a$K
    info <- paste(names(a), a, collapse = " ")
    prior <- list(lambda_mean = c(3, 2, 1)[seq_len(K)], lambda_var = 2,
                  mu_mean = 0.5, mu_var = 4, tau_var = 1, delta_var = 1,
                  tau_mean = rnorm(tr$I, 0, 0.3), delta_mean = numeric(tr$J),
                  P0 = matrix(0, tr$I, K), Q0 = matrix(0, tr$J, K),
                  conj = FALSE)
    ref <- diag(tr$I)[, seq_len(K), drop = FALSE]
    state <- random_state(tr$I, tr$J, K, a$gge, a$env_var, ref)
    ctx <- quenvale:::sweep_context(tr, K, a$gge, a$env_var, prior, ref,
                                    c(joint_scores = 1L))
    fixed <- quenvale:::joint_scores_fixed(state, ctx)
    lifted <- quenvale:::lift_scores(state, fixed)
    expect_named(lifted, c("U", "B", "mu", if (!a$gge) "tau", "delta"))
    # the lift keeps the interaction and the columns' zero sums, and maps
    # back to the state itself
    expect_equal(lifted$U %*% t(quenvale:::polar_frame(lifted$B)$G),
                 state$alpha %*% (state$lambda * t(state$gamma)),
                 tolerance = 1e-10, info = info)
    if (!a$gge) {
      expect_equal(colSums(lifted$B), numeric(K), tolerance = 1e-10,
                   info = info)
    }
    back <- quenvale:::scores_of_lift(state, ctx, lifted)
    expect_equal(back, state, tolerance = 1e-10, info = info)
    # the force is the gradient of minus the energy, on the plane of the
    # zero column sums, at points away from the lift
    on_plane <- function(b, sd) {
      z <- matrix(rnorm(b$rows * b$cols, 0, sd), b$rows)
      if (b$centred) sweep(z, 2, colMeans(z)) else z
    }
    step <- lapply(fixed$blocks, on_plane, sd = 0.3)
    x <- Map(`+`, lifted, step[names(lifted)])
    force <- quenvale:::joint_scores_force(x, fixed)
    expect_named(force, names(lifted))
    # the velocities a force gives sum to zero where the columns must
    for (b in names(force)) {
      if (fixed$blocks[[b]]$centred) {
        expect_equal(colSums(force[[b]] / fixed$blocks[[b]]$mass),
                     numeric(ncol(force[[b]])), tolerance = 1e-10,
                     info = paste(info, b))
      }
    }
    h <- 1e-5
    for (t in 1:3) {
      d <- lapply(fixed$blocks, on_plane, sd = 1)[names(x)]
      energy <- function(s) {
        quenvale:::joint_scores_energy(Map(function(x, d) x + s * d, x, d),
                                       fixed)
      }
      expect_equal(sum(unlist(Map(function(f, d) sum(f * d), force, d))),
                   -(energy(h) - energy(-h)) / (2 * h), tolerance = 1e-6,
                   info = info)
    }
    # a move leaves the scores orthonormal, centred where they must be and
    # turned towards the reference, the main effects on their planes, and
    # the variances (and the genotype effects under GGE) alone
    moved <- quenvale:::move_scores_jointly(state, ctx)
    expect_false(identical(moved$alpha, state$alpha), info = info)
    expect_equal(crossprod(moved$alpha), diag(K), tolerance = 1e-10)
    expect_equal(crossprod(moved$gamma), diag(K), tolerance = 1e-10)
    expect_equal(colSums(moved$alpha), numeric(K), tolerance = 1e-10)
    if (!a$gge) expect_equal(colSums(moved$gamma), numeric(K), tolerance = 1e-10)
    expect_true(all(colSums(moved$alpha * ref) >= 0), info = info)
    expect_equal(c(sum(moved$tau), sum(moved$delta)), c(0, 0),
                 tolerance = 1e-10, info = info)
    expect_identical(moved$sigma2, state$sigma2)
    if (a$gge) expect_identical(moved$tau, state$tau)
    # the density is that of uniform scores: with a von Mises-Fisher prior
    # the move is not made
    ctx$prior$P0[1, 1] <- 0.5
    expect_identical(quenvale:::move_scores_jointly(state, ctx), state)
  }  # the closed-form eigen decomposition of the 2 x 2 blocks, against eigen()
  for (S in list(diag(c(1, 3)), diag(c(3, 1)), diag(2, 2),
                 matrix(c(2, -1, -1, 2), 2), crossprod(matrix(rnorm(6), 3)))) {
    e <- quenvale:::small_eigen(S)
    expect_equal(e$values, eigen(S, symmetric = TRUE)$values,
                 tolerance = 1e-12)
    expect_equal(e$vectors %*% (e$values * t(e$vectors)), S, tolerance = 1e-12)
    expect_equal(crossprod(e$vectors), diag(2), tolerance = 1e-12)
  }
})

test_that("the sums of stacked cell values by group match rowsum(), empty groups included", {
  withr::local_seed(3)
  # groups unsorted with empty ones first, inside and last; sorted with an
  # empty one inside and last; every group seen
  cases <- list(list(g = c(3L, 3L, 5L, 2L, 5L, 3L), n = 6L),
                list(g = c(1L, 1L, 2L, 4L, 4L), n = 5L),
                list(g = c(2L, 1L, 3L, 1L), n = 3L))
  for (case in cases) {
    g <- case$g
    n <- case$n
    for (K in 1:3) {
      x <- rnorm(length(g) * K)
      expected <- matrix(0, n, K)
      sums <- rowsum(matrix(x, length(g)), g)
      expected[as.integer(rownames(sums)), ] <- sums
      expect_equal(quenvale:::group_sums(x, quenvale:::cell_groups(g, n, K)),
                   expected, tolerance = 1e-12,
                   info = paste(c(g, "/", n, K), collapse = " "))
    }
  }
})

test_that("a turn of terms with equal singular values is always accepted and keeps the model", {
  tr <- sweeps_trial()
  ref <- qr.Q(qr(sweep(matrix(seq_len(tr$I * 3) %% 5, tr$I, 3), 2,
                       colMeans(matrix(seq_len(tr$I * 3) %% 5, tr$I, 3)))))
  withr::local_seed(4)
  for (gge in c(FALSE, TRUE)) {
    for (env_var in c(FALSE, TRUE)) {
      info <- paste("gge", gge, "env_var", env_var)
      state <- random_state(tr$I, tr$J, 3, gge, env_var, ref)
      state$lambda <- c(2, 2, 2)
      ctx <- quenvale:::sweep_context(tr, 3, gge, env_var,
                                      list(P0 = matrix(0, tr$I, 3),
                                           Q0 = matrix(0, tr$J, 3)),
                                      ref, c(rotation = 5L))
      before <- state$alpha %*% (state$lambda * t(state$gamma))
      for (step in 1:20) {
        moved <- quenvale:::rotate_term_pairs(state, ctx)
        # the plane turns, the interaction and the main effects stay
        expect_false(isTRUE(all.equal(moved$alpha, state$alpha)), info = info)
        state <- moved
      }
      expect_equal(state$alpha %*% (state$lambda * t(state$gamma)), before,
                   tolerance = 1e-10, info = info)
      expect_equal(crossprod(state$alpha), diag(3), tolerance = 1e-10)
      expect_equal(crossprod(state$gamma), diag(3), tolerance = 1e-10)
      expect_equal(colSums(state$alpha), rep(0, 3), tolerance = 1e-10)
      if (!gge) expect_equal(colSums(state$gamma), rep(0, 3), tolerance = 1e-10)
      # every term still points towards the reference scores
      expect_true(all(colSums(state$alpha * ref) >= 0), info = info)
    }
  }
})

test_that("the turn of the terms mixes the raw scores of two overlapping terms", {
  # singular values of 10 and 9.8 far above the noise: without the turn the
  # chains keep different rotations of the plane of terms 1 and 2
  d <- simulate_trial(I = 10, J = 8, r = 2, lambda = c(10, 9.8), sd = 0.3,
                      seed = 3)
  raw_rhat <- function(moves) {
    fit <- quick_fit(K = 2, data = d, chains = 4, iter = 4000, warmup = 500,
                     seed = 5, moves = moves, diagnostics = FALSE)
    x <- quenvale:::group_draws(fit, "raw_scores")
    max(vapply(seq_len(dim(x)[3]), function(v) posterior::rhat(x[, , v]), 0))
  }
  expect_gt(raw_rhat(FALSE), 1.5)
  expect_lt(raw_rhat(TRUE), 1.1)
})

test_that("the steps draw the same in chunks, continued and bounded, and nothing when off", {
  # one plot of each cell of sweeps_data but one: over half the plots
  # missing, so that the draws of the scores are made too (after iteration
  # 50)
  again <- duplicated(sweeps_data[c("gen", "env")])
  sparse <- sweeps_data[!again | seq_along(again) == which(again)[1], ]
  cases <- data.frame(K = c(2, 2, 2, 1, 2),
                      model = c("ammi", "gge", "ammi", "ammi", "gge"),
                      variance = c("common", "environment", "environment",
                                   "common", "common"),
                      thin = c(1, 3, 2, 1, 2), chunk_size = c(3, 7, 4, 6, 5),
                      sparse = c(FALSE, FALSE, FALSE, FALSE, TRUE),
                      stringsAsFactors = FALSE)
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    info <- paste(names(a), a, collapse = " ")
    fit_of <- function(iter, chunk_size = a$chunk_size, ...) {
      quick_fit(K = a$K, model = a$model, variance = a$variance,
                data = if (a$sparse) sparse else sweeps_data, iter = iter,
                warmup = 12, thin = a$thin, chunk_size = chunk_size, seed = 6,
                ...)
    }
    whole <- fit_of(61, chunk_size = 1000)
    chunked <- fit_of(61)
    expect_identical(chunked$draws, whole$draws, info = info)
    expect_identical(chunked$last, whole$last, info = info)
    expect_equal(chunked$pointwise, whole$pointwise, tolerance = 1e-10,
                 info = info)
    # continued from an iteration between two steps
    cont <- qnv_continue(fit_of(33), iter = 28)
    expect_identical(cont$draws, whole$draws, info = info)
    expect_identical(cont$rng, whole$rng, info = info)
    expect_equal(cont$pointwise, whole$pointwise, tolerance = 1e-10,
                 info = info)
    # a bound on the draws thins the stored draws, not the chain
    bounded <- fit_of(61, max_draws = 10)
    expect_gt(bounded$thin, a$thin)
    step <- bounded$thin / a$thin
    all_rows <- whole$draws[[1]]$scalar
    expect_identical(bounded$draws[[1]]$scalar,
                     all_rows[seq(1, nrow(all_rows), by = step), , drop = FALSE],
                     info = info)
    expect_identical(bounded$last, whole$last, info = info)
    # the steps change the chain; switched off, it is the sampler's alone
    off <- fit_of(61, moves = FALSE)
    expect_false(identical(off$draws, whole$draws), info = info)
    expect_identical(off$moves, FALSE)
  }
})

test_that("with the steps off a fit has exactly the sampler's draws", {
  for (variance in c("common", "environment")) {
    fit <- quick_fit(K = 2, variance = variance, data = sweeps_data,
                     chains = 1, iter = 40, warmup = 10, thin = 3, seed = 2,
                     chunk_size = 4, moves = FALSE)
    # the same chain as one call of the sampler
    tr <- sweeps_trial()
    std <- fit$standardise
    env_var <- variance == "environment"
    init <- quenvale:::with_rng_state({
      assign(".Random.seed", quenvale:::chain_seeds(2, 1)[[1]],
             envir = globalenv())
      init <- quenvale:::perturb_start(
        quenvale:::least_squares_start(tr, 2, FALSE, env_var)$init, tr, FALSE)
      list(init = init, seed = get(".Random.seed", envir = globalenv()))
    })
    mask <- quenvale:::keep_mask(40, 10, 3)
    n_run <- max(which(mask == 1))
    res <- quenvale:::with_rng_state({
      assign(".Random.seed", init$seed, envir = globalenv())
      quenvale:::call_sampler(tr, 2, FALSE, env_var, fit$sampler_prior,
                              init$init,
                              quenvale:::alpha_reference(fit$alpha_ref, 2),
                              n_run, mask[seq_len(n_run)],
                              list(y = numeric(0), obs_cell = numeric(0)),
                              FALSE)
    })
    user <- quenvale:::draws_to_user(
      res[c("scalar", "alpha", "gamma", "deviance")], std, tr$I, tr$J, 2,
      FALSE, env_var, length(tr$y))
    expect_identical(fit$draws[[1]]$scalar, user$scalar, info = variance)
    expect_identical(fit$draws[[1]]$alpha, user$alpha, info = variance)
  }
})
