# The package's sampler, with and without the turn of neighbouring terms
# (moves = TRUE / FALSE), against NUTS (Stan) on the same AMMI model
# (bench/stan/ammi.stan), on trials whose first two terms are not
# separated: the simulated 20 x 12 trial of bench/rotation-move.R (two
# singular values 5 and 4.8, environment variances 150-fold apart), fitted
# with one variance per environment and with one common variance, and a real
# trial from agridat (QNV_BENCH_AGRIDAT, dasilva.maize by default: 55
# genotypes, 9 environments, 3 replicates), with one common variance.
#
# Every sampler runs 4 chains of QNV_BENCH_ITER iterations (2000 by
# default), the first half warm-up, one chain after another in this
# process: qnv_fit() for a fixed number of iterations (no run until
# converged, no diagnostics), rstan::sampling() with cores = 1. The CPU time
# (user + system of this process) is that of the sampling alone, warm-up
# included; the compilation of the Stan model runs in a child process and is
# reported apart. The quality measure is the same for all three: the
# smallest bulk or tail ESS (posterior::ess_bulk, ess_tail) over the cell
# means mu + tau_i + delta_j + sum_k lambda_k alpha_ik gamma_jk of the
# observed cells, which depend neither on the signs of the terms nor on how
# two overlapping terms turn into each other. The samplers are checked to
# fit the same model by the largest difference of posterior means of the
# cell means, the singular values and the variances, in posterior sd and in
# units of the difference's Monte Carlo standard error, and Stan's density
# against the plots' likelihood and the priors computed here. The package's
# runs being cheap, the ratio move / no move is also taken over
# QNV_BENCH_SEEDS seeds (5 by default: median and range); NUTS runs once.
# rstan's own warnings look at every parameter, the signs and scores of the
# terms and the Gaussian matrices behind them included, which the posterior
# does not identify; the R-hat that matter are those of the cell means,
# singular values and variances, printed in the tables.
#
# rstan is needed by this benchmark only, not by the package. On Debian:
#   apt-get install -y r-cran-rstan
# Debian's r-cran-bh is a shell around the system's Boost headers, which
# rstan does not find ("Boost not found"); install a BH with its own headers
# into a private library, one that Stan 2.21 compiles with (1.75.0-0):
#   Rscript -e 'install.packages(paste0("https://cloud.r-project.org/",
#     "src/contrib/Archive/BH/BH_1.75.0-0.tar.gz"), repos = NULL,
#     type = "source", lib = "/path/to/lib-stan")'
#
# QNV_STAN_CACHE = a file keeps the compiled Stan program between runs.
# QNV_STAN_METRIC = "dense_e" gives NUTS a dense mass matrix instead of
# Stan's default diagonal one.
#
# Run by hand from the repository:
#   QUENVALE_LIB=path QNV_STAN_LIB=/path/to/lib-stan \
#     Rscript bench/nuts-comparison.R
for (lib in rev(c(Sys.getenv("QUENVALE_LIB"), Sys.getenv("QNV_STAN_LIB")))) {
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
}
suppressPackageStartupMessages({
  library(quenvale)
  library(rstan)
})
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "bench"
})
source(file.path(here, "cpu-time.R"))
source(file.path(here, "agridat-trials.R"))
source(file.path(here, "between-sweeps-measures.R"))
source(file.path(here, "overlapping-trial.R"))
iter <- as.integer(Sys.getenv("QNV_BENCH_ITER", "2000"))
chains <- 4L
# seeds of the package's runs with and without the steps (NUTS runs once)
seeds <- as.integer(Sys.getenv("QNV_BENCH_SEEDS", "5"))
# NUTS's mass matrix: "diag_e" (Stan's default) or "dense_e"
metric <- Sys.getenv("QNV_STAN_METRIC", "diag_e")
options(width = 200)

