test_that("chunk schedules cover the run and end every sampling chunk on a kept draw", {
  grid <- expand.grid(iter = c(1, 7, 101), warmup = c(0, 6, 30),
                      thin = c(1, 3), chunk_size = c(1, 4, 500))
  grid <- grid[grid$warmup < grid$iter & grid$thin <= grid$iter - grid$warmup, ]
  for (c in seq_len(nrow(grid))) {
    g <- grid[c, ]
    kept <- seq(g$warmup, g$iter - 1, by = g$thin) # 0-based kept iterations
    sched <- quenvale:::chunk_schedule(g$iter, g$warmup, g$thin, g$chunk_size)
    is_warm <- vapply(sched, `[[`, logical(1), "warmup")
    n <- vapply(sched, `[[`, numeric(1), "n_iter")
    info <- paste(names(g), g, collapse = " ")
    expect_equal(sum(n[is_warm]), g$warmup, info = info)
    expect_true(all(n[is_warm] <= g$chunk_size), info = info)
    # warm-up first, then sampling
    expect_true(all(diff(is_warm) <= 0), info = info)
    mask <- unlist(lapply(sched, `[[`, "keep"))
    expect_equal(which(mask == 1) - 1, kept, info = info)
    expect_length(mask, max(kept) + 1)
    expect_true(all(vapply(sched[!is_warm], function(s) s$keep[s$n_iter] == 1,
                           logical(1))), info = info)
    expect_true(all(vapply(sched[!is_warm], function(s) sum(s$keep), 0) <=
                      max(1, g$chunk_size %/% g$thin)), info = info)
    expect_identical(quenvale:::keep_mask(g$iter, g$warmup, g$thin),
                     as.integer((seq_len(g$iter) - 1) %in% kept))
  }
})

test_that("pointwise summaries of parts combine into those of the whole", {
  set.seed(2)
  ll <- matrix(rnorm(23 * 6, -3, 2), 23, 6)
  ll[5, 2] <- -800 # far below the others: log-sum-exp must not underflow
  direct <- function(x) {
    list(n = nrow(x),
         lse = apply(x, 2, function(v) max(v) + log(sum(exp(v - max(v))))),
         lmean = colMeans(x),
         lm2 = apply(x, 2, function(v) sum((v - mean(v))^2)))
  }
  parts <- list(1:1, 2:9, 10:23)
  combined <- Reduce(quenvale:::combine_pointwise,
                     lapply(parts, function(p) direct(ll[p, , drop = FALSE])),
                     quenvale:::empty_pointwise(6))
  expect_equal(combined, direct(ll), tolerance = 1e-12)
})

# One sampler run of a whole chain against the same chain run in chunks from
# the same random stream.
compare_chunked <- function(K, gge, env_var, iter, warmup, thin, chunk_size,
                            tau_start = NULL, piece = NULL) {
  d <- simulate_trial(I = 5, J = 6, r = 3, lambda = c(3, 1.5), seed = 4)
  d <- d[-c(2, 17, 40, 41, 42), ] # missing replicates and an empty cell
  tr <- quenvale:::prepare_trial(d, "y", "gen", "env")
  start <- quenvale:::least_squares_start(tr, K, gge, env_var)
  init <- start$init
  if (!is.null(tau_start)) init$tau <- tau_start
  prior <- quenvale:::resolve_prior(qnv_prior(), tr, K, env_var)
  plist <- quenvale:::sampler_prior_list(prior, tr$I, tr$J, K)
  aref <- quenvale:::alpha_reference(start$alpha_ref, K)
  seed <- quenvale:::chain_seeds(99, 1)[[1]]
  mask <- quenvale:::keep_mask(iter, warmup, thin)
  n_run <- max(which(mask == 1))

  whole <- withr::with_preserve_seed({
    assign(".Random.seed", seed, envir = globalenv())
    quenvale:::call_sampler(tr, K, gge, env_var, plist, init, aref, n_run,
                            mask[seq_len(n_run)],
                            list(y = tr$y, obs_cell = tr$obs_cell), TRUE)
  })
  calls <- 0
  if (is.null(piece)) piece <- quenvale:::piece_iterations(tr, K, env_var)
  chunked <- withr::with_preserve_seed(
    quenvale:::run_chain(tr, K, gge, env_var, plist, init, aref,
                         quenvale:::chunk_schedule(iter, warmup, thin,
                                                   chunk_size),
                         loglik = TRUE, seed = seed, piece = piece,
                         progress = function(...) calls <<- calls + 1))
  list(whole = whole, chunked = chunked, calls = calls,
       n_chunks = length(quenvale:::chunk_schedule(iter, warmup, thin,
                                                   chunk_size)))
}

