# Simulated trials for the tests of the R interface.

# A long data frame of an AMMI trial with K terms of the given singular
# values, r replicates per cell, and residual standard deviation `sd`.
# Scores are orthonormal and centred.
simulate_trial <- function(I = 6, J = 5, r = 2, lambda = c(3, 1.5), sd = 0.3,
                           mu = 10, seed = 1) {
  withr::with_seed(seed, {
    K <- length(lambda)
    centred <- function(n) qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[
      , 1 + seq_len(K), drop = FALSE]
    alpha <- centred(I)
    gamma <- centred(J)
    tau <- rnorm(I)
    tau <- tau - mean(tau)
    delta <- 2 * rnorm(J)
    delta <- delta - mean(delta)
    means <- mu + outer(tau, delta, "+") + alpha %*% (lambda * t(gamma))
    d <- expand.grid(rep = seq_len(r), gen = sprintf("g%02d", seq_len(I)),
                     env = sprintf("e%02d", seq_len(J)),
                     stringsAsFactors = FALSE)
    d$y <- means[cbind(match(d$gen, sprintf("g%02d", seq_len(I))),
                       match(d$env, sprintf("e%02d", seq_len(J))))] +
      rnorm(nrow(d), 0, sd)
    d
  })
}

# A fit of a simulated trial with few iterations, for tests of the methods:
# a fixed number of iterations unless asked to run until converged.
quick_fit <- function(K = 2, model = "ammi", variance = "common",
                      data = simulate_trial(), chains = 2, iter = 60,
                      warmup = 20, thin = 1, seed = 11,
                      until_converged = FALSE, ...) {
  suppressMessages(qnv_fit(data, "y", "gen", "env", K = K, model = model,
                           variance = variance, chains = chains, iter = iter,
                           warmup = warmup, thin = thin, seed = seed,
                           until_converged = until_converged, ...))
}

# Pointwise log-likelihood matrix (draws x observations) recomputed from the
# named draws of a fit, written independently of the package's code.
loglik_matrix <- function(fit, data) {
  d <- posterior::as_draws_matrix(as_draws_array(fit))
  vars <- colnames(d)
  S <- nrow(d)
  ll <- matrix(NA_real_, S, nrow(data))
  for (o in seq_len(nrow(data))) {
    g <- data$gen[o]
    e <- data$env[o]
    m <- d[, "mu"] + d[, sprintf("delta[%s]", e)]
    if (fit$model == "ammi") m <- m + d[, sprintf("tau[%s]", g)]
    for (k in seq_len(fit$K)) {
      m <- m + d[, sprintf("lambda[%d]", k)] *
        d[, sprintf("alpha[%s,%d]", g, k)] * d[, sprintf("gamma[%s,%d]", e, k)]
    }
    s <- if ("sigma2" %in% vars) d[, "sigma2"] else d[, sprintf("sigma2[%s]", e)]
    ll[, o] <- dnorm(data$y[o], m, sqrt(s), log = TRUE)
  }
  ll
}