# The Stan program's data: the observed cells' counts, means and within-cell
# sums of squares, the contrast bases and the priors of the package's fit,
# all on the fit's standardised scale, where the package's sampler works.
stan_data <- function(fit) {
  std <- fit$standardise
  tr <- quenvale:::standardise_trial(fit$trial, std)
  prior <- quenvale:::prior_to_internal(fit$prior, std)
  env_var <- fit$variance == "environment"
  seen <- which(tr$cell_n > 0)
  n <- tr$cell_n[seen]
  total <- tr$cell_sum[seen]
  list(
    I = tr$I, J = tr$J, K = fit$K, N = length(seen),
    gen = (seen - 1L) %% tr$I + 1L, env = (seen - 1L) %/% tr$I + 1L,
    n = n, ybar = total / n,
    within_ss = pmax(tr$cell_sumsq[seen] - total^2 / n, 0),
    H_I = quenvale:::contrast_basis(tr$I),
    H_J = quenvale:::contrast_basis(tr$J),
    env_var = as.integer(env_var),
    mu_mean = prior$mu_mean, mu_sd = prior$mu_sd, tau_sd = prior$tau_sd,
    delta_sd = prior$delta_sd,
    lambda_mean = as.array(rep_len(prior$lambda_mean, fit$K)),
    lambda_sd = prior$lambda_sd, nu = prior$nu,
    s2 = as.array(rep_len(prior$s2, if (env_var) tr$J else 1L))
  )
}

# Draws x chains x quantities array of the named Stan quantities, on the
# user's scale: `power` 0 for a mean (shifted and scaled), 1 for an effect
# or singular value, 2 for a variance.
stan_draws <- function(sfit, pars, std, power) {
  x <- as.array(sfit, pars = pars)
  if (power == 0) return(std$centre + std$scale * x)
  x * std$scale^power
}

# The package's draws of the singular values and variances, draws x chains x
# quantities.
qnv_scalars <- function(fit, pattern) {
  x <- posterior::as_draws_array(fit, scores = FALSE)
  unclass(x[, , grep(pattern, posterior::variables(x)), drop = FALSE])
}

# Largest difference of posterior means of the quantities of two draws
# arrays, in posterior sd (of b) and in Monte Carlo standard errors of the
# difference.
agreement <- function(a, b) {
  quantities <- seq_len(dim(a)[3])
  mean_a <- colMeans(matrix(a, ncol = dim(a)[3]))
  mean_b <- colMeans(matrix(b, ncol = dim(b)[3]))
  sd_b <- matrixStats::colSds(matrix(b, ncol = dim(b)[3]))
  mcse <- function(x) {
    vapply(quantities, function(q) posterior::mcse_mean(x[, , q]), 0)
  }
  diff <- abs(mean_a - mean_b)
  c(sd = max(diff / sd_b), mcse = max(diff / sqrt(mcse(a)^2 + mcse(b)^2)))
}

# Checks that the Stan program's density is the plots' likelihood under the
# package's priors. Between a posterior draw and the same draw with mu,
# the singular values and the variances changed, the change of Stan's log
# density (without the Jacobians of its constraints) must equal the change
# of the normal log density of every plot plus that of the priors of those
# parameters, both computed here from the plots, with the polar factors
# taken from the singular value decomposition. Returns the absolute
# difference of the two changes.
check_density <- function(sfit, data, fit) {
  tr <- quenvale:::standardise_trial(fit$trial, fit$standardise)
  e <- rstan::extract(sfit)
  at <- list(mu = e$mu[1], z_tau = e$z_tau[1, ], z_delta = e$z_delta[1, ],
             lambda_rising = e$lambda_rising[1, ],
             Z_alpha = e$Z_alpha[1, , ], Z_gamma = e$Z_gamma[1, , ],
             sigma2 = as.array(e$sigma2[1, ]))
  moved <- at
  moved$mu <- at$mu + 0.1
  moved$lambda_rising <- at$lambda_rising *
    (1 + 0.05 * seq_along(at$lambda_rising))
  moved$sigma2 <- at$sigma2 * seq(0.7, 1.4, length.out = length(at$sigma2))
  polar <- function(Z) {
    s <- svd(Z)
    s$u %*% t(s$v)
  }
  log_density <- function(p) {
    alpha <- crossprod(data$H_I, polar(p$Z_alpha))
    gamma <- crossprod(data$H_J, polar(p$Z_gamma))
    lambda <- rev(p$lambda_rising)
    m <- p$mu + outer(drop(crossprod(data$H_I, p$z_tau)),
                      drop(crossprod(data$H_J, p$z_delta)), "+") +
      alpha %*% (lambda * t(gamma))
    s2 <- rep_len(p$sigma2, data$J)
    sum(stats::dnorm(tr$y, m[cbind(tr$gen_index, tr$env_index)],
                     sqrt(s2[tr$env_index]), log = TRUE)) +
      stats::dnorm(p$mu, data$mu_mean, data$mu_sd, log = TRUE) +
      sum(stats::dnorm(lambda, data$lambda_mean, data$lambda_sd,
                       log = TRUE)) +
      sum(-(data$nu / 2 + 1) * log(p$sigma2) -
            data$nu * data$s2 / (2 * p$sigma2))
  }
  stan_change <- diff(vapply(list(at, moved), function(p) {
    rstan::log_prob(sfit, rstan::unconstrain_pars(sfit, p),
                    adjust_transform = FALSE)
  }, 0))
  abs(stan_change - (log_density(moved) - log_density(at)))
}

