#' Widely applicable information criterion of a quenvale fit
#'
#' Computes WAIC from the pointwise log-likelihood summaries that the sampler
#' accumulates over the kept draws of all chains (log-sum-exp, mean and sum
#' of squared deviations of each observation's log-likelihood), without
#' storing a draws x observations matrix. For observation \eqn{i} and
#' \eqn{S} draws, \eqn{lppd_i = \log \sum_s p(y_i | \theta_s) - \log S},
#' \eqn{p_{waic,i}} is the sample variance of \eqn{\log p(y_i | \theta_s)}
#' and \eqn{elpd_{waic,i} = lppd_i - p_{waic,i}}. The result has the
#' format of [loo::waic()], so [loo::loo_compare()] ranks fits of the same
#' data, for example with different `K`.
#'
#' @param x A `qnv_fit` made with `loglik = TRUE`.
#' @param ... Not used.
#' @return An object of class `c("waic", "loo")`.
#' @examples
#' fit1 <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                 chains = 2, iter = 200, seed = 1)
#' fit2 <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                 chains = 2, iter = 200, seed = 1)
#' waic(fit2)
#' loo_compare(waic(fit1), waic(fit2))
#' @importFrom loo waic
#' @export
waic.qnv_fit <- function(x, ...) {
  check_fit(x, "x")
  pw <- x$pointwise
  if (is.null(pw)) {
    stop_arg("This fit has no pointwise log-likelihoods; refit with ",
             "`loglik = TRUE` to compute WAIC.")
  }
  S <- pw$n
  if (S < 2) {
    stop_arg("WAIC needs at least two kept draws; this fit has ", S, ".")
  }
  lppd <- pw$lse - log(S)
  p_waic <- pw$lm2 / (S - 1)
  elpd_waic <- lppd - p_waic
  pointwise <- cbind(elpd_waic = elpd_waic, p_waic = p_waic,
                     waic = -2 * elpd_waic)
  n <- nrow(pointwise)
  estimates <- cbind(Estimate = colSums(pointwise),
                     SE = sqrt(n * apply(pointwise, 2L, stats::var)))
  rownames(estimates) <- colnames(pointwise)
  out <- c(list(estimates = estimates, pointwise = pointwise),
           stats::setNames(as.list(estimates),
                           c("elpd_waic", "p_waic", "waic", "se_elpd_waic",
                             "se_p_waic", "se_waic")))
  structure(out, dims = c(S, n), class = c("waic", "loo"))
}

#' @importFrom loo waic
#' @export
loo::waic

#' @importFrom loo loo_compare
#' @export
loo::loo_compare
