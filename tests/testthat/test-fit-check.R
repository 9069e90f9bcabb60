# Every verb checks the fit it is given: a fit edited or cut short by hand
# is refused with an error naming the part that disagrees, before anything
# is computed from it.

edit_fit <- function() {
  quick_fit(K = 2, chains = 2, iter = 60, warmup = 20)
}

test_that("edited and truncated fits are refused, naming the part", {
  fit <- edit_fit()
  # 6 genotypes, 5 environments, 40 draws per chain; scalar parameters:
  # mu, sigma2, 6 tau, 5 delta, 2 lambda
  cases <- list(
    list(edit = function(f) { f$draws[[2]] <- NULL; f },
         msg = "`fit$draws` holds the draws of 1 chain, but `fit$chains` is 2."),
    list(edit = function(f) { f$draws[2] <- list(NULL); f },
         msg = "`fit$draws[[2]]` is NULL without its draws."),
    list(edit = function(f) { f$chains <- 3L; f },
         msg = "`fit$draws` holds the draws of 2 chains, but `fit$chains` is 3."),
    list(edit = function(f) { f$chains <- 1L; f },
         msg = "`fit$draws` holds the draws of 2 chains, but `fit$chains` is 1."),
    list(edit = function(f) { f$K <- 1L; f },
         msg = "`fit$draws[[1]]$scalar` must be 40 x 14 (40 draws of 14 parameters, as `fit$iter`, `fit$warmup`, `fit$thin` and `fit$K` say), not 40 x 15."),
    list(edit = function(f) { f$K <- 3L; f },
         msg = "`fit$draws[[1]]$scalar` must be 40 x 16"),
    list(edit = function(f) { f$K <- 9L; f },
         msg = "`fit$K` must be a whole number from 0 to 4 for an AMMI model of 6 genotypes and 5 environments, not 9."),
    list(edit = function(f) { f$K <- 1.5; f },
         msg = "`fit$K` must be a whole number from 0 to 4"),
    list(edit = function(f) { f$draws[[1]]$alpha <- f$draws[[1]]$alpha[, , 1, drop = FALSE]; f },
         msg = "`fit$draws[[1]]$alpha` must be 40 x 6 x 2 (40 draws of 6 genotypes' scores on K = 2 terms, as"),
    list(edit = function(f) { f$draws[[2]]$gamma <- f$draws[[2]]$gamma[, -1, , drop = FALSE]; f },
         msg = "`fit$draws[[2]]$gamma` must be 40 x 5 x 2"),
    list(edit = function(f) { f$draws[[2]]$scalar <- f$draws[[2]]$scalar[1:20, ]; f },
         msg = "`fit$draws[[2]]$scalar` must be 40 x 15"),
    list(edit = function(f) { f$draws[[1]]$scalar <- f$draws[[1]]$scalar[, -3]; f },
         msg = "`fit$draws[[1]]$scalar` must be 40 x 15 (40 draws of 15 parameters, as `fit$iter`, `fit$warmup`, `fit$thin` and `fit$K` say), not 40 x 14."),
    list(edit = function(f) { f$draws[[1]]$deviance <- NULL; f },
         msg = "`fit$draws[[1]]$deviance` must be 40 (40 draws"),
    list(edit = function(f) { f$iter <- 80L; f },
         msg = "`fit$draws[[1]]$scalar` must be 60 x 15"),
    list(edit = function(f) { f$thin <- 2L; f },
         msg = "`fit$draws[[1]]$scalar` must be 20 x 15"),
    list(edit = function(f) { f$warmup <- 60L; f },
         msg = "`fit$warmup` must be a whole number below `fit$iter` = 60, not 60."),
    list(edit = function(f) { f$variance <- "environment"; f },
         msg = "`fit$draws[[1]]$scalar` must be 40 x 19"),
    list(edit = function(f) { f$model <- "AMMI"; f },
         msg = "`fit$model` must be \"ammi\" or \"gge\", not \"AMMI\"."),
    list(edit = function(f) { f$model <- "gge"; f },
         msg = "`fit$draws[[1]]$scalar` must be 40 x 9"),
    list(edit = function(f) { f$trial$genotypes <- f$trial$genotypes[-6]; f },
         msg = "`fit$trial$genotypes` must hold I = 6 distinct names, not 5."),
    list(edit = function(f) { f$trial$cell_n <- f$trial$cell_n[, -5]; f },
         msg = "`fit$trial$cell_n` must be a 6 x 5 matrix (genotypes x environments), not 6 x 4."),
    list(edit = function(f) { f$trial$cell_n[2, 3] <- 1.5; f },
         msg = "`fit$trial$cell_n` must count the plots of every cell"),
    list(edit = function(f) { f$trial$y <- f$trial$y[-1]; f },
         msg = "`fit$trial$y` must hold the 60 plots that `fit$trial$cell_n` counts, not 59."),
    list(edit = function(f) { f$trial$obs_cell <- f$trial$obs_cell[-1]; f },
         msg = "`fit$trial$obs_cell` must have one entry per plot (60), not 59."),
    list(edit = function(f) { f$trial <- NULL; f },
         msg = "`fit$trial` must be the trial table of the fit"),
    list(edit = function(f) { f$last[[2]] <- NULL; f },
         msg = "`fit$last` must hold one entry per chain (2), not 1."),
    list(edit = function(f) { f$rng <- f$rng[c(1, 2, 2)]; f },
         msg = "`fit$rng` must hold one entry per chain (2), not 3."),
    list(edit = function(f) { f$pointwise$lse <- f$pointwise$lse[-1]; f },
         msg = "`fit$pointwise$lse` must have one entry per plot (60), not 59."),
    list(edit = function(f) { f$standardise$scale <- 0; f },
         msg = "`fit$standardise` must hold a finite centre and a positive scale.")
  )
  for (case in cases) {
    err <- tryCatch(qnv_selection(case$edit(fit)), error = conditionMessage)
    expect_true(startsWith(err, "`fit` is not a consistent qnv_fit: "),
                info = paste(case$msg, "got:", err))
    expect_true(grepl(case$msg, err, fixed = TRUE),
                info = paste(case$msg, "got:", err))
  }
})

