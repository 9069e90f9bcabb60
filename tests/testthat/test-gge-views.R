# The GGE views: the geometry of their lines, and their summaries over the
# draws against per-draw computations written out here.

view_trial <- simulate_trial(I = 7, J = 6, r = 2, lambda = c(3, 1.5),
                             seed = 21)
view_fit <- quick_fit(K = 2, model = "gge", data = view_trial, iter = 200,
                      warmup = 100)

# Stacked aligned coordinates: list of draws x points matrices gx, gy, ex, ey.
stacked_xy <- function(fit, scaling = "symmetric") {
  xy <- biplot_draws(fit, scaling = scaling)
  pick <- function(set, k) do.call(rbind, lapply(xy, function(c) {
    c[[set]][, , k]
  }))
  list(gx = pick("genotype", 1), gy = pick("genotype", 2),
       ex = pick("environment", 1), ey = pick("environment", 2))
}

# The segments drawn by annotate(): one row per annotate("segment") layer.
annotated_segments <- function(p) {
  rows <- lapply(seq_along(p$layers), function(i) {
    l <- p$layers[[i]]
    if (!inherits(l$geom, "GeomSegment") || !inherits(l$data, "data.frame") ||
        nrow(l$data) != 1L) return(NULL)
    ggplot2::layer_data(p, i)[c("x", "y", "xend", "yend")]
  })
  do.call(rbind, rows)
}

test_that("mean-stability: the axis, its perpendicular and the projections", {
  xy <- stacked_xy(view_fit)
  S <- nrow(xy$gx)
  for (direction in c("higher", "lower")) {
    bd <- biplot_data(view_fit, type = "mean-stability",
                      direction = direction, level = 0.8)
    pts <- bd$points
    gp <- pts[pts$set == "genotype", ]
    ep <- pts[pts$set == "environment", ]
    # through the origin and the mean environment, pointing right and up
    expect_equal(c(bd$axis$x, bd$axis$y), c(mean(ep$x), mean(ep$y)))
    expect_equal(bd$axis$ux^2 + bd$axis$uy^2, 1)
    expect_equal(bd$axis$ux * bd$axis$y - bd$axis$uy * bd$axis$x, 0)
    expect_true(bd$axis$ux > 0 && bd$axis$uy > 0)
    # each draw with its own axis
    along <- across <- rank <- matrix(0, S, 7)
    for (s in seq_len(S)) {
      a <- c(mean(xy$ex[s, ]), mean(xy$ey[s, ]))
      u <- a / sqrt(sum(a^2))
      along[s, ] <- xy$gx[s, ] * u[1] + xy$gy[s, ] * u[2]
      across[s, ] <- -xy$gx[s, ] * u[2] + xy$gy[s, ] * u[1]
      score <- if (direction == "higher") along[s, ] else -along[s, ]
      rank[s, ] <- rank(-score, ties.method = "first")
    }
    expect_equal(gp$along_signed_mean, unname(colMeans(along)))
    expect_equal(gp$across_signed_mean, unname(colMeans(across)))
    expect_equal(gp$along_signed_lower,
                 unname(apply(along, 2, quantile, 0.1, names = FALSE)))
    expect_equal(gp$across_signed_upper,
                 unname(apply(across, 2, quantile, 0.9, names = FALSE)))
    # the distance from the axis, draw by draw, beside the signed
    # projection
    expect_equal(gp$across_distance_mean, unname(colMeans(abs(across))))
    expect_equal(gp$across_distance_lower,
                 unname(apply(abs(across), 2, quantile, 0.1, names = FALSE)))
    expect_false(any(c("along_mean", "across_mean") %in% names(gp)))
    expect_true(any(gp$across_signed_mean < 0))
    expect_true(all(gp$across_distance_mean >= abs(gp$across_signed_mean)))
    expect_equal(gp$mean_rank, unname(colMeans(rank)))
    expect_equal(gp$p_top, unname(colMeans(rank == 1)))
    for (i in c(1, 4)) {
      got <- bd$ranks[bd$ranks$genotype == gp$label[i], ]
      expect_equal(got$probability,
                   vapply(1:7, function(r) mean(rank[, i] == r), 0))
    }
    # every genotype has some rank, every rank some genotype
    expect_equal(as.vector(tapply(bd$ranks$probability, bd$ranks$genotype,
                               sum)), rep(1, 7))
    expect_equal(as.vector(tapply(bd$ranks$probability, bd$ranks$rank, sum)),
                 rep(1, 7))
  }
  # the drawn axis and perpendicular cross at the origin at a right angle
  p <- qnv_biplot(view_fit, type = "mean-stability")
  seg <- annotated_segments(p)
  expect_equal(nrow(seg), 2L)
  # each runs through the origin: its ends lie on opposite sides of it
  expect_equal(seg$x * seg$yend - seg$y * seg$xend, c(0, 0))
  expect_true(all(seg$x * seg$xend + seg$y * seg$yend < 0))
  expect_equal(seg$xend[1] * seg$xend[2] + seg$yend[1] * seg$yend[2], 0,
               tolerance = 1e-12)
  expect_equal(seg$yend[1] / seg$xend[1], bd$axis$uy / bd$axis$ux)
  expect_gt(draw_to_file(p), 0)
})

