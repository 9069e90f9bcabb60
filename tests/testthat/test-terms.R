# The multiplicative terms through the native routine: the shapes the term
# sweep refuses, the constraints every sweep restores, the sign alignment,
# the host variates one iteration takes, and the column-pair sweeps.

# sampler_args() with K terms started from the given scores (random
# orthonormal ones by default) and singular values K + 1, K, ..., 2.
term_args <- function(I, J, K, gge = FALSE, env_var = FALSE, r = 2, n_iter = 3,
                      cell_n = NULL, seed = 11, alpha = NULL, gamma = NULL) {
  args <- sampler_args(I = I, J = J, r = r, K = 0, gge = gge, env_var = env_var,
                       cell_n = cell_n, n_iter = n_iter, seed = seed)
  # More terms than the constraints allow (for the failure tests) get plain
  # normal matrices instead.
  withr::with_seed(seed + 1, {
    if (is.null(alpha)) {
      alpha <- if (K <= I - 1) random_scores(I, K) else matrix(rnorm(I * K), I, K)
    }
    if (is.null(gamma)) {
      gamma <- if (K <= J - (if (gge) 0 else 1)) random_scores(J, K, centred = !gge) else matrix(rnorm(J * K), J, K)
    }
  })
  with_terms(args, K, rev(seq_len(K)) + 1, alpha, gamma)
}

# A table whose cell totals and sums of squares are all zero: every score
# conditional then loses its data term, so with zero prior matrices each
# von Mises-Fisher draw takes its uniform branch and each pair sweep draws a
# fair orientation and a uniform angle.
zero_table <- function(args) {
  args$cell_sum[] <- 0
  args$cell_sumsq[] <- 0
  args$y_obs[] <- 0
  args
}

# Scores of one draw (a vector for K = 1, else a matrix) with column k
# multiplied by flip[k].
flip_columns <- function(X, flip) {
  if (is.matrix(X)) X * rep(flip, each = nrow(X)) else X * flip
}

run_seeded <- function(args, seed) {
  set.seed(seed)
  run_gibbs(args)
}

