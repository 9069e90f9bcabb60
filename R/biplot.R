#' Biplots with credible regions
#'
#' Draws the AMMI1, AMMI2 or GGE biplot of a fit, with every genotype and
#' environment at the posterior mean of its aligned biplot coordinates
#' ([biplot_draws()]) and surrounded by a credible region.
#'
#' * `"ammi1"` (AMMI fits): the genotype and environment means (over
#'   environments, over genotypes) on the horizontal axis against the
#'   coordinate on the first term.
#' * `"ammi2"` (AMMI fits with two or more terms): first against second
#'   term (or the two `terms` given).
#' * `"gge"` (GGE fits with two or more terms): first against second term of
#'   the genotype plus interaction.
#' * `"which-won-where"` (GGE fits): the GGE biplot with the convex hull of
#'   the genotype points, the rays from the origin perpendicular to its
#'   sides that cut the plane into sectors, and the winner of each sector (the
#'   hull vertex). Because the polygon alone hides how sure the winner is,
#'   each environment is coloured by the posterior probability that the
#'   winner of its sector has the best mean there, computed from all the
#'   terms of the model; [qnv_selection()] tabulates these probabilities for
#'   every genotype.
#'
#' **Scaling.** A biplot splits each singular value between the two sets of
#' points: genotype coordinates \eqn{\alpha_{ik} \lambda_k^a}, environment
#' coordinates \eqn{\gamma_{jk} \lambda_k^{1-a}}. The default symmetric
#' scaling (\eqn{a = 1/2}) gives both sets the same spread; `"genotype"`
#' (\eqn{a = 1}) makes distances between genotypes comparable,
#' `"environment"` (\eqn{a = 0}) those between environments. In every
#' scaling the inner product of a genotype and an environment point is their
#' interaction (AMMI) or genotype-plus-interaction (GGE) on the plotted
#' terms.
#'
#' **Regions.** The region of a point is the ellipse
#' \eqn{(z - m)' V^{-1} (z - m) \le \chi^2_{2}(level)} with \eqn{m} and
#' \eqn{V} the posterior mean and covariance of the point's coordinates over
#' the draws: a credible region under a normal approximation of the
#' posterior. [biplot_data()] reports the fraction of the draws that fall in
#' each region, which should be close to `level`.
#'
#' @param fit A `qnv_fit` with at least one multiplicative term.
#' @param type `"ammi1"`, `"ammi2"`, `"gge"` or `"which-won-where"`; by
#'   default `"ammi2"` (or `"ammi1"` with one term) for AMMI fits and
#'   `"which-won-where"` for GGE fits.
#' @param level Probability of the credible regions.
#' @param scaling `"symmetric"`, `"genotype"` or `"environment"`.
#' @param regions Which points get a region: `"both"`, `"genotype"`,
#'   `"environment"` or `"none"`.
#' @param terms The two terms plotted by `"ammi2"`, `"gge"` and
#'   `"which-won-where"`.
#' @param direction For `"which-won-where"`: `"higher"` if large values of
#'   the response are better, `"lower"` if small ones are (the sector winner
#'   is then the vertex farthest against the environment's direction).
#' @param labels Label the points (with \pkg{ggrepel}, so that labels do not
#'   pile up).
#' @return `qnv_biplot()`: a ggplot object whose `$data` is the `points`
#'   table of `biplot_data()`. `biplot_data()`: a list with
#'   * `points`: one row per genotype and environment: `set`, `label`,
#'     posterior means `x`, `y`, their standard deviations, and for
#'     which-won-where the `winner` of the environment's sector and
#'     `p_winner`, the probability that it is best there;
#'   * `regions`: the ellipses' outlines (`set`, `label`, `x`, `y`) and
#'     `coverage`, the fraction of draws inside each region;
#'   * `hull` and `sectors` for which-won-where: the hull vertices in order
#'     and the end points of the rays;
#'   * `axes`: axis titles and the posterior summaries of the singular
#'     values plotted.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' qnv_biplot(fit)
#' qnv_biplot(fit, type = "ammi1", regions = "genotype")
#' gge <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                model = "gge", chains = 2, iter = 400, seed = 1)
#' qnv_biplot(gge, type = "which-won-where", level = 0.5)
#' @export
qnv_biplot <- function(fit, type = NULL, level = 0.9,
                       scaling = c("symmetric", "genotype", "environment"),
                       regions = c("both", "genotype", "environment",
                                   "none"),
                       terms = c(1L, 2L), direction = c("higher", "lower"),
                       labels = TRUE) {
  warn_if_unconverged(fit, "qnv_biplot()")
  regions <- match.arg(regions)
  labels <- check_flag(labels, "labels")
  bd <- biplot_data(fit, type = type, level = level, scaling = scaling,
                    terms = terms, direction = direction)
  draw_biplot(bd, regions, labels) +
    verdict_labs(fit, if (bd$type == "ammi1") terms[1L] else terms)
}

