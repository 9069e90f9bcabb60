#' Plot a quenvale fit
#'
#' `type = "biplot"` (the default for a fit with multiplicative terms) draws
#' the biplot of [qnv_biplot()]: AMMI2 for an AMMI fit with two or more
#' terms, AMMI1 with one, the which-won-where view for a GGE fit with two or
#' more terms. `type = "trace"` draws the traces of quantities, one line per
#' chain, to check the mixing of the chains; each panel gives the quantity's
#' R-hat and the smaller of its bulk and tail ESS. By default the trace
#' shows the quantities the convergence verdict finds worst (up to four),
#' then the grand mean, the residual variance (the first environment's with
#' one per environment) and the singular values; `pars` picks others.
#'
#' @param x A `qnv_fit`.
#' @param type `"biplot"` or `"trace"`; `"trace"` when `pars` is given.
#' @param pars For the trace: names of quantities as `summary()` and the
#'   verdict name them (`"mu"`, `"sigma2"`,
#'   `"tau[G1]"`, `"lambda[2]"`, `"interaction[G1,E1]"`,
#'   `"genotype_score[G1,1]"`, `"lambda_sum[1+2]"`), or regular expressions
#'   matching them (`"lambda"`, `"genotype_score\\[G1,"`). At most 12 are
#'   drawn, those furthest from converging; the caption says how many more
#'   match.
#' @param ... Passed to [qnv_biplot()].
#' @return A ggplot object.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' plot(fit)
#' plot(fit, type = "trace")
#' plot(fit, pars = c("lambda", "tau\\[G1"))
#' @export
plot.qnv_fit <- function(x, type = NULL, pars = NULL, ...) {
  check_fit(x, "x")
  warn_if_unconverged(x, "plot()")
  if (is.null(type)) {
    type <- if (x$K > 0L && is.null(pars)) "biplot" else "trace"
  }
  type <- match_choice(type, c("biplot", "trace"))
  if (type == "trace") return(with_verdict(trace_plot(x, pars), x))
  if (!is.null(pars)) {
    stop_arg("`pars` chooses the quantities of `type = \"trace\"`; a ",
             "biplot takes `label` and `env_label`.")
  }
  if (x$K == 0L) {
    stop_arg("An additive fit (K = 0) has no biplot; use ",
             "`plot(fit, type = \"trace\")`.")
  }
  qnv_biplot(x, ...)
}
