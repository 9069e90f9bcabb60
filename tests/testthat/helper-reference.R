# A pure-R implementation of the Gibbs sampler, written step by step from the
# model's full conditionals, with the same order of random draws and the same
# arithmetic grouping as the native routine. It is slow and meant only as the
# oracle that the native chain is checked against, draw for draw.
#
# Host draws map one to one onto R's generators: runif(1), rnorm(1), rexp(1),
# rchisq(1, df) and rbeta(1, a, b) each consume exactly the variates of the
# corresponding C call. The symmetric eigen-decomposition of the
# Bingham-von Mises-Fisher step must return LAPACK dsyevd's eigenvectors (signs
# included), so it goes through a small compiled wrapper of arma::eig_sym.

ref_cache <- new.env(parent = emptyenv())

ref_eig_sym_code <- '
// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

// [[Rcpp::export]]
Rcpp::List ref_arma_eig_sym(const arma::mat& A) {
  arma::vec l;
  arma::mat E;
  bool ok = arma::eig_sym(l, E, A);
  return Rcpp::List::create(Rcpp::Named("values") = l,
                            Rcpp::Named("vectors") = E,
                            Rcpp::Named("ok") = ok);
}
'

# Compiles the eigen-decomposition wrapper once per R session. Returns TRUE when
# it is available, FALSE (and remembers why) when it cannot be built.
ref_eig_available <- function() {
  if (is.null(ref_cache$eig_ok)) {
    ref_cache$eig_ok <- tryCatch({
      if (!requireNamespace("Rcpp", quietly = TRUE) ||
          !requireNamespace("RcppArmadillo", quietly = TRUE)) {
        stop("Rcpp or RcppArmadillo not installed")
      }
      env <- new.env()
      suppressMessages(Rcpp::sourceCpp(code = ref_eig_sym_code, env = env,
                                       verbose = FALSE, showOutput = FALSE))
      ref_cache$eig_sym <- env$ref_arma_eig_sym
      TRUE
    }, error = function(e) {
      ref_cache$eig_error <- conditionMessage(e)
      FALSE
    })
  }
  ref_cache$eig_ok
}

ref_eig_sym <- function(A) {
  if (!ref_eig_available()) {
    stop("reference: arma::eig_sym wrapper unavailable: ", ref_cache$eig_error)
  }
  res <- ref_cache$eig_sym(A)
  if (!isTRUE(res$ok)) {
    stop("matrix multiplication: incompatible matrix dimensions: 0x0 and ",
         nrow(A), "x1")
  }
  list(values = as.vector(res$values), vectors = res$vectors)
}

# ---------------------------------------------------------------------------
# Small linear-algebra helpers

ref_norm2 <- function(v) sqrt(sum(v * v))

# X %*% diag(lambda) without diag()'s special case for a single number.
ref_scale_cols <- function(X, lambda) {
  X * rep(lambda, each = nrow(X))
}

# ((tau[i] + mu) + delta[j]) + (alpha diag(lambda)) gamma'[i, j]
ref_fitted_means <- function(st) {
  add <- outer(st$tau + st$mu, st$delta, "+")
  add + ref_scale_cols(st$alpha, st$lambda) %*% t(st$gamma)
}

ref_interaction <- function(st) {
  ref_scale_cols(st$alpha, st$lambda) %*% t(st$gamma)
}

# ---------------------------------------------------------------------------
# Orthonormal sum-to-zero contrasts: (n - 1) x n, orthonormal rows.

ref_contrast_basis <- function(n) {
  H <- matrix(0, n - 1, n)
  for (k in seq_len(n - 1) - 1) {
    d <- n - 1 - k
    a <- sqrt((d + 1) * d)
    H[k + 1, k + 1] <- d / a
    if (k + 2 <= n) H[k + 1, (k + 2):n] <- -1 / a
  }
  H
}

# ---------------------------------------------------------------------------
# Orthonormal complement helpers (deterministic)

ref_columns_except <- function(X, k, with_ones) {
  keep <- setdiff(seq_len(ncol(X)) - 1, k) + 1
  out <- X[, keep, drop = FALSE]
  if (with_ones) out <- cbind(rep(1, nrow(X)), out)
  unname(out)
}

