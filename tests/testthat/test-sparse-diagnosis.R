# The diagnosis of tables with empty cells: the observed cells are
# diagnosed by default and an empty one when predicted; genotypes and
# environments that the data barely reach are named and their scores left
# out of the verdict; designs that fall apart into groups are refused.

# A table with empty cells: g08 only in e01 and e02, g01 not in e03.
sparse_trial <- local({
  d <- simulate_trial(I = 8, J = 6, r = 1, lambda = c(4, 1.5), seed = 71)
  d[!(d$gen == "g08" & !d$env %in% c("e01", "e02")) &
      !(d$gen == "g01" & d$env == "e03"), ]
})
sparse_fit <- quick_fit(K = 2, data = sparse_trial, chains = 2, iter = 120,
                        warmup = 60)
# One term: no overlapping terms hide the scores from the verdict.
sparse_fit1 <- quick_fit(K = 1, data = sparse_trial, chains = 2, iter = 120,
                         warmup = 60)

# Draws (iterations x chains) of a cell's interaction and of its mean,
# written out from the named draws.
hand_cell <- function(fit, g, e, mean = FALSE) {
  x <- posterior::as_draws_array(fit)
  v <- function(name) unclass(x)[, , name]
  out <- 0
  for (k in seq_len(fit$K)) {
    out <- out + v(sprintf("lambda[%d]", k)) *
      v(sprintf("alpha[%s,%d]", g, k)) * v(sprintf("gamma[%s,%d]", e, k))
  }
  if (mean) out <- out + v("mu") + v(sprintf("tau[%s]", g)) +
    v(sprintf("delta[%s]", e))
  matrix(out, ncol = fit$chains)
}

hand_diagnostics <- function(x) {
  c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x))
}

test_that("the interaction of the observed cells is diagnosed, and only theirs", {
  tr <- sparse_fit$trial
  seen <- which(tr$cell_n > 0, arr.ind = TRUE)
  seen <- seen[order(seen[, 2], seen[, 1]), ]
  cells <- sprintf("interaction[%s,%s]", tr$genotypes[seen[, 1]],
                   tr$environments[seen[, 2]])
  expect_length(cells, 8 * 6 - 5)
  d <- sparse_fit$diagnostics
  inter <- d[d$group == "interaction", ]
  expect_identical(inter$variable, cells)
  for (c in seq_along(cells)) {
    x <- hand_cell(sparse_fit, tr$genotypes[seen[c, 1]],
                   tr$environments[seen[c, 2]])
    expect_equal(unlist(inter[c, c("rhat", "ess_bulk", "ess_tail")]),
                 hand_diagnostics(x), ignore_attr = TRUE, info = cells[c])
  }
  # the verdict, the summary and the traces read the same cells
  judged <- quenvale:::fit_verdict(sparse_fit)$diagnostics
  expect_identical(judged$variable[judged$group == "interaction"], cells)
  s <- summary(sparse_fit, pars = "interaction")
  expect_identical(s$variable, cells)
  x <- hand_cell(sparse_fit, "g08", "e02")
  expect_equal(s$mean[s$variable == "interaction[g08,e02]"], mean(x))
  expect_equal(s$q97.5[s$variable == "interaction[g08,e02]"],
               unname(quantile(x, 0.975)))
  # a screen of the run until converged diagnoses a watched observed cell
  # and has no empty cell to watch; the cells it adds, those near the
  # limit, are observed ones too
  watch <- list(variables = c("interaction[g08,e02]", "interaction[g08,e05]"),
                scores = FALSE, groups = NULL)
  screened <- quenvale:::screen_fit(sparse_fit, watch)$diagnostics
  screened_cells <- screened$variable[screened$group == "interaction"]
  expect_setequal(screened_cells, union("interaction[g08,e02]",
                                        quenvale:::cells_near_limit(sparse_fit)))
  expect_true(all(screened_cells %in% cells))
  expect_equal(unlist(screened[screened$variable == "interaction[g08,e02]",
                               c("rhat", "ess_bulk", "ess_tail")]),
               hand_diagnostics(x), ignore_attr = TRUE)
})