test_that("discriminativeness: vector lengths and angles to the axis", {
  xy <- stacked_xy(view_fit, "environment")
  bd <- biplot_data(view_fit, type = "discriminativeness",
                    scaling = "environment")
  ep <- bd$points[bd$points$set == "environment", ]
  S <- nrow(xy$ex)
  len <- angle <- matrix(0, S, 6)
  for (s in seq_len(S)) {
    a <- c(mean(xy$ex[s, ]), mean(xy$ey[s, ]))
    for (j in 1:6) {
      v <- c(xy$ex[s, j], xy$ey[s, j])
      len[s, j] <- sqrt(sum(v^2))
      angle[s, j] <- acos(sum(v * a) / sqrt(sum(v^2) * sum(a^2))) * 180 / pi
    }
  }
  expect_equal(ep$length_mean, unname(colMeans(len)))
  expect_equal(ep$angle_mean, unname(colMeans(angle)))
  expect_equal(ep$angle_upper,
               unname(apply(angle, 2, quantile, 0.95, names = FALSE)))
  expect_true(all(ep$angle_lower >= 0 & ep$angle_upper <= 180))
  expect_true(all(ep$length_lower <= ep$length_mean &
                    ep$length_mean <= ep$length_upper))
})

test_that("ranking: the ideal genotype on the axis and distances to it", {
  xy <- stacked_xy(view_fit, "genotype")
  for (direction in c("higher", "lower")) {
    bd <- biplot_data(view_fit, type = "ranking", scaling = "genotype",
                      direction = direction)
    gp <- bd$points[bd$points$set == "genotype", ]
    u <- c(bd$axis$ux, bd$axis$uy)
    ideal <- c(bd$ideal$x, bd$ideal$y)
    # on the axis, at the longest (or shortest) projection of the points
    expect_equal(ideal[1] * u[2] - ideal[2] * u[1], 0)
    proj <- gp$x * u[1] + gp$y * u[2]
    expect_equal(sum(ideal * u),
                 if (direction == "higher") max(proj) else min(proj))
    S <- nrow(xy$gx)
    dist <- matrix(0, S, 7)
    for (s in seq_len(S)) {
      a <- c(mean(xy$ex[s, ]), mean(xy$ey[s, ]))
      us <- a / sqrt(sum(a^2))
      t <- xy$gx[s, ] * us[1] + xy$gy[s, ] * us[2]
      at <- if (direction == "higher") max(t) else min(t)
      dist[s, ] <- sqrt((xy$gx[s, ] - at * us[1])^2 +
                          (xy$gy[s, ] - at * us[2])^2)
    }
    expect_equal(gp$distance_mean, unname(colMeans(dist)))
    expect_equal(gp$p_closest,
                 tabulate(apply(dist, 1, which.min), 7) / S)
    expect_equal(sum(gp$p_closest), 1)
  }
})

