#' Stability indices of the genotypes, with credible intervals
#'
#' For every genotype, the posterior mean and central credible interval of
#' its mean over the environments of the trial and of three stability
#' indices, each computed draw by draw (small is stable):
#'
#' * `interaction_variance`: the interaction variance across environments,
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
#' draws do not move, and its plot shows it. The mean is given beside it: a
#' mean far above the median is the sign of those draws.
#'
#' **Ranks and tiers.** When the interaction is mostly noise, the intervals
#' of an index overlap so much that the order of its point estimates is
#' noise too. The genotypes are therefore ranked on the index `rank_by`
#' draw by draw (1 the most stable): `<index>_rank_mean` and the interval
#' `<index>_rank_lower`, `<index>_rank_upper` are the posterior of that
#' rank, which no single extreme draw moves. Walking down the genotypes by
#' their mean rank, a genotype opens a new tier (`<index>_tier`) when the
#' posterior probability that it is less stable than the first genotype of
#' the tier above is at least `tier_probability`; the genotypes of one tier
#' cannot be told apart. The printed table is sorted by the mean rank and
#' says when every genotype falls in one tier: then the posterior does not
#' support any order.
#'
#' @inheritParams qnv_selection
#' @param rank_by The index the genotypes are ranked and tiered on:
#'   `"waas"`, `"asv"` or `"variance"`; by default `"waas"` when the fit has
#'   it, otherwise `"variance"`.
#' @param tier_probability The posterior probability at which a genotype
#'   is told apart from the first of the tier above.
#' @return A data frame of class `qnv_stability`, one row per genotype, with
#'   `mean`, `lower`, `upper` (the genotype's mean over environments) and
#'   `<index>_mean`, `<index>_lower`, `<index>_upper` for each index
#'   available (`interaction_variance`, `asv`, `waas`: the posterior mean
#'   and interval of the index, not a variance of the mean), `asv_median`
#'   for ASV, and the rank columns of `rank_by` (`<index>_rank_mean`,
#'   `<index>_rank_lower`, `<index>_rank_upper`, `<index>_tier`).
#'   [plot()][plot.qnv_stability] draws mean performance against stability.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' st <- qnv_stability(fit)
#' st
#' plot(st, index = "asv")
#' @export
qnv_stability <- function(fit, level = 0.95, rank_by = NULL,
                          tier_probability = 0.9) {
  check_fit(fit)
  warn_if_unconverged(fit, "qnv_stability()")
  check_level(level)
  check_level(tier_probability, "tier_probability")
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
  available <- intersect(c("waas", "asv", "variance"), names(indices))
  if (is.null(rank_by)) rank_by <- available[1L]
  if (!is.character(rank_by) || length(rank_by) != 1L ||
      !rank_by %in% available) {
    stop_arg("`rank_by` must be one of ",
             paste0("\"", available, "\"", collapse = ", "),
             " for this fit, not ", format_value(rank_by), ".")
  }
  # one index's draws at a time
  for (nm in names(indices)) {
    x <- indices[[nm]](fit)
    s <- column_summary(x, level, prefix = index_columns[[nm]])
    stats_of <- c("_mean", "_lower", "_upper")
    if (nm == "asv") {
      # a ratio of singular values: read and sorted by its median
      s$asv_median <- matrixStats::colMedians(x, useNames = FALSE)
      stats_of <- c("_mean", "_median", "_lower", "_upper")
    }
    out <- cbind(out, s[paste0(index_columns[[nm]], stats_of)])
    if (nm == rank_by) ranked <- stability_ranks(x, level, tier_probability)
  }
  names(ranked) <- paste(index_columns[[rank_by]], names(ranked), sep = "_")
  out <- cbind(out, ranked)
  structure(out, class = c("qnv_stability", "data.frame"), level = level,
            verdict = verdict_caption(fit), response = tr$response,
            ranked_by = rank_by, tier_probability = tier_probability)
}

