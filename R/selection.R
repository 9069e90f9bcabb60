#' Posterior probabilities for selecting genotypes
#'
#' For a selection intensity (the fraction of genotypes kept) and a trait
#' where higher or lower values are better, computes from the posterior
#' draws of the cell means:
#'
#' * in each environment, the probability that a genotype is the best one
#'   (`p_best`, the win probability of the which-won-where view) and that it
#'   is among the selected (`p_selected`);
#' * across environments, the same for the genotype's mean over the
#'   environments of the trial;
#' * the probability that the genotype is among the most stable, with the
#'   same number of genotypes (`p_stable`), and the joint probability of
#'   being selected and stable (`p_selected_stable`).
#'
#' The `n_selected = max(1, floor(intensity * I))` best genotypes of a draw
#' are selected. Stability is the genotype's interaction variance across
#' environments, \eqn{\sum_j ge_{ij}^2 / (J - 1)} with \eqn{ge} the
#' double-centred table of cell means of the draw (for AMMI the
#' multiplicative interaction), or, with `stability = "asv"`, the AMMI
#' stability value of [qnv_stability()] (AMMI fits with two or more terms).
#' Each probability is the fraction of the draws (all chains) in which the
#' event holds; with \eqn{S} draws its Monte Carlo error is at most about
#' \eqn{0.5 / \sqrt{S_{eff}}}.
#'
#' @param fit A `qnv_fit`.
#' @param intensity Fraction of the genotypes selected, in (0, 1].
#' @param direction `"higher"` when larger values of the response are
#'   better, `"lower"` when smaller values are.
#' @param stability `"variance"` (interaction variance) or `"asv"` (AMMI
#'   stability value).
#' @param level Probability of the central credible intervals.
#' @return An object of class `qnv_selection`: a list with
#'   * `genotypes`: one row per genotype, with the posterior mean and
#'     interval of its mean over environments (`mean`, `sd`, `lower`,
#'     `upper`), `p_best`, `p_selected`, the stability measure
#'     (`stability_mean`, `stability_lower`, `stability_upper`), `p_stable`
#'     and `p_selected_stable`, sorted from most to least likely selected;
#'   * `cells`: one row per genotype and environment, with the cell mean and
#'     its interval, `p_best` and `p_selected`;
#'   * `settings`: the arguments and `n_selected`.
#'
#'   [plot()][plot.qnv_selection] draws it.
#' @seealso [qnv_pairwise()] for the probability that one genotype beats
#'   another, [qnv_stability()] for the stability indices.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' sel <- qnv_selection(fit, intensity = 0.25)
#' sel$genotypes
#' head(sel$cells)
#' plot(sel)
#' @export
qnv_selection <- function(fit, intensity = 0.2,
                          direction = c("higher", "lower"),
                          stability = c("variance", "asv"), level = 0.95) {
  check_fit(fit)
  warn_if_unconverged(fit, "qnv_selection()")
  direction <- match_choice(direction)
  stability <- match_choice(stability)
  check_level(level)
  tr <- fit$trial
  n_sel <- check_intensity(intensity, tr$I)

  cell_tab <- data.frame(
    genotype = label_factor(rep(tr$genotypes, tr$J), tr$genotypes),
    environment = label_factor(rep(tr$environments, each = tr$I),
                               tr$environments),
    cell_selection(fit, n_sel, direction, level)
  )

  means <- genotype_means(fit)
  perf <- column_summary(means, level)
  good_means <- oriented(means, direction)
  rm(means)
  p_best <- prob_largest(good_means)
  selected <- among_top(good_means, n_sel)
  rm(good_means)
  stab <- stability_draws(fit, stability)
  stab_tab <- column_summary(stab, level, prefix = "stability")
  stable <- among_lowest(stab, n_sel)
  rm(stab)
  geno <- data.frame(
    genotype = label_factor(tr$genotypes, tr$genotypes),
    perf,
    p_best = p_best,
    p_selected = colMeans(selected),
    stab_tab[c("stability_mean", "stability_lower", "stability_upper")],
    p_stable = colMeans(stable),
    p_selected_stable = colMeans(selected & stable)
  )
  geno <- geno[order(-geno$p_selected, if (direction == "higher") -geno$mean
                     else geno$mean), ]
  rownames(geno) <- NULL

  structure(
    list(genotypes = geno, cells = cell_tab,
         settings = list(intensity = intensity, n_selected = n_sel,
                         direction = direction, stability = stability,
                         level = level, response = tr$response,
                         verdict = verdict_caption(fit))),
    class = "qnv_selection"
  )
}

