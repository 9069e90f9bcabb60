#' Mega-environments: environments that share their winner
#'
#' For every pair of environments, the posterior probability that the same
#' genotype has the best cell mean in both; environments are then clustered
#' on it (average linkage on \eqn{1 - P}) into mega-environments, groups of
#' environments where one genotype tends to win. Each mega-environment gets
#' its winner, the genotype most probably best on the mean over its
#' environments, and that probability.
#'
#' The winner of an environment in a draw is the genotype with the largest
#' cell mean there (the smallest with `direction = "lower"`), computed from
#' all the terms of the model, so that the probabilities hold whatever the
#' number of terms a biplot shows. The which-won-where view
#' ([qnv_biplot()]) draws the same question in two dimensions without its
#' uncertainty; this gives the probabilities.
#'
#' @param fit A `qnv_fit`.
#' @param direction `"higher"` when larger values of the response are better,
#'   `"lower"` when smaller values are.
#' @param threshold Environments join a mega-environment while their average
#'   probability of sharing the winner is at least `threshold`.
#' @param n_mega The number of mega-environments, in place of `threshold`.
#' @return An object of class `qnv_mega_environments`: a list with
#'   * `probability`: the environments x environments matrix of P(same
#'     winner), symmetric with ones on the diagonal;
#'   * `environments`: one row per environment in the order of the
#'     clustering, with its `mega`-environment, its most probable `winner`
#'     and `p_winner`;
#'   * `mega`: one row per mega-environment, with its environments, its
#'     `winner` and `p_winner`;
#'   * `tree`: the [stats::hclust()] clustering;
#'   * `settings`.
#'
#'   [plot()][plot.qnv_mega_environments] draws the matrix ordered by the
#'   clustering.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                model = "gge", chains = 2, iter = 400, seed = 1)
#' me <- qnv_mega_environments(fit)
#' me$mega
#' plot(me)
#' @export
qnv_mega_environments <- function(fit, direction = c("higher", "lower"),
                                  threshold = 0.5, n_mega = NULL) {
  check_fit(fit)
  warn_if_unconverged(fit, "qnv_mega_environments()")
  direction <- match_choice(direction)
  check_level(threshold, "threshold")
  tr <- fit$trial
  if (!is.null(n_mega)) n_mega <- check_count(n_mega, "n_mega", 1)
  if (!is.null(n_mega) && n_mega > tr$J) {
    stop_arg("`n_mega` must be at most the number of environments, ",
             tr$J, ", not ", n_mega, ".")
  }
  winners <- environment_winners(fit, direction)
  S <- nrow(winners)
  prob <- matrix(0, tr$J, tr$J, dimnames = list(tr$environments,
                                                tr$environments))
  for (j in seq_len(tr$J)) prob[, j] <- colMeans(winners == winners[, j])

  tree <- if (tr$J >= 2L) {
    stats::hclust(stats::as.dist(1 - prob), method = "average")
  }
  group <- if (is.null(tree)) 1L
           else if (!is.null(n_mega)) stats::cutree(tree, k = n_mega)
           else stats::cutree(tree, h = 1 - threshold)
  ord <- if (is.null(tree)) 1L else tree$order
  # number the mega-environments in the order the clustering lays them out
  group <- match(group, unique(group[ord]))

  env_best <- vapply(seq_len(tr$J), function(j) {
    tabulate(winners[, j], tr$I) / S
  }, numeric(tr$I))
  env_best <- matrix(env_best, tr$I)
  environments <- data.frame(
    environment = label_factor(tr$environments[ord], tr$environments),
    mega = group[ord],
    winner = tr$genotypes[max.col(t(env_best), "first")][ord],
    p_winner = apply(env_best, 2L, max)[ord])
  mega <- do.call(rbind, lapply(sort(unique(group)), function(m) {
    members <- which(group == m)
    p <- prob_largest(oriented(genotype_means(fit, members), direction))
    data.frame(mega = m, n_environments = length(members),
               environments = paste(tr$environments[intersect(ord, members)],
                                    collapse = ", "),
               winner = tr$genotypes[which.max(p)], p_winner = max(p))
  }))
  structure(
    list(probability = prob, environments = environments, mega = mega,
         tree = tree,
         settings = list(direction = direction, threshold = threshold,
                         n_mega = n_mega, response = tr$response,
                         verdict = verdict_caption(fit))),
    class = "qnv_mega_environments")
}

