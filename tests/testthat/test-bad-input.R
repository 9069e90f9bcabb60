# Input that used to be fitted silently, or refused with an unclear message
# or only after sampling: each case is refused (or warned about) before any
# draw, with a message in the user's terms.

bad_trial <- simulate_trial(I = 4, J = 3, r = 2, lambda = 1.5, seed = 7)

test_that("bad data are refused before any draw, naming the column and the reason", {
  constant <- transform(bad_trial, y = 7)
  env_means <- transform(bad_trial, y = ave(y, env))
  blank_gen <- transform(bad_trial, gen = replace(gen, 3, ""))
  space_env <- transform(bad_trial, env = replace(env, 5, "  "))
  # NA kept as a level of the factor: is.na() does not see it
  na_level_env <- transform(bad_trial,
                            env = factor(replace(env, 4, NA), exclude = NULL))
  huge <- transform(bad_trial, y = y * 1e300)
  tiny <- transform(bad_trial, y = y * 1e-300)
  cases <- list(
    list("duplicated genotype column", cbind(gen = bad_trial$rep, bad_trial),
         "`data` has 2 columns named \"gen\" (columns 1 and 3), so the `genotype` argument is ambiguous"),
    list("duplicated response column", cbind(bad_trial, y = 1),
         "`data` has 2 columns named \"y\" (columns 4 and 5)"),
    list("constant response", constant,
         "The response column \"y\" has the same value, 7, in every plot"),
    list("response of zeros", transform(bad_trial, y = 0),
         "The response column \"y\" has the same value, 0, in every plot"),
    # values far from zero that differ only by rounding (one unit in the
    # last place of 1e12 is 2^-13) are constant too
    list("constant response far from zero",
         transform(bad_trial, y = 1e12 + 2^-13 * (seq_along(y) %% 2)),
         "The response column \"y\" has the same value, 1e+12, in every plot"),
    list("constant within every environment", env_means,
         "The response column \"y\" does not vary within any environment"),
    list("constant within every environment, far from zero",
         transform(env_means, y = y + 1e12),
         "The response column \"y\" does not vary within any environment"),
    list("constant within every environment, per-environment variances",
         env_means, "does not vary within any environment",
         variance = "environment"),
    list("empty genotype", blank_gen,
         "The genotype column \"gen\" has 1 empty value (first in row 3 of `data`)"),
    list("blank environment", space_env,
         "The environment column \"env\" has 1 empty value (first in row 5 of `data`)"),
    list("NA as a factor level", na_level_env,
         "The environment column \"env\" has 1 missing value (first in row 4 of `data`)"),
    list("overflowing response", huge,
         "variances on this scale exceed what a double precision number can hold: divide the response by a power of ten (for example by 1e299)"),
    list("underflowing response", tiny,
         "variances on this scale fall below what a double precision number can hold")
  )
  set.seed(99)
  for (case in cases) {
    seed_before <- .Random.seed
    # seed = NULL draws the chains' seed just before sampling, so an
    # unchanged .Random.seed shows that nothing was sampled
    expect_error(
      qnv_fit(case[[2]], "y", "gen", "env", K = 1, chains = 1, iter = 20,
              variance = case$variance %||% "common"),
      case[[3]], fixed = TRUE, info = case[[1]])
    expect_identical(.Random.seed, seed_before, info = case[[1]])
  }
  # K selection refuses the same data before its first fit
  expect_error(qnv_select_k(cbind(gen = bad_trial$rep, bad_trial), "y", "gen",
                            "env", K = 0:1, chains = 1, iter = 20),
               "2 columns named \"gen\"", fixed = TRUE)
  expect_error(qnv_select_k(constant, "y", "gen", "env", K = 0:1, chains = 1,
                            iter = 20),
               "has the same value, 7, in every plot", fixed = TRUE)
  # far from both limits, a response on a huge scale is fitted
  fit <- qnv_fit(transform(bad_trial, y = y * 1e140), "y", "gen", "env",
                 K = 1, chains = 1, iter = 40, seed = 1, until_converged = FALSE)
  expect_true(all(is.finite(fit$draws[[1]]$scalar)))
})

