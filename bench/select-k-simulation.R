# How often cross-validation by held-out cells picks the true number of AMMI
# terms, on simulated trials with known terms.
#
# Run from the repository root, after installing the package:
#   Rscript bench/select-k-simulation.R [trials] [iter]
# The package is loaded from the private library named by QUENVALE_LIB when
# it is set.
#
# Each trial has I in 20..40 genotypes, J in 8..12 environments, r = 2
# replicates with residual sd 1, and two terms whose singular values are well
# above the noise (the largest singular value of the noise in the table of
# cell means is about sqrt(1/2) (sqrt(I) + sqrt(J)), 5 to 7 here): 3 and 2
# times that size. qnv_select_k() compares K = 0 ... 4 with 5 folds.

args <- commandArgs(trailingOnly = TRUE)
n_trials <- if (length(args) >= 1L) as.integer(args[1L]) else 20L
iter <- if (length(args) >= 2L) as.integer(args[2L]) else 400L

lib <- Sys.getenv("QUENVALE_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))

simulate_ammi <- function(I, J, r, lambda, sd, seed) {
  set.seed(seed)
  K <- length(lambda)
  centred <- function(n) {
    qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[, 1 + seq_len(K),
                                                     drop = FALSE]
  }
  means <- 10 + outer(rnorm(I), 2 * rnorm(J), "+") +
    centred(I) %*% (lambda * t(centred(J)))
  d <- expand.grid(rep = seq_len(r), gen = sprintf("g%02d", seq_len(I)),
                   env = sprintf("e%02d", seq_len(J)),
                   stringsAsFactors = FALSE)
  d$y <- means[cbind(match(d$gen, sprintf("g%02d", seq_len(I))),
                     match(d$env, sprintf("e%02d", seq_len(J))))] +
    rnorm(nrow(d), 0, sd)
  d
}

rows <- list()
for (t in seq_len(n_trials)) {
  set.seed(1000 + t)
  I <- sample(20:40, 1L)
  J <- sample(8:12, 1L)
  noise <- sqrt(1 / 2) * (sqrt(I) + sqrt(J))
  d <- simulate_ammi(I, J, r = 2, lambda = c(3, 2) * noise, sd = 1,
                     seed = 2000 + t)
  time <- system.time(
    sel <- qnv_select_k(d, "y", "gen", "env", K = 0:4, chains = 2,
                        iter = iter, folds = 5, seed = t)
  )[["elapsed"]]
  tab <- sel$table
  rows[[t]] <- data.frame(trial = t, I = I, J = J,
                          K_cv = sel$recommended$K,
                          K_best_cv = tab$K[which.max(tab$elpd_cv)],
                          K_best_waic = tab$K[which.max(tab$elpd_waic)],
                          K_best_loo = tab$K[which.max(tab$elpd_loo)],
                          seconds = round(time, 1))
  print(rows[[t]], row.names = FALSE)
}
res <- do.call(rbind, rows)
cat("\nTrue K = 2. Recommended by cross-validation (one-SE rule):",
    sum(res$K_cv == 2), "of", n_trials, "\n")
cat("Best by CV elpd:", sum(res$K_best_cv == 2), " by WAIC:",
    sum(res$K_best_waic == 2), " by LOO:", sum(res$K_best_loo == 2), "\n")