test_that("shapes the term sweep cannot use are refused before any draw, naming the argument", {
  # Each case builds a run of I x J cells with K terms and changes one
  # argument; NA as message: the run must succeed. Prior matrices are read
  # by the common-variance branch only, so their shapes matter only there.
  random_matrix <- function(n, K) matrix(rnorm(n * K), n, K)
  cases <- list(
    # Too many terms for the constraints: the complement of a score column
    # would be empty. These scores are random, not orthonormal (a 3 x 3
    # centred orthonormal matrix does not exist).
    list(what = "K = I", I = 3, J = 6, K = 3, gge = FALSE,
         change = function(a) { a$init_list$alpha <- random_matrix(3, 3); a },
         common = "K must be at most 2 for a table of 3 genotypes and 6 environments, not 3"),
    list(what = "K = J without gge", I = 6, J = 3, K = 3, gge = FALSE,
         change = function(a) { a$init_list$gamma <- random_matrix(3, 3); a },
         common = "K must be at most 2 for a table of 6 genotypes and 3 environments, not 3"),
    list(what = "K = J with gge", I = 6, J = 3, K = 3, gge = TRUE,
         change = identity, common = NA),
    list(what = "K = J + 1 with gge", I = 6, J = 3, K = 4, gge = TRUE,
         change = function(a) { a$init_list$gamma <- random_matrix(3, 4); a },
         common = paste("K must be at most 3 for a table of 6 genotypes and 3 environments",
                        "in the GGE form, not 4")),
    list(what = "short lambda", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$init_list$lambda <- 3; a },
         common = "init_list$lambda must have K = 2 entries, not 1"),
    list(what = "long lambda", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$init_list$lambda <- 3:1; a },
         common = "init_list$lambda must have K = 2 entries, not 3"),
    list(what = "short lambda_mean", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$prior_list$lambda_mean <- 0; a },
         common = "prior_list$lambda_mean must have at least K = 2 entries, not 1"),
    list(what = "alpha with one column", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$init_list$alpha <- a$init_list$alpha[, 1, drop = FALSE]; a },
         common = "init_list$alpha must be a 6 x 2 matrix (I x K), not 6 x 1"),
    list(what = "gamma with one column", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$init_list$gamma <- a$init_list$gamma[, 1, drop = FALSE]; a },
         common = "init_list$gamma must be a 4 x 2 matrix (J x K), not 4 x 1"),
    list(what = "alpha without I rows", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$init_list$alpha <- a$init_list$alpha[-1, ]; a },
         common = "init_list$alpha must be a 6 x 2 matrix (I x K), not 5 x 2"),
    list(what = "P0 with one column", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$prior_list$P0 <- matrix(0, 6, 1); a },
         common = "prior_list$P0 must be a 6 x 2 matrix (I x K), not 6 x 1", per_env = NA),
    list(what = "Q0 with one column", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$prior_list$Q0 <- matrix(0, 4, 1); a },
         common = "prior_list$Q0 must be a 4 x 2 matrix (J x K), not 4 x 1", per_env = NA),
    list(what = "P0 without I rows", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$prior_list$P0 <- matrix(0, 5, 2); a },
         common = "prior_list$P0 must be a 6 x 2 matrix (I x K), not 5 x 2", per_env = NA),
    list(what = "Q0 without J rows", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$prior_list$Q0 <- matrix(0, 3, 2); a },
         common = "prior_list$Q0 must be a 4 x 2 matrix (J x K), not 3 x 2", per_env = NA),
    list(what = "alpha_ref with one column", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$alpha_ref <- matrix(1, 6, 1); a },
         common = paste("alpha_ref must have I = 6 rows and at least K = 2 columns",
                        "when align_signs is TRUE, not 6 x 1")),
    list(what = "alpha_ref without I rows", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$alpha_ref <- matrix(1, 5, 2); a },
         common = paste("alpha_ref must have I = 6 rows and at least K = 2 columns",
                        "when align_signs is TRUE, not 5 x 2")),
    # alpha_ref is read only for the alignment.
    list(what = "alpha_ref of any size without alignment", I = 6, J = 4, K = 2, gge = FALSE,
         change = function(a) { a$alpha_ref <- matrix(1, 1, 1); a$align_signs <- FALSE; a },
         common = NA)
  )
  withr::local_seed(40)
  for (cs in cases) {
    for (env_var in c(FALSE, TRUE)) {
      info <- paste(cs$what, if (env_var) "(per environment)" else "(common variance)")
      args <- cs$change(term_args(cs$I, cs$J, cs$K, gge = cs$gge, env_var = env_var))
      msg <- if (env_var && "per_env" %in% names(cs)) cs$per_env else cs$common
      if (is.na(msg)) {
        res <- run_gibbs(args)
        expect_true(all(is.finite(res$scalar)), info = info)
        expect_true(all(is.finite(res$gamma)), info = info)
      } else {
        before <- .Random.seed
        expect_error(run_gibbs(args), msg, fixed = TRUE, info = info)
        expect_identical(.Random.seed, before, info = info)
      }
    }
  }
})

test_that("one sweep leaves orthonormal, constrained scores from any start", {
  # Starting scores are plain normal matrices: neither orthonormal nor
  # orthogonal to the ones vector. Each column is drawn orthogonal to the
  # columns drawn before it in the sweep, so one sweep restores the
  # constraints; the pair sweeps (I = K + 1 or J - 1 = K, common variance)
  # must keep them.
  cases <- data.frame(
    env_var = c(FALSE, FALSE, FALSE, FALSE, TRUE, TRUE, TRUE),
    gge = c(FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE),
    I = c(6, 6, 4, 3, 6, 6, 5),
    J = c(5, 5, 4, 2, 5, 5, 4),
    K = c(3, 3, 3, 2, 3, 3, 2),
    unbalanced = c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE)
  )
  for (l in seq_len(nrow(cases))) {
    cs <- cases[l, ]
    info <- paste(names(cs), unlist(cs), collapse = " ")
    cell_n <- if (cs$unbalanced) matrix(c(0, 1, rep(2, cs$I * cs$J - 2)), cs$I, cs$J)
    start <- withr::with_seed(l, list(
      alpha = matrix(rnorm(cs$I * cs$K, mean = 0.5), cs$I, cs$K),
      gamma = matrix(rnorm(cs$J * cs$K, mean = 0.5), cs$J, cs$K)
    ))
    expect_gt(orthonormality_error(start$alpha), 0.1)
    args <- term_args(cs$I, cs$J, cs$K, gge = cs$gge, env_var = cs$env_var, n_iter = 1,
                      cell_n = cell_n, alpha = start$alpha, gamma = start$gamma)
    res <- run_seeded(args, 30 + l)
    alpha <- matrix(res$alpha[1, , ], cs$I)
    gamma <- matrix(res$gamma[1, , ], cs$J)
    expect_lt(orthonormality_error(alpha), 1e-10, label = paste("alpha:", info))
    expect_lt(orthonormality_error(gamma), 1e-10, label = paste("gamma:", info))
    expect_lt(centring_error(alpha), 1e-10, label = paste("alpha centring:", info))
    if (!cs$gge) expect_lt(centring_error(gamma), 1e-10, label = paste("gamma centring:", info))
  }
})

