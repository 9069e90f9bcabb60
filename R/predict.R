#' Predictions for genotype-environment combinations
#'
#' For each row of `newdata` (by default every cell of the trial, empty
#' cells included), the posterior mean, standard deviation and central
#' credible interval of the cell mean, and of the yield of a new plot of
#' that genotype in that environment: the cell mean plus a residual with
#' the fit's residual variance (common, or that of the environment).
#'
#' The new-plot distribution is the mixture over the draws of normal
#' distributions centred on the draw's cell mean with the draw's residual
#' variance; its standard deviation and quantiles are computed exactly from
#' that mixture, so `predict()` draws no random numbers and leaves R's
#' random stream untouched.
#'
#' @param object A `qnv_fit`.
#' @param newdata A data frame with the fit's genotype and environment
#'   columns (other columns are kept), or `NULL` for every cell of the table.
#' @param level Probability of the central credible interval.
#' @param ... Not used.
#' @return A data frame: the columns of `newdata` (or the genotype and
#'   environment), `n` (the replicates observed in the trial; 0 for an empty
#'   cell), `mean`, `sd`, `lower`, `upper` for the cell mean, and
#'   `plot_sd`, `plot_lower`, `plot_upper` for a new plot (whose mean is
#'   `mean`).
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' # G5 was not grown in E4
#' predict(fit, data.frame(genotype = c("G5", "G5"),
#'                         environment = c("E4", "E1")))
#' @export
predict.qnv_fit <- function(object, newdata = NULL, level = 0.95, ...) {
  warn_if_unconverged(object, "predict()")
  check_level(level)
  cells <- epred_cells(object, newdata)
  tr <- object$trial
  epred <- posterior_epred.qnv_fit(object, newdata)
  sigma2 <- sigma2_draws(object)[, cells$e, drop = FALSE]
  cell <- column_summary(epred, level)
  q <- interval_probs(level)
  plot_sd <- sqrt(colMeans(sweep(epred, 2L, cell$mean)^2) +
                    colMeans(sigma2))
  plot_q <- vapply(seq_len(ncol(epred)), function(m) {
    mixture_quantiles(q, epred[, m], sqrt(sigma2[, m]))
  }, numeric(2))
  front <- if (is.null(newdata)) {
    out <- data.frame(tr$genotypes[cells$g], tr$environments[cells$e])
    names(out) <- c(tr$genotype, tr$environment)
    out
  } else {
    newdata
  }
  out <- data.frame(front, n = tr$cell_n[cbind(cells$g, cells$e)],
                    cell, plot_sd = plot_sd,
                    plot_lower = plot_q[1L, ], plot_upper = plot_q[2L, ],
                    check.names = FALSE)
  rownames(out) <- NULL
  out
}

# Quantiles of the equal-weight mixture of normal distributions with means
# `m` and standard deviations `s`, by root finding on its distribution
# function.
mixture_quantiles <- function(p, m, s) {
  lo <- min(m - 10 * s)
  hi <- max(m + 10 * s)
  tol <- 1e-8 * max(s, abs(hi - lo))
  vapply(p, function(pp) {
    stats::uniroot(function(x) mean(stats::pnorm(x, m, s)) - pp,
                   c(lo, hi), tol = tol)$root
  }, numeric(1))
}

#' Point estimates, fitted values and residuals of a quenvale fit
#'
#' `coef()` gives the posterior means of the model's parameters as a named
#' vector: `mu`, `tau[genotype]` (AMMI), `delta[environment]`,
#' `lambda[k]`, and with `scores = TRUE` the scores `alpha[genotype,k]`
#' and `gamma[environment,k]` (whose signs are those the sampler fixes
#' towards the least-squares scores). `residuals()` gives one residual per
#' observation used in the fit, in the order of the rows of the data with
#' an observed response: the response minus the posterior mean of its cell
#' mean (`type = "response"`), or that divided by the posterior mean of the
#' residual standard deviation (`type = "pearson"`). `fitted()` with
#' `type = "observation"` gives the matching posterior mean of each
#' observation's cell mean, so that fitted plus residuals is the response.
#'
#' @param object A `qnv_fit`.
#' @param scores Include the score matrices.
#' @param type For `residuals()`, `"response"` or `"pearson"`.
#' @param ... Not used.
#' @return A named numeric vector (`coef()`) or a numeric vector with one
#'   value per observation (`residuals()`).
#' @seealso [fitted()][fitted.qnv_fit] for the cell means with intervals,
#'   [predict()][predict.qnv_fit] for new plots.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' coef(fit)
#' summary(residuals(fit))
#' @name qnv_coef
NULL

#' @rdname qnv_coef
#' @export
coef.qnv_fit <- function(object, scores = FALSE, ...) {
  scores <- check_flag(scores, "scores")
  mats <- lapply(seq_len(object$chains), chain_matrix, fit = object,
                 scores = scores)
  out <- colMeans(do.call(rbind, mats))
  out[!grepl("^sigma2", names(out))]
}

#' @rdname qnv_coef
#' @export
residuals.qnv_fit <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  tr <- object$trial
  res <- tr$y - observation_fitted(object)
  if (type == "pearson") {
    sd_env <- sqrt(colMeans(sigma2_draws(object)))
    res <- res / unname(sd_env[tr$env_index])
  }
  res
}

# The posterior mean of the cell mean of every observation used in the fit.
observation_fitted <- function(object) {
  tr <- object$trial
  cell_mean <- colMeans(posterior_epred.qnv_fit(object))
  unname(cell_mean[tr$obs_cell + 1])
}