test_that("the share of overlapping terms is diagnosed on the observed cells", {
  fit <- quick_fit(K = 3, data = sparse_trial, chains = 2, iter = 80,
                   warmup = 40)
  d <- quenvale:::diagnose_identified(fit, groups = list(1:2, 3L))
  share <- d[startsWith(d$variable, "group_interaction["), ]
  tr <- fit$trial
  seen <- which(tr$cell_n > 0, arr.ind = TRUE)
  expect_setequal(share$variable,
                  sprintf("group_interaction[%s,%s,1+2]",
                          tr$genotypes[seen[, 1]], tr$environments[seen[, 2]]))
  x <- posterior::as_draws_array(fit)
  v <- function(name) unclass(x)[, , name]
  for (cell in list(c("g08", "e01"), c("g03", "e06"))) {
    hand <- 0
    for (k in 1:2) {
      hand <- hand + v(sprintf("lambda[%d]", k)) *
        v(sprintf("alpha[%s,%d]", cell[1], k)) *
        v(sprintf("gamma[%s,%d]", cell[2], k))
    }
    row <- share[share$variable == sprintf("group_interaction[%s,%s,1+2]",
                                           cell[1], cell[2]), ]
    expect_equal(unlist(row[c("rhat", "ess_bulk", "ess_tail")]),
                 hand_diagnostics(hand), ignore_attr = TRUE)
  }
})

test_that("the default outputs of a sparse fit never hold the draws of the whole table", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  # 200 x 150 cells, 4 or 5 observed per genotype in a band: 50 draws of
  # every cell of a chain take 12 MB, of the observed cells a fortieth of
  # that; no single vector may come near the former
  I <- 200
  J <- 150
  band <- expand.grid(i = seq_len(I), step = 0:4)
  band$j <- floor((band$i - 1) * (J - 5) / (I - 1)) + band$step + 1
  band <- band[!(band$step == 4 & band$i %% 2 == 0), ]
  d <- data.frame(gen = sprintf("g%03d", band$i),
                  env = sprintf("e%03d", band$j),
                  y = withr::with_seed(3, rnorm(nrow(band), 10 + band$j / 50)))
  fit <- suppressWarnings(quick_fit(K = 2, data = d, iter = 100, warmup = 50,
                                    diagnostics = FALSE))
  one_chain_table <- 50 * I * J * 8
  log <- withr::local_tempfile()
  utils::Rprofmem(log, threshold = one_chain_table / 4)
  fit$diagnostics <- quenvale:::diagnose_fit(fit)
  quenvale:::screen_fit(fit, list(variables = fit$diagnostics$variable,
                                  scores = TRUE, groups = NULL))
  utils::capture.output(print(fit), print(summary(fit)))
  utils::Rprofmem(NULL)
  sizes <- suppressWarnings(as.numeric(sub(" *:.*", "", readLines(log))))
  expect_identical(sum(!is.na(sizes)), 0L)
  expect_identical(sum(fit$diagnostics$group == "interaction"), nrow(d))
})

test_that("predict() of an empty cell gives that cell's R-hat and ESS", {
  nd <- data.frame(gen = c("g08", "g08", "g01"), env = c("e05", "e01", "e03"))
  pr <- suppressWarnings(predict(sparse_fit, nd, level = 0.9))
  expect_identical(names(pr)[ncol(pr) - 2:0], c("rhat", "ess_bulk", "ess_tail"))
  expect_equal(pr$n, c(0, 1, 0))
  for (r in seq_len(nrow(nd))) {
    x <- hand_cell(sparse_fit, nd$gen[r], nd$env[r], mean = TRUE)
    expect_equal(unlist(pr[r, c("rhat", "ess_bulk", "ess_tail")]),
                 hand_diagnostics(x), ignore_attr = TRUE, info = r)
    expect_equal(pr$mean[r], mean(x))
  }
  # every cell, in blocks of a few cells: the same numbers
  all_cells <- suppressWarnings(predict(sparse_fit))
  withr::with_options(list(quenvale.block_size = 300), {
    blocked <- suppressWarnings(predict(sparse_fit))
  })
  expect_equal(blocked, all_cells)
  at <- all_cells$gen == "g08" & all_cells$env == "e05"
  expect_equal(unlist(all_cells[at, c("rhat", "ess_bulk", "ess_tail")]),
               unlist(pr[1, c("rhat", "ess_bulk", "ess_tail")]))
})

