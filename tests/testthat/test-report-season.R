# The season page is markdown built from the collection; these tests read
# the markdown (no pandoc needed). test-report.R renders it.

# A season: sites A, B and C, traits y and height; g01 not tested at B; the
# plots of environment e01 of site A much noisier for y than the others;
# site C too small for K = 2, so its fit of y fails.
season_fits <- function() {
  d <- many_trials()
  noisy <- d$site == "A" & d$env == "e01"
  d$y[noisy] <- d$y[noisy] + withr::with_seed(9, rnorm(sum(noisy), sd = 3))
  d <- d[!(d$site == "B" & d$gen == "g01"), ]
  list(data = d,
       fits = quick_many(d, K = c(y = 2, height = 1),
                         direction = c(height = "lower")))
}

season_report <- function(fits, weights = NULL) {
  report <- quenvale:::report_contents(fits, NULL, "higher")
  report$intensity <- 0.2
  report$top <- 15
  report$weights <- weights
  report
}

# The lines of the markdown table that follows the heading `heading`, as a
# data frame of strings.
md_table_after <- function(md, heading) {
  at <- match(heading, md)
  rows <- md[seq(at + 1L, length(md))]
  start <- which(startsWith(rows, "|"))[1L]
  end <- start + which(!startsWith(rows[start:length(rows)], "|"))[1L] - 2L
  cells <- strsplit(sub("^\\| *", "", sub(" *\\|$", "", rows[start:end])),
                    " *\\| *")
  tab <- as.data.frame(do.call(rbind, cells[-(1:2)]),
                       stringsAsFactors = FALSE)
  names(tab) <- cells[[1L]]
  tab
}

s <- season_fits()
fits <- s$fits
md <- withCallingHandlers(
  quenvale:::report_season(season_report(fits)),
  qnv_unconverged = function(w) invokeRestart("muffleWarning"))

test_that("the season page gives an index for each trial with two traits", {
  expect_true(all(c("# Season {#season}",
                    "## Selection across traits {#season-index}",
                    "## Selection across trials {#season-trials}",
                    "## Residual variance {#season-variance}") %in% md))
  expect_true(all(c("### Trial A {#season-index-1}",
                    "### Trial B {#season-index-2}") %in% md))
  # site C has one trait left, its y having failed
  expect_false(any(startsWith(md, "### Trial C")))

  ix <- suppressWarnings(qnv_index(fits, trial = "B", intensity = 0.2))
  tab <- md_table_after(md, "### Trial B {#season-index-2}")
  expect_equal(tab$Genotype, ix$genotypes$genotype)
  expect_equal(tab[["P(selected)"]], sprintf("%.2f", ix$genotypes$p_selected))
  expect_equal(tab[["P(selected on every trait)"]],
               sprintf("%.2f", ix$genotypes$p_selected_all))
  expect_equal(tab[["P(selected on height)"]],
               sprintf("%.2f", ix$genotypes$p_selected_height))
  expect_true(sprintf("* y: weight 0.5, higher is better; %s",
                      fits$results[["B | y"]]$verdict) %in% md)
  # one of the five genotypes of B is selected
  expect_equal(sum(as.numeric(tab[["P(selected)"]])), 1, tolerance = 0.02)
})

test_that("the report's weights reach the index of every trial", {
  weighted <- withCallingHandlers(
    quenvale:::report_season(season_report(fits, c(y = 3, height = 1))),
    qnv_unconverged = function(w) invokeRestart("muffleWarning"))
  expect_true(any(grepl("^\\* y: weight 0.75, higher", weighted)))
  expect_true(any(grepl("^\\* height: weight 0.25, lower", weighted)))
})

test_that("the season page follows each trait across its trials", {
  expect_true(all(c("### y {#season-trials-1}",
                    "### height {#season-trials-2}") %in% md))
  expect_true("* C: left out, its fit failed" %in% md)
  tab <- md_table_after(md, "### height {#season-trials-2}")
  at <- suppressWarnings(qnv_across_trials(fits, trait = "height",
                                           intensity = 0.2))
  expect_equal(tab$Genotype, at$genotypes$genotype)
  g01 <- tab[tab$Genotype == "g01", ]
  expect_equal(g01$Trials, "2&nbsp;of&nbsp;3")
  expect_equal(g01[["P(selected in B)"]], "-")
  expect_equal(tab[["P(selected in every trial)"]],
               sprintf("%.2f", at$genotypes$p_selected_every))
  expect_equal(tab$Rank, as.character(1:6))
})

