design_trial <- simulate_trial(I = 5, J = 4, r = 2, seed = 21)

fit_design <- function(data, ..., K = 1, iter = 40) {
  qnv_fit(data, "y", "gen", "env", K = K, chains = 1, iter = iter, seed = 2,
          until_converged = FALSE, ...)
}

test_that("sparse genotypes and environments are named, and dropped on request", {
  # g05 only in e01; e04 only with g01 and g05, so dropping g05 leaves e04
  # with one genotype, which must go as well
  d <- design_trial[!(design_trial$gen == "g05" & design_trial$env != "e01"), ]
  d <- d[!(d$env == "e04" & !d$gen %in% c("g01", "g05")), ]
  expect_warning(
    suppressMessages(fit <- fit_design(d)),
    "1 genotype observed in fewer than two environments: \"g05\"")
  expect_identical(fit$trial$genotypes, sprintf("g%02d", 1:5))

  msgs <- character()
  fit <- withCallingHandlers(
    fit_design(d, drop_sparse = TRUE),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_match(msgs[1], "genotype \"g05\" (observed in fewer than two", fixed = TRUE)
  expect_match(msgs[1], "environment \"e04\" (fewer than two genotypes)", fixed = TRUE)
  expect_identical(fit$trial$genotypes, sprintf("g%02d", 1:4))
  expect_identical(fit$trial$environments, sprintf("e%02d", 1:3))
  expect_identical(length(fit$trial$y), 4L * 3L * 2L)

  # a complete trial is fitted without a word
  expect_silent(fit_design(design_trial))
  expect_error(fit_design(design_trial, drop_sparse = NA), "`drop_sparse` must be TRUE or FALSE")
})

test_that("augmented designs are told about cell means, which fit one value per cell", {
  aug <- rbind(
    expand.grid(rep = 1, gen = sprintf("L%02d", 1:12), env = c("S1", "S2", "S3")),
    expand.grid(rep = 1:5, gen = c("C1", "C2"), env = c("S1", "S2", "S3")))
  aug$y <- withr::with_seed(4, rnorm(nrow(aug), 5))
  # 12 lines x 3 sites x 4 missing of 5 slots = 144 of 14 x 3 x 5 = 210
  expect_message(fit_design(aug), "144 of the 210 replicate slots of the table (69%)",
                 fixed = TRUE)
  expect_silent(fit <- fit_design(aug, cell_means = TRUE))
  expect_identical(fit$trial$r, 1L)
  means <- aggregate(y ~ gen + env, aug, mean)
  got <- fit$trial$cell_sum[cbind(as.character(means$gen), as.character(means$env))]
  expect_equal(got, means$y)
  # a replicated trial with a few missing plots is no augmented design
  expect_silent(fit_design(design_trial[-c(1, 9), ]))
})

test_that("models the data cannot carry are refused or warned about, with the reason", {
  unreplicated <- design_trial[design_trial$rep == 1, ]
  expect_warning(fit_design(unreplicated, variance = "environment"),
                 "No cell of the trial is replicated")
  expect_silent(fit_design(unreplicated, variance = "common"))
  expect_error(fit_design(design_trial, model = "gge", K = 0),
               "GGE model needs at least one multiplicative term")
})

test_that("degenerate responses fit with finite draws or stop naming the cause", {
  constant <- transform(design_trial, y = 7)
  flat_env <- transform(design_trial, y = ifelse(env == "e02", 3, y))
  same_value <- "has the same value, 7, in every plot"
  cases <- list(
    list(data = constant, variance = "common", nu = 1, error = same_value),
    list(data = constant, variance = "environment", nu = 1,
         error = same_value),
    list(data = flat_env, variance = "environment", nu = 1, error = NA,
         warning = "Environment \"e02\" has the same response in every plot"),
    list(data = flat_env, variance = "common", nu = 0, error = NA),
    list(data = constant, variance = "common", nu = 0, error = same_value),
    list(data = flat_env, variance = "environment", nu = 0,
         error = "environment \"e02\" has none"),
    list(data = constant, variance = "environment", nu = 0,
         error = same_value)
  )
  for (case in cases) {
    info <- paste(if (identical(case$data, constant)) "constant" else "flat e02",
                  case$variance, "nu", case$nu)
    run <- function() {
      fit_design(case$data, variance = case$variance, iter = 200,
                 prior = qnv_prior(nu = case$nu))
    }
    if (is.na(case$error)) {
      if (is.null(case$warning)) {
        fit <- run()
      } else {
        expect_warning(fit <- run(), case$warning, fixed = TRUE, info = info)
      }
      s <- unlist(lapply(fit$draws, `[[`, "scalar"))
      expect_true(all(is.finite(s)), info = info)
    } else {
      expect_error(run(), case$error, fixed = TRUE, info = info)
    }
  }
})

test_that("non-finite draws stop the fit naming the chain and the iteration", {
  good <- list(scalar = matrix(1, 4, 3), alpha = array(0, c(4, 2, 1)),
               gamma = array(0, c(4, 2, 1)), deviance = rep(1, 4))
  bad <- good
  bad$scalar[3, 2] <- NaN
  bad_score <- good
  bad_score$gamma[2, 1, 1] <- Inf
  settings <- list(warmup = 100L, thin = 5L)
  labels <- c("mu", "sigma2", "delta[a]")
  expect_silent(check_finite_draws(list(good, good), labels, settings, "sampler"))
  expect_error(check_finite_draws(list(good, bad), labels, settings, "sampler"),
               "Chain 2 produced a non-finite draw at iteration 111 (sigma2)",
               fixed = TRUE)
  expect_error(check_finite_draws(list(bad_score), labels, settings, "sampler"),
               "iteration 106 (scores or deviance)", fixed = TRUE)
  # a response near 1e300 has a variance beyond double precision
  huge <- transform(design_trial, y = y * 1e300)
  expect_error(fit_design(huge), "divide the response by a power of ten")
})
