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
#' Chains run through future.apply like those of [qnv_fit()], and the
#' convergence diagnostics are recomputed when the fit had them.
#'
#' @param fit A `qnv_fit`.
#' @param iter Number of further iterations per chain.
#' @param warmup Warm-up of the longer run: at least `fit$warmup`, larger by
#'   a multiple of `fit$thin`, and smaller than the new number of
#'   iterations.
#' @return The longer `qnv_fit`.
#' @seealso [qnv_fit()] with `until_converged = TRUE`, which continues a fit
#'   until every quantity has converged.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' longer <- qnv_continue(fit, iter = 200)
#' longer$iter
#' @export
qnv_continue <- function(fit, iter, warmup = fit$warmup) {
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
  total <- fit$iter + iter
  if (warmup < fit$warmup || (warmup - fit$warmup) %% fit$thin != 0L) {
    stop_arg("`warmup` (", warmup, ") must be at least the fit's warm-up (",
             fit$warmup, ") and larger by a multiple of its thinning (",
             fit$thin, ").")
  }
  if (warmup >= total) {
    stop_arg("`warmup` (", warmup, ") must be smaller than the ", total,
             " iterations of the longer run.")
  }
  extend_fit(fit, total, warmup)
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

# Chunks of a continuation that runs the iterations after `t_last` up to the
# next `n_new` kept ones, each chunk ending on a kept iteration.
continuation_schedule <- function(t_last, n_new, thin, chunk_size) {
  if (n_new == 0L) return(list())
  draws_per_chunk <- max(1L, chunk_size %/% thin)
  ends <- t_last + thin * chunk_ends(n_new, draws_per_chunk)
  starts <- c(t_last + 1L, utils::head(ends, -1L) + 1L)
  lapply(seq_along(ends), function(c) {
    t <- seq(starts[c], ends[c])
    list(n_iter = length(t), keep = as.integer((t - t_last) %% thin == 0L),
         warmup = FALSE)
  })
}

# The fit of a run of `total` iterations with warm-up `warmup`, made from
# `fit` by running its chains on and dropping the draws before the new
# warm-up.
extend_fit <- function(fit, total, warmup) {
  thin <- fit$thin
  t_last <- last_kept_iteration(fit$iter, fit$warmup, thin)
  n_new <- (last_kept_iteration(total, fit$warmup, thin) - t_last) %/% thin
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
    schedule = continuation_schedule(t_last, n_new, thin, fit$chunk_size),
    loglik = fit$loglik
  )
  out <- fit
  if (n_new > 0L) {
    runs <- continue_chains(job, fit$last, fit$rng)
    settings <- list(warmup = t_last + thin, thin = thin)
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
    }, fit$draws, new_draws)
    out$last <- lapply(runs, `[[`, "last")
    out$rng <- lapply(runs, `[[`, "rng")
    if (fit$loglik) {
      new_pointwise <- Reduce(combine_pointwise, lapply(runs, `[[`,
                                                        "pointwise"))
      out$pointwise <- combine_pointwise(
        fit$pointwise, pointwise_to_user(new_pointwise, std))
    }
  }
  drop <- min((warmup - fit$warmup) %/% thin, nrow(fit$draws[[1L]]$scalar) +
                n_new)
  if (drop > 0L) {
    out$draws <- lapply(out$draws, function(d) {
      keep <- -seq_len(drop)
      list(scalar = d$scalar[keep, , drop = FALSE],
           alpha = d$alpha[keep, , , drop = FALSE],
           gamma = d$gamma[keep, , , drop = FALSE],
           deviance = d$deviance[keep])
    })
    if (fit$loglik) out$pointwise <- pointwise_from_draws(out)
  }
  out$iter <- as.integer(total)
  out$warmup <- as.integer(warmup)
  if (!is.null(fit$diagnostics)) out$diagnostics <- diagnose_fit(out)
  out
}

# Runs every chain on from its last state (on the sampler's scale) and the
# position of its random stream, through future.apply like the first run,
# reporting progress in iterations through progressr.
continue_chains <- function(job, last, rng) {
  total <- sum(vapply(job$schedule, `[[`, 0L, "n_iter"))
  progressor <- progressr::progressor(steps = length(last) * total)
  report <- function(n_iter, warmup) progressor(amount = n_iter)
  with_rng_state(
    future.apply::future_lapply(
      seq_along(last), function(c) {
        run_chain(job$trial, job$K, job$gge, job$env_var, job$prior_list,
                  last[[c]], job$alpha_ref, job$schedule, job$loglik,
                  seed = rng[[c]], progress = report)
      },
      future.seed = rng, future.packages = "quenvale"
    )
  )
}

