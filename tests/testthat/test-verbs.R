# predict(), coef(), residuals(), fitted(), the draws' formats and plot(fit).

# Unequal replication and an empty cell (g02 in e03).
verbs_data <- simulate_trial(I = 4, J = 5, r = 2, seed = 51)
verbs_data <- verbs_data[!(verbs_data$gen == "g02" & verbs_data$env == "e03") &
                           !(seq_len(nrow(verbs_data)) %in% c(1, 30)), ]
verbs_fit <- quick_fit(K = 2, data = verbs_data, chains = 2, iter = 200,
                       warmup = 100)

test_that("predict() gives the cell mean and a new plot, empty cells too", {
  nd <- data.frame(env = c("e03", "e01"), gen = c("g02", "g02"),
                   note = c("empty", "observed"))
  pr <- predict(verbs_fit, nd, level = 0.9)
  expect_identical(names(pr), c("env", "gen", "note", "n", "mean", "sd",
                                "lower", "upper", "plot_sd", "plot_lower",
                                "plot_upper", "rhat", "ess_bulk", "ess_tail"))
  expect_identical(pr$note, nd$note)
  expect_equal(pr$n, c(0, 2))
  epred <- posterior_epred(verbs_fit, nd)
  s2 <- quenvale:::sigma2_draws(verbs_fit)[, 1]
  expect_equal(pr$mean, unname(colMeans(epred)))
  expect_equal(pr$sd, unname(apply(epred, 2, sd)))
  expect_equal(pr$lower, unname(apply(epred, 2, quantile, 0.05)))
  # a new plot: the mixture over draws of N(cell mean, sigma2)
  expect_equal(pr$plot_sd, unname(sqrt(colMeans(sweep(epred, 2, colMeans(epred))^2) +
                                  mean(s2))))
  for (m in 1:2) {
    cdf <- function(x) mean(pnorm(x, epred[, m], sqrt(s2)))
    expect_equal(cdf(pr$plot_lower[m]), 0.05, tolerance = 1e-6)
    expect_equal(cdf(pr$plot_upper[m]), 0.95, tolerance = 1e-6)
  }
  expect_true(all(pr$plot_lower < pr$lower & pr$plot_upper > pr$upper))

  all_cells <- predict(verbs_fit)
  expect_equal(nrow(all_cells), 20)
  expect_equal(all_cells$mean, fitted(verbs_fit)$mean)
  expect_error(predict(verbs_fit, data.frame(gen = "g09", env = "e01")),
               "genotypes that are not in the fit: \"g09\"")
  expect_error(predict(verbs_fit, level = 95), "`level` must be")
})

test_that("new-plot intervals are normal ones when the cell mean is fixed", {
  # every draw the same: the new plot is exactly N(cell mean, sigma2), with
  # one variance per environment
  S <- 10
  fit <- fake_fit(mu = rep(5, S), sigma2 = matrix(c(1, 4, 9), S, 3,
                                                  byrow = TRUE),
                  tau = matrix(c(1, -1), S, 2, byrow = TRUE),
                  delta = matrix(c(0, 2, -2), S, 3, byrow = TRUE))
  pr <- predict(fit)
  mean <- 5 + c(1, -1) + rep(c(0, 2, -2), each = 2)
  sd <- rep(c(1, 2, 3), each = 2)
  expect_equal(pr$mean, mean)
  expect_equal(pr$sd, rep(0, 6))
  expect_equal(pr$plot_sd, sd)
  expect_equal(pr$plot_lower, mean + qnorm(0.025) * sd, tolerance = 1e-7)
  expect_equal(pr$plot_upper, mean + qnorm(0.975) * sd, tolerance = 1e-7)
})

test_that("predict() leaves R's random stream alone", {
  set.seed(3)
  before <- .Random.seed
  predict(verbs_fit)
  expect_identical(.Random.seed, before)
})