# Classical Gram-Schmidt with one re-orthogonalisation; returns the grown basis.
ref_gram_schmidt_append <- function(Q, v, tol) {
  for (pass in 1:2) {
    if (ncol(Q) > 0) {
      t_coef <- crossprod(Q, v)
      v <- v - Q %*% t_coef
    }
  }
  r_norm <- ref_norm2(v)
  if (r_norm > tol) Q <- cbind(Q, as.vector(v) / r_norm)
  Q
}

ref_orthonormal_complement <- function(X) {
  n <- nrow(X)
  Q <- matrix(0, n, 0)
  for (i in seq_len(ncol(X))) {
    Q <- ref_gram_schmidt_append(Q, X[, i], 1e-10)
  }
  a <- ncol(Q)
  for (i in seq_len(n)) {
    if (ncol(Q) >= n) break
    e <- numeric(n)
    e[i] <- 1
    Q <- ref_gram_schmidt_append(Q, e, 1e-6)
  }
  if (n == 0 || a > n - 1 || ncol(Q) < n) {
    stop("Mat::cols(): indices out of bounds or incorrectly used")
  }
  Q[, (a + 1):n, drop = FALSE]
}

# ---------------------------------------------------------------------------
# Samplers

# N(m, s^2) truncated to [lo, hi]; exactly one variate.
ref_truncated_normal <- function(m, s, lo, hi) {
  a <- (lo - m) / s
  b <- (hi - m) / s
  if (isTRUE(a > 0)) {
    pa <- pnorm(a, 0, 1, lower.tail = FALSE)
    pb <- pnorm(b, 0, 1, lower.tail = FALSE)
    d <- pa - pb
    if (is.na(d) || d > 0) {
      u <- runif(1)
      z <- qnorm(d * u + pb, 0, 1, lower.tail = FALSE)
      return(z * s + m)
    }
    # Far upper tail. With a proper interval whose upper end is finite the
    # exponential step could leave [lo, hi]; fixtures must not go there.
    if (lo < hi && is.finite(hi)) stop("reference: truncated tail step")
    e <- rexp(1)
    return(lo + s * e / a)
  }
  pa <- pnorm(a, 0, 1, lower.tail = TRUE)
  pb <- pnorm(b, 0, 1, lower.tail = TRUE)
  d <- pb - pa
  if (is.na(d) || d > 0) {
    u <- runif(1)
    z <- qnorm(d * u + pa, 0, 1, lower.tail = TRUE)
    return(s * z + m)
  }
  if (lo < hi && is.finite(lo)) stop("reference: truncated tail step")
  e <- rexp(1)
  hi + s * e / b
}

# Unit vector with density proportional to exp(h'u) (Wood's rejection scheme).
ref_vmf_vector <- function(h) {
  m <- length(h)
  if (m == 0) return(numeric(0))
  d <- ref_norm2(h)
  if (m == 1) {
    u <- runif(1)
    p <- plogis(2 * h[1], 0, 1, lower.tail = TRUE, log.p = FALSE)
    return(if (u < p) 1 else -1)
  }
  if (d < 1e-12) {
    z <- numeric(m)
    for (i in seq_len(m)) z[i] <- rnorm(1)
    return(z / ref_norm2(z))
  }
  mu_dir <- h / d
  b <- (m - 1) / (2 * d + sqrt(4 * d^2 + (m - 1)^2))
  x0 <- (1 - b) / (1 + b)
  cc <- d * x0 + (m - 1) * log(1 - x0^2)
  repeat {
    z <- rbeta(1, (m - 1) / 2, (m - 1) / 2)
    w <- (1 - (1 + b) * z) / (1 - (1 - b) * z)
    u <- runif(1)
    if (isTRUE(d * w + (m - 1) * log(1 - x0 * w) - cc >= log(u))) break
  }
  v <- numeric(m)
  for (i in seq_len(m)) v[i] <- rnorm(1)
  v <- v - sum(v * mu_dir) * mu_dir
  v <- v / ref_norm2(v)
  w * mu_dir + sqrt(max(0, 1 - w^2)) * v
}

