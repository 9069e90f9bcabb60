# A fake additive fit whose genotype means in every draw are `means`
# (draws x genotypes): mu = 0, tau = the means and delta = 0, so that the
# mean over environments is the given value.
fake_means_fit <- function(means, J = 3, chains = 2, seed = 1) {
  S <- nrow(means)
  fit <- fake_fit(mu = rep(0, S), sigma2 = rep(1, S), tau = means,
                  delta = matrix(0, S, J), chains = chains)
  fit$seed <- seed
  fit
}

# The verbs' warning about unconverged fits, which fake and short fits draw.
quiet_verdict <- function(expr) {
  withCallingHandlers(expr, qnv_unconverged = function(w) {
    invokeRestart("muffleWarning")
  })
}

# Standardised scores written out draw by draw: (m - mean) / sd across the
# genotypes of the draw, negated when lower is better.
hand_scores <- function(m, direction) {
  z <- m
  for (s in seq_len(nrow(m))) z[s, ] <- (m[s, ] - mean(m[s, ])) / sd(m[s, ])
  if (direction == "lower") -z else z
}

# Two traits of 6 genotypes, 60 draws, the first two genotypes tied on
# both traits in every draw.
tied_traits <- function() {
  withr::with_seed(3, {
    a <- matrix(rnorm(60 * 6, rep(c(1, 1, 0.5, 0, 0, -1), each = 60)), 60)
    b <- matrix(rnorm(60 * 6, rep(c(0, 0, 1, 0, 0.5, 0), each = 60)), 60)
  })
  a[, 2] <- a[, 1]
  b[, 2] <- b[, 1]
  list(a = a, b = b)
}

test_that("the index, P(best), P(selected) and culling agree with a hand computation", {
  tr <- tied_traits()
  fits <- list(yield = fake_means_fit(tr$a, seed = 1),
               lodging = fake_means_fit(tr$b, seed = 2))
  w <- c(yield = 3, lodging = 1)
  ix <- quiet_verdict(qnv_index(fits, weights = w, n_selected = 2,
                                direction = c(lodging = "lower")))
  za <- hand_scores(tr$a, "higher")
  zb <- hand_scores(tr$b, "lower")
  index <- 0.75 * za + 0.25 * zb
  # the top two of a draw, ties to the genotype listed first
  top2 <- function(z) {
    t(vapply(seq_len(nrow(z)), function(s) {
      seq_len(ncol(z)) %in% order(-z[s, ], seq_len(ncol(z)))[1:2]
    }, logical(ncol(z))))
  }
  g <- ix$genotypes[order(ix$genotypes$genotype), ]
  expect_equal(g$genotype, sprintf("g%d", 1:6))
  expect_equal(g$mean, colMeans(index), tolerance = 1e-12)
  expect_equal(g$lower, unname(apply(index, 2, quantile, 0.025)),
               tolerance = 1e-12)
  best <- vapply(seq_len(60), function(s) which.max(index[s, ]), 1L)
  expect_equal(g$p_best, tabulate(best, 6) / 60)
  expect_equal(g$p_selected, colMeans(top2(index)))
  expect_equal(g$p_selected_yield, colMeans(top2(za)))
  expect_equal(g$p_selected_lodging, colMeans(top2(zb)))
  expect_equal(g$p_selected_all, colMeans(top2(za) & top2(zb)))
  expect_equal(ix$traits$weight, c(0.75, 0.25))
  expect_equal(ix$traits$direction, c("higher", "lower"))
  expect_equal(ix$traits$spread,
               c(mean(apply(tr$a, 1, sd)), mean(apply(tr$b, 1, sd))))

  # g1 and g2 tie in every draw, yet every draw selects exactly two and has
  # one best: the probabilities sum to the number selected and to one
  for (col in c("p_selected", "p_selected_yield", "p_selected_lodging")) {
    expect_equal(sum(ix$genotypes[[col]]), 2, label = col)
  }
  expect_equal(sum(ix$genotypes$p_best), 1)
  expect_lte(sum(ix$genotypes$p_selected_all), 2)
})

