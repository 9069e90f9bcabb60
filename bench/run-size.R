# Processor seconds per unit of sampler work, the figure behind the run-size
# estimate of R/run-size.R: one chain of each simulated trial, timed by the
# CPU clock, divided by iterations x (plots + cells x (K + 1)). Run by hand:
#   Rscript bench/run-size.R
library(quenvale)
source("bench/cpu-time.R")
source("bench/simulated-trials.R")

sizes <- data.frame(I = c(8, 40, 100, 400), J = c(6, 12, 30, 20),
                    K = c(1, 2, 2, 3), r = c(3, 2, 2, 2))
iter <- 2000
rows <- lapply(seq_len(nrow(sizes)), function(s) {
  z <- sizes[s, ]
  d <- simulate_trial(z$I, z$J, z$K, r = z$r, seed = s)
  before <- cpu_seconds()
  qnv_fit(d, "y", "gen", "env", K = z$K, chains = 1, iter = iter,
          seed = 1, progress = FALSE, diagnostics = FALSE,
          until_converged = FALSE)
  cpu <- cpu_seconds() - before
  work <- iter * (nrow(d) + z$I * z$J * (z$K + 1))
  data.frame(z, plots = nrow(d), cpu = cpu, ns_per_unit = 1e9 * cpu / work)
})
print(do.call(rbind, rows), digits = 3)
