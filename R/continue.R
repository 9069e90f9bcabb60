# Continuing a fit: more iterations of the same chains, giving exactly the
# draws of one longer run; and running until every quantity has converged.

#' Continue the chains of a quenvale fit
#'
#' Runs every chain of `fit` for `iter` more iterations from where it
#' stopped: from its last state and the position its random stream had
#' reached. The draws are exactly those of one run of `fit$iter + iter`
#' iterations with the same seed, warm-up and thinning (the pointwise
#' log-likelihood summaries agree up to rounding). With a larger `warmup`
#' the result is the longer run with that warm-up: the draws before it are
#' dropped.
#'
#' Chains run in parallel under a parallel [future::plan()] like those of
#' [qnv_fit()], and an interrupt stops them in the same way. The convergence
#' diagnostics are recomputed when the fit had them.
#'
#' @param fit A `qnv_fit`.
#' @param iter Number of further iterations per chain.
#' @param warmup Warm-up of the longer run: at least `fit$warmup`, larger by
#'   a multiple of the thinning of the longer run, and smaller than the new
#'   number of iterations.
#' @param max_draws Most kept draws per chain of the longer run, `NULL` for
#'   the fit's own bound (see [qnv_fit()]). When the longer run would keep
#'   more, its thinning is doubled as often as needed: every second (fourth,
#'   ...) of the draws already stored is kept, the chains run on exactly as
#'   they would without the bound, and the pointwise log-likelihood
#'   summaries are recomputed from the draws that remain.
#' @return The longer `qnv_fit`.
#' @seealso [qnv_fit()] with `until_converged = TRUE`, which continues a fit
#'   until every quantity has converged.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' longer <- qnv_continue(fit, iter = 200)
#' longer$iter
#' @export
qnv_continue <- function(fit, iter, warmup = fit$warmup, max_draws = NULL) {
  check_fit(fit)
  if (is.null(fit$rng) || is.null(fit$last) || is.null(fit$sampler_prior)) {
    stop_arg("This fit does not record where its chains stopped; refit it ",
             "with this version of quenvale to continue it.")
  }
  check_continuable(fit)
  iter <- check_count(iter, "iter", 1)
  warmup <- check_count(warmup, "warmup", 0)
  max_draws <- if (is.null(max_draws)) fit_max_draws(fit)
               else check_count(max_draws, "max_draws", 1)
  total <- fit$iter + iter
  if (warmup >= total) {
    stop_arg("`warmup` (", warmup, ") must be smaller than the ", total,
             " iterations of the longer run.")
  }
  thin <- bounded_thin(total, warmup, fit$thin, max_draws)
  if (warmup < fit$warmup || (warmup - fit$warmup) %% thin != 0L) {
    stop_arg("`warmup` (", warmup, ") must be at least the fit's warm-up (",
             fit$warmup, ") and larger by a multiple of its thinning (",
             thin, ").")
  }
  out <- extend_fit(fit, total, warmup, max_draws)
  if (out$thin > fit$thin) {
    message(sprintf(paste(
      "The longer run would keep more than max_draws = %d draws per chain,",
      "so it keeps one iteration in %d (thin %d, was %d): %d kept draws",
      "per chain, %d in all. Give a larger `max_draws` to keep more."),
      as.integer(max_draws), out$thin, out$thin, fit$thin,
      kept_per_chain(out), sum(vapply(out$draws, function(d) nrow(d$scalar),
                                       0L))))
  }
  out
}

# The bound on kept draws per chain of a fit (none for a fit made before
# there was one).
fit_max_draws <- function(fit) {
  fit$max_draws %||% .Machine$integer.max
}