test_that("comparison: the dividing line and who beats whom where", {
  cells <- named_cell_means(view_fit)
  for (direction in c("higher", "lower")) {
    bd <- biplot_data(view_fit, type = "comparison", direction = direction,
                      genotypes = c("g06", "g02"))
    pts <- bd$points
    a <- pts[pts$label == "g06", ]
    b <- pts[pts$label == "g02", ]
    ep <- pts[pts$set == "environment", ]
    # the divider is perpendicular to the line joining the two
    expect_equal(bd$divider$ux * (a$x - b$x) + bd$divider$uy * (a$y - b$y),
                 0)
    expect_identical(bd$compared, c("g06", "g02"))
    sgn <- if (direction == "higher") 1 else -1
    for (j in 1:6) {
      expect_equal(ep$p_first_beats[j],
                   mean(sgn * (cells[, 6, j] - cells[, 2, j]) > 0))
      ahead <- sgn * (ep$x[j] * (a$x - b$x) + ep$y[j] * (a$y - b$y)) > 0
      expect_identical(ep$side_winner[j], if (ahead) "g06" else "g02")
    }
  }
  p <- qnv_biplot(view_fit, type = "comparison", genotypes = c("g06", "g02"))
  expect_match(p$labels$title, "compared")
  expect_gt(draw_to_file(p), 0)
})

test_that("the mean-stability view gives intervals to the few that matter", {
  trial <- simulate_trial(I = 18, J = 9, r = 1, lambda = c(3, 1.5), seed = 5)
  fit <- quick_fit(K = 2, model = "gge", data = trial, iter = 80,
                   warmup = 40)
  crosses <- function(p) {
    i <- which(vapply(p$layers, function(l) {
      inherits(l$geom, "GeomSegment") && "xend" %in% names(l$mapping) &&
        is.data.frame(l$data) && nrow(l$data) > 0 &&
        !"set" %in% names(l$data)
    }, logical(1)))
    # the cross layer is the last such layer, after the feet on the axis
    ggplot2::layer_data(p, i[length(i)])
  }
  regions_of <- function(p) {
    l <- p$layers[vapply(p$layers, function(l) "fill" %in% names(l$mapping),
                         logical(1))]
    if (!length(l)) return(data.frame(set = character(), label = character()))
    unique(l[[1]]$data[c("set", "label")])
  }
  p <- suppressWarnings(qnv_biplot(fit, type = "mean-stability"),
                        classes = "qnv_unconverged")
  gp <- p$data[p$data$set == "genotype", ]
  expect_equal(sum(gp$labelled), 18L)
  expect_equal(sum(gp$crossed), 6L)
  # the three best along the axis and the three farthest from it
  best <- gp$label[order(gp$mean_rank)][1:3]
  far <- gp$label[order(-gp$across_distance_mean)][1:3]
  expect_true(all(c(best, far) %in% gp$label[gp$crossed]))
  expect_equal(nrow(crosses(p)), 12L)
  reg <- regions_of(p)
  expect_setequal(reg$label, gp$label[gp$crossed])
  expect_true(all(reg$set == "genotype"))
  expect_match(p$labels$caption, "Intervals and regions for 6 of 18 genotypes")
  every <- suppressWarnings(qnv_biplot(fit, type = "mean-stability",
                                       regions = "genotype"),
                            classes = "qnv_unconverged")
  expect_equal(sum(every$data$crossed), 18L)
  expect_equal(nrow(crosses(every)), 36L)
  expect_equal(nrow(regions_of(every)), 18L)
  expect_gt(draw_to_file(p), 0)
})
