test_that("the library registers one .Call routine and refuses dynamic lookup", {
  routines <- getDLLRegisteredRoutines("quenvale")
  expect_equal(names(routines$.Call), "_quenvale_qnv_gibbs_cpp")
  expect_equal(routines$.Call[[1]]$numParameters, 16L)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)

  for (symbol in c("qnv_gibbs_cpp", "R_init_quenvale", "sample_truncated_normal")) {
    expect_error(getNativeSymbolInfo(symbol, "quenvale"), "no such symbol|not available")
  }
  expect_error(.Call("qnv_gibbs_cpp", PACKAGE = "quenvale"), "not available")
  expect_error(do.call(.Call, c(list(gibbs_routine()), 1:15)), "16")
})

test_that("each faulty argument gives the converter's message", {
  cases <- list(
    list(arg = 1, value = 1:12, msg = "Not a matrix."),
    list(arg = 2, value = 1:12, msg = "Not a matrix."),
    list(arg = 3, value = 1:12, msg = "Not a matrix."),
    list(arg = 10, value = 1:4, msg = "Not a matrix."),
    list(arg = 13, value = "a", msg = "Not compatible with requested type"),
    list(arg = 4, value = c(2, 2), msg = "Expecting a single value: [extent=2]."),
    list(arg = 5, value = "two", msg = "Not compatible with requested type"),
    list(arg = 6, value = c(TRUE, FALSE), msg = "Expecting a single value: [extent=2]."),
    list(arg = 7, value = logical(0), msg = "Expecting a single value: [extent=0]."),
    list(arg = 11, value = c(TRUE, TRUE, TRUE), msg = "Expecting a single value: [extent=3]."),
    list(arg = 12, value = 1:2, msg = "Expecting a single value: [extent=2]."),
    list(arg = 16, value = "yes", msg = "Not compatible with requested type")
  )
  for (case in cases) {
    args <- sampler_args()
    args[[case$arg]] <- case$value
    expect_error(run_gibbs(args), case$msg, fixed = TRUE, info = paste("argument", case$arg))
  }
})

test_that("the first faulty argument in conversion order decides the error", {
  # Matrices, mask and observations are converted first, then the values
  # passed by copy from argument 16 backwards to argument 4.
  cases <- list(
    list(bad = list(`1` = 1:3, `6` = c(TRUE, FALSE)), msg = "Not a matrix."),
    list(bad = list(`10` = 1:3, `13` = "a"), msg = "Not a matrix."),
    list(bad = list(`13` = "a", `16` = c(TRUE, FALSE)), msg = "Not compatible"),
    list(bad = list(`4` = c(1, 2), `16` = c(TRUE, FALSE)), msg = "[extent=2]"),
    list(bad = list(`4` = c(1, 2, 3), `12` = c(1, 2)), msg = "[extent=2]"),
    list(bad = list(`5` = c(1, 2, 3), `6` = c(TRUE, FALSE)), msg = "[extent=2]"),
    # Lists are only read after every argument is converted.
    list(bad = list(`7` = c(TRUE, FALSE, TRUE), `9` = list(1)), msg = "[extent=3]"),
    list(bad = list(`8` = list(mu_var = 1), `9` = list(2)), msg = "Index out of bounds: [index='mu_mean'].")
  )
  for (case in cases) {
    args <- sampler_args()
    for (pos in names(case$bad)) args[[as.integer(pos)]] <- case$bad[[pos]]
    expect_error(run_gibbs(args), case$msg, fixed = TRUE,
                 info = paste(names(case$bad), collapse = ","))
  }
})

test_that("integer matrices and non-list lists are converted", {
  args <- sampler_args(I = 3, J = 3, r = 1)
  args$cell_sum <- matrix(1:9, 3, 3)
  args$cell_sumsq <- args$cell_sum^2
  storage.mode(args$cell_n) <- "integer"
  set.seed(3)
  as_double <- run_gibbs(modifyList(args, list(cell_sum = args$cell_sum * 1.0)))
  set.seed(3)
  expect_identical(run_gibbs(args), as_double)

  # A pairlist-like argument is turned into a list with as.list().
  args$prior_list <- as.pairlist(args$prior_list)
  set.seed(3)
  expect_identical(run_gibbs(args), as_double)
})

test_that("failures are ordinary R errors and keep the random stream in step", {
  args <- sampler_args(J = 1, env_var = TRUE)
  set.seed(5)
  before <- .Random.seed
  err <- tryCatch(run_gibbs(args), error = function(e) e)
  expect_s3_class(err, "error")
  expect_equal(tail(class(err), 2), c("error", "condition"))
  expect_equal(conditionMessage(err), "Mat::cols(): indices out of bounds or incorrectly used")
  # The genotype effects were drawn before the joint step failed, and the
  # advanced state was written back: I - 1 normals.
  after_error <- stream_after(5, function() try(run_gibbs(args), silent = TRUE))
  expect_identical(after_error, stream_after(5, function() rnorm(nrow(args$cell_sum) - 1)))

  # A conversion error happens before any draw.
  bad <- sampler_args()
  bad$cell_sum <- 1:3
  expect_identical(stream_after(5, function() try(run_gibbs(bad), silent = TRUE)),
                   stream_after(5, function() NULL))
  expect_false(identical(before, after_error))
})

test_that("a run never writes to the caller's arguments", {
  args <- sampler_args(K = 1, cell_n = matrix(c(2, 1, 2, 0, 2, 2, 2, 2, 1, 2, 2, 2), 4, 3))
  copy <- unserialize(serialize(args, NULL))
  invisible(run_gibbs(args))
  expect_identical(args, copy)
})