# One slice-sampling Gibbs step from x under exp(c'x + x'Ax), coordinatewise in
# the eigenbasis of A.
ref_bmf_vector <- function(x, c_lin, A) {
  n <- length(x)
  if (n == 1) {
    u <- runif(1)
    p <- plogis(2 * c_lin[1], 0, 1, lower.tail = TRUE, log.p = FALSE)
    return(if (u < p) 1 else -1)
  }
  eg <- ref_eig_sym(A)
  l <- eg$values
  E <- eg$vectors
  y <- as.vector(crossprod(E, x))
  g <- as.vector(crossprod(E, c_lin))
  e <- (n - 3) / 2
  for (k in seq_len(n)) {
    t0 <- y[k]
    q0 <- 1 - t0^2
    if (q0 < 1e-14) next
    s <- sqrt(q0)
    S <- 0
    Tl <- 0
    for (j in seq_len(n)) {
      if (j == k) next
      yj <- y[j] / s
      S <- S + l[j] * yj^2
      Tl <- Tl + g[j] * yj
    }
    f0 <- l[k] * t0^2 + q0 * S + g[k] * t0 + s * Tl + e * log(q0)
    thr <- f0 - rexp(1)
    lo <- -1
    hi <- 1
    accepted <- FALSE
    for (prop in 1:200) {
      u <- runif(1)
      t <- lo + (hi - lo) * u
      a <- 1 - t^2
      if (a >= 0) {
        ft <- a * S + l[k] * t^2 + g[k] * t + sqrt(a) * Tl + e * log(a)
        if (isTRUE(ft > thr)) {
          accepted <- TRUE
          break
        }
      }
      if (t < t0) lo <- t else hi <- t
    }
    if (!accepted) {
      t <- t0
      a <- q0
    }
    fac <- sqrt(max(a, 0))
    for (j in seq_len(n)) {
      if (j != k) y[j] <- y[j] * fac / s
    }
    y[k] <- t
  }
  y <- y / ref_norm2(y)
  as.vector(E %*% y)
}

# Von Mises angle (Best and Fisher). Concentration constants that are not
# finite and positive (kappa barely above the uniform threshold) give a
# uniform angle, as a vanishing kappa does.
ref_von_mises <- function(theta, kappa) {
  tau <- 1 + sqrt(1 + 4 * kappa^2)
  rho <- (tau - sqrt(2 * tau)) / (2 * kappa)
  r <- (1 + rho^2) / (2 * rho)
  ok <- function(x) is.finite(x) && x > 0
  if (!(ok(tau) && ok(rho) && ok(r))) {
    return((2 * runif(1) - 1) * pi)
  }
  repeat {
    u1 <- runif(1)
    u2 <- runif(1)
    z <- cos(pi * u1)
    f <- (1 + r * z) / (r + z)
    cc <- kappa * (r - f)
    if (isTRUE(cc * (2 - cc) - u2 > 0)) break
    if (isTRUE(log(cc / u2) + 1 - cc >= 0)) break
  }
  u3 <- runif(1)
  if (u3 > 0.5) theta + acos(f) else theta - acos(f)
}

