skip_if_not_installed("rmarkdown")
skip_if_not(rmarkdown::pandoc_available(), "pandoc is not available")

season <- many_trials()
fits <- quick_many(season[season$site != "B", ], K = c(y = 2, height = 2),
                   model = c(height = "gge"),
                   direction = c(height = "lower"))

# The HTML of the section with the given id, up to the next section of the
# same level.
html_section <- function(html, id) {
  starts <- gregexpr("<div id=\"[^\"]+\" class=\"section level1\">", html,
                     perl = TRUE)[[1L]]
  ids <- sub("<div id=\"([^\"]+)\".*", "\\1", regmatches(html, list(starts))[[1L]])
  k <- match(id, ids)
  if (is.na(k)) return(NA_character_)
  end <- if (k < length(starts)) starts[k + 1L] - 1L else nchar(html)
  substr(html, starts[k], end)
}

# Captions of the figures whose image is embedded as a PNG data URI.
embedded_figures <- function(html) {
  m <- regmatches(html, gregexpr(paste0(
    "<img src=\"data:image/png;base64,[A-Za-z0-9+/=]+\"[^>]*>\\s*",
    "<p class=\"caption\">[^<]*</p>"), html, perl = TRUE))[[1L]]
  sub(".*<p class=\"caption\">([^<]*)</p>$", "\\1", m)
}

test_that("a collection's report has a summary and a section per fit with its figures", {
  file <- withr::local_tempfile(fileext = ".html")
  expect_identical(qnv_report(fits, file), file)
  html <- paste(readLines(file, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  # self-contained: no image or script is read from another file
  expect_false(grepl("<img [^>]*src=\"(?!data:)", html, perl = TRUE))
  expect_false(grepl("<script [^>]*src=\"(?!data:)", html, perl = TRUE))

  summary <- html_section(html, "summary")
  expect_false(is.na(summary))
  for (name in c("A: y", "A: height", "C: y", "C: height")) {
    expect_match(summary, name, fixed = TRUE)
  }
  expect_match(summary, "Failed fits")
  expect_match(summary, "too large")
  expect_match(summary, "Leader by P(best)", fixed = TRUE)

  # the season page renders with its three parts
  season <- html_section(html, "season")
  expect_false(is.na(season))
  for (id in c("season-index", "season-trials", "season-variance",
               "season-index-1", "season-trials-2")) {
    expect_match(season, sprintf("id=\"%s\"", id), label = id)
  }
  expect_match(season, "Leader by P(best)", fixed = TRUE)
  # no R-hat anywhere is shown to two decimals only
  expect_false(grepl("R-hat [0-9]\\.[0-9]{2}[^0-9]", html))

  # the figures each fit must have: AMMI with K = 2 two biplots, GGE with
  # K = 2 the GGE and which-won-where biplots; then the best-mean map, the
  # selection ranking and probabilities, and the stability plot
  expected <- list(
    "A: y" = c("ammi1 biplot", "ammi2 biplot"),
    "A: height" = c("gge biplot", "which-won-where biplot"),
    "C: height" = c("gge biplot", "which-won-where biplot")
  )
  common <- c("probability of the best mean", "selection ranking",
              "selection probabilities", "stability")
  for (i in seq_along(fits)) {
    name <- paste(fits$index$trial[i], fits$index$trait[i], sep = ": ")
    section <- html_section(html, sprintf("fit-%d", i))
    expect_false(is.na(section), label = name)
    expect_match(section, name, fixed = TRUE)
    figs <- embedded_figures(section)
    if (name == "C: y") {
      expect_match(section, "This fit failed")
      expect_length(figs, 0L)
      next
    }
    expect_match(section, "Convergence:")
    for (sub in c("biplots", "www", "selection", "stability")) {
      expect_match(section, sprintf("id=\"fit-%d-%s\"", i, sub),
                   label = paste(name, sub))
    }
    expect_setequal(figs, paste(c(expected[[name]], common), "of", name))
  }
})

test_that("a single fit's report has its section and no summary", {
  fit <- fits[["A", "y"]]
  file <- withr::local_tempfile(fileext = ".html")
  qnv_report(fit, file, title = "Yield at site A", direction = "lower")
  html <- paste(readLines(file, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  expect_match(html, "<title>Yield at site A</title>", fixed = TRUE)
  expect_true(is.na(html_section(html, "summary")))
  section <- html_section(html, "fit-1")
  expect_match(section, "lower values of y are better")
  expect_length(embedded_figures(section), 6L)
})

test_that("qnv_report() refuses what it cannot report or write", {
  expect_error(qnv_report(list(), tempfile()), "`x` must be a qnv_fit")
  expect_error(qnv_report(fits, file.path(tempfile(), "r.html")),
               "directory .* does not exist")
  expect_error(qnv_report(fits, tempfile(), intensity = 2), "`intensity`")
})
