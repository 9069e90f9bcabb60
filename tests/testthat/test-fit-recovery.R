test_that("with vague priors and a strong interaction the posterior mean is the least-squares AMMI fit", {
  I <- 8
  J <- 6
  d <- simulate_trial(I = I, J = J, r = 3, lambda = c(6, 3), sd = 0.3,
                      seed = 41)
  vague <- qnv_prior(mu_sd = 1e4, tau_sd = 1e4, delta_sd = 1e4,
                     lambda_sd = 1e4, nu = 0)
  fit <- quick_fit(K = 2, data = d, prior = vague, chains = 2, iter = 600,
                   warmup = 200, seed = 2)

  # least-squares AMMI: SVD of the double-centred table of cell means
  means <- tapply(d$y, list(d$gen, d$env), mean)
  centred <- means - outer(rowMeans(means), colMeans(means), "+") + mean(means)
  s <- svd(centred)
  ls_interaction <- s$u[, 1:2] %*% diag(s$d[1:2]) %*% t(s$v[, 1:2])

  draws <- posterior::as_draws_matrix(as_draws_array(fit))
  post <- matrix(0, I, J)
  for (t in seq_len(nrow(draws))) {
    a <- matrix(draws[t, sprintf("alpha[g%02d,%d]", rep(1:I, 2), rep(1:2, each = I))], I, 2)
    g <- matrix(draws[t, sprintf("gamma[e%02d,%d]", rep(1:J, 2), rep(1:2, each = J))], J, 2)
    lam <- draws[t, c("lambda[1]", "lambda[2]")]
    post <- post + a %*% diag(as.vector(lam)) %*% t(g)
  }
  post <- post / nrow(draws)
  scale <- max(abs(ls_interaction))
  expect_lt(max(abs(post - ls_interaction)) / scale, 0.05)

  # the main effects and singular values agree too
  est <- colMeans(draws)
  expect_equal(unname(est[sprintf("tau[g%02d]", 1:I)]),
               unname(rowMeans(means) - mean(means)), tolerance = 0.05)
  expect_equal(unname(est[sprintf("delta[e%02d]", 1:J)]),
               unname(colMeans(means) - mean(means)), tolerance = 0.02)
  expect_equal(unname(est[c("lambda[1]", "lambda[2]")]), s$d[1:2],
               tolerance = 0.05)
  # and the residual variance is near the within-cell variance
  within <- sum(tapply(d$y, list(d$gen, d$env), function(v) sum((v - mean(v))^2))) /
    (nrow(d) - I * J)
  expect_equal(unname(est["sigma2"]), within, tolerance = 0.2)
})
