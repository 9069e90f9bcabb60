# Iterations per second of the Gibbs sampler over a grid of table sizes.
#
# Run from the repository root, after installing the package:
#   Rscript bench/iterations.R
# The package is loaded from the library path, or from the private library
# named by the environment variable QUENVALE_LIB when it is set.
#
# Grid: I genotypes in {20, 100, 400}, J environments in {10, 40}, K terms in
# {1, 3}, one common residual variance or one per environment, and a balanced
# table or one with missing replicates (imputed on every iteration). Each
# configuration runs the native sampler directly on a simulated AMMI trial
# with r = 2 replicates, keeps every draw (store step and deviance included,
# no pointwise log-likelihoods) and is timed over a run of about
# `target_seconds`, its length chosen from a short pilot run.

target_seconds <- 1.5

lib <- Sys.getenv("QUENVALE_LIB", "")
if (nzchar(lib)) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(quenvale, lib.loc = lib))
} else {
  suppressPackageStartupMessages(library(quenvale))
}
gibbs <- getFromNamespace("_quenvale_qnv_gibbs_cpp", "quenvale")

# Cell summaries of a trial simulated from an AMMI model with K terms; with
# `unbalanced`, one cell in ten lacks a replicate and one in fifty is empty.
simulate_table <- function(I, J, K, r, unbalanced) {
  centred_scores <- function(n) qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[, 1 + seq_len(K), drop = FALSE]
  lambda <- sqrt(I * J) * rev(seq_len(K)) / K
  means <- 10 + outer(rnorm(I), 2 * rnorm(J), "+") +
    centred_scores(I) %*% (lambda * t(centred_scores(J)))
  cell_n <- matrix(r, I, J)
  if (unbalanced) {
    u <- runif(I * J)
    cell_n[u < 0.1] <- r - 1
    cell_n[u < 0.02] <- 0
  }
  cell_sum <- cell_sumsq <- matrix(0, I, J)
  for (k in seq_len(r)) {
    y <- means + rnorm(I * J)
    seen <- cell_n >= k
    cell_sum[seen] <- cell_sum[seen] + y[seen]
    cell_sumsq[seen] <- cell_sumsq[seen] + y[seen]^2
  }
  list(cell_sum = cell_sum, cell_sumsq = cell_sumsq, cell_n = cell_n, r = r)
}

# The sixteen sampler arguments, started from the least-squares fit of the
# cell means (the SVD of the double-centred table), which is also the sign
# reference.
sampler_arguments <- function(table, K, env_var, n_iter) {
  I <- nrow(table$cell_sum)
  J <- ncol(table$cell_sum)
  m <- table$cell_sum / pmax(table$cell_n, 1)
  m[table$cell_n == 0] <- mean(m[table$cell_n > 0])
  centred <- m - outer(rowMeans(m), colMeans(m), "+") + mean(m)
  s <- svd(centred, nu = K, nv = K)
  prior <- list(
    mu_mean = mean(m), mu_var = 1e4, tau_var = 100, delta_var = 100,
    lambda_mean = rep(0, K), lambda_var = 1e4, nu = 1, conj = FALSE, n0 = 1,
    P0 = matrix(0, I, K), Q0 = matrix(0, J, K),
    tau_mean = rep(0, I), delta_mean = rep(0, J), s2 = 1
  )
  init <- list(
    sigma2 = rep(1, if (env_var) J else 1), lambda = s$d[seq_len(K)],
    alpha = s$u, gamma = s$v,
    mu = mean(m), tau = rowMeans(m) - mean(m), delta = colMeans(m) - mean(m)
  )
  list(table$cell_sum, table$cell_sumsq, table$cell_n, as.integer(table$r), as.integer(K),
       FALSE, env_var, prior, init, s$u, TRUE, as.integer(n_iter), rep(1L, n_iter),
       numeric(0), numeric(0), FALSE)
}

elapsed <- function(table, K, env_var, n_iter) {
  args <- sampler_arguments(table, K, env_var, n_iter)
  gc(verbose = FALSE)
  unname(system.time(do.call(.Call, c(list(gibbs), args)))["elapsed"])
}

# Pilot runs double from 2 iterations until one takes a measurable time;
# the timed run is then scaled to target_seconds.
iterations_per_second <- function(table, K, env_var) {
  n <- 2
  repeat {
    t <- elapsed(table, K, env_var, n)
    if (t >= 0.1 || n >= 1e6) break
    n <- n * 2
  }
  n_iter <- max(5, round(n * target_seconds / max(t, 1e-3)))
  t <- elapsed(table, K, env_var, n_iter)
  c(n_iter = n_iter, seconds = t, rate = n_iter / t)
}

grid <- expand.grid(
  table = c("balanced", "unbalanced"), variance = c("common", "per-env"),
  K = c(1, 3), J = c(10, 40), I = c(20, 100, 400), stringsAsFactors = FALSE
)[, c("I", "J", "K", "variance", "table")]

cat(sprintf("quenvale %s, %s\n", packageVersion("quenvale"), R.version.string))
blas <- extSoftVersion()[["BLAS"]]
cat(sprintf("BLAS: %s\n", if (nzchar(blas)) blas else "R's reference BLAS"))
cat(sprintf("r = 2 replicates per cell, every draw kept, about %.1f s per configuration\n\n",
            target_seconds))
header <- sprintf("%5s %4s %3s %-9s %-11s %9s %8s %12s", "I", "J", "K", "variance", "table",
                  "n_iter", "seconds", "iter/second")
cat(header, "\n", strrep("-", nchar(header)), "\n", sep = "")

set.seed(20240101)
started <- Sys.time()
for (l in seq_len(nrow(grid))) {
  g <- grid[l, ]
  table <- simulate_table(g$I, g$J, g$K, r = 2, unbalanced = g$table == "unbalanced")
  res <- iterations_per_second(table, g$K, g$variance == "per-env")
  cat(sprintf("%5d %4d %3d %-9s %-11s %9d %8.2f %12.1f\n", g$I, g$J, g$K, g$variance, g$table,
              as.integer(res[["n_iter"]]), res[["seconds"]], res[["rate"]]))
}
cat(sprintf("\ntotal time %.0f s\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))
