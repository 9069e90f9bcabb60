# Biplots: the points, regions, hull and sectors they draw.

biplot_trial <- simulate_trial(I = 7, J = 6, r = 2, lambda = c(3, 1.5),
                               seed = 21)
ammi_fit <- quick_fit(K = 2, data = biplot_trial, iter = 300, warmup = 100)
gge_fit <- quick_fit(K = 2, model = "gge", data = biplot_trial, iter = 300,
                     warmup = 100)

# Posterior means of the stacked aligned coordinates on term k.
coordinate_means <- function(fit, set, k, scaling = "symmetric") {
  xy <- biplot_draws(fit, scaling = scaling)
  stacked <- do.call(rbind, lapply(xy, function(c) c[[set]][, , k]))
  colMeans(stacked)
}

# TRUE for each point (px, py) inside the closed polygon (x, y), by the
# crossing count of a ray to the right.
inside_polygon <- function(px, py, x, y) {
  n <- length(x)
  inside <- FALSE
  j <- n
  for (i in seq_len(n)) {
    if (((y[i] > py) != (y[j] > py)) &&
        (px < (x[j] - x[i]) * (py - y[i]) / (y[j] - y[i]) + x[i])) {
      inside <- !inside
    }
    j <- i
  }
  inside
}

# Cell means of every draw from the named draws, S x I x J.
named_cell_means <- function(fit) {
  d <- posterior::as_draws_matrix(fit)
  g <- fit$trial$genotypes
  e <- fit$trial$environments
  out <- array(0, c(nrow(d), length(g), length(e)))
  for (i in seq_along(g)) {
    for (j in seq_along(e)) {
      m <- d[, "mu"] + d[, sprintf("delta[%s]", e[j])]
      if (fit$model == "ammi") m <- m + d[, sprintf("tau[%s]", g[i])]
      for (k in seq_len(fit$K)) {
        m <- m + d[, sprintf("lambda[%d]", k)] *
          d[, sprintf("alpha[%s,%d]", g[i], k)] *
          d[, sprintf("gamma[%s,%d]", e[j], k)]
      }
      out[, i, j] <- m
    }
  }
  out
}

test_that("points sit at the posterior means of the aligned coordinates", {
  cases <- data.frame(
    fit = c("ammi", "ammi", "ammi", "gge", "gge"),
    type = c("ammi2", "ammi2", "ammi1", "gge", "which-won-where"),
    scaling = c("symmetric", "genotype", "symmetric", "environment",
                "symmetric"))
  fits <- list(ammi = ammi_fit, gge = gge_fit)
  for (r in seq_len(nrow(cases))) {
    fit <- fits[[cases$fit[r]]]
    bd <- biplot_data(fit, type = cases$type[r], scaling = cases$scaling[r])
    pts <- bd$points
    g <- pts$set == "genotype"
    info <- paste(cases$type[r], cases$scaling[r])
    expect_equal(pts$label, c(fit$trial$genotypes, fit$trial$environments))
    if (cases$type[r] == "ammi1") {
      d <- unclass(posterior::as_draws_matrix(fit))
      expect_equal(pts$x[g], unname(colMeans(d[, "mu"] + d[, sprintf(
        "tau[%s]", fit$trial$genotypes)])), info = info)
      expect_equal(pts$x[!g], unname(colMeans(d[, "mu"] + d[, sprintf(
        "delta[%s]", fit$trial$environments)])), info = info)
      expect_equal(pts$y[g], unname(coordinate_means(fit, "genotype", 1)))
    } else {
      for (set in c("genotype", "environment")) {
        rows <- pts$set == set
        expect_equal(pts$x[rows], unname(coordinate_means(
          fit, set, 1, cases$scaling[r])), info = info)
        expect_equal(pts$y[rows], unname(coordinate_means(
          fit, set, 2, cases$scaling[r])), info = info)
      }
    }
    p <- qnv_biplot(fit, type = cases$type[r], scaling = cases$scaling[r])
    expect_s3_class(p, "ggplot")
    expect_identical(p$data, pts)
    expect_gt(draw_to_file(p), 0)
  }
})

