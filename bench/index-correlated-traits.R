# What the independence of separately fitted traits means for qnv_index():
# simulated seasons of two traits measured on the same plots, their plot
# errors correlated by rho (genotype effects correlated 0.5 throughout).
# Each trait is fitted on its own (K = 0) and qnv_index() gives every
# genotype the probability of being among the best n on both traits
# (p_selected_all): the traits' draws are independent, so it is the product
# of the two traits' probabilities. A joint model would know the errors'
# correlation. For an additive model of a complete trial with flat priors,
# the joint posterior of a genotype's two means is close to normal, centred
# on its plot means, with the errors' covariance over the J r plots; the
# script draws from that approximation with the residual correlation
# estimated from the data ("joint") and with it set to zero ("product"),
# and reports the mean over genotypes and seasons of each, beside
# qnv_index()'s p_selected_all, for the genotypes that lead on the index
# (P(selected) >= 0.5) and for all.
#
# Run by hand: Rscript bench/index-correlated-traits.R [seasons]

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

# P(among the best n on both traits) per genotype from S draws of the
# normal approximation: means m (I x 2), covariance V of each genotype's
# pair of means.
normal_joint <- function(m, V, n, S = 4000) {
  I <- nrow(m)
  L <- chol(V)
  za <- matrix(rnorm(S * I), S, I)
  zb <- matrix(rnorm(S * I), S, I)
  a <- sweep(za * L[1, 1], 2, m[, 1], "+")
  b <- sweep(za * L[1, 2] + zb * L[2, 2], 2, m[, 2], "+")
  ra <- t(apply(a, 1, top_n, n))
  rb <- t(apply(b, 1, top_n, n))
  colMeans(ra & rb)
}

args <- commandArgs(trailingOnly = TRUE)
seasons <- if (length(args)) as.integer(args[1]) else 20L
I <- 20
J <- 4
r <- 2
n <- 4
rows <- list()
cpu <- proc.time()
for (rho in c(-0.6, 0, 0.8)) {
  acc <- NULL
  for (s in seq_len(seasons)) {
    sim <- simulate_season(I, J, r, rho, seed = 1000 * s + 10 * (rho + 1))
    d <- sim$data
    fits <- suppressMessages(qnv_fit_many(
      d, c("yield", "protein"), "gen", "env", K = 0, chains = 2,
      iter = 1000, until_converged = FALSE, seed = s))
    ix <- suppressWarnings(qnv_index(fits, n_selected = n))
    g <- ix$genotypes[order(ix$genotypes$genotype), ]
    m <- cbind(tapply(d$yield, d$gen, mean), tapply(d$protein, d$gen, mean))
    res <- cbind(resid(lm(yield ~ gen + env, d)),
                 resid(lm(protein ~ gen + env, d)))
    V <- crossprod(res) / (nrow(d) - I - J + 1) / (J * r)
    V0 <- diag(diag(V))
    set.seed(s)
    joint <- normal_joint(m, V, n)
    product <- normal_joint(m, V0, n)
    acc <- rbind(acc, data.frame(lead = g$p_selected >= 0.5,
                                 index = g$p_selected_all, product = product,
                                 joint = joint,
                                 r_err = cov2cor(V)[1, 2]))
  }
  for (who in c("leading", "all")) {
    a <- if (who == "leading") acc[acc$lead, ] else acc
    rows[[length(rows) + 1L]] <- data.frame(
      rho = rho, genotypes = who, n = nrow(a),
      residual_r = mean(acc$r_err),
      qnv_index = mean(a$index), product = mean(a$product),
      joint = mean(a$joint))
  }
}
cpu <- proc.time() - cpu
out <- do.call(rbind, rows)
print(format(out, digits = 3), row.names = FALSE)
cat(sprintf(paste("\n%d seasons per rho, %d genotypes x %d environments x %d",
                  "replicates, %d selected; CPU %.1f s\n"),
            seasons, I, J, r, n, cpu[["user.self"]] + cpu[["sys.self"]]))
