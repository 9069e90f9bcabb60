#' Fit a Bayesian AMMI or GGE model to a multi-environment trial
#'
#' Fits the additive main effects and multiplicative interaction (AMMI)
#' model, or the genotype plus genotype-by-environment (GGE) model, to a trial
#' given as a long data frame with one row per plot, by Gibbs sampling.
#'
#' The plots are summarised into a genotype-by-environment table of cell
#' totals, sums of squares and replicate counts. The number of replicates of
#' a complete cell is the largest count in the table; cells with fewer
#' replicates, and empty cells, are completed on every iteration by drawing
#' the missing replicates from the current model. Rows with a missing
#' response are dropped with a message.
#'
#' Replicates are exchangeable plots of the same genotype in the same
#' environment: the model has no block or replicate effects, so a `rep` or
#' block column of the data is not used, and plots of one cell differ only
#' by residual error. For a trial laid out in blocks, fit in two stages:
#' [qnv_adjusted_means()] removes each environment's design and returns one
#' adjusted mean per cell, and `qnv_fit()` fits that table (`response =
#' "mean"`), best with `variance = "environment"`. The model has no per-cell
#' weights, so the standard errors of the means are not used: their
#' precision enters only through the environments' residual variances, and
#' means of unequal precision within an environment count as equally
#' precise.
#'
#' Before fitting, the design is checked: a design whose genotypes and
#' environments fall into groups that share no cell is refused, naming the
#' groups; genotypes observed in fewer than
#' two environments and environments with fewer than two genotypes are named
#' in a warning (or left out with `drop_sparse = TRUE`); a table whose
#' replicate slots are mostly empty, as in augmented designs, is reported
#' with the alternative `cell_means = TRUE`; per-environment variances on a
#' trial without any replicated cell draw a warning, and a GGE model with
#' `K = 0` is refused. A fit whose draws are not all finite stops with an
#' error that names the chain and the iteration.
#'
#' Each chain starts from the least-squares fit (the singular value
#' decomposition of the double-centred table of cell means for AMMI, of the
#' environment-centred table for GGE, with empty cells filled in by the
#' fit itself), perturbed by a small random amount. The sign of every term is
#' fixed by turning the genotype scores towards the least-squares scores, so
#' that chains and runs are comparable.
#'
#' Chains are independent runs with their own L'Ecuyer-CMRG random streams
#' derived from `seed`. They run one after another unless a parallel
#' [future::plan()] is set, for example `future::plan("multisession")`; the
#' draws are the same whichever plan is used. Each chain runs in chunks of
#' at most `chunk_size` iterations, each cut into sampler calls of a number
#' of iterations set by the size of the model (a fraction of a second each),
#' so that progress is reported as the chains go and an interrupt (Ctrl-C or
#' Esc) stops the fit within about a second, also when the chains run in
#' parallel workers. The chunks give exactly the draws of one uninterrupted
#' run, and since no clock sizes them, the same seed gives the same draws
#' and the same pointwise log-likelihood summaries, to the last bit, on any
#' machine at any load.
#'
#' Every output drawn from a fit that has not converged says so:
#' [plot()][plot.qnv_fit], [qnv_biplot()], [qnv_selection()],
#' [qnv_pairwise()], [qnv_stability()], [predict()][predict.qnv_fit] and
#' [qnv_select_k()] warn once (a warning of class `qnv_unconverged`, naming
#' the worst quantity), and figures carry the verdict in their caption; a
#' biplot of terms whose singular values overlap says that its axes are not
#' identified. Where a fit forced to one residual variance has replicated
#' cells of plainly different spreads in different environments, [print()]
#' suggests `variance = "environment"`.
#'
#' The response is standardised internally (centred on its mean and divided
#' by its standard deviation), so the fit does not depend on the units or
#' the origin of the data; priors, draws, fitted values and log-likelihoods
#' are all given on the scale of the response.
#'
#' @param data A data frame with one row per plot.
#' @param response,genotype,environment The columns of `data` holding the
#'   response (numeric), the genotype and the environment, named as strings
#'   (`"yield"`) or unquoted (`yield`). An unquoted name that is a variable
#'   holding a single string stands for that string, so column names kept
#'   in variables work as well.
#' @param K Number of multiplicative terms, 0 for the additive model. At most
#'   \eqn{\min(I - 1, J - 1)} for AMMI and \eqn{\min(I - 1, J)} for GGE with I
#'   genotypes and J environments; with `variance = "environment"` and
#'   `K >= 2` at most \eqn{\min(I - 2, J - 2)} for AMMI and
#'   \eqn{\min(I - 2, J - 1)} for GGE.
#' @param model `"ammi"` (genotype effects plus interaction terms) or
#'   `"gge"` (no genotype main effect: the multiplicative terms carry it).
#' @param variance `"auto"` (the default) chooses from the data: one
#'   residual variance per environment where the replicated cells show
#'   plainly unequal spreads (Bartlett's test of the within-cell variances
#'   rejects at the 0.1% level and the largest standard deviation is at
#'   least twice the smallest) and the design can carry it (every
#'   environment has replicated plots, and `K` fits the limit given there),
#'   else one variance. The choice and its reason are in the fit's element
#'   `variance_choice` and [print()] says them; `fit$variance` is the model
#'   fitted. `"common"` forces one residual variance, `"environment"` one
#'   per environment.
#' @param prior Priors, made by [qnv_prior()].
#' @param chains Number of chains.
#' @param iter Number of iterations per chain, warm-up included.
#' @param warmup Number of warm-up iterations per chain, not kept.
#' @param thin Keep every `thin`-th iteration after warm-up.
#' @param seed A single integer from which the chains' random streams are
#'   derived. `NULL` draws one from R's random stream, so that
#'   [set.seed()] before the call makes the fit reproducible too; the seed
#'   used is stored in the fit.
#' @param loglik Accumulate the pointwise log-likelihood summaries needed by
#'   [waic()][waic.qnv_fit].
#' @param chunk_size Largest number of iterations per chunk of a chain
#'   (see Details); the sampler calls within a chunk are shorter on large
#'   models. `NULL` uses a tenth of `iter`, at least 50.
#' @param progress Show a progress bar per chain with the time left. `NULL`
#'   shows it in interactive sessions and stays silent in batch use (where
#'   handlers set with [progressr::handlers()] still receive the progress);
#'   `TRUE` always shows it; `FALSE` reports no progress at all.
#' @param drop_sparse Leave out genotypes observed in fewer than two
#'   environments and environments with fewer than two genotypes (repeatedly,
#'   until none is left), with a message naming them. By default they are
#'   kept and named in a warning: their scores rest on a single cell and slow
#'   the mixing of the whole fit.
#' @param cell_means Fit one value per observed cell, the mean of its plots,
#'   instead of the plots themselves. Meant for augmented designs, where a
#'   few checks have many replicates and most entries one: the sampler would
#'   otherwise impute every cell up to the checks' replicate count on every
#'   iteration. The residual variance is then that of a cell mean, and
#'   cells' unequal replication is ignored.
#' @param diagnostics Compute the convergence diagnostics (R-hat, bulk and
#'   tail ESS) of every quantity that [summary()][summary.qnv_fit] can show,
#'   the interaction of every observed cell and the aligned scores included,
#'   once, and store them in the fit for [print()] and
#'   [summary()][summary.qnv_fit]. On a table with empty cells the
#'   diagnosis, its memory and its time grow with the observed cells, not
#'   with the table; [predict()][predict.qnv_fit] diagnoses an empty cell
#'   when it is asked for.
#'   `FALSE` leaves them to be computed when asked for.
#' @param until_converged By default (`TRUE`) the chains run on after the
#'   first `iter` iterations (as [qnv_continue()] runs them, so that the
#'   draws are those of one longer run) until every quantity the data
#'   identify has R-hat below 1.01 and bulk and tail ESS of at least 400:
#'   the main effects, variances and singular values, the interaction of
#'   every observed cell and the aligned scores of well separated terms
#'   (but not those of genotypes observed in fewer than `K + 2`
#'   environments, or of environments with fewer than `K + 2` genotypes,
#'   which the data barely reach: [print()] names them). Where the
#'   singular values of neighbouring terms overlap, the individual scores of
#'   those terms are not identified; their group is judged instead through
#'   quantities that do not depend on how its terms turn into each other
#'   (the sum of its singular values, its contribution to every cell, the
#'   lengths of the coordinates in its plane). The checks between steps
#'   screen a few quantities (the scalars, the scores of separated terms,
#'   the invariants of overlapping ones, and those found short or near the
#'   thresholds at the last full diagnosis); only when they pass is the
#'   whole fit diagnosed, reusing what the screen computed, and the verdict
#'   stored and printed is that full diagnosis of the final draws. The run stops when `max_iter` (or an
#'   opt-in `max_time`) is reached, with a message of what remains short;
#'   the checks made and what stopped the run are in the fit's element
#'   `until_converged`, and [print()] says it. `FALSE` runs exactly `iter`
#'   iterations per chain.
#' @param max_iter With `until_converged`: the most iterations per chain,
#'   warm-up included. Each step asks for the draws that the effective
#'   sample size per draw of the worst quantity says are missing, and at
#'   most doubles the run; the steps depend on the draws alone, so that the
#'   same `seed` gives the same draws and the same verdict on any machine,
#'   at any load. The first `iter` iterations always run.
#' @param max_time With `until_converged`: an opt-in time budget in seconds
#'   of the whole call; `NULL` (the default) or `Inf` for none. With a
#'   budget, the continuation runs in rounds in which every chain advances
#'   to the same iteration, and once the budget is spent the chains stop at
#'   the end of the round, with time left to diagnose the draws: where the
#'   run stops then depends on the machine's speed and load.
#' @param max_draws Most kept draws per chain; `NULL` (the default) for
#'   10,000, or with `until_converged` as many as make 2,000 draws over all
#'   chains (500 per chain of four), so that every check of the run
#'   diagnoses about as many draws however long the run becomes: an ESS of
#'   400 needs no more. A run that would keep more
#'   (`(iter - warmup) / thin` above `max_draws`) stores every second,
#'   fourth, ... of those draws instead, doubling `thin` until at most
#'   `max_draws` per chain are kept, so that long runs, such as 4 chains of
#'   100,000 iterations, need no more memory than this many draws. The chains
#'   themselves are unchanged (the same random draws, the same states): only
#'   fewer of their iterations are stored, and the pointwise log-likelihood
#'   summaries of [waic()][waic.qnv_fit] are taken over the stored draws. The
#'   thinning used is in the fit's element `thin`; [qnv_continue()] keeps
#'   to the same bound.
#' @param moves Steps made between the sampler's sweeps, at fixed
#'   iterations (every one to every 50th, fewer the cheaper the sweeps
#'   are beside the step), each leaving the posterior unchanged: `"rotation"`, a
#'   Metropolis-Hastings turn of the plane of two neighbouring terms by a
#'   small random angle (with `K >= 2`), which mixes the scores of terms
#'   whose singular values overlap, where the term-by-term updates turn that
#'   plane only slowly; `"main_effects"` and `"variances"`, draws of the
#'   grand mean and the main effects, and of the residual variances, from
#'   their conditionals given the observed plots alone (on tables where a
#'   fifth or more of the plots are empty cells or missing replicates),
#'   which keep them from being held in place by the cells imputed from
#'   them; and, on tables where half or more of the plots are missing,
#'   `"scores"`, a Metropolis-Hastings draw of all the genotypes' main
#'   effects and scores at once given the environments' scores and the
#'   observed plots alone, then of the environments' given the genotypes';
#'   and `"joint_scores"`, a Hamiltonian Monte Carlo move of both sides'
#'   scores, the singular values and the main effects together given the
#'   observed plots, which carries them along the ridges where those of
#'   genotypes and environments seen in few cells can only move together.
#'   `TRUE` makes every step that applies, `FALSE` none (the draws are then
#'   those of the Gibbs sampler alone), or give step names.
#'   The steps draw from each chain's own random stream at fixed
#'   iterations, so the draws do not depend on chunks, continuations or the
#'   [future::plan()]; [qnv_continue()] and [kfold()][kfold.qnv_fit] use the
#'   fit's setting.
#' @return An object of class `qnv_fit`, with methods for [print()],
#'   [summary()][summary.qnv_fit], [fitted()][fitted.qnv_fit],
#'   [posterior_epred()], [as_draws_array()][as_draws_array.qnv_fit],
#'   [as_draws_df()][as_draws_df.qnv_fit], the other `as_draws_*()`
#'   formats, [as.data.frame()][as.data.frame.qnv_fit],
#'   `coda::as.mcmc.list()`, [waic()][waic.qnv_fit],
#'   [predict()][predict.qnv_fit], [coef()][coef.qnv_fit],
#'   [residuals()][residuals.qnv_fit] and [plot()][plot.qnv_fit].
#' @seealso [qnv_prior()], [qnv_example]; [qnv_biplot()] for biplots with
#'   credible regions, [qnv_selection()] and [qnv_pairwise()] for selection
#'   probabilities, [qnv_stability()] for stability indices.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' fit
#' summary(fit)
#' # the same fit, with the columns unquoted
#' fit <- qnv_fit(qnv_example, yield, genotype, environment, K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' @export
qnv_fit <- function(data, response, genotype, environment, K = 2,
                    model = c("ammi", "gge"),
                    variance = c("auto", "common", "environment"),
                    prior = qnv_prior(), chains = 4, iter = 2000,
                    warmup = floor(iter / 2), thin = 1, seed = NULL,
                    loglik = TRUE, chunk_size = NULL, drop_sparse = FALSE,
                    cell_means = FALSE, progress = NULL, diagnostics = TRUE,
                    until_converged = TRUE, max_iter = 25 * iter,
                    max_time = NULL, max_draws = NULL, moves = TRUE) {
  # the clock is read only for a time budget: without one, nothing in the
  # call depends on the machine's speed or load
  started <- if (is.numeric(max_time) && length(max_time) == 1L &&
                 isTRUE(is.finite(max_time))) qnv_clock()
  call <- match.call()
  response <- column_arg(response, substitute(response), "response")
  genotype <- column_arg(genotype, substitute(genotype), "genotype")
  environment <- column_arg(environment, substitute(environment),
                            "environment")
  model <- match_choice(model)
  variance <- match_choice(variance)
  gge <- model == "gge"

  trial <- prepare_trial(data, response, genotype, environment)
  drop_sparse <- check_flag(drop_sparse, "drop_sparse")
  cell_means <- check_flag(cell_means, "cell_means")
  if (drop_sparse || cell_means) {
    rows <- data[!is.na(data[[response]]), , drop = FALSE]
    if (drop_sparse) rows <- drop_sparse_rows(rows, genotype, environment)
    if (cell_means) {
      rows <- collapse_to_cell_means(rows, response, genotype, environment)
    }
    trial <- prepare_trial(rows, response, genotype, environment)
  }
  K <- check_count(K, "K", 0)
  variance_choice <- choose_variance(variance, trial, K, gge)
  variance <- variance_choice$variance
  env_var <- variance == "environment"
  check_model_size(K, trial$I, trial$J, gge, env_var)
  check_design(trial, K, gge, env_var,
               adjusted_means = inherits(data, "qnv_adjusted_means"))
  settings <- check_iterations(chains, iter, warmup, thin, chunk_size)
  loglik <- check_flag(loglik, "loglik")
  moves <- check_moves(moves)
  diagnostics <- check_flag(diagnostics, "diagnostics")
  until_converged <- check_flag(until_converged, "until_converged")
  max_draws <- if (is.null(max_draws)) {
    default_max_draws(settings$chains, until_converged)
  } else {
    check_count(max_draws, "max_draws", 1)
  }
  check_run_size(run_size(settings$chains, settings$iter, settings$warmup,
                          settings$thin, max_draws, trial$I, trial$J, K,
                          length(trial$y), gge, env_var))
  settings$thin <- bounded_thin(settings$iter, settings$warmup, settings$thin,
                                max_draws)
  if (until_converged) {
    max_iter <- check_count(max_iter, "max_iter", settings$iter)
    max_time <- check_budget(max_time)
  }
  if (!is.null(seed) && !is_count(seed)) {
    stop_arg("`seed` must be NULL or a single non-negative whole number, ",
             "not ", format_value(seed), ".")
  }

  warn_sparse_levels(trial)
  empty <- describe_empty_cells(trial)
  if (length(empty)) {
    message(paste(empty, collapse = "\n"),
            "\nEmpty cells are imputed from the model on every iteration.")
  }
  message_imputed_share(trial)

  # The sampler works on the standardised response; everything it returns
  # is put back on the user's scale below.
  check_prior_object(prior)
  std <- standardise_constants(trial$y)
  internal <- standardise_trial(trial, std)
  prior_internal <- resolve_prior(prior_to_internal(prior, std), internal, K,
                                  env_var, gge)
  start <- least_squares_start(internal, K, gge, env_var)
  check_residual_variation(prior_internal, internal, start$residuals, env_var)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)

  job <- list(
    trial = internal[c("cell_sum", "cell_sumsq", "cell_n", "r", "I", "J",
                       "y", "obs_cell")],
    K = K, gge = gge, env_var = env_var,
    prior_list = sampler_prior_list(prior_internal, trial$I, trial$J, K),
    start = start$init, alpha_ref = alpha_reference(start$alpha_ref, K),
    schedule = chunk_schedule(settings$iter, settings$warmup, settings$thin,
                              settings$chunk_size),
    loglik = loglik,
    moves = active_moves(moves, K, internal, env_var)
  )
  if (check_progress(progress)) {
    runs <- with_chain_progress(run_chains(job, settings$chains, seed),
                                settings$chains)
  } else {
    runs <- run_chains(job, settings$chains, seed,
                       progress = !isFALSE(progress))
  }

  labels <- scalar_names(trial, K, gge, env_var)
  check_finite_draws(runs, labels, settings, "sampler")
  draws <- lapply(runs, function(x) {
    draws_to_user(x[c("scalar", "alpha", "gamma", "deviance")], std,
                  trial$I, trial$J, K, gge, env_var, length(trial$y))
  })
  check_finite_draws(draws, labels, settings, "user")
  pointwise <- Reduce(combine_pointwise, lapply(runs, `[[`, "pointwise"))
  fit <- structure(
    list(
      draws = draws,
      pointwise = if (loglik) pointwise_to_user(pointwise, std),
      trial = trial,
      K = K, model = model, variance = variance,
      variance_choice = variance_choice,
      prior = prior_to_user(prior_internal, std),
      start = state_to_user(start$init, std),
      inits = lapply(runs, function(x) state_to_user(x$init, std)),
      alpha_ref = start$alpha_ref,
      standardise = std,
      last = lapply(runs, `[[`, "last"),
      # what a continuation needs to run the chains on exactly: the
      # sampler's priors and each chain's random stream where it stopped
      sampler_prior = job$prior_list,
      rng = lapply(runs, `[[`, "rng"),
      chains = settings$chains, iter = settings$iter,
      warmup = settings$warmup, thin = settings$thin,
      chunk_size = settings$chunk_size, seed = seed, loglik = loglik,
      max_draws = max_draws, moves = moves,
      call = call
    ),
    class = "qnv_fit"
  )
  # a run until converged diagnoses the first draws itself, timing it
  if (diagnostics && !until_converged) fit$diagnostics <- diagnose_fit(fit)
  if (until_converged) {
    fit <- run_until_converged(fit, max_iter, max_time, started)
  }
  fit
}

