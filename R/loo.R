#' Leave-one-out cross-validation of a quenvale fit
#'
#' Pareto-smoothed importance-sampling leave-one-out cross-validation
#' (PSIS-LOO) of the plots of the trial, with the estimates of
#' [loo::loo()]. The pointwise log-likelihood \eqn{\log p(y_o | \theta_s)}
#' of every plot \eqn{o} and kept draw \eqn{s} is recomputed from the
#' stored draws, a block of plots at a time, so that no draws x plots
#' matrix larger than `max_cells` numbers is held in memory. The relative
#' efficiencies that correct the Monte Carlo errors for autocorrelation come
#' from the chains of each block ([loo::relative_eff()]). The generalised Pareto
#' distributions that smooth the largest importance ratios are fitted to all
#' the plots of a block at once.
#'
#' The result has the format of [loo::loo()], with the Pareto-k diagnostic
#' of every plot ([loo::pareto_k_table()]); [loo::loo_compare()] ranks fits
#' of the same data, for example with different `K`. Plots with Pareto k
#' above 0.7 are influential enough that their importance-sampling estimate
#' is unreliable; [kfold()][kfold.qnv_fit] refits without them instead.
#'
#' @param x A `qnv_fit`.
#' @param max_cells Largest number of log-likelihood values held at once.
#'   By default 2^17 (1 MB), or 16 plots' worth of draws when that is more:
#'   working matrices that small are reused by the memory allocator rather
#'   than mapped afresh for every temporary, which on large blocks costs
#'   more than the arithmetic, while a block of at least 16 plots spreads
#'   the fixed cost of each block.
#' @param ... Not used.
#' @return An object of class `c("psis_loo", "importance_sampling_loo",
#'   "loo")`.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' loo(fit)
#' @importFrom loo loo
#' @export
loo.qnv_fit <- function(x, max_cells = NULL, ...) {
  check_fit(x, "x")
  if (!is.null(max_cells) && (!is_number(max_cells) || max_cells < 1)) {
    stop_arg("`max_cells` must be a single positive number, not ",
             format_value(max_cells), ".")
  }
  chain_id <- draw_chain_ids(x)
  S <- length(chain_id)
  max_cells <- max_cells %||% max(2^17, 16 * S)
  if (S < 2L) {
    stop_arg("PSIS-LOO needs at least two kept draws; this fit has ", S, ".")
  }
  n <- length(x$trial$y)
  terms <- table_terms(x)
  scales <- residual_scales(x)
  parts <- lapply(observation_blocks(n, S, max_cells), function(obs) {
    ll <- loglik_block(x, obs, terms, scales)
    lik <- exp(ll)
    psis_loo_columns(ll, relative_efficiency(lik, chain_id), lik)
  })
  pointwise <- do.call(rbind, lapply(parts, `[[`, "pointwise"))
  summed <- !colnames(pointwise) %in% c("mcse_elpd_loo", "influence_pareto_k")
  estimates <- loo_estimates(pointwise[, summed, drop = FALSE])
  out <- list(estimates = estimates, pointwise = pointwise,
              diagnostics = list(
                pareto_k = unlist(lapply(parts, `[[`, "pareto_k"),
                                  use.names = FALSE),
                n_eff = unlist(lapply(parts, `[[`, "n_eff"),
                               use.names = FALSE)),
              psis_object = NULL)
  high <- sum(out$diagnostics$pareto_k > 0.7)
  if (high > 0L) {
    warning(high, " of ", n, " plots have a Pareto k above 0.7: their ",
            "leave-one-out estimates are unreliable. kfold() refits without ",
            "held-out cells instead.", call. = FALSE)
  }
  out <- c(out, stats::setNames(as.list(estimates),
                                c("elpd_loo", "p_loo", "looic", "se_elpd_loo",
                                  "se_p_loo", "se_looic")))
  structure(out, dims = c(S, n),
            class = c("psis_loo", "importance_sampling_loo", "loo"))
}

#' @importFrom loo loo
#' @export
loo::loo

# loo::relative_eff() of the columns of a draws (chains stacked) x
# observations matrix, for all columns at once. loo's autocovariances are
# those of posterior's ess_basic() times M / n, where M is the FFT length it
# pads n to (the next product of 2, 3 and 5), which changes the estimate
# whenever n is not such a product. Chains of unequal length go to loo.
relative_efficiency <- function(x, chain_id) {
  n <- tabulate(chain_id)
  if (length(unique(n)) != 1L || is.unsorted(chain_id)) {
    return(loo::relative_eff(x, chain_id = chain_id))
  }
  n <- n[1L]
  if (n < 3L) return(loo::relative_eff(x, chain_id = chain_id))
  S <- nrow(x)
  M <- stats::nextn(n, c(2L, 3L, 5L))
  out <- ess_columns(x, n, rep(FALSE, ncol(x)), acov_scale = M / n) / S
  # a column with no variance (a plot whose likelihood every draw agrees
  # on) has no autocorrelation to estimate: loo's convention
  odd <- which(!is.finite(out))
  if (length(odd)) {
    out[odd] <- loo::relative_eff(x[, odd, drop = FALSE], chain_id = chain_id)
  }
  out
}
