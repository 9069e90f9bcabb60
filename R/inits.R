# Starting values: the least-squares AMMI or GGE fit of the table of cell
# means, perturbed per chain.

# Least-squares fit of a complete I x J table: the additive part and the first
# K terms of the singular value decomposition of the double-centred table
# (AMMI) or of the environment-centred table (GGE, whose terms then carry the
# genotype main effect). Scores are signed so that the entry of largest
# absolute value of each genotype score column is positive.
ls_fit <- function(table, K, gge = FALSE) {
  I <- nrow(table)
  J <- ncol(table)
  mu <- mean(table)
  delta <- colMeans(table) - mu
  if (gge) {
    tau <- rep(0, I)
    resid <- sweep(table, 2L, colMeans(table))
  } else {
    tau <- rowMeans(table) - mu
    resid <- double_centre(table)
  }
  if (K > 0L) {
    s <- svd(resid, nu = K, nv = K)
    lambda <- s$d[seq_len(K)]
    alpha <- s$u[, seq_len(K), drop = FALSE]
    gamma <- s$v[, seq_len(K), drop = FALSE]
    flip <- ifelse(apply(alpha, 2L, function(a) a[which.max(abs(a))]) < 0,
                   -1, 1)
    alpha <- sweep(alpha, 2L, flip, "*")
    gamma <- sweep(gamma, 2L, flip, "*")
  } else {
    lambda <- numeric(0)
    alpha <- matrix(0, I, 0L)
    gamma <- matrix(0, J, 0L)
  }
  fitted <- mu + outer(tau, delta, "+") +
    alpha %*% (lambda * t(gamma))
  list(mu = mu, tau = tau, delta = delta, lambda = lambda,
       alpha = unname(alpha), gamma = unname(gamma),
       fitted = unname(fitted))
}

# Table minus its row and column means plus the grand mean.
double_centre <- function(table) {
  table - outer(rowMeans(table), colMeans(table), "+") + mean(table)
}

# Fills the empty cells (NA) of a table of cell means by iterating the
# least-squares fit with K terms on the completed table (the EM algorithm for
# a low-rank table with missing cells). Only the starting values use it; the
# sampler imputes missing replicates from the model on every iteration.
impute_cell_means <- function(table, K, gge = FALSE, max_iter = 200L,
                              tol = 1e-10) {
  empty <- is.na(table)
  if (!any(empty)) return(table)
  grand <- mean(table, na.rm = TRUE)
  row_eff <- rowMeans(table, na.rm = TRUE) - grand
  col_eff <- colMeans(table, na.rm = TRUE) - grand
  row_eff[!is.finite(row_eff)] <- 0
  col_eff[!is.finite(col_eff)] <- 0
  filled <- table
  filled[empty] <- (grand + outer(row_eff, col_eff, "+"))[empty]
  scale <- max(stats::sd(table[!empty]), abs(grand), 1e-12, na.rm = TRUE)
  for (iter in seq_len(max_iter)) {
    fit <- ls_fit(filled, K, gge)$fitted
    change <- max(abs(fit[empty] - filled[empty]))
    filled[empty] <- fit[empty]
    if (change < tol * scale) break
  }
  filled
}

# Gram-Schmidt on the columns of X, in order, keeping each column's direction
# as far as possible: every column becomes a unit vector orthogonal to the
# earlier ones and, with ones = TRUE, to the vector of ones. A column with
# nothing left is replaced by the first free direction of the identity.
orthonormalise <- function(X, ones) {
  n <- nrow(X)
  basis <- if (ones) matrix(1 / sqrt(n), n, 1L) else matrix(0, n, 0L)
  project_out <- function(v) {
    for (pass in 1:2) {
      if (ncol(basis)) v <- v - basis %*% crossprod(basis, v)
    }
    v
  }
  for (k in seq_len(ncol(X))) {
    v <- project_out(X[, k])
    if (sqrt(sum(v^2)) < 1e-8) {
      for (e in seq_len(n)) {
        v <- project_out(replace(numeric(n), e, 1))
        if (sqrt(sum(v^2)) > 1e-8) break
      }
    }
    v <- v / sqrt(sum(v^2))
    X[, k] <- v
    basis <- cbind(basis, v)
  }
  X
}