# Largest R-hat over the quantities of a draws array.
max_rhat_of <- function(x) {
  max(vapply(seq_len(dim(x)[3]), function(q) posterior::rhat(x[, , q]), 0))
}

cases <- overlapping_cases("dasilva.maize")

# The Stan program is compiled once, in a child process, or read from
# QNV_STAN_CACHE (a file path) when that holds the compiled program of the
# same code.
stan_file <- file.path(here, "stan", "ammi.stan")
cache <- Sys.getenv("QNV_STAN_CACHE")
code <- paste(readLines(stan_file), collapse = "\n")
cached <- if (nzchar(cache) && file.exists(cache)) readRDS(cache)
if (identical(cached$code, code)) {
  model <- cached$model
  cat("Stan model read from", cache, "\n\n")
} else {
  compile_start <- proc.time()
  model <- stan_model(model_code = code, model_name = "ammi")
  compile_time <- proc.time() - compile_start
  cat(sprintf(paste0("Stan model compiled: %.1f s elapsed, %.1f s CPU in ",
                     "child processes, %.1f s in this one\n\n"),
              compile_time[["elapsed"]],
              compile_time[["user.child"]] + compile_time[["sys.child"]],
              compile_time[["user.self"]] + compile_time[["sys.self"]]))
  if (nzchar(cache)) saveRDS(list(code = code, model = model), cache)
}

# 4 chains of the package's sampler on a case, with or without the steps
# between sweeps: the CPU time of the fit, the cell-mean draws of the
# observed cells, the singular values and the variances.
package_run <- function(case, moves, seed) {
  gc()
  start <- cpu_seconds()
  fit <- suppressWarnings(suppressMessages(qnv_fit(
    case$data, case$cols[1], case$cols[2], case$cols[3], K = 2,
    variance = case$variance, chains = chains, iter = iter, seed = seed,
    until_converged = FALSE, diagnostics = FALSE, loglik = FALSE,
    progress = FALSE, moves = moves)))
  cpu <- cpu_seconds() - start
  list(fit = fit, cpu = cpu, cells = observed_cell_draws(fit)$cells,
       lambda = qnv_scalars(fit, "^lambda"),
       sigma2 = qnv_scalars(fit, "^sigma2"))
}

# The least-mixed cell mean's ESS per CPU second of a run.
ess_per_s <- function(run) least_mixed(run$cells)$ess / run$cpu