# The bound on kept draws per chain when none is given: 10,000, or for a
# run until converged as many as make 2,000 draws over all chains. The
# checks of such a run diagnose every kept draw, and 2,000 draws (1,000 or
# more once thinned) hold an ESS of 400 for every quantity that mixes well
# while the diagnosis costs about as much as the sampling of the first
# iterations, however long the run becomes.
default_max_draws <- function(chains, until_converged) {
  if (until_converged) as.integer(ceiling(2000 / chains)) else 10000L
}

# The time budget of a run until converged: NULL or Inf for none (the
# default), or a positive number of seconds.
check_budget <- function(max_time) {
  if (is.null(max_time)) return(Inf)
  if (!is.numeric(max_time) || length(max_time) != 1L || is.na(max_time) ||
      max_time <= 0) {
    stop_arg("`max_time` must be a positive number of seconds, or NULL for ",
             "no time budget, not ", format_value(max_time), ".")
  }
  as.double(max_time)
}

# Stops, naming the chain, the iteration and the parameters, when a kept draw
# is not finite. On the sampler's scale that is a failure of the chain; on
# the user's scale, with finite draws underneath, it is a response whose
# variance lies beyond the range of double precision.
check_finite_draws <- function(draws, names, settings, where) {
  for (chain in seq_along(draws)) {
    d <- draws[[chain]]
    n <- nrow(d$scalar)
    bad <- !is.finite(d$scalar)
    row_bad <- rowSums(bad) > 0 | !is.finite(d$deviance) |
      rowSums(!is.finite(matrix(d$alpha, n))) > 0 |
      rowSums(!is.finite(matrix(d$gamma, n))) > 0
    if (!any(row_bad)) next
    row <- which(row_bad)[1L]
    iteration <- settings$warmup + (row - 1L) * settings$thin + 1L
    params <- names[bad[row, ]]
    what <- if (length(params)) {
      paste0(" (", paste(utils::head(params, 5L), collapse = ", "),
             if (length(params) > 5L) ", ...", ")")
    } else {
      " (scores or deviance)"
    }
    if (where == "sampler") {
      stop_arg("Chain ", chain, " produced a non-finite draw at iteration ",
               iteration, what, "; ", sum(row_bad), " of its ", n,
               " kept draws are affected. The data or the prior leave a ",
               "parameter without information: check for environments or ",
               "genotypes with (nearly) identical responses, or use a ",
               "prior with `nu > 0`.")
    }
    stop_arg("Chain ", chain, " has draws at iteration ", iteration, what,
             " that do not fit in a double precision number on the scale ",
             "of the response (its variance is beyond 1e308); divide the ",
             "response by a power of ten and fit again.")
  }
  invisible()
}

