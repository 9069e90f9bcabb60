# What the independence of separately fitted traits means for qnv_index():
# simulated seasons of two traits measured on the same plots, their plot
# errors correlated by rho (genotype effects correlated 0.5 throughout).
# Each trait is fitted on its own and qnv_index() gives every genotype the
# probability of being among the best n on both traits (p_selected_all).
# Over many seasons, a calibrated probability has its sum over genotypes
# equal, on average, to the number of genotypes truly among the best n on
# both traits. The table gives both, by rho, with the index's own
# P(selected) against the genotypes truly among the best n on the index of
# true values (the index's mean is not affected by the independence).
#
# Run by hand: Rscript bench/index-correlated-traits.R [seasons]
# (about a minute of CPU for 40 seasons per rho).

library(quenvale)

simulate_season <- function(I, J, r, rho, seed) {
  set.seed(seed)
  ga <- rnorm(I)
  gb <- 0.5 * ga + sqrt(1 - 0.5^2) * rnorm(I)
  env <- rnorm(J, 0, 2)
  d <- expand.grid(rep = seq_len(r), gen = sprintf("g%02d", seq_len(I)),
                   env = sprintf("e%d", seq_len(J)), stringsAsFactors = FALSE)
  gi <- match(d$gen, sprintf("g%02d", seq_len(I)))
  ej <- match(d$env, sprintf("e%d", seq_len(J)))
  ea <- rnorm(nrow(d))
  eb <- rho * ea + sqrt(1 - rho^2) * rnorm(nrow(d))
  d$yield <- 10 + ga[gi] + env[ej] + 1.2 * ea
  d$protein <- 5 + gb[gi] - env[ej] + 1.2 * eb
  list(data = d, ga = ga, gb = gb)
}

top_n <- function(x, n) rank(-x, ties.method = "first") <= n

args <- commandArgs(trailingOnly = TRUE)
seasons <- if (length(args)) as.integer(args[1]) else 40L
I <- 20
n <- 4
rows <- list()
cpu <- proc.time()
for (rho in c(-0.6, 0, 0.8)) {
  sums <- matrix(NA_real_, seasons, 4,
                 dimnames = list(NULL, c("p_all", "true_all", "p_index",
                                         "true_index_hits")))
  for (s in seq_len(seasons)) {
    sim <- simulate_season(I, 4, 2, rho, seed = 1000 * s + 10 * (rho + 1))
    fits <- suppressMessages(qnv_fit_many(
      sim$data, c("yield", "protein"), "gen", "env", K = 0, chains = 2,
      iter = 1000, until_converged = FALSE, seed = s))
    ix <- suppressWarnings(qnv_index(fits, n_selected = n))
    g <- ix$genotypes[order(ix$genotypes$genotype), ]
    truth_all <- top_n(sim$ga, n) & top_n(sim$gb, n)
    true_index <- (sim$ga - mean(sim$ga)) / sd(sim$ga) +
      (sim$gb - mean(sim$gb)) / sd(sim$gb)
    sums[s, ] <- c(sum(g$p_selected_all), sum(truth_all),
                   sum(g$p_selected[top_n(true_index, n)]),
                   n)
  }
  rows[[length(rows) + 1L]] <- data.frame(
    rho = rho,
    mean_sum_p_all = mean(sums[, "p_all"]),
    mean_true_all = mean(sums[, "true_all"]),
    se_true_all = sd(sums[, "true_all"]) / sqrt(seasons),
    mean_p_selected_of_true_top = mean(sums[, "p_index"]) / n
  )
}
cpu <- proc.time() - cpu
out <- do.call(rbind, rows)
print(format(out, digits = 3), row.names = FALSE)
cat(sprintf("\n%d seasons per rho, %d genotypes, %d selected; CPU %.1f s\n",
            seasons, I, n, cpu[["user.self"]] + cpu[["sys.self"]]))
