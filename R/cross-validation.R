#' Cross-validation of a quenvale fit by held-out cells
#'
#' Splits the observed genotype-by-environment cells of the trial at random
#' into `folds` groups, refits the model once per group with the plots of
#' those cells held out (they become empty cells, imputed by the sampler),
#' and scores the held-out plots: by their log predictive density
#' \eqn{\log \frac{1}{S}\sum_s p(y_o | \theta_s)} under the refit, and by
#' the root mean squared prediction difference (RMSPD) between each held-out
#' plot and the posterior mean of its cell, as in the cross-validation of
#' AMMI models by Gauch. Every plot is held out exactly once, so the
#' pointwise results of fits of the same data line up and
#' [loo::loo_compare()] ranks them, for example fits with different `K`.
#'
#' Folds are drawn so that every genotype and every environment keeps at
#' least two observed cells in every refit, and the cells kept still link
#' them all (see [qnv_fit()] on designs that fall into groups). Each refit places a genotype's
#' scores from the cells left to it: in a small table (few environments per
#' genotype) large folds leave too few and penalise every multiplicative
#' term, so use more folds there (for example 8 to 10 for six environments). A whole environment cannot be
#' held out: its main effect and scores would then rest on the prior alone
#' (and on draws imputed from themselves), so its plots would not measure
#' how well a model with K terms predicts.
#'
#' The refits use the settings and the priors of `x` (with the defaults that
#' depend on the data as resolved on the whole trial) and their own seeds
#' derived from `seed`. They run in parallel under a parallel
#' [future::plan()], one fold per worker at a time; the result does not
#' depend on the plan. An interrupt stops every refit.
#'
#' @param x A `qnv_fit`.
#' @param folds Number of folds, at least 2 and at most the number of
#'   observed cells.
#' @param seed A single integer that fixes the folds and the refits' random
#'   streams; by default the seed of `x`.
#' @param progress Whether to show a bar of the folds done; `NULL` shows it
#'   in interactive sessions only.
#' @param ... Not used.
#' @return An object of class `c("qnv_kfold", "kfold", "loo")` in the format
#'   of loo's k-fold results: `estimates` (rows `elpd_kfold`, `p_kfold`,
#'   `kfoldic`, with standard errors) and `pointwise` (one row per plot),
#'   plus `rmspd` (estimate and standard error), `sq_error` (the squared
#'   prediction difference of every plot), `fold` (the fold of every plot),
#'   `cells` (the fold of every observed cell), `seed` and `fold_seeds` (the
#'   seed of each refit).
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' cv <- kfold(fit, folds = 3)
#' cv
#' @importFrom loo kfold
#' @export
kfold.qnv_fit <- function(x, folds = 5, seed = NULL, progress = NULL, ...) {
  check_fit(x, "x")
  tr <- x$trial
  show <- check_progress(progress)
  observed <- which(tr$cell_n > 0)
  folds <- check_count(folds, "folds", 2)
  if (folds > length(observed)) {
    stop_arg("`folds` (", folds, ") is larger than the ", length(observed),
             " observed cells.")
  }
  seed <- seed %||% x$seed
  if (!is_count(seed)) {
    stop_arg("`seed` must be NULL or a single non-negative whole number, ",
             "not ", format_value(seed), ".")
  }
  assignment <- with_rng_state({
    set.seed(seed)
    cell_fold <- draw_cell_folds(tr, observed, folds)
    list(cell_fold = cell_fold,
         seeds = sample.int(.Machine$integer.max, folds))
  })
  obs_cell <- tr$obs_cell + 1
  fold_of_cell <- integer(tr$I * tr$J)
  fold_of_cell[observed] <- assignment$cell_fold
  obs_fold <- fold_of_cell[obs_cell]

  run_folds <- function(progressor) {
    run_in_workers(folds, "held_out_scores",
                   list(fit = x, obs_fold = obs_fold,
                        seeds = assignment$seeds, progressor = progressor),
                   seeds = TRUE)
  }
  scores <- with_rng_state(if (show) {
    progressr::with_progress(
      run_folds(progressr::progressor(steps = folds)),
      handlers = progressr::handler_txtprogressbar(style = 3L,
                                                    file = stderr(),
                                                    enable = TRUE),
      enable = TRUE)
  } else {
    run_folds(NULL)
  })

  n <- length(tr$y)
  elpd <- sq_error <- numeric(n)
  for (f in seq_len(folds)) {
    held <- which(obs_fold == f)
    elpd[held] <- scores[[f]]$elpd
    sq_error[held] <- scores[[f]]$sq_error
  }
  lpd <- full_data_lpd(x)
  pointwise <- cbind(elpd_kfold = elpd, p_kfold = lpd - elpd,
                     kfoldic = -2 * elpd)
  estimates <- loo_estimates(pointwise)
  mspd <- mean(sq_error)
  se_mspd <- stats::sd(sq_error) / sqrt(n)
  cells <- data.frame(tr$genotypes[(observed - 1L) %% tr$I + 1L],
                      tr$environments[(observed - 1L) %/% tr$I + 1L],
                      fold = assignment$cell_fold)
  names(cells)[1:2] <- c(tr$genotype, tr$environment)
  structure(
    list(estimates = estimates, pointwise = pointwise,
         rmspd = c(Estimate = sqrt(mspd),
                   SE = se_mspd / (2 * sqrt(mspd))),
         sq_error = sq_error, fold = obs_fold, cells = cells, seed = seed,
         fold_seeds = assignment$seeds,
         elpd_kfold = estimates["elpd_kfold", "Estimate"],
         se_elpd_kfold = estimates["elpd_kfold", "SE"]),
    K = folds, dims = c(sum(vapply(x$draws, function(d) nrow(d$scalar), 0L)),
                        n),
    class = c("qnv_kfold", "kfold", "loo")
  )
}