# The sampler needs a matrix of reference scores even without terms.
alpha_reference <- function(alpha_ref, K) {
  if (K == 0L) matrix(0, nrow(alpha_ref), 1L) else alpha_ref
}

# The number of terms the model can carry. A score column is drawn on the
# sphere of the directions left free by the other columns and the
# sum-to-zero constraints; with per-environment variances the sampler has no
# joint moves of column pairs, so with K >= 2 every column needs at least two
# free directions, or it could only change sign.
check_model_size <- function(K, I, J, gge, env_var) {
  name <- if (gge) "GGE" else "AMMI"
  j_free <- if (gge) J else J - 1L
  max_k <- min(I - 1L, j_free)
  if (K > max_k) {
    stop_arg("`K` = ", K, " is too large: a", if (gge) " " else "n ", name,
             " model of ", I, " genotypes and ", J, " environments has at ",
             "most ", if (gge) "min(I - 1, J)" else "min(I - 1, J - 1)",
             " = ", max_k, " multiplicative term", plural(max_k), ".")
  }
  if (env_var && K >= 2L) {
    max_env <- min(I - 2L, j_free - 1L)
    if (K > max_env) {
      stop_arg("`K` = ", K, " is too large for `variance = \"environment\"`",
               ": with two or more terms each score column needs two free ",
               "directions, so a", if (gge) " " else "n ", name, " model of ",
               I, " genotypes and ", J, " environments can have at most ",
               if (gge) "min(I - 2, J - 1)" else "min(I - 2, J - 2)", " = ",
               max(max_env, 1L), " term", plural(max(max_env, 1L)),
               " (use `variance = \"common\"` for more).")
    }
  }
  invisible(K)
}

check_iterations <- function(chains, iter, warmup, thin, chunk_size) {
  chains <- check_count(chains, "chains", 1)
  iter <- check_count(iter, "iter", 1)
  warmup <- check_count(warmup, "warmup", 0)
  thin <- check_count(thin, "thin", 1)
  if (warmup >= iter) {
    stop_arg("`warmup` (", warmup, ") must be smaller than `iter` (", iter,
             ") so that some iterations are kept.")
  }
  if (thin > iter - warmup) {
    stop_arg("`thin` (", thin, ") is larger than the ", iter - warmup,
             " iterations after warm-up; at most one draw would be kept.")
  }
  chunk_size <- if (is.null(chunk_size)) {
    max(50L, as.integer(ceiling(iter / 10)))
  } else {
    check_count(chunk_size, "chunk_size", 1)
  }
  list(chains = chains, iter = iter, warmup = warmup, thin = thin,
       chunk_size = chunk_size)
}