# Redraws every column pair of the orthonormal X under exp(tr(M'X)); returns X.
ref_column_pairs <- function(X, M, with_ones) {
  K <- ncol(X)
  if (K <= 1) return(X)
  n <- nrow(X)
  for (b in seq_len(K - 1)) {
    for (j in (b + 1):K) {
      others <- setdiff(seq_len(K), c(b, j))
      Xo <- X[, others, drop = FALSE]
      if (with_ones) Xo <- cbind(rep(1, n), Xo)
      N <- ref_orthonormal_complement(Xo)
      if (ncol(N) != 2) next
      P <- as.vector(crossprod(N, M[, b]))
      Q <- as.vector(crossprod(N, M[, j]))
      H <- sqrt((P[1] + Q[2])^2 + (P[2] - Q[1])^2)
      Jc <- sqrt((P[1] - Q[2])^2 + (P[2] + Q[1])^2)
      li <- function(x) log(besselI(x, 0, expon.scaled = TRUE)) + x
      p_rot <- 1 / (1 + exp(li(Jc) - li(H)))
      u <- runif(1)
      if (u < p_rot) {
        s <- 1
        theta <- atan2(P[2] - Q[1], P[1] + Q[2])
        kappa <- H
      } else {
        s <- -1
        theta <- atan2(P[2] + Q[1], P[1] - Q[2])
        kappa <- Jc
      }
      if (kappa < 1e-8) {
        L <- (2 * runif(1) - 1) * pi
      } else {
        L <- ref_von_mises(theta, kappa)
      }
      cL <- cos(L)
      sL <- sin(L)
      X[, b] <- cL * N[, 1] + sL * N[, 2]
      X[, j] <- s * (-sL * N[, 1] + cL * N[, 2])
    }
  }
  X
}

# ---------------------------------------------------------------------------
# Cell summaries and imputation

# A cell of at most r replicates has a non-negative sum of squares about its
# mean; below zero it is rounding and counts as zero.
ref_rounded_ss <- function(ss, n, r) if (ss < 0 && n <= r) 0 else ss

ref_cell_summaries <- function(cell_sum, cell_sumsq, cell_n, r) {
  I <- nrow(cell_sum)
  J <- ncol(cell_sum)
  within_ss <- numeric(J)
  for (j in seq_len(J)) {
    for (i in seq_len(I)) {
      if (cell_n[i, j] > 0) {
        ss <- cell_sumsq[i, j] - cell_sum[i, j]^2 / cell_n[i, j]
        within_ss[j] <- ref_rounded_ss(ss, cell_n[i, j], r) + within_ss[j]
      }
    }
  }
  list(cell_means = cell_sum / r, within_ss = within_ss,
       balanced = sum(cell_n == r) == length(cell_n))
}

# Completes the table with missing replicates drawn from the current state.
ref_impute <- function(st, dat, ctx) {
  I <- ctx$I
  J <- ctx$J
  r <- ctx$r
  Fm <- ref_fitted_means(st)
  cell_means <- matrix(0, I, J)
  within_ss <- numeric(J)
  for (j in seq_len(J)) {
    sd_j <- if (ctx$env_var) sqrt(st$sigma2[j]) else sqrt(st$sigma2[1])
    for (i in seq_len(I)) {
      n <- trunc(dat$cell_n[i, j])
      t <- dat$cell_sum[i, j]
      q <- dat$cell_sumsq[i, j]
      while (n < r) {
        y <- rnorm(1) * sd_j + Fm[i, j]
        n <- n + 1
        t <- t + y
        q <- q + y^2
      }
      cell_means[i, j] <- t / r
      within_ss[j] <- ref_rounded_ss(q - t^2 / r, dat$cell_n[i, j], r) +
        within_ss[j]
    }
  }
  list(cell_means = cell_means, within_ss = within_ss)
}

# ---------------------------------------------------------------------------
# Main effects

ref_main_effects_common <- function(st, ctx, cm) {
  I <- ctx$I
  J <- ctx$J
  r <- ctx$r
  pr <- ctx$prior
  s <- st$sigma2[1]
  N <- (I * r) * J
  ybar <- mean(cm)
  k_mu <- if (pr$conj) (I * pr$n0) * J else s / pr$mu_var
  st$mu <- (ybar * N + k_mu * pr$mu_mean) / (N + k_mu) +
    rnorm(1) * sqrt(s / (N + k_mu))
  if (!ctx$gge) {
    k_tau <- if (pr$conj) pr$n0 * J else s / pr$tau_var
    rJ <- r * J
    a <- as.vector(ctx$H_I %*% rowMeans(cm))
    z <- numeric(I - 1)
    for (l in seq_len(I - 1)) {
      z[l] <- (ctx$tau_mean_c[l] * k_tau + a[l] * rJ) / (rJ + k_tau) +
        rnorm(1) * sqrt(s / (rJ + k_tau))
    }
    st$tau <- as.vector(crossprod(ctx$H_I, z))
  }
  k_delta <- if (pr$conj) pr$n0 * I else s / pr$delta_var
  rI <- r * I
  b <- as.vector(ctx$H_J %*% colMeans(cm))
  z <- numeric(J - 1)
  for (l in seq_len(J - 1)) {
    z[l] <- (ctx$delta_mean_c[l] * k_delta + b[l] * rI) / (rI + k_delta) +
      rnorm(1) * sqrt(s / (rI + k_delta))
  }
  st$delta <- as.vector(crossprod(ctx$H_J, z))
  st
}

