# How long the agridat trials of bench/convergence-trials.R take to converge
# with qnv_fit(until_converged = TRUE): AMMI with K = 2, 4 chains starting
# from the default 2000 iterations, within `max_time` seconds per trial.
#
# Run from the repository root, after installing the package:
#   Rscript bench/until-converged-trials.R [max_time] [trial ...]
# The package is loaded from the private library named by QUENVALE_LIB when
# it is set. Needs the agridat package.

args <- commandArgs(trailingOnly = TRUE)
max_time <- if (length(args) >= 1L) as.numeric(args[1L]) else 300

lib <- Sys.getenv("QUENVALE_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))

source(file.path("bench", "agridat-trials.R"))

if (length(args) >= 2L) trials <- trials[args[-1L]]

for (name in names(trials)) {
  cols <- trials[[name]]
  data <- load_trial(name)
  fit <- suppressWarnings(qnv_fit(data, cols[1L], cols[2L], cols[3L], K = 2,
                                  seed = 1, until_converged = TRUE,
                                  max_iter = 100000, max_time = max_time))
  cat("\n==", name, "==\n")
  print(fit$until_converged$steps, row.names = FALSE)
  cat(quenvale:::verdict_lines(
    quenvale:::convergence_verdict(fit$diagnostics,
                                   quenvale:::term_groups(fit)),
    quenvale:::kept_per_chain(fit)), sep = "\n")
}
