# Mixing of the cell means with and without the turn of neighbouring terms
# (moves = "rotation") on trials whose terms are not separated: a simulated
# replicated trial with two terms of nearly equal singular values and
# environment variances that differ 150-fold, and agridat trials whose first
# two singular values overlap. For each trial and setting: 4 chains of
# `QNV_BENCH_ITER` iterations (half warm-up), the CPU (user + system) of the
# qnv_fit() call without diagnostics, and the smallest bulk or tail ESS of
# any cell mean, per 1,000 iterations (all chains, warm-up included) and per
# CPU second. Both settings run in this process, one after the other, with
# the same seed.
#
# Run by hand from the repository:
#   QUENVALE_LIB=path Rscript bench/rotation-move.R
lib <- Sys.getenv("QUENVALE_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "bench"
})
source(file.path(here, "cpu-time.R"))
source(file.path(here, "agridat-trials.R"))
source(file.path(here, "between-sweeps-measures.R"))
source(file.path(here, "overlapping-trial.R"))
iter <- as.integer(Sys.getenv("QNV_BENCH_ITER", "2000"))
options(width = 200)

cases <- overlapping_cases("yan.winterwheat")

rows <- list()
for (case in cases) {
  for (moves in c(FALSE, TRUE)) {
    gc()
    start <- cpu_seconds()
    fit <- suppressWarnings(suppressMessages(qnv_fit(
      case$data, case$cols[1], case$cols[2], case$cols[3], K = 2,
      variance = case$variance, chains = 4, iter = iter, seed = 1,
      until_converged = FALSE, diagnostics = FALSE, loglik = FALSE,
      progress = FALSE, moves = moves)))
    cpu <- cpu_seconds() - start
    worst <- least_mixed(observed_cell_draws(fit)$cells)
    lam <- do.call(rbind, lapply(fit$draws, function(d) {
      d$scalar[, ncol(d$scalar) - 1:0]
    }))
    rows[[length(rows) + 1L]] <- data.frame(
      trial = case$name, variance = case$variance, moves = moves,
      lambda1 = round(mean(lam[, 1]), 2), lambda2 = round(mean(lam[, 2]), 2),
      cpu = round(cpu, 1), min_cell_ess = round(worst$ess),
      ess_per_1000_iter = round(1000 * worst$ess / (4 * iter), 1),
      ess_per_cpu_s = round(worst$ess / cpu, 1))
    print(rows[[length(rows)]], row.names = FALSE)
  }
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
