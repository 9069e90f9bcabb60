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

test_that("points sit at the posterior means of the aligned coordinates", {
  cases <- data.frame(
    fit = c("ammi", "ammi", "ammi", "gge", "gge", "gge", "gge", "gge",
            "gge"),
    type = c("ammi2", "ammi2", "ammi1", "gge", "which-won-where",
             "mean-stability", "discriminativeness", "ranking",
             "comparison"),
    scaling = c("symmetric", "genotype", "symmetric", "environment",
                "symmetric", "symmetric", "environment", "genotype",
                "symmetric"))
  fits <- list(ammi = ammi_fit, gge = gge_fit)
  for (r in seq_len(nrow(cases))) {
    fit <- fits[[cases$fit[r]]]
    compared <- if (cases$type[r] == "comparison") c("g03", "g05")
    bd <- biplot_data(fit, type = cases$type[r], scaling = cases$scaling[r],
                      genotypes = compared)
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
    p <- qnv_biplot(fit, type = cases$type[r], scaling = cases$scaling[r],
                    genotypes = compared)
    expect_s3_class(p, "ggplot")
    expect_identical(p$data[names(pts)], pts)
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
})

# The regions a drawn biplot carries: the number of outlines in its polygon
# layer filled by set (the hull of which-won-where is another polygon).
drawn_regions <- function(p) {
  is_polygon <- vapply(p$layers, function(l) {
    inherits(l$geom, "GeomPolygon") && "fill" %in% names(l$mapping)
  }, logical(1))
  if (!any(is_polygon)) return(0L)
  expect_equal(sum(is_polygon), 1L)
  length(unique(ggplot2::layer_data(p, which(is_polygon))$group))
}

test_that("regions follow `regions` and the labels", {
  cases <- data.frame(
    regions = c("labelled", "labelled", "labelled", "both", "genotype",
                "environment", "none"),
    label = I(list("auto", "none", c("g02", "g04"), "none", "none", "all",
                   "all")),
    env_label = c("auto", "none", "e01", "none", "none", "none", "all"),
    expected = c(7 + 6, 0, 3, 13, 7, 6, 0))
  for (r in seq_len(nrow(cases))) {
    p <- qnv_biplot(ammi_fit, regions = cases$regions[r],
                    label = cases$label[[r]], env_label = cases$env_label[r])
    expect_equal(drawn_regions(p), cases$expected[r],
                 info = paste(cases$regions[r], r))
  }
})

test_that("labels: the genotypes that matter by default, or those asked", {
  # a small trial is labelled in full
  p <- qnv_biplot(ammi_fit)
  expect_true(all(p$data$labelled))
  expect_false(any(grepl("labelled", p$labels$caption)))
  picked <- qnv_biplot(ammi_fit, label = c("g01", "g07"), env_label = "none")
  expect_identical(picked$data$label[picked$data$labelled], c("g01", "g07"))
  text_layers <- vapply(picked$layers, function(l) {
    inherits(l$geom, "GeomTextRepel")
  }, logical(1))
  expect_equal(sum(text_layers), 1L)
  expect_setequal(ggplot2::layer_data(picked, which(text_layers))$label,
                  c("g01", "g07"))
  expect_false(any(qnv_biplot(gge_fit, label = "none",
                              env_label = "none")$data$labelled))
  expect_warning(old <- qnv_biplot(ammi_fit, labels = FALSE),
                 "`labels` is deprecated")
  expect_false(any(old$data$labelled))
  # environments as vectors from the origin: by default in GGE views only
  arrows <- function(p) {
    seg <- vapply(p$layers, function(l) {
      inherits(l$geom, "GeomSegment") && !is.null(l$geom_params$arrow) &&
        identical(nrow(l$data), 6L)
    }, logical(1))
    if (!any(seg)) return(NULL)
    ggplot2::layer_data(p, which(seg))
  }
  expect_null(arrows(qnv_biplot(ammi_fit)))
  for (p in list(qnv_biplot(ammi_fit, env_vectors = TRUE),
                 qnv_biplot(gge_fit, type = "gge"))) {
    a <- arrows(p)
    ep <- p$data[p$data$set == "environment", ]
    expect_equal(a$x, rep(0, 6))
    expect_equal(a$xend, ep$x)
    expect_equal(a$yend, ep$y)
  }
  # the discriminativeness view is about environments
  disc <- qnv_biplot(gge_fit, type = "discriminativeness")
  expect_false(any(disc$data$labelled[disc$data$set == "genotype"]))
  expect_true(all(disc$data$labelled[disc$data$set == "environment"]))
})

test_that("a large trial labels at most 20 genotypes, hull and best first", {
  big <- simulate_trial(I = 60, J = 20, r = 1, lambda = c(4, 2), seed = 8)
  fit <- quick_fit(K = 2, model = "gge", data = big, iter = 60, warmup = 30)
  for (type in c("which-won-where", "mean-stability", "ranking")) {
    p <- qnv_biplot(fit, type = type)
    pts <- p$data
    gp <- pts[pts$set == "genotype", ]
    ep <- pts[pts$set == "environment", ]
    expect_lte(sum(gp$labelled), 20)
    expect_gte(sum(gp$labelled), 10)
    expect_lte(sum(ep$labelled), 16)
    # at most 30 labels in all: environments give way to genotypes
    expect_lte(sum(pts$labelled), 30)
    expect_equal(nrow(ggplot2::layer_data(p, length(p$layers))) +
                   nrow(ggplot2::layer_data(p, length(p$layers) - 1L)),
                 sum(pts$labelled), info = type)
    hull <- gp$label[chull(gp$x, gp$y)]
    best <- gp$label[order(-gp$mean)][1:3]
    expect_true(all(c(hull, best) %in% gp$label[gp$labelled]), info = type)
    # the longest environment vectors are labelled
    longest <- ep$label[order(-(ep$x^2 + ep$y^2))][1:5]
    expect_true(all(longest %in% ep$label[ep$labelled]), info = type)
    # regions for the eight most important labelled points of each set;
    # in the mean-stability view for the six most important genotypes
    few <- type == "mean-stability"
    expect_equal(drawn_regions(p), if (few) 6 else 16, info = type)
    layer <- p$layers[[which(vapply(p$layers, function(l) {
      "fill" %in% names(l$mapping)
    }, logical(1)))]]
    with_region <- unique(layer$data[c("set", "label")])
    first <- gp[gp$labelled, ]
    first <- first$label[order(first$importance)][seq_len(if (few) 6 else 8)]
    expect_setequal(with_region$label[with_region$set == "genotype"], first)
    expect_true(all(with_region$label %in% pts$label[pts$labelled]))
    expect_match(p$labels$caption, "of 60 genotypes")
  }
  ms <- biplot_data(fit, type = "mean-stability")
  gp <- ms$points[ms$points$set == "genotype", ]
  top <- gp$label[order(gp$mean_rank)][1:5]
  expect_true(all(top %in% gp$label[gp$key]))
  rk <- biplot_data(fit, type = "ranking")
  gp <- rk$points[rk$points$set == "genotype", ]
  near <- gp$label[order(gp$distance_mean)][1:8]
  expect_true(all(near %in% gp$label[gp$key]))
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
  for (type in c("gge", "which-won-where", "mean-stability",
                 "discriminativeness", "ranking", "comparison")) {
    expect_error(qnv_biplot(ammi_fit, type = type, genotypes = if (
      type == "comparison") c("g01", "g02")),
      "needs a fit with `model = \"gge\"`.*`\"ammi2\"`", info = type)
  }
  expect_error(qnv_biplot(gge_fit, type = "comparison"),
               "needs two different genotypes")
  expect_error(qnv_biplot(gge_fit, type = "comparison", genotypes = "g01"),
               "needs two different genotypes")
  expect_error(qnv_biplot(gge_fit, type = "comparison",
                          genotypes = c("g01", "g01")),
               "needs two different genotypes")
  expect_error(qnv_biplot(gge_fit, type = "comparison",
                          genotypes = c("g01", "nope")),
               "`genotypes` names genotypes not in the fit: \"nope\"")
  expect_error(qnv_biplot(gge_fit, genotypes = c("g01", "g02")),
               "`genotypes` is for `type = \"comparison\"`")
  expect_error(qnv_biplot(gge_fit, label = c("g01", "G1", "zz")),
               "`label` names genotypes not in the fit: \"G1\", \"zz\"")
  expect_error(qnv_biplot(gge_fit, env_label = "g01"),
               "`env_label` names environments not in the fit: \"g01\"")
  expect_error(qnv_biplot(gge_fit, label = 3), "`label` must be")
  expect_error(qnv_biplot(gge_fit, type = "ranks"), "`type` must be one of")
  expect_error(qnv_biplot(ammi_fit, labels = NA), "`labels` must be TRUE")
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