test_that("genotypes and environments seen in fewer than K + 2 cells are barely reached", {
  full <- simulate_trial(I = 6, J = 3, r = 1, seed = 72)
  drop <- function(d, gen, env) d[!(d$gen %in% gen & d$env %in% env), ]
  wide <- simulate_trial(I = 6, J = 5, r = 1, seed = 73)
  cases <- list(
    # a complete table is reached everywhere, even with J = K + 1
    list(data = full, K = 2, genotypes = character(),
         environments = character()),
    list(data = full, K = 0, genotypes = character(),
         environments = character()),
    list(data = drop(wide, "g01", c("e02", "e03", "e04")), K = 1,
         genotypes = "g01", environments = character()),
    # with K = 2 a genotype needs 4 environments and an environment 4
    # genotypes: g01 and g02 have three, e04 and e05 four
    list(data = drop(wide, c("g01", "g02"), c("e04", "e05")), K = 2,
         genotypes = c("g01", "g02"), environments = character()),
    list(data = drop(wide, c("g01", "g02", "g03", "g04"), "e05"), K = 1,
         genotypes = character(), environments = "e05"),
    list(data = drop(wide, c("g01", "g02", "g03", "g04"), "e05"), K = 0,
         genotypes = character(), environments = character())
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    tr <- quenvale:::prepare_trial(cs$data, "y", "gen", "env")
    got <- quenvale:::barely_reached(tr, cs$K)
    expect_identical(got$genotypes, cs$genotypes, info = i)
    expect_identical(got$environments, cs$environments, info = i)
  }
})

