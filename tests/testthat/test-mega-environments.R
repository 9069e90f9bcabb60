# Mega-environments: the probability that two environments share their
# winner, the grouping by winner (or the clustering) and the groups'
# winners.

test_that("P(same winner) is its definition, symmetric, ones on the diagonal", {
  fit <- quick_fit(K = 2, model = "gge",
                   data = simulate_trial(I = 6, J = 7, lambda = c(3, 2),
                                         seed = 4),
                   iter = 100, warmup = 50)
  cells <- named_cell_means(fit)
  for (direction in c("higher", "lower")) {
    me <- qnv_mega_environments(fit, direction = direction,
                                method = "cluster")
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
      won_by <- me$mega$winner[me$mega$mega == env$mega[r]]
      expect_equal(env$p_mega_winner[r],
                   share[match(won_by, fit$trial$genotypes)])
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
      expect_equal(row$p_best_on_mean, max(share))
      expect_identical(row$winner, fit$trial$genotypes[which.max(share)])
      expect_equal(row$n_environments, length(members))
    }
  }
  expect_equal(nrow(qnv_mega_environments(fit, method = "cluster",
                                          n_mega = 3)$mega), 3)
  expect_equal(nrow(qnv_mega_environments(fit, method = "cluster",
                                          n_mega = 1)$mega), 1)
  # by winner, every group has its own winner, P(best) of each environment
  # as above
  me <- qnv_mega_environments(fit)
  expect_false(anyDuplicated(me$mega$winner) > 0)
  expect_equal(sum(me$mega$n_environments), 7)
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
  expect_equal(me$mega$p_best_on_mean[me$mega$environments == "e1, e2"],
               0.75)
  expect_equal(me$mega$p_best_on_mean[me$mega$environments == "e3, e4"], 1)
  expect_equal(me$environments$p_mega_winner, c(1, 1, 0.75, 0.75))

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
  cases <- list(
    list(args = list(threshold = 1.5), error = "`threshold` must be"),
    list(args = list(distinct = 1), error = "`distinct` must be"),
    list(args = list(method = "ward"), error = "`method` must be"),
    list(args = list(n_mega = 2),
         error = "`n_mega` is for `method = \"cluster\"`"),
    list(args = list(method = "cluster", n_mega = 0),
         error = "`n_mega` must be"),
    list(args = list(method = "cluster", n_mega = 9),
         error = "`n_mega` must be at most the number of environments, 5"))
  for (case in cases) {
    expect_error(suppressWarnings(
      do.call(qnv_mega_environments, c(list(fit), case$args)),
      classes = "qnv_unconverged"), case$error)
  }
  expect_error(qnv_mega_environments(list()), "`fit` must be a qnv_fit")
})

# A draws x environments matrix of winners (genotype numbers) from a list
# with one named vector of draw counts per environment, e.g.
# c(g1 = 80, g2 = 20): draws are laid out in the order given, so that two
# environments listing the same genotype first share it on their first
# draws.
winner_draws <- function(counts) {
  sapply(counts, function(n) rep(as.integer(sub("g", "", names(n))), n))
}

test_that("environments are grouped by winner as constructed", {
  cases <- list(
    list(name = "two sure groups",
         counts = list(e1 = c(g1 = 90, g2 = 10), e2 = c(g1 = 95, g3 = 5),
                       e3 = c(g2 = 90, g1 = 10), e4 = c(g2 = 100)),
         group = c(1, 1, 2, 2), winner = c(1, 2)),
    list(name = "an uncertain environment joins the winner it most shares",
         counts = list(e1 = c(g1 = 80, g2 = 20), e2 = c(g1 = 85, g2 = 15),
                       e3 = c(g1 = 90, g2 = 10),
                       e4 = c(g3 = 40, g1 = 35, g2 = 25),
                       e5 = c(g2 = 90, g1 = 10), e6 = c(g2 = 95, g1 = 5)),
         group = c(1, 1, 1, 1, 2, 2), winner = c(1, 2)),
    list(name = "a sure, distinct environment stands alone",
         counts = list(e1 = c(g1 = 95, g2 = 5), e2 = c(g1 = 90, g2 = 10),
                       e3 = c(g3 = 97, g1 = 3)),
         group = c(1, 1, 2), winner = c(1, 3)),
    list(name = "with no winner holding, one group",
         counts = list(e1 = c(g1 = 40, g2 = 30, g3 = 30),
                       e2 = c(g2 = 35, g3 = 35, g1 = 30),
                       e3 = c(g3 = 40, g1 = 20, g2 = 40)),
         group = c(1, 1, 1), winner = 2),
    list(name = "a single environment",
         counts = list(e1 = c(g2 = 60, g1 = 40)),
         group = 1, winner = 2)
  )
  for (case in cases) {
    w <- winner_draws(case$counts)
    S <- nrow(w)
    J <- ncol(w)
    env_best <- sapply(seq_len(J), function(j) tabulate(w[, j], 3) / S)
    same <- outer(seq_len(J), seq_len(J),
                  Vectorize(function(a, b) mean(w[, a] == w[, b])))
    got <- quenvale:::group_by_winner(env_best, same, distinct = 0.9)
    expect_equal(got$group, case$group, info = case$name)
    expect_equal(got$winner, case$winner, info = case$name)
    expect_false(anyDuplicated(got$winner) > 0, info = case$name)
  }
})

test_that("an environment that shares its winner stays alone only when distinct", {
  # e3's own winner is g3 (0.55), but it shares g1 with e1 and e2 in 0.45
  # of the draws: it joins them unless `distinct` asks for no more than
  # that
  counts <- list(e1 = c(g1 = 100), e2 = c(g1 = 100),
                 e3 = c(g1 = 45, g3 = 55))
  w <- winner_draws(counts)
  env_best <- sapply(1:3, function(j) tabulate(w[, j], 3) / 100)
  same <- outer(1:3, 1:3, Vectorize(function(a, b) mean(w[, a] == w[, b])))
  joined <- quenvale:::group_by_winner(env_best, same, distinct = 0.9)
  expect_equal(joined$group, c(1, 1, 1))
  expect_equal(joined$winner, 1)
  apart <- quenvale:::group_by_winner(env_best, same, distinct = 0.5)
  expect_equal(apart$group, c(1, 1, 2))
  expect_equal(apart$winner, c(1, 3))
})