test_that("coef(), fitted() and residuals() fit together", {
  draws <- posterior::as_draws_matrix(verbs_fit)
  co <- coef(verbs_fit)
  expect_identical(names(co), c("mu", sprintf("tau[g%02d]", 1:4),
                                sprintf("delta[e%02d]", 1:5), "lambda[1]",
                                "lambda[2]"))
  expect_equal(co, colMeans(draws)[names(co)])
  expect_length(coef(verbs_fit, scores = TRUE), 12 + 8 + 10)

  res <- residuals(verbs_fit)
  fit_obs <- fitted(verbs_fit, type = "observation")
  expect_length(res, nrow(verbs_data))
  expect_equal(res + fit_obs, verbs_data$y)
  cells <- fitted(verbs_fit)
  cell_of <- match(paste(verbs_data$gen, verbs_data$env),
                   paste(cells$gen, cells$env))
  expect_equal(fit_obs, cells$mean[cell_of])
  expect_equal(residuals(verbs_fit, type = "pearson"),
               res / sqrt(mean(draws[, "sigma2"])))
  expect_error(fitted(verbs_fit, newdata = verbs_data, type = "observation"),
               "`newdata` is for `type = \"cell\"`")
})

test_that("the draws convert to every format with the same values", {
  arr <- as_draws_array(verbs_fit)
  mat <- as_draws_matrix(verbs_fit)
  lst <- as_draws_list(verbs_fit)
  rv <- as_draws_rvars(verbs_fit)
  df <- as.data.frame(verbs_fit)
  expect_s3_class(mat, "draws_matrix")
  expect_s3_class(lst, "draws_list")
  expect_s3_class(rv, "draws_rvars")
  expect_identical(class(df), "data.frame")
  expect_identical(names(df)[1:3], c(".chain", ".iteration", ".draw"))
  expect_identical(names(df)[-(1:3)], posterior::variables(arr))
  expect_equal(df$.chain, rep(1:2, each = 100))
  expect_equal(unname(as.matrix(df[-(1:3)])), unname(unclass(mat)[, ]))
  expect_equal(lst[[2]][["tau[g03]"]], as.vector(arr[, 2, "tau[g03]"]))
  expect_equal(posterior::variables(as_draws_matrix(verbs_fit,
                                                    scores = FALSE)),
               posterior::variables(as_draws_array(verbs_fit,
                                                   scores = FALSE)))

  expect_identical(names(rv), c("mu", "sigma2", "tau", "delta", "lambda",
                                "alpha", "gamma"))
  expect_identical(dim(rv$alpha), c(4L, 2L))
  expect_identical(dimnames(rv$gamma)[[1]], sprintf("e%02d", 1:5))
  expect_equal(unname(posterior::draws_of(rv$alpha)[, "g03", "2"]),
               as.vector(arr[, , "alpha[g03,2]"]))
  expect_equal(unname(posterior::draws_of(rv$delta)[, "e04"]),
               as.vector(arr[, , "delta[e04]"]))
  expect_equal(posterior::nchains(rv), 2)
  expect_equal(posterior::rhat(rv$mu),
               posterior::rhat(sapply(verbs_fit$draws, function(d) d$scalar[, 1])))

  gge_env <- quick_fit(K = 1, model = "gge", variance = "environment",
                       data = verbs_data, iter = 20, warmup = 10)
  rv2 <- as_draws_rvars(gge_env, scores = FALSE)
  expect_identical(names(rv2), c("mu", "sigma2", "delta", "lambda"))
  expect_identical(names(rv2$sigma2), sprintf("e%02d", 1:5))
})

test_that("plot(fit) draws the biplot or the traces", {
  p <- plot(verbs_fit)
  expect_identical(p$labels$title, "AMMI2 biplot")
  tr <- plot(verbs_fit, type = "trace")
  # the quantities the verdict finds worst, then these
  expect_identical(utils::tail(levels(tr$data$variable), 4),
                   c("mu", "sigma2", "lambda[1]", "lambda[2]"))
  expect_equal(tr$data$value[tr$data$variable == "mu"],
               as.vector(as_draws_array(verbs_fit)[, , "mu"]))
  additive <- quick_fit(K = 0, data = verbs_data, iter = 30, warmup = 10)
  expect_true(all(c("mu", "sigma2") %in%
                    levels(plot(additive)$data$variable)))
  expect_error(plot(additive, type = "biplot"), "has no biplot")
  for (q in list(p, tr)) expect_gt(draw_to_file(q), 0)
})
