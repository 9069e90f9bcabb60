# Calls the routine cannot run are refused before the first draw, with a
# message naming the argument or key, and leave R's random stream untouched.

# sampler_args() with one change made by `change` (a function of the args).
changed_args <- function(change, K = 1, env_var = FALSE, gge = FALSE, cell_n = NULL) {
  change(sampler_args(K = K, env_var = env_var, gge = gge, cell_n = cell_n))
}

set_arg <- function(name, value) function(a) { a[[name]] <- value; a }
set_key <- function(list, key, value) function(a) { a[[list]][[key]] <- value; a }

test_that("each refused call names its argument and draws nothing", {
  whole <- function(name, value) {
    paste0(name, " must be a whole number between -2147483647 and 2147483647, not ", value)
  }
  cases <- list(
    # replicate count, number of terms and iterations: no undefined
    # conversion of NA, fractions or numbers beyond the int range
    list(change = set_arg("r", NA_real_), msg = whole("r", "NA")),
    list(change = set_arg("r", NA_integer_), msg = "r must be a whole number, not NA"),
    list(change = set_arg("r", 2.5), msg = whole("r", "2.5")),
    list(change = set_arg("r", 3e9), msg = whole("r", "3e+09")),
    list(change = set_arg("r", -1), msg = "r must be a whole number of replicates from 1 to 10000, not -1"),
    list(change = set_arg("r", 0L), msg = "r must be a whole number of replicates from 1 to 10000, not 0"),
    list(change = set_arg("r", 1e5), msg = "r must be a whole number of replicates from 1 to 10000, not 100000"),
    list(change = set_arg("K", NaN), msg = whole("K", "NaN")),
    list(change = set_arg("K", 1e5),
         msg = "K must be at most 2 for a table of 4 genotypes and 3 environments, not 100000"),
    list(change = set_arg("K", -Inf), msg = whole("K", "-Inf")),
    list(change = set_arg("n_iter", 1e10), msg = whole("n_iter", "1e+10")),
    list(change = set_arg("n_iter", NA), msg = "n_iter must be a whole number, not NA"),
    list(change = set_arg("gge", NA), msg = "gge must be TRUE or FALSE, not NA"),
    list(change = set_arg("env_var", NA), msg = "env_var must be TRUE or FALSE, not NA"),
    list(change = set_arg("align_signs", NA), msg = "align_signs must be TRUE or FALSE, not NA"),
    list(change = set_arg("obs_loglik", NA), msg = "obs_loglik must be TRUE or FALSE, not NA"),
    # the table
    list(change = set_arg("cell_sumsq", matrix(1, 4, 2)),
         msg = "cell_sumsq must be a 4 x 3 matrix like cell_sum, not 4 x 2"),
    list(change = function(a) { a$cell_sum[2, 2] <- 1e300; a },
         msg = "cell_sum and cell_sumsq must be at most 1e+100 in size; cell (2, 2) holds 1e+300"),
    # priors
    list(change = set_key("prior_list", "mu_mean", NaN),
         msg = "prior_list$mu_mean must be finite and at most 1e+100 in size, not NaN"),
    list(change = set_key("prior_list", "mu_mean", -Inf),
         msg = "prior_list$mu_mean must be finite and at most 1e+100 in size, not -Inf"),
    list(change = set_key("prior_list", "lambda_mean", NA_real_),
         msg = "prior_list$lambda_mean must hold finite values of at most 1e+100 in size; entry 1 is NA"),
    list(change = set_key("prior_list", "lambda_mean", numeric(0)),
         msg = "prior_list$lambda_mean must have at least K = 1 entries, not 0"),
    list(change = set_key("prior_list", "tau_mean", c(0, Inf, 0, 0)),
         msg = "prior_list$tau_mean must hold finite values"),
    list(change = set_key("prior_list", "delta_mean", c(0, NaN, 0)),
         msg = "prior_list$delta_mean must hold finite values"),
    list(change = set_key("prior_list", "s2", numeric(0)),
         msg = "prior_list$s2 must have at least one entry"),
    list(change = function(a) { a$prior_list$P0[3, 1] <- NaN; a },
         msg = "prior_list$P0 must hold finite values of at most 1e+100 in size; entry 3 is NaN"),
    list(change = function(a) { a$prior_list$conj <- TRUE; a$prior_list$n0 <- 0; a },
         msg = "prior_list$n0 must be finite and positive, not 0"),
    # starting values
    list(change = set_key("init_list", "lambda", 1e308),
         msg = "init_list$lambda must hold finite values of at most 1e+100 in size; entry 1 is 1e+308"),
    list(change = function(a) { a$init_list$gamma[2, 1] <- Inf; a },
         msg = "init_list$gamma must hold finite values of at most 1e+100 in size; entry 2 is Inf"),
    list(change = set_key("init_list", "sigma2", numeric(0)),
         msg = "init_list$sigma2 must have at least one entry"),
    list(change = set_key("init_list", "sigma2", 1), env_var = TRUE,
         msg = "init_list$sigma2 must have J = 3 entries, not 1"),
    list(change = function(a) { a$init_list[c("mu", "tau", "delta")] <- list(NaN, rep(0, 4), rep(0, 3)); a },
         msg = "init_list$mu must be finite and at most 1e+100 in size, not NaN"),
    list(change = function(a) { a$init_list[c("mu", "tau", "delta")] <- list(1, rep(0, 3), rep(0, 3)); a },
         msg = "init_list$tau must have I = 4 entries, not 3"),
    # observations, when their log-likelihood is accumulated
    list(change = function(a) { a$y_obs[5] <- NA; a },
         msg = "y_obs must hold finite values of at most 1e+100 in size; entry 5 is NA"),
    list(change = function(a) { a$obs_cell[2] <- 12; a },
         msg = "obs_cell entry 2 is an index out of bounds for a table of 12 cells"),
    # a store of gigabytes
    list(change = set_arg("keep_mask", c(.Machine$integer.max - 10L, 0L, 0L)),
         msg = "keep_mask keeps 2147483637 draws")
  )
  for (unbalanced in c(FALSE, TRUE)) {
    cell_n <- if (unbalanced) matrix(c(0, 1, rep(2, 10)), 4, 3)
    for (case in cases) {
      args <- changed_args(case$change, env_var = isTRUE(case$env_var), cell_n = cell_n)
      info <- paste(case$msg, if (unbalanced) "(unbalanced)")
      set.seed(21)
      before <- .Random.seed
      err <- tryCatch(run_gibbs(args), error = function(e) conditionMessage(e))
      expect_true(startsWith(err, case$msg), info = paste(info, "got:", err))
      expect_identical(.Random.seed, before, info = info)
    }
  }
})

