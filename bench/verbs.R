# CPU of the verbs that summarise a fit (selection, pairwise, stability,
# predictions, fitted values and the AMMI biplots), as ratios to the CPU of
# sampling the same fit, measured in one process:
#   * gauch.soy as in the README (AMMI, K = 2, 4 chains x 6000 iterations,
#     1000 of warm-up: 20,000 draws), and its default fit (4 x 2000);
#   * a simulated trial of 400 genotypes x 20 environments (K = 2, 4 x 2000).
# With QUENVALE_BENCH_LARGE=1 also a simulated trial of 2000 genotypes x 50
# environments (K = 3, 4 x 2000), each verb in a fresh R process (callr)
# that reports its CPU and its peak resident memory (VmHWM).
# Run with: Rscript bench/verbs.R
library(quenvale)

source(file.path("bench", "agridat-trials.R"))

cpu <- function(expr) {
  t <- system.time(expr, gcFirst = TRUE)
  t[["user.self"]] + t[["sys.self"]]
}

verbs <- list(
  "qnv_selection()" = function(fit) qnv_selection(fit),
  "qnv_selection(asv)" = function(fit) qnv_selection(fit, stability = "asv"),
  "qnv_stability()" = function(fit) qnv_stability(fit),
  "qnv_pairwise()" = function(fit) qnv_pairwise(fit),
  "predict() all cells" = function(fit) predict(fit),
  "fitted()" = function(fit) fitted(fit),
  "posterior_epred()" = function(fit) posterior_epred(fit),
  "qnv_biplot(level = 0.9)" = function(fit) qnv_biplot(fit, level = 0.9),
  "qnv_biplot(ammi1, regions)" = function(fit) {
    qnv_biplot(fit, type = "ammi1", regions = "genotype")
  }
)

# A long data frame of an AMMI trial: I genotypes, J environments, two
# replicates, K terms.
simulate_ammi <- function(I, J, K, seed = 1) {
  set.seed(seed)
  centred <- function(n) qr.Q(qr(cbind(1, matrix(rnorm(n * K), n, K))))[
    , 1 + seq_len(K), drop = FALSE]
  lambda <- sqrt(I * J) * 0.5^(seq_len(K) - 1) * 0.3
  means <- 10 + outer(rnorm(I, 0, 0.7), rnorm(J, 0, 1.5), "+") +
    centred(I) %*% (lambda * t(centred(J)))
  d <- expand.grid(rep = 1:2, gen = sprintf("G%04d", seq_len(I)),
                   env = sprintf("E%02d", seq_len(J)))
  d$yield <- means[cbind(as.integer(d$gen), as.integer(d$env))] +
    rnorm(nrow(d), 0, 0.5)
  d
}

bench_trial <- function(label, data, response, genotype, environment, ...) {
  # sampling alone, exactly the iterations asked for: the default fit runs
  # on until converged and would make the ratios depend on how long it ran
  sampling <- cpu(fit <- qnv_fit(data, response, genotype, environment,
                                 diagnostics = FALSE, seed = 1,
                                 until_converged = FALSE, ...))
  # every verb reads the fit's verdict: diagnose once, outside the timings,
  # as the default fit does, rather than in every verb
  fit$diagnostics <- getFromNamespace("diagnose_fit", "quenvale")(fit)
  rows <- lapply(names(verbs), function(v) {
    s <- cpu(verbs[[v]](fit))
    data.frame(trial = label, step = v, cpu = s, ratio = s / sampling)
  })
  rbind(data.frame(trial = label, step = "sampling", cpu = sampling,
                   ratio = 1),
        do.call(rbind, rows))
}

soy <- load_trial("gauch.soy")
sim <- simulate_ammi(400, 20, 2)
results <- rbind(
  bench_trial("gauch.soy README (4 x 6000)", soy, "yield", "gen", "env",
              K = 2, iter = 6000, warmup = 1000),
  bench_trial("gauch.soy default (4 x 2000)", soy, "yield", "gen", "env",
              K = 2),
  bench_trial("simulated 400 x 20 (4 x 2000)", sim, "yield", "gen", "env",
              K = 2)
)
results$cpu <- round(results$cpu, 2)
results$ratio <- round(results$ratio, 2)
print(results, row.names = FALSE)

if (identical(Sys.getenv("QUENVALE_BENCH_LARGE"), "1")) {
  # Each step in a fresh process, so that its peak resident memory is its
  # own: the process loads the saved fit, runs the step and reports its CPU
  # and VmHWM.
  fit_file <- tempfile(fileext = ".rds")
  lib <- .libPaths()
  peak <- function(step, fit_file) {
    callr::r(function(step, fit_file, lib, simulate_ammi) {
      .libPaths(lib)
      library(quenvale)
      fit <- if (step != "sampling") readRDS(fit_file)
      t <- system.time(switch(
        step,
        "sampling" = {
          I <- 2000
          J <- 50
          K <- 3
          d <- simulate_ammi(I, J, K)
          f <- qnv_fit(d, "yield", "gen", "env", K = K, diagnostics = FALSE,
                       seed = 1)
        },
        "(load the fit)" = NULL,
        "qnv_selection()" = qnv_selection(fit),
        "qnv_stability()" = qnv_stability(fit),
        "qnv_pairwise()" = qnv_pairwise(fit),
        "predict() all cells" = predict(fit),
        "fitted()" = fitted(fit)
      ))
      if (step == "sampling") saveRDS(f, fit_file)
      status <- readLines("/proc/self/status")
      hwm <- as.numeric(gsub("[^0-9]", "",
                             grep("^VmHWM", status, value = TRUE))) / 1024^2
      c(cpu = t[["user.self"]] + t[["sys.self"]], peak_gb = hwm)
    }, args = list(step = step, fit_file = fit_file, lib = lib,
                   simulate_ammi = simulate_ammi))
  }
  steps <- c("sampling", "(load the fit)", "qnv_selection()",
             "qnv_stability()", "qnv_pairwise()", "predict() all cells",
             "fitted()")
  # each row is printed as it comes: the whole run takes minutes
  sampling <- NA
  for (s in steps) {
    r <- peak(s, fit_file)
    if (s == "sampling") sampling <- r[["cpu"]]
    print(data.frame(trial = "simulated 2000 x 50, K = 3 (4 x 2000)",
                     step = s, cpu = round(r[["cpu"]], 1),
                     ratio = round(r[["cpu"]] / sampling, 2),
                     peak_gb = round(r[["peak_gb"]], 2)),
          row.names = FALSE)
  }
  unlink(fit_file)
}
