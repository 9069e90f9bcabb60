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
  expect_match(p$labels$caption, "2 of 50 genotypes shown")
  # a genotype named is shown though it never comes near
  named <- plot(sel, type = "best", genotypes = "g12")
  expect_setequal(as.character(unique(named$data$genotype)),
                  c("g07", "g30", "g12"))
})

# A selection table of `I` genotypes whose probability of being selected
# falls with their number, g001 the most likely.
fake_selection <- function(I) {
  g <- sprintf("g%03d", seq_len(I))
  p <- seq(0.99, 0.01, length.out = I)
  genotypes <- data.frame(genotype = factor(g, levels = g), mean = 10 * p,
                          sd = 1, lower = 10 * p - 2, upper = 10 * p + 2,
                          p_best = p / sum(p), p_selected = p,
                          stability_mean = 1, stability_lower = 0.5,
                          stability_upper = 2, p_stable = rev(p),
                          p_selected_stable = p * rev(p))
  cells <- expand.grid(genotype = factor(g, levels = g),
                       environment = factor(c("e1", "e2")))
  cells$p_best <- ifelse(cells$genotype == "g001", 0.9, 0.1 / (I - 1))
  structure(list(genotypes = genotypes, cells = cells,
                 settings = list(intensity = 0.2, n_selected = ceiling(I / 5),
                                 direction = "higher", stability = "variance",
                                 level = 0.95, response = "y")),
            class = "qnv_selection")
}

test_that("selection figures show the most likely selected and those named", {
  for (I in c(7, 30, 152)) {
    sel <- fake_selection(I)
    for (type in c("performance", "probability")) {
      p <- plot(sel, type = type)
      shown <- as.character(unique(p$data$genotype))
      expect_setequal(shown, sprintf("g%03d", seq_len(min(I, 30))))
      if (I > 30) {
        expect_match(p$labels$caption,
                     sprintf("30 of %d genotypes shown", I))
      } else {
        expect_null(p$labels$caption)
      }
      more <- plot(sel, type = type, top = 5, genotypes = c("g007", "g002"))
      expect_setequal(as.character(unique(more$data$genotype)),
                      sprintf("g%03d", c(1:5, 7)))
      expect_match(more$labels$caption,
                   sprintf("6 of %d genotypes shown", I))
      every <- plot(sel, type = type, top = Inf)
      expect_equal(length(unique(every$data$genotype)), I)
    }
  }
  sel <- fake_selection(152)
  p <- plot(sel)
  expect_lte(length(levels(droplevels(p$data$genotype))), 30)
  expect_gt(draw_to_file(p), 0)
})

test_that("bad `top` and unknown genotypes are refused by name", {
  sel <- fake_selection(10)
  pw <- structure(data.frame(genotype = factor(c("a", "b")),
                             opponent = factor(c("b", "a")),
                             environment = factor("(mean)"),
                             p_beats = c(0.3, 0.7)),
                  class = c("qnv_pairwise", "data.frame"))
  for (top in list(0, -3, 2.5, NA, "5", c(3, 4), NULL)) {
    expect_error(plot(sel, top = top), "`top` must be a positive whole number",
                 info = format(top))
    expect_error(plot(pw, top = top), "`top` must be a positive whole number",
                 info = format(top))
  }
  expect_error(plot(sel, genotypes = c("g001", "nope", "zz")),
               "`genotypes` names genotypes not in the fit: \"nope\", \"zz\"")
  expect_error(plot(sel, type = "best", genotypes = 3),
               "`genotypes` must be NULL or names of genotypes")
  expect_error(plot(pw, genotypes = "c"),
               "`genotypes` names genotypes not in the fit: \"c\"")
  expect_error(plot(pw, labels = "yes"), "`labels` must be TRUE or FALSE")
})

# A pairwise table of `I` genotypes where genotype a beats b with
# probability plogis(s_a - s_b), s falling with the genotype's number.
fake_pairwise <- function(I, environments = "(mean)") {
  g <- sprintf("g%03d", seq_len(I))
  strength <- seq(3, -3, length.out = I)
  p <- stats::plogis(outer(strength, strength, "-"))
  diag(p) <- NA
  d <- data.frame(genotype = factor(rep(g, I), levels = g),
                  opponent = factor(rep(g, each = I), levels = g),
                  environment = factor(rep(environments, each = I * I),
                                       levels = environments),
                  p_beats = rep(as.vector(p), length(environments)))
  structure(d, class = c("qnv_pairwise", "data.frame"),
            direction = "higher")
}

test_that("the pairwise heatmap shows the strongest and numbers only where they fit", {
  cases <- data.frame(I = c(7, 12, 30, 152), environments = c(1, 4, 1, 1),
                      shown = c(7, 12, 30, 30), numbered = c(TRUE, FALSE,
                                                             FALSE, FALSE))
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    pw <- fake_pairwise(case$I, sprintf("E%d", seq_len(case$environments)))
    p <- plot(pw)
    shown <- levels(droplevels(p$data$genotype))
    # the strongest at the top of the rows and at the left of the columns
    expect_identical(rev(shown), sprintf("g%03d", seq_len(case$shown)),
                     info = r)
    expect_identical(levels(droplevels(p$data$opponent)),
                     sprintf("g%03d", seq_len(case$shown)), info = r)
    texts <- vapply(p$layers, function(l) inherits(l$geom, "GeomText"),
                    logical(1))
    expect_identical(any(texts), case$numbered, info = r)
    if (case$I > 30) {
      expect_match(p$labels$caption,
                   sprintf("30 of %d genotypes shown", case$I))
    }
  }
  pw <- fake_pairwise(40)
  forced <- plot(pw, labels = TRUE, top = 3, genotypes = "g040")
  expect_setequal(as.character(unique(forced$data$genotype)),
                  c("g001", "g002", "g003", "g040"))
  numbers <- ggplot2::layer_data(forced, 2)
  expect_equal(nrow(numbers), 16L)
  expect_setequal(numbers$label[numbers$label != ""],
                  formatC(forced$data$p_beats[!is.na(forced$data$p_beats)],
                          digits = 2, format = "f"))
  expect_false(any(vapply(plot(fake_pairwise(5), labels = FALSE)$layers,
                          function(l) inherits(l$geom, "GeomText"),
                          logical(1))))
})