test_that("counts that are not whole numbers from 0 to r are refused, naming the cell", {
  # r = 2 on a 4 x 3 table; the imputation draws r - n replicates of a cell.
  # Counts that are not finite, non-negative numbers keep their own message.
  not_whole <- "cell_n[%d, %d] = %s is not a whole number from 0 to r = 2"
  not_count <- "cell_n must hold finite, non-negative replicate counts; cell (%d, %d) holds %s"
  cases <- data.frame(
    i = c(3, 1, 4, 2, 2, 4, 1),
    j = c(2, 1, 3, 3, 1, 1, 2),
    n = c(2.5, 3, 1e-9, -1, NA, Inf, NaN),
    shown = c("2.5", "3", "1e-09", "-1", "NA", "Inf", "NaN"),
    msg = c(not_whole, not_whole, not_whole, not_count, not_count, not_count,
            not_count)
  )
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    msg <- sprintf(case$msg, case$i, case$j, case$shown)
    for (env_var in c(FALSE, TRUE)) {
      args <- sampler_args(K = 1, env_var = env_var)
      args$cell_n[case$i, case$j] <- case$n
      set.seed(21)
      before <- .Random.seed
      err <- tryCatch(run_gibbs(args), error = function(e) conditionMessage(e))
      expect_identical(err, msg, info = paste(msg, env_var))
      expect_identical(.Random.seed, before, info = msg)
    }
  }
  # the largest count is r and the smallest 0: both are counts
  args <- sampler_args(K = 1, cell_n = matrix(c(0, 1, rep(2, 10)), 4, 3))
  expect_true(all(is.finite(withr::with_seed(1, run_gibbs(args))$scalar)))
})

