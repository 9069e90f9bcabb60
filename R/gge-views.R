# The GGE views breeders read besides which-won-where: mean vs stability,
# discriminativeness vs representativeness, the ranking against the ideal
# genotype and the comparison of two genotypes. Each quantity is computed on
# every aligned draw (draws in rows, genotypes or environments in columns,
# whole matrices at once) and summarised over the draws; the lines of the
# figure are drawn through the posterior means of the points.
#
# The average-environment axis of a draw runs from the origin through the
# mean of its environment points, a = (mean_j e_j1, mean_j e_j2), with unit
# vector u = a / |a|. A genotype's signed projection on the axis, g'u,
# orders the genotypes by their mean over the environments as far as the
# two terms carry it; its signed projection on the perpendicular
# u_perp = (-u_2, u_1) is its departure from that mean ranking, to one side
# or the other; the absolute value of it, its distance from the axis, is
# large for unstable genotypes.

gge_view_data <- function(type, gx, gy, ex, ey, points, fit, direction,
                          genotypes, level) {
  sgn <- if (direction == "higher") 1 else -1
  a1 <- rowMeans(ex)
  a2 <- rowMeans(ey)
  len <- sqrt(a1^2 + a2^2)
  u1 <- a1 / len
  u2 <- a2 / len
  g <- points$set == "genotype"
  e <- !g
  ep <- points[e, ]
  gp <- points[g, ]
  mean_env <- c(mean(ep$x), mean(ep$y))
  unit <- mean_env / sqrt(sum(mean_env^2))
  axis <- data.frame(x = mean_env[1L], y = mean_env[2L], ux = unit[1L],
                     uy = unit[2L])
  out <- list(axis = axis)
  along <- gx * u1 + gy * u2
  if (type == "mean-stability") {
    across <- -gx * u2 + gy * u1
    ranks <- row_ranks(sgn * along)
    prob <- rank_probabilities(ranks)
    stats_of <- c("_mean", "_lower", "_upper")
    add <- data.frame(
      column_summary(along, level, "along_signed")[
        paste0("along_signed", stats_of)],
      column_summary(across, level, "across_signed")[
        paste0("across_signed", stats_of)],
      column_summary(abs(across), level, "across_distance")[
        paste0("across_distance", stats_of)],
      p_top = prob[1L, ], mean_rank = colMeans(ranks))
    I <- ncol(ranks)
    out$ranks <- data.frame(genotype = rep(gp$label, each = I),
                            rank = rep(seq_len(I), I),
                            probability = as.vector(prob))
    best <- gp$label[order(add$mean_rank)]
    unstable <- gp$label[order(-add$across_distance_mean)]
    # the few that carry their intervals come first: the three best and the
    # three least stable
    out$priority <- c(best[seq_len(min(3L, I))], unstable[seq_len(min(3L, I))],
                      best[seq_len(min(5L, I))])
    points <- add_columns(points, g, add)
  } else if (type == "discriminativeness") {
    L <- sqrt(ex^2 + ey^2)
    cosine <- (ex * u1 + ey * u2) / L
    angle <- acos(pmin(pmax(cosine, -1), 1)) * 180 / pi
    add <- data.frame(column_summary(L, level, "length")[
                        c("length_mean", "length_lower", "length_upper")],
                      column_summary(angle, level, "angle")[
                        c("angle_mean", "angle_lower", "angle_upper")])
    J <- nrow(ep)
    out$priority <- c(ep$label[order(-add$length_mean)][1:min(4L, J)],
                      ep$label[order(add$angle_mean)][1:min(4L, J)],
                      ep$label[order(-add$angle_mean)][1:min(2L, J)])
    points <- add_columns(points, e, add)
  } else if (type == "ranking") {
    reach <- if (sgn > 0) apply_rows_max(along) else -apply_rows_max(-along)
    ideal_x <- reach * u1
    ideal_y <- reach * u2
    dist <- sqrt((gx - ideal_x)^2 + (gy - ideal_y)^2)
    add <- data.frame(column_summary(dist, level, "distance")[
                        c("distance_mean", "distance_lower",
                          "distance_upper")],
                      p_closest = prob_largest(-dist))
    plotted <- gp$x * unit[1L] + gp$y * unit[2L]
    at <- if (sgn > 0) max(plotted) else min(plotted)
    out$ideal <- data.frame(x = at * unit[1L], y = at * unit[2L],
                            distance_mean = mean(sqrt(ideal_x^2 +
                                                        ideal_y^2)))
    out$priority <- gp$label[order(add$distance_mean)][1:min(8L, nrow(gp))]
    points <- add_columns(points, g, add)
  } else {
    a <- genotypes[1L]
    b <- genotypes[2L]
    # the two genotypes' cells in every environment
    I <- fit$trial$I
    J <- fit$trial$J
    at <- (seq_len(J) - 1L) * I
    ia <- match(a, fit$trial$genotypes)
    ib <- match(b, fit$trial$genotypes)
    x <- table_cell_draws(fit, c(ia + at, ib + at))
    diff <- sgn * (x[, seq_len(J), drop = FALSE] - x[, J + seq_len(J),
                                                     drop = FALSE])
    rm(x)
    pa <- gp[match(a, gp$label), c("x", "y")]
    pb <- gp[match(b, gp$label), c("x", "y")]
    step <- c(pa$x - pb$x, pa$y - pb$y)
    side <- sgn * (ep$x * step[1L] + ep$y * step[2L])
    add <- data.frame(p_first_beats = colMeans(diff > 0),
                      side_winner = ifelse(side > 0, a, b))
    normal <- c(-step[2L], step[1L]) / sqrt(sum(step^2))
    out$divider <- data.frame(ux = normal[1L], uy = normal[2L])
    out$compared <- genotypes
    out$priority <- genotypes
    points <- add_columns(points, e, add)
  }
  out$points <- points
  out
}