test_that("singular values started positive and decreasing stay so", {
  # The additive table of sampler_args() has no interaction, so the
  # singular values crowd towards zero and against each other: the ordering
  # bounds of their truncated normals are active on most draws.
  for (env_var in c(FALSE, TRUE)) {
    for (gge in c(FALSE, TRUE)) {
      args <- term_args(7, 6, 3, gge = gge, env_var = env_var, n_iter = 400)
      res <- run_seeded(args, 8)
      lambda <- res$scalar[, scalar_columns(7, 6, 3, gge, env_var)$lambda]
      info <- sprintf("env_var = %s, gge = %s", env_var, gge)
      expect_true(all(lambda[, 1] > lambda[, 2]), info = info)
      expect_true(all(lambda[, 2] > lambda[, 3]), info = info)
      expect_true(all(lambda[, 3] > 0), info = info)
      # The draws do move: the test would pass trivially on a frozen chain.
      expect_gt(length(unique(lambda[, 3])), 390)
    }
  }
})

test_that("with alignment every kept genotype column leans towards its reference", {
  # The reference is unrelated to the start, so the unaligned chain has many
  # columns pointing away from it. The pair-sweep configuration (common
  # variance, I = K + 1) needs the final alignment pass after the sweep.
  cases <- data.frame(env_var = c(FALSE, FALSE, TRUE, TRUE),
                      I = c(6, 3, 6, 5), J = c(5, 5, 5, 4), K = c(2, 2, 2, 1))
  for (l in seq_len(nrow(cases))) {
    cs <- cases[l, ]
    info <- paste(names(cs), unlist(cs), collapse = " ")
    args <- term_args(cs$I, cs$J, cs$K, env_var = cs$env_var, n_iter = 200)
    args$alpha_ref <- withr::with_seed(90 + l, matrix(rnorm(cs$I * cs$K), cs$I, cs$K))
    inner <- function(res) {
      sapply(seq_len(cs$K), function(k) res$alpha[, , k] %*% args$alpha_ref[, k])
    }
    args$align_signs <- FALSE
    expect_gt(sum(inner(run_seeded(args, 4)) < 0), 20, label = paste("unaligned:", info))
    args$align_signs <- TRUE
    expect_true(all(inner(run_seeded(args, 4)) >= 0), info = info)
  }
})

