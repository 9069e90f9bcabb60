# What a new user gets from the default settings on the agridat trials of
# bench/agridat-trials.R and four more (152 genotypes; a third of the cells
# empty; unreplicated; replicated): AMMI and GGE with K = 2, otherwise
# qnv_fit()'s defaults (until converged, stopped by draws alone). One row
# per fit: the variance model chosen, iterations per chain and thinning,
# CPU seconds of the call, of its diagnosis (every full diagnosis and
# screen of the run) and of its sampling (every run of the chains), the
# diagnosis over the sampling, the verdict (converged; converged on what the data
# identify, with the terms that are not separated; or what stopped the run),
# the worst quantity the verdict judges, and a digest of the draws and the
# verdict, to compare runs on machines or at loads that differ.
#
# Run from the repository root, after installing the package:
#   Rscript bench/default-fit-trials.R [trial ...]
# The package is loaded from the private library named by QUENVALE_LIB when
# it is set; the table is also written to the file named by
# QNV_BENCH_OUT, when set, as CSV. Needs the agridat package.

args <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("QUENVALE_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))

source(file.path("bench", "agridat-trials.R"))
source(file.path("bench", "cpu-time.R"))

# CPU spent in the diagnoses (the full diagnoses and the screens) and in
# the sampling (the runs of the chains, first and continued, with the steps
# between sweeps and the pointwise sums), timed by wrapping them in the
# package's namespace
diag_cpu <- new.env()
diag_cpu$seconds <- 0
sampling_cpu <- new.env()
sampling_cpu$seconds <- 0
ns <- asNamespace("quenvale")
wrap_timed <- function(f, acc) {
  timed <- local({
    inner <- get(f, ns)
    function(...) {
      t0 <- cpu_seconds()
      on.exit(acc$seconds <- acc$seconds + cpu_seconds() - t0)
      inner(...)
    }
  })
  unlockBinding(f, ns)
  assign(f, timed, ns)
  lockBinding(f, ns)
}
for (f in c("diagnose_fit", "screen_fit")) wrap_timed(f, diag_cpu)
for (f in c("run_chains", "continue_chains")) wrap_timed(f, sampling_cpu)
trials <- c(trials, list(
  lin.unbalanced = c("yield", "gen", "loc"),
  perry.springwheat = c("yield", "gen", "env"),
  kang.peanut = c("yield", "gen", "env"),
  steptoe.morex.pheno = c("yield", "gen", "env")
))
if (length(args)) trials <- trials[args]

# a digest of an object, by the md5 sum of its serialisation
digest_of <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  saveRDS(x, f, compress = FALSE)
  unname(tools::md5sum(f))
}

rows <- list()
for (name in names(trials)) {
  cols <- trials[[name]]
  data <- load_trial(name)
  for (model in c("ammi", "gge")) {
    diag_cpu$seconds <- 0
    sampling_cpu$seconds <- 0
    started <- cpu_seconds()
    fit <- suppressWarnings(suppressMessages(
      qnv_fit(data, cols[1L], cols[2L], cols[3L], K = 2, model = model,
              seed = 1, progress = FALSE)))
    cpu <- cpu_seconds() - started
    diagnosis <- diag_cpu$seconds
    sampling <- sampling_cpu$seconds
    v <- quenvale:::fit_verdict(fit)
    uc <- fit$until_converged
    verdict <- if (v$ok) {
      if (length(v$unidentified)) {
        paste0("converged on identified (terms ",
               paste(vapply(v$unidentified, paste, "", collapse = "+"),
                     collapse = ", "), " not separated)")
      } else {
        "converged"
      }
    } else {
      paste0("stopped by ", if (is.null(uc$stopped_by)) "?" else uc$stopped_by,
             if (length(v$unidentified)) " (terms not separated)")
    }
    worst <- if (v$ok) {
      d <- v$diagnostics
      ess <- pmin(d$ess_bulk, d$ess_tail)
      w <- which.min(ess)
      sprintf("%s (ESS %.0f)", d$variable[w], ess[w])
    } else if (isTRUE(v$few)) {
      "too few draws"
    } else {
      sprintf("%s (R-hat %.3f, ESS %.0f)", v$worst$variable, v$worst$rhat,
              min(v$worst$ess_bulk, v$worst$ess_tail))
    }
    rows[[length(rows) + 1L]] <- data.frame(
      trial = name, size = sprintf("%d x %d", fit$trial$I, fit$trial$J),
      model = toupper(model), variance = fit$variance, iter = fit$iter,
      thin = fit$thin, cpu = round(cpu, 2), diag_cpu = round(diagnosis, 2),
      sampling_cpu = round(sampling, 2),
      diag_over_sampling = round(diagnosis / sampling, 2),
      verdict = verdict, worst = worst,
      digest = substr(digest_of(list(fit$draws, fit$diagnostics)), 1, 12),
      stringsAsFactors = FALSE)
    print(rows[[length(rows)]], row.names = FALSE)
    rm(fit)
    gc(verbose = FALSE)
  }
}
cat("\n")
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE, right = FALSE)
cat(sprintf(paste("\n%d of %d converged; CPU per fit: median %.1f s, largest",
                  "%.1f s; diagnosis over the rest of the call (cpu -",
                  "diag_cpu): median %.2f, largest %.2f; diagnosis over the",
                  "sampling (sampling_cpu): median %.2f, largest %.2f\n"),
            sum(grepl("^converged", tab$verdict)), nrow(tab),
            stats::median(tab$cpu), max(tab$cpu),
            stats::median(tab$diag_cpu / (tab$cpu - tab$diag_cpu)),
            max(tab$diag_cpu / (tab$cpu - tab$diag_cpu)),
            stats::median(tab$diag_over_sampling),
            max(tab$diag_over_sampling)))
out <- Sys.getenv("QNV_BENCH_OUT")
if (nzchar(out)) utils::write.csv(tab, out, row.names = FALSE)
