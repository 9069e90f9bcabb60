#' Biplots with credible regions
#'
#' Draws the AMMI1, AMMI2 or one of the GGE biplot views of a fit, with
#' every genotype and environment at the posterior mean of its aligned biplot
#' coordinates ([biplot_draws()]) and the uncertainty of what the view is
#' about drawn from the draws.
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
#'   hull vertex). Each environment is coloured by the posterior probability
#'   that the winner of its sector has the best mean there, computed from all
#'   the terms of the model; [qnv_selection()] tabulates these probabilities
#'   for every genotype and [qnv_mega_environments()] groups environments by
#'   their winners.
#' * `"mean-stability"` (GGE): the average-environment axis, from the origin
#'   through the mean of the environment points (marked by a circle), and its
#'   perpendicular through the origin. A genotype's signed projection on the
#'   axis ranks it by mean performance; its signed projection on the
#'   perpendicular says to which side it departs from that ranking, and its
#'   absolute value, the distance from the axis, measures its instability.
#'   By default the six genotypes that matter most (the three best along
#'   the axis and the three least stable) carry a cross of the two
#'   projections' credible intervals over the draws (each draw with its own
#'   axis) and their credible region; `regions = "genotype"` or `"both"`
#'   gives them to every genotype. `biplot_data()` adds the posterior
#'   probability of each rank along the axis.
#' * `"discriminativeness"` (GGE): the environments as vectors with the
#'   average-environment axis. A long vector is a discriminating
#'   environment; a small angle to the axis a representative one. Colour is
#'   the posterior mean angle; `biplot_data()` gives length and angle with
#'   their intervals.
#' * `"ranking"` (GGE): the ideal genotype, the point on the
#'   average-environment axis at the longest genotype projection on it
#'   (the shortest when lower is better), with circles around it;
#'   genotypes are coloured by the posterior probability of being the
#'   closest to it, and `biplot_data()` gives the posterior of each distance.
#' * `"comparison"` (GGE): two genotypes (`genotypes = c("a", "b")`) joined
#'   by a line, and its perpendicular through the origin, which splits the
#'   environments where `a` wins from those where `b` wins. Each
#'   environment is coloured by the posterior probability that `a` beats `b`
#'   there, from the cell means of all the terms.
#'
#' **Orientation.** Signs follow the convention of [biplot_draws()]: in GGE
#' views the average environment points to the right and up; in AMMI views
#' the genotype with the highest mean sits on the positive side of each term.
#'
#' **Labels and regions.** By default (`label = "auto"`) a trial with up to
#' 20 genotypes has every genotype labelled; a larger one has at most 20
#' labels, for the genotypes that matter to the view, in this order of
#' importance: those the view is about (the two compared, those nearest the
#' ideal, the best along the average-environment axis and the least stable),
#' the three best by mean over environments, the vertices of the genotype
#' hull, the rest of the five best, the three worst, then those farthest
#' from the origin. The discriminativeness view labels no genotype by
#' default. Environments (`env_label`) are all labelled when there are at
#' most 16 and they fit in what the genotype labels leave of 30 labels,
#' otherwise the 12 that matter most (the longest vectors, and in the
#' discriminativeness view also the most and least representative), or as
#' many as fit in 30 labels, 8 at least. By
#' default (`regions = "labelled"`) regions are drawn for the 8 most
#' important labelled points of each set, the environments' fainter, so
#' that they never merge into a haze (in the mean-stability view for the six
#' genotypes that carry their intervals); `regions = "both"` draws them all.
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
#' @param type `"ammi1"`, `"ammi2"`, `"gge"`, `"which-won-where"`,
#'   `"mean-stability"`, `"discriminativeness"`, `"ranking"` or
#'   `"comparison"`; by default `"ammi2"` (or `"ammi1"` with one term) for
#'   AMMI fits and `"which-won-where"` for GGE fits. The last five need a
#'   GGE fit.
#' @param level Probability of the credible regions and intervals.
#' @param scaling `"symmetric"`, `"genotype"` or `"environment"`.
#' @param regions Which points get a region: `"labelled"` (the default),
#'   `"both"` (all points), `"genotype"`, `"environment"` or `"none"`.
#' @param terms The two terms plotted by the two-term views.
#' @param direction `"higher"` if large values of the response are better,
#'   `"lower"` if small ones are: it decides the sector winners, the ranking
#'   along the average-environment axis, the ideal genotype and who beats
#'   whom.
#' @param label Genotype labels: `"auto"` (the genotypes that matter, at
#'   most 20), `"all"`, `"none"`, or a vector of genotype names.
#' @param env_label Environment labels, likewise with environment names.
#' @param env_vectors Draw environments as vectors from the origin; by
#'   default `TRUE` in GGE views and `FALSE` in AMMI views.
#' @param genotypes For `type = "comparison"`, the two genotypes compared.
#' @param labels Deprecated: `FALSE` is `label = "none", env_label = "none"`,
#'   `TRUE` is `label = "all", env_label = "all"`.
#' @return `qnv_biplot()`: a ggplot object whose `$data` is the `points`
#'   table of `biplot_data()` with a column `labelled`. `biplot_data()`: a
#'   list with
#'   * `points`: one row per genotype and environment: `set`, `label`,
#'     posterior means `x`, `y`, their standard deviations, `coverage` (the
#'     fraction of the point's draws inside its region), the genotype's
#'     posterior `mean` over environments, `key` (labelled by default), and
#'     the view's own columns: for which-won-where the `winner` of the
#'     environment's sector and `p_winner`, the probability that it is best
#'     there; for mean-stability `along_signed_*` and `across_signed_*`
#'     (posterior mean and interval of the signed projections on the axis
#'     and on its perpendicular: negative below the origin or on the other
#'     side of the axis), `across_distance_*` (posterior mean and interval
#'     of the distance from the axis, the absolute value of
#'     `across_signed`, computed draw by draw), `p_top` and `mean_rank`;
#'     for discriminativeness `length_*` and `angle_*` (degrees); for
#'     ranking `distance_*` and `p_closest`; for comparison `p_first_beats`
#'     and `side_winner`;
#'   * `regions`: the ellipses' outlines (`set`, `label`, `x`, `y`);
#'   * `hull` and `sectors` for which-won-where: the hull vertices in order
#'     and the end points of the rays;
#'   * `axis` for the four GGE views: the mean environment point (`x`, `y`)
#'     and the axis' unit vector (`ux`, `uy`); `ranks` (mean-stability): the
#'     probability of each rank along the axis; `ideal` (ranking): the ideal
#'     point; `divider` and `compared` (comparison): the perpendicular's unit
#'     vector and the two genotypes;
#'   * `axes`: axis titles and the posterior summaries of the singular
#'     values plotted.
#' @seealso [qnv_mega_environments()] for the mega-environments.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' qnv_biplot(fit)
#' qnv_biplot(fit, type = "ammi1", regions = "genotype")
#' gge <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                model = "gge", chains = 2, iter = 400, seed = 1)
#' qnv_biplot(gge, type = "which-won-where", level = 0.5)
#' qnv_biplot(gge, type = "mean-stability")
#' qnv_biplot(gge, type = "discriminativeness")
#' qnv_biplot(gge, type = "ranking")
#' g <- gge$trial$genotypes
#' qnv_biplot(gge, type = "comparison", genotypes = g[1:2])
#' @export
qnv_biplot <- function(fit, type = NULL, level = 0.9,
                       scaling = c("symmetric", "genotype", "environment"),
                       regions = c("labelled", "both", "genotype",
                                   "environment", "none"),
                       terms = c(1L, 2L), direction = c("higher", "lower"),
                       label = "auto", env_label = "auto",
                       env_vectors = NULL, genotypes = NULL, labels = NULL) {
  check_fit(fit)
  warn_if_unconverged(fit, "qnv_biplot()")
  regions <- match_choice(regions)
  if (!is.null(labels)) {
    labels <- check_flag(labels, "labels")
    warning("`labels` is deprecated: use `label` for the genotypes and ",
            "`env_label` for the environments (\"auto\", \"all\", ",
            "\"none\" or names).", call. = FALSE)
    label <- env_label <- if (labels) "all" else "none"
  }
  bd <- biplot_data(fit, type = type, level = level, scaling = scaling,
                    terms = terms, direction = direction,
                    genotypes = genotypes)
  pts <- bd$points
  g <- pts$set == "genotype"
  pts$labelled <- FALSE
  pts$labelled[g] <- resolve_labels(label, "label", pts$label[g],
                                    pts$key[g], "genotypes")
  pts$labelled[!g] <- resolve_labels(env_label, "env_label",
                                     pts$label[!g], pts$key[!g],
                                     "environments")
  if (is.null(env_vectors)) env_vectors <- bd$type %in% gge_types
  env_vectors <- check_flag(env_vectors, "env_vectors")
  if (bd$type == "ammi1") env_vectors <- FALSE
  bd$points <- pts
  with_verdict(draw_biplot(bd, regions, env_vectors), fit,
               if (bd$type == "ammi1") terms[1L] else terms)
}