# The parts of a fit that its continuation reads must agree with one
# another: a fit changed by hand (another K, a chain state cut short) is
# refused here, naming what does not match, before any chain runs.
check_continuable <- function(fit) {
  K <- fit$K
  if (!is_count(K)) {
    stop_arg("This fit's `K` must be one whole number of at least 0, not ",
             if ((is.numeric(K) || is.logical(K)) && length(K) == 1L) format(K)
             else describe_object(K), ".")
  }
  if (!(identical(fit$model, "ammi") || identical(fit$model, "gge")) ||
      !(identical(fit$variance, "common") || identical(fit$variance, "environment"))) {
    stop_arg("This fit's `model` and `variance` must be one of \"ammi\" or \"gge\" ",
             "and one of \"common\" or \"environment\".")
  }
  I <- fit$trial$I
  J <- fit$trial$J
  n_var <- if (fit$variance == "environment") J else 1L
  if (!is.list(fit$last) || !is.list(fit$rng) || length(fit$rng) != length(fit$last)) {
    stop_arg("This fit records ", length(fit$last), " chain state", plural(length(fit$last)),
             " and ", length(fit$rng), " random stream", plural(length(fit$rng)),
             "; they must come in pairs.")
  }
  shape_of <- function(x) {
    if (is.matrix(x)) paste(dim(x), collapse = " x ") else paste("length", length(x))
  }
  check_shape <- function(x, rows, what) {
    if (!is.matrix(x) || !is.numeric(x) || nrow(x) != rows || ncol(x) != K) {
      stop_arg(what, " must be a ", rows, " x ", K, " matrix for the fit's K = ", K,
               ", not ", shape_of(x), ".")
    }
  }
  check_length <- function(x, n, what) {
    if (!is.numeric(x) || length(x) != n) {
      stop_arg(what, " must have ", n, " entr", if (n == 1) "y" else "ies",
               " for the fit's K = ", K, ", not ", length(x), ".")
    }
  }
  for (c in seq_along(fit$last)) {
    state <- fit$last[[c]]
    where <- paste0("The last state of chain ", c, ": ")
    check_shape(state$alpha, I, paste0(where, "`alpha`"))
    check_shape(state$gamma, J, paste0(where, "`gamma`"))
    check_length(state$lambda, K, paste0(where, "`lambda`"))
    if (!is.numeric(state$sigma2) || length(state$sigma2) != n_var) {
      stop_arg(where, "`sigma2` must have ", n_var, " entr", if (n_var == 1) "y" else "ies",
               ", not ", length(state$sigma2), ".")
    }
  }
  prior <- fit$sampler_prior
  if (!is.numeric(prior$lambda_mean) || length(prior$lambda_mean) < K) {
    stop_arg("The fit's prior `lambda_mean` must have at least ", K,
             " entries for the fit's K = ", K, ", not ", length(prior$lambda_mean), ".")
  }
  check_shape(prior$P0, I, "The fit's prior `P0`")
  check_shape(prior$Q0, J, "The fit's prior `Q0`")
  invisible(fit)
}

# Iteration (0-based) of the last kept draw of a run.
last_kept_iteration <- function(iter, warmup, thin) {
  warmup + thin * ((iter - 1L - warmup) %/% thin)
}

# Chunks of a continuation that runs the iterations after `t_last` up to
# `t_end` (0-based), keeping those that lie `warmup` plus a multiple of
# `thin`, each chunk ending on a kept iteration. `t_last` need not be a kept
# iteration of `thin`: after the thinning is doubled it may lie between two.
continuation_schedule <- function(t_last, t_end, warmup, thin, chunk_size) {
  first <- warmup + thin * ((t_last - warmup) %/% thin + 1L)
  if (first > t_end) return(list())
  kept <- seq(first, t_end, by = thin)
  draws_per_chunk <- max(1L, chunk_size %/% thin)
  ends <- kept[chunk_ends(length(kept), draws_per_chunk)]
  starts <- c(t_last + 1L, utils::head(ends, -1L) + 1L)
  lapply(seq_along(ends), function(c) {
    t <- seq(starts[c], ends[c])
    list(n_iter = length(t), keep = as.integer((t - warmup) %% thin == 0L),
         warmup = FALSE, start = starts[c])
  })
}

