#' Stability indices of the genotypes, with credible intervals
#'
#' For every genotype, the posterior mean and central credible interval of
#' its mean over the environments of the trial and of three stability
#' indices, each computed draw by draw (small is stable):
#'
#' * `variance`: the interaction variance across environments,
#'   \eqn{\sum_j ge_{ij}^2 / (J - 1)}, with \eqn{ge} the double-centred table
#'   of cell means (for AMMI, the multiplicative interaction);
#' * `asv`: the AMMI stability value, \eqn{\sqrt{(\lambda_1^2 / \lambda_2^2
#'   \, s_{i1})^2 + s_{i2}^2}}, with \eqn{s_{ik} = \lambda_k^{1/2}
#'   \alpha_{ik}} the genotype's interaction score on term k (AMMI fits with
#'   at least two terms);
#' * `waas`: the weighted average of absolute scores over the K terms,
#'   \eqn{\sum_k |s_{ik}| \lambda_k^2 / \sum_k \lambda_k^2}, each term
#'   weighted by its share of the interaction sum of squares (AMMI fits).
#'
#' A fit with `K = 0` has no interaction to measure and is refused.
#'
#' The indices do not depend on the signs of the score columns, so they need
#' no alignment of the draws.
#'
#' ASV divides by \eqn{\lambda_2^2}: in a draw where the second singular
#' value comes close to zero the index is huge, and a few such draws can
#' pull its posterior mean far outside its own credible interval. ASV is
#' therefore reported with its posterior median (`asv_median`), which such
#' draws do not move; the printed table is sorted by it and its plot shows
#' it. The mean is given beside it: a mean far above the median is the sign
#' of those draws.
#'
#' @inheritParams qnv_selection
#' @return A data frame of class `qnv_stability`, one row per genotype, with
#'   `mean`, `lower`, `upper` (the genotype's mean over environments) and
#'   `<index>_mean`, `<index>_lower`, `<index>_upper` for each index
#'   available, and `asv_median` for ASV. [plot()][plot.qnv_stability] draws mean performance against
#'   stability.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' st <- qnv_stability(fit)
#' st
#' plot(st, index = "asv")
#' @export
qnv_stability <- function(fit, level = 0.95) {
  check_fit(fit)
  warn_if_unconverged(fit, "qnv_stability()")
  check_level(level)
  # Without terms the AMMI interaction is zero by assumption, not estimated:
  # its variance would be rounding noise, and a ranking of it meaningless.
  if (fit$K == 0L) {
    stop_arg("This fit has K = 0, no interaction terms: the model makes ",
             "every genotype equally stable, so there is no stability to ",
             "measure. Fit with K >= 1 (qnv_select_k() compares K) to ",
             "estimate it.")
  }
  tr <- fit$trial
  perf <- column_summary(genotype_means(fit), level)
  out <- data.frame(genotype = label_factor(tr$genotypes, tr$genotypes),
                    perf[c("mean", "lower", "upper")])
  indices <- list(variance = interaction_variance_draws)
  if (fit$model == "ammi" && fit$K >= 1L) {
    if (fit$K >= 2L) indices$asv <- asv_by_chain
    indices$waas <- waas_by_chain
  }
  # one index's draws at a time
  for (nm in names(indices)) {
    x <- indices[[nm]](fit)
    s <- column_summary(x, level, prefix = nm)
    stats_of <- c("_mean", "_lower", "_upper")
    if (nm == "asv") {
      # a ratio of singular values: read and sorted by its median
      s$asv_median <- matrixStats::colMedians(x, useNames = FALSE)
      stats_of <- c("_mean", "_median", "_lower", "_upper")
    }
    out <- cbind(out, s[paste0(nm, stats_of)])
  }
  structure(out, class = c("qnv_stability", "data.frame"), level = level,
            verdict = verdict_caption(fit),
            response = tr$response)
}

# Draws x genotypes matrices of the AMMI stability value and the weighted
# average of absolute scores, from the draws x K singular values and the
# draws x I x K genotype scores.
asv_draws <- function(lambda, alpha) {
  s1 <- sqrt(lambda[, 1L]) * alpha[, , 1L, drop = TRUE]
  s2 <- sqrt(lambda[, 2L]) * alpha[, , 2L, drop = TRUE]
  ratio <- lambda[, 1L]^2 / lambda[, 2L]^2
  out <- sqrt((ratio * s1)^2 + s2^2)
  matrix(out, dim(alpha)[1L], dim(alpha)[2L])
}

