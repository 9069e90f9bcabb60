# A qnv_fit whose draws are given, for checking the posterior summaries
# against hand computations. Arguments are draws x ... arrays over all draws
# (split evenly into `chains` chains): mu (S), sigma2 (S x 1, or S x J for
# per-environment variances), tau (S x I; ignored for GGE), delta (S x J),
# lambda (S x K), alpha (S x I x K), gamma (S x J x K). The trial is a
# complete table with two replicates and labels g1.., e1...
fake_fit <- function(mu, sigma2, tau, delta, lambda = NULL, alpha = NULL,
                     gamma = NULL, model = "ammi", chains = 1L) {
  S <- length(mu)
  I <- ncol(tau)
  J <- ncol(delta)
  K <- if (is.null(lambda)) 0L else ncol(lambda)
  d <- expand.grid(rep = 1:2, gen = sprintf("g%d", seq_len(I)),
                   env = sprintf("e%d", seq_len(J)), stringsAsFactors = FALSE)
  d$y <- seq_len(nrow(d)) / 10
  trial <- quenvale:::prepare_trial(d, "y", "gen", "env")
  sigma2 <- matrix(sigma2, S)
  variance <- if (ncol(sigma2) == 1L) "common" else "environment"
  gge <- model == "gge"
  if (K == 0L) {
    alpha <- array(0, c(S, I, 0L))
    gamma <- array(0, c(S, J, 0L))
    lambda <- matrix(0, S, 0L)
  }
  scalar <- cbind(mu, sigma2, if (!gge) tau, delta, lambda)
  dimnames(scalar) <- NULL
  n <- S / chains
  stopifnot(n == round(n))
  draws <- lapply(seq_len(chains), function(c) {
    rows <- (c - 1L) * n + seq_len(n)
    list(scalar = scalar[rows, , drop = FALSE],
         alpha = alpha[rows, , , drop = FALSE],
         gamma = gamma[rows, , , drop = FALSE],
         deviance = rep(0, n))
  })
  structure(
    list(draws = draws, pointwise = NULL, trial = trial, K = K,
         model = model, variance = variance, prior = NULL,
         start = list(tau = rep(0, I)), chains = as.integer(chains),
         iter = 2L * n, warmup = n, thin = 1L, seed = 1L, loglik = FALSE),
    class = "qnv_fit"
  )
}

# Cell means of every draw of a fake fit's parameters, S x I x J, written
# out term by term.
hand_cell_means <- function(mu, tau, delta, lambda = NULL, alpha = NULL,
                            gamma = NULL) {
  S <- length(mu)
  I <- ncol(tau)
  J <- ncol(delta)
  out <- array(0, c(S, I, J))
  for (s in seq_len(S)) {
    for (i in seq_len(I)) {
      for (j in seq_len(J)) {
        v <- mu[s] + tau[s, i] + delta[s, j]
        for (k in seq_len(if (is.null(lambda)) 0 else ncol(lambda))) {
          v <- v + lambda[s, k] * alpha[s, i, k] * gamma[s, j, k]
        }
        out[s, i, j] <- v
      }
    }
  }
  out
}

# Random parameter draws for a fake AMMI fit with centred, orthonormal
# score columns.
random_draws <- function(S, I, J, K, seed, tau_shift = rep(0, I)) {
  withr::with_seed(seed, {
    centred_basis <- function(n) {
      qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[, 1 + seq_len(K),
                                                      drop = FALSE]
    }
    alpha <- array(0, c(S, I, K))
    gamma <- array(0, c(S, J, K))
    for (s in seq_len(S)) {
      alpha[s, , ] <- centred_basis(I)
      gamma[s, , ] <- centred_basis(J)
    }
    tau <- matrix(rnorm(S * I, 0, 0.5), S, I) +
      matrix(tau_shift, S, I, byrow = TRUE)
    tau <- tau - rowMeans(tau)
    delta <- matrix(rnorm(S * J, 0, 1), S, J)
    delta <- delta - rowMeans(delta)
    lambda <- t(apply(matrix(abs(rnorm(S * K, 2, 0.5)), S, K), 1L, sort,
                      decreasing = TRUE))
    if (K == 1L) lambda <- matrix(lambda, S, 1L)
    list(mu = rnorm(S, 10, 0.1), sigma2 = rexp(S) + 0.5, tau = tau,
         delta = delta, lambda = lambda, alpha = alpha, gamma = gamma)
  })
}

# Draws a ggplot to a file device, as a user printing it would; the size in
# bytes of the file written.
draw_to_file <- function(p) {
  path <- tempfile(fileext = ".png")
  on.exit(unlink(path))
  grDevices::png(path, width = 600, height = 500)
  device <- grDevices::dev.cur()
  tryCatch(print(p), finally = grDevices::dev.off(device))
  file.size(path)
}