# Columns of `add` (one row per selected point) put into `points`, NA
# elsewhere.
add_columns <- function(points, rows, add) {
  for (column in names(add)) {
    v <- add[[column]]
    full <- if (is.character(v)) rep(NA_character_, nrow(points))
            else rep(NA_real_, nrow(points))
    full[rows] <- v
    points[[column]] <- full
  }
  points
}

# The rank of each value within its row, 1 for the largest, for a whole
# draws x columns matrix at once: sort by row and decreasing value.
row_ranks <- function(x) {
  S <- nrow(x)
  n <- ncol(x)
  o <- order(rep(seq_len(S), n), -as.vector(x))
  r <- integer(S * n)
  r[o] <- rep(seq_len(n), S)
  matrix(r, S, n)
}

# Matrix P[r, i]: the fraction of rows in which column i has rank r.
rank_probabilities <- function(ranks) {
  n <- ncol(ranks)
  counts <- tabulate((col(ranks) - 1L) * n + ranks, n * n)
  matrix(counts / nrow(ranks), n, n)
}

apply_rows_max <- function(x) x[cbind(seq_len(nrow(x)), max.col(x, "first"))]

# Circles of the given radii around (cx, cy), as paths for geom_path.
circle_paths <- function(cx, cy, radii, n = 90L) {
  angle <- seq(0, 2 * pi, length.out = n)
  data.frame(x = cx + rep(radii, each = n) * cos(angle),
             y = cy + rep(radii, each = n) * sin(angle),
             group = rep(seq_along(radii), each = n))
}

