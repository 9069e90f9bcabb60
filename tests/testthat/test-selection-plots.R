# The order of genotypes and environments in the selection figures.

test_that("the P(best) heatmap groups environments by their winner", {
  # three genotypes, four environments: g2 wins e1 and e4, g3 wins e3, g1 e2
  p_best <- rbind(c(0.1, 0.7, 0.2, 0.1),
                  c(0.6, 0.2, 0.3, 0.5),
                  c(0.3, 0.1, 0.5, 0.4))
  cells <- data.frame(
    genotype = factor(rep(c("g1", "g2", "g3"), 4)),
    environment = factor(rep(c("e1", "e2", "e3", "e4"), each = 3)),
    p_best = as.vector(p_best))
  got <- quenvale:::best_heatmap_order(cells)
  # genotypes top down: g2 (two wins), then g1 and g3 by mean P(best)
  expect_identical(rev(levels(got$genotype)), c("g2", "g3", "g1"))
  # environments: g2's (surest first), then g3's, then g1's
  expect_identical(levels(got$environment), c("e1", "e4", "e3", "e2"))
  expect_identical(got$p_best, cells$p_best)
  expect_identical(as.character(got$genotype[got$winner]),
                   c("g2", "g1", "g3", "g2"))
})

test_that("selection figures order genotypes by what they show", {
  fit <- quick_fit(K = 1, data = simulate_trial(I = 6, J = 5, seed = 9),
                   iter = 80, warmup = 40)
  sel <- qnv_selection(fit, intensity = 0.34)
  g <- sel$genotypes
  perf <- plot(sel)
  expect_identical(levels(perf$data$genotype),
                   as.character(g$genotype[order(g$mean)]))
  prob <- plot(sel, type = "probability")
  shown <- levels(prob$data$genotype)
  expect_false(is.unsorted(g$p_selected[match(shown, g$genotype)]))
  best <- plot(sel, type = "best")
  cl <- sel$cells
  winner <- vapply(split(cl, cl$environment), function(d) {
    as.character(d$genotype[which.max(d$p_best)])
  }, "")
  env_levels <- levels(best$data$environment)
  # each winner's environments sit side by side
  runs <- rle(winner[env_levels])
  expect_equal(length(runs$values), length(unique(winner)))
  expect_equal(best$data$p_best, cl$p_best)
  expect_gt(draw_to_file(best), 0)
})

test_that("the P(best) heatmap of a large trial leaves out the never-best", {
  cells <- expand.grid(genotype = sprintf("g%02d", 1:50),
                       environment = c("e1", "e2"))
  cells$p_best <- 0
  cells$p_best[cells$genotype == "g07"] <- c(0.9, 0.2)
  cells$p_best[cells$genotype == "g30"] <- c(0.1, 0.8)
  sel <- structure(list(genotypes = NULL, cells = cells,
                        settings = list(direction = "higher")),
                   class = "qnv_selection")
  p <- plot(sel, type = "best")
  expect_setequal(as.character(unique(p$data$genotype)), c("g07", "g30"))
  expect_match(p$labels$caption, "48 genotypes below 0.05")
})
