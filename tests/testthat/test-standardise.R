scale_trial <- simulate_trial(I = 6, J = 5, r = 2, seed = 3)[-c(4, 17), ]

fit_scaled <- function(d, variance = "common", prior = qnv_prior(),
                       iter = 150, chains = 2) {
  suppressMessages(qnv_fit(d, "y", "gen", "env", K = 2, variance = variance,
                           chains = chains, iter = iter, seed = 42,
                           prior = prior, until_converged = FALSE))
}

max_rel <- function(got, expected) max(abs(got - expected)) / max(abs(expected))

# Draws of a fit of centre + scale * y, mapped back to the scale of y.
draws_back <- function(fit, centre, scale, n_var) {
  lapply(fit$draws, function(d) {
    s <- d$scalar
    list(mu = (s[, 1] - centre) / scale,
         sigma2 = s[, 1 + seq_len(n_var)] / scale^2,
         effects = s[, -seq_len(1 + n_var)] / scale,
         alpha = d$alpha, gamma = d$gamma)
  })
}

test_that("centre and scale are finite and positive for any response", {
  cases <- list(
    list(y = c(1, 2, 3, 4), centre = 2.5, scale = sd(1:4)),
    list(y = rep(7, 5), centre = 7, scale = 7),
    list(y = rep(-3e-200, 3), centre = -3e-200, scale = 3e-200),
    list(y = c(0, 0), centre = 0, scale = 1),
    list(y = 5, centre = 5, scale = 5),
    list(y = c(1e300, -1e300, 1.5e300), centre = 1.5e300 / 3,
         scale = sd(c(1, -1, 1.5)) * 1e300),
    list(y = 1e8 + c(0.25, 0.5, 0.75), centre = 1e8 + 0.5, scale = 0.25)
  )
  for (case in cases) {
    got <- standardise_constants(case$y)
    info <- paste(format(case$y), collapse = " ")
    expect_equal(got$centre, case$centre, tolerance = 1e-7, info = info)
    expect_equal(got$scale, case$scale, tolerance = 1e-7, info = info)
    expect_true(is.finite(got$scale) && got$scale > 0, info = info)
  }
})

test_that("priors and states survive the trip to the internal scale and back", {
  std <- list(centre = 1e4, scale = 250)
  p <- qnv_prior(mu_mean = 9000, mu_sd = 300, tau_sd = 20, delta_sd = 40,
                 lambda_mean = c(100, 50), lambda_sd = 60, nu = 3,
                 s2 = c(10, 20))
  inside <- prior_to_internal(p, std)
  expect_equal(inside$mu_mean, (9000 - 1e4) / 250)
  expect_equal(inside$mu_sd, 300 / 250)
  expect_equal(inside$lambda_mean, c(100, 50) / 250)
  expect_equal(inside$s2, c(10, 20) / 250^2)
  expect_identical(inside$nu, 3)
  expect_equal(prior_to_user(inside, std), p)
  expect_null(prior_to_internal(qnv_prior(), std)$mu_sd)

  state <- list(mu = 1, tau = c(-1, 1), delta = c(2, -2), sigma2 = c(0.5, 2),
                lambda = c(3, 1), alpha = matrix(c(-1, 1) / sqrt(2), 2, 1),
                gamma = matrix(c(1, -1) / sqrt(2), 2, 1))
  user <- state_to_user(state, std)
  expect_equal(user$mu, 1e4 + 250)
  expect_equal(user$sigma2, c(0.5, 2) * 250^2)
  expect_identical(user$alpha, state$alpha)
  expect_equal(state_to_internal(user, std), state)
})

test_that("shifted and scaled responses give the same chain on their own scale", {
  base <- fit_scaled(scale_trial)
  base_back <- draws_back(base, 0, 1, 1L)
  elpd <- function(fit) waic(fit)$estimates["elpd_waic", "Estimate"]
  n <- sum(!is.na(scale_trial$y))
  cases <- data.frame(centre = c(1e4, 1e8, -1e6, 0, 0, 0, 0, 5e3),
                      scale = c(1, 1, 1, 1e-150, 1e-3, 1e3, 1e150, 1e-2))
  for (k in seq_len(nrow(cases))) {
    centre <- cases$centre[k]
    scale <- cases$scale[k]
    info <- sprintf("y * %g + %g", scale, centre)
    d <- scale_trial
    d$y <- d$y * scale + centre
    fit <- fit_scaled(d)
    back <- draws_back(fit, centre, scale, 1L)
    for (ch in seq_along(back)) {
      for (part in names(back[[ch]])) {
        expect_lt(max_rel(back[[ch]][[part]], base_back[[ch]][[part]]), 1e-6,
                  label = paste(info, "chain", ch, part))
      }
    }
    expect_equal(fit$standardise$scale / base$standardise$scale, scale,
                 tolerance = 1e-9, info = info)
    # the density of y * scale is the density of y divided by scale
    expect_equal(elpd(fit) - elpd(base), -n * log(scale),
                 tolerance = 1e-6, info = info)
    expect_equal(fit$pointwise$lm2, base$pointwise$lm2, tolerance = 1e-6,
                 info = info)
    # the fitted cell means are on the user's scale too
    expect_equal((fitted(fit)$mean - centre) / scale, fitted(base)$mean,
                 tolerance = 1e-6, info = info)
  }
})