#' @rdname qnv_biplot
#' @export
biplot_data <- function(fit, type = NULL, level = 0.9,
                        scaling = c("symmetric", "genotype", "environment"),
                        terms = c(1L, 2L),
                        direction = c("higher", "lower"),
                        genotypes = NULL) {
  check_fit(fit)
  check_level(level)
  scaling <- match_choice(scaling)
  direction <- match_choice(direction)
  type <- check_biplot_type(fit, type)
  terms <- check_terms(terms, fit$K, type)
  genotypes <- check_compared(genotypes, type, fit$trial$genotypes)
  tr <- fit$trial

  # draws x (genotypes, then environments) matrices of the two coordinates
  gmean <- unname(genotype_means(fit))
  if (type == "ammi1") {
    X <- cbind(gmean, unname(environment_means(fit)))
    Y <- aligned_term_draws(fit, terms[1L], scaling)[[1L]]
  } else {
    XY <- aligned_term_draws(fit, terms, scaling)
    X <- XY[[1L]]
    Y <- XY[[2L]]
    rm(XY)
  }
  sets <- c(rep("genotype", tr$I), rep("environment", tr$J))
  ell <- credible_ellipses(X, Y, level)
  points <- data.frame(set = factor(sets, levels = c("genotype",
                                                     "environment")),
                       label = c(tr$genotypes, tr$environments),
                       x = ell$centre_x, y = ell$centre_y,
                       x_sd = ell$sd_x, y_sd = ell$sd_y,
                       stringsAsFactors = FALSE)
  regions <- data.frame(set = rep(points$set, each = ell$n_vertices),
                        label = rep(points$label, each = ell$n_vertices),
                        x = ell$x, y = ell$y)
  points$coverage <- ell$coverage
  points$mean <- c(colMeans(gmean), rep(NA_real_, tr$J))

  out <- list(points = points, regions = regions, hull = NULL,
              sectors = NULL, type = type, level = level,
              scaling = scaling, direction = direction,
              axes = biplot_axes(fit, type, terms, scaling, level))
  priority <- character()
  if (type == "which-won-where") {
    www <- which_won_where(points, environment_winners(fit, direction),
                           direction)
    out$points <- www$points
    out["hull"] <- list(www$hull)
    out["sectors"] <- list(www$sectors)
  } else if (type %in% gge_views) {
    g <- seq_len(tr$I)
    view <- gge_view_data(type, X[, g, drop = FALSE], Y[, g, drop = FALSE],
                          X[, -g, drop = FALSE], Y[, -g, drop = FALSE],
                          out$points, fit, direction, genotypes, level)
    out[names(view)] <- view
    priority <- view$priority
    out$priority <- NULL
  }
  rm(X, Y)
  keys <- default_keys(out$points, type, direction, priority)
  out$points$key <- keys$key
  out$points$importance <- keys$importance
  out
}

