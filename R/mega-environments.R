#' Mega-environments: environments that share their winner
#'
#' A mega-environment is a group of environments that share a winner, the
#' genotype with the best cell mean there. By default (`method = "winner"`)
#' environments are grouped as the classical analysis groups them, by their
#' most probable winner, so that a genotype wins at most one
#' mega-environment; the uncertainty is carried beside it.
#'
#' An environment whose winner is uncertain would otherwise stand alone for
#' a genotype that wins it in a minority of the draws. So a single
#' environment is a mega-environment of its own only when its winner is
#' unlike that of every other environment with high probability: the
#' probability that they share their winner is at most `1 - distinct` for
#' every other environment. Otherwise it joins the mega-environment whose
#' winner is most probably its own winner too (ties broken by the average
#' probability of sharing the winner with its environments). When no group
#' stands, all environments form one, won by the genotype most often best
#' in them.
#'
#' The winner of an environment in a draw is the genotype with the largest
#' cell mean there (the smallest with `direction = "lower"`), computed from
#' all the terms of the model, so that the probabilities hold whatever the
#' number of terms a biplot shows. The which-won-where view
#' ([qnv_biplot()]) draws the same question in two dimensions without its
#' uncertainty; this gives the probabilities.
#'
#' `method = "cluster"` instead clusters the environments on the
#' probability that two share their winner (average linkage on
#' \eqn{1 - P}), cut at `threshold` or into `n_mega` groups, and gives each
#' group the genotype most probably best on its mean: a genotype may then win
#' several groups, and an uncertain environment forms a group of its own.
#'
#' @param fit A `qnv_fit`.
#' @param direction `"higher"` when larger values of the response are better,
#'   `"lower"` when smaller values are.
#' @param method `"winner"` (group by the most probable winner) or
#'   `"cluster"` (cluster on the probability of sharing the winner).
#' @param distinct For `method = "winner"`: a single environment stands
#'   alone only when it shares its winner with every other environment with
#'   probability at most `1 - distinct`.
#' @param threshold For `method = "cluster"`: environments join a
#'   mega-environment while their average probability of sharing the winner
#'   is at least `threshold`.
#' @param n_mega For `method = "cluster"`: the number of mega-environments,
#'   in place of `threshold`.
#' @return An object of class `qnv_mega_environments`: a list with
#'   * `probability`: the environments x environments matrix of P(same
#'     winner), symmetric with ones on the diagonal;
#'   * `environments`: one row per environment, mega-environment by
#'     mega-environment, with its `mega`-environment, its own most probable
#'     `winner` and `p_winner`, the probability that this genotype is best
#'     there, and `p_mega_winner`, the probability that the winner of its
#'     mega-environment is best there;
#'   * `mega`: one row per mega-environment, with its environments, its
#'     `winner` and `p_best_on_mean`, the probability that the winner has
#'     the best mean over the mega-environment's environments;
#'   * `tree`: the [stats::hclust()] clustering (`method = "cluster"`);
#'   * `settings`.
#'
#'   [plot()][plot.qnv_mega_environments] draws the matrix with the
#'   mega-environments framed.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                model = "gge", chains = 2, iter = 400, seed = 1)
#' me <- qnv_mega_environments(fit)
#' me$mega
#' me$environments
#' plot(me)
#' @export
qnv_mega_environments <- function(fit, direction = c("higher", "lower"),
                                  method = c("winner", "cluster"),
                                  distinct = 0.9, threshold = 0.5,
                                  n_mega = NULL) {
  check_fit(fit)
  warn_if_unconverged(fit, "qnv_mega_environments()")
  direction <- match_choice(direction)
  method <- match_choice(method)
  check_level(distinct, "distinct")
  check_level(threshold, "threshold")
  tr <- fit$trial
  if (!is.null(n_mega)) {
    if (method != "cluster") {
      stop_arg("`n_mega` is for `method = \"cluster\"`; grouping by the ",
               "winner gives as many mega-environments as the data have ",
               "distinct winners.")
    }
    n_mega <- check_count(n_mega, "n_mega", 1)
    if (n_mega > tr$J) {
      stop_arg("`n_mega` must be at most the number of environments, ",
               tr$J, ", not ", n_mega, ".")
    }
  }
  winners <- environment_winners(fit, direction)
  S <- nrow(winners)
  prob <- same_winner_probability(winners)
  dimnames(prob) <- list(tr$environments, tr$environments)
  # P(best) of every genotype (rows) in every environment (columns)
  env_best <- matrix(tabulate(winners + rep((seq_len(tr$J) - 1L) * tr$I,
                                            each = S), tr$I * tr$J) / S,
                     tr$I, tr$J)

  tree <- NULL
  if (method == "winner") {
    grouped <- group_by_winner(env_best, prob, distinct)
    group <- grouped$group
    mega_winner <- grouped$winner
  } else {
    if (tr$J >= 2L) {
      tree <- stats::hclust(stats::as.dist(1 - prob), method = "average")
    }
    group <- if (is.null(tree)) 1L
             else if (!is.null(n_mega)) stats::cutree(tree, k = n_mega)
             else stats::cutree(tree, h = 1 - threshold)
    # number the mega-environments in the order the clustering lays them out
    if (!is.null(tree)) group <- match(group, unique(group[tree$order]))
  }
  on_mean <- lapply(seq_len(max(group)), function(m) {
    prob_largest(oriented(genotype_means(fit, which(group == m)), direction))
  })
  if (method == "cluster") mega_winner <- vapply(on_mean, which.max, 1L)
  p_mega_winner <- env_best[cbind(mega_winner[group], seq_len(tr$J))]
  ord <- if (method == "cluster" && !is.null(tree)) tree$order
         else order(group, -p_mega_winner)
  own <- max.col(t(env_best), "first")
  environments <- data.frame(
    environment = label_factor(tr$environments[ord], tr$environments),
    mega = group[ord],
    winner = tr$genotypes[own][ord],
    p_winner = env_best[cbind(own, seq_len(tr$J))][ord],
    p_mega_winner = p_mega_winner[ord])
  mega <- data.frame(
    mega = seq_len(max(group)),
    n_environments = tabulate(group, max(group)),
    environments = vapply(seq_len(max(group)), function(m) {
      paste(tr$environments[ord][group[ord] == m], collapse = ", ")
    }, ""),
    winner = tr$genotypes[mega_winner],
    p_best_on_mean = vapply(seq_len(max(group)), function(m) {
      on_mean[[m]][mega_winner[m]]
    }, numeric(1)))
  structure(
    list(probability = prob, environments = environments, mega = mega,
         tree = tree,
         settings = list(direction = direction, method = method,
                         distinct = distinct, threshold = threshold,
                         n_mega = n_mega, response = tr$response,
                         verdict = verdict_caption(fit))),
    class = "qnv_mega_environments")
}

