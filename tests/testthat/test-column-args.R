# Columns named as strings or unquoted, in every verb that names columns.

col_trial <- simulate_trial(I = 4, J = 3, r = 2, lambda = 1.5, seed = 8)
names(col_trial)[names(col_trial) == "env"] <- "environment"

col_fit <- function(...) {
  qnv_fit(..., K = 1, chains = 1, iter = 40, seed = 5)
}

test_that("unquoted columns, strings and variables holding strings give the same fit", {
  by_string <- col_fit(col_trial, "y", "gen", "environment")
  resp <- "y"
  site <- "environment"
  # `environment` is also a base function and `gen` a variable holding a
  # number: neither holds a string, so both stand for their columns
  gen <- 3
  wrapper <- function(d, r, g, e) qnv_fit(d, r, g, e, K = 1, chains = 1,
                                          iter = 40, seed = 5)
  fits <- list(
    unquoted = col_fit(col_trial, y, gen, environment),
    named = col_fit(data = col_trial, environment = environment,
                    genotype = gen, response = y),
    variables = col_fit(col_trial, resp, "gen", site),
    computed = col_fit(col_trial, paste0("", resp), gen, site),
    wrapper = wrapper(col_trial, "y", "gen", "environment")
  )
  for (form in names(fits)) {
    fit <- fits[[form]]
    expect_identical(fit$draws, by_string$draws, info = form)
    expect_identical(fit$trial[c("response", "genotype", "environment")],
                     list(response = "y", genotype = "gen",
                          environment = "environment"), info = form)
  }
})

test_that("a column argument that names no column says so", {
  cases <- list(
    list(quote(qnv_fit(col_trial, yeild, gen, environment)),
         "Column \"yeild\" (the `response` argument) is not in `data`. Its columns are: \"rep\", \"gen\", \"environment\", \"y\"."),
    list(quote(qnv_fit(col_trial, y, genotype, environment)),
         "Column \"genotype\" (the `genotype` argument) is not in `data`"),
    list(quote(qnv_fit(col_trial, col_trial$y, gen, environment)),
         "`response` must be the name of a column of `data`, given as a string or unquoted, not"),
    list(quote(qnv_fit(col_trial, genotype = gen, environment = environment)),
         "`response` is missing: give the name of its column of `data`"),
    list(quote(qnv_select_k(col_trial, y, gen, env, K = 0:1)),
         "Column \"env\" (the `environment` argument) is not in `data`. Did you mean \"environment\"?")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
})

test_that("K selection takes unquoted columns too", {
  run <- function(...) {
    qnv_select_k(..., K = 0:1, chains = 1, iter = 40, folds = 4, seed = 3)
  }
  quoted <- run(col_trial, "y", "gen", "environment")
  unquoted <- run(col_trial, y, gen, environment)
  expect_identical(unquoted$table, quoted$table)
  expect_identical(unquoted$recommended, quoted$recommended)
})
