# Measures shared by the benchmarks of the steps between sweeps: cell-mean
# draws of chosen cells, their smallest effective sample size, and R-hat of
# the main effects, all computed here from the stored draws with the
# posterior package rather than by the fit's own diagnostics.

# Draws x chains x cells array of the cell means mu + tau + delta +
# sum_k lambda_k alpha_ik gamma_jk of cells (g, e).
cell_mean_draws <- function(fit, g, e) {
  tr <- fit$trial
  gge <- fit$model == "gge"
  env_var <- fit$variance == "environment"
  labels <- quenvale:::scalar_names(tr, fit$K, gge, env_var)
  per_chain <- lapply(fit$draws, function(d) {
    s <- d$scalar
    colnames(s) <- labels
    m <- s[, "mu"] + s[, sprintf("delta[%s]", tr$environments[e]), drop = FALSE]
    if (!gge) m <- m + s[, sprintf("tau[%s]", tr$genotypes[g]), drop = FALSE]
    for (k in seq_len(fit$K)) {
      m <- m + s[, sprintf("lambda[%d]", k)] * d$alpha[, g, k] * d$gamma[, e, k]
    }
    m
  })
  n <- nrow(per_chain[[1]])
  aperm(array(unlist(per_chain), c(n, length(g), length(per_chain))),
        c(1L, 3L, 2L))
}

# The observed cells of a fit (their genotype and environment indices) and
# the cells' mean draws.
observed_cell_draws <- function(fit) {
  tr <- fit$trial
  seen <- which(tr$cell_n > 0)
  g <- (seen - 1L) %% tr$I + 1L
  e <- (seen - 1L) %/% tr$I + 1L
  list(g = g, e = e, cells = cell_mean_draws(fit, g, e))
}

# Smallest of the bulk and tail ESS over the cells, and the cell it falls
# on; the 1% quantile and the median of the cells' ESS, which one slow cell
# does not decide.
least_mixed <- function(x) {
  ess <- vapply(seq_len(dim(x)[3]), function(c) {
    min(posterior::ess_bulk(x[, , c]), posterior::ess_tail(x[, , c]))
  }, 0)
  list(ess = min(ess), cell = which.min(ess),
       q01 = unname(stats::quantile(ess, 0.01)), median = stats::median(ess))
}

# Bulk ESS of each singular value.
lambda_ess <- function(fit) {
  vapply(seq_len(fit$K), function(k) {
    posterior::ess_bulk(sapply(seq_len(fit$chains), function(c) {
      quenvale:::lambda_draws(fit, c)[, k]
    }))
  }, 0)
}

# Largest R-hat of the named scalar parameters matching `pattern`.
max_rhat <- function(fit, pattern) {
  labels <- quenvale:::scalar_names(fit$trial, fit$K, fit$model == "gge",
                                    fit$variance == "environment")
  cols <- grep(pattern, labels)
  x <- array(unlist(lapply(fit$draws, function(d) d$scalar[, cols])),
             c(nrow(fit$draws[[1]]$scalar), length(cols), length(fit$draws)))
  max(vapply(seq_along(cols), function(c) posterior::rhat(x[, c, ]), 0))
}