test_that("within an iteration, alignment only negates whole terms", {
  # Negating alpha[, k] and gamma[, k] together leaves the term and every
  # later step of the sweep unchanged: the singular values and the
  # per-environment residuals see the term only as a whole, and a complement
  # basis depends on the span of the other columns, not on their signs. So
  # one iteration with alignment is the same iteration without it, followed
  # by the flips. This does not carry over to whole chains: the next
  # iteration draws alpha[, k] from a von Mises-Fisher law with parameter
  # proportional to cell_means gamma[, k], and Wood's sampler fed -h and the
  # same variates does not return the negated vector, so the two chains part
  # after the first flip (only the singular values of the iteration after
  # it still agree). The comparison is therefore made one iteration at a
  # time, from the states of one chain. With a pair sweep, a flip before
  # the sweep changes its orientation draw, hence those configurations
  # (I = K + 1 or J - 1 = K) are left out here and covered by the zero-table
  # test below.
  cases <- data.frame(env_var = c(FALSE, FALSE, TRUE, TRUE),
                      I = c(5, 6, 5, 6), J = c(4, 5, 4, 5), K = c(1, 2, 1, 2))
  for (l in seq_len(nrow(cases))) {
    cs <- cases[l, ]
    info <- paste(names(cs), unlist(cs), collapse = " ")
    cols <- scalar_columns(cs$I, cs$J, cs$K, FALSE, cs$env_var)
    args <- term_args(cs$I, cs$J, cs$K, env_var = cs$env_var, n_iter = 40)
    args$alpha_ref <- withr::with_seed(70 + l, matrix(rnorm(cs$I * cs$K), cs$I, cs$K))
    chain <- run_seeded(args, 5)

    step <- args
    step$n_iter <- 1
    step$keep_mask <- 1L
    n_flips <- 0
    mismatches <- character(0)
    for (t in seq_len(30)) {
      row <- chain$scalar[t, ]
      step$init_list <- list(
        sigma2 = row[cols$sigma2], lambda = row[cols$lambda],
        alpha = matrix(chain$alpha[t, , ], cs$I), gamma = matrix(chain$gamma[t, , ], cs$J),
        mu = row[cols$mu], tau = row[cols$tau], delta = row[cols$delta]
      )
      step$align_signs <- FALSE
      plain <- run_seeded(step, 500 + t)
      step$align_signs <- TRUE
      aligned <- run_seeded(step, 500 + t)
      flip <- vapply(seq_len(cs$K), function(k) {
        if (sum(plain$alpha[1, , k] * args$alpha_ref[, k]) < 0) -1 else 1
      }, numeric(1))
      n_flips <- n_flips + sum(flip < 0)
      lambda <- plain$scalar[, cols$lambda, drop = FALSE]
      agree <- c(
        scalar = identical(aligned$scalar, plain$scalar),
        deviance = identical(aligned$deviance, plain$deviance),
        alpha = identical(aligned$alpha[1, , ], flip_columns(plain$alpha[1, , ], flip)),
        gamma = identical(aligned$gamma[1, , ], flip_columns(plain$gamma[1, , ], flip)),
        interaction = isTRUE(all.equal(draw_interaction(aligned, lambda, 1),
                                       draw_interaction(plain, lambda, 1), tolerance = 1e-10))
      )
      if (!all(agree)) {
        mismatches <- c(mismatches, sprintf("t = %d: %s", t, toString(names(agree)[!agree])))
      }
    }
    expect(length(mismatches) == 0,
           sprintf("%s: %d iterations differ; first: %s", info, length(mismatches), mismatches[1]))
    # The reference is unrelated to the data: about half the terms flip.
    expect_gt(n_flips, 5)
  }
})

test_that("with a zero table, aligned and unaligned chains differ only in signs", {
  # No data term: every score draw is uniform on its sphere and never looks
  # at the signs of the old columns, and a pair sweep with a zero parameter
  # matrix draws its orientation and angle from the same two uniforms
  # whatever it starts from. The whole chain with alignment is then the
  # chain without it, each term negated where its genotype column points
  # away from the reference; this covers the alignment pass after the pair
  # sweeps (I = K + 1 and J - 1 = K here).
  for (K in 1:2) {
    args <- zero_table(term_args(K + 1, K + 1, K, n_iter = 50))
    args$alpha_ref <- withr::with_seed(3, matrix(rnorm((K + 1) * K), K + 1, K))
    args$align_signs <- FALSE
    plain <- run_seeded(args, 12)
    args$align_signs <- TRUE
    aligned <- run_seeded(args, 12)
    expect_identical(aligned$scalar, plain$scalar)
    n_flips <- 0
    for (k in seq_len(K)) {
      flip <- ifelse(drop(plain$alpha[, , k] %*% args$alpha_ref[, k]) < 0, -1, 1)
      n_flips <- n_flips + sum(flip < 0)
      expect_identical(aligned$alpha[, , k], flip * plain$alpha[, , k])
      expect_identical(aligned$gamma[, , k], flip * plain$gamma[, , k])
    }
    expect_gt(n_flips, 10)
    lambda <- plain$scalar[, scalar_columns(K + 1, K + 1, K, FALSE, FALSE)$lambda,
                           drop = FALSE]
    for (t in c(1, 25, 50)) {
      expect_equal(draw_interaction(aligned, lambda, t), draw_interaction(plain, lambda, t),
                   tolerance = 1e-10)
    }
  }
})

# Generator state after f() from `seed` under the given normal generator.
# Inversion takes two uniforms per normal whatever else is drawn, so it
# checks the counts; Kinderman-Ramage and Ahrens-Dieter take a variable
# number of uniforms per normal, so a normal drawn before instead of after a
# uniform often leaves a different state: over a few seeds they check the
# order as well.
state_after <- function(seed, normal_kind, f) {
  withr::with_seed(seed, {
    f()
    .Random.seed
  }, .rng_normal_kind = normal_kind)
}