# Positive, strictly decreasing singular values, as the sampler's ordering
# constraint requires of its starting values.
order_singular_values <- function(lambda, floor) {
  if (!length(lambda)) return(lambda)
  lambda <- sort(pmax(lambda, floor), decreasing = TRUE)
  for (k in seq_along(lambda)[-1L]) {
    if (lambda[k] >= lambda[k - 1L]) lambda[k] <- lambda[k - 1L] * 0.999
  }
  lambda
}

# Least-squares starting values and the sign reference of the genotype
# scores. Returns the sampler's init_list (mu, tau, delta, sigma2, lambda,
# alpha, gamma) and alpha_ref.
least_squares_start <- function(trial, K, gge, env_var) {
  table <- impute_cell_means(cell_mean_table(trial), K, gge)
  fit <- ls_fit(table, K, gge)
  e <- trial$y - fit$fitted[trial$obs_cell + 1]
  floor <- 1e-6 * max(stats::var(trial$y), mean(trial$y)^2, 1e-12,
                      na.rm = TRUE)
  s_common <- max(mean(e^2), floor)
  if (env_var) {
    ss <- vapply(split(e^2, factor(trial$env_index, seq_len(trial$J))),
                 function(v) if (length(v) > 1L) mean(v) else NA_real_,
                 numeric(1))
    sigma2 <- ifelse(is.finite(ss) & ss > floor, ss, s_common)
  } else {
    sigma2 <- s_common
  }
  lambda_floor <- 1e-6 * max(fit$lambda, sqrt(s_common), 1e-12)
  init <- list(
    mu = fit$mu,
    tau = fit$tau,
    delta = fit$delta,
    sigma2 = unname(sigma2),
    lambda = order_singular_values(fit$lambda, lambda_floor),
    alpha = orthonormalise(fit$alpha, ones = TRUE),
    gamma = orthonormalise(fit$gamma, ones = !gge)
  )
  list(init = init, alpha_ref = init$alpha, table = table,
       residuals = e)
}

# Starting values of one chain: the least-squares values moved by about two
# posterior standard deviations (effects), ten per cent (singular values) or
# twenty per cent (variances), with the scores turned a little and put back on
# their constraint sets. Draws from R's current random stream.
perturb_start <- function(init, trial, gge) {
  I <- trial$I
  J <- trial$J
  r <- max(trial$r, 1L)
  K <- length(init$lambda)
  s <- mean(init$sigma2)
  out <- init
  out$sigma2 <- init$sigma2 * exp(stats::rnorm(length(init$sigma2), 0, 0.2))
  out$mu <- init$mu + 2 * stats::rnorm(1L) * sqrt(s / (I * J * r))
  if (!gge) {
    tau <- init$tau + 2 * stats::rnorm(I) * sqrt(s / (J * r))
    out$tau <- tau - mean(tau)
  }
  delta <- init$delta + 2 * stats::rnorm(J) * sqrt(s / (I * r))
  out$delta <- delta - mean(delta)
  if (K > 0L) {
    out$lambda <- order_singular_values(
      init$lambda * exp(stats::rnorm(K, 0, 0.1)), min(init$lambda) * 1e-3)
    out$alpha <- orthonormalise(
      init$alpha + matrix(stats::rnorm(I * K, 0, 0.1 / sqrt(I)), I, K),
      ones = TRUE)
    out$gamma <- orthonormalise(
      init$gamma + matrix(stats::rnorm(J * K, 0, 0.1 / sqrt(J)), J, K),
      ones = !gge)
  }
  out
}