# Every `factor`-th stored draw of each chain, starting with the first: the
# draws of the same run thinned `factor` times more.
thin_stored_draws <- function(draws, factor) {
  if (factor == 1L) return(draws)
  lapply(draws, function(d) {
    keep <- seq(1L, nrow(d$scalar), by = factor)
    list(scalar = d$scalar[keep, , drop = FALSE],
         alpha = d$alpha[keep, , , drop = FALSE],
         gamma = d$gamma[keep, , , drop = FALSE],
         deviance = d$deviance[keep])
  })
}

# The fit of a run of `total` iterations with warm-up `warmup`, made from
# `fit` by running its chains on and dropping the draws before the new
# warm-up. With a `deadline`, a function of the new kept draws per chain
# giving a time on qnv_clock(), the chains run in rounds and stop, all at
# the same iteration, at the first round that ends after it: the result is
# then a shorter run.
extend_fit <- function(fit, total, warmup, max_draws = fit_max_draws(fit),
                       deadline = NULL) {
  t_last <- last_kept_iteration(fit$iter, fit$warmup, fit$thin)
  thin <- bounded_thin(total, warmup, fit$thin, max_draws)
  t_end <- last_kept_iteration(total, fit$warmup, thin)
  schedule <- continuation_schedule(t_last, t_end, fit$warmup, thin,
                                    fit$chunk_size)
  n_new <- sum(vapply(schedule, function(c) sum(c$keep), 0))
  tr <- fit$trial
  std <- fit$standardise
  # the sampler runs on the standardised response, as in qnv_fit()
  internal <- standardise_trial(tr, std)
  gge <- fit$model == "gge"
  env_var <- fit$variance == "environment"
  job <- list(
    trial = internal[c("cell_sum", "cell_sumsq", "cell_n", "r", "I", "J",
                       "y", "obs_cell")],
    K = fit$K, gge = gge, env_var = env_var,
    prior_list = fit$sampler_prior,
    alpha_ref = alpha_reference(fit$alpha_ref, fit$K),
    schedule = schedule,
    loglik = fit$loglik,
    moves = active_moves(fit$moves, fit$K, tr, env_var)
  )
  out <- fit
  thinned <- thin != fit$thin
  out$draws <- thin_stored_draws(fit$draws, thin %/% fit$thin)
  if (n_new > 0L) {
    runs <- if (!is.null(deadline)) {
      continue_in_rounds(job, fit$last, fit$rng, deadline)
    } else {
      continue_chains(job, fit$last, fit$rng)
    }
    # the 0-based iteration of the first new draw, for the messages
    first_new <- fit$warmup + thin * ((t_last - fit$warmup) %/% thin + 1L)
    # a deadline may stop the chains early, all at the same kept draw
    n_done <- nrow(runs[[1L]]$scalar)
    if (n_done < n_new) {
      n_new <- n_done
      total <- first_new + thin * (n_done - 1L) + 1L
    }
    settings <- list(warmup = first_new, thin = thin)
    labels <- scalar_names(tr, fit$K, gge, env_var)
    check_finite_draws(runs, labels, settings, "sampler")
    new_draws <- lapply(runs, function(x) {
      draws_to_user(x[c("scalar", "alpha", "gamma", "deviance")], std,
                    tr$I, tr$J, fit$K, gge, env_var, length(tr$y))
    })
    check_finite_draws(new_draws, labels, settings, "user")
    out$draws <- Map(function(old, new) {
      list(scalar = rbind(old$scalar, new$scalar),
           alpha = bind_draw_cubes(list(old$alpha, new$alpha)),
           gamma = bind_draw_cubes(list(old$gamma, new$gamma)),
           deviance = c(old$deviance, new$deviance))
    }, out$draws, new_draws)
    out$last <- lapply(runs, `[[`, "last")
    out$rng <- lapply(runs, `[[`, "rng")
    if (fit$loglik && !thinned) {
      new_pointwise <- Reduce(combine_pointwise, lapply(runs, `[[`,
                                                        "pointwise"))
      out$pointwise <- combine_pointwise(
        fit$pointwise, pointwise_to_user(new_pointwise, std))
    }
  }
  drop <- min((warmup - fit$warmup) %/% thin, nrow(out$draws[[1L]]$scalar))
  if (drop > 0L) {
    out$draws <- lapply(out$draws, function(d) {
      keep <- -seq_len(drop)
      list(scalar = d$scalar[keep, , drop = FALSE],
           alpha = d$alpha[keep, , , drop = FALSE],
           gamma = d$gamma[keep, , , drop = FALSE],
           deviance = d$deviance[keep])
    })
  }
  # draws left out of the stored ones, by a later warm-up or a larger
  # thinning, leave the pointwise summaries to be formed again
  if (fit$loglik && (drop > 0L || thinned)) {
    out$pointwise <- pointwise_from_draws(out)
  }
  out$iter <- as.integer(total)
  out$thin <- thin
  out$warmup <- as.integer(warmup)
  if (!is.null(fit$diagnostics)) out$diagnostics <- diagnose_fit(out)
  out
}