#' @rdname qnv_biplot
#' @export
biplot_data <- function(fit, type = NULL, level = 0.9,
                        scaling = c("symmetric", "genotype", "environment"),
                        terms = c(1L, 2L),
                        direction = c("higher", "lower")) {
  check_fit(fit)
  check_level(level)
  scaling <- match.arg(scaling)
  direction <- match.arg(direction)
  type <- check_biplot_type(fit, type)
  terms <- check_terms(terms, fit$K, type)
  tr <- fit$trial

  coords <- biplot_draws(fit, scaling = scaling)
  G <- stack_arrays(lapply(coords, `[[`, "genotype"))
  E <- stack_arrays(lapply(coords, `[[`, "environment"))
  cells <- NULL
  if (type == "ammi1") {
    cells <- cell_mean_draws(fit)
    gx <- genotype_mean_draws(cells)
    ex <- apply(cells, c(1L, 3L), mean)
    gy <- matrix(G[, , terms[1L]], dim(G)[1L])
    ey <- matrix(E[, , terms[1L]], dim(E)[1L])
  } else {
    gx <- matrix(G[, , terms[1L]], dim(G)[1L])
    gy <- matrix(G[, , terms[2L]], dim(G)[1L])
    ex <- matrix(E[, , terms[1L]], dim(E)[1L])
    ey <- matrix(E[, , terms[2L]], dim(E)[1L])
  }
  sets <- c(rep("genotype", tr$I), rep("environment", tr$J))
  point_labels <- c(tr$genotypes, tr$environments)
  X <- cbind(gx, ex)
  Y <- cbind(gy, ey)
  points <- data.frame(set = factor(sets, levels = c("genotype",
                                                     "environment")),
                       label = point_labels,
                       x = colMeans(X), y = colMeans(Y),
                       x_sd = apply(X, 2L, stats::sd),
                       y_sd = apply(Y, 2L, stats::sd),
                       stringsAsFactors = FALSE)
  ell <- credible_ellipses(X, Y, level)
  regions <- data.frame(set = rep(points$set, each = ell$n_vertices),
                        label = rep(points$label, each = ell$n_vertices),
                        x = ell$x, y = ell$y)
  points$coverage <- ell$coverage

  out <- list(points = points, regions = regions, hull = NULL,
              sectors = NULL, type = type, level = level,
              scaling = scaling, direction = direction,
              axes = biplot_axes(fit, type, terms, scaling, level))
  if (type == "which-won-where") {
    www <- which_won_where(points, cells %||% cell_mean_draws(fit),
                           direction)
    out$points <- www$points
    out["hull"] <- list(www$hull)
    out["sectors"] <- list(www$sectors)
  }
  out
}

check_biplot_type <- function(fit, type) {
  if (fit$K == 0L) {
    stop_arg("An additive fit (K = 0) has no multiplicative terms to draw ",
             "in a biplot.")
  }
  gge <- fit$model == "gge"
  if (is.null(type)) {
    type <- if (gge) "which-won-where" else if (fit$K >= 2L) "ammi2"
            else "ammi1"
  }
  type <- match.arg(type, c("ammi1", "ammi2", "gge", "which-won-where"))
  if (type %in% c("ammi1", "ammi2") && gge) {
    stop_arg("`type = \"", type, "\"` is for AMMI fits; this is a GGE fit: ",
             "use `type = \"gge\"` or `\"which-won-where\"`.")
  }
  if (type %in% c("gge", "which-won-where") && !gge) {
    stop_arg("`type = \"", type, "\"` needs a fit with `model = \"gge\"`; ",
             "for this AMMI fit use `type = \"ammi1\"` or `\"ammi2\"`.")
  }
  if (type != "ammi1" && fit$K < 2L) {
    stop_arg("`type = \"", type, "\"` plots two terms and the fit has K = 1",
             if (!gge) "; use `type = \"ammi1\"`." else ".")
  }
  type
}