rows <- list()
checks <- list()
for (case in cases) {
  runs <- list(no_move = package_run(case, FALSE, 1L),
               move = package_run(case, TRUE, 1L))
  # the ratio move / no move again with other seeds, the package's runs
  # being cheap
  seed_ratios <- c(ess_per_s(runs$move) / ess_per_s(runs$no_move),
                   vapply(seq_len(max(seeds - 1L, 0L)) + 1L, function(seed) {
                     ess_per_s(package_run(case, TRUE, seed)) /
                       ess_per_s(package_run(case, FALSE, seed))
                   }, 0))

  fit <- runs$no_move$fit
  std <- fit$standardise
  gc()
  start <- cpu_seconds()
  stan_warnings <- character()
  data <- stan_data(fit)
  sfit <- withCallingHandlers(
    sampling(model, data = data, chains = chains, iter = iter,
             warmup = floor(iter / 2), cores = 1, seed = 1, refresh = 0,
             open_progress = FALSE, control = list(metric = metric)),
    warning = function(w) {
      stan_warnings <<- c(stan_warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  cpu <- cpu_seconds() - start
  seen <- which(fit$trial$cell_n > 0)
  runs$nuts <- list(
    cpu = cpu,
    cells = stan_draws(sfit, "cell_mean", std, 0)[, , seen, drop = FALSE],
    lambda = stan_draws(sfit, "lambda", std, 1),
    sigma2 = stan_draws(sfit, "sigma2", std, 2))
  leapfrog <- sum(vapply(get_sampler_params(sfit, inc_warmup = TRUE),
                         function(p) sum(p[, "n_leapfrog__"]), 0))

  for (name in names(runs)) {
    r <- runs[[name]]
    worst <- least_mixed(r$cells)
    rows[[length(rows) + 1L]] <- data.frame(
      trial = case$name, variance = case$variance, sampler = name,
      lambda1 = signif(mean(r$lambda[, , 1]), 3),
      lambda2 = signif(mean(r$lambda[, , 2]), 3),
      min_cell_ess = round(worst$ess), cpu_s = round(r$cpu, 2),
      ess_per_cpu_s = round(worst$ess / r$cpu, 1),
      max_cell_rhat = round(max_rhat_of(r$cells), 3),
      max_lambda_sigma2_rhat = round(max(max_rhat_of(r$lambda),
                                         max_rhat_of(r$sigma2)), 3))
  }
  n <- length(rows)
  per_s <- vapply(rows[n - 2:0], `[[`, 0, "ess_per_cpu_s")
  names(per_s) <- names(runs)
  agree <- function(a, b, what) agreement(runs[[a]][[what]], runs[[b]][[what]])
  checks[[length(checks) + 1L]] <- data.frame(
    trial = case$name, variance = case$variance,
    move_over_no_move = round(per_s[["move"]] / per_s[["no_move"]], 2),
    move_over_nuts = round(per_s[["move"]] / per_s[["nuts"]], 2),
    move_over_no_move_seeds = sprintf("%.2f [%.2f, %.2f]",
                                      stats::median(seed_ratios),
                                      min(seed_ratios), max(seed_ratios)),
    divergent = get_num_divergent(sfit),
    max_treedepth_hits = get_num_max_treedepth(sfit),
    leapfrog_per_iter = round(leapfrog / (chains * iter), 1),
    stan_own_s = round(sum(get_elapsed_time(sfit)), 1),
    density_check = signif(check_density(sfit, data, fit), 2),
    cells_move_nuts_sd = round(agree("move", "nuts", "cells")[["sd"]], 3),
    cells_move_nuts_mcse = round(agree("move", "nuts", "cells")[["mcse"]], 2),
    cells_no_move_nuts_mcse =
      round(agree("no_move", "nuts", "cells")[["mcse"]], 2),
    lambda_move_nuts_mcse = round(agree("move", "nuts", "lambda")[["mcse"]], 2),
    sigma2_move_nuts_mcse = round(agree("move", "nuts", "sigma2")[["mcse"]], 2))
  print(do.call(rbind, rows[n - 2:0]), row.names = FALSE)
  print(checks[[length(checks)]], row.names = FALSE)
  cat("move / no move with seeds 1 to ", seeds, ": ",
      paste(sprintf("%.2f", seed_ratios), collapse = ", "), "\n", sep = "")
  if (length(stan_warnings)) {
    cat("rstan's warnings:", paste0("\n  ", unique(stan_warnings)), "\n")
  }
  cat("\n")
}

cat("Least-mixed cell mean: ESS, CPU seconds of the sampling, ESS per CPU",
    "second\n")
print(do.call(rbind, rows), row.names = FALSE)
cat("\nRatios of ESS per CPU second (move / no move also as median [range]",
    "over", seeds, "seeds); NUTS divergences, tree-depth hits and",
    "leapfrog steps per iteration (warm-up included), Stan's own timing;",
    "Stan's density against the plots' likelihood and the priors;",
    "largest difference of posterior means (cells in posterior sd, and",
    "cells, singular values and variances in Monte Carlo standard errors)\n")
print(do.call(rbind, checks), row.names = FALSE)