#' @export
print.qnv_mega_environments <- function(x, digits = 2, ...) {
  cat(sprintf("%d mega-environment%s of %d environments (%s %s is better)\n\n",
              nrow(x$mega), plural(nrow(x$mega)), nrow(x$environments),
              x$settings$direction, x$settings$response))
  tab <- x$mega
  tab$p_winner <- format_significant(tab$p_winner, digits)
  long <- nchar(tab$environments) > 40L
  tab$environments[long] <- paste0(substr(tab$environments[long], 1L, 37L),
                                   "...")
  print(tab, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' Plot mega-environments
#'
#' The matrix of the probability that two environments share their winner,
#' with environments in the order of the clustering, a frame around each
#' mega-environment and, to its right, its winner and the probability that the
#' winner is best on the mean over its environments.
#'
#' @param x A `qnv_mega_environments` from [qnv_mega_environments()].
#' @param ... Not used.
#' @return A ggplot object; its `$data` has one row per pair of
#'   environments.
#' @export
plot.qnv_mega_environments <- function(x, ...) {
  add_caption(mega_environment_figure(x), x$settings$verdict)
}

# The figure of plot.qnv_mega_environments(), before the fit's verdict.
mega_environment_figure <- function(x) {
  env <- x$environments
  levels <- as.character(env$environment)
  J <- length(levels)
  d <- data.frame(
    environment = factor(rep(levels, J), levels = levels),
    partner = factor(rep(levels, each = J), levels = rev(levels)),
    probability = as.vector(x$probability[levels, levels]))
  pos <- seq_len(J)
  blocks <- do.call(rbind, lapply(x$mega$mega, function(m) {
    at <- pos[env$mega == m]
    row <- x$mega[x$mega$mega == m, ]
    data.frame(xmin = min(at) - 0.5, xmax = max(at) + 0.5,
               ymin = J + 1 - max(at) - 0.5, ymax = J + 1 - min(at) + 0.5,
               label = sprintf("M%d: %s (%.2f)", m, row$winner,
                               row$p_winner))
  }))
  ggplot2::ggplot(d, ggplot2::aes(x = .data$environment, y = .data$partner,
                                  fill = .data$probability)) +
    ggplot2::geom_tile() +
    ggplot2::scale_fill_viridis_c(limits = c(0, 1), option = "mako",
                                  direction = -1,
                                  name = "P(same winner)") +
    ggplot2::geom_rect(data = blocks, inherit.aes = FALSE,
                       ggplot2::aes(xmin = .data$xmin, xmax = .data$xmax,
                                    ymin = .data$ymin, ymax = .data$ymax),
                       fill = NA, colour = "#d7301f", linewidth = 0.7) +
    ggplot2::geom_text(data = blocks, inherit.aes = FALSE,
                       ggplot2::aes(x = J + 0.8,
                                    y = (.data$ymin + .data$ymax) / 2,
                                    label = .data$label),
                       hjust = 0, size = 3, colour = "#99000d") +
    ggplot2::coord_cartesian(clip = "off") +
    ggplot2::labs(
      x = NULL, y = NULL,
      title = "Mega-environments",
      subtitle = sprintf(paste0("Probability that two environments share ",
                                "their winner (%s %s is better);\nframed: ",
                                "mega-environments; right: winner and ",
                                "P(best on their mean)"),
                         x$settings$direction, x$settings$response)) +
    ggplot2::theme_minimal() +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 90,
                                                       hjust = 1,
                                                       vjust = 0.5),
                   panel.grid = ggplot2::element_blank(),
                   legend.position = "bottom",
                   legend.key.width = grid::unit(2.5, "lines"),
                   plot.margin = ggplot2::margin(5.5, 130, 5.5, 5.5))
}