# Random folds of the observed cells, as equal in size as they can be, drawn
# again until every refit keeps at least two observed cells of every
# genotype and of every environment (with one, its scores would rest on a
# single cell) and a design whose cells link them all. Draws from R's
# current random stream.
draw_cell_folds <- function(trial, observed, folds, tries = 200L) {
  g <- (observed - 1L) %% trial$I + 1L
  e <- (observed - 1L) %/% trial$I + 1L
  few_g <- trial$genotypes[tabulate(g, trial$I) < 3L]
  few_e <- trial$environments[tabulate(e, trial$J) < 3L]
  if (length(few_g) || length(few_e)) {
    name <- function(what, x) {
      if (length(x)) {
        paste0(what, plural(length(x)), " ",
               paste0("\"", x, "\"", collapse = ", "))
      }
    }
    stop_arg("Cross-validation holds out cells, and every genotype and ",
             "environment needs three observed cells so that two remain; ",
             "too few in ",
             paste(c(name("genotype", few_g), name("environment", few_e)),
                   collapse = " and "),
             ". Fit without them (`drop_sparse = TRUE` leaves out levels ",
             "with fewer than two).")
  }
  # the cells left must also hold the design together: a refit of groups
  # that share no cell is refused
  connected <- function(kept) {
    seen <- matrix(FALSE, trial$I, trial$J)
    seen[observed[kept]] <- TRUE
    length(design_groups(seen)) == 1L
  }
  keeps_all <- function(fold) {
    all(vapply(seq_len(folds), function(f) {
      kept <- fold != f
      all(tabulate(g[kept], trial$I) >= 2L) &&
        all(tabulate(e[kept], trial$J) >= 2L) && connected(kept)
    }, logical(1)))
  }
  for (t in seq_len(tries)) {
    fold <- sample(rep_len(seq_len(folds), length(observed)))
    if (keeps_all(fold)) return(fold)
  }
  stop_arg("Could not split the cells into ", folds, " folds that each ",
           "leave every genotype and environment two observed cells, all ",
           "linked by shared cells: some have too few cells for folds this ",
           "large. More folds hold out fewer cells at a time.")
}

