# Score columns whose complement is built from no constraint column at all:
# in the GGE form with one term the environment scores are constrained by
# nothing but their unit length, so the complement basis is the identity and
# its factor has no rows. These runs once read elements of empty matrices.

test_that("a complement of no constraint columns is the identity", {
  h <- native()
  for (n in c(1, 2, 5)) {
    m <- seq_len(n) / 3
    z <- rev(seq_len(n)) - 0.5
    N <- h$h_structured_complement(matrix(0, n, 0), m, z)
    # Gram-Schmidt of the unit vectors e_1 ... e_n with nothing to remove
    expect_identical(N$basis, diag(n), info = n)
    expect_identical(N$rows, seq_len(n) - 1L, info = n)
    expect_identical(N$t_times, m, info = n)
    expect_identical(N$times, z, info = n)
  }
})

test_that("one-term GGE chains, whose environment scores have no constraint, match the R reference", {
  cases <- expand.grid(env_var = c(FALSE, TRUE), unbalanced = c(FALSE, TRUE), J = c(2, 4))
  for (l in seq_len(nrow(cases))) {
    cs <- cases[l, ]
    info <- paste(names(cs), unlist(cs), collapse = " ")
    cell_n <- if (cs$unbalanced) matrix(c(0, 1, rep(2, 5 * cs$J - 2)), 5, cs$J)
    args <- sampler_args(I = 5, J = cs$J, K = 1, gge = TRUE, env_var = cs$env_var,
                         cell_n = cell_n, n_iter = 6, seed = 70 + l)
    native <- withr::with_seed(l, run_gibbs(args))
    ref <- withr::with_seed(l, do.call(reference_gibbs, args))
    expect_equal(native$scalar, ref$scalar, tolerance = 1e-8, info = info)
    expect_equal(native$gamma, ref$gamma, tolerance = 1e-8, info = info)
    expect_equal(native$alpha, ref$alpha, tolerance = 1e-8, info = info)
    expect_equal(native$deviance, ref$deviance, tolerance = 1e-8, info = info)
    # the environment scores are unit vectors, free of any centring
    gamma <- native$gamma[, , 1]
    expect_equal(rowSums(gamma^2), rep(1, 6), tolerance = 1e-12, info = info)
  }
})