# Per-environment variances: tau with environment weights, then (mu, delta)
# jointly through a Cholesky factor of their J x J precision.
ref_main_effects_env <- function(st, ctx, cm) {
  I <- ctx$I
  J <- ctx$J
  r <- ctx$r
  pr <- ctx$prior
  w <- 1 / st$sigma2
  S <- sum(w)
  R <- cm - ref_interaction(st)
  if (!ctx$gge) {
    v <- as.vector(R %*% w) / S
    a <- as.vector(ctx$H_I %*% v)
    p <- 1 / pr$tau_var + r * S
    z <- numeric(I - 1)
    for (l in seq_len(I - 1)) {
      z[l] <- (ctx$tau_mean_c[l] / pr$tau_var + r * S * a[l]) / p +
        rnorm(1) / sqrt(p)
    }
    st$tau <- as.vector(crossprod(ctx$H_I, z))
  }
  E <- R - st$tau
  e <- colMeans(E)
  if (J < 2) stop("Mat::cols(): indices out of bounds or incorrectly used")
  X <- cbind(rep(1, J), t(ctx$H_J))
  cw <- (r * I) * w
  Q <- crossprod(X, cw * X)
  Q[1, 1] <- Q[1, 1] + 1 / pr$mu_var
  for (l in 2:J) Q[l, l] <- Q[l, l] + 1 / pr$delta_var
  b0 <- c(pr$mu_mean / pr$mu_var, ctx$delta_mean_c / pr$delta_var)
  b <- as.vector(crossprod(X, cw * e)) + b0
  U <- tryCatch(chol(Q), error = function(err) {
    stop("chol(): decomposition failed")
  })
  m <- backsolve(U, forwardsolve(t(U), b))
  z <- numeric(J)
  for (l in seq_len(J)) z[l] <- rnorm(1)
  theta <- m + backsolve(U, z)
  st$mu <- theta[1]
  st$delta <- as.vector(crossprod(ctx$H_J, theta[-1]))
  st
}

# ---------------------------------------------------------------------------
# Residual variances

ref_residual_variances <- function(st, ctx, cm, within_ss) {
  I <- ctx$I
  J <- ctx$J
  r <- ctx$r
  pr <- ctx$prior
  A <- ref_interaction(st)
  if (ctx$env_var) {
    M <- outer(st$tau + st$mu, st$delta, "+")
    D <- (cm - M) - A
    s2 <- if (length(pr$s2) == J) pr$s2 else rep(pr$s2[1], J)
    for (j in seq_len(J)) {
      scale_j <- (s2[j] * pr$nu + within_ss[j]) + r * sum(D[, j]^2)
      x <- rchisq(1, (r * I) + pr$nu)
      st$sigma2[j] <- scale_j / x
    }
  } else {
    D <- (((cm - st$mu) - st$tau) - rep(st$delta, each = I)) - A
    N <- (I * r) * J
    scale <- (sum(within_ss) + pr$nu * pr$s2[1]) + r * sum(D^2)
    x <- rchisq(1, N + pr$nu)
    st$sigma2[1] <- scale / x
  }
  st
}

# ---------------------------------------------------------------------------
# Multiplicative terms: singular values and scores

ref_lambda_bounds <- function(lambda, k, K) {
  c(lo = if (k < K) lambda[k + 1] else 0, hi = if (k > 1) lambda[k - 1] else Inf)
}