# Runs every chain on from its last state (on the sampler's scale) and the
# position of its random stream, in parallel like the first run (see
# run_in_workers()), reporting progress in iterations through progressr.
continue_chains <- function(job, last, rng) {
  total <- sum(vapply(job$schedule, `[[`, 0L, "n_iter"))
  progressor <- progressr::progressor(steps = length(last) * total)
  with_rng_state(
    run_in_workers(length(last), "continuation_worker",
                   list(job = job, last = last, rng = rng,
                        progressor = progressor),
                   seeds = rng)
  )
}

# One chain of a continuation, as run by a future.
continuation_worker <- function(chain, job, last, rng, progressor) {
  report <- function(n_iter, warmup) progressor(amount = n_iter)
  run_chain(job$trial, job$K, job$gge, job$env_var, job$prior_list,
            last[[chain]], job$alpha_ref, job$schedule, job$loglik,
            seed = rng[[chain]], progress = report,
            moves = job$moves %||% integer())
}

# Pointwise log-likelihood summaries recomputed from the stored draws, a
# block of observations at a time; each column's maximum and mean are
# taken off by recycling them down the columns, without transposing the
# draws x observations matrix.
pointwise_from_draws <- function(fit) {
  n <- length(fit$trial$y)
  S <- sum(vapply(fit$draws, function(d) as.double(nrow(d$scalar)), 0))
  out <- list(n = S, lse = numeric(n), lmean = numeric(n), lm2 = numeric(n))
  terms <- table_terms(fit)
  scales <- residual_scales(fit)
  for (obs in observation_blocks(n, S)) {
    ll <- loglik_block(fit, obs, terms, scales)
    rows <- nrow(ll)
    m <- matrixStats::colMaxs(ll)
    out$lse[obs] <- m + log(colSums(exp(ll - rep(m, each = rows))))
    out$lmean[obs] <- colMeans(ll)
    out$lm2[obs] <- colSums((ll - rep(out$lmean[obs], each = rows))^2)
  }
  out
}

