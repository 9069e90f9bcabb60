# Stability indices against hand computations on two fixed draws.

# Three genotypes and environments; both score matrices have the centred,
# orthonormal columns u = (1, 0, -1) / sqrt(2) and v = (1, -2, 1) / sqrt(6).
# Draw 1 has singular values (4, 2); draw 2 has (3, 1) and the sign of the
# first genotype column flipped, which no index may notice.
stab_fixture <- function() {
  u <- c(1, 0, -1) / sqrt(2)
  v <- c(1, -2, 1) / sqrt(6)
  alpha <- array(0, c(2, 3, 2))
  alpha[1, , ] <- cbind(u, v)
  alpha[2, , ] <- cbind(-u, v)
  gamma <- array(0, c(2, 3, 2))
  gamma[1, , ] <- cbind(u, v)
  gamma[2, , ] <- cbind(u, v)
  fake_fit(mu = c(10, 11), sigma2 = c(1, 1),
           tau = rbind(c(1, 0, -1), c(2, -1, -1)),
           delta = rbind(c(0, 1, -1), c(0, 0, 0)),
           lambda = rbind(c(4, 2), c(3, 1)), alpha = alpha, gamma = gamma)
}

test_that("ASV, WAAS and interaction variance match hand computations", {
  st <- qnv_stability(stab_fixture(), level = 0.9)
  expect_s3_class(st, "qnv_stability")
  by_draw <- list(
    asv = rbind(sqrt(c(97, 4, 97) / 3), sqrt(c(365 / 3, 2 / 3, 365 / 3))),
    waas = rbind(c(sqrt(2) * 0.8 + 0.2 / sqrt(3), 0.4 / sqrt(3),
                   sqrt(2) * 0.8 + 0.2 / sqrt(3)),
                 c(sqrt(1.5) * 0.9 + 0.1 / sqrt(6), 0.2 / sqrt(6),
                   sqrt(1.5) * 0.9 + 0.1 / sqrt(6))),
    variance = rbind(c(13 / 3, 4 / 3, 13 / 3), c(7 / 3, 1 / 3, 7 / 3))
  )
  column <- c(asv = "asv", waas = "waas", variance = "interaction_variance")
  for (index in names(by_draw)) {
    x <- by_draw[[index]]
    col <- column[[index]]
    expect_equal(st[[paste0(col, "_mean")]], colMeans(x), info = index)
    expect_equal(st[[paste0(col, "_lower")]],
                 apply(x, 2, quantile, 0.05, names = FALSE), info = index)
    expect_equal(st[[paste0(col, "_upper")]],
                 apply(x, 2, quantile, 0.95, names = FALSE), info = index)
  }
  # mean over environments: mu + tau (the delta and interaction sum to zero)
  expect_equal(st$mean, c(12, 10, 9.5))
  expect_equal(st$lower, c(11.1, 10, 9.05))
})

test_that("GGE and one-term fits report the indices they define", {
  par <- random_draws(S = 20, I = 4, J = 3, K = 1, seed = 5)
  one <- with(par, fake_fit(mu, sigma2, tau, delta, lambda, alpha, gamma))
  st <- qnv_stability(one)
  expect_true(all(c("waas_mean", "interaction_variance_mean") %in% names(st)))
  expect_false("asv_mean" %in% names(st))
  # with one term WAAS is the absolute score itself
  expect_equal(st$waas_mean,
               colMeans(abs(sqrt(par$lambda[, 1]) * par$alpha[, , 1])))
  gge <- with(par, fake_fit(mu, sigma2, tau, delta, lambda, alpha, gamma,
                            model = "gge"))
  st_gge <- qnv_stability(gge)
  expect_identical(names(st_gge),
                   c("genotype", "mean", "lower", "upper",
                     "interaction_variance_mean", "interaction_variance_lower",
                     "interaction_variance_upper",
                     "interaction_variance_rank_mean",
                     "interaction_variance_rank_lower",
                     "interaction_variance_rank_upper",
                     "interaction_variance_tier"))
  expect_error(plot(st_gge, index = "asv"),
               "`index` must be one of \"variance\"")
  expect_error(qnv_stability(one, level = 0), "`level` must be")
})