waas_draws <- function(lambda, alpha) {
  S <- dim(alpha)[1L]
  I <- dim(alpha)[2L]
  K <- dim(alpha)[3L]
  weight <- lambda^2 / rowSums(lambda^2)
  out <- matrix(0, S, I)
  for (k in seq_len(K)) {
    out <- out + abs(sqrt(lambda[, k]) * alpha[, , k]) * weight[, k]
  }
  out
}

# The same, chain by chain from the stored draws, chains stacked.
asv_by_chain <- function(fit) {
  stack_chains(fit, function(chain) {
    asv_draws(lambda_draws(fit, chain), fit$draws[[chain]]$alpha)
  })
}

waas_by_chain <- function(fit) {
  stack_chains(fit, function(chain) {
    waas_draws(lambda_draws(fit, chain), fit$draws[[chain]]$alpha)
  })
}

#' @export
print.qnv_stability <- function(x, digits = 3, ...) {
  level <- attr(x, "level")
  cat("Stability of the genotypes (small is stable)",
      if (!is.null(level)) sprintf("; %g%% credible intervals", 100 * level),
      "\n\n", sep = "")
  tab <- as.data.frame(unclass(x))
  if ("asv_median" %in% names(tab)) {
    cat("Sorted by the posterior median of ASV, which draws with a small",
        "second singular value do not inflate as they do its mean.\n\n")
    tab <- tab[order(tab$asv_median), , drop = FALSE]
  }
  num <- vapply(tab, is.numeric, logical(1))
  tab[num] <- lapply(tab[num], format_significant, digits = digits)
  print(tab, right = TRUE, row.names = FALSE)
  if (!is.null(attr(x, "verdict"))) {
    cat("\n", strwrap(attr(x, "verdict")), sep = "\n")
  }
  invisible(x)
}

#' Mean performance against stability
#'
#' Each genotype at the posterior means of its mean over environments and
#' of a stability index, with both credible intervals drawn as error bars.
#' The dashed lines are the averages over genotypes: stable, high-yielding
#' genotypes sit in the corner of high performance and low index.
#'
#' @param x A `qnv_stability` from [qnv_stability()].
#' @param index The stability index: `"waas"`, `"asv"` or `"variance"`;
#'   by default `"waas"` when the fit has it, otherwise `"variance"`.
#' @param ... Not used.
#' @return A ggplot object.
#' @export
plot.qnv_stability <- function(x, index = NULL, ...) {
  add_caption(stability_figure(x, index), attr(x, "verdict"))
}

# The figure of plot.qnv_stability(), before the fit's verdict is added.
stability_figure <- function(x, index) {
  available <- intersect(c("waas", "asv", "variance"),
                         sub("_mean$", "", grep("_mean$", names(x),
                                                value = TRUE)))
  if (is.null(index)) index <- available[1L]
  if (!is.character(index) || length(index) != 1L ||
      !index %in% available) {
    stop_arg("`index` must be one of ",
             paste0("\"", available, "\"", collapse = ", "),
             " for this fit.")
  }
  d <- as.data.frame(unclass(x))
  centre <- if (index == "asv" && "asv_median" %in% names(d)) "_median"
            else "_mean"
  d$index_mean <- d[[paste0(index, centre)]]
  d$index_lower <- d[[paste0(index, "_lower")]]
  d$index_upper <- d[[paste0(index, "_upper")]]
  name <- switch(index, waas = "WAAS (weighted average of absolute scores)",
                 asv = "AMMI stability value",
                 variance = "Interaction variance across environments")
  ggplot2::ggplot(d, ggplot2::aes(x = .data$mean, y = .data$index_mean)) +
    ggplot2::geom_vline(xintercept = mean(d$mean), linetype = "dashed",
                        colour = "grey60") +
    ggplot2::geom_hline(yintercept = mean(d$index_mean), linetype = "dashed",
                        colour = "grey60") +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = .data$index_lower,
                                        ymax = .data$index_upper),
                           width = 0, colour = "grey40") +
    ggplot2::geom_errorbar(ggplot2::aes(xmin = .data$lower,
                                        xmax = .data$upper),
                           width = 0, colour = "grey40",
                           orientation = "y") +
    ggplot2::geom_point(colour = "#1b7837", size = 2) +
    ggrepel::geom_text_repel(ggplot2::aes(label = .data$genotype),
                             size = 3.2, seed = 1) +
    ggplot2::labs(
      x = sprintf("Mean %s over environments",
                  attr(x, "response") %||% "response"),
      y = name,
      title = "Mean performance and stability",
      subtitle = if (!is.null(attr(x, "level"))) {
        sprintf("posterior %s with %g%% credible intervals",
                if (index == "asv") "medians of ASV, means of the rest"
                else "means", 100 * attr(x, "level"))
      }) +
    ggplot2::theme_minimal()
}