gge_views <- c("mean-stability", "discriminativeness", "ranking",
               "comparison")
gge_types <- c("gge", "which-won-where", gge_views)
biplot_types <- c("ammi1", "ammi2", gge_types)

# Most genotype labels a default biplot carries, and the number of
# environments up to which all are labelled.
max_genotype_labels <- 20L
max_environment_labels <- 16L
# Most labels of both sets a default biplot carries, where environments
# give way to genotypes down to `min_environment_labels`.
max_default_labels <- 30L
min_environment_labels <- 8L
# Most regions of each set a default biplot draws, for the most important
# of the labelled points: more merge into a haze.
max_regions <- 8L
# Most genotypes of the mean-stability view that carry the cross of their
# intervals and their region by default.
max_crossed <- 6L

# The `n` most important rows of each set.
most_important <- function(pts, n) {
  if (!nrow(pts)) return(pts)
  pts[stats::ave(pts$importance, pts$set, FUN = rank) <= n, ]
}

# The points a breeder needs named, in order of importance within each set:
# for genotypes the view's own (the two compared, those nearest the ideal,
# the best along the average-environment axis and the least stable), the
# three best by mean over environments, the vertices of the genotype hull
# from the farthest in, the rest of the five best, the three worst, then
# the others from the farthest from the origin; for environments the view's
# own, then from the longest vector. `importance` is that rank; `key` marks
# the points labelled by default: every point of a small trial, otherwise
# the first ones up to the cap, and no genotype in the discriminativeness
# view, which is about environments.
default_keys <- function(points, type, direction, priority = character()) {
  importance <- integer(nrow(points))
  key <- logical(nrow(points))
  g <- points$set == "genotype"
  gp <- points[g, ]
  far <- gp$label[order(-(gp$x^2 + gp$y^2))]
  hull <- gp$label[grDevices::chull(gp$x, gp$y)]
  hull <- far[far %in% hull]
  good <- gp$label[order(if (direction == "higher") -gp$mean else gp$mean)]
  n <- length(good)
  ranked <- unique(c(intersect(priority, gp$label), good[seq_len(min(3L, n))],
                     hull, good[seq_len(min(5L, n))],
                     good[rev(seq_len(n))[seq_len(min(3L, n))]], far))
  importance[g] <- match(gp$label, ranked)
  if (type != "discriminativeness") {
    key[g] <- importance[g] <= max_genotype_labels
  }
  ep <- points[!g, ]
  long <- ep$label[order(-(ep$x^2 + ep$y^2))]
  ranked <- unique(c(intersect(priority, ep$label), long))
  importance[!g] <- match(ep$label, ranked)
  room <- max(max_default_labels - sum(key[g]), min_environment_labels)
  all_fit <- nrow(ep) <= min(max_environment_labels, room)
  key[!g] <- all_fit | importance[!g] <= min(12L, room)
  list(key = key, importance = importance)
}