test_that("each region contains its point and about `level` of its draws", {
  for (level in c(0.5, 0.9)) {
    bd <- biplot_data(ammi_fit, level = level)
    xy <- biplot_draws(ammi_fit)
    for (p in seq_len(nrow(bd$points))) {
      pt <- bd$points[p, ]
      outline <- bd$regions[bd$regions$label == pt$label &
                              bd$regions$set == pt$set, ]
      expect_true(inside_polygon(pt$x, pt$y, outline$x, outline$y),
                  info = pt$label)
      draws <- do.call(rbind, lapply(xy, function(c) {
        a <- c[[as.character(pt$set)]]
        cbind(a[, pt$label, 1], a[, pt$label, 2])
      }))
      d2 <- mahalanobis(draws, colMeans(draws), cov(draws))
      expect_equal(pt$coverage, mean(d2 <= qchisq(level, 2)))
    }
    expect_true(all(abs(bd$points$coverage - level) < 0.1))
    # a wider level gives a larger region around the same point
    if (level == 0.9) {
      narrow <- biplot_data(ammi_fit, level = 0.5)$regions
      expect_gt(diff(range(bd$regions$x[bd$regions$label == "g01"])),
                diff(range(narrow$x[narrow$label == "g01"])))
    }
  }
  p <- qnv_biplot(ammi_fit, regions = "genotype", level = 0.8)
  polygons <- ggplot2::layer_data(p, 3)
  expect_setequal(unique(polygons$group), seq_len(7))
  expect_false(any(vapply(p$layers, function(l) {
    inherits(l$geom, "GeomPolygon")
  }, logical(1))[-3]))
})

test_that("which-won-where: hull of genotypes, sectors and winners", {
  cells <- named_cell_means(gge_fit)
  for (direction in c("higher", "lower")) {
    bd <- biplot_data(gge_fit, type = "which-won-where",
                      direction = direction)
    pts <- bd$points
    gp <- pts[pts$set == "genotype", ]
    ep <- pts[pts$set == "environment", ]
    hull <- bd$hull
    expect_true(all(hull$label %in% gp$label))
    expect_identical(gp$vertex, gp$label %in% hull$label)
    # every genotype is inside the hull or one of its vertices
    for (i in which(!gp$vertex)) {
      expect_true(inside_polygon(gp$x[i], gp$y[i], hull$x, hull$y),
                  info = gp$label[i])
    }
    # the hull is convex: consecutive edges turn the same way
    n <- nrow(hull)
    nxt <- c(2:n, 1)
    nxt2 <- c(3:n, 1, 2)
    turn <- (hull$x[nxt] - hull$x) * (hull$y[nxt2] - hull$y[nxt]) -
      (hull$y[nxt] - hull$y) * (hull$x[nxt2] - hull$x[nxt])
    expect_true(all(turn > 0) || all(turn < 0))
    # each ray is perpendicular to its side of the hull
    from <- match(bd$sectors$from, hull$label)
    to <- match(bd$sectors$to, hull$label)
    dots <- bd$sectors$xend * (hull$x[to] - hull$x[from]) +
      bd$sectors$yend * (hull$y[to] - hull$y[from])
    expect_equal(dots, rep(0, nrow(bd$sectors)), tolerance = 1e-10)

    sgn <- if (direction == "higher") 1 else -1
    for (j in seq_len(nrow(ep))) {
      score <- sgn * (gp$x * ep$x[j] + gp$y * ep$y[j])
      winner <- gp$label[which.max(score)]
      expect_identical(ep$winner[j], winner)
      expect_true(winner %in% hull$label)
      x <- sgn * cells[, , j]
      best <- apply(x, 1, which.max)
      expect_equal(ep$p_winner[j],
                   mean(best == match(winner, gp$label)))
    }
  }
  p <- qnv_biplot(gge_fit, type = "which-won-where")
  expect_identical(p$labels$title, "Which won where (GGE biplot)")
  expect_gt(draw_to_file(p), 0)
})

test_that("biplot arguments are checked against the fit", {
  expect_error(qnv_biplot(ammi_fit, type = "gge"),
               "needs a fit with `model = \"gge\"`")
  expect_error(qnv_biplot(gge_fit, type = "ammi2"), "is for AMMI fits")
  one <- quick_fit(K = 1, data = biplot_trial, iter = 30, warmup = 10)
  expect_error(qnv_biplot(one, type = "ammi2"), "use `type = \"ammi1\"`")
  expect_identical(qnv_biplot(one)$labels$title, "AMMI1 biplot")
  additive <- quick_fit(K = 0, data = biplot_trial, iter = 30, warmup = 10)
  expect_error(biplot_data(additive), "no multiplicative terms")
  expect_error(qnv_biplot(ammi_fit, terms = c(1, 3)), "`terms` must be")
  expect_error(qnv_biplot(ammi_fit, level = 1.2), "`level` must be")
  expect_error(qnv_biplot(ammi_fit, regions = "all"))
})