ref_align_term <- function(st, k, alpha_ref) {
  t <- sum(st$alpha[, k] * alpha_ref[, k])
  if (t < 0) {
    st$alpha[, k] <- -st$alpha[, k]
    st$gamma[, k] <- -st$gamma[, k]
  }
  st
}

ref_terms_common <- function(st, ctx, cm, alpha_ref, align_signs) {
  K <- ctx$K
  if (K == 0) return(st)
  I <- ctx$I
  J <- ctx$J
  r <- ctx$r
  pr <- ctx$prior
  s <- st$sigma2[1]
  og <- !ctx$gge
  c_prior <- if (pr$conj) pr$n0 else s / pr$lambda_var
  for (k in seq_len(K)) {
    bnd <- ref_lambda_bounds(st$lambda, k, K)
    v <- as.vector(cm %*% st$gamma[, k])
    S_k <- sum(st$alpha[, k] * v)
    mean_k <- (S_k * r + pr$lambda_mean[k] * c_prior) / (r + c_prior)
    sd_k <- sqrt(s / (r + c_prior))
    st$lambda[k] <- ref_truncated_normal(mean_k, sd_k, bnd[["lo"]], bnd[["hi"]])

    N <- ref_orthonormal_complement(ref_columns_except(st$alpha, k - 1, TRUE))
    m <- (st$lambda[k] * r) * v + pr$P0[, k]
    h <- as.vector(crossprod(N, m)) / s
    st$alpha[, k] <- as.vector(N %*% ref_vmf_vector(h))

    N <- ref_orthonormal_complement(ref_columns_except(st$gamma, k - 1, og))
    u <- as.vector(crossprod(cm, st$alpha[, k]))
    m <- (st$lambda[k] * r) * u + pr$Q0[, k]
    h <- as.vector(crossprod(N, m)) / s
    st$gamma[, k] <- as.vector(N %*% ref_vmf_vector(h))

    if (align_signs) st <- ref_align_term(st, k, alpha_ref)
  }
  if (K >= 2) {
    if (I - 1 == K) {
      G <- (r * ref_scale_cols(cm %*% st$gamma, st$lambda) + pr$P0) / s
      st$alpha <- ref_column_pairs(st$alpha, G, TRUE)
    }
    if (J - og == K) {
      G <- (r * ref_scale_cols(crossprod(cm, st$alpha), st$lambda) + pr$Q0) / s
      st$gamma <- ref_column_pairs(st$gamma, G, og)
    }
    if (align_signs) {
      for (k in seq_len(K)) st <- ref_align_term(st, k, alpha_ref)
    }
  }
  st
}

ref_terms_env <- function(st, ctx, cm, alpha_ref, align_signs) {
  K <- ctx$K
  if (K == 0) return(st)
  r <- ctx$r
  pr <- ctx$prior
  og <- !ctx$gge
  w <- 1 / st$sigma2
  M <- outer(st$tau + st$mu, st$delta, "+")
  for (k in seq_len(K)) {
    bnd <- ref_lambda_bounds(st$lambda, k, K)
    A <- ref_interaction(st)
    T_k <- outer(st$lambda[k] * st$alpha[, k], st$gamma[, k])
    E_k <- ((cm - M) - A) + T_k
    g <- st$gamma[, k] * w
    B_k <- sum(st$gamma[, k] * g)
    P <- B_k * r + 1 / pr$lambda_var
    Eg <- as.vector(E_k %*% g)
    S_k <- sum(st$alpha[, k] * Eg)
    mean_k <- (S_k * r + pr$lambda_mean[k] / pr$lambda_var) / P
    sd_k <- 1 / sqrt(P)
    st$lambda[k] <- ref_truncated_normal(mean_k, sd_k, bnd[["lo"]], bnd[["hi"]])

    N <- ref_orthonormal_complement(ref_columns_except(st$alpha, k - 1, TRUE))
    h <- (st$lambda[k] * r) * as.vector(crossprod(N, Eg))
    st$alpha[, k] <- as.vector(N %*% ref_vmf_vector(h))

    N <- ref_orthonormal_complement(ref_columns_except(st$gamma, k - 1, og))
    u <- as.vector(crossprod(E_k, st$alpha[, k]))
    m <- (u * w) * (st$lambda[k] * r)
    q <- ((-0.5 * r) * st$lambda[k]) * st$lambda[k]
    A_q <- (t(N) * rep(q * w, each = ncol(N))) %*% N
    x0 <- as.vector(crossprod(N, st$gamma[, k]))
    x0 <- x0 / ref_norm2(x0)
    c_lin <- as.vector(crossprod(N, m))
    st$gamma[, k] <- as.vector(N %*% ref_bmf_vector(x0, c_lin, A_q))

    if (align_signs) st <- ref_align_term(st, k, alpha_ref)
  }
  st
}