test_that("a weight of zero culls on the trait without entering the index", {
  tr <- tied_traits()
  fits <- list(yield = fake_means_fit(tr$a, seed = 1),
               lodging = fake_means_fit(tr$b, seed = 2))
  only <- quiet_verdict(qnv_index(fits["yield"], n_selected = 2))
  zero <- quiet_verdict(qnv_index(fits, weights = c(yield = 1, lodging = 0),
                                  n_selected = 2))
  expect_equal(zero$genotypes$mean, only$genotypes$mean)
  expect_equal(zero$genotypes$p_selected, only$genotypes$p_selected)
  expect_true(all(zero$genotypes$p_selected_all <=
                    zero$genotypes$p_selected_lodging))
  expect_false(isTRUE(all.equal(zero$genotypes$p_selected_all,
                                zero$genotypes$p_selected)))
})

test_that("fits of different lengths are paired on the shorter run's draws", {
  tr <- tied_traits()
  long <- fake_means_fit(rbind(tr$a, tr$a[60:1, ]), seed = 1)
  ix <- quiet_verdict(qnv_index(list(yield = long,
                                     lodging = fake_means_fit(tr$b, seed = 2)),
                                n_selected = 1))
  expect_equal(ix$settings$draws, 60L)
  expect_equal(sum(ix$genotypes$p_selected), 1)
})

# Two traits measured on the same plots: genotype effects correlated 0.8
# across the traits, plot errors correlated 0.8.
correlated_traits <- function(I = 12, J = 4, r = 2, seed = 5) {
  withr::with_seed(seed, {
    ga <- rnorm(I)
    gb <- 0.8 * ga + sqrt(1 - 0.8^2) * rnorm(I)
    env <- rnorm(J, 0, 2)
    d <- expand.grid(rep = seq_len(r), gen = sprintf("g%02d", seq_len(I)),
                     env = sprintf("e%d", seq_len(J)),
                     stringsAsFactors = FALSE)
    gi <- match(d$gen, sprintf("g%02d", seq_len(I)))
    ej <- match(d$env, sprintf("e%d", seq_len(J)))
    ea <- rnorm(nrow(d), 0, 0.6)
    eb <- 0.8 * ea + sqrt(1 - 0.8^2) * rnorm(nrow(d), 0, 0.6)
    d$yield <- 10 + ga[gi] + env[ej] + ea
    d$protein <- 5 + gb[gi] - env[ej] + eb
    d
  })
}

test_that("separately fitted correlated traits: the index follows the data, the joint draws are independent", {
  d <- correlated_traits()
  fits <- qnv_fit_many(d, c("yield", "protein"), "gen", "env", K = 0,
                       chains = 2, iter = 400, until_converged = FALSE,
                       seed = 3)
  ix <- quiet_verdict(qnv_index(fits, intensity = 0.25))
  n <- ix$settings$draws
  g <- ix$genotypes[order(ix$genotypes$genotype), ]

  # classical oracle: the genotypes' plot means of a complete trial,
  # standardised and averaged
  m <- cbind(tapply(d$yield, d$gen, mean), tapply(d$protein, d$gen, mean))
  z <- scale(m)
  expect_gt(cor(g$mean, rowMeans(z)), 0.98)

  # the plots' errors are correlated in the data...
  res <- cbind(resid(lm(yield ~ gen + env, d)), resid(lm(protein ~ gen + env, d)))
  expect_gt(cor(res[, 1], res[, 2]), 0.6)
  # ...but the separate fits' draws of a genotype's means are not
  my <- quenvale:::genotype_means(fits[["all", "yield"]])
  mp <- quenvale:::genotype_means(fits[["all", "protein"]])
  r_draws <- vapply(seq_len(ncol(my)), function(i) cor(my[, i], mp[, i]), 0)
  expect_lt(max(abs(r_draws)), 4.5 / sqrt(n))
  # so passing both culls has the product of the two probabilities, up to
  # Monte Carlo error
  product <- g$p_selected_yield * g$p_selected_protein
  se <- sqrt(pmax(product * (1 - product), 1 / n) / n)
  expect_true(all(abs(g$p_selected_all - product) < 4.5 * se + 1e-9))
  expect_equal(sum(g$p_selected), ix$settings$n_selected)
})

