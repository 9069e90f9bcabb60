# A replicated trial whose two terms are not separated, for the benchmarks
# of the turn of neighbouring terms: I x J cells with r plots each; terms of
# singular values lambda on centred orthonormal scores; residual variances
# from 0.02 to 3 (150-fold), in a random order over the environments.
# Columns rep, gen, env and y.
overlapping_trial <- function(I = 20, J = 12, r = 3, lambda = c(5, 4.8),
                              seed = 1) {
  set.seed(seed)
  K <- length(lambda)
  centred <- function(n) {
    qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[, 1 + seq_len(K)]
  }
  means <- 10 + outer(rnorm(I, 0, 0.5), rnorm(J), "+") +
    centred(I) %*% (lambda * t(centred(J)))
  s2 <- sample(exp(seq(log(0.02), log(3), length.out = J)))
  d <- expand.grid(rep = seq_len(r), gen = sprintf("g%02d", seq_len(I)),
                   env = sprintf("e%02d", seq_len(J)),
                   stringsAsFactors = FALSE)
  g <- match(d$gen, sprintf("g%02d", seq_len(I)))
  e <- match(d$env, sprintf("e%02d", seq_len(J)))
  d$y <- means[cbind(g, e)] + rnorm(nrow(d), 0, sqrt(s2[e]))
  d
}

# The cases of those benchmarks: the simulated trial with one variance per
# environment and with one common variance, then the agridat trials named
# in QNV_BENCH_AGRIDAT (comma-separated; `agridat` by default), common
# variance. Needs load_trial() and trials of agridat-trials.R.
overlapping_cases <- function(agridat) {
  cases <- list(
    list(name = "simulated 20 x 12, r = 3", data = overlapping_trial(),
         cols = c("y", "gen", "env"), variance = "environment"),
    list(name = "simulated 20 x 12, r = 3", data = overlapping_trial(),
         cols = c("y", "gen", "env"), variance = "common")
  )
  for (name in strsplit(Sys.getenv("QNV_BENCH_AGRIDAT", agridat), ",")[[1]]) {
    if (!nzchar(name)) next
    cases[[length(cases) + 1L]] <- list(name = name, data = load_trial(name),
                                        cols = trials[[name]],
                                        variance = "common")
  }
  cases
}
