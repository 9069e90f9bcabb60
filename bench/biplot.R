# Cost of the biplot summaries relative to the sampling of the fit they
# summarise, on a simulated 200 x 20 trial (two terms, two replicates).
# Run by hand: Rscript bench/biplot.R [iter]
library(quenvale)

iter <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(iter)) iter <- 1000L
set.seed(1)
I <- 200
J <- 20
centred <- function(n) qr.Q(qr(cbind(1, matrix(rnorm(n * 2), n, 2))))[, 2:3]
means <- 8 + outer(rnorm(I, 0, 0.6), rnorm(J, 0, 2), "+") +
  20 * centred(I) %*% (c(3, 2) * t(centred(J)))
d <- expand.grid(rep = 1:2, gen = sprintf("G%03d", 1:I),
                 env = sprintf("E%02d", 1:J))
d$y <- means[cbind(as.integer(d$gen), as.integer(d$env))] +
  rnorm(nrow(d), 0, 0.5)

elapsed <- function(expr) system.time(expr)[["elapsed"]]
fit_time <- elapsed(gge <- suppressMessages(qnv_fit(
  d, "y", "gen", "env", K = 2, model = "gge", chains = 2, iter = iter,
  warmup = iter %/% 2, seed = 1)))
cat(sprintf("fit (GGE, %d x %d, 2 chains of %d iterations): %.1f s\n", I, J,
            iter, fit_time))
for (type in c("which-won-where", "mean-stability", "discriminativeness",
               "ranking", "comparison")) {
  gc()
  t <- elapsed(biplot_data(gge, type = type, genotypes = if (
    type == "comparison") c("G001", "G002")))
  cat(sprintf("biplot_data(%s): %.2f s, %.2f x the fit\n", type, t,
              t / fit_time))
}
t <- elapsed(qnv_mega_environments(gge))
cat(sprintf("qnv_mega_environments: %.2f s, %.2f x the fit\n", t,
            t / fit_time))
t <- elapsed(print(qnv_biplot(gge, type = "mean-stability")))
cat(sprintf("qnv_biplot(mean-stability) drawn: %.2f s, %.2f x the fit\n", t,
            t / fit_time))
