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
  for (index in names(by_draw)) {
    x <- by_draw[[index]]
    expect_equal(st[[paste0(index, "_mean")]], colMeans(x), info = index)
    expect_equal(st[[paste0(index, "_lower")]],
                 apply(x, 2, quantile, 0.05, names = FALSE), info = index)
    expect_equal(st[[paste0(index, "_upper")]],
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
  expect_true(all(c("waas_mean", "variance_mean") %in% names(st)))
  expect_false("asv_mean" %in% names(st))
  # with one term WAAS is the absolute score itself
  expect_equal(st$waas_mean,
               colMeans(abs(sqrt(par$lambda[, 1]) * par$alpha[, , 1])))
  gge <- with(par, fake_fit(mu, sigma2, tau, delta, lambda, alpha, gamma,
                            model = "gge"))
  st_gge <- qnv_stability(gge)
  expect_identical(names(st_gge),
                   c("genotype", "mean", "lower", "upper", "variance_mean",
                     "variance_lower", "variance_upper"))
  expect_error(plot(st_gge, index = "asv"),
               "`index` must be one of \"variance\"")
  expect_error(qnv_stability(one, level = 0), "`level` must be")
})

test_that("the performance-stability plot carries both intervals", {
  st <- qnv_stability(stab_fixture())
  for (index in c("waas", "asv", "variance")) {
    p <- plot(st, index = index)
    expect_s3_class(p, "ggplot")
    expect_equal(p$data$index_mean, st[[paste0(index, "_mean")]])
    vertical <- ggplot2::layer_data(p, 3)
    horizontal <- ggplot2::layer_data(p, 4)
    expect_equal(vertical$ymin, st[[paste0(index, "_lower")]])
    expect_equal(vertical$ymax, st[[paste0(index, "_upper")]])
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
  # printed in the order of the medians, and plotted at them
  out <- capture.output(print(st))
  expect_match(out, "Sorted by the posterior median of ASV", all = FALSE)
  rows <- out[grepl("^ *g[0-9]", out)]
  printed <- sub("^ *(g[0-9]+).*$", "\\1", rows)
  expect_identical(printed, as.character(st$genotype)[order(st$asv_median)])
  expect_equal(plot(st, index = "asv")$data$index_mean, st$asv_median)
})