test_that("a large offset with real variation is fitted, the same as without it", {
  # y + 1e12 holds y only to the rounding of numbers near 1e12, a relative
  # error of about `rounding` beside the spread of y; the draws, mapped back,
  # must agree with those of y within a small multiple of it
  base_back <- draws_back(fit_scaled(scale_trial), 0, 1, 1L)
  for (centre in c(1e12, -1e13)) {
    d <- scale_trial
    d$y <- d$y + centre
    rounding <- abs(centre) * .Machine$double.eps / sd(scale_trial$y)
    back <- draws_back(fit_scaled(d), centre, 1, 1L)
    for (ch in seq_along(back)) {
      for (part in names(back[[ch]])) {
        err <- max_rel(back[[ch]][[part]], base_back[[ch]][[part]])
        expect_lt(err, 50 * rounding,
                  label = sprintf("y + %g, chain %d, %s: %.2g", centre, ch,
                                  part, err))
      }
    }
  }
})

test_that("priors given on the user's scale mean the same on any scale", {
  prior_for <- function(centre, scale) {
    qnv_prior(mu_mean = centre + 9 * scale, mu_sd = 20 * scale,
              tau_sd = 3 * scale, delta_sd = 5 * scale,
              lambda_mean = c(2, 1) * scale, lambda_sd = 4 * scale, nu = 2,
              s2 = 0.2 * scale^2)
  }
  base <- fit_scaled(scale_trial, prior = prior_for(0, 1))
  for (cs in list(c(3e7, 1), c(0, 1e-120), c(-50, 1e90))) {
    d <- scale_trial
    d$y <- d$y * cs[2] + cs[1]
    fit <- fit_scaled(d, prior = prior_for(cs[1], cs[2]))
    info <- sprintf("y * %g + %g", cs[2], cs[1])
    back <- draws_back(fit, cs[1], cs[2], 1L)[[1]]
    base_back <- draws_back(base, 0, 1, 1L)[[1]]
    for (part in c("mu", "sigma2", "effects", "alpha")) {
      expect_lt(max_rel(back[[part]], base_back[[part]]), 1e-6,
                label = paste(info, part))
    }
    expect_equal(fit$prior$s2, 0.2 * cs[2]^2, tolerance = 1e-12, info = info)
    expect_equal(fit$prior$mu_mean, cs[1] + 9 * cs[2], tolerance = 1e-12,
                 info = info)
  }
})

test_that("per-environment variances agree in posterior mean on any scale", {
  # per-environment chains amplify rounding, so the draws part ways; the
  # posterior means must still agree within Monte Carlo error
  d0 <- simulate_trial(I = 6, J = 4, r = 3, lambda = c(3, 1.5), sd = 0.4,
                       seed = 5)
  post <- function(fit, centre, scale) {
    x <- posterior::as_draws_array(fit, scores = FALSE)
    vars <- c("mu", sprintf("sigma2[%s]", fit$trial$environments),
              "lambda[1]", "lambda[2]")
    x <- posterior::subset_draws(x, variable = vars)
    # back to the scale of y before summarising: Monte Carlo errors of values
    # near 1e-300 or 1e300 under- or overflow
    power <- ifelse(grepl("sigma2", vars), 2, 1)
    shift <- ifelse(vars == "mu", centre, 0)
    for (v in seq_along(vars)) {
      x[, , v] <- (x[, , v] - shift[v]) / scale^power[v]
    }
    s <- posterior::summarise_draws(x, mean = mean, mcse = posterior::mcse_mean)
    list(mean = s$mean, mcse = s$mcse, variable = s$variable)
  }
  run <- function(d) {
    suppressMessages(qnv_fit(d, "y", "gen", "env", K = 2,
                             variance = "environment", chains = 2,
                             iter = 2500, seed = 7,
                             until_converged = FALSE))
  }
  base <- post(run(d0), 0, 1)
  for (cs in list(c(1e8, 1), c(0, 1e-150), c(0, 1e150))) {
    d <- d0
    d$y <- d$y * cs[2] + cs[1]
    got <- post(run(d), cs[1], cs[2])
    z <- abs(got$mean - base$mean) / sqrt(got$mcse^2 + base$mcse^2)
    expect_true(all(is.finite(z)), info = paste(format(z), collapse = " "))
    expect_lt(max(z), 5, label = sprintf("largest z of y * %g + %g (%s)",
                                           cs[2], cs[1],
                                           base$variable[which.max(z)]))
  }
})
