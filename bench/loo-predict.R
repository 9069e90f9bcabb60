# CPU seconds of loo() and predict() of all cells against those of an
# earlier revision, in one R process on the same fits, with their ratios to
# the sampling of the fit. The earlier revision's R/loo.R, R/loglik.R and
# R/predict.R are read from git and evaluated over the installed package's
# namespace, so both versions share everything else. Each version runs
# `QNV_BENCH_REPS` times, alternating; the table keeps the fastest run of
# each (the least disturbed by other processes on the machine). Run by hand:
#   QUENVALE_LIB=/work/lib/loo Rscript bench/loo-predict.R
# Environment variables:
#   QUENVALE_LIB=path     library to load quenvale from (a worktree's build)
#   QNV_BENCH_BASE=ref    the earlier revision (default main)
#   QNV_BENCH_ONLY=a,b    only these cases (soy, sim400)
#   QNV_BENCH_REPS=n      runs of each version (default 3)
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

base <- Sys.getenv("QNV_BENCH_BASE", "main")
reps <- as.integer(Sys.getenv("QNV_BENCH_REPS", "3"))
ns <- asNamespace("quenvale")
old <- new.env(parent = ns)
for (f in c("R/loglik.R", "R/loo.R", "R/predict.R")) {
  code <- system2("git", c("-C", dirname(here), "show", paste0(base, ":", f)),
                  stdout = TRUE)
  eval(parse(text = code), envir = old)
}

timed <- function(expr) {
  gc()
  start <- cpu_seconds()
  value <- force(expr)
  list(cpu = cpu_seconds() - start, value = value)
}

cases <- list(
  soy = list(data = function() load_trial("gauch.soy"),
             cols = c("yield", "gen", "env"),
             args = list(K = 2, seed = 2024)),
  sim400 = list(data = function() simulate_trial(400, 20, 2),
                cols = c("y", "gen", "env"),
                args = list(K = 2, seed = 1))
)
only <- Sys.getenv("QNV_BENCH_ONLY")
if (nzchar(only)) {
  cases <- cases[intersect(names(cases), strsplit(only, ",")[[1]])]
}

rows <- list()
for (name in names(cases)) {
  cs <- cases[[name]]
  args <- c(list(data = cs$data(), response = cs$cols[1],
                 genotype = cs$cols[2], environment = cs$cols[3],
                 progress = FALSE, until_converged = FALSE,
                 diagnostics = FALSE), cs$args)
  sampling <- timed(suppressMessages(do.call(qnv_fit, args)))
  fit <- sampling$value
  # predict() reads the diagnostics a default fit stores
  fit$diagnostics <- getFromNamespace("diagnose_fit", "quenvale")(fit)
  steps <- list(
    loo = list(old = function() suppressWarnings(old$loo.qnv_fit(fit)),
               new = function() suppressWarnings(loo(fit))),
    predict_all = list(
      old = function() suppressWarnings(old$predict.qnv_fit(fit)),
      new = function() suppressWarnings(predict(fit)))
  )
  for (st in names(steps)) {
    times <- list(old = numeric(), new = numeric())
    values <- list()
    for (r in seq_len(reps)) {
      for (v in c("old", "new")) {
        res <- timed(steps[[st]][[v]]())
        times[[v]] <- c(times[[v]], res$cpu)
        values[[v]] <- res$value
      }
    }
    same <- if (st == "loo") {
      isTRUE(all.equal(values$old$pointwise, values$new$pointwise,
                       tolerance = 1e-9))
    } else {
      isTRUE(all.equal(values$old, values$new, tolerance = 1e-9))
    }
    row <- data.frame(case = name, step = st, sampling = sampling$cpu,
                      old = min(times$old), new = min(times$new),
                      equal = same)
    message(sprintf("%-7s %-12s old %6.2f s  new %6.2f s  (sampling %5.2f s)",
                    name, st, row$old, row$new, row$sampling))
    rows[[length(rows) + 1L]] <- row
  }
  rm(fit, sampling)
}
out <- do.call(rbind, rows)
out$old_ratio <- round(out$old / out$sampling, 2)
out$new_ratio <- round(out$new / out$sampling, 2)
out$speed_up <- round(out$old / out$new, 2)
out[c("sampling", "old", "new")] <- lapply(out[c("sampling", "old", "new")],
                                           round, 2)
print(out, row.names = FALSE)