# The columns of the table of cells: the summary of each cell mean, and the
# probabilities that the genotype is the best and among the n_sel best in
# the environment. Environments are taken a block at a time, their cells
# genotype by genotype (cells_by_genotype()), so that a single max.col()
# and a single selection of the n_sel-th largest value serve every draw of
# every environment, with no copy in between.
cell_selection <- function(fit, n_sel, direction, level) {
  tr <- fit$trial
  I <- tr$I
  S <- draw_count(fit)
  terms <- table_terms(fit)
  parts <- lapply(column_blocks(tr$J, S, per_column = 3 * I), function(js) {
    nb <- length(js)
    by_genotype <- cells_by_genotype(js, I)
    x <- table_cell_draws(fit, by_genotype, terms)
    # the summaries back in the table's order, genotypes fastest
    summary <- column_summary(x, level)[order(by_genotype), , drop = FALSE]
    good <- oriented(x, direction)
    rm(x)
    dim(good) <- c(S * nb, I)
    winner <- max.col(good, ties.method = "first")
    block_env <- rep(seq_len(nb), each = S)
    wins <- tabulate((block_env - 1L) * I + winner, nb * I) / S
    top <- among_top(good, n_sel)
    rm(good)
    dim(top) <- c(S, nb * I)
    selected <- matrix(colMeans(top), nb, I)
    data.frame(summary, p_best = wins, p_selected = as.vector(t(selected)))
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

# Draws x genotypes matrix of the stability measure (small is stable).
stability_draws <- function(fit, stability) {
  if (stability == "variance") return(interaction_variance_draws(fit))
  if (fit$model != "ammi" || fit$K < 2L) {
    stop_arg("The AMMI stability value needs an AMMI fit with at least two ",
             "terms; use `stability = \"variance\"` for this fit.")
  }
  asv_by_chain(fit)
}

#' @export
print.qnv_selection <- function(x, digits = 3, ...) {
  s <- x$settings
  cat(sprintf(paste("Selection of the %d best of %d genotypes (%s is better)",
                    "on the mean over environments;\nstability by %s;",
                    "%g%% credible intervals.\n\n"),
              s$n_selected, nrow(x$genotypes), s$direction,
              if (s$stability == "variance") "interaction variance"
              else "AMMI stability value", 100 * s$level))
  tab <- x$genotypes
  num <- vapply(tab, is.numeric, logical(1))
  tab[num] <- lapply(tab[num], format_significant, digits = digits)
  print(tab, right = TRUE, row.names = FALSE)
  cat("\n$cells holds the probabilities within each environment.\n")
  if (!is.null(s$verdict)) cat(strwrap(s$verdict), sep = "\n")
  invisible(x)
}

#' @export
as.data.frame.qnv_selection <- function(x, ...) x$genotypes

#' Plot selection probabilities
#'
#' `type = "performance"`: genotypes ranked by their posterior mean over
#' environments, drawn with its credible interval and coloured by the
#' probability of being selected. `type = "probability"`: bars of the
#' probabilities of being selected, among the most stable, and both,
#' genotypes ordered by the probability of being selected. `type = "best"`:
#' a heatmap of the probability that each genotype is the best in each
#' environment, with the environments grouped by their most probable winner
#' and the genotypes ordered by the number of environments they win.
#'
#' A figure shows at most `top` genotypes and those named in `genotypes`:
#' the most likely selected for the first two types, and for `"best"` the
#' winners of environments and then those most probably best somewhere (of
#' a trial with more than `top` genotypes, those below 0.05 in every
#' environment are left out unless named). The caption says how many are
#' not shown.
#'
#' @param x A `qnv_selection` from [qnv_selection()].
#' @param type Which plot.
#' @param top The most genotypes shown, a positive whole number; `Inf`
#'   shows them all.
#' @param genotypes Names of genotypes shown whatever their rank.
#' @param ... Not used.
#' @return A ggplot object.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' sel <- qnv_selection(fit, intensity = 0.25)
#' plot(sel, top = 5, genotypes = "G8")
#' plot(sel, type = "best")
#' @export
plot.qnv_selection <- function(x, type = c("performance", "probability",
                                           "best"),
                               top = default_top, genotypes = NULL, ...) {
  type <- match_choice(type)
  top <- check_top(top)
  named <- check_named_genotypes(genotypes,
                                 levels(x$cells$genotype) %||%
                                   as.character(x$genotypes$genotype))
  add_caption(selection_figure(x, type, top, named), x$settings$verdict)
}

# The figure of plot.qnv_selection(), before the fit's verdict is added.
selection_figure <- function(x, type, top = Inf, named = character()) {
  s <- x$settings
  better <- if (s$direction == "higher") "highest" else "lowest"
  if (type == "best") return(best_figure(x$cells, better, top, named))
  all <- x$genotypes
  # the table is sorted from the most to the least likely selected
  shown <- shown_genotypes(all$genotype, top, named)
  g <- all[as.character(all$genotype) %in% shown, ]
  g$genotype <- droplevels(g$genotype)
  caption <- left_out_caption(nrow(g), nrow(all),
                              "shown, the most likely selected")
  if (type == "performance") {
    g$genotype <- stats::reorder(g$genotype,
                                 if (s$direction == "higher") g$mean
                                 else -g$mean)
    ggplot2::ggplot(g, ggplot2::aes(x = .data$mean, y = .data$genotype,
                                    colour = .data$p_selected)) +
      ggplot2::geom_errorbar(ggplot2::aes(xmin = .data$lower,
                                          xmax = .data$upper),
                             width = 0.3, orientation = "y",
                             linewidth = 0.8) +
      ggplot2::geom_point(size = 3) +
      ggplot2::scale_colour_viridis_c(limits = c(0, 1), end = 0.9,
                                      name = "P(selected)") +
      ggplot2::labs(
        x = sprintf("Mean %s over environments (%g%% interval)", s$response,
                    100 * s$level),
        y = NULL,
        title = sprintf("Genotypes ranked; %d of %d selected", s$n_selected,
                        nrow(all)),
        caption = caption) +
      ggplot2::theme_minimal()
  } else {
    long <- data.frame(
      genotype = stats::reorder(rep(g$genotype, 3L),
                                rep(g$p_selected + 1e-3 * g$p_stable, 3L)),
      event = factor(rep(c("selected", "stable", "selected and stable"),
                         each = nrow(g)),
                     levels = c("selected", "stable", "selected and stable")),
      probability = c(g$p_selected, g$p_stable, g$p_selected_stable))
    ggplot2::ggplot(long, ggplot2::aes(x = .data$probability,
                                       y = .data$genotype,
                                       fill = .data$event)) +
      ggplot2::geom_col(position = ggplot2::position_dodge(width = 0.8),
                        width = 0.75, orientation = "y") +
      ggplot2::scale_x_continuous(limits = c(0, 1)) +
      ggplot2::guides(fill = ggplot2::guide_legend(reverse = TRUE)) +
      ggplot2::labs(x = "Posterior probability", y = NULL, fill = NULL,
                    title = sprintf(paste("Probability of being among the %d",
                                          "best and the %d most stable"),
                                    s$n_selected, s$n_selected),
                    caption = caption) +
      ggplot2::theme_minimal()
  }
}

# The P(best) heatmap of the genotypes that win somewhere: winners of
# environments first, then those most often best; of a trial larger than
# `top`, those below 0.05 in every environment are not candidates.
best_figure <- function(cells, better, top, named) {
  cl <- best_heatmap_order(cells)
  ranked <- rev(levels(cl$genotype))
  n_all <- length(ranked)
  if (n_all > top) {
    reach <- tapply(cl$p_best, cl$genotype, max)[ranked]
    wins <- ranked %in% cl$genotype[cl$winner]
    ranked <- ranked[reach >= 0.05 | wins | ranked %in% named]
  }
  shown <- shown_genotypes(ranked, top, named)
  cl <- cl[cl$genotype %in% shown, ]
  cl$genotype <- droplevels(cl$genotype)
  ggplot2::ggplot(cl, ggplot2::aes(x = .data$environment,
                                   y = .data$genotype,
                                   fill = .data$p_best)) +
    ggplot2::geom_tile() +
    ggplot2::scale_fill_viridis_c(limits = c(0, 1), name = "P(best)") +
    ggplot2::labs(x = NULL, y = NULL,
                  title = sprintf("Probability of the %s mean in each environment",
                                  better),
                  subtitle = paste("Environments grouped by their most",
                                   "probable winner; genotypes by the",
                                   "environments they win"),
                  caption = left_out_caption(
                    length(shown), n_all,
                    "shown, the most probably best somewhere")) +
    ggplot2::theme_minimal() +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 90,
                                                       hjust = 1,
                                                       vjust = 0.5))
}

# The cells of the P(best) heatmap with the factor levels that make it read:
# each environment's most probable winner (`winner` marks its cell),
# genotypes from the one winning most environments (then by mean P(best)) at
# the top, and environments grouped by their winner in that order, the
# surest first within a group.
best_heatmap_order <- function(cells) {
  env <- as.character(cells$environment)
  top <- stats::ave(cells$p_best, env, FUN = max)
  at_top <- which(cells$p_best == top)
  first <- seq_len(nrow(cells)) %in% at_top[!duplicated(env[at_top])]
  winners <- cells[first, ]
  wins <- table(factor(winners$genotype, levels = levels(cells$genotype)))
  strength <- tapply(cells$p_best, cells$genotype, mean)
  g_order <- levels(cells$genotype)[order(-as.vector(wins),
                                          -as.vector(strength))]
  e_order <- as.character(winners$environment)[
    order(match(as.character(winners$genotype), g_order), -winners$p_best)]
  cells$winner <- first
  cells$genotype <- factor(as.character(cells$genotype),
                           levels = rev(g_order))
  cells$environment <- factor(env, levels = e_order)
  cells
}

#' Probability that one genotype beats another
#'
#' For every ordered pair of genotypes (a, b), the posterior probability
#' that a beats b: that its mean over the environments of the trial (or its
#' cell mean in each of the given environments) is higher, or lower when
#' `direction = "lower"`. Without ties `p_beats(a, b) + p_beats(b, a) = 1`.
#'
#' @inheritParams qnv_selection
#' @param environment `NULL` to compare the means over environments, or the
#'   names of the environments in which to compare the cell means.
#' @return A data frame of class `qnv_pairwise` with columns `genotype`,
#'   `opponent`, `environment` (`"(mean)"` for the means over environments)
#'   and `p_beats`, one row per ordered pair (and environment); the diagonal
#'   is `NA`. [plot()][plot.qnv_pairwise] draws it as a heatmap.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' pw <- qnv_pairwise(fit)
#' head(pw)
#' plot(pw)
#' plot(qnv_pairwise(fit, environment = c("E1", "E2")))
#' @export
qnv_pairwise <- function(fit, direction = c("higher", "lower"),
                         environment = NULL) {
  check_fit(fit)
  warn_if_unconverged(fit, "qnv_pairwise()")
  direction <- match_choice(direction)
  tr <- fit$trial
  if (is.null(environment)) {
    sets <- list("(mean)" = function() genotype_means(fit))
  } else {
    if (!is.character(environment) && !is.factor(environment)) {
      stop_arg("`environment` must be NULL or names of environments, not ",
               describe_object(environment), ".")
    }
    environment <- as.character(environment)
    unknown <- setdiff(environment, tr$environments)
    if (length(unknown)) {
      stop_arg("Environments not in the fit: ",
               paste0("\"", unknown, "\"", collapse = ", "), ".")
    }
    terms <- table_terms(fit)
    sets <- lapply(stats::setNames(environment, environment), function(e) {
      j <- match(e, tr$environments)
      function() table_cell_draws(fit, (j - 1L) * tr$I + seq_len(tr$I), terms)
    })
  }
  # the draws of one set at a time
  rows <- lapply(names(sets), function(e) {
    x <- oriented(sets[[e]](), direction)
    p <- beats_matrix(x)
    data.frame(genotype = rep(tr$genotypes, tr$I),
               opponent = rep(tr$genotypes, each = tr$I),
               environment = e, p_beats = as.vector(p))
  })
  out <- do.call(rbind, rows)
  out$genotype <- label_factor(out$genotype, tr$genotypes)
  out$opponent <- label_factor(out$opponent, tr$genotypes)
  out$environment <- factor(out$environment, levels = names(sets))
  structure(out, class = c("qnv_pairwise", "data.frame"),
            direction = direction, verdict = verdict_caption(fit))
}

# Matrix P with P[a, b] the fraction of draws (rows) in which column a is
# larger than column b; NA on the diagonal. Only the pairs a < b are
# compared, genotype a against the block of columns after it: the count of
# b above a is the rest of the draws less the ties, and ties are counted
# only when some row has them.
beats_matrix <- function(x) {
  S <- nrow(x)
  I <- ncol(x)
  p <- matrix(NA_real_, I, I)
  if (I < 2L) return(p)
  tied <- has_row_ties(x)
  above <- matrix(0, I, I)
  equal <- if (tied) matrix(0, I, I)
  # a few draws at a time, so that the comparisons of one genotype with all
  # the others run over a block that stays in the cache
  for (rows in split(seq_len(S), ceiling(seq_len(S) / 128L))) {
    n <- length(rows)
    xb <- x[rows, , drop = FALSE]
    for (a in seq_len(I - 1L)) {
      b <- seq.int(a + 1L, I)
      rest <- xb[, b, drop = FALSE]
      above[a, b] <- above[a, b] + .colSums(xb[, a] > rest, n, I - a)
      if (tied) {
        equal[a, b] <- equal[a, b] + .colSums(xb[, a] == rest, n, I - a)
      }
    }
  }
  upper <- upper.tri(p)
  p[upper] <- above[upper] / S
  below <- S - above
  if (tied) below <- below - equal
  p[lower.tri(p)] <- t(below)[lower.tri(p)] / S
  p
}

# Whether any row holds two equal values.
has_row_ties <- function(x) {
  any(matrixStats::rowRanks(x, ties.method = "min") !=
        matrixStats::rowRanks(x, ties.method = "max"))
}

#' Heatmap of pairwise probabilities
#'
#' Rows are genotypes, columns their opponents, ordered by how often the
#' genotype wins; the fill and the printed number are the probability that
#' the row genotype beats the column genotype. A heatmap shows the `top`
#' genotypes that win most often against all the others, and those named in
#' `genotypes`; the caption says how many are left out. The numbers are
#' printed only where they fit in their tiles: up to 15 tiles across a
#' figure.
#'
#' @param x A `qnv_pairwise` from [qnv_pairwise()].
#' @param labels Print the probabilities in the tiles: `NULL` (the default)
#'   where they fit, `TRUE` always, `FALSE` never.
#' @param top The most genotypes shown, a positive whole number; `Inf`
#'   shows them all.
#' @param genotypes Names of genotypes shown whatever their rank.
#' @param ... Not used.
#' @return A ggplot object.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' plot(qnv_pairwise(fit), top = 6, genotypes = "G8")
#' @export
plot.qnv_pairwise <- function(x, labels = NULL, top = default_top,
                              genotypes = NULL, ...) {
  if (!is.null(labels)) labels <- check_flag(labels, "labels")
  top <- check_top(top)
  named <- check_named_genotypes(genotypes, levels(x$genotype))
  add_caption(pairwise_figure(x, labels, top, named), attr(x, "verdict"))
}

# Most tiles across a figure in which a probability's two decimals fit.
max_numbered_tiles <- 15L

# The figure of plot.qnv_pairwise(), before the fit's verdict is added.
pairwise_figure <- function(x, labels = NULL, top = Inf, named = character()) {
  d <- as.data.frame(unclass(x))
  strength <- tapply(d$p_beats, d$genotype, mean, na.rm = TRUE)
  ranked <- names(sort(strength, decreasing = TRUE))
  shown <- shown_genotypes(ranked, top, named)
  d <- d[d$genotype %in% shown & d$opponent %in% shown, ]
  ord <- rev(shown)
  d$genotype <- factor(d$genotype, levels = ord)
  d$opponent <- factor(d$opponent, levels = rev(ord))
  d$text <- ifelse(is.na(d$p_beats), "", formatC(d$p_beats, digits = 2,
                                                  format = "f"))
  n_env <- nlevels(d$environment)
  across <- length(shown) * ceiling(sqrt(n_env))
  if (is.null(labels)) labels <- across <= max_numbered_tiles
  better <- if (identical(attr(x, "direction"), "lower")) "lower" else "higher"
  p <- ggplot2::ggplot(d, ggplot2::aes(x = .data$opponent,
                                       y = .data$genotype,
                                       fill = .data$p_beats)) +
    ggplot2::geom_tile(colour = if (length(shown) <= 40L) "white") +
    ggplot2::scale_fill_gradient2(low = "#2166ac", mid = "#f7f7f7",
                                  high = "#b2182b", midpoint = 0.5,
                                  limits = c(0, 1), na.value = "grey85",
                                  name = "P(row beats\ncolumn)") +
    ggplot2::labs(x = "Opponent", y = "Genotype",
                  title = sprintf(paste("Probability that the row genotype",
                                        "has the %s mean"), better),
                  caption = left_out_caption(
                    length(shown), length(ranked),
                    "shown, those that win most often")) +
    ggplot2::theme_minimal() +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 45,
                                                       hjust = 1))
  if (labels) {
    p <- p + ggplot2::geom_text(ggplot2::aes(label = .data$text),
                                size = if (across <= 10L) 3 else 2.4)
  }
  if (n_env > 1L) {
    p <- p + ggplot2::facet_wrap(ggplot2::vars(.data$environment))
  }
  p
}