test_that("values a refused call would need are accepted where the call does not read them", {
  # Observations are read only for their log-likelihood; prior matrices and
  # the conjugate weight only in the common-variance branch; starting
  # variances beyond the first only per environment.
  cases <- list(
    list(change = function(a) { a$y_obs[5] <- NA; a$obs_cell[2] <- 99; a$obs_loglik <- FALSE; a }),
    list(change = function(a) { a$prior_list$P0 <- matrix(NaN, 1, 7); a }, env_var = TRUE),
    list(change = function(a) { a$prior_list$conj <- TRUE; a$prior_list$n0 <- -1; a }, env_var = TRUE),
    list(change = function(a) { a$prior_list$n0 <- NaN; a }),
    list(change = set_key("prior_list", "lambda_mean", c(0, NA)))
  )
  for (case in cases) {
    args <- changed_args(case$change, env_var = isTRUE(case$env_var))
    res <- run_gibbs(args)
    expect_true(all(is.finite(res$scalar)) && all(is.finite(res$deviance)))
  }
})

test_that("a valid call with numbers given as doubles keeps its chain", {
  # r, K and n_iter read as whole doubles give the chain of the integers.
  args <- sampler_args(K = 2, cell_n = matrix(c(0, 1, rep(2, 10)), 4, 3))
  as_double <- modifyList(args, list(r = 2, K = 2, n_iter = 3))
  as_integer <- modifyList(args, list(r = 2L, K = 2L, n_iter = 3L))
  expect_identical(withr::with_seed(4, run_gibbs(as_double)),
                   withr::with_seed(4, run_gibbs(as_integer)))
})

test_that("a fit whose parts disagree is refused before its chains continue", {
  fit <- suppressMessages(qnv_fit(qnv_example, "yield", "genotype", "environment", K = 0,
                                  chains = 2, iter = 20, warmup = 10, seed = 3,
                                  until_converged = FALSE))
  I <- fit$trial$I
  J <- fit$trial$J
  edits <- list(
    # K and the number of random streams are refused by the check every
    # verb makes, against the draws and the number of chains
    list(edit = function(f) { f$K <- 1L; f },
         msg = "`fit$draws[[1]]$scalar` must be 10 x 17 (10 draws of 17 parameters"),
    list(edit = function(f) { f$K <- NA; f },
         msg = "`fit$K` must be a whole number from 0 to 5 for an AMMI model of 8 genotypes and 6 environments, not NA."),
    list(edit = function(f) { f$K <- "1"; f },
         msg = "`fit$K` must be a whole number from 0 to 5 for an AMMI model of 8 genotypes and 6 environments, not \"1\"."),
    list(edit = function(f) { f$last[[2]]$lambda <- 1; f },
         msg = "The last state of chain 2: `lambda` must have 0 entries for the fit's K = 0, not 1."),
    list(edit = function(f) { f$last[[1]]$sigma2 <- numeric(0); f },
         msg = "The last state of chain 1: `sigma2` must have 1 entry, not 0."),
    list(edit = function(f) { f$rng <- f$rng[1]; f },
         msg = "`fit$rng` must hold one entry per chain (2), not 1."),
    list(edit = function(f) { f$sampler_prior$Q0 <- matrix(0, J, 2); f },
         msg = sprintf("The fit's prior `Q0` must be a %d x 0 matrix for the fit's K = 0, not %d x 2.", J, J))
  )
  for (e in edits) {
    expect_error(qnv_continue(e$edit(fit), iter = 10), e$msg, fixed = TRUE)
  }
  # the unedited fit still continues
  expect_equal(qnv_continue(fit, iter = 10)$iter, 30)
})

test_that("a chain that overflows stops with an error instead of returning non-finite draws", {
  # Under the conjugate priors the prior variances scale with the residual
  # variance: a starting variance of 1e308 overflows the first main-effect
  # draws. No check before the first draw refuses a finite, positive start.
  for (K in 0:1) {
    args <- sampler_args(K = K, n_iter = 3)
    args$prior_list$conj <- TRUE
    args$init_list$sigma2 <- 1e308
    expect_error(withr::with_seed(1, run_gibbs(args)),
                 "the chain reached a non-finite value in the scalar parameters at iteration 1",
                 fixed = TRUE, info = K)
    # the same call from an ordinary start runs
    args$init_list$sigma2 <- 0.5
    res <- withr::with_seed(1, run_gibbs(args))
    expect_true(all(is.finite(res$scalar)), info = K)
  }
})