# Lines of the GGE views, under the points.
gge_view_layers <- function(bd) {
  pts <- bd$points
  box <- plot_box(pts)
  u <- c(bd$axis$ux, bd$axis$uy)
  perp <- c(-u[2L], u[1L])
  line <- function(dir, ...) {
    back <- ray_reach(box, -dir)
    ahead <- ray_reach(box, dir)
    ggplot2::annotate("segment", x = -back * dir[1L], y = -back * dir[2L],
                      xend = ahead * dir[1L], yend = ahead * dir[2L], ...)
  }
  axis_layers <- list(
    line(u, colour = "grey25", linewidth = 0.6,
         arrow = grid::arrow(length = grid::unit(0.25, "cm"))),
    ggplot2::annotate("point", x = bd$axis$x, y = bd$axis$y, shape = 21,
                      size = 4, stroke = 1, colour = "grey15", fill = NA))
  if (bd$type == "mean-stability") {
    # the crosses and the feet on the axis of the few chosen to carry them
    gp <- pts[pts$set == "genotype" & pts$crossed, ]
    foot <- gp$x * u[1L] + gp$y * u[2L]
    along <- gp[c("along_signed_mean", "along_signed_lower",
                  "along_signed_upper")]
    across <- gp[c("across_signed_mean", "across_signed_lower",
                   "across_signed_upper")]
    at <- function(a, b, k) a * u[k] + b * perp[k]
    cross <- rbind(
      data.frame(x = at(along[[2L]], across[[1L]], 1L),
                 y = at(along[[2L]], across[[1L]], 2L),
                 xend = at(along[[3L]], across[[1L]], 1L),
                 yend = at(along[[3L]], across[[1L]], 2L)),
      data.frame(x = at(along[[1L]], across[[2L]], 1L),
                 y = at(along[[1L]], across[[2L]], 2L),
                 xend = at(along[[1L]], across[[3L]], 1L),
                 yend = at(along[[1L]], across[[3L]], 2L)))
    return(c(axis_layers, list(
      line(perp, colour = "grey40", linetype = "dashed"),
      ggplot2::geom_segment(
        data = data.frame(x = gp$x, y = gp$y, xend = foot * u[1L],
                          yend = foot * u[2L]),
        ggplot2::aes(x = .data$x, y = .data$y, xend = .data$xend,
                     yend = .data$yend),
        colour = "grey55", linetype = "dotted"),
      ggplot2::geom_segment(
        data = cross,
        ggplot2::aes(x = .data$x, y = .data$y, xend = .data$xend,
                     yend = .data$yend),
        colour = biplot_colours[["genotype"]], alpha = 0.7,
        linewidth = 0.5))))
  }
  if (bd$type == "discriminativeness") {
    ep <- pts[pts$set == "environment", ]
    radii <- pretty(c(0, max(ep$length_mean)), n = 4L)
    radii <- radii[radii > 0 & radii <= max(sqrt(ep$x^2 + ep$y^2))]
    return(c(list(ggplot2::geom_path(
      data = circle_paths(0, 0, radii),
      ggplot2::aes(x = .data$x, y = .data$y, group = .data$group),
      colour = "grey75", linetype = "dotted")), axis_layers))
  }
  if (bd$type == "ranking") {
    ideal <- bd$ideal
    gp_all <- pts[pts$set == "genotype", ]
    far <- max(sqrt((gp_all$x - ideal$x)^2 + (gp_all$y - ideal$y)^2))
    radii <- pretty(c(0, far), n = 5L)
    radii <- radii[radii > 0 & radii <= far]
    return(c(list(ggplot2::geom_path(
      data = circle_paths(ideal$x, ideal$y, radii),
      ggplot2::aes(x = .data$x, y = .data$y, group = .data$group),
      colour = "grey70", linetype = "dotted")), axis_layers, list(
      ggplot2::annotate("point", x = ideal$x, y = ideal$y, shape = 8,
                        size = 4, colour = "black"),
      ggplot2::annotate("text", x = ideal$x, y = ideal$y, label = "ideal",
                        hjust = 1.3, vjust = -0.6, size = 3.2))))
  }
  ab <- pts[match(bd$compared, pts$label), ]
  list(
    line(c(bd$divider$ux, bd$divider$uy), colour = "grey30",
         linetype = "dashed"),
    ggplot2::annotate("segment", x = ab$x[1L], y = ab$y[1L], xend = ab$x[2L],
                      yend = ab$y[2L], colour = "grey30", linewidth = 0.6))
}