test_that("an iteration takes exactly the variates of its steps, in order", {
  # Configurations in which every step takes a fixed number of variates:
  # a one-column complement makes each von Mises-Fisher or Bingham draw a
  # single uniform; a finite ordering interval of non-negligible probability
  # makes each singular value one uniform (inversion). A zero table removes
  # the data terms, so wider complements draw m normals (uniform direction)
  # and each pair a uniform orientation and a uniform angle (two uniforms);
  # those configurations show which pair sweeps run.
  chisq_common <- function(a) rchisq(1, nrow(a$cell_sum) * a$r * ncol(a$cell_sum) + a$prior_list$nu)
  chisq_env <- function(a) for (j in seq_len(ncol(a$cell_sum))) rchisq(1, a$r * nrow(a$cell_sum) + a$prior_list$nu)
  cases <- list(
    list(what = "common, I = J = 2, K = 1, unbalanced", I = 2, J = 2, K = 1, gge = FALSE,
         env_var = FALSE, cell_n = matrix(c(2, 1, 0, 2), 2, 2), zero = FALSE,
         iteration = function(a) {
           rnorm(3)                        # imputation: 1 + 2 missing replicates
           rnorm(1); rnorm(1); rnorm(1)    # mu, tau, delta
           runif(1); runif(1); runif(1)    # lambda, alpha (m = 1), gamma (m = 1)
           chisq_common(a)
         }),
    list(what = "common, gge, I = 2, J = 1, K = 1", I = 2, J = 1, K = 1, gge = TRUE,
         env_var = FALSE, cell_n = NULL, zero = FALSE,
         iteration = function(a) {
           rnorm(1)                        # mu; no tau, no delta contrast
           runif(1); runif(1); runif(1)
           chisq_common(a)
         }),
    list(what = "per environment, I = J = 2, K = 1", I = 2, J = 2, K = 1, gge = FALSE,
         env_var = TRUE, cell_n = NULL, zero = FALSE,
         iteration = function(a) {
           rnorm(1); rnorm(2)              # tau, then mu and delta jointly
           runif(1); runif(1); runif(1)    # lambda, alpha, gamma (Bingham, n = 1)
           chisq_env(a)
         }),
    list(what = "per environment, gge, I = 3, J = 2, K = 2, unbalanced", I = 3, J = 2, K = 2,
         gge = TRUE, env_var = TRUE, cell_n = matrix(c(2, 2, 1, 0, 2, 2), 3, 2), zero = FALSE,
         iteration = function(a) {
           rnorm(3)                        # imputation
           rnorm(2)                        # mu and delta; no tau
           for (k in 1:2) { runif(1); runif(1); runif(1) }
           chisq_env(a)
         }),
    list(what = "zero table, I = J = 3, K = 2: both pair sweeps", I = 3, J = 3, K = 2,
         gge = FALSE, env_var = FALSE, cell_n = NULL, zero = TRUE,
         iteration = function(a) {
           rnorm(1); rnorm(2); rnorm(2)
           for (k in 1:2) { runif(1); runif(1); runif(1) }
           runif(2)                        # genotype pair (0, 1)
           runif(2)                        # environment pair (0, 1)
           chisq_common(a)
         }),
    list(what = "zero table, gge, I = J = 3, K = 2: genotype pair sweep only", I = 3, J = 3,
         K = 2, gge = TRUE, env_var = FALSE, cell_n = NULL, zero = TRUE,
         iteration = function(a) {
           rnorm(1); rnorm(2)
           for (k in 1:2) { runif(1); runif(1); rnorm(2) }  # gamma: m = 2, uniform
           runif(2)
           chisq_common(a)
         }),
    list(what = "zero table, I = 4, J = 3, K = 2: environment pair sweep only", I = 4, J = 3,
         K = 2, gge = FALSE, env_var = FALSE, cell_n = NULL, zero = TRUE,
         iteration = function(a) {
           rnorm(1); rnorm(3); rnorm(2)
           for (k in 1:2) { runif(1); rnorm(2); runif(1) }  # alpha: m = 2, uniform
           runif(2)
           chisq_common(a)
         }),
    list(what = "zero table, gge, I = 3, J = 2, K = 2: both pair sweeps", I = 3, J = 2, K = 2,
         gge = TRUE, env_var = FALSE, cell_n = NULL, zero = TRUE,
         iteration = function(a) {
           rnorm(1); rnorm(1)
           for (k in 1:2) { runif(1); runif(1); runif(1) }
           runif(2); runif(2)
           chisq_common(a)
         })
  )
  for (cs in cases) {
    args <- term_args(cs$I, cs$J, cs$K, gge = cs$gge, env_var = cs$env_var, n_iter = 4,
                      cell_n = cs$cell_n)
    if (cs$zero) args <- zero_table(args)
    replay <- function() for (t in 1:4) cs$iteration(args)
    runs <- data.frame(kind = rep(c("Inversion", "Kinderman-Ramage", "Ahrens-Dieter"),
                                  c(1, 3, 3)),
                       seed = c(17, 17:19, 17:19))
    for (i in seq_len(nrow(runs))) {
      kind <- runs$kind[i]
      seed <- runs$seed[i]
      expect_identical(state_after(seed, kind, function() run_gibbs(args)),
                       state_after(seed, kind, replay),
                       info = paste(cs$what, kind, seed))
    }
  }
})

