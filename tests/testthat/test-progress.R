progress_data <- simulate_trial(I = 5, J = 4, r = 2, seed = 41)

test_that("progress = TRUE draws a bar per chain that ends full", {
  out <- capture.output(
    fit <- quick_fit(K = 1, data = progress_data, chains = 3, iter = 40,
                     warmup = 10, chunk_size = 6, progress = TRUE),
    type = "message")
  text <- paste(out, collapse = "\n")
  for (ch in 1:3) expect_match(text, sprintf("chain %d \\[", ch))
  # the last line shows every chain complete
  last <- utils::tail(strsplit(text, "\r", fixed = TRUE)[[1]], 1)
  expect_match(last, "chain 1 \\[=+\\] 100%.*chain 2 \\[=+\\] 100%.*chain 3 \\[=+\\] 100%")
  expect_s3_class(fit, "qnv_fit")
})

test_that("progress = FALSE reports nothing, and batch use is silent by default", {
  withr::local_options(progressr.enable = TRUE)
  count_updates <- function(progress) {
    updates <- 0
    progressr::with_progress(
      withCallingHandlers(
        quick_fit(K = 1, data = progress_data, chains = 2, iter = 30,
                  warmup = 10, chunk_size = 7, progress = progress),
        progression = function(cond) {
          if (identical(cond$type, "update")) updates <<- updates + 1
        }),
      handlers = progressr::handler_void())
    updates
  }
  expect_identical(count_updates(FALSE), 0)
  expect_gt(count_updates(NULL), 0)
  expect_silent(quick_fit(K = 1, data = progress_data, iter = 20, warmup = 5))
  expect_error(quick_fit(K = 1, data = progress_data, progress = "yes"),
               "`progress` must be TRUE or FALSE")
})

test_that("the progress line shows each chain's share and the time left", {
  chains <- list(list(chain = 1, done = 50, total = 100, warmup = FALSE),
                 list(chain = 2, done = 10, total = 100, warmup = TRUE))
  line <- format_progress_line(chains, elapsed = 12, width = 10)
  # 60 of 200 iterations in 12 s: 140 more take about 28 s
  expect_identical(line, paste0("chain 1 [=====>    ]  50%  ",
                                "chain 2 [=>        ]  10% warm-up  ~28 s left"))
  # a third chain that has not started yet still has its 100 iterations to
  # run: 240 more take about 48 s
  waiting <- list(chain = 3, done = 0, total = 0, warmup = TRUE)
  line <- format_progress_line(c(chains, list(waiting)), elapsed = 12,
                               width = 10)
  expect_match(line, "chain 3 [>         ]   0%  ~48 s left",
               fixed = TRUE)
  p <- parse_progress_message(progress_message(3, 25, 80, TRUE))
  expect_identical(p, list(chain = 3L, done = 25L, total = 80L, warmup = TRUE))
  expect_null(parse_progress_message("something else"))
})
