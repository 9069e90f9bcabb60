cv_data <- simulate_trial(I = 5, J = 4, r = 2, lambda = c(3, 1.5), seed = 61)
cv_data <- cv_data[-c(3, 15, 16), ] # one missing replicate, one empty cell
cv_fit <- quick_fit(K = 1, data = cv_data, chains = 2, iter = 60, warmup = 20,
                    seed = 5)

test_that("folds split the observed cells and leave every level in every refit", {
  cv <- kfold(cv_fit, folds = 4)
  cells <- cv$cells
  expect_identical(nrow(cells), 19L)
  expect_false(any(cells$gen == "g03" & cells$env == "e02")) # the empty cell
  expect_true(all(table(cells$fold) %in% c(4L, 5L)))
  for (f in 1:4) {
    kept <- cells[cells$fold != f, ]
    expect_true(all(table(factor(kept$gen, sprintf("g%02d", 1:5))) >= 2))
    expect_true(all(table(factor(kept$env, sprintf("e%02d", 1:4))) >= 2))
  }
  # every plot takes the fold of its cell
  key <- paste(cv_data$gen, cv_data$env)
  expect_identical(cv$fold, cells$fold[match(key, paste(cells$gen, cells$env))])
  expect_identical(dim(cv$pointwise), c(nrow(cv_data), 3L))

  again <- kfold(cv_fit, folds = 4)
  expect_identical(again$pointwise, cv$pointwise)
  other <- kfold(cv_fit, folds = 4, seed = 99)
  expect_false(identical(other$cells$fold, cv$cells$fold))
})

test_that("held-out plots are scored under a refit that never saw them", {
  cv <- kfold(cv_fit, folds = 3, seed = 7)
  full_lpd <- {
    ll <- loglik_matrix(cv_fit, cv_data)
    apply(ll, 2, function(v) log(mean(exp(v))))
  }
  for (f in 1:3) {
    held <- cv$fold == f
    train <- cv_data
    train$y[held] <- NA
    refit <- quick_fit(K = 1, data = train, chains = 2, iter = 60, warmup = 20,
                       seed = cv$fold_seeds[f], prior = cv_fit$prior)
    # held-out plots recomputed from the refit's named draws
    ll <- loglik_matrix(refit, cv_data[held, ])
    elpd <- apply(ll, 2, function(v) log(mean(exp(v))))
    expect_equal(cv$pointwise[held, "elpd_kfold"], elpd, tolerance = 1e-10)
    means <- colMeans(posterior_epred(refit, newdata = cv_data[held, ]))
    expect_equal(cv$sq_error[held], unname((cv_data$y[held] - means)^2))
  }
  expect_equal(cv$pointwise[, "p_kfold"], full_lpd - cv$pointwise[, "elpd_kfold"],
               tolerance = 1e-10)
  expect_equal(cv$estimates["elpd_kfold", ],
               c(Estimate = sum(cv$pointwise[, 1]),
                 SE = sqrt(nrow(cv_data)) * sd(cv$pointwise[, 1])))
  expect_equal(cv$rmspd[["Estimate"]], sqrt(mean(cv$sq_error)))
  out <- capture.output(print(cv))
  expect_match(out[1], "3 folds of 19 observed cells, 37 plots")
  expect_true(any(grepl("^RMSPD of the held-out plots", out)))
})

test_that("folds give the same result under a parallel plan", {
  skip_if_not_installed("future")
  seq_cv <- kfold(cv_fit, folds = 3, seed = 3)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  par_cv <- kfold(cv_fit, folds = 3, seed = 3)
  expect_identical(par_cv$pointwise, seq_cv$pointwise)
  # the bar of folds done, reported from the workers, changes nothing
  shown <- NULL
  bar <- capture.output(
    shown <- kfold(cv_fit, folds = 3, seed = 3, progress = TRUE),
    type = "message")
  expect_identical(shown$pointwise, seq_cv$pointwise)
  expect_match(paste(bar, collapse = ""), "100%", fixed = TRUE)
})

test_that("k-fold results compare with loo_compare and bad folds are refused", {
  fit2 <- quick_fit(K = 2, data = cv_data, chains = 2, iter = 60, warmup = 20,
                    seed = 5)
  cmp <- loo_compare(list(K1 = kfold(cv_fit, folds = 3),
                          K2 = kfold(fit2, folds = 3)))
  expect_s3_class(cmp, "compare.loo")
  expect_setequal(rownames(cmp), c("K1", "K2"))

  expect_error(kfold(cv_fit, folds = 1), "`folds` must be a single whole number of at least 2")
  expect_error(kfold(cv_fit, folds = 20), "larger than the 19 observed cells")
  expect_error(kfold(cv_fit, seed = -1), "`seed` must be NULL")
  # g01 seen in two environments: holding a cell out leaves it one
  sparse <- cv_data[cv_data$gen != "g01" | cv_data$env %in% c("e01", "e02"), ]
  fit <- quick_fit(K = 1, data = sparse, iter = 20, warmup = 10)
  expect_error(kfold(fit, folds = 2), "too few in genotype \"g01\"")
  # g03 is observed in three environments only: one of two folds holds two
  # of them
  expect_error(kfold(cv_fit, folds = 2), "More folds hold out fewer cells")
})

test_that("no fold holds out every cell that links two parts of the design", {
  # two complete blocks, g01-g04 in e01-e04 and g05-g08 in e05-e08, linked
  # by the cells g04 x e05 and g05 x e04 alone: a fold holding out both
  # would leave a refit of two groups that share no cell
  blocks <- rbind(expand.grid(gen = sprintf("g%02d", 1:4),
                              env = sprintf("e%02d", 1:4)),
                  expand.grid(gen = sprintf("g%02d", 5:8),
                              env = sprintf("e%02d", 5:8)),
                  data.frame(gen = c("g04", "g05"), env = c("e05", "e04")))
  blocks$y <- seq_len(nrow(blocks)) %% 7
  tr <- quenvale:::prepare_trial(blocks, "y", "gen", "env")
  observed <- which(tr$cell_n > 0)
  bridges <- match(c(4 + 8 * 4, 5 + 8 * 3), observed)
  for (seed in 1:12) {
    set.seed(seed)
    fold <- quenvale:::draw_cell_folds(tr, observed, 4L)
    expect_false(fold[bridges[1]] == fold[bridges[2]], info = seed)
  }
})
