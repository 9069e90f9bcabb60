# A small fit shared by the tests of the methods: unequal replication and an
# empty cell (g02 in e03).
methods_data <- simulate_trial(I = 4, J = 5, r = 2, seed = 51)
methods_data <- methods_data[!(methods_data$gen == "g02" & methods_data$env == "e03") &
                               !(seq_len(nrow(methods_data)) %in% c(1, 30)), ]
methods_fit <- quick_fit(K = 2, data = methods_data, chains = 3, iter = 400,
                         warmup = 100, thin = 2)

# The raw draws of one parameter, iterations x chains, read from the
# sampler's column layout: mu, sigma2, tau[1..I], delta[1..J], lambda[1..K].
raw_draws <- function(fit, column) {
  sapply(fit$draws, function(d) d$scalar[, column])
}

test_that("summary() labels every parameter by its genotype or environment", {
  s <- summary(methods_fit)
  expect_s3_class(s, "qnv_summary")
  expect_identical(s$variable, c("mu", "sigma2", sprintf("tau[g%02d]", 1:4),
                                 sprintf("delta[e%02d]", 1:5), "lambda[1]",
                                 "lambda[2]"))
  expect_identical(names(s), c("variable", "mean", "sd", "q2.5", "q97.5",
                               "rhat", "ess_bulk", "ess_tail"))
  for (v in seq_along(s$variable)) {
    x <- raw_draws(methods_fit, v)
    expect_equal(s$mean[v], mean(x), info = s$variable[v])
    expect_equal(s$sd[v], sd(x), info = s$variable[v])
    expect_equal(c(s$q2.5[v], s$q97.5[v]),
                 unname(quantile(x, c(0.025, 0.975))), info = s$variable[v])
    expect_equal(s$rhat[v], posterior::rhat(x), info = s$variable[v])
    expect_equal(s$ess_bulk[v], posterior::ess_bulk(x), info = s$variable[v])
    expect_equal(s$ess_tail[v], posterior::ess_tail(x), info = s$variable[v])
  }
  s90 <- summary(methods_fit, probs = c(0.05, 0.95))
  expect_true(all(c("q5", "q95") %in% names(s90)))
  expect_error(summary(methods_fit, probs = 2), "`probs` must be probabilities")
})

test_that("per-environment variances and GGE change the parameters listed", {
  fit <- quick_fit(K = 1, model = "gge", variance = "environment",
                   data = methods_data, iter = 20, warmup = 10)
  s <- summary(fit)
  expect_identical(s$variable, c("mu", sprintf("sigma2[e%02d]", 1:5),
                                 sprintf("delta[e%02d]", 1:5), "lambda[1]"))
  expect_equal(s$mean[3], mean(raw_draws(fit, 3)))
})

test_that("draws convert to posterior and coda formats", {
  arr <- as_draws_array(methods_fit)
  expect_identical(dim(arr), c(150L, 3L, 13L + 2L * (4L + 5L)))
  expect_identical(posterior::variables(arr)[14:15],
                   c("alpha[g01,1]", "alpha[g02,1]"))
  # scores: alpha[g03,2] is entry (t, 3, 2) of the chain's score cube
  expect_identical(as.vector(unclass(arr[, 2, "alpha[g03,2]"])),
                   methods_fit$draws[[2]]$alpha[, 3, 2])
  expect_identical(as.vector(unclass(arr[, 3, "gamma[e05,1]"])),
                   methods_fit$draws[[3]]$gamma[, 5, 1])
  expect_identical(as.vector(unclass(arr[, 1, "delta[e02]"])),
                   raw_draws(methods_fit, 1 + 1 + 4 + 2)[, 1])
  df <- as_draws_df(methods_fit, scores = FALSE)
  expect_s3_class(df, "draws_df")
  expect_identical(posterior::nvariables(df), 13L)
  expect_identical(posterior::ndraws(df), 450L)

  skip_if_not_installed("coda")
  m <- coda::as.mcmc.list(methods_fit)
  expect_identical(coda::nchain(m), 3L)
  expect_identical(coda::niter(m), 150L)
  expect_identical(coda::thin(m), 2)
  expect_identical(coda::varnames(m), posterior::variables(arr))
  expect_equal(unname(m[[2]][, "lambda[1]"]),
               as.vector(unclass(arr[, 2, "lambda[1]"])), ignore_attr = TRUE)
})