# Which of a set's points get a label: the default keys, all, none, or the
# points named.
resolve_labels <- function(x, arg, names, key, what) {
  if (is.character(x) && length(x) == 1L &&
      x %in% c("auto", "all", "none") && !x %in% names) {
    return(switch(x, auto = key, all = rep(TRUE, length(names)),
                  none = rep(FALSE, length(names))))
  }
  if (!is.character(x) && !is.factor(x)) {
    stop_arg("`", arg, "` must be \"auto\", \"all\", \"none\" or names of ",
             what, ", not ", describe_object(x), ".")
  }
  x <- as.character(x)
  unknown <- setdiff(x, names)
  if (length(unknown)) {
    stop_arg("`", arg, "` names ", what, " not in the fit: ",
             paste0("\"", utils::head(unknown, 5L), "\"", collapse = ", "),
             if (length(unknown) > 5L) ", ...", ".")
  }
  names %in% x
}

# The two genotypes of the comparison view.
check_compared <- function(genotypes, type, names) {
  if (type != "comparison") {
    if (!is.null(genotypes)) {
      stop_arg("`genotypes` is for `type = \"comparison\"`.")
    }
    return(NULL)
  }
  if (is.factor(genotypes)) genotypes <- as.character(genotypes)
  if (!is.character(genotypes) || length(genotypes) != 2L ||
      anyNA(genotypes) || genotypes[1L] == genotypes[2L]) {
    stop_arg("`type = \"comparison\"` needs two different genotypes, ",
             "`genotypes = c(\"a\", \"b\")`, not ",
             format_value(genotypes), ".")
  }
  unknown <- setdiff(genotypes, names)
  if (length(unknown)) {
    stop_arg("`genotypes` names genotypes not in the fit: ",
             paste0("\"", unknown, "\"", collapse = ", "), ".")
  }
  genotypes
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
  if (!is.character(type) || length(type) != 1L ||
      !type %in% biplot_types) {
    stop_arg("`type` must be one of ",
             paste0("\"", biplot_types, "\"", collapse = ", "), ", not ",
             format_value(type), ".")
  }
  if (type %in% c("ammi1", "ammi2") && gge) {
    stop_arg("`type = \"", type, "\"` is for AMMI fits; this is a GGE fit: ",
             "use `type = \"gge\"` or `\"which-won-where\"`.")
  }
  if (type %in% gge_types && !gge) {
    stop_arg("`type = \"", type, "\"` needs a fit with `model = \"gge\"`; ",
             "refit with `qnv_fit(..., model = \"gge\")`, or for this AMMI ",
             "fit use `type = \"ammi1\"` or `\"ammi2\"`",
             if (type %in% c("mean-stability", "ranking")) {
               ", and qnv_selection() for mean and stability"
             }, ".")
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
# points, with the fraction of draws inside each. All columns at once: the
# 2 x 2 covariances, their eigenvectors (at angle theta) and the quadratic
# forms of the draws are written out in closed form.
credible_ellipses <- function(X, Y, level, n_vertices = 60L) {
  r2 <- stats::qchisq(level, 2)
  S <- nrow(X)
  mx <- colMeans(X)
  my <- colMeans(Y)
  dx <- X - rep(mx, each = S)
  dy <- Y - rep(my, each = S)
  # the squares and the cross product serve the covariances and the
  # quadratic forms alike (2 dx dy is 2 (dx dy) exactly)
  dxx <- dx * dx
  dyy <- dy * dy
  dxy <- dx * dy
  rm(dx, dy)
  vxx <- colSums(dxx) / (S - 1)
  vyy <- colSums(dyy) / (S - 1)
  vxy <- colSums(dxy) / (S - 1)
  half_gap <- sqrt(((vxx - vyy) / 2)^2 + vxy^2)
  l1 <- pmax((vxx + vyy) / 2 + half_gap, 0)
  l2 <- pmax((vxx + vyy) / 2 - half_gap, 0)
  theta <- 0.5 * atan2(2 * vxy, vxx - vyy)
  angle <- seq(0, 2 * pi, length.out = n_vertices)
  a <- sqrt(r2 * l1)
  b <- sqrt(r2 * l2)
  u <- outer(cos(angle), a)
  v <- outer(sin(angle), b)
  ex <- rep(mx, each = n_vertices) + as.vector(u * rep(cos(theta), each =
    n_vertices) - v * rep(sin(theta), each = n_vertices))
  ey <- rep(my, each = n_vertices) + as.vector(u * rep(sin(theta), each =
    n_vertices) + v * rep(cos(theta), each = n_vertices))
  det <- vxx * vyy - vxy^2
  q <- (dxx * rep(vyy, each = S) - 2 * dxy * rep(vxy, each = S) +
          dyy * rep(vxx, each = S)) / rep(det, each = S)
  coverage <- colMeans(q <= r2)
  coverage[!(det > 1e-14 * (vxx + vyy)^2)] <- NA_real_
  list(x = ex, y = ey, coverage = unname(coverage), n_vertices = n_vertices,
       centre_x = unname(mx), centre_y = unname(my),
       sd_x = unname(sqrt(vxx)), sd_y = unname(sqrt(vyy)))
}

# The convex hull of the genotype points, the rays from the origin along the
# outward normals of its sides, and for every environment the winner of its
# sector (the genotype whose point has the largest inner product with the
# environment's, or the smallest when lower is better) with the posterior
# probability that this genotype has the best cell mean there, from
# `winners`, the draws x environments matrix of the genotype with the best
# cell mean (environment_winners()).
which_won_where <- function(points, winners, direction) {
  gp <- points[points$set == "genotype", ]
  ep <- points[points$set == "environment", ]
  sign <- if (direction == "higher") 1 else -1
  hull_index <- rev(grDevices::chull(gp$x, gp$y))
  hull <- data.frame(label = gp$label[hull_index], x = gp$x[hull_index],
                     y = gp$y[hull_index], order = seq_along(hull_index))

  box <- plot_box(points)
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
                 xend = ray_reach(box, normal) * normal[1L],
                 yend = ray_reach(box, normal) * normal[2L])
    })
    sectors <- do.call(rbind, ends)
    if (nv == 2L) sectors <- sectors[1L, ]
  }

  score <- sign * outer(ep$x, gp$x) + sign * outer(ep$y, gp$y)
  winner <- gp$label[max.col(score, ties.method = "first")]
  p_best <- colMeans(winners[, ep$label, drop = FALSE] ==
                       rep(match(winner, gp$label), each = nrow(winners)))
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
                  "which-won-where" = "Which won where (GGE biplot)",
                  "mean-stability" = "Mean vs stability (GGE biplot)",
                  discriminativeness = paste("Discriminativeness vs",
                                             "representativeness (GGE biplot)"),
                  ranking = "Genotypes ranked against the ideal (GGE biplot)",
                  comparison = "Two genotypes compared (GGE biplot)")
  list(x = x, y = y, title = title,
       subtitle = sprintf(paste("Posterior means with %g%% credible",
                                "regions; %s scaling"), 100 * level,
                          scaling))
}