# Pointwise log-likelihood summaries recomputed from the stored draws, a
# block of observations at a time.
pointwise_from_draws <- function(fit) {
  n <- length(fit$trial$y)
  S <- sum(vapply(fit$draws, function(d) nrow(d$scalar), 0L))
  out <- list(n = S, lse = numeric(n), lmean = numeric(n), lm2 = numeric(n))
  for (obs in observation_blocks(n, S)) {
    ll <- loglik_block(fit, obs)
    m <- apply(ll, 2L, max)
    out$lse[obs] <- m + log(colSums(exp(t(t(ll) - m))))
    out$lmean[obs] <- colMeans(ll)
    out$lm2[obs] <- colSums(t(t(ll) - out$lmean[obs])^2)
  }
  out
}

# Continues `fit` until every diagnosed quantity has converged (R-hat below
# rhat_limit, bulk and tail ESS at least ess_limit), or until the next step
# would pass `max_iter` iterations per chain or `max_time` seconds since
# `started`. Each step asks for the draws the lowest ESS says are missing,
# with some margin, and at least half again as many iterations as so far
# when R-hat is what falls short; it at most doubles the run, and is sized
# to end within the time left at the pace of the step before: seconds per
# new iteration for the sampling, and seconds per iteration of the whole
# run for the diagnostics (which go over every draw again), so that a cap on
# time is kept to within one step's misjudgement of the pace. The warm-up stays as it was, so that no draw is
# thrown away. The steps taken and the verdict are stored in
# fit$until_converged.
run_until_converged <- function(fit, max_iter, max_time, started) {
  steps <- list()
  # seconds per new iteration of sampling, and per iteration of the whole
  # run of diagnosing, at the last step (at first, the first fit's)
  pace <- NULL
  diag_pace <- 0
  repeat {
    diag <- fit$diagnostics %||% diagnose_fit(fit)
    fit$diagnostics <- diag
    v <- convergence_verdict(diag, if (fit$K > 0L) term_groups(fit)
                             else list())
    elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    steps[[length(steps) + 1L]] <- data.frame(
      iter = fit$iter, seconds = round(elapsed, 1),
      worst = if (v$ok || isTRUE(v$few)) NA_character_ else v$worst$variable,
      max_rhat = suppressWarnings(max(diag$rhat, na.rm = TRUE)),
      min_ess = v$min_ess %||% min(c(diag$ess_bulk, diag$ess_tail),
                                   na.rm = TRUE),
      stringsAsFactors = FALSE)
    if (v$ok) break
    pace <- pace %||% (elapsed / fit$iter)
    room_time <- floor((max_time - elapsed - diag_pace * fit$iter) /
                         max(pace + diag_pace, 1e-9))
    room <- min(max_iter - fit$iter, room_time, fit$iter)
    kept <- kept_per_chain(fit)
    wanted_kept <- kept * ess_limit / max(v$min_ess, 1) * 1.2
    more <- if (isTRUE(v$few)) fit$iter
            else ceiling((wanted_kept - kept) * fit$thin)
    if (!isTRUE(v$few) && !is.na(v$worst$rhat) &&
        v$worst$rhat >= rhat_limit) {
      more <- max(more, ceiling(fit$iter / 2))
    }
    more <- min(max(more, fit$thin), room)
    if (more < fit$thin) break
    step_started <- Sys.time()
    fit$diagnostics <- NULL
    fit <- extend_fit(fit, fit$iter + more, fit$warmup)
    sampled <- Sys.time()
    fit$diagnostics <- diagnose_fit(fit)
    pace <- as.numeric(difftime(sampled, step_started, units = "secs")) / more
    diag_pace <- as.numeric(difftime(Sys.time(), sampled, units = "secs")) /
      fit$iter
  }
  fit$until_converged <- list(
    converged = v$ok, steps = do.call(rbind, steps),
    max_iter = max_iter, max_time = max_time)
  if (!v$ok) {
    message("Stopped before convergence, at ", fit$iter, " iterations per ",
            "chain (cap: ", max_iter, " iterations, ",
            format(max_time), " seconds).\n",
            paste(verdict_lines(v, kept_per_chain(fit)), collapse = "\n"))
  }
  fit
}