# ---------------------------------------------------------------------------
# Fit diagnostics of a kept draw

ref_deviance <- function(st, dat, ctx, Fm) {
  D <- 0
  for (j in seq_len(ctx$J)) {
    s_j <- if (ctx$env_var) st$sigma2[j] else st$sigma2[1]
    for (i in seq_len(ctx$I)) {
      n <- dat$cell_n[i, j]
      if (n == 0) next
      m <- Fm[i, j]
      D <- D + ((dat$cell_sumsq[i, j] - (2 * m) * dat$cell_sum[i, j]) + (n * m) * m) /
        s_j + log(6.283185307179586 * s_j) * n
    }
  }
  D
}

ref_update_pointwise <- function(acc, st, ctx, Fm, y_obs, obs_cell, n_stored) {
  cnt <- n_stored + 1
  for (o in seq_along(y_obs)) {
    q <- obs_cell[o]
    j <- q %/% ctx$I
    s <- if (ctx$env_var) st$sigma2[j + 1] else st$sigma2[1]
    e <- y_obs[o] - Fm[q + 1]
    ll <- -0.5 * log(6.283185307179586 * s) - ((0.5 * e) * e) / s
    L <- acc$lse[o]
    x <- if (isTRUE(ll > L)) ll else L
    acc$lse[o] <- log(exp(ll - x) + exp(L - x)) + x
    a <- acc$lmean[o]
    b <- a + (ll - a) / cnt
    acc$lmean[o] <- b
    acc$lm2[o] <- acc$lm2[o] + (ll - b) * (ll - a)
  }
  acc
}

# ---------------------------------------------------------------------------
# The sampler