test_that("the verdict leaves out the scores of the barely reached, not their cells or effects", {
  expect_identical(quenvale:::barely_reached(sparse_fit1$trial, 1L)$genotypes,
                   "g08")
  d <- sparse_fit1$diagnostics
  expect_true("genotype_score[g08,1]" %in% d$variable)
  judged <- quenvale:::fit_verdict(sparse_fit1)$diagnostics
  expect_false("genotype_score[g08,1]" %in% judged$variable)
  expect_true(all(c("genotype_score[g07,1]", "tau[g08]", "interaction[g08,e01]",
                    "environment_score[e01,1]") %in% judged$variable))
  # every quantity passes but the one named: only those the verdict judges
  # make it fall short
  passing <- d
  passing[c("rhat", "ess_bulk", "ess_tail")] <- list(1.001, 1000, 1000)
  cases <- data.frame(
    variable = c("genotype_score[g08,1]", "interaction[g08,e01]", "tau[g08]",
                 "genotype_score[g07,1]"),
    ok = c(TRUE, FALSE, FALSE, FALSE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    fit <- sparse_fit1
    fit$diagnostics <- passing
    fit$diagnostics$rhat[fit$diagnostics$variable == cases$variable[i]] <- 1.3
    v <- quenvale:::fit_verdict(fit)
    expect_identical(v$ok, cases$ok[i], info = cases$variable[i])
    expect_identical(v$n, nrow(passing) - 1L, info = cases$variable[i])
    text <- paste(quenvale:::verdict_text(fit, v), collapse = " ")
    if (cases$ok[i]) {
      expect_match(text, "^Converged on what the data identify: all")
    } else {
      expect_identical(v$worst$variable, cases$variable[i])
    }
  }
  # the screens of a run until converged judge the same
  watch <- list(variables = character(), scores = TRUE, groups = NULL)
  screened <- quenvale:::screen_fit(sparse_fit1, watch)
  expect_false("genotype_score[g08,1]" %in% screened$diagnostics$variable)
  expect_true("genotype_score[g07,1]" %in% screened$diagnostics$variable)
})

test_that("print() and summary() name the barely reached and mark their scores", {
  out <- paste(capture.output(print(sparse_fit1)), collapse = " ")
  expect_match(gsub("\\s+", " ", out), paste(
    "Barely reached by the data (scores not judged): 1 genotype observed in",
    "fewer than 3 environments (\"g08\")."), fixed = TRUE)
  s <- summary(sparse_fit1, pars = c("lambda", "scores"))
  expect_identical(s$variable[!s$judged], "genotype_score[g08,1]")
  expect_true(all(s$judged[s$variable != "genotype_score[g08,1]"]))
  printed <- capture.output(print(s))
  expect_true(any(grepl("^genotype_score\\[g08,1\\] +no$", printed)))
  # without scores shown, or on a complete table, there is nothing to mark
  expect_false("judged" %in% names(summary(sparse_fit1)))
  complete <- quick_fit(K = 1, data = simulate_trial(I = 5, J = 3, seed = 74))
  expect_false("judged" %in% names(summary(complete, pars = "scores")))
  expect_no_match(capture.output(print(complete)), "Barely reached")
  # many names are cut to a few and a count
  many <- sparse_fit1
  many$trial$cell_n[, 2:6] <- 0
  many$trial$cell_n[1, ] <- 1
  line <- quenvale:::reach_line(many)
  expect_match(line, paste("7 genotypes observed in fewer than 3 environments",
                           "(\"g02\", \"g03\", \"g04\", \"g05\", and 3 more)",
                           "and 5 environments with fewer than 3 genotypes"),
               fixed = TRUE)
})

test_that("a design that falls into groups sharing no cell is refused, naming them", {
  base <- simulate_trial(I = 6, J = 5, r = 1, seed = 75)
  keep <- function(pairs) {
    key <- paste(base$gen, base$env)
    base[key %in% pairs, ]
  }
  cells <- function(gen, env) as.vector(outer(gen, env, paste))
  g <- sprintf("g%02d", 1:6)
  e <- sprintf("e%02d", 1:5)
  cases <- list(
    connected = list(keep(c(cells(g[1:3], e[1:3]), cells(g[3:6], e[3:5]))),
                     NULL),
    two_groups = list(keep(c(cells(g[1:4], e[1:3]), cells(g[5:6], e[4:5]))),
                      paste("fall into 2 groups that share no cell, .*",
                            "Genotypes \"g05\", \"g06\" and environments",
                            "\"e04\", \"e05\" form a group that shares no",
                            "cell with the rest. The largest group has 4",
                            "genotypes and 3 environments")),
    one_and_one = list(keep(c(cells(g[1:5], e[1:4]), cells(g[6], e[5]))),
                       paste("Genotype \"g06\" and environment \"e05\" form a",
                             "group that shares no cell with the rest")),
    three_groups = list(keep(c(cells(g[1:2], e[1:2]), cells(g[3:4], e[3:4]),
                               cells(g[5:6], e[5]))),
                        paste("fall into 3 groups .* Genotypes \"g03\",",
                              "\"g04\" and environments \"e03\", \"e04\" form",
                              "a group that shares no cell with the rest;",
                              "genotypes",
                              "\"g05\", \"g06\" and environment \"e05\" form",
                              "another. The largest group has 2 genotypes",
                              "and 2 environments"))
  )
  for (nm in names(cases)) {
    d <- cases[[nm]][[1]]
    run <- function() {
      suppressWarnings(suppressMessages(
        qnv_fit(d, "y", "gen", "env", K = 1, chains = 1, iter = 20, seed = 1,
                until_converged = FALSE, variance = "common")))
    }
    if (is.null(cases[[nm]][[2]])) {
      expect_s3_class(run(), "qnv_fit")
    } else {
      expect_error(run(), cases[[nm]][[2]], info = nm)
    }
  }
})

test_that("the groups of a design are the connected parts of its cells", {
  # a breadth-first search of the genotypes and environments, one at a time
  search_groups <- function(observed) {
    I <- nrow(observed)
    J <- ncol(observed)
    group <- rep(NA_integer_, I + J)
    next_group <- 0L
    for (start in seq_len(I + J)) {
      if (!is.na(group[start])) next
      next_group <- next_group + 1L
      queue <- start
      group[start] <- next_group
      while (length(queue)) {
        v <- queue[1]
        queue <- queue[-1]
        links <- if (v <= I) I + which(observed[v, ])
                 else which(observed[, v - I])
        new <- links[is.na(group[links])]
        group[new] <- next_group
        queue <- c(queue, new)
      }
    }
    group
  }
  as_partition <- function(groups, n) {
    out <- integer(n)
    for (k in seq_along(groups)) out[groups[[k]]] <- k
    out
  }
  withr::local_seed(76)
  for (case in 1:30) {
    I <- sample(2:25, 1)
    J <- sample(2:20, 1)
    observed <- matrix(runif(I * J) < sample(c(0.03, 0.08, 0.2), 1), I, J)
    # a long chain of cells now and then: many passes of the labels
    if (case %% 5 == 0) {
      n <- min(I, J)
      observed[] <- FALSE
      observed[cbind(seq_len(n), seq_len(n))] <- TRUE
      observed[cbind(seq_len(n - 1) + 1, seq_len(n - 1))] <- TRUE
    }
    groups <- quenvale:::design_groups(observed)
    got <- as_partition(groups, I + J)
    expected <- search_groups(observed)
    # the same partition, whatever the numbering: as many groups, and each
    # group of one matched by exactly one of the other
    expect_identical(length(unique(got)), length(unique(expected)), info = case)
    expect_identical(nrow(unique(cbind(got, expected))),
                     length(unique(expected)), info = case)
    expect_identical(sort(unlist(groups)), seq_len(I + J), info = case)
    expect_false(is.unsorted(-lengths(groups)), info = case)
  }
})
