# Running chains: the one call of the native sampler, the split of a chain
# into chunks, and the independent random streams of the chains.

# The only place that calls the compiled Gibbs sampler. `cells` holds the
# cell totals, sums of squares and counts and r; `obs` the observations and
# their 0-based cell indices (empty when no pointwise summaries are wanted).
call_sampler <- function(cells, K, gge, env_var, prior_list, init_list,
                         alpha_ref, n_iter, keep_mask, obs, obs_loglik) {
  .Call(`_quenvale_qnv_gibbs_cpp`,
        cells$cell_sum, cells$cell_sumsq, cells$cell_n,
        as.integer(cells$r), as.integer(K), gge, env_var,
        prior_list, init_list, alpha_ref, TRUE,
        as.integer(n_iter), as.integer(keep_mask),
        as.double(obs$y), as.double(obs$obs_cell), obs_loglik)
}

# Which iterations (0-based t = 0 ... iter - 1) are kept: after `warmup`,
# every `thin`-th, starting with the first one after warm-up.
keep_mask <- function(iter, warmup, thin) {
  t <- seq_len(iter) - 1L
  as.integer(t >= warmup & (t - warmup) %% thin == 0L)
}

# The thinning that keeps at most `max_draws` draws per chain: `thin`, or
# `thin` times the smallest power of two that brings the kept draws down to
# `max_draws`. The kept iterations of the larger thinning are a subset of
# those of `thin`, and the chain runs through the same iterations with the
# same random draws: only fewer of them are stored.
bounded_thin <- function(iter, warmup, thin, max_draws) {
  thin <- as.double(thin)
  while ((iter - warmup - 1) %/% thin + 1 > max_draws) thin <- 2 * thin
  as.integer(thin)
}

# Splits one chain of `iter` iterations into chunks of at most about
# `chunk_size` iterations. Warm-up chunks end at iteration warmup - 1;
# sampling chunks each end on a kept iteration, so that the state handed on
# to the next chunk is always one of the user's draws and the pointwise
# summaries never include a draw the user did not ask for. Iterations after
# the last kept one would change nothing that is returned and are not run.
# Each chunk: n_iter, its keep mask, whether it belongs to warm-up, and its
# first iteration (0-based), at which the steps between sweeps are placed.
chunk_schedule <- function(iter, warmup, thin, chunk_size) {
  chunks <- list()
  if (warmup > 0L) {
    ends <- chunk_ends(warmup, chunk_size)
    starts <- c(0L, utils::head(ends, -1L))
    for (c in seq_along(ends)) {
      n <- ends[c] - starts[c]
      chunks[[length(chunks) + 1L]] <-
        list(n_iter = n, keep = integer(n), warmup = TRUE, start = starts[c])
    }
  }
  n_keep <- (iter - warmup - 1L) %/% thin + 1L
  draws_per_chunk <- max(1L, chunk_size %/% thin)
  last_kept <- warmup + thin * (seq_len(n_keep) - 1L)
  ends <- last_kept[chunk_ends(n_keep, draws_per_chunk)]
  starts <- c(warmup, utils::head(ends, -1L) + 1L)
  for (c in seq_along(ends)) {
    t <- seq(starts[c], ends[c])
    chunks[[length(chunks) + 1L]] <-
      list(n_iter = length(t),
           keep = as.integer((t - warmup) %% thin == 0L),
           warmup = FALSE, start = starts[c])
  }
  chunks
}

# Ends (1-based, inclusive) of consecutive runs of at most `size` of n items.
chunk_ends <- function(n, size) {
  if (size >= n) return(n)
  unique(c(seq(size, n, by = size), n))
}

# The state after the last stored draw of a sampler result, in the form of
# the sampler's init_list. Under GGE the genotype effects are not drawn and
# not stored: they keep the value they started from.
last_state <- function(res, previous, I, J, K, gge, env_var) {
  row <- nrow(res$scalar)
  v <- res$scalar[row, ]
  n_var <- if (env_var) J else 1L
  pos <- 1L
  sigma2 <- v[pos + seq_len(n_var)]
  pos <- pos + n_var
  if (gge) {
    tau <- previous$tau
  } else {
    tau <- v[pos + seq_len(I)]
    pos <- pos + I
  }
  delta <- v[pos + seq_len(J)]
  pos <- pos + J
  list(mu = v[[1L]], tau = tau, delta = delta, sigma2 = sigma2,
       lambda = v[pos + seq_len(K)],
       alpha = matrix(res$alpha[row, , , drop = FALSE], I, K),
       gamma = matrix(res$gamma[row, , , drop = FALSE], J, K))
}

# Pointwise log-likelihood summaries of no draws.
empty_pointwise <- function(n_obs) {
  list(n = 0, lse = rep(-Inf, n_obs), lmean = numeric(n_obs),
       lm2 = numeric(n_obs))
}

