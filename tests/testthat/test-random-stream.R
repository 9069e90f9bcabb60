# The chain is a function of R's seed: every iteration takes a fixed sequence
# of host variates. These tests replay that sequence in R and compare the
# generator state afterwards.

replay_additive <- function(args, n_iter) {
  I <- nrow(args$cell_sum); J <- ncol(args$cell_sum); r <- args$r
  nu <- args$prior_list$nu
  missing <- sum(pmax(0, r - trunc(args$cell_n)))
  function() {
    for (t in seq_len(n_iter)) {
      rnorm(missing)
      if (args$env_var) {
        rnorm(if (args$gge) 0 else I - 1)
        rnorm(J)
        for (j in seq_len(J)) rchisq(1, r * I + nu)
      } else {
        rnorm(1)
        rnorm(if (args$gge) 0 else I - 1)
        rnorm(J - 1)
        rchisq(1, I * r * J + nu)
      }
    }
  }
}

test_that("an additive iteration draws exactly its normals and chi-squares", {
  unbalanced <- matrix(c(2, 2, 1, 2, 0, 2, 1, 2, 2, 2, 2, 2), 4, 3)
  cases <- expand.grid(env_var = c(FALSE, TRUE), gge = c(FALSE, TRUE), balanced = c(TRUE, FALSE))
  for (l in seq_len(nrow(cases))) {
    args <- sampler_args(
      env_var = cases$env_var[l], gge = cases$gge[l], n_iter = 5,
      cell_n = if (cases$balanced[l]) NULL else unbalanced
    )
    expect_identical(
      stream_after(21, function() run_gibbs(args)),
      stream_after(21, replay_additive(args, 5)),
      info = paste(names(cases), cases[l, ], collapse = " ")
    )
  }
})

test_that("imputation draws r minus the count per cell, nothing for full cells", {
  # 2 of 4 replicates observed: two draws; 3 of 4: one; full cells draw
  # nothing; an empty cell draws all four.
  cell_n <- matrix(4, 3, 3)
  cell_n[1, 1] <- 2
  cell_n[2, 2] <- 0
  cell_n[3, 3] <- 3
  args <- sampler_args(I = 3, J = 3, r = 4, cell_n = cell_n, n_iter = 2)
  expect_equal(sum(4 - cell_n), 7)
  expect_identical(stream_after(3, function() run_gibbs(args)),
                   stream_after(3, replay_additive(args, 2)))
})

test_that("the same seed gives the same chain, and a new call continues the stream", {
  args <- sampler_args(K = 2, I = 5, J = 4, n_iter = 4, env_var = TRUE)
  set.seed(100)
  first <- run_gibbs(args)
  state <- .Random.seed
  second <- run_gibbs(args)
  set.seed(100)
  expect_identical(run_gibbs(args), first)
  expect_false(identical(first$scalar, second$scalar))
  assign(".Random.seed", state, envir = globalenv())
  expect_identical(run_gibbs(args), second)
})