test_that("the performance-stability plot carries both intervals", {
  st <- qnv_stability(stab_fixture())
  for (index in c("waas", "asv", "variance")) {
    p <- plot(st, index = index)
    expect_s3_class(p, "ggplot")
    col <- if (index == "variance") "interaction_variance" else index
    expect_equal(p$data$index_mean, st[[paste0(col, "_mean")]])
    vertical <- ggplot2::layer_data(p, 3)
    horizontal <- ggplot2::layer_data(p, 4)
    expect_equal(vertical$ymin, st[[paste0(col, "_lower")]])
    expect_equal(vertical$ymax, st[[paste0(col, "_upper")]])
    expect_equal(horizontal$xmin, st$lower)
    expect_equal(horizontal$xmax, st$upper)
    expect_gt(draw_to_file(p), 0)
  }
  expect_identical(plot(st)$labels$y,
                   "WAAS (weighted average of absolute scores)")
  expect_output(print(st), "Stability of the genotypes")
})

test_that("a subset of the table still prints and plots", {
  st <- qnv_stability(stab_fixture())
  part <- st[, c("genotype", "mean", "lower", "upper", "asv_mean",
                 "asv_lower", "asv_upper")]
  expect_output(print(part), "Stability of the genotypes \\(small is stable\\)")
  expect_identical(plot(part)$labels$y, "AMMI stability value")
})

test_that("ASV is read by its median, which a near-zero second term does not move", {
  par <- random_draws(S = 100, I = 5, J = 4, K = 2, seed = 8)
  # one draw in a hundred whose second singular value nearly vanishes
  par$lambda[37, 2] <- 1e-3
  fit <- with(par, fake_fit(mu, sigma2, tau, delta, lambda, alpha, gamma))
  st <- suppressWarnings(qnv_stability(fit), classes = "qnv_unconverged")
  s1 <- sqrt(par$lambda[, 1]) * par$alpha[, , 1]
  s2 <- sqrt(par$lambda[, 2]) * par$alpha[, , 2]
  asv <- sqrt((par$lambda[, 1]^2 / par$lambda[, 2]^2 * s1)^2 + s2^2)
  expect_equal(st$asv_median, apply(asv, 2, median))
  expect_equal(st$asv_mean, colMeans(asv))
  # the mean is dragged above the interval's upper end
  expect_true(any(st$asv_mean > st$asv_upper))
  expect_identical(names(st)[names(st) %in% c("asv_mean", "asv_median")],
                   c("asv_mean", "asv_median"))
  # plotted at the medians
  expect_equal(plot(st, index = "asv")$data$index_mean, st$asv_median)
  # ranked on ASV draw by draw, which the extreme draw moves by one rank
  # at most
  by_asv <- suppressWarnings(qnv_stability(fit, rank_by = "asv"),
                             classes = "qnv_unconverged")
  expect_equal(by_asv$asv_rank_mean, colMeans(t(apply(asv, 1, rank))))
  out <- capture.output(print(by_asv))
  expect_match(out, "posterior mean rank on the AMMI stability value",
               all = FALSE)
  rows <- out[grepl("^ *g[0-9]", out)]
  printed <- sub("^ *(g[0-9]+).*$", "\\1", rows)
  expect_identical(printed,
                   as.character(st$genotype)[order(by_asv$asv_rank_mean)])
  # a table without its rank columns is still sorted by the ASV median
  part <- as.data.frame(unclass(st))[c("genotype", "asv_median")]
  attributes(part)$class <- c("qnv_stability", "data.frame")
  out <- capture.output(print(part))
  expect_match(out, "Sorted by the posterior median of ASV", all = FALSE)
})

test_that("ranks and tiers follow the draws of the index", {
  withr::local_seed(3)
  S <- 400
  cases <- list(
    list(name = "well apart", centre = c(1, 3, 5), tier = c(1, 2, 3)),
    list(name = "noise", centre = c(1, 1, 1, 1), tier = c(1, 1, 1, 1)),
    list(name = "two alike, one apart", centre = c(5, 1, 1.05),
         tier = c(2, 1, 1)),
    list(name = "a chain of near neighbours", centre = c(1, 1.2, 1.4, 6),
         tier = c(1, 1, 1, 2))
  )
  for (case in cases) {
    n <- length(case$centre)
    x <- matrix(rnorm(S * n, rep(case$centre, each = S), 0.3), S, n)
    got <- quenvale:::stability_ranks(x, level = 0.9, tier_probability = 0.9)
    ranks <- t(apply(x, 1, rank))
    expect_equal(got$rank_mean, colMeans(ranks), info = case$name)
    expect_equal(got$rank_lower,
                 apply(ranks, 2, quantile, 0.05, names = FALSE),
                 info = case$name)
    expect_equal(got$tier, case$tier, info = case$name)
  }
  # tier boundaries at the stated probability: b is less stable than a in
  # 0.85 of the draws
  x <- cbind(a = rep(0, 100), b = rep(c(1, -1), c(85, 15)))
  expect_equal(quenvale:::stability_ranks(x, 0.9, 0.85)$tier, c(1, 2))
  expect_equal(quenvale:::stability_ranks(x, 0.9, 0.86)$tier, c(1, 1))
})