test_that("fitted() and posterior_epred() give every cell, the empty one too", {
  ep <- posterior_epred(methods_fit)
  expect_identical(dim(ep), c(450L, 20L))
  expect_identical(colnames(ep)[1:2], c("g01:e01", "g02:e01"))
  # the empty cell g02 x e03 from the named draws
  d <- posterior::as_draws_matrix(as_draws_array(methods_fit))
  cell <- d[, "mu"] + d[, "tau[g02]"] + d[, "delta[e03]"] +
    d[, "lambda[1]"] * d[, "alpha[g02,1]"] * d[, "gamma[e03,1]"] +
    d[, "lambda[2]"] * d[, "alpha[g02,2]"] * d[, "gamma[e03,2]"]
  expect_equal(ep[, "g02:e03"], as.vector(cell))

  f <- fitted(methods_fit)
  expect_identical(names(f), c("gen", "env", "n", "mean", "sd", "q2.5", "q97.5"))
  row <- which(f$gen == "g02" & f$env == "e03")
  expect_identical(f$n[row], 0)
  expect_equal(f$mean[row], mean(cell))
  expect_equal(f$q97.5[row], unname(quantile(cell, 0.975)))
  expect_identical(f$n[f$gen == "g01" & f$env == "e01"], 1) # row 1 was dropped
  expect_true(all(f$q2.5 < f$mean & f$mean < f$q97.5))

  nd <- data.frame(env = c("e03", "e01"), gen = c("g02", "g04"))
  expect_equal(posterior_epred(methods_fit, newdata = nd),
               ep[, c("g02:e03", "g04:e01")])
  expect_error(posterior_epred(methods_fit, newdata = data.frame(env = "e01", gen = "x")),
               "genotypes that are not in the fit: \"x\"")
  expect_error(fitted(methods_fit, newdata = data.frame(gen = "g01")),
               "Column \"env\" \\(the fit's environment column\\) is not in `newdata`")
})

test_that("GGE cell means use the fixed genotype effects", {
  fit <- quick_fit(K = 2, model = "gge", data = methods_data, iter = 20,
                   warmup = 10)
  d <- posterior::as_draws_matrix(as_draws_array(fit))
  cell <- d[, "mu"] + d[, "delta[e04]"] +
    d[, "lambda[1]"] * d[, "alpha[g03,1]"] * d[, "gamma[e04,1]"] +
    d[, "lambda[2]"] * d[, "alpha[g03,2]"] * d[, "gamma[e04,2]"]
  expect_equal(posterior_epred(fit)[, "g03:e04"], as.vector(cell))
})

test_that("print() is short and names the model, the data and the draws", {
  out <- capture.output(print(methods_fit))
  expect_match(out[1], "Bayesian AMMI model with K = 2 multiplicative terms, one residual variance")
  expect_match(out[2], "y by gen and env: 4 genotypes, 5 environments, 36 observations")
  expect_match(out[3], "1 to 2 replicates per cell (2 cells with fewer than 2); 1 empty cell; imputed up to 2",
               fixed = TRUE)
  balanced <- capture.output(print(quick_fit(K = 1, iter = 10, warmup = 5)))
  expect_match(balanced[3], "2 replicates per cell; no empty cells$")
  expect_match(out[4], "3 chains of 400 iterations \\(warm-up 100, thin 2\\), 450 kept draws")
  expect_true(any(grepl("^lambda\\[2\\]", out)))
  expect_lt(length(out), 20)
  # 150 draws per chain cannot reach a bulk ESS of 400: the verdict says so
  verdict <- paste(out[grep("^Not converged", out):length(out)], collapse = " ")
  expect_match(verdict, "quantities fall short .* the worst is ")
  expect_match(verdict, "Run longer|are not separated")
  s_out <- capture.output(print(summary(methods_fit)))
  expect_true(any(grepl("^tau\\[g04\\]", s_out)))
})

test_that("the printed prior shows the defaults and, after a fit, the values used", {
  expect_snapshot(print(qnv_prior()))
  expect_snapshot(print(qnv_prior(mu_mean = 5, mu_sd = 2, lambda_sd = 10, nu = 3, s2 = 0.5)))
  used <- capture.output(print(methods_fit$prior))
  expect_match(used[1], "Priors used in the fit")
  y <- methods_data$y
  expect_true(any(grepl(format(signif(10 * sd(y), 4)), used, fixed = TRUE)))
})