# Combines the pointwise summaries of two disjoint sets of draws of sizes
# a$n and b$n: log-sum-exp of the two log-sum-exps, and the pooled mean and
# sum of squared deviations (Chan, Golub and LeVeque):
#   mean = mean_a + d * n_b / n,  M2 = M2_a + M2_b + d^2 * n_a * n_b / n,
# with d = mean_b - mean_a and n = n_a + n_b. The counts are doubles: their
# product overflows an integer beyond 46,340 draws on each side.
combine_pointwise <- function(a, b) {
  a$n <- as.double(a$n)
  b$n <- as.double(b$n)
  if (a$n == 0) return(b)
  if (b$n == 0) return(a)
  n <- a$n + b$n
  m <- pmax(a$lse, b$lse)
  lse <- ifelse(is.finite(m), m + log(exp(a$lse - m) + exp(b$lse - m)), m)
  d <- b$lmean - a$lmean
  list(n = n, lse = lse, lmean = a$lmean + d * (b$n / n),
       lm2 = a$lm2 + b$lm2 + d * d * (a$n * b$n / n))
}

# Stacks draw cubes (draws x rows x K) along the draw dimension.
bind_draw_cubes <- function(cubes) {
  d <- dim(cubes[[1L]])
  flat <- do.call(rbind, lapply(cubes, function(x) {
    matrix(x, dim(x)[1L], d[2L] * d[3L])
  }))
  array(flat, c(nrow(flat), d[2L], d[3L]))
}

# Splits a chunk into a first piece of at most about `n_max` iterations and
# the rest (NULL when the chunk fits). A sampling piece ends on a kept
# iteration, as the chunk does, so that its state is one of the user's draws;
# when the first kept iteration lies beyond `n_max`, the piece runs to it.
split_chunk <- function(chunk, n_max) {
  n <- chunk$n_iter
  if (n <= n_max) return(list(first = chunk, rest = NULL))
  if (chunk$warmup) {
    k <- max(1L, as.integer(n_max))
  } else {
    kept <- which(chunk$keep == 1L)
    k <- if (any(kept <= n_max)) max(kept[kept <= n_max]) else kept[1L]
    if (k >= n) return(list(first = chunk, rest = NULL))
  }
  piece <- function(idx) {
    list(n_iter = length(idx), keep = chunk$keep[idx], warmup = chunk$warmup,
         start = chunk$start + idx[1L] - 1L)
  }
  list(first = piece(seq_len(k)), rest = piece(seq(k + 1L, n)))
}

# Iterations of the next sampler call so that it runs for about `seconds`,
# from the time per iteration of the call before. Used only for the rounds
# of a run under a time budget (continue_in_rounds()), whose length depends
# on the machine by design.
next_piece_size <- function(elapsed, n_iter, seconds) {
  if (seconds <= 0) return(1)
  per_iter <- elapsed / n_iter
  if (!(per_iter > 0)) return(Inf)
  max(1, floor(seconds / per_iter))
}

# Most iterations of one sampler call of a chain: about `seconds` of sweeps
# by a rough count of nanoseconds per iteration from the sizes of the model
# alone (a fixed 50 microseconds, 100 per cell and term, five times that
# with one variance per environment, 20 per observation for the pointwise
# log-likelihood), timed on a 2-core machine to within a factor of three.
# Being a function of the sizes, the calls, and so the order in which the
# pointwise summaries of their draws are combined, are the same on any
# machine at any load. A call this short lets a parallel worker see the
# user's interrupt soon (the routine itself checks for one in the session).
piece_iterations <- function(trial, K, env_var, seconds = 0.25) {
  ns <- 5e4 + 100 * trial$I * trial$J * (K + 1) * (if (env_var) 5 else 1) +
    20 * length(trial$y)
  max(1L, as.integer(floor(seconds * 1e9 / ns)))
}