test_that("each fit's advice on its residual variance is on the page", {
  tab <- md_table_after(md, "## Residual variance {#season-variance}")
  expect_equal(tab$Fit, sprintf("[%s](#fit-%d)",
                                c("A: y", "A: height", "B: y", "B: height",
                                  "C: height"), c(1:4, 6L)))
  # Bartlett's test on the residuals of the cell means sees A's noisy
  # environment: by default that fit takes a variance per environment, and
  # the page says which model each fit took and why
  a <- s$data[s$data$site == "A", ]
  a$res <- resid(lm(y ~ interaction(gen, env), a))
  expect_lt(bartlett.test(res ~ env, a)$p.value, 1e-3)
  expect_equal(tab[["Residual variance"]][1], "one per environment")
  expect_match(tab$Advice[1], "plainly unequal spreads", fixed = TRUE)
  expect_equal(tab[["Residual variance"]][2], "one for the trial")
  expect_match(tab$Advice[2], "show no plainly unequal spreads", fixed = TRUE)
})

test_that("leaders are named by P(best), and ties on the printed value together", {
  cases <- data.frame(
    p = I(list(c(0.5, 0.3, 0.2), c(0.404, 0.396, 0.2), c(0.41, 0.39, 0.2),
               c(0.34, 0.33, 0.33), c(1, 0, 0))),
    leaders = c("g1", "g1, g2 (tied)", "g1", "g1", "g1"),
    sentence = c("Leader by P(best): g1 (P(best) = 0.50).",
                 "Leaders tied on P(best) = 0.40: g1, g2.",
                 "Leader by P(best): g1 (P(best) = 0.41).",
                 "Leader by P(best): g1 (P(best) = 0.34).",
                 "Leader by P(best): g1 (P(best) = 1.00).")
  )
  for (k in seq_len(nrow(cases))) {
    tab <- data.frame(genotype = c("g1", "g2", "g3"), p_best = cases$p[[k]])
    rows <- quenvale:::leading_rows(tab$p_best)
    expect_equal(quenvale:::leader_names(tab$genotype[rows]),
                 cases$leaders[k])
    expect_equal(quenvale:::leader_sentence(tab[rows, ]), cases$sentence[k])
  }
})

test_that("two genotypes sure of selection are tied leaders when P(best) cannot part them", {
  # g1 is best in the first half of the draws and g2 in the second; both
  # are always among the best two
  S <- 40
  tau <- cbind(rep(c(2, 1), each = S / 2), rep(c(1, 2), each = S / 2),
               matrix(withr::with_seed(2, rnorm(S * 3, -2, 0.3)), S))
  fit <- fake_fit(mu = rep(0, S), sigma2 = rep(1, S), tau = tau,
                  delta = matrix(0, S, 3), chains = 2)
  task <- list(trial = "A", trait = "y", K = 0L, model = "ammi",
               direction = "higher", seed = 1, key = "k")
  x <- quenvale:::new_qnv_fits(list(task),
                               list(list(fit = fit, verdict = "converged",
                                         time = 0, resumed = FALSE)),
                               seed = 1, dir = NULL)
  report <- season_report(x)
  report$intensity <- 0.4
  summary <- suppressWarnings(quenvale:::report_summary(report))
  tab <- md_table_after(summary, "## Leading genotypes {#leaders}")
  expect_equal(tab[["Leader by P(best)"]], "g1, g2 (tied)")
  expect_equal(tab[["P(best)"]], "0.50")
  expect_equal(tab[["P(selected)"]], "1.00, 1.00")
})

test_that("R-hat prints on the same side of the threshold as its value", {
  cases <- data.frame(
    rhat = c(1.013, 1.0149, 1.00996, 1.01, 1.2, 1.004, 1.0099999, NA),
    shown = c("1.013", "1.015", "1.00996", "1.010", "1.200", "1.004",
              "1.0099999", "NA"))
  expect_equal(quenvale:::format_rhat(cases$rhat), cases$shown)
  x <- seq(1.0095, 1.0105, by = 1e-6)
  shown <- quenvale:::format_rhat(x)
  expect_identical(as.numeric(shown) < 1.01, x < 1.01)
  expect_false(any(shown == "1.01"))
})
