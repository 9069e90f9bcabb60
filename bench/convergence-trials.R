# Convergence and the choice of K on public multi-environment trials.
#
# Run from the repository root, after installing the package:
#   Rscript bench/convergence-trials.R [cv_iter]
# The package is loaded from the private library named by QUENVALE_LIB when
# it is set. Needs the agridat package.
#
# For each trial: an AMMI fit with K = 2 at the default run length (4 chains
# of 2000 iterations), its time, and the worst R-hat over every diagnosed
# quantity (main effects, variances, singular values, interaction cells and
# scores) with the raw score columns and with the aligned biplot
# coordinates; then the K that cross-validation by held-out cells
# recommends among AMMI K = 0 ... 3 (5 folds, 2 chains of `cv_iter`
# iterations, 2000 by default, to keep the run modest on a small machine).

args <- commandArgs(trailingOnly = TRUE)
cv_iter <- if (length(args) >= 1L) as.integer(args[1L]) else 2000L

lib <- Sys.getenv("QUENVALE_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))
source(file.path("bench", "agridat-trials.R"))

worst <- function(diag) {
  w <- which.max(diag$rhat)
  sprintf("%.3f %s", diag$rhat[w], diag$variable[w])
}

rows <- list()
for (name in names(trials)) {
  cols <- trials[[name]]
  data <- load_trial(name)
  data[[cols[2L]]] <- as.character(data[[cols[2L]]])
  data[[cols[3L]]] <- as.character(data[[cols[3L]]])
  time <- system.time(
    fit <- suppressMessages(suppressWarnings(
      qnv_fit(data, cols[1L], cols[2L], cols[3L], K = 2, seed = 1)))
  )[["elapsed"]]
  diag <- fit$diagnostics
  # the same quantities with the score columns as sampled
  raw_draws <- quenvale:::group_draws(fit, "raw_scores")
  raw <- quenvale:::diagnose_array(raw_draws)
  before <- rbind(diag[diag$group != "scores", c("variable", "rhat")],
                  data.frame(variable = paste("raw", dimnames(raw_draws)[[3L]]),
                             rhat = raw$rhat))
  v <- quenvale:::convergence_verdict(diag, quenvale:::term_groups(fit))
  cv_time <- system.time(
    sel <- suppressMessages(suppressWarnings(
      qnv_select_k(data, cols[1L], cols[2L], cols[3L], K = 0:3, chains = 2,
                   iter = cv_iter, folds = 5, seed = 1)))
  )[["elapsed"]]
  tab <- sel$table
  rows[[name]] <- data.frame(
    trial = name, I = fit$trial$I, J = fit$trial$J, n = length(fit$trial$y),
    fit = "AMMI K=2, 4 x 2000", seconds = round(time),
    worst_raw = worst(before), worst_aligned = worst(diag),
    short = v$n_short, of = v$n,
    K_cv = sel$recommended$K, K_best_cv = tab$K[which.max(tab$elpd_cv)],
    K_best_waic = tab$K[which.max(tab$elpd_waic)],
    cv_seconds = round(cv_time), stringsAsFactors = FALSE)
  print(rows[[name]], row.names = FALSE)
  print(sel)
  cat("\n")
}
cat("\nSummary\n")
print(do.call(rbind, rows), row.names = FALSE)