# The J x J matrix of the fraction of draws in which two environments have
# the same winner, from the draws x environments matrix of winners.
same_winner_probability <- function(winners) {
  J <- ncol(winners)
  prob <- matrix(0, J, J)
  for (j in seq_len(J)) prob[, j] <- colMeans(winners == winners[, j])
  prob
}

# Environments grouped by their most probable winner, from `env_best`, the
# genotypes x environments matrix of P(best), and `same`, the environments'
# P(same winner). A group of one environment stands only when that
# environment shares its winner with every other with probability at most
# 1 - `distinct`; the others join the standing group whose winner is most
# probably best in them, then the one they most often share a winner with,
# then the largest. `group`: the group of each environment, numbered from
# the largest; `winner`: each group's winner (row of env_best).
group_by_winner <- function(env_best, same, distinct) {
  J <- ncol(env_best)
  own <- max.col(t(env_best), "first")
  size <- tabulate(own, nrow(env_best))[own]
  alone <- size == 1L
  others <- same
  diag(others) <- 0
  stands <- !alone | apply_rows_max_or_zero(others) <= 1 - distinct
  if (!any(stands)) {
    # no winner holds: one mega-environment, won where it is most often best
    best <- which.max(rowSums(env_best))
    return(list(group = rep(1L, J), winner = best))
  }
  winners <- unique(own[stands])
  members <- lapply(winners, function(w) which(own == w & stands))
  joined <- own
  for (j in which(!stands)) {
    shared <- vapply(members, function(m) mean(same[j, m]), numeric(1))
    n <- lengths(members)
    pick <- order(-env_best[winners, j], -shared, -n)[1L]
    joined[j] <- winners[pick]
  }
  counts <- tabulate(joined, nrow(env_best))[winners]
  winners <- winners[order(-counts, winners)]
  list(group = match(joined, winners), winner = winners)
}

# The largest value of each row, 0 for a matrix without columns to compare.
apply_rows_max_or_zero <- function(x) {
  if (ncol(x) < 2L) return(rep(0, nrow(x)))
  matrixStats::rowMaxs(x, useNames = FALSE)
}

#' @export
print.qnv_mega_environments <- function(x, digits = 2, ...) {
  cat(sprintf("%d mega-environment%s of %d environments (%s %s is better)\n\n",
              nrow(x$mega), plural(nrow(x$mega)), nrow(x$environments),
              x$settings$direction, x$settings$response))
  tab <- x$mega
  tab$p_best_on_mean <- format_significant(tab$p_best_on_mean, digits)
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
                               row$p_best_on_mean))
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