check_terms <- function(terms, K, type) {
  need <- if (type == "ammi1") 1L else 2L
  if (type == "ammi1") terms <- terms[1L]
  if (!is.numeric(terms) || length(terms) != need || anyNA(terms) ||
      any(terms != round(terms)) || any(terms < 1 | terms > K) ||
      anyDuplicated(terms)) {
    stop_arg("`terms` must be ", need, " different term number",
             plural(need), " between 1 and K = ", K, ".")
  }
  as.integer(terms)
}

# Ellipses of level `level` around the columns of draws matrices X and Y,
# from each column pair's mean and covariance, as outlines of `n_vertices`
# points, with the fraction of draws inside each.
credible_ellipses <- function(X, Y, level, n_vertices = 60L) {
  r2 <- stats::qchisq(level, 2)
  angle <- seq(0, 2 * pi, length.out = n_vertices)
  circle <- rbind(cos(angle), sin(angle))
  m <- ncol(X)
  ex <- ey <- numeric(m * n_vertices)
  coverage <- numeric(m)
  for (p in seq_len(m)) {
    V <- stats::cov(cbind(X[, p], Y[, p]))
    centre <- c(mean(X[, p]), mean(Y[, p]))
    eg <- eigen(V, symmetric = TRUE)
    root <- eg$vectors %*% diag(sqrt(pmax(eg$values, 0)), 2L)
    outline <- centre + sqrt(r2) * root %*% circle
    rows <- (p - 1L) * n_vertices + seq_len(n_vertices)
    ex[rows] <- outline[1L, ]
    ey[rows] <- outline[2L, ]
    dev <- cbind(X[, p] - centre[1L], Y[, p] - centre[2L])
    inv <- tryCatch(solve(V), error = function(e) NULL)
    coverage[p] <- if (is.null(inv)) NA_real_ else {
      mean(rowSums((dev %*% inv) * dev) <= r2)
    }
  }
  list(x = ex, y = ey, coverage = coverage, n_vertices = n_vertices)
}

# The convex hull of the genotype points, the rays from the origin along the
# outward normals of its sides, and for every environment the winner of its
# sector (the genotype whose point has the largest inner product with the
# environment's, or the smallest when lower is better) with the posterior
# probability that this genotype has the best cell mean there.
which_won_where <- function(points, cells, direction) {
  gp <- points[points$set == "genotype", ]
  ep <- points[points$set == "environment", ]
  sign <- if (direction == "higher") 1 else -1
  hull_index <- rev(grDevices::chull(gp$x, gp$y))
  hull <- data.frame(label = gp$label[hull_index], x = gp$x[hull_index],
                     y = gp$y[hull_index], order = seq_along(hull_index))

  reach <- 1.05 * max(sqrt(points$x^2 + points$y^2))
  centre <- c(mean(hull$x), mean(hull$y))
  nv <- nrow(hull)
  sectors <- NULL
  if (nv >= 2L) {
    ends <- lapply(seq_len(nv), function(v) {
      a <- c(hull$x[v], hull$y[v])
      b <- c(hull$x[v %% nv + 1L], hull$y[v %% nv + 1L])
      normal <- c(b[2L] - a[2L], a[1L] - b[1L])
      if (sum(normal * (a - centre)) < 0) normal <- -normal
      normal <- sign * normal / sqrt(sum(normal^2))
      data.frame(from = hull$label[v], to = hull$label[v %% nv + 1L],
                 xend = reach * normal[1L], yend = reach * normal[2L])
    })
    sectors <- do.call(rbind, ends)
    if (nv == 2L) sectors <- sectors[1L, ]
  }

  score <- sign * outer(ep$x, gp$x) + sign * outer(ep$y, gp$y)
  winner <- gp$label[max.col(score, ties.method = "first")]
  good <- oriented(cells, direction)
  p_best <- vapply(seq_len(nrow(ep)), function(j) {
    prob_largest(good[, , ep$label[j]])[match(winner[j], gp$label)]
  }, numeric(1))
  points$winner <- NA_character_
  points$p_winner <- NA_real_
  env_rows <- which(points$set == "environment")
  points$winner[env_rows] <- winner
  points$p_winner[env_rows] <- p_best
  points$vertex <- points$set == "genotype" & points$label %in% hull$label
  list(points = points, hull = hull, sectors = sectors)
}