# The posterior of each genotype's rank on a stability index (columns of
# the draws matrix `x`, small is stable, rank 1 the most stable) and its
# tier: walking down the genotypes by mean rank, a genotype opens a new
# tier when it is less stable than the tier's first genotype in at least
# `tier_probability` of the draws.
stability_ranks <- function(x, level, tier_probability) {
  ranks <- row_ranks(-x)
  s <- column_summary(ranks, level)
  by_rank <- order(s$mean)
  tier <- integer(ncol(x))
  first <- 1L
  n_tier <- 0L
  while (first <= length(by_rank)) {
    n_tier <- n_tier + 1L
    leader <- by_rank[first]
    rest <- by_rank[-seq_len(first)]
    apart <- colMeans(x[, leader] < x[, rest, drop = FALSE]) >=
      tier_probability
    last <- if (any(apart)) first + which(apart)[1L] - 1L
            else length(by_rank)
    tier[by_rank[first:last]] <- n_tier
    first <- last + 1L
  }
  data.frame(rank_mean = s$mean, rank_lower = s$lower,
             rank_upper = s$upper, tier = tier)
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
  by <- attr(x, "ranked_by")
  prefix <- index_columns[[by %||% "waas"]]
  rank_col <- paste0(prefix, "_rank_mean")
  tier_col <- paste0(prefix, "_tier")
  if (!is.null(by) && all(c(rank_col, tier_col) %in% names(tab))) {
    p <- attr(x, "tier_probability") %||% 0.9
    cat(strwrap(sprintf(paste(
      "Sorted by the posterior mean rank on %s (1 is the most stable).",
      "A genotype opens a new tier when it is less stable than the first",
      "of the tier above with posterior probability %g or more; within a",
      "tier the order is not supported by the posterior."),
      index_name(by), p)), sep = "\n")
    if (all(tab[[tier_col]] == 1L) && nrow(tab) > 1L) {
      cat("", strwrap(sprintf(paste(
        "All %d genotypes are in one tier: none is less stable than the",
        "most stable with probability %g, so the posterior supports no",
        "order of their stability."), nrow(tab), p)), sep = "\n")
    } else {
      cat(sprintf("%d tiers.\n", max(tab[[tier_col]])))
    }
    cat("\n")
    tab <- tab[order(tab[[rank_col]]), , drop = FALSE]
    # the tier and the rank first, where the eye starts
    first <- c("genotype", tier_col, grep(paste0("^", prefix, "_rank_"),
                                          names(tab), value = TRUE))
    tab <- tab[c(first, setdiff(names(tab), first))]
  } else if ("asv_median" %in% names(tab)) {
    cat("Sorted by the posterior median of ASV, which draws with a small",
        "second singular value do not inflate as they do its mean.\n\n")
    tab <- tab[order(tab$asv_median), , drop = FALSE]
  }
  num <- vapply(tab, is.numeric, logical(1)) &
    !grepl("_tier$", names(tab))
  tab[num] <- lapply(tab[num], format_significant, digits = digits)
  print(tab, right = TRUE, row.names = FALSE)
  if (!is.null(attr(x, "verdict"))) {
    cat("\n", strwrap(attr(x, "verdict")), sep = "\n")
  }
  invisible(x)
}

# The stability indices as `index` and `rank_by` name them, and the stem of
# their columns: the interaction variance's says what it is a variance of,
# so that `interaction_variance_mean` cannot be read as the variance of the
# mean.
index_columns <- c(waas = "waas", asv = "asv",
                   variance = "interaction_variance")

index_name <- function(index) {
  switch(index, waas = "WAAS", asv = "the AMMI stability value (ASV)",
         variance = "the interaction variance")
}

#' Mean performance against stability
#'
#' Each genotype at the posterior means of its mean over environments and
#' of a stability index. The dashed lines are the averages over genotypes:
#' stable, high-yielding genotypes sit in the corner of high performance and
#' low index.
#'
#' As in the biplots, a trial with up to 20 genotypes has every genotype
#' labelled, a larger one at most 20, those a breeder decides about, in this
#' order: the genotypes no other beats on both mean and stability (the
#' front of the trade-off), the three best by mean, the three most stable,
#' the rest of the five best, the three least stable, the three worst, then
#' those farthest from the average. The labelled genotypes carry both
#' credible intervals as error bars; the others are small points. The
#' caption says how many are labelled.
#'
#' @param x A `qnv_stability` from [qnv_stability()].
#' @param index The stability index: `"waas"`, `"asv"` or `"variance"`;
#'   by default `"waas"` when the fit has it, otherwise `"variance"`.
#' @param label Genotype labels: `"auto"` (at most 20), `"all"`, `"none"`
#'   or a vector of genotype names.
#' @param intervals Which genotypes carry their credible intervals:
#'   `"labelled"`, `"all"` or `"none"`.
#' @param direction `"higher"` when larger means are better, `"lower"` when
#'   smaller are: it decides which genotypes matter.
#' @param ... Not used.
#' @return A ggplot object whose `$data` has one row per genotype, with
#'   `labelled` and `importance`.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' st <- qnv_stability(fit)
#' plot(st, label = c("G1", "G2"))
#' @export
plot.qnv_stability <- function(x, index = NULL, label = "auto",
                               intervals = c("labelled", "all", "none"),
                               direction = c("higher", "lower"), ...) {
  intervals <- match_choice(intervals)
  direction <- match_choice(direction)
  add_caption(stability_figure(x, index, label, intervals, direction),
              attr(x, "verdict"))
}

