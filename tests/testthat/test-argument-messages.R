# Messages for arguments that take one of a few values, and the wording of
# the messages about plots without a genotype or environment.

fit <- quick_fit(K = 2)
fits <- quick_many(many_trials()[many_trials()$site != "C", ], "y", K = 1)

test_that("an enumerated argument outside its choices is an error naming it and its choices", {
  cases <- list(
    list(quote(qnv_selection(fit, direction = "sideways")),
         '`direction` must be "higher" or "lower", not "sideways".'),
    list(quote(qnv_selection(fit, stability = "none")),
         '`stability` must be "variance" or "asv", not "none".'),
    list(quote(qnv_fit(simulate_trial(), "y", "gen", "env", model = "ammo")),
         '`model` must be "ammi" or "gge", not "ammo".'),
    list(quote(qnv_biplot(fit, regions = "all")),
         paste0('`regions` must be one of "labelled", "both", "genotype", ',
                '"environment" or "none", not "all".')),
    list(quote(qnv_biplot(fit, scaling = 2)),
         '`scaling` must be one of "symmetric", "genotype" or "environment", not 2.'),
    list(quote(residuals(fit, type = c("response", "pearson", "deviance"))),
         '`type` must be "response" or "pearson", not a character vector of length 3.'),
    list(quote(plot(fit, type = "histogram")),
         '`type` must be "biplot" or "trace", not "histogram".'),
    list(quote(plot(qnv_selection(fit), type = NA_character_)),
         '`type` must be one of "performance", "probability" or "best", not NA.'),
    list(quote(qnv_pairwise(fit, direction = "")),
         '`direction` must be "higher" or "lower", not "".'),
    list(quote(as.data.frame(fits, what = "everything")),
         '`what` must be one of "selection", "stability", "predictions" or "fits", not "everything".')
  )
  for (case in cases) {
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
})

test_that("the default is the first choice and an unambiguous abbreviation is taken", {
  expect_identical(quick_fit(K = 1, variance = "env")$variance, "environment")
  expect_identical(quick_fit(K = 1, model = "g")$model, "gge")
  expect_identical(suppressWarnings(qnv_selection(fit, direction = "low")),
                   suppressWarnings(qnv_selection(fit, direction = "lower")))
  expect_identical(suppressWarnings(qnv_selection(fit))$settings$direction,
                   "higher")
})

test_that("a plot without a genotype or environment is named with the right article", {
  no_env <- simulate_trial()
  no_env$env[4] <- NA
  no_gen <- simulate_trial()
  no_gen$gen[2] <- NA
  expect_error(qnv_fit(no_env, "y", "gen", "env", K = 1),
               "every plot needs an environment.", fixed = TRUE)
  expect_error(qnv_fit(no_gen, "y", "gen", "env", K = 1),
               "every plot needs a genotype.", fixed = TRUE)
})
