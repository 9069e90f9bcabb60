season <- many_trials()
fits <- quick_many(season, K = c(y = 2, height = 1),
                   model = c(height = "gge"),
                   direction = c(height = "lower"))

test_that("every trial and trait is the qnv_fit() of its rows, in input order", {
  expect_s3_class(fits, "qnv_fits")
  expect_equal(fits$index$trial, rep(c("A", "B", "C"), each = 2))
  expect_equal(fits$index$trait, rep(c("y", "height"), 3))
  expect_equal(fits$index$K, rep(c(2L, 1L), 3))
  expect_equal(fits$index$model, rep(c("ammi", "gge"), 3))
  expect_equal(fits$index$direction, rep(c("higher", "lower"), 3))
  # the oracle: a direct call on the trial's rows with the fit's seed
  for (i in c(1L, 4L, 6L)) {
    site <- fits$index$trial[i]
    trait <- fits$index$trait[i]
    direct <- suppressMessages(suppressWarnings(qnv_fit(
      season[season$site == site, ], trait, "gen", "env",
      K = fits$index$K[i], model = fits$index$model[i], chains = 2,
      iter = 60, warmup = 30, seed = fits$index$seed[i], progress = FALSE,
      until_converged = FALSE)))
    expect_identical(fits[[i]]$draws, direct$draws, label = names(fits)[i])
    expect_equal(fits[[i]]$trial$I, direct$trial$I)
  }
  # seeds differ between fits and do not depend on the other fits
  expect_equal(anyDuplicated(fits$index$seed), 0L)
  alone <- quick_many(season[season$site == "B", ], "height", K = 1,
                      model = "gge")
  expect_identical(alone[[1]]$draws, fits[["B", "height"]]$draws)
})

test_that("a fit that fails is recorded and the others are unchanged", {
  # K = 2 needs three environments; site C has two
  failed <- fits$results[["C | y"]]
  expect_null(failed$fit)
  expect_match(failed$error, "too large")
  expect_error(fits[["C", "y"]], "trait y in trial C failed: .*too large")
  ok <- vapply(fits$results, function(r) !is.null(r$fit), TRUE)
  expect_equal(sum(ok), 5L)
  out <- capture.output(print(fits))
  expect_match(out[1], "6 fits of 3 trials and 2 traits; 1 failed")
  expect_true(any(grepl("^ C +y +- +- +2 +AMMI +FAILED", out)))
  expect_true(any(grepl("^ A +height +6 x 5 +60 +1 +GGE", out)))
  expect_match(paste(out, collapse = "\n"), "Failed:\n  C \\| y: `K` = 2")
  # the same trials without the failing one: identical fits
  without <- quick_many(season[season$site != "C", ],
                        K = c(y = 2, height = 1),
                        model = c(height = "gge"))
  expect_identical(collection_fits(without),
                   collection_fits(fits)[names(without)])
})

test_that("per-trait settings come from named vectors or a table", {
  table <- data.frame(response = c("height", "y"), K = c(0, 1),
                      model = c("ammi", "gge"),
                      direction = c("lower", "higher"))
  x <- quick_many(season[season$site == "A", ], table, by = NULL)
  expect_equal(x$index$trait, c("height", "y"))
  expect_equal(x$index$trial, c("all", "all"))
  expect_equal(c(x[[1]]$K, x[[2]]$K), c(0L, 1L))
  expect_equal(c(x[[1]]$model, x[[2]]$model), c("ammi", "gge"))
  expect_equal(x$index$direction, c("lower", "higher"))
  # an unnamed trait takes the default
  y <- quick_many(season[season$site == "A", ], by = NULL, K = c(y = 1))
  expect_equal(y$index$K, c(1L, 2L))
})

test_that("`[[` reaches a fit by position, name or trial and trait", {
  expect_identical(fits[[3]], fits[["B | y"]])
  expect_identical(fits[[3]], fits[["B", "y"]])
  expect_equal(length(fits), 6L)
  expect_error(fits[["Z", "y"]], "no fit \"Z \\| y\"")
  expect_error(fits[[7]], "position \\(1 to 6\\)")
})