test_that("a chain run in chunks gives exactly the draws of one run", {
  cases <- data.frame(K = c(2, 2, 1, 0, 3), gge = c(FALSE, TRUE, FALSE, FALSE, TRUE),
                      env_var = c(FALSE, TRUE, TRUE, FALSE, FALSE),
                      iter = c(40, 47, 30, 25, 33), warmup = c(13, 10, 0, 5, 8),
                      thin = c(1, 3, 2, 1, 4), chunk_size = c(7, 5, 4, 6, 9))
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    info <- paste(names(a), a, collapse = " ")
    # under GGE the genotype effects are never drawn: a non-zero start must be
    # handed on from chunk to chunk unchanged
    tau0 <- if (a$gge) seq(-0.2, 0.2, length.out = 5) else NULL
    res <- compare_chunked(a$K, a$gge, a$env_var, a$iter, a$warmup, a$thin,
                           a$chunk_size, tau_start = tau0)
    w <- res$whole
    ch <- res$chunked
    expect_gt(res$n_chunks, 2)
    expect_equal(res$calls, res$n_chunks)
    expect_identical(nrow(ch$scalar), length(seq(a$warmup, a$iter - 1, by = a$thin)))
    expect_identical(ch$scalar, w$scalar, info = info)
    expect_identical(ch$alpha, w$alpha, info = info)
    expect_identical(ch$gamma, w$gamma, info = info)
    expect_identical(ch$deviance, as.vector(w$deviance), info = info)
    expect_equal(ch$pointwise$n, nrow(w$scalar))
    expect_equal(ch$pointwise$lse, as.vector(w$lse), tolerance = 1e-12, info = info)
    expect_equal(ch$pointwise$lmean, as.vector(w$lmean), tolerance = 1e-12, info = info)
    expect_equal(ch$pointwise$lm2, as.vector(w$lm2), tolerance = 1e-10, info = info)
  }
})

test_that("the fit does not depend on the chunk size", {
  d <- simulate_trial(I = 5, J = 4, r = 2, seed = 8)[-3, ]
  a <- quick_fit(K = 1, data = d, iter = 50, warmup = 10, thin = 2, seed = 5,
                 chunk_size = 3)
  b <- quick_fit(K = 1, data = d, iter = 50, warmup = 10, thin = 2, seed = 5,
                 chunk_size = 50)
  expect_identical(a$draws, b$draws)
  expect_equal(a$pointwise, b$pointwise, tolerance = 1e-12)
})

test_that("chunks cut into calls of one iteration give exactly the draws of one run", {
  # piece = 1 sizes every sampler call to one iteration (warm-up) or to the
  # next kept draw (sampling)
  cases <- data.frame(K = c(2, 1), gge = c(FALSE, TRUE), env_var = c(FALSE, TRUE),
                      iter = c(30, 26), warmup = c(10, 7), thin = c(1, 3),
                      chunk_size = c(8, 12))
  for (c in seq_len(nrow(cases))) {
    a <- cases[c, ]
    info <- paste(names(a), a, collapse = " ")
    res <- compare_chunked(a$K, a$gge, a$env_var, a$iter, a$warmup, a$thin,
                           a$chunk_size, piece = 1)
    n_kept <- length(seq(a$warmup, a$iter - 1, by = a$thin))
    # every warm-up iteration, and every kept draw
    expect_gte(res$calls, n_kept + 1, label = info)
    expect_identical(res$chunked$scalar, res$whole$scalar, info = info)
    expect_identical(res$chunked$alpha, res$whole$alpha, info = info)
    expect_identical(res$chunked$gamma, res$whole$gamma, info = info)
    expect_equal(res$chunked$pointwise$lse, as.vector(res$whole$lse),
                 tolerance = 1e-12, info = info)
  }
})

