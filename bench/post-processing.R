# CPU seconds and peak memory of sampling and of every post-processing step
# of a fit, in one R process, with each step's ratio to the sampling of the
# same fit. Run by hand:
#   Rscript bench/post-processing.R
# Environment variables:
#   QUENVALE_LIB=path    library to load quenvale from (a worktree's build)
#   QNV_BENCH_LARGE=1    add the simulated I = 2000, J = 50, K = 3 trial
#                        (4 x 2000; tens of CPU-minutes, a few GB)
#   QNV_BENCH_LONG=1     add gauch.soy GGE K = 2, 4 x 100,000 iterations
#                        with diagnostics, WAIC and loo (stored draws
#                        bounded by max_draws)
#   QNV_BENCH_ONLY=a,b   only these cases (soy, soy_long, sim400, sim2000,
#                        gge_100k)
#   QNV_BENCH_STEPS=a,b  only these post-processing steps (diagnostics,
#                        print, summary, waic, loo, qnv_selection,
#                        qnv_stability, qnv_pairwise, biplot_data,
#                        predict_all, posterior_epred, plot)
# Peak RSS is the process's high-water mark (VmHWM) during the step, reset
# before each step through /proc/self/clear_refs (Linux); it includes what
# the process already holds (the fit itself).
lib <- Sys.getenv("QUENVALE_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "bench"
})
source(file.path(here, "agridat-trials.R"))
source(file.path(here, "simulated-trials.R"))
source(file.path(here, "cpu-time.R"))

`%||%` <- function(a, b) if (is.null(a)) b else a


peak_rss_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", s, value = TRUE))) / 1024
}

reset_peak <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  invisible(ok)
}

# Runs `expr`, returning its value and a one-row data frame of CPU seconds
# and peak RSS; an error is recorded, not raised.
measure <- function(case, step, expr) {
  gc()
  reset_peak()
  start <- cpu_seconds()
  value <- tryCatch(force(expr), error = function(e) e)
  cpu <- cpu_seconds() - start
  err <- if (inherits(value, "error")) conditionMessage(value) else NA
  row <- data.frame(case = case, step = step, cpu = cpu,
                    peak_mb = peak_rss_mb(), error = err,
                    stringsAsFactors = FALSE)
  message(sprintf("%-10s %-18s %8.2f s %8.0f MB%s", case, step, cpu,
                  row$peak_mb, if (is.na(err)) "" else paste("  ERROR:", err)))
  list(value = if (inherits(value, "error")) NULL else value, row = row)
}

soy <- load_trial("gauch.soy")
cases <- list(
  soy = list(data = soy, cols = c("yield", "gen", "env"),
             args = list(K = 2, seed = 2024, until_converged = FALSE)),
  soy_long = list(data = soy, cols = c("yield", "gen", "env"),
                  args = list(K = 2, iter = 20000, seed = 2024,
                              until_converged = FALSE)),
  sim400 = list(data = function() simulate_trial(400, 20, 2),
                cols = c("y", "gen", "env"),
                args = list(K = 2, seed = 1, until_converged = FALSE))
)
if (Sys.getenv("QNV_BENCH_LARGE") == "1") {
  cases$sim2000 <- list(data = function() simulate_trial(2000, 50, 3),
                        cols = c("y", "gen", "env"),
                        args = list(K = 3, seed = 1, until_converged = FALSE))
}
if (Sys.getenv("QNV_BENCH_LONG") == "1") {
  cases$gge_100k <- list(data = soy, cols = c("yield", "gen", "env"),
                         args = list(K = 2, model = "gge", iter = 100000,
                                     warmup = 50000, seed = 2024,
                                     until_converged = FALSE),
                         steps = c("diagnostics", "waic", "loo"))
}
only <- Sys.getenv("QNV_BENCH_ONLY")
if (nzchar(only)) cases <- cases[intersect(names(cases), strsplit(only, ",")[[1]])]

diagnose_fit <- getFromNamespace("diagnose_fit", "quenvale")
steps <- list(
  diagnostics = function(fit) diagnose_fit(fit),
  print = function(fit) utils::capture.output(print(fit)),
  summary = function(fit) utils::capture.output(print(summary(fit))),
  waic = function(fit) waic(fit),
  loo = function(fit) suppressWarnings(loo(fit)),
  qnv_selection = function(fit) qnv_selection(fit),
  qnv_stability = function(fit) qnv_stability(fit),
  qnv_pairwise = function(fit) qnv_pairwise(fit),
  biplot_data = function(fit) biplot_data(fit),
  predict_all = function(fit) predict(fit),
  posterior_epred = function(fit) posterior_epred(fit),
  # the default figure, drawn as a user sees it
  plot = function(fit) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 8, height = 7, units = "in", res = 100)
    on.exit({
      grDevices::dev.off()
      unlink(file)
    })
    print(suppressWarnings(plot(fit)))
  }
)
only_steps <- Sys.getenv("QNV_BENCH_STEPS")
if (nzchar(only_steps)) steps <- steps[intersect(names(steps), strsplit(only_steps, ",")[[1]])]

rows <- list()
efficiency <- list()
for (name in names(cases)) {
  cs <- cases[[name]]
  data <- if (is.function(cs$data)) cs$data() else cs$data
  call_args <- c(list(data = data, response = cs$cols[1], genotype = cs$cols[2],
                      environment = cs$cols[3], progress = FALSE), cs$args)
  # sampling alone, then the diagnostics the default call adds
  s <- measure(name, "sampling", suppressMessages(
    do.call(qnv_fit, c(call_args, diagnostics = FALSE))))
  fit <- s$value
  rows[[length(rows) + 1L]] <- s$row
  if (name == "soy") {
    whole <- measure(name, "qnv_fit_default", suppressMessages(
      do.call(qnv_fit, call_args)))
    rows[[length(rows) + 1L]] <- whole$row
    # effective draws per CPU second, of the quantity that mixes worst and
    # of the typical one (smaller of bulk and tail ESS)
    d <- whole$value$diagnostics
    ess <- pmin(d$ess_bulk, d$ess_tail)
    cpu <- c(s$row$cpu, whole$row$cpu)
    efficiency[[name]] <- data.frame(
      case = name, call = c("sampling alone", "default qnv_fit()"),
      cpu = round(cpu, 2),
      min_ess_per_cpu_s = round(min(ess, na.rm = TRUE) / cpu),
      median_ess_per_cpu_s = round(stats::median(ess, na.rm = TRUE) / cpu))
  }
  for (st in intersect(cs$steps %||% names(steps), names(steps))) {
    # every verb reads the verdict; a default fit carries its diagnostics,
    # so a verb measured alone gets them too rather than diagnosing anew
    if (st != "diagnostics" && is.null(fit$diagnostics)) {
      fit$diagnostics <- diagnose_fit(fit)
    }
    r <- measure(name, st, steps[[st]](fit))
    rows[[length(rows) + 1L]] <- r$row
    # print() and summary() read the diagnostics the default fit stores
    if (st == "diagnostics") fit$diagnostics <- r$value
  }
  rm(fit, s)
}
out <- do.call(rbind, rows)
is_sampling <- out$step == "sampling"
sampling <- out$cpu[is_sampling][match(out$case, out$case[is_sampling])]
out$ratio <- round(out$cpu / sampling, 2)
out$cpu <- round(out$cpu, 2)
out$peak_mb <- round(out$peak_mb)
print(out[c("case", "step", "cpu", "ratio", "peak_mb", "error")], row.names = FALSE)
if (length(efficiency)) {
  cat("\nEffective draws per CPU second\n")
  print(do.call(rbind, efficiency), row.names = FALSE)
}
