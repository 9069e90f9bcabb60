# CPU seconds of diagnose_fit() of this build against the diagnostics of an
# earlier commit, alternating in one R process: the earlier commit's
# R/convergence.R, R/diagnostics.R and R/identification.R are sourced into an
# environment whose parent is the installed namespace, so that everything
# else is shared. Run by hand from the repository:
#   Rscript bench/diagnostics-versus.R [commit, default main]
# Environment variables:
#   QUENVALE_LIB=path   library to load quenvale from (a worktree's build)
#   QNV_BENCH_ONLY=a,b  cases: soy (gauch.soy AMMI K = 2) and sim400
#                       (simulated I = 400, J = 20, K = 2); 4 x 2000 each
#   QNV_BENCH_REPS=n    alternations (default 3)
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
ref <- commandArgs(TRUE)[1]
if (is.na(ref)) ref <- "main"
ns <- asNamespace("quenvale")
earlier <- new.env(parent = ns)
for (f in c("R/convergence.R", "R/diagnostics.R", "R/identification.R")) {
  text <- system2("git", c("-C", file.path(here, ".."), "show",
                           paste0(ref, ":", f)), stdout = TRUE)
  eval(parse(text = text), envir = earlier)
}

cases <- list(
  soy = function() qnv_fit(load_trial("gauch.soy"), "yield", "gen", "env",
                           K = 2, seed = 2024, until_converged = FALSE,
                           diagnostics = FALSE, progress = FALSE),
  sim400 = function() qnv_fit(simulate_trial(400, 20, 2), "y", "gen", "env",
                              K = 2, seed = 1, until_converged = FALSE,
                              diagnostics = FALSE, progress = FALSE)
)
only <- Sys.getenv("QNV_BENCH_ONLY")
if (nzchar(only)) cases <- cases[intersect(names(cases), strsplit(only, ",")[[1]])]
reps <- as.integer(Sys.getenv("QNV_BENCH_REPS", "3"))

timed <- function(f, fit) {
  gc()
  start <- cpu_seconds()
  f(fit)
  cpu_seconds() - start
}
for (name in names(cases)) {
  fit <- suppressMessages(cases[[name]]())
  a <- earlier$diagnose_fit(fit)
  b <- ns$diagnose_fit(fit)
  num <- c("rhat", "ess_bulk", "ess_tail")
  stopifnot(identical(a$variable, b$variable),
            identical(is.na(as.matrix(a[num])), is.na(as.matrix(b[num]))))
  rel <- max(abs(as.matrix(a[num]) - as.matrix(b[num])) /
               abs(as.matrix(a[num])), na.rm = TRUE)
  t <- matrix(0, reps, 2)
  for (r in seq_len(reps)) {
    t[r, 1] <- timed(earlier$diagnose_fit, fit)
    t[r, 2] <- timed(ns$diagnose_fit, fit)
  }
  cat(sprintf(paste("%-7s %s %6.2f s  this build %6.2f s  ratio %.3f",
                    "(median of %d; largest relative difference %.1e)\n"),
              name, ref, median(t[, 1]), median(t[, 2]),
              median(t[, 2] / t[, 1]), reps, rel))
}
