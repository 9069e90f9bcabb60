trial_4x5 <- simulate_trial(I = 4, J = 5, r = 2, lambda = c(2, 1))

fit_args <- function(data = trial_4x5, chains = 1, iter = 10, ...) {
  qnv_fit(data, "y", "gen", "env", chains = chains, iter = iter,
          until_converged = FALSE, ...)
}

test_that("bad data and columns are reported by name", {
  bad_y <- transform(trial_4x5, y = as.character(y))
  inf_y <- transform(trial_4x5, y = replace(y, 3, Inf))
  na_gen <- transform(trial_4x5, gen = replace(gen, 2, NA))
  one_env <- transform(trial_4x5, y = ifelse(env == "e01", y, NA))
  one_gen <- subset(trial_4x5, gen == "g02")
  cases <- list(
    list(quote(fit_args(data = as.matrix(trial_4x5))),
         "`data` must be a data frame"),
    list(quote(qnv_fit(trial_4x5, "yld", "gen", "env")),
         "Column \"yld\" \\(the `response` argument\\) is not in `data`"),
    list(quote(qnv_fit(trial_4x5, "y", "genotype", "env")),
         "Column \"genotype\" \\(the `genotype` argument\\)"),
    list(quote(qnv_fit(trial_4x5, "y", "gen", c("env", "rep"))),
         "`environment` must be the name of a column"),
    list(quote(qnv_fit(trial_4x5, "y", "gen", "gen")),
         "must name three different columns"),
    list(quote(fit_args(data = bad_y)),
         "response column \"y\" must be numeric"),
    list(quote(fit_args(data = inf_y)),
         "response column \"y\" has 1 infinite value \\(first in row 3\\)"),
    list(quote(fit_args(data = na_gen)),
         "genotype column \"gen\" has 1 missing value"),
    list(quote(fit_args(data = one_gen)),
         "genotype column \"gen\" has 1 genotype with an observed response"),
    list(quote(suppressMessages(fit_args(data = one_env))),
         "environment column \"env\" has 1 environment with an observed")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a misspelt column gets a suggestion", {
  d <- data.frame(yield = 1:4, genotype = c("a", "b"), site = c("u", "u", "v", "v"))
  expect_error(qnv_fit(d, "yeild", "genotype", "site"),
               "Did you mean \"yield\"\\?")
})

test_that("K is checked against the size of the table and the model", {
  # I = 4 genotypes, J = 5 environments
  cases <- data.frame(
    K = c(4, 3, 3, 6, 3, 4),
    model = c("ammi", "ammi", "ammi", "gge", "gge", "gge"),
    variance = c("common", "common", "environment", "common", "environment",
                 "environment"),
    message = c("at most min\\(I - 1, J - 1\\) = 3 multiplicative terms",
                NA,
                "at most min\\(I - 2, J - 2\\) = 2 terms",
                "at most min\\(I - 1, J\\) = 3",
                "at most min\\(I - 2, J - 1\\) = 2 terms",
                "at most min\\(I - 1, J\\) = 3"),
    stringsAsFactors = FALSE
  )
  cases$ok <- is.na(cases$message)
  for (c in seq_len(nrow(cases))) {
    expr <- quote(quenvale:::check_model_size(
      cases$K[c], 4L, 5L, cases$model[c] == "gge",
      cases$variance[c] == "environment"))
    if (cases$ok[c]) {
      expect_silent(eval(expr))
    } else {
      expect_error(eval(expr), cases$message[c], info = paste(cases[c, 1:3]))
    }
  }
  # the limits are reached exactly: the largest allowed K passes
  limits <- expand.grid(I = 3:6, J = 3:6, gge = c(FALSE, TRUE),
                        env = c(FALSE, TRUE))
  for (c in seq_len(nrow(limits))) {
    with(limits[c, ], {
      jf <- if (gge) J else J - 1
      k_max <- if (env) max(min(I - 2, jf - 1), 1) else min(I - 1, jf)
      expect_silent(quenvale:::check_model_size(k_max, I, J, gge, env))
      expect_error(quenvale:::check_model_size(k_max + 1, I, J, gge, env),
                   "`K` = \\d+ is too large")
    })
  }
  expect_error(fit_args(K = 4), "`K` = 4 is too large: an AMMI model of 4 genotypes and 5 environments")
  expect_error(fit_args(K = -1), "`K` must be a single whole number of at least 0")
  expect_error(fit_args(K = 1.5), "`K` must be a single whole number")
})

test_that("iteration settings and other arguments are checked", {
  cases <- list(
    list(quote(fit_args(chains = 0)), "`chains` must be a single whole number of at least 1"),
    list(quote(fit_args(iter = 0)), "`iter` must be a single whole number of at least 1"),
    list(quote(fit_args(iter = 10.5)), "`iter` must be a single whole number"),
    list(quote(fit_args(warmup = 10)), "`warmup` \\(10\\) must be smaller than `iter` \\(10\\)"),
    list(quote(fit_args(warmup = -1)), "`warmup` must be a single whole number of at least 0"),
    list(quote(fit_args(thin = 0)), "`thin` must be a single whole number of at least 1"),
    list(quote(fit_args(warmup = 5, thin = 6)), "`thin` \\(6\\) is larger than the 5 iterations after warm-up"),
    list(quote(fit_args(chunk_size = 0)), "`chunk_size` must be a single whole number of at least 1"),
    list(quote(fit_args(seed = "a")), "`seed` must be NULL or a single non-negative whole number"),
    list(quote(fit_args(loglik = NA)), "`loglik` must be TRUE or FALSE"),
    list(quote(fit_args(prior = list(nu = 1))), "`prior` must be made by qnv_prior\\(\\)"),
    list(quote(fit_args(model = "ammo")), '`model` must be "ammi" or "gge", not "ammo"'),
    list(quote(fit_args(variance = "env", K = 1)), NA),
    list(quote(fit_args(prior = qnv_prior(lambda_mean = c(1, 2, 3)))),
         "`lambda_mean` of the prior has 3 values; give one value or one per term \\(K = 2\\)"),
    list(quote(fit_args(prior = qnv_prior(s2 = c(1, 2)))),
         "`s2` of the prior has 2 values; give one value\\."),
    list(quote(fit_args(prior = qnv_prior(s2 = c(1, 2)), variance = "environment", K = 1)),
         "give one value or one per environment \\(5\\)")
  )
  for (case in cases) {
    expect_error(suppressMessages(eval(case[[1]])), case[[2]],
                 info = deparse(case[[1]]))
  }
})

test_that("qnv_prior() rejects values that are not priors", {
  expect_error(qnv_prior(mu_sd = 0), "`mu_sd` must be NULL or a single positive number")
  expect_error(qnv_prior(lambda_sd = c(1, 2)), "`lambda_sd` must be NULL or a single positive number")
  expect_error(qnv_prior(mu_mean = NA_real_), "`mu_mean` must be NULL or a single finite number")
  expect_error(qnv_prior(nu = -1), "`nu` must be a single number of at least 0")
  expect_error(qnv_prior(s2 = 0), "`s2` must be NULL, a positive number")
  expect_error(qnv_prior(lambda_mean = Inf), "`lambda_mean` must be a finite number")
})

test_that("dropped rows and empty cells are announced", {
  d <- trial_4x5
  d$y[d$gen == "g02" & d$env == "e03"] <- NA
  d$y[5] <- NA
  expect_message(
    expect_message(fit_args(data = d, K = 1, seed = 1),
                   "Dropped 3 rows with a missing value of \"y\""),
    "environment e03 has no observations of genotype g02")
})
