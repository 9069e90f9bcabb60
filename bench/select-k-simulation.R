# How often each rule for choosing the number of AMMI terms picks the true
# one, on simulated trials with known terms.
#
# Run from the repository root, after installing the package:
#   Rscript bench/select-k-simulation.R check [iter]        R-hat of a few fits
#   Rscript bench/select-k-simulation.R run [blocks] [iter]  fit the trials
#   Rscript bench/select-k-simulation.R evaluate [blocks]    compare the rules
# The package is loaded from the private library named by QUENVALE_LIB when
# it is set. Everything runs sequentially, on one core.
#
# `run` calls qnv_select_k() once per trial (AMMI K = 0 ... 4, 5 folds,
# 2 chains of `iter` iterations, 600 by default, half of them warm-up, run
# for exactly that long) and saves the whole comparison to
# bench/output/select-k/trial-NNN.rds: the table (elpd of WAIC, LOO and the
# cross-validation, the paired differences from the best and their standard
# errors, the fits' verdicts) and the pointwise cross-validated elpd of every
# K, so that any rule can be evaluated afterwards without refitting. Trials
# already saved are skipped, so a run can be stopped and resumed. `blocks`
# is "1", "2" or "1,2" (default "1"): each block is a balanced half of the
# design below.
#
# `evaluate` applies every rule to the saved tables (of the given blocks,
# all by default), writes one row per trial to bench/select-k-simulation.csv
# and prints, as markdown, the share of trials where each rule picks the
# true K, too many and too few terms, overall, by true K, by replicates and
# by the strength of the weakest term, and how often the package's own pick
# at the time of the run agrees with the one-SE and two-SE rules here.
#
# The design. The largest singular value of the noise in the I x J table of
# cell means, with residual sd sigma and r replicates, is about
# sqrt(sigma^2 / r) (sqrt(I) + sqrt(J)); the true singular values are set
# relative to it:
#   true K in 0, 1, 2, 3;  r in 1, 2;  sigma = 1;
#   strong: all terms 2 to 3 times the noise (2.5; 3, 2; 3, 2.5, 2);
#   weak:   the same, but the last term only 1 to 1.5 times the noise
#           (uniform in that range, drawn per trial);
#   for K = 0 the two strengths are two replicates of the same design;
#   I in 10, 20, 40, 60 and J in 5, 10, 20, 30: the 16 pairs are four
#   Latin-square shifts (each shift pairs every I with one J); block 1 takes
#   two shifts per design cell and block 2 the other two, arranged so that
#   within each block and true K every (I, J) pair occurs twice.
# Each block has 4 x 2 x 2 x 8 = 128 trials. With J = 5, K = 4 = J - 1
# reproduces the table of cell means; with one replicate its residual
# variance rests on the prior (qnv_fit() warns), and it stays a candidate,
# as it is for a user.
#
# Both blocks at 600 iterations took 57 minutes on one core. The one-SE rule
# picked the true K in 81% of the 256 trials, two standard errors in 89%
# (right where one SE was wrong in 26 trials, wrong where it was right in
# 6); qnv_select_k() recommends by two standard errors.

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1L) args[1L] else "evaluate"

