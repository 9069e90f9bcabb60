# What a new user gets from the default settings on the agridat trials of
# bench/agridat-trials.R and four more (152 genotypes; a third of the cells
# empty; unreplicated; replicated): AMMI and GGE with K = 2, otherwise
# qnv_fit()'s defaults (until converged, within 60 seconds). One row per
# fit: iterations per chain, seconds, the verdict (converged; converged on
# what the data identify, with the terms that are not separated; or what
# stopped the run) and the worst quantity the verdict judges.
#
# Run from the repository root, after installing the package:
#   Rscript bench/default-fit-trials.R [trial ...]
# The package is loaded from the private library named by QUENVALE_LIB when
# it is set. Needs the agridat package.

args <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("QUENVALE_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quenvale))

source(file.path("bench", "agridat-trials.R"))
trials <- c(trials, list(
  lin.unbalanced = c("yield", "gen", "loc"),
  perry.springwheat = c("yield", "gen", "env"),
  kang.peanut = c("yield", "gen", "env"),
  steptoe.morex.pheno = c("yield", "gen", "env")
))
if (length(args)) trials <- trials[args]

rows <- list()
for (name in names(trials)) {
  cols <- trials[[name]]
  data <- load_trial(name)
  for (model in c("ammi", "gge")) {
    started <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(suppressMessages(
      qnv_fit(data, cols[1L], cols[2L], cols[3L], K = 2, model = model,
              seed = 1, progress = FALSE)))
    seconds <- proc.time()[["elapsed"]] - started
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
      model = toupper(model), iter = fit$iter, seconds = round(seconds),
      verdict = verdict, worst = worst, stringsAsFactors = FALSE)
    print(rows[[length(rows)]], row.names = FALSE)
    rm(fit)
    gc(verbose = FALSE)
  }
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