# Axis titles, with the posterior mean and interval of the singular values.
biplot_axes <- function(fit, type, terms, scaling, level) {
  lambda <- stacked_lambda(fit)
  q <- interval_probs(level)
  describe <- function(k) {
    l <- lambda[, k]
    sprintf("Term %d (lambda %s, %g%% interval %s to %s)", k,
            format_significant(mean(l), 3), 100 * level,
            format_significant(stats::quantile(l, q[1L]), 3),
            format_significant(stats::quantile(l, q[2L]), 3))
  }
  x <- if (type == "ammi1") {
    sprintf("Mean %s", fit$trial$response)
  } else {
    describe(terms[1L])
  }
  y <- describe(if (type == "ammi1") terms[1L] else terms[2L])
  title <- switch(type,
                  ammi1 = "AMMI1 biplot",
                  ammi2 = "AMMI2 biplot",
                  gge = "GGE biplot",
                  "which-won-where" = "Which won where (GGE biplot)")
  list(x = x, y = y, title = title,
       subtitle = sprintf(paste("Posterior means with %g%% credible",
                                "regions; %s scaling"), 100 * level,
                          scaling))
}

draw_biplot <- function(bd, regions, labels) {
  pts <- bd$points
  reg <- bd$regions
  reg$group <- paste(reg$set, reg$label)
  keep_sets <- switch(regions, both = c("genotype", "environment"),
                      genotype = "genotype", environment = "environment",
                      none = character())
  reg <- reg[reg$set %in% keep_sets, ]
  colours <- c(genotype = "#1b7837", environment = "#2166ac")
  www <- bd$type == "which-won-where"

  p <- ggplot2::ggplot(pts, ggplot2::aes(x = .data$x, y = .data$y)) +
    ggplot2::geom_hline(yintercept = 0, colour = "grey75") +
    ggplot2::theme_minimal()
  if (bd$type != "ammi1") {
    p <- p + ggplot2::geom_vline(xintercept = 0, colour = "grey75") +
      ggplot2::coord_equal()
  }
  if (nrow(reg)) {
    p <- p + ggplot2::geom_polygon(
      data = reg, ggplot2::aes(group = .data$group, fill = .data$set),
      alpha = 0.12, colour = NA)
  }
  if (www) {
    hull <- bd$hull
    p <- p + ggplot2::geom_polygon(data = hull, fill = NA,
                                   colour = "grey20", linewidth = 0.5)
    if (!is.null(bd$sectors)) {
      p <- p + ggplot2::geom_segment(
        data = bd$sectors,
        ggplot2::aes(x = 0, y = 0, xend = .data$xend, yend = .data$yend),
        linetype = "dashed", colour = "grey35")
    }
    gp <- pts[pts$set == "genotype", ]
    ep <- pts[pts$set == "environment", ]
    p <- p +
      ggplot2::geom_point(data = gp, shape = 17, size = 2.5,
                          colour = colours[["genotype"]]) +
      ggplot2::geom_point(data = ep, ggplot2::aes(colour = .data$p_winner),
                          size = 2) +
      ggplot2::scale_colour_viridis_c(
        limits = c(0, 1), option = "plasma", end = 0.9,
        name = "P(sector winner\nis best there)")
  } else {
    p <- p + ggplot2::geom_point(ggplot2::aes(colour = .data$set,
                                              shape = .data$set),
                                 size = 2.2) +
      ggplot2::scale_colour_manual(values = colours, name = NULL) +
      ggplot2::scale_shape_manual(values = c(genotype = 17,
                                             environment = 16),
                                  name = NULL)
  }
  p <- p + ggplot2::scale_fill_manual(values = colours, name = "Region")
  if (labels) {
    p <- p +
      ggrepel::geom_text_repel(
        data = pts[pts$set == "environment", ],
        ggplot2::aes(label = .data$label), colour = "grey30", size = 2.8,
        max.overlaps = 30, seed = 1, min.segment.length = 0.2) +
      ggrepel::geom_text_repel(
        data = pts[pts$set == "genotype", ],
        ggplot2::aes(label = .data$label), colour = colours[["genotype"]],
        fontface = "bold", size = 3.6, max.overlaps = Inf, seed = 1,
        min.segment.length = 0.2)
  }
  p + ggplot2::labs(x = bd$axes$x, y = bd$axes$y, title = bd$axes$title,
                    subtitle = bd$axes$subtitle)
}