# One chain: runs the chunks one after another in this R session, so that the
# random stream and the chain state continue from chunk to chunk, and gathers
# the kept draws and the pointwise summaries. Every chunk runs in sampler
# calls of at most `piece` iterations (by default piece_iterations(), fixed
# by the model's size, never by a clock). `seed`, when given, is the
# .Random.seed to start from. `progress(n_iter, warmup)` is called after
# every chunk. Before every call the chain stops if `stop_file` exists: a
# parallel worker learns of the user's interrupt that way. `moves` holds the
# periods of the steps made between sweeps, named by the steps (see
# active_moves()); the calls of a chunk are cut where they are due (see
# sweep_pieces()).
run_chain <- function(trial, K, gge, env_var, prior_list, init, alpha_ref,
                      schedule, loglik, seed = NULL, progress = NULL,
                      piece = piece_iterations(trial, K, env_var),
                      stop_file = NULL, moves = integer()) {
  if (!is.null(seed)) assign(".Random.seed", seed, envir = globalenv())
  I <- trial$I
  J <- trial$J
  obs_all <- list(y = trial$y, obs_cell = trial$obs_cell)
  obs_none <- list(y = numeric(0), obs_cell = numeric(0))
  ctx <- if (length(moves)) {
    sweep_context(trial, K, gge, env_var, prior_list, alpha_ref, moves)
  }
  state <- init
  kept <- list()
  pointwise <- empty_pointwise(if (loglik) length(trial$y) else 0L)
  for (scheduled in schedule) {
    rest <- scheduled
    while (!is.null(rest)) {
      parts <- split_chunk(rest, piece)
      chunk <- parts$first
      rest <- parts$rest
      # R acts on a pending interrupt only every so many evaluations, which
      # a loop of long native calls may take seconds to reach; Sys.sleep()
      # acts on it at once.
      Sys.sleep(0)
      if (stop_requested(stop_file)) {
        stop("The fit was interrupted.", call. = FALSE)
      }
      for (part in sweep_pieces(chunk, moves)) {
        mask <- part$keep
        mask[part$n_iter] <- 1L
        want_loglik <- loglik && part$store
        res <- call_sampler(trial, K, gge, env_var, prior_list, state,
                            alpha_ref, part$n_iter, mask,
                            if (want_loglik) obs_all else obs_none,
                            want_loglik)
        state <- last_state(res, state, I, J, K, gge, env_var)
        if (part$store) {
          kept[[length(kept) + 1L]] <- res
          if (want_loglik) {
            pointwise <- combine_pointwise(
              pointwise, list(n = as.double(nrow(res$scalar)),
                              lse = as.vector(res$lse),
                              lmean = as.vector(res$lmean),
                              lm2 = as.vector(res$lm2)))
          }
        }
        if (!is.na(part$step_after)) {
          state <- make_steps(state, moves, part$step_after, ctx)
        }
      }
      if (!is.null(progress)) progress(chunk$n_iter, chunk$warmup)
    }
  }
  list(
    scalar = do.call(rbind, lapply(kept, `[[`, "scalar")),
    alpha = bind_draw_cubes(lapply(kept, `[[`, "alpha")),
    gamma = bind_draw_cubes(lapply(kept, `[[`, "gamma")),
    deviance = unlist(lapply(kept, function(x) as.vector(x$deviance))),
    pointwise = pointwise,
    last = state,
    # where the chain's random stream stands after its last iteration, so
    # that a continuation draws exactly what a longer run would have drawn
    rng = get(".Random.seed", envir = globalenv())
  )
}

# One L'Ecuyer-CMRG stream per chain, derived from a single integer seed:
# chain c starts from the c-th successor stream of set.seed(seed). The
# caller's generator is left as it was.
chain_seeds <- function(seed, chains) {
  with_rng_state({
    RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
    set.seed(seed)
    s <- get(".Random.seed", envir = globalenv())
    out <- vector("list", chains)
    for (c in seq_len(chains)) {
      s <- parallel::nextRNGStream(s)
      out[[c]] <- s
    }
    out
  })
}

# The work of one chain, as run by a future: start from the chain's own
# stream, perturb the least-squares starting values, run the chunks.
chain_worker <- function(chain, seeds, job, progress = NULL) {
  assign(".Random.seed", seeds[[chain]], envir = globalenv())
  init <- perturb_start(job$start, job$trial, job$gge)
  report <- NULL
  if (!is.null(progress)) {
    total <- sum(vapply(job$schedule, `[[`, 0L, "n_iter"))
    done <- 0L
    report <- function(n_iter, warmup) {
      done <<- done + n_iter
      progress(amount = n_iter,
               message = progress_message(chain, done, total, warmup))
    }
  }
  out <- run_chain(job$trial, job$K, job$gge, job$env_var, job$prior_list,
                   init, job$alpha_ref, job$schedule, job$loglik,
                   progress = report, moves = job$moves %||% integer())
  out$init <- init
  out
}

# Runs all chains as futures, so that they run in parallel under the user's
# future::plan() and one after another by default. The streams are fixed
# before any chain starts, so the draws do not depend on the plan.
# `progress`: FALSE reports nothing; TRUE reports progress through progressr
# to whatever handlers are active. When the run ends early (an interrupt, or
# an error in one chain), the chains still running in parallel workers are
# stopped (see run_in_workers()).
run_chains <- function(job, chains, seed, progress = TRUE) {
  seeds <- chain_seeds(seed, chains)
  total <- sum(vapply(job$schedule, `[[`, 0L, "n_iter"))
  progressor <- if (progress) progressr::progressor(steps = chains * total)
  with_rng_state(
    run_in_workers(chains, "chain_worker",
                   list(seeds = seeds, job = job, progress = progressor),
                   seeds = seeds)
  )
}
