# The trace plot draws the quantities asked for by name or pattern, or by
# default those the verdict finds worst.

trace_fixture <- function(seed = 21, K = 2) {
  par <- random_draws(S = 120, I = 5, J = 4, K = K, seed = seed)
  list(par = par, fit = with(par, fake_fit(mu, sigma2, tau, delta, lambda,
                                           alpha, gamma, chains = 2)))
}

quiet <- function(expr) suppressWarnings(expr, classes = "qnv_unconverged")

# The plotted values of one quantity, chains stacked.
traced <- function(p, variable) {
  d <- p$data
  d <- d[d$variable == variable, ]
  d$value[order(d$chain, d$iteration)]
}

test_that("pars picks quantities by name and by pattern", {
  fx <- trace_fixture()
  par <- fx$par
  p <- quiet(plot(fx$fit, type = "trace", pars = c("mu", "tau\\[g[23]\\]")))
  panels <- levels(p$data$variable)
  expect_setequal(panels, c("mu", "tau[g2]", "tau[g3]"))
  expect_equal(traced(p, "mu"), par$mu)
  expect_equal(traced(p, "tau[g3]"), par$tau[, 3])
  # a pattern alone is enough to ask for a trace
  q <- quiet(plot(fx$fit, pars = "^lambda\\["))
  expect_setequal(levels(q$data$variable),
                  c("lambda[1]", "lambda[2]"))
  expect_equal(traced(q, "lambda[2]"), par$lambda[, 2])
  expect_equal(nlevels(q$data$chain), 2L)
  # each panel names its R-hat and ESS
  expect_match(levels(q$data$panel),
               "^lambda\\[[12]\\]\nR-hat [0-9.]+, ESS [0-9]+$")
})

test_that("a pattern matching many draws the worst twelve and says so", {
  fx <- trace_fixture()
  p <- quiet(plot(fx$fit, pars = "interaction"))
  expect_equal(nlevels(p$data$variable), 12L)
  expect_match(p$labels$caption,
               "12 of 20 quantities matching `pars` shown")
  # the panels are the worst by R-hat when it falls short, else by ESS
  d <- quenvale:::fit_diagnostics(fx$fit)
  d <- d[grepl("^interaction", d$variable), ]
  ess <- pmin(d$ess_bulk, d$ess_tail)
  key <- ifelse(d$rhat >= 1.01, -1e6 * d$rhat,
                ifelse(ess < 400, ess, 1e6 - d$rhat))
  expected <- d$variable[order(key)][1:12]
  expect_identical(levels(p$data$variable),
                   expected)
})

test_that("by default the trace leads with the quantity the verdict names", {
  fx <- trace_fixture()
  p <- quiet(plot(fx$fit, type = "trace"))
  worst <- sub("^.*worst (.*) \\((R-hat|ESS).*$", "\\1",
               strsplit(p$labels$caption, "\n")[[1]][1])
  panels <- levels(p$data$variable)
  expect_identical(panels[1], worst)
  expect_true(all(c("mu", "sigma2", "lambda[1]", "lambda[2]") %in% panels))
  expect_lte(length(panels), 12L)
})

test_that("terms that are not separated are traced by what identifies them", {
  fx <- trace_fixture()
  par <- fx$par
  v <- quenvale:::fit_verdict(fx$fit)
  skip_if(length(v$unidentified) == 0L, "the fixture's terms separated")
  p <- quiet(plot(fx$fit, pars = c("lambda_sum", "environment_length\\[e2")))
  expect_equal(traced(p, "lambda_sum[1+2]"), rowSums(par$lambda))
  length_e2 <- sqrt(par$lambda[, 1] * par$gamma[, 2, 1]^2 +
                      par$lambda[, 2] * par$gamma[, 2, 2]^2)
  expect_equal(traced(p, "environment_length[e2,1+2]"), length_e2)
})

test_that("quantities that do not exist are refused by name", {
  fx <- trace_fixture()
  fit <- fx$fit
  cases <- list(
    list(pars = "nope",
         error = "`pars` names no quantity of this fit: \"nope\""),
    list(pars = c("mu", "tau[g9]", "zeta"),
         error = "\"tau\\[g9\\]\", \"zeta\""),
    list(pars = 3, error = "`pars` must be names or patterns of quantities"),
    list(pars = character(), error = "`pars` must be names or patterns"),
    list(pars = NA_character_, error = "`pars` must be names or patterns"),
    list(pars = "tau[(", error = "not a valid regular expression"))
  for (case in cases) {
    expect_error(quiet(plot(fit, type = "trace", pars = case$pars)),
                 case$error, info = format(case$pars))
  }
  expect_error(quiet(plot(fit, type = "biplot", pars = "mu")),
               "`pars` chooses the quantities of `type = \"trace\"`")
})