test_that("as.data.frame() stacks the tables of the fits", {
  ok <- which(vapply(fits$results, function(r) !is.null(r$fit), TRUE))
  sel <- as.data.frame(fits, what = "selection", intensity = 0.5)
  expect_equal(names(sel)[1:3], c("trial", "trait", "genotype"))
  expect_equal(nrow(sel), sum(vapply(ok, function(i) fits[[i]]$trial$I, 1L)))
  direct <- qnv_selection(fits[["A", "height"]], intensity = 0.5,
                          direction = "lower")$genotypes
  got <- sel[sel$trial == "A" & sel$trait == "height", ]
  expect_equal(got$genotype, as.character(direct$genotype))
  expect_equal(got$p_selected, direct$p_selected)

  st <- as.data.frame(fits, what = "stability")
  # asv only where K >= 2 (AMMI): NA for the other fits
  expect_true(all(is.na(st$asv_mean[st$trait == "height"])))
  expect_false(anyNA(st$asv_mean[st$trait == "y"]))
  expect_equal(unique(st$trial[st$trait == "y"]), c("A", "B"))

  pr <- as.data.frame(fits, what = "predictions")
  expect_true(all(c("genotype", "environment", "mean") %in% names(pr)))
  expect_equal(nrow(pr), sum(vapply(ok, function(i) {
    fits[[i]]$trial$I * fits[[i]]$trial$J
  }, 1)))
  direct <- predict(fits[["B", "y"]])
  expect_equal(pr$mean[pr$trial == "B" & pr$trait == "y"], direct$mean)

  ov <- as.data.frame(fits, what = "fits")
  expect_equal(ov$verdict[5], "FAILED")
  expect_equal(ov$plots[1], nrow(season[season$site == "A", ]))
})

test_that("finished fits are saved to `dir` and found again", {
  dir <- withr::local_tempfile()
  first <- quick_many(season, K = 1, dir = dir)
  files <- list.files(dir)
  expect_length(files, 6L)
  expect_true(all(grepl("^[0-9a-f]{32}\\.rds$", files)))

  again <- quick_many(season, K = 1, dir = dir)
  expect_true(all(vapply(again$results, `[[`, TRUE, "resumed")))
  expect_identical(collection_fits(again), collection_fits(first))
  expect_match(capture.output(print(again))[1], "6 loaded from")

  # a lost file reruns alone; a changed setting reruns that trait only
  unlink(file.path(dir, paste0(first$index$key[3], ".rds")))
  changed <- quick_many(season, K = c(y = 1, height = 0), dir = dir)
  resumed <- vapply(changed$results, `[[`, TRUE, "resumed")
  expect_equal(unname(resumed), c(TRUE, FALSE, FALSE, FALSE, TRUE, FALSE))
  expect_identical(collection_fits(changed)[c(1, 3, 5)],
                   collection_fits(first)[c(1, 3, 5)])
  expect_equal(changed[["A", "height"]]$K, 0L)
  # a new trial with new genotypes leaves the saved fits of the others
  # usable, also when the genotype column is a factor
  as_factor <- transform(season, gen = factor(gen))
  newcomer <- transform(season[season$site == "A", ], site = "D",
                        gen = paste0(gen, "new"))
  grown <- rbind(as_factor, transform(newcomer, gen = factor(gen)))
  expect_gt(nlevels(grown$gen), nlevels(as_factor$gen))
  keys <- function(d) quick_many(d, K = 1)$index$key
  expect_equal(keys(grown)[1:6], keys(as_factor))
  # failures are not saved: they run again
  failing <- quick_many(season, "y", K = 2, dir = dir)
  expect_false(failing$results[[3]]$resumed)
  expect_length(list.files(dir, "\\.tmp"), 0L)
})