# Continues `fit` until every quantity the data identify has converged
# (R-hat below rhat_limit, bulk and tail ESS at least ess_limit; see
# fit_verdict()), or until `max_iter` iterations per chain, or the opt-in
# time budget of `max_time` seconds since `started` (on qnv_clock()), stop
# it. Every decision of the loop comes from the draws alone, so that the
# same seed gives the same draws and verdict on any machine at any load;
# without a budget the clock is never read.
#
# The checks cost little. Each screens a few quantities on all the kept
# draws, with the thresholds of the verdict (screen_fit()): at first the
# scalars (main effects, variances, singular values), the biplot scores of
# separated terms and the invariants of overlapping terms, which are cheap
# beside the cells and most often mix worst; after a full diagnosis, the
# quantities it found short of the thresholds or near them; and at every
# check the cells whose plain split R-hat, which costs a few matrix
# products for the whole table, is near the limit (cells_near_limit()). A
# screen that finds a quantity short is reason enough to go on, for the
# full diagnosis would find it short too. Only when the screen passes is the whole fit
# diagnosed (taking the rows the screen computed on the same draws), and
# that full diagnosis of the final draws is the verdict the fit stores and
# prints; if it finds other quantities short, they are watched from then on.
#
# Each step asks for the kept draws that the worst quantity's ESS per draw
# says are missing, with some margin, and at least half again as many when
# R-hat is what falls short; it at most doubles the run. The warm-up stays
# as it was, so that no draw is thrown away; the bound on kept draws
# thins the stored draws as the run grows, which keeps every diagnosis of
# about the same cost. The checks, the verdict and what stopped the run are
# stored in fit$until_converged.
run_until_converged <- function(fit, max_iter, max_time, started) {
  steps <- list()
  timed <- is.finite(max_time)
  deadline <- started + max_time
  # seconds of diagnosing per kept draw of one chain, for the budget
  diag_pace <- 0
  stopped_by <- NA_character_
  # until a full diagnosis names the quantities to watch: the scalars, the
  # scores and the invariants of overlapping terms, which cost little beside
  # the cells and are most often the ones that mix worst
  first_watch <- list(variables = character(), scores = TRUE, groups = NULL)
  watch <- first_watch
  repeat {
    check <- screen_fit(fit, watch)
    # the rows the screen diagnosed, on the draws as they stand until the
    # next extension: the full diagnosis takes them rather than computing
    # them again
    screened <- check$screened
    steps[[length(steps) + 1L]] <- check_row(fit, check, "screen")
    if (check$ok || isTRUE(check$regrouped)) {
      t0 <- if (timed) qnv_clock()
      fit$diagnostics <- diagnose_fit(fit, known = screened)
      if (timed) diag_pace <- (qnv_clock() - t0) / kept_per_chain(fit)
      check <- fit_verdict(fit)
      steps[[length(steps) + 1L]] <- check_row(fit, check, "full")
      watch <- watched_variables(check) %||% first_watch
    }
    if (check$ok) break
    kept <- kept_per_chain(fit)
    wanted <- if (isTRUE(check$few)) 2 * kept
              else draws_needed(check$worst, kept)
    if (is.na(wanted)) wanted <- 2 * kept
    more <- ceiling((wanted - kept) * fit$thin)
    more <- min(max(more, fit$thin), fit$iter, max_iter - fit$iter)
    if (more < fit$thin) {
      stopped_by <- "iterations"
      break
    }
    # every round must leave time to diagnose the run as it then stands
    sampling_deadline <- NULL
    if (timed) {
      sampling_deadline <- function(done) deadline - diag_pace * (kept + done)
      if (qnv_clock() >= sampling_deadline(0)) {
        stopped_by <- "time"
        break
      }
    }
    target <- fit$iter + more
    fit$diagnostics <- NULL
    screened <- NULL
    fit <- extend_fit(fit, target, fit$warmup, deadline = sampling_deadline)
    if (fit$iter < target) stopped_by <- "time"
  }
  # the verdict is that of the full diagnosis of the final draws
  if (!identical(steps[[length(steps)]]$check, "full")) {
    fit$diagnostics <- diagnose_fit(fit, known = screened)
    check <- fit_verdict(fit)
    steps[[length(steps) + 1L]] <- check_row(fit, check, "full")
  }
  v <- check
  remaining <- NA_real_
  if (!v$ok && !isTRUE(v$few)) {
    need <- draws_needed(v$worst, kept_per_chain(fit))
    remaining <- max(0, (need - kept_per_chain(fit)) * fit$thin)
  }
  fit$until_converged <- list(
    converged = v$ok, steps = do.call(rbind, steps),
    max_iter = max_iter, max_time = max_time,
    stopped_by = if (v$ok) NA_character_ else stopped_by,
    remaining = remaining)
  if (!v$ok) {
    message("Stopped before convergence, at ", fit$iter, " iterations per ",
            "chain (cap: ", max_iter, " iterations",
            if (timed) paste0(", ", format(max_time), " seconds"), ").\n",
            paste(c(verdict_text(fit, v), budget_lines(fit)),
                  collapse = "\n"))
  }
  fit
}

