#' Choose the number of multiplicative terms by predictive accuracy
#'
#' Fits the model with each number of terms in `K` (AMMI, and GGE when
#' asked) and compares the fits by WAIC, PSIS-LOO and cross-validation by
#' held-out cells ([kfold()][kfold.qnv_fit]), each with its standard error.
#' The recommended K is the smallest one whose cross-validated expected log
#' predictive density (elpd) is within two standard errors of the best: the
#' standard error of the paired difference from the best fit, as
#' [loo::loo_compare()] gives it. A larger K is only worth its terms when it
#' predicts held-out cells clearly better. The best cross-validated elpd
#' alone often takes a term too many: a surplus term costs the held-out
#' cells little, and beats the right K by chance in many trials. On 256
#' simulated trials with known terms (`bench/select-k-simulation.R`: 0 to 3
#' terms, 10 to 60 genotypes, 5 to 30 environments, one or two replicates)
#' the best elpd picked the true K in 60% of trials, a tolerance of one
#' standard error in 81% (16% a term too many) and two standard errors in
#' 89% (5% too many, 7% too few, mostly terms barely above the noise).
#'
#' All fits share `seed`, and so the same folds: the differences between
#' fits are paired plot by plot.
#'
#' @inheritParams qnv_fit
#' @param K The numbers of terms to compare, for example `0:3`.
#' @param model One or both of `"ammi"` and `"gge"`. GGE with `K = 0`,
#'   which has no genotype effects, is left out.
#' @param folds Number of cross-validation folds.
#' @param seed A single integer for the fits and the folds; `NULL` draws one
#'   from R's random stream.
#' @param variance `"common"` for one residual variance, `"environment"`
#'   for one per environment: the same for every fit compared.
#' @param ... Further arguments of [qnv_fit()] (`thin`, `chunk_size`).
#' Each fit runs until converged, within its cap on iterations, as
#' [qnv_fit()] does by default (pass `until_converged` or `max_iter` to
#' change it); the
#' table and the print give the verdict of every fit, and a warning names
#' the fits that did not converge. When WAIC and LOO pick a fit that
#' cross-validation finds clearly worse (by more than two standard errors of
#' the paired difference), the print says what each criterion measures.
#'
#' @return An object of class `qnv_select_k`: `table`, a data frame with one
#'   row per fit (model, K, the elpd of WAIC, LOO and cross-validation with
#'   their standard errors, the cross-validated difference from the best fit
#'   and its standard error, the RMSPD with its standard error, the
#'   number of plots with Pareto k above 0.7, and `converged` and `worst`,
#'   the fit's verdict and its worst quantity), `recommended` (the model and
#'   K), `reason`, and the lists `waic`, `loo` and `kfold` of the criteria.
#' @examples
#' \donttest{
#' sel <- qnv_select_k(qnv_example, yield, genotype, environment,
#'                     K = 0:2, chains = 2, iter = 300, folds = 8, seed = 1)
#' sel
#' }
#' @export
qnv_select_k <- function(data, response, genotype, environment, K = 0:3,
                         model = "ammi", variance = c("common", "environment"),
                         prior = qnv_prior(), folds = 5, chains = 4,
                         iter = 2000, warmup = floor(iter / 2), seed = NULL,
                         progress = NULL, ...) {
  response <- column_arg(response, substitute(response), "response")
  genotype <- column_arg(genotype, substitute(genotype), "genotype")
  environment <- column_arg(environment, substitute(environment),
                            "environment")
  if (!is.character(model) || !length(model) || anyNA(model) ||
      !all(model %in% c("ammi", "gge"))) {
    stop_arg("`model` must be \"ammi\", \"gge\" or both.")
  }
  model <- unique(model)
  variance <- match_choice(variance)
  if (!is.numeric(K) || !length(K) || anyNA(K) ||
      any(K != round(K)) || any(K < 0)) {
    stop_arg("`K` must be whole numbers of at least 0, for example 0:3.")
  }
  K <- sort(unique(as.integer(K)))
  folds <- check_count(folds, "folds", 2)
  # refuse a K the trial cannot carry before anything is fitted
  trial <- suppressMessages(prepare_trial(data, response, genotype,
                                          environment))
  for (m in model) {
    check_model_size(max(K), trial$I, trial$J, m == "gge",
                     variance == "environment")
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  grid <- expand.grid(K = K, model = model, stringsAsFactors = FALSE)
  grid <- grid[c("model", "K")]
  # GGE without terms has no genotype effects at all: not a candidate
  grid <- grid[!(grid$model == "gge" & grid$K == 0L), , drop = FALSE]
  if (nrow(grid) < 2L) {
    stop_arg("Give at least two fits to compare: more values of `K`, or ",
             "both models.")
  }
  labels <- sprintf("%s K=%d", toupper(grid$model), grid$K)
  show <- check_progress(progress)

  crit <- lapply(seq_len(nrow(grid)), function(row) {
    if (show) {
      message(sprintf("%s (%d of %d): fitting, then %d-fold cross-validation",
                      labels[row], row, nrow(grid), folds))
    }
    fit <- suppressMessages(qnv_fit(
      data, response, genotype, environment, K = grid$K[row],
      model = grid$model[row], variance = variance, prior = prior,
      chains = chains, iter = iter, warmup = warmup, seed = seed,
      loglik = TRUE, diagnostics = FALSE, progress = show, ...))
    list(waic = suppressWarnings(waic.qnv_fit(fit)),
         loo = suppressWarnings(loo.qnv_fit(fit)),
         kfold = kfold.qnv_fit(fit, folds = folds, seed = seed,
                               progress = show),
         verdict = fit_verdict(fit))
  })
  pick <- function(what) stats::setNames(lapply(crit, `[[`, what), labels)
  out <- list(waic = pick("waic"), loo = pick("loo"), kfold = pick("kfold"))
  out$table <- cbind(selection_table(grid, out),
                     verdict_columns(lapply(crit, `[[`, "verdict")))
  rec <- recommend_k(out$table)
  out$recommended <- out$table[rec$row, c("model", "K")]
  out$reason <- rec$reason
  out$seed <- seed
  warn_unconverged_fits(out$table, labels)
  structure(out, class = "qnv_select_k")
}

# One row per fit: the three criteria with standard errors and the
# cross-validated difference from the best fit.
selection_table <- function(grid, crit) {
  est <- function(x, row) x$estimates[row, ]
  tab <- grid
  w <- t(vapply(crit$waic, est, numeric(2), row = "elpd_waic"))
  l <- t(vapply(crit$loo, est, numeric(2), row = "elpd_loo"))
  k <- t(vapply(crit$kfold, est, numeric(2), row = "elpd_kfold"))
  tab$elpd_waic <- w[, 1L]
  tab$se_waic <- w[, 2L]
  tab$elpd_loo <- l[, 1L]
  tab$se_loo <- l[, 2L]
  tab$elpd_cv <- k[, 1L]
  tab$se_cv <- k[, 2L]
  best <- which.max(tab$elpd_cv)
  best_pw <- crit$kfold[[best]]$pointwise[, "elpd_kfold"]
  diffs <- vapply(crit$kfold, function(x) x$pointwise[, "elpd_kfold"],
                  numeric(length(best_pw))) - best_pw
  diffs <- matrix(diffs, length(best_pw))
  tab$cv_diff <- colSums(diffs)
  tab$se_cv_diff <- sqrt(nrow(diffs)) * apply(diffs, 2L, stats::sd)
  tab$rmspd <- vapply(crit$kfold, function(x) x$rmspd[["Estimate"]], 0)
  tab$se_rmspd <- vapply(crit$kfold, function(x) x$rmspd[["SE"]], 0)
  tab$pareto_k_high <- vapply(crit$loo, function(x) {
    sum(x$diagnostics$pareto_k > 0.7)
  }, 0L)
  rownames(tab) <- NULL
  tab
}

# The smallest K within two standard errors (of the paired difference) of
# the best cross-validated elpd; between models at the same K, the better one.
recommend_k <- function(tab) {
  best <- which.max(tab$elpd_cv)
  close <- which(tab$cv_diff >= -2 * tab$se_cv_diff)
  close <- close[order(tab$K[close], -tab$elpd_cv[close])]
  row <- close[1L]
  name <- function(r) sprintf("%s with K = %d", toupper(tab$model[r]), tab$K[r])
  reason <- if (row == best) {
    sprintf(paste("%s has the best cross-validated elpd, and no fit with",
                  "fewer terms is within two standard errors of it."),
            name(row))
  } else {
    sprintf(paste("%s has the best cross-validated elpd; %s is within two",
                  "standard errors of it (difference %.1f, SE %.1f) with",
                  "fewer terms."),
            name(best), name(row), tab$cv_diff[row], tab$se_cv_diff[row])
  }
  list(row = row, reason = reason)
}

#' @export
print.qnv_select_k <- function(x, digits = 1, ...) {
  tab <- x$table
  cat(sprintf("Choosing K: %d fits, cross-validation with %d folds\n\n",
              nrow(tab), attr(x$kfold[[1L]], "K")))
  show <- data.frame(model = toupper(tab$model), K = tab$K)
  pm <- function(est, se) {
    sprintf("%s (%s)", format(round(est, digits), nsmall = digits),
            format(round(se, digits), nsmall = digits))
  }
  show$WAIC <- pm(tab$elpd_waic, tab$se_waic)
  show$LOO <- pm(tab$elpd_loo, tab$se_loo)
  show$CV <- pm(tab$elpd_cv, tab$se_cv)
  show$`CV diff` <- pm(tab$cv_diff, tab$se_cv_diff)
  show$RMSPD <- sprintf("%s (%s)", format_significant(tab$rmspd, 3),
                        format_significant(tab$se_rmspd, 2))
  chosen <- tab$model == x$recommended$model & tab$K == x$recommended$K
  show$model <- paste0(ifelse(chosen, "* ", "  "), show$model)
  if (!is.null(tab$converged)) {
    show$converged <- ifelse(tab$converged, "yes",
                             paste0("no (", tab$worst, ")"))
  }
  cat("elpd (SE) of WAIC, LOO and the cross-validation; CV diff: from the",
      "best fit,
paired over plots; * marks the recommended fit

")
  print(show, row.names = FALSE, right = TRUE)
  if (any(tab$pareto_k_high > 0)) {
    cat("\nSome plots have Pareto k above 0.7, so their LOO estimates are",
        "unreliable; the cross-validation refits instead.\n")
  }
  cat("\nRecommended:", sprintf("%s with K = %d.", toupper(x$recommended$model),
                                x$recommended$K), x$reason, "\n")
  disagreement <- criteria_disagreement(tab)
  if (length(disagreement)) cat("", strwrap(disagreement), sep = "\n")
  invisible(x)
}

# The verdict of every fit compared: whether it converged and its worst
# quantity (NA when converged).
verdict_columns <- function(verdicts) {
  data.frame(
    converged = vapply(verdicts, function(v) isTRUE(v$ok), logical(1)),
    worst = vapply(verdicts, function(v) {
      if (isTRUE(v$ok)) NA_character_
      else if (isTRUE(v$few)) "too few draws"
      else v$worst$variable
    }, character(1)),
    stringsAsFactors = FALSE)
}

# One warning naming the fits that did not converge.
warn_unconverged_fits <- function(tab, labels) {
  bad <- which(!tab$converged)
  if (!length(bad)) return(invisible())
  warning(structure(
    class = c("qnv_unconverged", "warning", "condition"),
    list(message = paste0(
      "qnv_select_k() compares fits that have not converged: ",
      paste0(labels[bad], " (worst ", tab$worst[bad], ")", collapse = ", "),
      ". Their criteria rest on draws that do not yet represent the ",
      "posterior; give a larger `max_iter`."),
      call = NULL)))
}

# One line when WAIC and LOO prefer a fit that cross-validation finds worse
# by more than two standard errors of the paired difference.
criteria_disagreement <- function(tab) {
  by_waic <- which.max(tab$elpd_waic)
  by_cv <- which.max(tab$elpd_cv)
  if (by_waic == by_cv ||
      tab$cv_diff[by_waic] >= -2 * tab$se_cv_diff[by_waic]) {
    return(character())
  }
  name <- function(r) sprintf("%s K=%d", toupper(tab$model[r]), tab$K[r])
  sprintf(paste("WAIC and LOO prefer %s, cross-validation %s (by %.1f,",
                "SE %.1f): WAIC and LOO score new plots of the cells a fit",
                "has seen, cross-validation whole cells it has not, which",
                "is what a number of terms must predict."),
          name(by_waic), name(by_cv), -tab$cv_diff[by_waic],
          tab$se_cv_diff[by_waic])
}