test_that("the print says when the posterior supports no order", {
  # scores drawn afresh on every draw: the interaction is noise
  par <- random_draws(S = 200, I = 6, J = 4, K = 2, seed = 12)
  fit <- with(par, fake_fit(mu, sigma2, tau, delta, lambda, alpha, gamma))
  st <- suppressWarnings(qnv_stability(fit), classes = "qnv_unconverged")
  expect_identical(attr(st, "ranked_by"), "waas")
  expect_equal(st$waas_tier, rep(1L, 6))
  out <- capture.output(print(st))
  expect_match(out, "All 6 genotypes are in one tier", all = FALSE)
  # the fixture's genotypes 1 and 3 are less stable than 2 on both draws
  fixed <- suppressWarnings(
    qnv_stability(stab_fixture(), rank_by = "variance",
                  tier_probability = 0.5), classes = "qnv_unconverged")
  expect_equal(fixed$interaction_variance_tier, c(2L, 1L, 2L))
  expect_match(capture.output(print(fixed)), "^2 tiers", all = FALSE)
  quiet <- function(expr) suppressWarnings(expr, classes = "qnv_unconverged")
  expect_error(quiet(qnv_stability(fit, rank_by = "cv")),
               "`rank_by` must be one of \"waas\", \"asv\", \"variance\"")
  expect_error(quiet(qnv_stability(fit, tier_probability = 1)),
               "`tier_probability` must be")
})

# A stability table of `I` genotypes: mean falls and the index rises with
# the number, so that g001 beats all on both and is the front alone.
fake_stability <- function(I) {
  g <- sprintf("g%03d", seq_len(I))
  m <- seq(10, 5, length.out = I)
  v <- seq(0.1, 2, length.out = I)
  structure(data.frame(genotype = factor(g, levels = g), mean = m,
                       lower = m - 1, upper = m + 1,
                       interaction_variance_mean = v,
                       interaction_variance_lower = v / 2,
                       interaction_variance_upper = v * 2),
            class = c("qnv_stability", "data.frame"), level = 0.95,
            response = "y")
}

test_that("the stability plot labels the genotypes that matter, at most 20", {
  for (I in c(7, 30, 152)) {
    st <- fake_stability(I)
    p <- plot(st)
    labels <- ggplot2::layer_data(p, 7)
    expect_equal(nrow(labels), min(I, 20), info = I)
    bars <- ggplot2::layer_data(p, 3)
    expect_equal(nrow(bars), min(I, 20), info = I)
    expect_true(all(c("g001", "g002", "g003", sprintf("g%03d", I)) %in%
                      labels$label), info = I)
    if (I > 20) {
      expect_match(p$labels$caption,
                   sprintf("20 of %d genotypes labelled, 20 with intervals",
                           I))
    } else {
      expect_null(p$labels$caption)
    }
  }
  st <- fake_stability(152)
  every <- plot(st, label = "all", intervals = "all")
  expect_equal(nrow(ggplot2::layer_data(every, 7)), 152)
  expect_equal(nrow(ggplot2::layer_data(every, 4)), 152)
  named <- plot(st, label = c("g090", "g100"), intervals = "none")
  expect_setequal(ggplot2::layer_data(named, 7)$label, c("g090", "g100"))
  expect_equal(nrow(ggplot2::layer_data(named, 3)), 0)
  expect_error(plot(st, label = c("g001", "nope")),
               "`label` names genotypes not in the fit: \"nope\"")
  expect_error(plot(st, intervals = "some"), "`intervals` must be one of")
})

test_that("the front of the trade-off comes first", {
  # b and d: no other has both a higher mean and a smaller index
  imp <- quenvale:::stability_importance(
    mean = c(a = 5, b = 9, c = 6, d = 4, e = 3),
    index = c(1.5, 2, 3, 0.5, 2.5))
  expect_setequal(which(imp <= 3), c(2, 1, 4))
  expect_equal(imp[2], 1L)
  low <- quenvale:::stability_importance(
    mean = c(5, 9, 6, 4, 3), index = c(1.5, 2, 3, 0.5, 2.5),
    direction = "lower")
  # lower is better: e (3) is best by mean, d (4, index 0.5) the front too
  expect_equal(low[5], 1L)
  expect_equal(low[4], 2L)
})
