# Iterations per second of the Gibbs sampler over a grid of table sizes.
#
# Run from the repository root, after installing the package:
#   Rscript bench/iterations.R
# or, for the rows of the speed targets only (with the complement timing and
# the README job):
#   QUENVALE_BENCH=targets Rscript bench/iterations.R
# The package is loaded from the library path, or from the private library
# named by the environment variable QUENVALE_LIB when it is set.
#
# Grid: I genotypes in {20, 100, 400, 1000, 2000}, J environments in
# {10, 20, 50}, K terms in {1, 2, 3}, one common residual variance or one per
# environment, a balanced table or one with missing replicates (imputed on
# every iteration), and pointwise log-likelihood summaries off or on. The full
# I x J x K grid is run for the common variance, balanced, without
# log-likelihoods; the other settings are run at K = 2 over all I and J, which
# keeps the whole script to a few minutes. Each configuration runs the native
# sampler directly on a simulated AMMI trial with r = 2 replicates, keeps every
# draw (store step and deviance included) and is timed over a run of about
# `target_seconds`, its length chosen from a short pilot run.
#
# Then, in the same run: the structured complement basis against the
# Gram-Schmidt one (microseconds per call, through the test harness compiled
# with Rcpp::sourceCpp), and the CPU time of the README's main job (gauch.soy,
# 4 chains x 2000 iterations, pointwise log-likelihoods on) spent inside the
# sampler.
#
# The machine may be shared: wall-clock rates vary with its load, which is
# printed at the start and the end.

target_seconds <- 0.4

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
# The observations themselves, with their 0-based cells, come along for the
# pointwise log-likelihoods.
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
  y_obs <- obs_cell <- numeric(0)
  for (k in seq_len(r)) {
    y <- means + rnorm(I * J)
    seen <- cell_n >= k
    cell_sum[seen] <- cell_sum[seen] + y[seen]
    cell_sumsq[seen] <- cell_sumsq[seen] + y[seen]^2
    y_obs <- c(y_obs, y[seen])
    obs_cell <- c(obs_cell, which(seen) - 1)
  }
  o <- order(obs_cell)
  list(cell_sum = cell_sum, cell_sumsq = cell_sumsq, cell_n = cell_n, r = r,
       y_obs = y_obs[o], obs_cell = obs_cell[o])
}

# The sixteen sampler arguments, started from the least-squares fit of the
# cell means (the SVD of the double-centred table), which is also the sign
# reference.
sampler_arguments <- function(table, K, env_var, n_iter, loglik) {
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
       if (loglik) table$y_obs else numeric(0), if (loglik) table$obs_cell else numeric(0),
       loglik)
}

elapsed <- function(table, K, env_var, n_iter, loglik) {
  args <- sampler_arguments(table, K, env_var, n_iter, loglik)
  gc(verbose = FALSE)
  unname(system.time(do.call(.Call, c(list(gibbs), args)))["elapsed"])
}

# Set-up (reading the lists, the contrast matrices, the draw store) is timed by
# a call with no iterations and taken off. Pilot runs double from 2
# iterations until one takes a measurable time; the timed run is then scaled
# to target_seconds.
iterations_per_second <- function(table, K, env_var, loglik) {
  setup <- elapsed(table, K, env_var, 0, loglik)
  n <- 2
  repeat {
    t <- elapsed(table, K, env_var, n, loglik) - setup
    if (t >= 0.1 || n >= 1e6) break
    n <- n * 2
  }
  n_iter <- max(5, round(n * target_seconds / max(t, 1e-3)))
  t <- elapsed(table, K, env_var, n_iter, loglik) - setup
  c(n_iter = n_iter, seconds = t, rate = n_iter / max(t, 1e-6), setup = setup)
}

sizes <- expand.grid(J = c(10, 20, 50), I = c(20, 100, 400, 1000, 2000))
grid <- rbind(
  data.frame(sizes[rep(seq_len(nrow(sizes)), each = 3), ], K = c(1, 2, 3), variance = "common",
             table = "balanced", loglik = FALSE),
  data.frame(sizes, K = 2, variance = "per-env", table = "balanced", loglik = FALSE),
  data.frame(sizes, K = 2, variance = "common", table = "unbalanced", loglik = FALSE),
  data.frame(sizes, K = 2, variance = "per-env", table = "unbalanced", loglik = FALSE),
  data.frame(sizes, K = 2, variance = "common", table = "balanced", loglik = TRUE),
  data.frame(sizes, K = 2, variance = "per-env", table = "unbalanced", loglik = TRUE)
)[, c("I", "J", "K", "variance", "table", "loglik")]
grid <- grid[grid$K < grid$J - 1, ]
# QUENVALE_BENCH=targets runs only the rows of the speed targets (about 30 s):
# I = 100, 1000 and 2000 at the sizes below, one row per variance branch at
# I = 100, and I = 1000 at J = 20, K = 2 for the growth from I = 100.
if (identical(Sys.getenv("QUENVALE_BENCH"), "targets")) {
  target <- (grid$table == "balanced" & !grid$loglik) &
    ((grid$I == 100 & grid$J == 20 & grid$K == 2) |
       (grid$variance == "common" &
          ((grid$I == 1000 & grid$J == 50 & grid$K == 3) |
             (grid$I == 2000 & grid$J == 20 & grid$K == 2) |
             (grid$I == 1000 & grid$J == 20 & grid$K == 2))))
  grid <- grid[target, ]
}

