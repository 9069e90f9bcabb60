# The default call on the simulated sparse series of bench/sparse-series.R
# (200 genotypes x 150 site-years, about 5% of the cells observed, one plot
# each; K = 2, otherwise qnv_fit()'s defaults: until converged, stopped by
# draws alone). Prints the CPU (user + system) of qnv_fit(), of print() and
# of summary(); the CPU spent diagnosing (every full diagnosis and screen of
# the run); the peak resident memory of the process (VmHWM) before and
# after, and the most R's heap held (gc()); the iterations, thinning and
# verdict; the barely reached genotypes and environments. Then, on the
# final draws, the CPU of diagnosing the interaction of the observed cells
# against that of every cell of the table, as a ratio in this process.
#
# Run by hand from the repository; a smaller series first:
#   QUENVALE_LIB=path QNV_BENCH_I=60 QNV_BENCH_J=60 \
#     Rscript bench/sparse-series-default.R
lib <- Sys.getenv("QUENVALE_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "bench"
})
source(file.path(here, "cpu-time.R"))
source(file.path(here, "sparse-series.R"))
source(file.path(here, "peak-memory.R"))
I <- as.integer(Sys.getenv("QNV_BENCH_I", "200"))
J <- as.integer(Sys.getenv("QNV_BENCH_J", "150"))
options(width = 100)

series <- sparse_series(I, J)
d <- series$data
cat(sprintf("%d genotypes x %d site-years, %d observed cells (%.1f%%)\n",
            length(unique(d$gen)), length(unique(d$env)), nrow(d),
            100 * nrow(d) / (length(unique(d$gen)) * length(unique(d$env)))))

diag_cpu <- time_diagnoses()
invisible(gc(reset = TRUE))
rss_before <- peak_rss_mb()
run <- timed_default_fit(d, "y", "gen", "env", diag_cpu)
fit <- run$fit
cpu_fit <- run$cpu
start <- cpu_seconds()
printed <- capture.output(print(fit))
cpu_print <- cpu_seconds() - start
start <- cpu_seconds()
s <- summary(fit)
cpu_summary <- cpu_seconds() - start
heap <- gc()
cat(sprintf(paste("CPU: qnv_fit() %.1f s (diagnosing %.1f s), print()",
                  "%.2f s, summary() %.2f s\n"),
            cpu_fit, run$diag_cpu, cpu_print, cpu_summary))
cat(sprintf(paste("peak resident memory: %.0f MB after loading, %.0f MB",
                  "after the call; most R heap used %.0f MB\n"),
            rss_before, peak_rss_mb(), sum(heap[, ncol(heap)])))
cat(sprintf("iterations per chain %d, thin %d, kept draws per chain %d\n",
            fit$iter, fit$thin, min(vapply(fit$draws,
                                           function(x) nrow(x$scalar), 0L))))
print(fit$until_converged$steps, row.names = FALSE)
cat(printed, sep = "\n")
reach <- quenvale:::barely_reached(fit$trial, fit$K)
cat(sprintf("barely reached: %d genotypes, %d environments\n",
            length(reach$genotypes), length(reach$environments)))
dg <- fit$diagnostics
cat("diagnosed quantities by group:\n")
print(table(dg$group))

# the interaction of the observed cells against every cell, same draws
tr <- fit$trial
n <- nrow(fit$draws[[1L]]$scalar)
diagnose_cells <- function(cells) {
  built <- quenvale:::interaction_blocks(fit, cells)
  quenvale:::diagnose_blocks(built$variables, built$block_of, n = n,
                             m = fit$chains)
}
start <- cpu_seconds()
observed <- diagnose_cells(which(tr$cell_n > 0))
cpu_observed <- cpu_seconds() - start
start <- cpu_seconds()
every <- diagnose_cells(seq_len(tr$I * tr$J))
cpu_every <- cpu_seconds() - start
cat(sprintf(paste("diagnosing the interaction: %d observed cells %.2f s,",
                  "all %d cells %.2f s (ratio %.1f)\n"),
            nrow(observed), cpu_observed, nrow(every), cpu_every,
            cpu_every / cpu_observed))
