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
  if (!inherits(fit, "qnv_fit")) {
    stop_arg("`fit` must be a qnv_fit, not ", describe_object(fit), ".")
  }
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
  extend_fit(fit, total, warmup, max_draws)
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
# block of observations at a time.
pointwise_from_draws <- function(fit) {
  n <- length(fit$trial$y)
  S <- sum(vapply(fit$draws, function(d) as.double(nrow(d$scalar)), 0))
  out <- list(n = S, lse = numeric(n), lmean = numeric(n), lm2 = numeric(n))
  terms <- table_terms(fit)
  scales <- residual_scales(fit)
  for (obs in observation_blocks(n, S)) {
    ll <- loglik_block(fit, obs, terms, scales)
    m <- apply(ll, 2L, max)
    out$lse[obs] <- m + log(colSums(exp(t(t(ll) - m))))
    out$lmean[obs] <- colMeans(ll)
    out$lm2[obs] <- colSums(t(t(ll) - out$lmean[obs])^2)
  }
  out
}

# Continues `fit` until every quantity the data identify has converged
# (R-hat below rhat_limit, bulk and tail ESS at least ess_limit; see
# fit_verdict()), or until `max_iter` iterations per chain or `max_time`
# seconds since `started` (on qnv_clock()) stop it. Each step asks for the
# kept draws that the worst quantity's ESS per draw says are missing, with
# some margin, and at least half again as many when R-hat is what falls
# short; it at most doubles the run. The steps are sized from the
# diagnostics alone, so that the same seed gives the same draws on any
# machine; the clock only decides where the budget stops the run: the
# chains run in rounds of a fraction of a second, every chain to the same
# iteration, and no round starts once the time left is what the last
# diagnosis of the draws would take. The warm-up stays as it was, so that
# no draw is thrown away. The steps taken, the verdict and what stopped the
# run are stored in fit$until_converged.
run_until_converged <- function(fit, max_iter, max_time, started) {
  steps <- list()
  deadline <- started + max_time
  # seconds of diagnosing per kept draw of one chain, from the last diagnosis
  diag_pace <- 0
  stopped_by <- NA_character_
  repeat {
    if (is.null(fit$diagnostics)) {
      t0 <- qnv_clock()
      fit$diagnostics <- diagnose_fit(fit)
      diag_pace <- (qnv_clock() - t0) / kept_per_chain(fit)
    }
    v <- fit_verdict(fit)
    diag <- fit$diagnostics
    steps[[length(steps) + 1L]] <- data.frame(
      iter = fit$iter, seconds = round(qnv_clock() - started, 1),
      worst = if (v$ok || isTRUE(v$few)) NA_character_ else v$worst$variable,
      max_rhat = suppressWarnings(max(diag$rhat, na.rm = TRUE)),
      min_ess = v$min_ess %||% min(c(diag$ess_bulk, diag$ess_tail),
                                   na.rm = TRUE),
      stringsAsFactors = FALSE)
    if (v$ok || !is.na(stopped_by)) break
    kept <- kept_per_chain(fit)
    wanted <- if (isTRUE(v$few)) 2 * kept else draws_needed(v$worst, kept)
    if (is.na(wanted)) wanted <- 2 * kept
    more <- ceiling((wanted - kept) * fit$thin)
    more <- min(max(more, fit$thin), fit$iter, max_iter - fit$iter)
    if (more < fit$thin) {
      stopped_by <- "iterations"
      break
    }
    # every round must leave time to diagnose the run as it then stands
    sampling_deadline <- function(done) deadline - diag_pace * (kept + done)
    if (qnv_clock() >= sampling_deadline(0)) {
      stopped_by <- "time"
      break
    }
    target <- fit$iter + more
    fit$diagnostics <- NULL
    fit <- extend_fit(fit, target, fit$warmup, deadline = sampling_deadline)
    if (fit$iter < target) stopped_by <- "time"
  }
  remaining <- NA_real_
  if (!v$ok && !isTRUE(v$few)) {
    remaining <- max(0, draws_needed(v$worst, kept_per_chain(fit)) -
                       kept_per_chain(fit))
  }
  fit$until_converged <- list(
    converged = v$ok, steps = do.call(rbind, steps),
    max_iter = max_iter, max_time = max_time,
    stopped_by = if (v$ok) NA_character_ else stopped_by,
    remaining = remaining)
  if (!v$ok) {
    message("Stopped before convergence, at ", fit$iter, " iterations per ",
            "chain (cap: ", max_iter, " iterations, ",
            format(max_time), " seconds).\n",
            paste(c(verdict_text(fit, v), budget_lines(fit)),
                  collapse = "\n"))
  }
  fit
}

# Seconds on the clock that the time budget of a fit is kept by: the
# elapsed time of the R session, or the function set as the option
# `quenvale.clock` (a way to simulate a slower or faster machine).
qnv_clock <- function() {
  clock <- getOption("quenvale.clock")
  if (is.function(clock)) return(as.numeric(clock()))
  proc.time()[["elapsed"]]
}

# Runs the chunks of `job$schedule` on every chain in rounds of about
# `seconds` each (all chains advancing through the same iterations in a
# round), until the schedule is done or a round ends after
# `deadline(done)` on qnv_clock(), with `done` the new kept draws per chain
# so far. Splitting a chain's iterations into more calls does not change
# its draws. The per-chain results, merged over the rounds, as
# continue_chains() gives them.
continue_in_rounds <- function(job, last, rng, deadline, seconds = 0.5,
                               probe = 10L) {
  queue <- job$schedule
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
    n_max <- next_piece_size(qnv_clock() - t0, parts$first$n_iter, seconds)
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
# time budget, or the cap on iterations, with the draws still wanted.
budget_lines <- function(fit) {
  uc <- fit$until_converged
  if (is.null(uc) || isTRUE(uc$converged) || is.null(uc$stopped_by)) {
    return(character())
  }
  remaining <- if (!is.na(uc$remaining %||% NA)) {
    sprintf("; about %d more kept draws per chain are needed",
            as.integer(uc$remaining))
  } else {
    ""
  }
  switch(uc$stopped_by,
         time = sprintf(paste0("The time budget (max_time = %s seconds) ",
                               "stopped the run at %d iterations per chain%s",
                               " (continue it with qnv_continue(), or give ",
                               "a larger max_time)."),
                        format(uc$max_time), fit$iter, remaining),
         iterations = sprintf(paste0("The cap of max_iter = %d iterations ",
                                     "per chain stopped the run%s."),
                              as.integer(uc$max_iter), remaining),
         character())
}