cat(sprintf("quenvale %s, %s\n", packageVersion("quenvale"), R.version.string))
blas <- extSoftVersion()[["BLAS"]]
cat(sprintf("BLAS: %s\n", if (nzchar(blas)) blas else "R's reference BLAS"))
cat(sprintf("load average at start: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
cat(sprintf("r = 2 replicates per cell, every draw kept, about %.1f s per configuration\n\n",
            target_seconds))
header <- sprintf("%5s %4s %3s %-9s %-11s %-6s %9s %8s %12s %12s %9s", "I", "J", "K", "variance",
                  "table", "loglik", "n_iter", "seconds", "iter/second", "us/iter", "setup ms")
cat(header, "\n", strrep("-", nchar(header)), "\n", sep = "")

set.seed(20240101)
started <- Sys.time()
rates <- numeric(nrow(grid))
for (l in seq_len(nrow(grid))) {
  g <- grid[l, ]
  table <- simulate_table(g$I, g$J, g$K, r = 2, unbalanced = g$table == "unbalanced")
  res <- iterations_per_second(table, g$K, g$variance == "per-env", g$loglik)
  rates[l] <- res[["rate"]]
  cat(sprintf("%5d %4d %3d %-9s %-11s %-6s %9d %8.2f %12.1f %12.1f %9.1f\n", g$I, g$J, g$K,
              g$variance, g$table, if (g$loglik) "on" else "off", as.integer(res[["n_iter"]]),
              res[["seconds"]], res[["rate"]], 1e6 / res[["rate"]], 1e3 * res[["setup"]]))
}

# The complement bases, through the test harness.
cat("\nComplement basis of a score column (ones column and K = 3 other columns)\n")
harness <- file.path("tests", "testthat", "native", "generators_harness.cpp")
if (file.exists(harness) && requireNamespace("Rcpp", quietly = TRUE)) {
  h <- new.env()
  withr_env <- Sys.getenv("PKG_CPPFLAGS")
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath("src")))
  Rcpp::sourceCpp(harness, env = h)
  Sys.setenv(PKG_CPPFLAGS = withr_env)
  cat(sprintf("%6s %18s %16s %8s\n", "n", "Gram-Schmidt (us)", "structured (us)", "ratio"))
  for (n in c(20, 100, 400, 2000)) {
    X <- cbind(1, qr.Q(qr(cbind(1, matrix(rnorm(n * 3), n, 3))))[, 2:4])
    calls <- max(3, round(2e6 / n^2))
    tm <- h$h_complement_timing(X, calls)
    cat(sprintf("%6d %18.1f %16.2f %8.0f\n", n, tm[["gram_schmidt"]], tm[["structured"]],
                tm[["gram_schmidt"]] / tm[["structured"]]))
  }
} else {
  cat("(run from the repository root with Rcpp installed to time the complement bases)\n")
}

# The README's main job: CPU time spent inside the sampler, counted around the
# package's one sampler call.
if (requireNamespace("agridat", quietly = TRUE)) {
  ns <- asNamespace("quenvale")
  original <- get("call_sampler", envir = ns)
  cpu <- 0
  timed <- function(...) {
    t0 <- proc.time()
    on.exit({
      t1 <- proc.time() - t0
      cpu <<- cpu + t1[["user.self"]] + t1[["sys.self"]]
    })
    original(...)
  }
  unlockBinding("call_sampler", ns)
  assign("call_sampler", timed, envir = ns)
  data(gauch.soy, package = "agridat")
  total <- system.time(fit <- qnv_fit(gauch.soy, response = "yield", genotype = "gen",
                                      environment = "env", K = 2, chains = 4, iter = 2000,
                                      seed = 2024))
  assign("call_sampler", original, envir = ns)
  lockBinding("call_sampler", ns)
  cat(sprintf("\nREADME job (gauch.soy, K = 2, 4 chains x 2000, log-likelihood on):\n"))
  cat(sprintf("  CPU inside the sampler %.2f s; whole qnv_fit() %.2f s elapsed\n", cpu,
              total[["elapsed"]]))
}

at <- function(I, J, K, variance = "common", table = "balanced", loglik = FALSE) {
  rates[grid$I == I & grid$J == J & grid$K == K & grid$variance == variance &
          grid$table == table & grid$loglik == loglik]
}
cat(sprintf("\ntime per iteration at J = 20, K = 2 grows %.1f-fold from I = 100 to I = 1000\n",
            at(100, 20, 2) / at(1000, 20, 2)))
cat(sprintf("load average at end: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
cat(sprintf("total time %.0f s\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))