test_that("bad arguments stop with a message naming them", {
  cases <- list(
    list(args = list(by = "year"), msg = "`by` names year"),
    list(args = list(by = "gen"), msg = "`by` cannot include"),
    list(args = list(response = "site"), msg = "`response` names site, which is not numeric"),
    list(args = list(response = "weight"), msg = "`response` names weight, which is not a column"),
    list(args = list(response = c("y", "y")), msg = "trait y twice"),
    list(args = list(K = c(z = 1)), msg = "`K` is given for z"),
    list(args = list(model = "pca"), msg = "`model` of y must be"),
    list(args = list(direction = c(height = "up")), msg = "`direction` of height"),
    list(args = list(thinning = 2), msg = "qnv_fit\\(\\) has no argument thinning"),
    list(args = list(dir = tempdir(), seed = NULL), msg = "`seed` must be given with `dir`")
  )
  for (case in cases) {
    expect_error(do.call(quick_many, c(list(season), case$args)), case$msg,
                 label = case$msg)
  }
  no_height <- season
  no_height$height[no_height$site == "B"] <- NA
  expect_error(quick_many(no_height), "`response` height has no observed value in trial B")
  na_site <- season
  na_site$site[5] <- NA
  expect_error(quick_many(na_site), "`by` columns have missing values in 1 row \\(first: row 5\\)")
  expect_error(quick_many(season[0, ]), "`data` has no rows")
  # a directory below a plain file cannot be created, even by root; the
  # check comes before any fit runs, so this returns at once
  blocker <- withr::local_tempfile(lines = "x")
  elapsed <- system.time(expect_error(
    quick_many(season, dir = file.path(blocker, "fits"), iter = 1e6,
               warmup = 10),
    "`dir` .* cannot be written"))[["elapsed"]]
  expect_lt(elapsed, 10)
})

# Saved files that are not the fit of the task they are named for: each
# tampering is applied to the file of fit 1 (trial A, trait y), from the
# record of fit 2 (trial A, trait height) or of fit 1 itself.
tamperings <- list(
  "another fit's file under its name" = function(own, other) other,
  "its fit made from other data" = function(own, other) {
    own$fit$trial$y[1] <- own$fit$trial$y[1] + 1
    own
  },
  "its fit of another seed" = function(own, other) {
    own$fit$seed <- own$fit$seed + 1
    own
  },
  "its fit made with other settings" = function(own, other) {
    own$fit$call$iter <- 61
    own
  },
  "its fit of another trait under the right labels" = function(own, other) {
    other$task <- own$task
    other
  },
  "a file that holds no fit" = function(own, other) list(fit = "yield")
)
# what the message gives as the reason, case by case
tampering_reasons <- c(
  "it was saved for trait height in trial A", "made from other data",
  "another K, model or seed", "made with other settings",
  "its fit is of trait \"height\"", "does not hold a fit"
)

test_that("a saved file that is not the fit of its task is not loaded, and the task runs again", {
  dir <- withr::local_tempfile()
  first <- quick_many(season, K = 1, dir = dir)
  paths <- file.path(dir, paste0(first$index$key, ".rds"))
  own <- readRDS(paths[1])
  other <- readRDS(paths[2])
  for (k in seq_along(tamperings)) {
    what <- names(tamperings)[k]
    saveRDS(tamperings[[k]](own, other), paths[1])
    expect_message(again <- quick_many(season, K = 1, dir = dir),
                   paste0("The saved fit ", basename(paths[1]), " is not ",
                          "used: .*", tampering_reasons[k], ".*The fit of ",
                          "trait y in trial A runs again"),
                   info = what)
    resumed <- vapply(again$results, `[[`, TRUE, "resumed")
    expect_equal(unname(resumed), c(FALSE, rep(TRUE, 5)), info = what)
    expect_identical(collection_fits(again), collection_fits(first),
                     info = what)
    # the fit run again replaced the file
    expect_identical(readRDS(paths[1])$fit, own$fit, info = what)
  }
  # an unreadable file too
  writeLines("not a saved fit", paths[1])
  expect_message(again <- quick_many(season, K = 1, dir = dir),
                 "does not hold a fit")
  expect_identical(collection_fits(again), collection_fits(first))
})