test_that("only the pair sweeps turn two columns within the plane they fill", {
  # When the constraints leave exactly a plane for two score columns, a
  # single-column step can only choose the column's sign, so without a pair
  # sweep the columns keep the axes they had after the first sweep. The
  # pair sweeps (common variance only; I = K + 1 for alpha, J - 1 = K, or
  # J = K with gge, for gamma) turn them within the plane. The table has no
  # interaction, so the angle spreads over an arc (with gge the genotype main
  # effects, carried by gamma, keep it nearer the ones direction).
  cases <- data.frame(
    env_var = c(FALSE, TRUE, FALSE, TRUE, FALSE, TRUE),
    gge = c(FALSE, FALSE, FALSE, FALSE, TRUE, TRUE),
    I = c(3, 3, 5, 5, 5, 5), J = c(5, 5, 3, 3, 2, 2),
    scores = c("alpha", "alpha", "gamma", "gamma", "gamma", "gamma")
  )
  for (l in seq_len(nrow(cases))) {
    cs <- cases[l, ]
    info <- paste(names(cs), unlist(cs), collapse = " ")
    args <- term_args(cs$I, cs$J, 2, gge = cs$gge, env_var = cs$env_var, n_iter = 200)
    res <- run_seeded(args, 60 + l)
    X <- res[[cs$scores]][, , 1]
    # |cosine| between the first column of each draw and of the first draw.
    cosines <- abs(drop(X %*% X[1, ]))
    if (cs$env_var) {
      expect_lt(max(abs(cosines - 1)), 1e-10, label = paste("fixed axis:", info))
    } else {
      expect_lt(min(cosines), 0.9, label = paste("turning axis:", info))
      expect_gt(length(unique(round(cosines, 8))), 150, label = paste("turning axis:", info))
    }
  }
})

test_that("a starting environment column outside the complement still gives a proper chain", {
  # The Bingham step starts from the old column in complement coordinates;
  # a column with no component there (zero, the ones vector when columns
  # are centred, a copy of another column) has no direction to start from.
  # The complements here have 3 and 4 dimensions, so the start matters.
  I <- 6; J <- 5
  cases <- list(
    list(what = "zero column", gge = FALSE, start = function(g) { g[, 1] <- 0; g }),
    list(what = "ones column", gge = FALSE, start = function(g) { g[, 1] <- 1 / sqrt(J); g }),
    list(what = "copy of column 2", gge = TRUE, start = function(g) { g[, 1] <- g[, 2]; g })
  )
  for (cs in cases) {
    args <- term_args(I, J, 2, gge = cs$gge, env_var = TRUE, n_iter = 20)
    args$init_list$gamma <- cs$start(args$init_list$gamma)
    res <- run_seeded(args, 14)
    expect_true(all(is.finite(res$scalar)), info = cs$what)
    expect_true(all(is.finite(res$alpha)) && all(is.finite(res$gamma)), info = cs$what)
    for (t in c(1, 20)) {
      gamma <- matrix(res$gamma[t, , ], J)
      expect_lt(orthonormality_error(gamma), 1e-10, label = paste(cs$what, "draw", t))
      if (!cs$gge) expect_lt(centring_error(gamma), 1e-10, label = paste(cs$what, "draw", t))
      expect_lt(orthonormality_error(matrix(res$alpha[t, , ], I)), 1e-10,
                label = paste(cs$what, "draw", t))
    }
  }
})
