# Posterior draws of the quantities a breeder reads (cell means, genotype
# means, interactions, residual variances), all chains stacked, and the
# checks of the arguments shared by the functions that summarise them.

# Draws x genotypes x environments array of the expected cell means.
cell_mean_draws <- function(fit) {
  epred <- posterior_epred.qnv_fit(fit)
  tr <- fit$trial
  array(epred, c(nrow(epred), tr$I, tr$J),
        dimnames = list(NULL, tr$genotypes, tr$environments))
}

# Draws x genotypes matrix of each genotype's mean over the environments of
# the trial.
genotype_mean_draws <- function(cells) {
  apply(cells, c(1L, 2L), mean)
}

# Draws x genotypes x environments array of the genotype-by-environment
# interaction: each draw's table of cell means, double-centred. For AMMI this
# is the multiplicative part of the model; for GGE it removes the genotype
# main effect that the terms carry.
interaction_table_draws <- function(cells) {
  d <- dim(cells)
  g_mean <- apply(cells, c(1L, 2L), mean)
  e_mean <- apply(cells, c(1L, 3L), mean)
  grand <- apply(cells, 1L, mean)
  out <- cells - array(g_mean, d) -
    aperm(array(e_mean, d[c(1L, 3L, 2L)]), c(1L, 3L, 2L)) + grand
  dimnames(out) <- dimnames(cells)
  out
}

# Draws x genotypes matrix of the interaction variance of each genotype
# across environments, sum_j ge_ij^2 / (J - 1): small is stable.
interaction_variance_draws <- function(cells) {
  ge <- interaction_table_draws(cells)
  apply(ge^2, c(1L, 2L), sum) / (dim(cells)[3L] - 1L)
}

# Draws x environments matrix of the residual variance of a plot: the common
# variance repeated, or one per environment.
sigma2_draws <- function(fit) {
  J <- fit$trial$J
  n_var <- if (fit$variance == "environment") J else 1L
  s2 <- do.call(rbind, lapply(fit$draws, function(d) {
    d$scalar[, 1L + seq_len(n_var), drop = FALSE]
  }))
  if (n_var == 1L) s2 <- matrix(s2, nrow(s2), J)
  colnames(s2) <- fit$trial$environments
  s2
}

# Stacked draws x K matrix of the singular values and draws x I x K array of
# the genotype scores, all chains.
stacked_lambda <- function(fit) {
  do.call(rbind, lapply(seq_len(fit$chains), lambda_draws, fit = fit))
}

stacked_alpha <- function(fit) {
  stack_arrays(lapply(fit$draws, `[[`, "alpha"))
}

# Binds arrays along their first (draws) extent.
stack_arrays <- function(arrays) {
  d <- dim(arrays[[1L]])
  n <- vapply(arrays, function(a) dim(a)[1L], 0L)
  out <- array(0, c(sum(n), d[-1L]))
  at <- 0L
  for (a in arrays) {
    rows <- at + seq_len(dim(a)[1L])
    out[rows, , ] <- a
    at <- at + dim(a)[1L]
  }
  out
}

# Posterior mean, sd and central interval of each column of a draws matrix.
column_summary <- function(x, level, prefix = NULL) {
  q <- interval_probs(level)
  out <- data.frame(
    mean = colMeans(x),
    sd = apply(x, 2L, stats::sd),
    lower = apply(x, 2L, stats::quantile, probs = q[1L], names = FALSE),
    upper = apply(x, 2L, stats::quantile, probs = q[2L], names = FALSE)
  )
  if (!is.null(prefix)) names(out) <- paste(prefix, names(out), sep = "_")
  rownames(out) <- NULL
  out
}

interval_probs <- function(level) {
  c((1 - level) / 2, (1 + level) / 2)
}

check_level <- function(level, arg = "level") {
  if (!is_number(level) || level <= 0 || level >= 1) {
    stop_arg("`", arg, "` must be a single probability strictly between 0 ",
             "and 1, not ", format_value(level), ".")
  }
  level
}

check_fit <- function(fit) {
  if (!inherits(fit, "qnv_fit")) {
    stop_arg("`fit` must be a fit made by qnv_fit(), not ",
             describe_object(fit), ".")
  }
  fit
}

# The number of genotypes selected at a selection intensity: the best
# floor(intensity * I) genotypes, at least one.
check_intensity <- function(intensity, I) {
  if (!is_number(intensity) || intensity <= 0 || intensity > 1) {
    stop_arg("`intensity` must be the fraction of genotypes selected, a ",
             "single number in (0, 1], not ", format_value(intensity), ".")
  }
  max(1L, as.integer(floor(intensity * I + 1e-8)))
}

# Draws x genotypes matrix of the better-is-larger score: the values
# themselves, or their negatives when lower is better.
oriented <- function(x, direction) {
  if (direction == "higher") x else -x
}

# Draws x genotypes indicator of being among the n largest values of a row.
among_top <- function(x, n) {
  if (n >= ncol(x)) return(matrix(TRUE, nrow(x), ncol(x)))
  threshold <- apply(x, 1L, function(row) sort(row, decreasing = TRUE)[n])
  x >= threshold
}

# Probability that each column holds the largest value of its row.
prob_largest <- function(x) {
  tabulate(max.col(x, ties.method = "first"), ncol(x)) / nrow(x)
}

# The genotype and environment labels of the trial, as factors with the
# trial's order, for tables.
label_factor <- function(x, levels) factor(x, levels = levels)