test_that("a chain's sampler calls are set by the model's size alone, so its pointwise sums are too", {
  d <- simulate_trial(I = 5, J = 6, r = 3, lambda = c(3, 1.5), seed = 4)
  d <- d[-c(2, 17, 40), ]
  tr <- quenvale:::prepare_trial(d, "y", "gen", "env")
  K <- 2
  start <- quenvale:::least_squares_start(tr, K, FALSE, FALSE)
  prior <- quenvale:::resolve_prior(qnv_prior(), tr, K, FALSE)
  plist <- quenvale:::sampler_prior_list(prior, tr$I, tr$J, K)
  aref <- quenvale:::alpha_reference(start$alpha_ref, K)
  seed <- quenvale:::chain_seeds(7, 1)[[1]]
  schedule <- quenvale:::chunk_schedule(60, 20, 3, 25)
  obs <- list(y = tr$y, obs_cell = tr$obs_cell)
  # the oracle: one direct call per piece of every chunk, pieces cut at
  # `piece` iterations and ending on kept draws, their summaries pooled in
  # the order of the calls
  by_hand <- function(piece) {
    withr::with_preserve_seed({
      assign(".Random.seed", seed, envir = globalenv())
      state <- start$init
      pw <- quenvale:::empty_pointwise(length(tr$y))
      for (chunk in schedule) {
        rest <- chunk
        while (!is.null(rest)) {
          parts <- quenvale:::split_chunk(rest, piece)
          p <- parts$first
          rest <- parts$rest
          mask <- p$keep
          mask[p$n_iter] <- 1L
          res <- quenvale:::call_sampler(tr, K, FALSE, FALSE, plist, state,
                                         aref, p$n_iter, mask, obs,
                                         !p$warmup)
          state <- quenvale:::last_state(res, state, tr$I, tr$J, K, FALSE,
                                         FALSE)
          if (!p$warmup) {
            pw <- quenvale:::combine_pointwise(pw, list(
              n = nrow(res$scalar), lse = as.vector(res$lse),
              lmean = as.vector(res$lmean), lm2 = as.vector(res$lm2)))
          }
        }
      }
      pw
    })
  }
  # no clock may enter: one that fails when read
  withr::local_options(quenvale.clock = function() stop("the clock was read"))
  for (piece in list(4L, 11L, NULL)) {
    size <- if (is.null(piece)) quenvale:::piece_iterations(tr, K, FALSE)
            else piece
    run <- withr::with_preserve_seed(
      quenvale:::run_chain(tr, K, FALSE, FALSE, plist, start$init, aref,
                           schedule, loglik = TRUE, seed = seed,
                           piece = size))
    expect_identical(run$pointwise, by_hand(size), info = size)
  }
  # the default pieces: fewer iterations for larger models, for more terms
  # and for per-environment variances; never fewer than one
  sizes <- data.frame(I = c(5, 50, 500, 5, 5, 2000), J = c(6, 20, 60, 6, 6, 400),
                      K = c(1, 2, 2, 3, 1, 5), env_var = c(FALSE, FALSE, FALSE,
                                                           FALSE, TRUE, TRUE))
  n <- mapply(function(I, J, K, env_var) {
    quenvale:::piece_iterations(list(I = I, J = J, y = numeric(I * J)), K,
                                env_var)
  }, sizes$I, sizes$J, sizes$K, sizes$env_var)
  expect_true(all(diff(n[1:3]) < 0))
  expect_lt(n[4], n[1])
  expect_lt(n[5], n[1])
  expect_identical(n[6], 1L)
})

test_that("a chunk splits at its kept iterations", {
  warm <- list(n_iter = 9L, keep = integer(9), warmup = TRUE)
  s <- quenvale:::split_chunk(warm, 4)
  expect_identical(c(s$first$n_iter, s$rest$n_iter), c(4L, 5L))
  expect_null(quenvale:::split_chunk(warm, 9)$rest)
  # sampling with thin 3: kept iterations at 1, 4, 7, 10 of the chunk
  samp <- list(n_iter = 10L, keep = as.integer(seq_len(10) %% 3 == 1),
               warmup = FALSE)
  cases <- list(list(n_max = 5, first = 4L), list(n_max = 1, first = 1L),
                list(n_max = 0.5, first = 1L), list(n_max = 9, first = 7L),
                list(n_max = Inf, first = 10L))
  for (case in cases) {
    s <- quenvale:::split_chunk(samp, case$n_max)
    expect_identical(s$first$n_iter, case$first, info = case$n_max)
    expect_identical(s$first$keep[s$first$n_iter], 1L, info = case$n_max)
    if (case$first < 10L) {
      expect_identical(c(s$first$keep, s$rest$keep), samp$keep)
      expect_identical(s$rest$keep[s$rest$n_iter], 1L)
    }
  }
  # a sampling chunk whose first kept iteration lies beyond the limit runs to it
  late <- list(n_iter = 6L, keep = c(0L, 0L, 1L, 0L, 0L, 1L), warmup = FALSE)
  expect_identical(quenvale:::split_chunk(late, 2)$first$n_iter, 3L)
})