# Refits `fit` without the plots of fold `f` and scores them: the log
# predictive density of each held-out plot and its squared difference from
# the posterior mean of its cell.
held_out_scores <- function(f, fit, obs_fold, seeds, progressor = NULL) {
  tr <- fit$trial
  held <- which(obs_fold == f)
  data <- stats::setNames(
    data.frame(ifelse(obs_fold == f, NA_real_, tr$y),
               factor(tr$genotypes[tr$gen_index], levels = tr$genotypes),
               factor(tr$environments[tr$env_index],
                      levels = tr$environments)),
    c("y", "genotype", "environment"))
  refit <- suppressMessages(qnv_fit(
    data, "y", "genotype", "environment", K = fit$K, model = fit$model,
    variance = fit$variance, prior = fit$prior, chains = fit$chains,
    iter = fit$iter, warmup = fit$warmup, thin = fit$thin, seed = seeds[f],
    loglik = FALSE, chunk_size = fit$chunk_size, progress = FALSE,
    diagnostics = FALSE, until_converged = FALSE,
    moves = fit$moves %||% FALSE))
  # the refit's genotypes and environments are those of the whole trial, so
  # the held-out plots keep their cells
  probe <- refit
  probe$trial <- tr
  elpd <- numeric(length(held))
  sq_error <- numeric(length(held))
  S <- sum(vapply(refit$draws, function(d) nrow(d$scalar), 0L))
  terms <- table_terms(probe)
  scales <- residual_scales(probe)
  for (obs in observation_blocks(length(held), S)) {
    idx <- held[obs]
    ll <- loglik_block(probe, idx, terms, scales)
    m <- apply(ll, 2L, max)
    elpd[obs] <- m + log(colMeans(exp(t(t(ll) - m))))
    pred <- colMeans(expected_cell_draws(probe, tr$gen_index[idx],
                                     tr$env_index[idx]))
    sq_error[obs] <- (tr$y[idx] - pred)^2
  }
  if (!is.null(progressor)) progressor(sprintf("fold %d", f))
  list(elpd = elpd, sq_error = sq_error)
}

# Log pointwise predictive density of every plot under the fit to all data,
# log (1/S) sum_s p(y_o | theta_s).
full_data_lpd <- function(fit) {
  if (!is.null(fit$pointwise)) {
    return(fit$pointwise$lse - log(fit$pointwise$n))
  }
  chain_id <- draw_chain_ids(fit)
  out <- numeric(length(fit$trial$y))
  terms <- table_terms(fit)
  scales <- residual_scales(fit)
  for (obs in observation_blocks(length(out), length(chain_id))) {
    ll <- loglik_block(fit, obs, terms, scales)
    m <- apply(ll, 2L, max)
    out[obs] <- m + log(colMeans(exp(t(t(ll) - m))))
  }
  out
}

#' @export
print.qnv_kfold <- function(x, digits = 1, ...) {
  n <- nrow(x$pointwise)
  cat(sprintf(paste("Cross-validation by held-out cells: %d folds of %d",
                    "observed cells, %d plots\n\n"),
              attr(x, "K"), nrow(x$cells), n))
  est <- x$estimates
  tab <- data.frame(Estimate = format(round(est[, "Estimate"], digits),
                                      nsmall = digits),
                    SE = format(round(est[, "SE"], digits), nsmall = digits),
                    row.names = rownames(est))
  print(tab)
  cat(sprintf("\nRMSPD of the held-out plots: %s (SE %s)\n",
              format_significant(x$rmspd[["Estimate"]], 3),
              format_significant(x$rmspd[["SE"]], 2)))
  invisible(x)
}

#' @importFrom loo kfold
#' @export
loo::kfold