# One row of the table of checks: the run's length and thinning, the kind
# of check, how many quantities it judged, and its worst quantity with the
# largest R-hat and smallest ESS among those judged, as print() gives them
# after a full check.
check_row <- function(fit, v, check) {
  d <- v$diagnostics
  data.frame(
    iter = fit$iter, thin = fit$thin, kept = kept_per_chain(fit),
    check = check, judged = nrow(d),
    worst = if (v$ok || isTRUE(v$few)) NA_character_ else v$worst$variable,
    max_rhat = suppressWarnings(max(d$rhat, na.rm = TRUE)),
    min_ess = suppressWarnings(min(c(d$ess_bulk, d$ess_tail), na.rm = TRUE)),
    stringsAsFactors = FALSE)
}

# The quantities a later check screens: those of the verdict `v` whose
# R-hat is at or above 1.005 or whose ESS is under twice the threshold, and
# every scalar (they cost nothing). The kept draws of the next run may be
# fewer, by the thinning, but not fewer than half: an ESS that was twice the
# threshold stays above it.
watched_variables <- function(v) {
  d <- v$diagnostics
  if (isTRUE(v$few) || is.null(d)) return(NULL)
  ess <- pmin(d$ess_bulk, d$ess_tail)
  near <- (!is.na(d$rhat) & d$rhat >= 1 + (rhat_limit - 1) / 2) |
    (!is.na(ess) & ess < 2 * ess_limit)
  list(variables = d$variable[near], groups = v$groups)
}

# The verdict of a check of the watched quantities alone, on the fit's
# draws as they now stand: the scalars, the watched interaction cells and
# those near the limit, the watched scores, and the invariants of
# overlapping terms. The scores of terms that
# are not separated are not judged (see identified_diagnostics()), so they
# are not screened: when every watched score is of such terms, the draws are
# not aligned at all. When the terms group otherwise than at the full check,
# the screen says so (`regrouped`), and the whole fit is diagnosed again.
# Every row the screen computed is in `screened`, for the full diagnosis of
# the same draws.
screen_fit <- function(fit, watch) {
  groups <- if (fit$K > 0L) term_groups(fit) else list()
  n <- nrow(fit$draws[[1L]]$scalar)
  rows <- list()
  x <- group_draws(fit, c("main", "variance", "lambda"))
  rows[[1L]] <- data.frame(group = "scalar", variable = dimnames(x)[[3L]],
                           diagnose_array(x), stringsAsFactors = FALSE,
                           row.names = NULL)
  # the variables idx of interaction or score blocks, diagnosed a block at
  # a time
  block_rows <- function(group, built, idx) {
    if (!length(idx)) return(NULL)
    d <- diagnose_blocks(built$variables[idx],
                         function(j) built$block_of(idx[j]), n, fit$chains)
    data.frame(group = group, variable = built$variables[idx], d,
               stringsAsFactors = FALSE, row.names = NULL)
  }
  if (fit$K > 0L) {
    cell_vars <- union(grep("^interaction\\[", watch$variables, value = TRUE),
                       cells_near_limit(fit))
    if (length(cell_vars)) {
      cells <- interaction_blocks(fit)
      rows[[2L]] <- block_rows("interaction", cells,
                               which(cells$variables %in% cell_vars))
    }
    score_vars <- grep("_score\\[", watch$variables, value = TRUE)
    scores <- score_blocks(fit)
    judged <- !variable_term(scores$variables) %in%
      unlist(unseparated_groups(groups))
    rows[[3L]] <- block_rows("scores", scores,
                             which(judged & (scores$variables %in% score_vars |
                                               isTRUE(watch$scores))))
    rows[[4L]] <- diagnose_identified(fit, groups)
  }
  diag <- do.call(rbind, rows)
  judged <- reached_diagnostics(identified_diagnostics(diag, groups), fit,
                                groups)
  v <- convergence_verdict(judged, groups)
  v$regrouped <- !is.null(watch$groups) && !identical(groups, watch$groups)
  v$groups <- groups
  v$diagnostics <- judged
  v$screened <- diag
  v
}