test_that("variances that can rest only on their prior are warned about or refused", {
  flat_e02 <- transform(bad_trial, y = ifelse(env == "e02", 3, y))
  expect_warning(
    qnv_fit(flat_e02, "y", "gen", "env", K = 1, variance = "environment",
            chains = 1, iter = 40, seed = 1, until_converged = FALSE),
    "Environment \"e02\" has the same response in every plot", fixed = TRUE)
  # with one common variance the other environments carry it: no warning
  expect_no_warning(qnv_fit(flat_e02, "y", "gen", "env", K = 1, chains = 1,
                            iter = 40, seed = 1, until_converged = FALSE))
  # 3 x 3 table without replicates: two terms fit every plot exactly
  saturated <- simulate_trial(I = 3, J = 3, r = 1, lambda = c(2, 1), seed = 3)
  expect_warning(
    qnv_fit(saturated, "y", "gen", "env", K = 2, chains = 1, iter = 40,
            seed = 1, until_converged = FALSE),
    "The model fits every plot exactly", fixed = TRUE)
  expect_no_warning(qnv_fit(saturated, "y", "gen", "env", K = 1, chains = 1,
                            iter = 40, seed = 1, until_converged = FALSE))
  # without the prior's degrees of freedom the variance would collapse
  expect_error(
    qnv_fit(saturated, "y", "gen", "env", K = 2, chains = 1, iter = 40,
            seed = 1, prior = qnv_prior(nu = 0)),
    "the model fits every observation exactly", fixed = TRUE)
})

test_that("predict() takes an empty newdata and names `newdata` in its errors", {
  fit <- qnv_fit(bad_trial, "y", "gen", "env", K = 1, chains = 1, iter = 40,
                 seed = 1, until_converged = FALSE)
  one <- predict(fit, bad_trial[1, c("gen", "env")])
  none <- predict(fit, bad_trial[0, c("gen", "env")])
  expect_identical(nrow(none), 0L)
  expect_identical(names(none), names(one))
  expect_identical(vapply(none, class, ""), vapply(one, class, ""))
  expect_identical(dim(posterior_epred(fit, bad_trial[0, ])), c(40L - 20L, 0L))

  nd <- data.frame(gen = c("g01", NA, "g02"), env = "e01")
  cases <- list(
    list(data.frame(genotype = "g01", env = "e01"),
         "Column \"gen\" (the fit's genotype column) is not in `newdata`"),
    list(nd, "The genotype column \"gen\" has 1 missing value (first in row 2 of `newdata`)"),
    list(data.frame(gen = "g01", env = c("e01", "")),
         "The environment column \"env\" has 1 empty value (first in row 2 of `newdata`)"),
    list(cbind(data.frame(env = "e02"), data.frame(gen = "g01", env = "e01")),
         "`newdata` has 2 columns named \"env\" (columns 1 and 3)"),
    list(data.frame(gen = c("g01", "g07", "g07"), env = "e01"),
         "`newdata` has genotypes that are not in the fit: \"g07\"."),
    list(as.matrix(bad_trial), "`newdata` must be a data frame")
  )
  for (case in cases) {
    err <- expect_error(predict(fit, case[[1]]), case[[2]], fixed = TRUE)
    expect_no_match(conditionMessage(err), "`data`", fixed = TRUE)
    expect_no_match(conditionMessage(err), "\"NA\"", fixed = TRUE)
  }
})

test_that("stability of a fit without terms is refused, not reported as noise", {
  fit0 <- qnv_fit(bad_trial, "y", "gen", "env", K = 0, chains = 1, iter = 40,
                  seed = 1, until_converged = FALSE)
  expect_error(qnv_stability(fit0),
               "This fit has K = 0, no interaction terms", fixed = TRUE)
})
