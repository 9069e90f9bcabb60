# Selection probabilities against their definitions on fixed draws.

sel_par <- random_draws(S = 60, I = 5, J = 4, K = 2, seed = 3)
sel_fit <- with(sel_par, fake_fit(mu, sigma2, tau, delta, lambda, alpha,
                                  gamma, chains = 2))
sel_cells <- with(sel_par, hand_cell_means(mu, tau, delta, lambda, alpha,
                                           gamma))

# Rank of each value within its row, 1 for the best.
row_ranks <- function(x, direction) {
  t(apply(if (direction == "higher") -x else x, 1L, rank,
          ties.method = "first"))
}

test_that("probabilities follow their definitions draw by draw", {
  for (direction in c("higher", "lower")) {
    for (intensity in c(0.2, 0.4, 1)) {
      sel <- qnv_selection(sel_fit, intensity = intensity,
                           direction = direction)
      n_sel <- max(1, floor(intensity * 5))
      expect_equal(sel$settings$n_selected, n_sel)
      cl <- sel$cells
      for (j in 1:4) {
        ranks <- row_ranks(sel_cells[, , j], direction)
        rows <- cl$environment == sprintf("e%d", j)
        expect_equal(cl$p_best[rows], colMeans(ranks == 1),
                     info = paste(direction, j))
        expect_equal(cl$p_selected[rows], colMeans(ranks <= n_sel),
                     info = paste(direction, intensity, j))
        expect_equal(cl$mean[rows], colMeans(sel_cells[, , j]))
        expect_equal(cl$lower[rows],
                     apply(sel_cells[, , j], 2, quantile, 0.025,
                           names = FALSE))
      }
      means <- apply(sel_cells, c(1, 2), mean)
      ranks <- row_ranks(means, direction)
      ge <- sel_cells
      for (s in 1:60) {
        m <- sel_cells[s, , ]
        ge[s, , ] <- m - outer(rowMeans(m), colMeans(m), "+") + mean(m)
      }
      stab <- apply(ge^2, c(1, 2), sum) / 3
      stable <- t(apply(stab, 1, rank, ties.method = "first")) <= n_sel
      g <- sel$genotypes[match(sprintf("g%d", 1:5), sel$genotypes$genotype), ]
      expect_equal(g$mean, colMeans(means))
      expect_equal(g$p_best, colMeans(ranks == 1))
      expect_equal(g$p_selected, colMeans(ranks <= n_sel))
      expect_equal(g$stability_mean, colMeans(stab))
      expect_equal(g$p_stable, colMeans(stable))
      expect_equal(g$p_selected_stable, colMeans(stable & ranks <= n_sel))
    }
  }
})

test_that("win probabilities sum to one and a dominant genotype wins", {
  strong <- random_draws(S = 80, I = 6, J = 3, K = 1, seed = 8,
                         tau_shift = c(0, 0, 20, 0, 0, 0))
  fit <- with(strong, fake_fit(mu, sigma2, tau, delta, lambda, alpha,
                               gamma))
  for (direction in c("higher", "lower")) {
    sel <- qnv_selection(fit, intensity = 0.5, direction = direction)
    sums <- tapply(sel$cells$p_best, sel$cells$environment, sum)
    expect_equal(unname(c(sums)), rep(1, 3))
    expect_equal(sum(sel$genotypes$p_best), 1)
    expect_equal(sum(sel$genotypes$p_selected), 3)
    g3 <- sel$genotypes[sel$genotypes$genotype == "g3", ]
    c3 <- sel$cells[sel$cells$genotype == "g3", ]
    if (direction == "higher") {
      expect_equal(g3$p_best, 1)
      expect_equal(c3$p_best, rep(1, 3))
      expect_identical(as.character(sel$genotypes$genotype[1]), "g3")
    } else {
      expect_equal(g3$p_selected, 0)
      expect_equal(c3$p_selected, rep(0, 3))
    }
  }
})