# Seconds on the clock that the time budget of a fit is kept by: the
# elapsed time of the R session, or the function set as the option
# `quenvale.clock` (a way to simulate a slower or faster machine).
qnv_clock <- function() {
  clock <- getOption("quenvale.clock")
  if (is.function(clock)) return(as.numeric(clock()))
  proc.time()[["elapsed"]]
}

# Runs the chunks of `job$schedule` on every chain in rounds (all chains
# advancing through the same iterations in a round), until the schedule is
# done or a round ends after `deadline(done)` on qnv_clock(), with `done`
# the new kept draws per chain so far. A round runs for about `seconds`, and
# at least a tenth of the step's iterations, so that a step has at most ten
# rounds or so and their fixed cost stays small beside the sampling however
# slow the clock runs. Splitting a chain's iterations into more calls does
# not change its draws. The per-chain results, merged over the rounds, as
# continue_chains() gives them.
continue_in_rounds <- function(job, last, rng, deadline, seconds = 1,
                               probe = 10L) {
  queue <- job$schedule
  least <- max(probe, sum(vapply(queue, `[[`, 0L, "n_iter")) %/% 10L)
  pieces <- list()
  done <- 0L
  n_max <- probe
  while (length(queue)) {
    parts <- split_chunk(queue[[1L]], n_max)
    queue <- c(if (!is.null(parts$rest)) list(parts$rest), queue[-1L])
    round <- job
    round$schedule <- list(parts$first)
    t0 <- qnv_clock()
    runs <- continue_chains(round, last, rng)
    n_max <- max(least, next_piece_size(qnv_clock() - t0, parts$first$n_iter,
                                        seconds))
    last <- lapply(runs, `[[`, "last")
    rng <- lapply(runs, `[[`, "rng")
    pieces[[length(pieces) + 1L]] <- runs
    done <- done + nrow(runs[[1L]]$scalar)
    if (qnv_clock() >= deadline(done)) break
  }
  lapply(seq_along(last), function(c) {
    mine <- lapply(pieces, `[[`, c)
    list(scalar = do.call(rbind, lapply(mine, `[[`, "scalar")),
         alpha = bind_draw_cubes(lapply(mine, `[[`, "alpha")),
         gamma = bind_draw_cubes(lapply(mine, `[[`, "gamma")),
         deviance = unlist(lapply(mine, `[[`, "deviance")),
         pointwise = Reduce(combine_pointwise, lapply(mine, `[[`,
                                                      "pointwise")),
         last = last[[c]], rng = rng[[c]])
  })
}

# What stopped a run that was to go on until converged, for print(): the
# cap on iterations or the time budget, with the iterations still wanted.
budget_lines <- function(fit) {
  uc <- fit$until_converged
  if (is.null(uc) || isTRUE(uc$converged) || is.null(uc$stopped_by) ||
      is.na(uc$stopped_by)) {
    return(character())
  }
  remaining <- if (!is.na(uc$remaining %||% NA)) {
    sprintf(paste0("; about %d more iterations per chain are needed (",
                   "continue it with qnv_continue(fit, iter = %d))"),
            as.integer(uc$remaining), as.integer(uc$remaining))
  } else {
    " (continue it with qnv_continue())"
  }
  switch(uc$stopped_by,
         time = sprintf(paste0("The time budget (max_time = %s seconds) ",
                               "stopped the run at %d iterations per ",
                               "chain%s."),
                        format(uc$max_time), fit$iter, remaining),
         iterations = sprintf(paste0("The cap of max_iter = %d iterations ",
                                     "per chain stopped the run%s."),
                              as.integer(uc$max_iter), remaining),
         character())
}