draw_biplot <- function(bd, regions, env_vectors) {
  pts <- bd$points
  gp <- pts[pts$set == "genotype", ]
  ep <- pts[pts$set == "environment", ]
  colours <- biplot_colours
  reg <- bd$regions
  reg$group <- paste(reg$set, reg$label)
  # the mean-stability view is about the genotypes' projections: by default
  # only the few that matter most carry their crosses and regions
  few <- bd$type == "mean-stability"
  shown <- switch(regions,
                  labelled = if (few) {
                    most_important(gp[gp$labelled, ], max_crossed)
                  } else {
                    most_important(pts[pts$labelled, ], max_regions)
                  },
                  both = pts,
                  genotype = gp, environment = ep,
                  none = pts[0L, ])
  with_region <- paste(pts$set, pts$label) %in% paste(shown$set, shown$label)
  pts$crossed <- pts$set == "genotype" & with_region
  bd$points <- pts
  gp <- pts[pts$set == "genotype", ]
  reg <- reg[paste(reg$set, reg$label) %in%
               paste(shown$set, shown$label), ]

  p <- ggplot2::ggplot(pts, ggplot2::aes(x = .data$x, y = .data$y)) +
    ggplot2::geom_hline(yintercept = 0, colour = "grey80") +
    ggplot2::theme_minimal()
  if (bd$type %in% c("ranking", "discriminativeness")) {
    # the circles of these views would widen the plot past the points
    box <- plot_box(rbind(pts[c("x", "y")], bd$ideal[c("x", "y")]))
    p <- p + ggplot2::geom_vline(xintercept = 0, colour = "grey80") +
      ggplot2::coord_equal(xlim = box$x, ylim = box$y)
  } else if (bd$type != "ammi1") {
    p <- p + ggplot2::geom_vline(xintercept = 0, colour = "grey80") +
      ggplot2::coord_equal()
  }
  if (nrow(reg)) {
    # environment regions are a faint cap on the vector's end
    reg$alpha <- ifelse(reg$set == "genotype", 0.14, 0.07)
    p <- p + ggplot2::geom_polygon(
      data = reg, ggplot2::aes(group = .data$group, fill = .data$set,
                               alpha = .data$alpha),
      colour = NA) +
      ggplot2::scale_alpha_identity() +
      ggplot2::scale_fill_manual(values = colours, guide = "none")
  }
  p <- p + view_layers(bd)
  if (env_vectors) {
    p <- p + ggplot2::geom_segment(
      data = ep, ggplot2::aes(x = 0, y = 0, xend = .data$x, yend = .data$y),
      colour = colours[["environment"]], alpha = 0.45, linewidth = 0.35,
      arrow = grid::arrow(length = grid::unit(0.12, "cm")))
  }
  coloured <- view_colour(bd)
  small <- nrow(gp) > max_genotype_labels
  quiet <- gp[!gp$labelled, ]
  loud <- gp[gp$labelled, ]
  g_aes <- if (identical(coloured$set, "genotype")) {
    ggplot2::aes(colour = .data[[coloured$column]])
  }
  e_aes <- if (identical(coloured$set, "environment")) {
    ggplot2::aes(colour = .data[[coloured$column]])
  }
  g_fixed <- if (is.null(g_aes)) list(colour = colours[["genotype"]])
  e_fixed <- if (is.null(e_aes)) list(colour = colours[["environment"]])
  p <- p +
    do.call(ggplot2::geom_point,
            c(list(data = quiet, mapping = g_aes, shape = 17,
                   size = if (small) 1.2 else 2.2,
                   alpha = if (small) 0.55 else 1), g_fixed)) +
    do.call(ggplot2::geom_point,
            c(list(data = loud, mapping = g_aes, shape = 17, size = 2.6),
              g_fixed))
  if (!env_vectors || !is.null(e_aes)) {
    p <- p + do.call(ggplot2::geom_point,
                     c(list(data = ep, mapping = e_aes,
                            size = if (env_vectors) 1.6 else 2),
                       e_fixed))
  }
  if (!is.null(coloured$set)) {
    p <- p + ggplot2::scale_colour_viridis_c(
      limits = coloured$limits, option = "plasma", end = 0.9,
      name = coloured$name)
  }
  if (any(ep$labelled)) {
    p <- p + ggrepel::geom_text_repel(
      data = ep[ep$labelled, ], ggplot2::aes(label = .data$label),
      colour = "#1a4f80", size = 2.8, max.overlaps = Inf, seed = 1,
      min.segment.length = 0.3, segment.alpha = 0.4)
  }
  if (nrow(loud)) {
    p <- p + ggrepel::geom_text_repel(
      data = loud, ggplot2::aes(label = .data$label),
      colour = colours[["genotype"]], fontface = "bold", size = 3.4,
      max.overlaps = Inf, seed = 1, min.segment.length = 0.2,
      segment.alpha = 0.5, box.padding = 0.3)
  }
  n_g <- sum(gp$labelled)
  n_e <- sum(ep$labelled)
  caption <- if (n_g < nrow(gp) || n_e < nrow(ep)) {
    sprintf(paste("%d of %d genotypes and %d of %d environments labelled",
                  "(`label`, `env_label`)"), n_g, nrow(gp), n_e, nrow(ep))
  }
  n_crossed <- sum(gp$crossed)
  if (few && n_crossed < nrow(gp)) {
    caption <- c(caption, sprintf(paste(
      "Intervals and regions for %d of %d genotypes (`regions =",
      "\"genotype\"` for all)."), n_crossed, nrow(gp)))
  }
  if (length(caption)) caption <- paste(caption, collapse = "\n")
  p + ggplot2::labs(x = bd$axes$x, y = bd$axes$y, title = bd$axes$title,
                    subtitle = bd$axes$subtitle, caption = caption)
}

