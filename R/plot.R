#' Plot a quenvale fit
#'
#' `type = "biplot"` (the default for a fit with multiplicative terms) draws
#' the biplot of [qnv_biplot()]: AMMI2 for an AMMI fit with two or more
#' terms, AMMI1 with one, the which-won-where view for a GGE fit with two or
#' more terms. `type = "trace"` draws the trace of the grand mean, the
#' residual variance (the first environment's with one per environment) and
#' the singular values, one line per chain, to check the mixing of the
#' chains.
#'
#' @param x A `qnv_fit`.
#' @param type `"biplot"` or `"trace"`.
#' @param ... Passed to [qnv_biplot()].
#' @return A ggplot object.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' plot(fit)
#' plot(fit, type = "trace")
#' @export
plot.qnv_fit <- function(x, type = NULL, ...) {
  check_fit(x, "x")
  warn_if_unconverged(x, "plot()")
  if (is.null(type)) type <- if (x$K > 0L) "biplot" else "trace"
  type <- match.arg(type, c("biplot", "trace"))
  if (type == "trace") return(with_verdict(trace_plot(x), x))
  if (x$K == 0L) {
    stop_arg("An additive fit (K = 0) has no biplot; use ",
             "`plot(fit, type = \"trace\")`.")
  }
  qnv_biplot(x, ...)
}

# Traces of the grand mean, a residual variance and the singular values.
trace_plot <- function(fit) {
  first_sigma <- if (fit$variance == "common") "sigma2"
                 else sprintf("sigma2[%s]", fit$trial$environments[1L])
  vars <- c("mu", first_sigma,
            if (fit$K > 0L) sprintf("lambda[%d]", seq_len(fit$K)))
  rows <- lapply(seq_len(fit$chains), function(c) {
    m <- chain_matrix(fit, c, scores = FALSE)[, vars, drop = FALSE]
    data.frame(chain = factor(c, levels = seq_len(fit$chains)),
               iteration = fit$warmup + fit$thin * seq_len(nrow(m)),
               variable = factor(rep(vars, each = nrow(m)), levels = vars),
               value = as.vector(m))
  })
  d <- do.call(rbind, rows)
  ggplot2::ggplot(d, ggplot2::aes(x = .data$iteration, y = .data$value,
                                  colour = .data$chain)) +
    ggplot2::geom_line(linewidth = 0.3, alpha = 0.8) +
    ggplot2::facet_wrap(ggplot2::vars(.data$variable), scales = "free_y",
                        ncol = 1L) +
    ggplot2::labs(x = "Iteration", y = NULL, colour = "Chain",
                  title = "Traces of the kept draws") +
    ggplot2::theme_minimal()
}