test_that("pairwise probabilities are complementary and match counts", {
  pw <- qnv_pairwise(sel_fit)
  expect_s3_class(pw, "qnv_pairwise")
  expect_equal(nrow(pw), 25)
  means <- apply(sel_cells, c(1, 2), mean)
  for (r in seq_len(nrow(pw))) {
    a <- as.integer(pw$genotype[r])
    b <- as.integer(pw$opponent[r])
    if (a == b) {
      expect_true(is.na(pw$p_beats[r]))
    } else {
      expect_equal(pw$p_beats[r], mean(means[, a] > means[, b]))
    }
  }
  p <- matrix(pw$p_beats, 5, 5)
  off <- row(p) != col(p)
  expect_equal((p + t(p))[off], rep(1, 20))

  within <- qnv_pairwise(sel_fit, direction = "lower",
                         environment = c("e2", "e4"))
  expect_equal(levels(within$environment), c("e2", "e4"))
  e4 <- within[within$environment == "e4", ]
  expect_equal(e4$p_beats[e4$genotype == "g1" & e4$opponent == "g2"],
               mean(sel_cells[, 1, 4] < sel_cells[, 2, 4]))
  expect_error(qnv_pairwise(sel_fit, environment = "E9"),
               "Environments not in the fit: \"E9\"")
})

test_that("stability by the AMMI stability value and its limits", {
  sel <- qnv_selection(sel_fit, intensity = 0.4, stability = "asv")
  asv <- with(sel_par, {
    s1 <- sqrt(lambda[, 1]) * alpha[, , 1]
    s2 <- sqrt(lambda[, 2]) * alpha[, , 2]
    sqrt((lambda[, 1]^2 / lambda[, 2]^2 * s1)^2 + s2^2)
  })
  stable <- t(apply(asv, 1, rank)) <= 2
  g <- sel$genotypes[match(sprintf("g%d", 1:5), sel$genotypes$genotype), ]
  expect_equal(g$stability_mean, colMeans(asv))
  expect_equal(g$p_stable, colMeans(stable))

  one <- with(sel_par, fake_fit(mu, sigma2, tau, delta, lambda[, 1, drop = FALSE],
                                alpha[, , 1, drop = FALSE],
                                gamma[, , 1, drop = FALSE]))
  expect_error(qnv_selection(one, stability = "asv"),
               "needs an AMMI fit with at least two terms")
  bad <- list(list(intensity = 0), list(intensity = 1.5),
              list(intensity = NA), list(level = 1), list(level = "a"),
              list(direction = "up"))
  for (args in bad) {
    expect_error(do.call(qnv_selection, c(list(sel_fit), args)),
                 info = paste(names(args), format(args[[1]])))
  }
  expect_error(qnv_selection(list()), "`fit` must be a qnv_fit, a fit made by qnv_fit()",
               fixed = TRUE)
})

test_that("selection plots draw the tables they are given", {
  sel <- qnv_selection(sel_fit, intensity = 0.4)
  perf <- plot(sel)
  expect_s3_class(perf, "ggplot")
  expect_equal(sort(perf$data$mean), sort(sel$genotypes$mean))
  bars <- ggplot2::layer_data(perf, 1)
  expect_equal(sort(bars$xmin), sort(sel$genotypes$lower))
  prob <- plot(sel, type = "probability")
  expect_equal(sort(prob$data$probability),
               sort(c(sel$genotypes$p_selected, sel$genotypes$p_stable,
                      sel$genotypes$p_selected_stable)))
  best <- plot(sel, type = "best")
  expect_equal(best$data$p_best, sel$cells$p_best)
  heat <- plot(qnv_pairwise(sel_fit, environment = c("e1", "e3")))
  expect_equal(nrow(heat$data), 50)
  for (p in list(perf, prob, best, heat)) {
    expect_gt(draw_to_file(p), 0)
  }
  expect_output(print(sel), "Selection of the 2 best of 5 genotypes")
})