reference_gibbs <- function(cell_sum, cell_sumsq, cell_n, r, K, gge, env_var,
                            prior_list, init_list, alpha_ref, align_signs,
                            n_iter, keep_mask, y_obs, obs_cell, obs_loglik) {
  cell_sum <- as.matrix(cell_sum) + 0
  cell_sumsq <- as.matrix(cell_sumsq) + 0
  cell_n <- as.matrix(cell_n) + 0
  I <- nrow(cell_sum)
  J <- ncol(cell_sum)
  r <- as.integer(r)
  K <- as.integer(K)
  n_iter <- as.integer(n_iter)
  keep_mask <- as.integer(keep_mask)
  y_obs <- as.numeric(y_obs)
  obs_cell <- as.numeric(obs_cell)
  gge <- isTRUE(as.logical(gge))
  env_var <- isTRUE(as.logical(env_var))
  align_signs <- isTRUE(as.logical(align_signs))
  obs_loglik <- isTRUE(as.logical(obs_loglik))

  H_I <- ref_contrast_basis(I)
  H_J <- ref_contrast_basis(J)
  num <- function(x) as.numeric(x)
  prior <- list(
    mu_mean = num(prior_list[["mu_mean"]]),
    mu_var = num(prior_list[["mu_var"]]),
    tau_var = num(prior_list[["tau_var"]]),
    delta_var = num(prior_list[["delta_var"]]),
    lambda_mean = num(prior_list[["lambda_mean"]]),
    lambda_var = num(prior_list[["lambda_var"]]),
    nu = num(prior_list[["nu"]]),
    conj = isTRUE(as.logical(prior_list[["conj"]])),
    n0 = num(prior_list[["n0"]]),
    P0 = prior_list[["P0"]] + 0,
    Q0 = prior_list[["Q0"]] + 0,
    s2 = num(prior_list[["s2"]])
  )
  ctx <- list(
    I = I, J = J, r = r, K = K, gge = gge, env_var = env_var, prior = prior,
    H_I = H_I, H_J = H_J,
    tau_mean_c = as.vector(H_I %*% num(prior_list[["tau_mean"]])),
    delta_mean_c = as.vector(H_J %*% num(prior_list[["delta_mean"]]))
  )

  st <- list(
    sigma2 = num(init_list[["sigma2"]]),
    lambda = num(init_list[["lambda"]]),
    alpha = matrix(num(init_list[["alpha"]]), I, K),
    gamma = matrix(num(init_list[["gamma"]]), J, K),
    mu = 0, tau = numeric(I), delta = numeric(J)
  )
  if ("mu" %in% names(init_list)) {
    st$mu <- num(init_list[["mu"]])
    st$tau <- num(init_list[["tau"]])
    st$delta <- num(init_list[["delta"]])
  }

  dat <- list(cell_sum = cell_sum, cell_sumsq = cell_sumsq, cell_n = cell_n)
  summ <- ref_cell_summaries(cell_sum, cell_sumsq, cell_n, r)
  cm <- summ$cell_means
  within_ss <- summ$within_ss

  n_var_cols <- if (env_var) J else 1L
  n_tau_cols <- if (gge) 0L else I
  n_keep <- sum(keep_mask)
  n_obs <- length(y_obs)
  n_cols <- 1 + n_var_cols + n_tau_cols + J + K
  scalar <- matrix(0, n_keep, n_cols)
  alpha_store <- array(0, c(n_keep, I, K))
  gamma_store <- array(0, c(n_keep, J, K))
  deviance <- matrix(0, n_keep, 1)
  acc <- list(lse = rep(-Inf, n_obs), lmean = numeric(n_obs), lm2 = numeric(n_obs))
  n_stored <- 0L

  for (t in seq_len(max(n_iter, 0L)) - 1L) {
    if (!summ$balanced) {
      imp <- ref_impute(st, dat, ctx)
      cm <- imp$cell_means
      within_ss <- imp$within_ss
    }
    if (env_var) {
      st <- ref_main_effects_env(st, ctx, cm)
      st <- ref_terms_env(st, ctx, cm, alpha_ref, align_signs)
    } else {
      st <- ref_main_effects_common(st, ctx, cm)
      st <- ref_terms_common(st, ctx, cm, alpha_ref, align_signs)
    }
    st <- ref_residual_variances(st, ctx, cm, within_ss)

    if (t >= length(keep_mask)) {
      warning(sprintf("subscript out of bounds (index %s >= vector size %s)",
                      format(t), format(length(keep_mask))), call. = FALSE)
      next
    }
    if (keep_mask[t + 1] != 0) {
      if (n_stored >= n_keep) stop("Mat::row(): index out of bounds")
      row <- c(st$mu, st$sigma2[seq_len(n_var_cols)],
               if (!gge) st$tau[seq_len(I)], st$delta[seq_len(J)],
               st$lambda[seq_len(K)])
      scalar[n_stored + 1, ] <- row
      for (k in seq_len(K)) {
        alpha_store[n_stored + 1, , k] <- st$alpha[, k]
        gamma_store[n_stored + 1, , k] <- st$gamma[, k]
      }
      Fm <- ref_fitted_means(st)
      deviance[n_stored + 1, 1] <- ref_deviance(st, dat, ctx, Fm)
      if (obs_loglik) {
        acc <- ref_update_pointwise(acc, st, ctx, Fm, y_obs, obs_cell, n_stored)
      }
      n_stored <- n_stored + 1L
    }
  }

  list(
    scalar = scalar,
    alpha = alpha_store,
    gamma = gamma_store,
    deviance = deviance,
    lse = matrix(acc$lse, n_obs, 1),
    lmean = matrix(acc$lmean, n_obs, 1),
    lm2 = matrix(acc$lm2, n_obs, 1),
    accept = NA_real_
  )
}
