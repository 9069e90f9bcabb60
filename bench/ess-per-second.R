# Effective draws per CPU second of the call a user makes, beside those of
# the sampling alone. For each trial, the default qnv_fit() (run on until
# converged, with its diagnostics) is timed; then the sampler is run again
# for the same iterations and seed, without diagnostics, which gives the
# same draws: the effective sample sizes are those of the default fit, and
# the two calls differ only in CPU time. Both calls run in this process,
# alternately, `QNV_BENCH_REPS` times (default 3), and the median CPU of
# each is used.
#
# The effective draws of a quantity are the smaller of its bulk and tail
# ESS; the table gives them for the quantity that mixes worst and for the
# median quantity.
#
# Run by hand from the repository:
#   Rscript bench/ess-per-second.R
# Environment variables:
#   QUENVALE_LIB=path    library to load quenvale from (a worktree's build)
#   QNV_BENCH_REPS=n     alternations (default 3)
lib <- Sys.getenv("QUENVALE_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "bench"
})
source(file.path(here, "agridat-trials.R"))
source(file.path(here, "cpu-time.R"))

reps <- as.integer(Sys.getenv("QNV_BENCH_REPS", "3"))
cases <- list(
  list(trial = "yan.winterwheat", model = "ammi"),
  list(trial = "yan.winterwheat", model = "gge"),
  list(trial = "gauch.soy", model = "ammi")
)

timed <- function(expr) {
  gc()
  start <- cpu_seconds()
  value <- suppressMessages(force(expr))
  list(value = value, cpu = cpu_seconds() - start)
}

rows <- lapply(cases, function(cs) {
  data <- load_trial(cs$trial)
  cols <- trials[[cs$trial]]
  fit_with <- function(...) {
    qnv_fit(data, cols[1], cols[2], cols[3], K = 2, model = cs$model,
            seed = 2024, progress = FALSE, ...)
  }
  default_cpu <- sampling_cpu <- numeric(reps)
  for (r in seq_len(reps)) {
    whole <- timed(fit_with())
    default_cpu[r] <- whole$cpu
    fit <- whole$value
    alone <- timed(fit_with(iter = fit$iter, warmup = fit$warmup,
                            thin = fit$thin, until_converged = FALSE,
                            diagnostics = FALSE))
    sampling_cpu[r] <- alone$cpu
    stopifnot(identical(alone$value$draws, fit$draws))
  }
  d <- fit$diagnostics
  ess <- pmin(d$ess_bulk, d$ess_tail)
  cpu <- c(stats::median(sampling_cpu), stats::median(default_cpu))
  data.frame(trial = cs$trial, model = cs$model, iter = fit$iter,
             converged = isTRUE(fit$until_converged$converged),
             call = c("sampling alone", "default qnv_fit()"),
             cpu = round(cpu, 2),
             worst_ess = round(min(ess, na.rm = TRUE)),
             worst_ess_per_cpu_s = round(min(ess, na.rm = TRUE) / cpu),
             median_ess_per_cpu_s = round(stats::median(ess, na.rm = TRUE) /
                                            cpu))
})
out <- do.call(rbind, rows)
print(out, row.names = FALSE)
ratio <- out$cpu[out$call == "sampling alone"] /
  out$cpu[out$call == "default qnv_fit()"]
cat("\nEffective draws per CPU second of the default call over the sampling",
    "alone:\n")
print(data.frame(trial = out$trial[out$call == "sampling alone"],
                 model = out$model[out$call == "sampling alone"],
                 ratio = round(ratio, 2),
                 # the default call's effective draws per CPU second within
                 # 3x of the sampling alone's
                 within_3x = ratio >= 1 / 3), row.names = FALSE)