lib <- Sys.getenv("QUENVALE_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))

out_dir <- file.path("bench", "output", "select-k")
csv_file <- file.path("bench", "select-k-simulation.csv")
candidate_K <- 0:4
n_folds <- 5L

# ---------------------------------------------------------------------------
# The design and the simulated trials

study_design <- function() {
  Is <- c(10L, 20L, 40L, 60L)
  Js <- c(5L, 10L, 20L, 30L)
  cells <- expand.grid(level = 1:2, r = 1:2, true_K = 0:3)
  rows <- list()
  for (c in seq_len(nrow(cells))) {
    first <- (cells$level[c] - 1L + cells$r[c] - 1L) %% 2L
    for (block in 1:2) {
      shifts <- (first + (block - 1L) + c(0L, 2L)) %% 4L
      for (s in shifts) {
        for (i in 1:4) {
          rows[[length(rows) + 1L]] <- data.frame(
            block = block, true_K = cells$true_K[c], r = cells$r[c],
            strength = if (cells$true_K[c] == 0L) "none"
                       else c("strong", "weak")[cells$level[c]],
            I = Is[i], J = Js[(i - 1L + s) %% 4L + 1L],
            stringsAsFactors = FALSE)
        }
      }
    }
  }
  d <- do.call(rbind, rows)
  d$trial <- seq_len(nrow(d))
  # the order in which trials are run: random within a block, so that a run
  # stopped early still covers the design evenly
  set.seed(20261214)
  d$run_order <- stats::ave(d$trial, d$block, FUN = function(x) sample(length(x)))
  d[c("trial", "block", "true_K", "r", "strength", "I", "J", "run_order")]
}

# Singular values of the trial's terms as multiples of the noise level.
relative_lambda <- function(true_K, strength, seed) {
  if (true_K == 0L) return(numeric())
  strong <- if (true_K == 1L) 2.5 else seq(3, 2, length.out = true_K)
  if (strength == "weak") {
    set.seed(seed)
    strong[true_K] <- stats::runif(1L, 1, 1.5)
  }
  strong
}

simulate_ammi <- function(I, J, r, lambda, sd, seed) {
  set.seed(seed)
  K <- length(lambda)
  centred <- function(n) {
    qr.Q(qr(cbind(1, matrix(stats::rnorm(n * K), n, K))))[, 1 + seq_len(K),
                                                          drop = FALSE]
  }
  means <- 10 + outer(stats::rnorm(I), 2 * stats::rnorm(J), "+")
  if (K > 0L) means <- means + centred(I) %*% (lambda * t(centred(J)))
  d <- expand.grid(rep = seq_len(r), gen = sprintf("g%02d", seq_len(I)),
                   env = sprintf("e%02d", seq_len(J)),
                   stringsAsFactors = FALSE)
  d$y <- means[cbind(match(d$gen, sprintf("g%02d", seq_len(I))),
                     match(d$env, sprintf("e%02d", seq_len(J))))] +
    stats::rnorm(nrow(d), 0, sd)
  d
}

noise_level <- function(I, J, r, sd = 1) sqrt(sd^2 / r) * (sqrt(I) + sqrt(J))

trial_data <- function(row) {
  rel <- relative_lambda(row$true_K, row$strength, seed = 30000L + row$trial)
  noise <- noise_level(row$I, row$J, row$r)
  list(data = simulate_ammi(row$I, row$J, row$r, lambda = rel * noise,
                            sd = 1, seed = 20000L + row$trial),
       relative = rel)
}

trial_file <- function(trial) file.path(out_dir, sprintf("trial-%03d.rds", trial))

# ---------------------------------------------------------------------------
# check: R-hat and ESS of single fits at the study's run length

check_fits <- function(iter) {
  suppressPackageStartupMessages(library(quenvale))
  future::plan("sequential")
  design <- study_design()
  picks <- design[design$block == 1L & design$true_K %in% 1:3 &
                    design$strength == "weak", ]
  picks <- picks[order(picks$I * picks$J * picks$r), ][c(1, 8, 16, 24), ]
  for (p in seq_len(nrow(picks))) {
    row <- picks[p, ]
    sim <- trial_data(row)
    for (K in row$true_K + 0:1) {
      fit <- suppressMessages(qnv_fit(
        sim$data, "y", "gen", "env", K = K, chains = 2, iter = iter,
        warmup = iter %/% 2, seed = row$trial, until_converged = FALSE,
        progress = FALSE))
      v <- quenvale:::fit_verdict(fit)
      diag <- v$diagnostics
      by_group <- vapply(split(diag$rhat, diag$group), function(x) {
        max(x, na.rm = TRUE)
      }, 0)
      cat(sprintf(
        "trial %3d I=%2d J=%2d r=%d true K=%d, fit K=%d: converged %s; max R-hat %s; share R-hat >= 1.05: %.3f; min bulk ESS %.0f\n",
        row$trial, row$I, row$J, row$r, row$true_K, K, v$ok,
        paste(sprintf("%s %.3f", names(by_group), by_group), collapse = ", "),
        mean(diag$rhat >= 1.05, na.rm = TRUE),
        min(diag$ess_bulk, na.rm = TRUE)))
    }
  }
}

# ---------------------------------------------------------------------------
# run: one qnv_select_k() per trial, saved whole

run_trials <- function(blocks, iter) {
  suppressPackageStartupMessages(library(quenvale))
  future::plan("sequential")
  dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
  design <- study_design()
  todo <- design[design$block %in% blocks, ]
  todo <- todo[order(todo$block, todo$run_order), ]
  started <- Sys.time()
  for (p in seq_len(nrow(todo))) {
    row <- todo[p, ]
    file <- trial_file(row$trial)
    if (file.exists(file)) next
    sim <- trial_data(row)
    time <- system.time(sel <- withCallingHandlers(
      qnv_select_k(sim$data, "y", "gen", "env", K = candidate_K,
                   chains = 2, iter = iter, warmup = iter %/% 2,
                   folds = n_folds, seed = row$trial,
                   until_converged = FALSE, progress = FALSE),
      qnv_unconverged = function(w) invokeRestart("muffleWarning")
    ))[["elapsed"]]
    pointwise <- vapply(sel$kfold, function(x) x$pointwise[, "elpd_kfold"],
                        numeric(nrow(sim$data)))
    saveRDS(list(design = row, relative_lambda = sim$relative, iter = iter,
                 folds = n_folds, table = sel$table, pointwise = pointwise,
                 recommended = sel$recommended$K, reason = sel$reason,
                 seconds = time),
            file)
    cat(sprintf("%s trial %3d (%d of %d) true K=%d %-6s I=%2d J=%2d r=%d: K %d, %.1f s, %.1f min so far\n",
                format(Sys.time(), "%H:%M:%S"), row$trial, p, nrow(todo),
                row$true_K, row$strength, row$I, row$J, row$r,
                sel$recommended$K, time,
                as.numeric(difftime(Sys.time(), started, units = "mins"))))
  }
}

# ---------------------------------------------------------------------------
# The rules, each a function of a saved trial's table (rows in order of K)
# and its pointwise cross-validated elpd (one column per row of the table).

# The sum of the paired pointwise difference b - a, and its standard error.
paired <- function(pw, a, b) {
  d <- pw[, b] - pw[, a]
  c(diff = sum(d), se = sqrt(length(d)) * stats::sd(d))
}

# Smallest K whose shortfall from the best cross-validated elpd is within
# `tolerance(se)` of the paired standard error.
within_best <- function(tolerance) {
  function(tab, pw) {
    best <- which.max(tab$elpd_cv)
    short <- vapply(seq_len(nrow(tab)), function(k) {
      -paired(pw, best, k)[["diff"]] - tolerance(paired(pw, best, k)[["se"]])
    }, 0)
    tab$K[which(short <= 0)[1L]]
  }
}

# Forward from the fewest terms: take K + 1 only while it beats the current
# K by more than `needed(se)` of their paired difference.
forward <- function(needed) {
  function(tab, pw) {
    k <- 1L
    while (k < nrow(tab)) {
      step <- paired(pw, k, k + 1L)
      if (step[["diff"]] <= needed(step[["se"]])) break
      k <- k + 1L
    }
    tab$K[k]
  }
}

# The smallest K that no larger K beats by more than `needed(se)` of their
# paired difference: a forward rule that looks past a K + 1 that does not
# help (with several terms of similar size, one term alone can predict worse
# than none, while two or three predict much better).
no_larger_gain <- function(needed) {
  function(tab, pw) {
    for (k in seq_len(nrow(tab))) {
      larger <- seq_len(nrow(tab))[-seq_len(k)]
      gains <- vapply(larger, function(l) {
        step <- paired(pw, k, l)
        step[["diff"]] - needed(step[["se"]])
      }, 0)
      if (all(gains <= 0)) return(tab$K[k])
    }
  }
}

rules <- list(
  best_cv = function(tab, pw) tab$K[which.max(tab$elpd_cv)],
  one_se = within_best(function(se) se),
  two_se = within_best(function(se) 2 * se),
  within_4_or_2se = within_best(function(se) pmax(4, 2 * se)),
  forward_2se = forward(function(se) 2 * se),
  forward_4_or_2se = forward(function(se) pmax(4, 2 * se)),
  no_larger_2se = no_larger_gain(function(se) 2 * se),
  no_larger_4_or_2se = no_larger_gain(function(se) pmax(4, 2 * se)),
  waic = function(tab, pw) tab$K[which.max(tab$elpd_waic)],
  loo = function(tab, pw) tab$K[which.max(tab$elpd_loo)]
)

rule_labels <- c(
  best_cv = "best CV elpd",
  one_se = "one SE of the best",
  two_se = "two SEs of the best",
  within_4_or_2se = "within max(4, 2 SE) of the best",
  forward_2se = "forward: add a term if it gains > 2 SE",
  forward_4_or_2se = "forward: add a term if it gains > max(4, 2 SE)",
  no_larger_2se = "no larger K gains > 2 SE",
  no_larger_4_or_2se = "no larger K gains > max(4, 2 SE)",
  waic = "best WAIC",
  loo = "best LOO"
)

evaluate_trials <- function(blocks = 1:2) {
  design <- study_design()
  files <- trial_file(design$trial[design$block %in% blocks])
  files <- files[file.exists(files)]
  if (!length(files)) stop("No saved trials in ", out_dir, ": run first.")
  rows <- lapply(files, function(f) {
    s <- readRDS(f)
    tab <- s$table[order(s$table$K), ]
    pw <- s$pointwise[, order(s$table$K), drop = FALSE]
    picks <- vapply(rules, function(rule) as.integer(rule(tab, pw)), 0L)
    true_row <- match(s$design$true_K, tab$K)
    over <- paired(pw, true_row, true_row + 1L)
    data.frame(
      s$design[c("trial", "block", "true_K", "r", "strength", "I", "J")],
      weakest = if (length(s$relative_lambda)) round(min(s$relative_lambda), 3)
                else NA_real_,
      n_obs = nrow(pw), iter = s$iter, seconds = round(s$seconds, 1),
      unconverged_fits = sum(!tab$converged),
      # the one extra term beyond the truth: its cross-validated gain
      gain_next = round(over[["diff"]], 2), se_next = round(over[["se"]], 2),
      package_pick = as.integer(s$recommended),
      t(picks), check.names = FALSE)
  })
  res <- do.call(rbind, rows)
  res <- res[order(res$trial), ]
  utils::write.csv(res, csv_file, row.names = FALSE)

  # the rules here are written apart from the package's; the pick the
  # package made when the trial was run must agree with the rule it used
  cat(sprintf("The package's pick when the trials were run agrees with the one-SE rule here in %d of %d trials, with two SEs in %d\n",
              sum(res$package_pick == res$one_se), nrow(res),
              sum(res$package_pick == res$two_se)))
  cat(sprintf("%d trials (blocks %s), %d fits each (1 + %d folds for each of K = %s), %d iterations, %.0f min in all\n",
              nrow(res), paste(sort(unique(res$block)), collapse = ", "),
              length(candidate_K) * (1L + n_folds), n_folds,
              paste(range(candidate_K), collapse = "..."),
              res$iter[1L], sum(res$seconds) / 60))
  cat(sprintf("Fits whose verdict is not converged: %d of %d (%.0f%%)\n\n",
              sum(res$unconverged_fits), nrow(res) * length(candidate_K),
              100 * sum(res$unconverged_fits) /
                (nrow(res) * length(candidate_K))))

  share <- function(sub) {
    vapply(names(rules), function(r) {
      d <- sub[[r]] - sub$true_K
      c(right = mean(d == 0), too_large = mean(d > 0), too_small = mean(d < 0))
    }, numeric(3))
  }
  pct <- function(x) sprintf("%.0f", 100 * x)
  md_table <- function(header, cols) {
    cat("| rule |", paste(header, collapse = " | "), "|\n")
    cat("|---|", paste(rep("---:", length(header)), collapse = "|"), "|\n")
    for (r in names(rules)) {
      cat("|", rule_labels[[r]], "|",
          paste(vapply(cols, function(x) x[[r]], ""), collapse = " | "), "|\n")
    }
    cat("\n")
  }

  all <- share(res)
  cat("Overall, % of", nrow(res), "trials\n\n")
  md_table(c("right", "too large", "too small"),
           list(pct(all["right", ]), pct(all["too_large", ]),
                pct(all["too_small", ])) |>
             lapply(stats::setNames, names(rules)))

  groups <- list(
    `true K` = paste0("K=", res$true_K),
    replicates = paste0("r=", res$r),
    `weakest term` = ifelse(res$strength == "none", "K=0", res$strength),
    `true K, weakest term` = ifelse(res$strength == "none", "K=0",
                                    paste0("K=", res$true_K, " ", res$strength)))
  for (g in names(groups)) {
    levels <- sort(unique(groups[[g]]))
    cat("% right (% too large / % too small) by ", g, "\n\n", sep = "")
    cols <- lapply(levels, function(l) {
      s <- share(res[groups[[g]] == l, , drop = FALSE])
      stats::setNames(sprintf("%s (%s/%s)", pct(s["right", ]),
                              pct(s["too_large", ]), pct(s["too_small", ])),
                      names(rules))
    })
    md_table(sprintf("%s (n=%d)", levels,
                     vapply(levels, function(l) sum(groups[[g]] == l), 0L)),
             cols)
  }

  # paired over the same trials: where a rule and the one-SE rule disagree,
  # which of them is right
  cat("Against the one-SE rule, on the same trials: trials where only this rule is right / only one SE is right\n\n")
  cols <- list(stats::setNames(vapply(names(rules), function(r) {
    a <- res[[r]] == res$true_K
    b <- res$one_se == res$true_K
    sprintf("%d / %d", sum(a & !b), sum(b & !a))
  }, ""), names(rules)))
  md_table("only this right / only one SE right", cols)
  invisible(res)
}

# ---------------------------------------------------------------------------

if (identical(mode, "check")) {
  check_fits(if (length(args) >= 2L) as.integer(args[2L]) else 600L)
} else if (identical(mode, "run")) {
  blocks <- if (length(args) >= 2L) {
    as.integer(strsplit(args[2L], ",")[[1L]])
  } else 1L
  run_trials(blocks, if (length(args) >= 3L) as.integer(args[3L]) else 600L)
} else if (identical(mode, "evaluate")) {
  evaluate_trials(if (length(args) >= 2L) {
    as.integer(strsplit(args[2L], ",")[[1L]])
  } else 1:2)
} else {
  stop("Unknown mode \"", mode, "\": use check, run or evaluate.")
}
