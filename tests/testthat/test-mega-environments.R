# Mega-environments: the probability that two environments share their
# winner, the clustering on it and the winners of the groups.

test_that("P(same winner) is its definition, symmetric, ones on the diagonal", {
  fit <- quick_fit(K = 2, model = "gge",
                   data = simulate_trial(I = 6, J = 7, lambda = c(3, 2),
                                         seed = 4),
                   iter = 100, warmup = 50)
  cells <- named_cell_means(fit)
  for (direction in c("higher", "lower")) {
    me <- qnv_mega_environments(fit, direction = direction)
    P <- me$probability
    sgn <- if (direction == "higher") 1 else -1
    best <- apply(sgn * cells, c(1, 3), which.max)
    oracle <- outer(1:7, 1:7, Vectorize(function(j, k) {
      mean(best[, j] == best[, k])
    }))
    expect_equal(unname(P), oracle)
    expect_equal(P, t(P))
    expect_equal(unname(diag(P)), rep(1, 7))
    expect_identical(rownames(P), fit$trial$environments)
    env <- me$environments
    for (r in seq_len(nrow(env))) {
      j <- match(as.character(env$environment[r]), fit$trial$environments)
      share <- tabulate(best[, j], 6) / nrow(best)
      expect_equal(env$p_winner[r], max(share))
      expect_identical(env$winner[r], fit$trial$genotypes[which.max(share)])
    }
    # environments laid out in the order of the clustering
    expect_identical(as.character(env$environment),
                     fit$trial$environments[me$tree$order])
    # each mega-environment's winner is best on the mean over its members
    for (m in me$mega$mega) {
      members <- as.character(env$environment[env$mega == m])
      on_mean <- apply(sgn * cells[, , match(members,
                                             fit$trial$environments),
                                   drop = FALSE], c(1, 2), mean)
      share <- tabulate(apply(on_mean, 1, which.max), 6) / nrow(on_mean)
      row <- me$mega[me$mega$mega == m, ]
      expect_equal(row$p_winner, max(share))
      expect_identical(row$winner, fit$trial$genotypes[which.max(share)])
      expect_equal(row$n_environments, length(members))
    }
  }
  expect_equal(nrow(qnv_mega_environments(fit, n_mega = 3)$mega), 3)
  expect_equal(nrow(qnv_mega_environments(fit, n_mega = 1)$mega), 1)
})

test_that("two groups of environments with different winners are found", {
  # g2 best in e3 and e4 on every draw; in e1 and e2 g3 on three draws in
  # four, g1 on the others
  S <- 40
  withr::local_seed(2)
  alpha <- array(0, c(S, 3, 1))
  alpha[, 1, 1] <- 1 + rnorm(S, 0, 0.1)
  alpha[, 2, 1] <- -1 + rnorm(S, 0, 0.1)
  alpha[, 3, 1] <- rep(c(1.5, 0), c(30, 10))
  gamma <- array(c(1, 1, -1, -1), c(4, 1))
  gamma <- aperm(array(gamma, c(4, 1, S)), c(3, 1, 2))
  fit <- fake_fit(mu = rep(5, S), sigma2 = rep(1, S),
                  tau = matrix(0, S, 3), delta = matrix(0, S, 4),
                  lambda = matrix(1, S, 1), alpha = alpha, gamma = gamma,
                  model = "gge", chains = 2)
  me <- qnv_mega_environments(fit)
  P <- me$probability
  expect_equal(unname(P[1:2, 1:2]), matrix(1, 2, 2))
  expect_equal(unname(P[3:4, 3:4]), matrix(1, 2, 2))
  expect_equal(unname(P[1:2, 3:4]), matrix(0, 2, 2))
  expect_equal(nrow(me$mega), 2L)
  winners <- setNames(me$mega$winner, me$mega$environments)
  expect_identical(unname(winners[c("e1, e2")]), "g3")
  expect_equal(me$mega$p_winner[me$mega$environments == "e1, e2"], 0.75)
  expect_equal(me$mega$p_winner[me$mega$environments == "e3, e4"], 1)

  p <- plot(me)
  expect_s3_class(p, "ggplot")
  expect_equal(nrow(p$data), 16L)
  expect_identical(levels(p$data$environment),
                   as.character(me$environments$environment))
  frames <- ggplot2::layer_data(p, 2)
  expect_equal(nrow(frames), 2L)
  expect_equal(sort(as.numeric(frames$xmax - frames$xmin)), c(2, 2))
  expect_gt(draw_to_file(p), 0)
  expect_output(print(me), "2 mega-environments of 4 environments")
})

test_that("mega-environment arguments are checked", {
  fit <- quick_fit(K = 1, iter = 30, warmup = 10)
  expect_error(qnv_mega_environments(fit, threshold = 1.5),
               "`threshold` must be")
  expect_error(qnv_mega_environments(fit, n_mega = 0), "`n_mega` must be")
  expect_error(qnv_mega_environments(fit, n_mega = 9),
               "`n_mega` must be at most the number of environments, 5")
  expect_error(qnv_mega_environments(list()), "`fit` must be a qnv_fit")
})