# The figure of plot.qnv_stability(), before the fit's verdict is added.
stability_figure <- function(x, index, label = "auto",
                             intervals = "labelled", direction = "higher") {
  available <- names(index_columns)[paste0(index_columns, "_mean") %in%
                                      names(x)]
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
  column <- index_columns[[index]]
  d$index_mean <- d[[paste0(column, centre)]]
  d$index_lower <- d[[paste0(column, "_lower")]]
  d$index_upper <- d[[paste0(column, "_upper")]]
  d$importance <- stability_importance(d$mean, d$index_mean, direction)
  d$labelled <- resolve_labels(label, "label", as.character(d$genotype),
                               d$importance <= max_genotype_labels,
                               "genotypes")
  barred <- switch(intervals, labelled = d[d$labelled, ], all = d,
                   none = d[0L, ])
  many <- nrow(d) > max_genotype_labels
  name <- switch(index, waas = "WAAS (weighted average of absolute scores)",
                 asv = "AMMI stability value",
                 variance = "Interaction variance across environments")
  n_lab <- sum(d$labelled)
  ggplot2::ggplot(d, ggplot2::aes(x = .data$mean, y = .data$index_mean)) +
    ggplot2::geom_vline(xintercept = mean(d$mean), linetype = "dashed",
                        colour = "grey60") +
    ggplot2::geom_hline(yintercept = mean(d$index_mean), linetype = "dashed",
                        colour = "grey60") +
    ggplot2::geom_errorbar(data = barred,
                           ggplot2::aes(ymin = .data$index_lower,
                                        ymax = .data$index_upper),
                           width = 0, colour = "grey40") +
    ggplot2::geom_errorbar(data = barred,
                           ggplot2::aes(xmin = .data$lower,
                                        xmax = .data$upper),
                           width = 0, colour = "grey40",
                           orientation = "y") +
    ggplot2::geom_point(data = d[!d$labelled, ], colour = "#1b7837",
                        size = if (many) 1.2 else 2,
                        alpha = if (many) 0.5 else 1) +
    ggplot2::geom_point(data = d[d$labelled, ], colour = "#1b7837",
                        size = 2) +
    ggrepel::geom_text_repel(data = d[d$labelled, ],
                             ggplot2::aes(label = .data$genotype),
                             size = 3.2, seed = 1, max.overlaps = Inf,
                             min.segment.length = 0.2) +
    ggplot2::labs(
      x = sprintf("Mean %s over environments",
                  attr(x, "response") %||% "response"),
      y = name,
      title = "Mean performance and stability",
      subtitle = if (!is.null(attr(x, "level"))) {
        sprintf("posterior %s with %g%% credible intervals",
                if (index == "asv") "medians of ASV, means of the rest"
                else "means", 100 * attr(x, "level"))
      },
      caption = if (n_lab < nrow(d) || nrow(barred) < nrow(d)) {
        sprintf(paste("%d of %d genotypes labelled, %d with intervals",
                      "(`label`, `intervals`)"), n_lab, nrow(d),
                nrow(barred))
      }) +
    ggplot2::theme_minimal()
}

# The rank of each genotype's importance in the performance-stability
# figure (1 the most important): the front of the trade-off (no genotype
# has both a better mean and a smaller index), the three best by mean, the
# three most stable, the rest of the five best, the three least stable, the
# three worst, then from the farthest from the average point, in units of
# each axis' spread.
stability_importance <- function(mean, index, direction = "higher") {
  n <- length(mean)
  good <- order(if (direction == "higher") -mean else mean, index)
  # along the genotypes from the best mean down, those more stable than
  # every better one
  best_index_above <- c(Inf, utils::head(cummin(index[good]), -1L))
  front <- good[index[good] < best_index_above]
  stable <- order(index)
  first <- function(v, k) v[seq_len(min(k, n))]
  spread <- function(v) if (n > 1L && stats::sd(v) > 0) stats::sd(v) else 1
  far <- order(-(((mean - mean(mean)) / spread(mean))^2 +
                   ((index - mean(index)) / spread(index))^2))
  ranked <- unique(c(front, first(good, 3L), first(stable, 3L),
                     first(good, 5L), first(rev(stable), 3L),
                     first(rev(good), 3L), far))
  match(seq_len(n), ranked)
}