# The box the points span, with a margin, and the origin in it: lines and
# rays through the origin end at its edge so that they never widen the plot.
plot_box <- function(points, margin = 0.04) {
  x <- range(points$x, 0)
  y <- range(points$y, 0)
  pad <- margin * max(diff(x), diff(y))
  list(x = x + c(-pad, pad), y = y + c(-pad, pad))
}

# How far along the direction `dir` a ray from the origin stays in the box.
ray_reach <- function(box, dir) {
  limit <- function(range, d) {
    if (d > 0) range[2L] / d else if (d < 0) range[1L] / d else Inf
  }
  min(limit(box$x, dir[1L]), limit(box$y, dir[2L]))
}

biplot_colours <- c(genotype = "#1b7837", environment = "#2166ac")

# The view's own lines under the points.
view_layers <- function(bd) {
  if (bd$type == "which-won-where") {
    out <- list(ggplot2::geom_polygon(data = bd$hull, fill = NA,
                                      colour = "grey20", linewidth = 0.5))
    if (!is.null(bd$sectors)) {
      out <- c(out, ggplot2::geom_segment(
        data = bd$sectors,
        ggplot2::aes(x = 0, y = 0, xend = .data$xend, yend = .data$yend),
        linetype = "dashed", colour = "grey35"))
    }
    return(out)
  }
  if (bd$type %in% gge_views) return(gge_view_layers(bd))
  list()
}

# Which set of points a view colours by a probability or measure, and how.
view_colour <- function(bd) {
  switch(bd$type,
         "which-won-where" = list(set = "environment", column = "p_winner",
                                  limits = c(0, 1),
                                  name = "P(sector winner\nis best there)"),
         comparison = list(set = "environment", column = "p_first_beats",
                           limits = c(0, 1),
                           name = sprintf("P(%s beats\n%s there)",
                                          bd$compared[1L],
                                          bd$compared[2L])),
         ranking = list(set = "genotype", column = "p_closest",
                        limits = c(0, NA),
                        name = "P(closest\nto the ideal)"),
         discriminativeness = list(set = "environment",
                                   column = "angle_mean",
                                   limits = c(0, NA),
                                   name = paste0("Angle to the\naverage\n",
                                                 "environment (deg)")),
         list(set = NULL))
}
