# Mixing and recovery on a simulated sparse series with and without the
# steps between sweeps that draw from the observed plots: none (the sampler
# alone), the main effects alone, the main effects and the variances, those
# with the turn of the terms, and every step (with the draw of the scores):
# 200 genotypes x 150 site-years, about 5% of the cells observed with one
# plot each, every genotype in 3 to 30 site-years near the years it was in
# the programme, K = 2, true values known. For each setting: 4 chains of
# `QNV_BENCH_ITER` iterations (half warm-up, every `QNV_BENCH_THIN`-th
# kept, 1 unless set) with the same seed (`QNV_BENCH_SEED`, 1 unless set),
# and only the settings numbered in `QNV_BENCH_SETTINGS` if set; the CPU
# (user + system) of the qnv_fit() call without diagnostics; the smallest
# bulk or tail ESS of an observed cell mean, per CPU second, with the 1%
# quantile and the median of the cells' ESS and the singular values' ESS;
# the largest R-hat of the genotype and of the environment effects; and the
# recovery of the true observed cell means and genotype effects
# (correlation of the posterior means, coverage of the 90% intervals).
#
# Run by hand from the repository:
#   QUENVALE_LIB=path Rscript bench/observed-plot-updates.R
# The sampler alone mixes so slowly that 2000 iterations say little of its
# ESS (R-hat near 2); its baseline was run 20 times longer:
#   QNV_BENCH_ITER=40000 QNV_BENCH_THIN=10 QNV_BENCH_SETTINGS=1 ...
lib <- Sys.getenv("QUENVALE_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "bench"
})
source(file.path(here, "cpu-time.R"))
source(file.path(here, "between-sweeps-measures.R"))
iter <- as.integer(Sys.getenv("QNV_BENCH_ITER", "2000"))
fit_seed <- as.integer(Sys.getenv("QNV_BENCH_SEED", "1"))
thin <- as.integer(Sys.getenv("QNV_BENCH_THIN", "1"))
options(width = 200)

source(file.path(here, "sparse-series.R"))

series <- sparse_series()
d <- series$data
cat(sprintf("%d genotypes x %d site-years, %d observed cells (%.1f%%)\n",
            length(unique(d$gen)), length(unique(d$env)), nrow(d),
            100 * nrow(d) / (length(unique(d$gen)) * length(unique(d$env)))))

rows <- list()
settings <- list(FALSE, "main_effects", c("main_effects", "variances"),
                 c("rotation", "main_effects", "variances"),
                 c("rotation", "main_effects", "variances", "scores"), TRUE)
only <- Sys.getenv("QNV_BENCH_SETTINGS")
if (nzchar(only)) settings <- settings[as.integer(strsplit(only, ",")[[1]])]
for (moves in settings) {
  gc()
  start <- cpu_seconds()
  fit <- suppressWarnings(suppressMessages(qnv_fit(
    d, "y", "gen", "env", K = 2, chains = 4, iter = iter, thin = thin,
    seed = fit_seed,
    until_converged = FALSE, diagnostics = FALSE, loglik = FALSE,
    progress = FALSE, moves = moves)))
  cpu <- cpu_seconds() - start
  tr <- fit$trial
  observed <- observed_cell_draws(fit)
  g <- observed$g
  e <- observed$e
  cells <- observed$cells
  worst <- least_mixed(cells)
  truth_cells <- series$means[paste(tr$genotypes[g], tr$environments[e])]
  cell_mean <- apply(cells, 3, mean)
  tau <- do.call(rbind, lapply(fit$draws, function(x) {
    x$scalar[, grep("^tau", quenvale:::scalar_names(tr, 2, FALSE, FALSE))]
  }))
  truth_tau <- series$tau[tr$genotypes]
  lo <- apply(tau, 2, quantile, 0.05)
  hi <- apply(tau, 2, quantile, 0.95)
  rows[[length(rows) + 1L]] <- data.frame(
    moves = paste(moves, collapse = ","), cpu = round(cpu, 1),
    min_cell_ess = round(worst$ess),
    ess_per_cpu_s = round(worst$ess / cpu, 2),
    q01_cell_ess = round(worst$q01), median_cell_ess = round(worst$median),
    lambda_ess = paste(round(lambda_ess(fit)), collapse = "/"),
    rhat_tau = round(max_rhat(fit, "^tau"), 3),
    rhat_delta = round(max_rhat(fit, "^delta"), 3),
    cor_cells = round(cor(cell_mean, truth_cells), 3),
    cor_tau = round(cor(colMeans(tau), truth_tau), 3),
    cover90_tau = round(mean(truth_tau >= lo & truth_tau <= hi), 3))
  print(rows[[length(rows)]], row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
