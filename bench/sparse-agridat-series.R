# The default call on a real sparse series: agridat's
# minnesota.barley.yield, barley yields of the Minnesota variety trials,
# 235 genotypes (by their CI number) over 164 site-years (6 sites,
# 1892-1925), 5% of the cells observed: varieties entered and left the
# trials over the years, many were grown once or twice. K = 2, otherwise
# qnv_fit()'s defaults (until converged, stopped by draws alone). Prints
# the design, the warnings of the call, the CPU (user + system) of
# qnv_fit() and of its diagnoses, the peak resident memory of the process
# (VmHWM), the iterations, thinning, checks and verdict, and the genotypes
# and site-years that the data barely reach.
#
# Run by hand from the repository (needs the agridat package):
#   QUENVALE_LIB=path Rscript bench/sparse-agridat-series.R
lib <- Sys.getenv("QUENVALE_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "bench"
})
source(file.path(here, "cpu-time.R"))
source(file.path(here, "peak-memory.R"))
options(width = 100)

if (!requireNamespace("agridat", quietly = TRUE)) {
  stop("This benchmark needs the agridat package.")
}
env <- new.env()
utils::data("minnesota.barley.yield", package = "agridat", envir = env)
d <- env$minnesota.barley.yield
d <- data.frame(yield = d$yield, gen = sprintf("CI%d", d$gen),
                env = paste(d$site, d$year))
observed <- table(d$gen, d$env) > 0
cat(sprintf(paste("minnesota.barley.yield: %d plots, %d genotypes x %d",
                  "site-years, %d observed cells (%.1f%%)\n"),
            nrow(d), nrow(observed), ncol(observed), sum(observed),
            100 * mean(observed)))
cat("site-years per genotype:\n")
print(table(cut(rowSums(observed), c(0, 1, 2, 3, 5, 10, 50, Inf))))

diag_cpu <- time_diagnoses()
rss_before <- peak_rss_mb()
run <- timed_default_fit(d, "yield", "gen", "env", diag_cpu)
fit <- run$fit
cat(sprintf("CPU: qnv_fit() %.1f s, of which diagnosing %.1f s\n", run$cpu,
            run$diag_cpu))
cat(sprintf("peak resident memory: %.0f MB after loading, %.0f MB after\n",
            rss_before, peak_rss_mb()))
cat(sprintf("iterations per chain %d, thin %d, kept draws per chain %d\n",
            fit$iter, fit$thin, min(vapply(fit$draws,
                                           function(x) nrow(x$scalar), 0L))))
print(fit$until_converged$steps, row.names = FALSE)
print(fit)
reach <- quenvale:::barely_reached(fit$trial, fit$K)
cat(sprintf("barely reached: %d genotypes, %d site-years\n",
            length(reach$genotypes), length(reach$environments)))
v <- quenvale:::fit_verdict(fit)
cat(sprintf("judged by the verdict: %d quantities; diagnosed: %d\n",
            nrow(v$diagnostics), nrow(fit$diagnostics)))