test_that("every verb that reads a fit makes the same check", {
  fit <- edit_fit()
  fit$draws[[2]] <- NULL
  newdata <- data.frame(gen = "g01", env = "e01")
  verbs <- list(
    qnv_continue = function(f) qnv_continue(f, iter = 10),
    predict = function(f) predict(f, newdata),
    qnv_selection = function(f) qnv_selection(f),
    qnv_pairwise = function(f) qnv_pairwise(f),
    qnv_stability = function(f) qnv_stability(f),
    qnv_biplot = function(f) qnv_biplot(f),
    biplot_draws = function(f) biplot_draws(f),
    qnv_mega_environments = function(f) qnv_mega_environments(f),
    summary = function(f) summary(f),
    print = function(f) print(f),
    plot = function(f) plot(f),
    qnv_report = function(f) qnv_report(f, tempfile(fileext = ".html")),
    fitted = function(f) fitted(f),
    posterior_epred = function(f) posterior_epred(f),
    coef = function(f) coef(f),
    residuals = function(f) residuals(f),
    waic = function(f) waic(f),
    loo = function(f) loo(f),
    kfold = function(f) kfold(f, folds = 2),
    as_draws_array = function(f) posterior::as_draws_array(f),
    as_draws_df = function(f) posterior::as_draws_df(f),
    as_draws_matrix = function(f) posterior::as_draws_matrix(f),
    as_draws_list = function(f) posterior::as_draws_list(f),
    as_draws_rvars = function(f) posterior::as_draws_rvars(f),
    as.mcmc.list = function(f) coda::as.mcmc.list(f),
    as.data.frame = function(f) as.data.frame(f)
  )
  for (verb in names(verbs)) {
    err <- tryCatch({
      verbs[[verb]](fit)
      "no error"
    }, error = conditionMessage)
    expect_match(err, "^`(fit|object|x)` is not a consistent qnv_fit: `(fit|object|x)\\$draws` holds the draws of 1 chain, but `(fit|object|x)\\$chains` is 2\\.",
                 info = verb)
  }
})

test_that("a collection's report names the fit that was edited", {
  fit <- edit_fit()
  fit$K <- 1L
  fits <- quenvale:::new_qnv_fits(
    list(list(trial = "t1", trait = "y", K = 2L, model = "ammi",
              direction = "higher", seed = 1, key = "a")),
    list(list(fit = fit, error = NULL, warnings = character(0))),
    seed = 1, dir = NULL)
  expect_error(qnv_report(fits, tempfile(fileext = ".html")),
               "`x[[\"t1 | y\"]]` is not a consistent qnv_fit: `x[[\"t1 | y\"]]$draws[[1]]$scalar`",
               fixed = TRUE)
})

test_that("fits made by the package pass the check, also after thinning and continuation", {
  # The draw counts the check expects follow from iter, warmup and thin;
  # the fits whose stored draws were thinned by max_draws, or continued with
  # a later warm-up, must agree with them too.
  fits <- list(
    plain = edit_fit(),
    thinned = quick_fit(K = 1, iter = 61, warmup = 20, thin = 3),
    bounded = quick_fit(K = 1, iter = 200, warmup = 50, max_draws = 40),
    gge_env = quick_fit(K = 1, model = "gge", variance = "environment"),
    additive = quick_fit(K = 0)
  )
  fits$continued <- qnv_continue(fits$bounded, iter = 101)
  fits$later_warmup <- qnv_continue(fits$plain, iter = 40, warmup = 30)
  fits$converged <- quick_fit(K = 1, iter = 100, until_converged = TRUE,
                              max_iter = 400, max_time = 5)
  for (name in names(fits)) {
    f <- fits[[name]]
    expect_silent(quenvale:::check_fit(f))
    # the draws the check expects are the draws every chain holds
    expect_identical(nrow(f$draws[[1]]$scalar),
                     as.integer(length(seq(f$warmup, f$iter - 1L, by = f$thin))),
                     info = name)
  }
})

test_that("anything that is not a fit is refused as such", {
  for (x in list(list(), NULL, data.frame(a = 1), "fit")) {
    expect_error(qnv_selection(x), "`fit` must be a qnv_fit, a fit made by qnv_fit(), not",
                 fixed = TRUE)
    expect_error(summary.qnv_fit(x), "`object` must be a qnv_fit", fixed = TRUE)
  }
})