test_that("qnv_index() reads a collection's trials and directions", {
  fits <- quick_many(many_trials(), K = c(y = 1, height = 1),
                     direction = c(height = "lower"))
  expect_error(qnv_index(fits), "`trial`: the collection holds 3 trials")
  expect_error(qnv_index(fits, trial = "D"), "`trial` must name one trial")
  ix <- quiet_verdict(qnv_index(fits, trial = "B"))
  expect_equal(ix$traits$direction, c("higher", "lower"))
  expect_equal(ix$settings$trial, "B")
  expect_identical(sort(ix$genotypes$genotype),
                   sort(fits[["B", "y"]]$trial$genotypes))
  expect_equal(ix$traits$verdict,
               c(fits$results[["B | y"]]$verdict,
                 fits$results[["B | height"]]$verdict))
})

test_that("qnv_index() refuses bad weights, fits and directions by name", {
  tr <- tied_traits()
  fits <- list(yield = fake_means_fit(tr$a, seed = 1),
               lodging = fake_means_fit(tr$b, seed = 2))
  other <- fake_means_fit(cbind(tr$b, tr$b[, 1]), seed = 3)
  other$trial$genotypes <- c("g1", "g2", "g3", "g4", "g5", "g9", "g10")
  cases <- list(
    list(args = list(weights = c(yield = 1, oil = 2)),
         msg = "`weights` names oil, which is not a trait of the fits; they hold yield, lodging"),
    list(args = list(weights = c(yield = 0, lodging = 0)),
         msg = "`weights` are all zero"),
    list(args = list(weights = c(yield = 1, lodging = -1)),
         msg = "`weights` must be finite and not negative"),
    list(args = list(weights = c(yield = "1")),
         msg = "`weights` must be numbers named by trait"),
    list(args = list(weights = c(1, 2)), msg = "`weights` must be named"),
    list(args = list(direction = "up"), msg = "`direction` must be"),
    list(args = list(direction = c(oil = "lower")),
         msg = "`direction` names oil"),
    list(args = list(n_selected = 0), msg = "`n_selected` must be"),
    list(args = list(intensity = 1.5), msg = "`intensity`"),
    list(args = list(trial = "A"), msg = "`trial` is for a qnv_fits"),
    list(args = list(fits = fits$yield), msg = "`fits` must be a qnv_fits"),
    list(args = list(fits = list(yield = fits$yield, height = "x")),
         msg = "`fits`: element 2 is a character vector"),
    list(args = list(fits = list(yield = fits$yield, oil = other)),
         msg = "`fits` must hold the same genotypes: the fit of yield lacks g9, g10; the fit of oil lacks g6")
  )
  for (case in cases) {
    args <- list(fits = fits)
    args[names(case$args)] <- case$args
    expect_error(quiet_verdict(do.call(qnv_index, args)), case$msg,
                 fixed = TRUE, label = case$msg)
  }
})

test_that("fits made with the same seed are named in a warning", {
  tr <- tied_traits()
  fits <- list(yield = fake_means_fit(tr$a, seed = 4),
               lodging = fake_means_fit(tr$b, seed = 4))
  expect_warning(quiet_verdict(qnv_index(fits)),
                 "fits of yield, lodging were made with the same seed")
})

test_that("an index prints its traits, verdicts and leading genotypes", {
  # a hand-made index, so that the print is checked on given numbers
  ix <- structure(list(
    genotypes = data.frame(
      genotype = c("g3", "g1", "g2"), mean = c(0.9, 0.2, -1.1),
      sd = c(0.2, 0.3, 0.25), lower = c(0.5, -0.4, -1.6),
      upper = c(1.3, 0.8, -0.6), p_best = c(0.7, 0.3, 0),
      p_selected = c(0.7, 0.3, 0), p_selected_all = c(0.5, 0.1, 0),
      p_selected_yield = c(0.6, 0.4, 0), p_selected_lodging = c(0.8, 0.2, 0),
      check.names = FALSE),
    traits = data.frame(trait = c("yield", "lodging"), weight = c(2, 1) / 3,
                        direction = c("higher", "lower"),
                        spread = c(1.234, 0.0567),
                        verdict = c("converged",
                                    "not converged (R-hat 1.013 of tau[g2])")),
    settings = list(trial = "2024", n_selected = 1L, n_genotypes = 3L,
                    intensity = 0.4, level = 0.9, draws = 400L)),
    class = "qnv_index")
  expect_snapshot(print(ix, top = 2))
})
