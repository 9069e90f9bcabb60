# A simulated trial with known terms for the benchmarks: I genotypes, J
# environments and r replicates of every cell, main effects, and K terms
# with singular values from 1.5 to 0.5 times sqrt(I J) on centred,
# orthonormal scores; the residual sd is 1. Columns y, gen and env.
simulate_trial <- function(I, J, K, r = 2, seed = 1) {
  set.seed(seed)
  centred <- function(n) {
    qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[, 1 + seq_len(K),
                                                     drop = FALSE]
  }
  lambda <- sqrt(I * J) * seq(1.5, 0.5, length.out = K)
  means <- 10 + outer(rnorm(I), 2 * rnorm(J), "+") +
    centred(I) %*% (lambda * t(centred(J)))
  d <- expand.grid(rep = seq_len(r), gen = sprintf("g%04d", seq_len(I)),
                   env = sprintf("e%02d", seq_len(J)),
                   stringsAsFactors = FALSE)
  d$y <- means[cbind(match(d$gen, sprintf("g%04d", seq_len(I))),
                     match(d$env, sprintf("e%02d", seq_len(J))))] +
    rnorm(nrow(d))
  d
}
