#' Fit many trials and traits at once
#'
#' Splits the data into trials by the `by` columns and fits every trial and
#' every trait in `response` with [qnv_fit()], each fit as one future, so
#' that the [future::plan()] in force spreads them: one after another by
#' default, over local workers with `plan(multisession)`, or over the nodes
#' of a cluster with a future.batchtools plan. A nested plan such as
#' `plan(list(tweak(multisession, workers = 4), sequential))` runs four
#' fits at a time with their chains one after another; the second level of
#' the plan is the one that spreads the chains of each fit.
#'
#' **Seeds.** Every fit gets its own seed, derived from `seed`, the trial
#' and the trait (not from the position of the fit, so adding a trial does
#' not change the others), and the chains of that fit their own streams as
#' in [qnv_fit()]. The draws are therefore the same under every plan.
#'
#' **Failures.** A fit that stops with an error (a constant trait, a trial
#' too small for its `K`, a design [qnv_fit()] refuses) is recorded with its
#' error and the other fits go on; the collection's `print()` lists which
#' failed and why. A worker that dies costs only the fit it was running,
#' recorded with its own worker's failure: the fits left go to the live
#' workers and then to fresh ones (those of a `multisession` plan are
#' started again; a cluster you made cannot be restarted from here, so the
#' fits left run in this session, with a warning). Warnings and messages of
#' each fit are kept with it rather than shown.
#'
#' **Interrupts.** Ctrl-C (or Esc) stops the call within a few seconds and
#' stops its workers too, as in [qnv_fit()]: a worker that does not answer
#' is shut down and the plan's workers are started afresh, so the next
#' parallel fit does not wait for abandoned work. The fits saved to `dir`
#' before the interrupt are kept.
#'
#' **Resuming.** With `dir`, each finished fit is written there as soon as it
#' is done (to a temporary file, then renamed, so a run killed at any moment
#' never leaves a half-written fit), under a name made from an MD5 hash of
#' the trial's data, the trait, the settings, the fit's seed and the
#' package version. A later call with the same `dir` loads the fits that
#' are there and runs only the others; a trial whose data or settings have
#' changed gets a new name and runs again. A saved file is loaded only if it
#' is the fit of the task it is named for (its trial, trait, settings, seed
#' and plots are checked); otherwise, as for a file that cannot be read, a
#' message says why and the fit runs again. Failed fits, and that of a
#' worker that died, are not saved: they run again on the next call. On a
#' cluster `dir` must be on a file system that the nodes share.
#'
#' **Limits.** Before any fit runs, the memory of every fit is estimated
#' from its size, chains and kept draws; one beyond 4 GB (or
#' `options(quenvale.max_memory_gb = ...)`) is refused, and a season whose
#' sampling would take more than an hour of processor time on an ordinary
#' machine is warned about. The estimate does not depend on the machine.
#'
#' @param data A data frame with one row per plot.
#' @param response The traits: a character vector of numeric columns, or a
#'   data frame with a column `response` and any of the columns `K`,
#'   `model` and `direction`, one row per trait.
#' @param genotype,environment Names of the genotype and environment
#'   columns.
#' @param by Names of the columns whose combinations are the trials (for
#'   example series, year, region), or `NULL` for a single trial.
#' @param ... Further arguments of [qnv_fit()] (`chains`, `iter`, `prior`,
#'   ...), the same for every fit. `progress` is `FALSE` unless given.
#' @param K,model The number of terms and the model: one value for all traits
#'   or a vector named by trait (a trait not named gets the default).
#'   Columns of the same name in a `response` table take precedence.
#' @param direction `"higher"` or `"lower"`: whether large values of the
#'   trait are better, used by [as.data.frame()][as.data.frame.qnv_fits]
#'   (selection) and [qnv_report()]; one value or a vector named by trait.
#' @param dir A directory where finished fits are saved and found again, or
#'   `NULL` to keep nothing. Created if missing; it must be writable.
#' @param seed A single whole number from which the seeds of all fits are
#'   derived; required with `dir`. `NULL` draws one from R's random stream.
#' @return An object of class `qnv_fits`: one entry per trial and trait, in
#'   the order of the trials in the data and of the traits in `response`.
#'   `print()` lists them, `x[[i]]` (or `x[[trial, trait]]`)
#'   returns one fit, and [as.data.frame()][as.data.frame.qnv_fits] stacks
#'   their selection, stability or prediction tables.
#' @seealso [qnv_report()] for an HTML report of the collection.
#' @examples
#' two <- rbind(transform(qnv_example, site = "north"),
#'              transform(qnv_example, site = "south",
#'                        yield = yield + rnorm(nrow(qnv_example))))
#' fits <- qnv_fit_many(two, "yield", "genotype", "environment", by = "site",
#'                      K = 1, chains = 2, iter = 200, seed = 1)
#' fits
#' fits[["south", "yield"]]
#' head(as.data.frame(fits, what = "stability"))
#' @export
qnv_fit_many <- function(data, response, genotype, environment, by = NULL,
                         ..., K = 2, model = "ammi", direction = "higher",
                         dir = NULL, seed = NULL) {
  if (!is.data.frame(data)) {
    stop_arg("`data` must be a data frame, not ", describe_object(data), ".")
  }
  if (!nrow(data)) stop_arg("`data` has no rows.")
  traits <- trait_table(response, data, K, model, direction)
  check_column_name(genotype, "genotype", data)
  check_column_name(environment, "environment", data)
  trials <- split_trials(data, by, c(genotype, environment))
  settings <- list(...)
  check_fit_settings(settings)
  if (is.null(settings$progress)) settings$progress <- FALSE
  if (!is.null(seed) && !is_count(seed)) {
    stop_arg("`seed` must be NULL or a single non-negative whole number, ",
             "not ", format_value(seed), ".")
  }
  if (!is.null(dir)) {
    if (is.null(seed)) {
      stop_arg("`seed` must be given with `dir`, so that a later call ",
               "finds the same fits there.")
    }
    check_fit_dir(dir)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)

  tasks <- make_fit_tasks(trials, traits, genotype, environment, settings,
                          seed)
  check_season_size(tasks)
  results <- vector("list", length(tasks))
  paths <- if (!is.null(dir)) {
    file.path(dir, paste0(vapply(tasks, `[[`, "", "key"), ".rds"))
  }
  todo <- seq_along(tasks)
  if (!is.null(dir)) {
    for (i in todo) results[i] <- list(load_saved_fit(paths[i], tasks[[i]]))
    todo <- which(vapply(results, is.null, logical(1)))
  }
  if (length(todo)) {
    # the largest trials first, so that the workers finish close together
    todo <- todo[order(-vapply(tasks[todo], `[[`, 0, "cost"))]
    results[todo] <- run_fit_tasks(tasks[todo], paths[todo])
  }
  new_qnv_fits(tasks, results, seed = seed, dir = dir)
}

# Refuses, before any fit runs, a fit whose memory would be beyond the
# limit, and warns once when the season's sampling would take more than an
# hour (see check_run_size()). The iterations are checked as qnv_fit()
# checks them, with its defaults for what `...` leaves out.
check_season_size <- function(tasks) {
  defaults <- formals(qnv_fit)
  setting <- function(args, name) {
    if (is.null(args[[name]])) eval(defaults[[name]], args) else args[[name]]
  }
  total <- list(bytes = 0, seconds = 0)
  for (task in tasks) {
    a <- task$args
    chains <- setting(a, "chains")
    iter <- setting(a, "iter")
    run <- check_iterations(chains, iter,
                            setting(c(a, list(iter = iter)), "warmup"),
                            setting(a, "thin"), a$chunk_size)
    max_draws <- if (is.null(a$max_draws)) {
      default_max_draws(run$chains,
                        check_flag(setting(a, "until_converged"),
                                   "until_converged"))
    } else {
      check_count(a$max_draws, "max_draws", 1)
    }
    d <- task$data
    size <- run_size(run$chains, run$iter, run$warmup, run$thin, max_draws,
                     length(unique(d[[a$genotype]])),
                     length(unique(d[[a$environment]])), task$K, nrow(d),
                     task$model == "gge",
                     is.character(a$variance) &&
                       isTRUE(startsWith("environment", a$variance)))
    check_run_size(list(bytes = size$bytes, seconds = 0),
                   paste0("The fit of trait ", task$trait, " in trial ",
                          task$trial))
    total$seconds <- total$seconds + size$seconds
  }
  check_run_size(total, "The season")
}

# One row per trait with its K, model and direction: from a table, or from
# a vector of names with the named (or single) values of K, model and
# direction.
trait_table <- function(response, data, K, model, direction) {
  if (is.data.frame(response)) {
    if (!"response" %in% names(response)) {
      stop_arg("A `response` table needs a column `response` naming the ",
               "traits.")
    }
    extra <- setdiff(names(response), c("response", "K", "model",
                                        "direction"))
    if (length(extra)) {
      stop_arg("The `response` table has unknown column",
               plural(length(extra)), " ", paste(extra, collapse = ", "),
               "; it may have response, K, model and direction.")
    }
    table <- response
    names_ <- as.character(table$response)
  } else {
    if (!is.character(response) || !length(response) || anyNA(response)) {
      stop_arg("`response` must name one or more columns of `data`, not ",
               describe_object(response), ".")
    }
    names_ <- response
    table <- data.frame(response = names_, stringsAsFactors = FALSE)
  }
  if (anyDuplicated(names_)) {
    stop_arg("`response` names the trait ",
             names_[anyDuplicated(names_)], " twice.")
  }
  for (r in names_) {
    if (!r %in% names(data)) {
      stop_arg("`response` names ", r, ", which is not a column of `data`.")
    }
    if (!is.numeric(data[[r]])) {
      stop_arg("`response` names ", r, ", which is not numeric (it is ",
               describe_object(data[[r]]), ").")
    }
  }
  per_trait <- function(value, arg) {
    if (arg %in% names(table)) return(table[[arg]])
    named <- !is.null(names(value))
    if (named) {
      unknown <- setdiff(names(value), names_)
      if (length(unknown)) {
        stop_arg("`", arg, "` is given for ", paste(unknown, collapse = ", "),
                 ", which ", if (length(unknown) > 1L) "are" else "is",
                 " not in `response`.")
      }
      default <- formals(qnv_fit_many)[[arg]]
      out <- rep(default, length(names_))
      out[names_ %in% names(value)] <- value[names_[names_ %in% names(value)]]
      return(out)
    }
    if (length(value) != 1L) {
      stop_arg("`", arg, "` must be one value or a vector named by trait.")
    }
    rep(value, length(names_))
  }
  out <- data.frame(trait = names_, stringsAsFactors = FALSE)
  out$K <- per_trait(K, "K")
  out$model <- as.character(per_trait(model, "model"))
  out$direction <- as.character(per_trait(direction, "direction"))
  for (i in seq_len(nrow(out))) {
    check_count(out$K[i], "K", 0)
    if (!out$model[i] %in% c("ammi", "gge")) {
      stop_arg("`model` of ", out$trait[i], " must be \"ammi\" or \"gge\", ",
               "not ", format_value(out$model[i]), ".")
    }
    if (!out$direction[i] %in% c("higher", "lower")) {
      stop_arg("`direction` of ", out$trait[i], " must be \"higher\" or ",
               "\"lower\", not ", format_value(out$direction[i]), ".")
    }
  }
  out$K <- as.integer(out$K)
  out
}

check_column_name <- function(x, arg, data) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop_arg("`", arg, "` must be a single column name, not ",
             describe_object(x), ".")
  }
  if (!x %in% names(data)) {
    stop_arg("`", arg, "` names ", x, ", which is not a column of `data`.")
  }
  invisible(x)
}

# The trials: a list of row indices per combination of the `by` columns, in
# the order in which the combinations first appear, and a table of the
# combinations with a label per trial.
split_trials <- function(data, by, used) {
  if (is.null(by)) {
    return(list(rows = list(seq_len(nrow(data))),
                table = data.frame(trial = "all", stringsAsFactors = FALSE),
                data = data))
  }
  if (!is.character(by) || !length(by) || anyNA(by)) {
    stop_arg("`by` must be NULL or names of columns of `data`, not ",
             describe_object(by), ".")
  }
  missing <- setdiff(by, names(data))
  if (length(missing)) {
    stop_arg("`by` names ", paste(missing, collapse = ", "), ", which ",
             if (length(missing) > 1L) "are not columns" else
               "is not a column", " of `data`.")
  }
  if (any(by %in% used)) {
    stop_arg("`by` cannot include the genotype or environment column (",
             paste(intersect(by, used), collapse = ", "), ").")
  }
  keys <- lapply(by, function(b) as.character(data[[b]]))
  na <- Reduce(`|`, lapply(keys, is.na))
  if (any(na)) {
    stop_arg("`by` columns have missing values in ", sum(na), " row",
             plural(sum(na)), " (first: row ", which(na)[1L], "); every ",
             "plot must belong to a trial.")
  }
  label <- do.call(paste, c(keys, sep = " / "))
  first <- !duplicated(label)
  levels <- label[first]
  rows <- split(seq_len(nrow(data)), factor(label, levels = levels))
  table <- data.frame(trial = levels, stringsAsFactors = FALSE)
  for (b in by) table[[b]] <- data[[b]][first]
  list(rows = unname(rows), table = table, data = data)
}

# Arguments of qnv_fit() that the collection sets itself.
reserved_settings <- c("data", "response", "genotype", "environment", "K",
                       "model", "seed")

check_fit_settings <- function(settings) {
  nm <- names(settings)
  if (length(settings) && (is.null(nm) || any(!nzchar(nm)))) {
    stop_arg("Arguments passed on to qnv_fit() in `...` must be named.")
  }
  known <- setdiff(names(formals(qnv_fit)), reserved_settings)
  unknown <- setdiff(nm, known)
  if (length(unknown)) {
    stop_arg("qnv_fit() has no argument ", paste(unknown, collapse = ", "),
             if (any(unknown %in% reserved_settings))
               " to set in `...` (give it to qnv_fit_many() itself)",
             ".")
  }
  invisible(settings)
}

# Creates `dir` if needed and makes sure a file can be written and renamed
# there, before any fit runs.
check_fit_dir <- function(dir) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
    stop_arg("`dir` must be NULL or a single directory path, not ",
             describe_object(dir), ".")
  }
  if (!dir.exists(dir)) {
    suppressWarnings(dir.create(dir, recursive = TRUE))
  }
  probe <- file.path(dir, paste0(".quenvale-probe-", Sys.getpid()))
  ok <- dir.exists(dir) &&
    isTRUE(suppressWarnings(file.create(probe))) &&
    isTRUE(suppressWarnings(file.rename(probe, paste0(probe, "-renamed"))))
  unlink(c(probe, paste0(probe, "-renamed")))
  if (!ok) {
    stop_arg("`dir` (", dir, ") cannot be written: finished fits could not ",
             "be saved there. Choose a directory you can write to.")
  }
  invisible(dir)
}

# One task per trial and trait: its data (only the columns the fit reads),
# its arguments of qnv_fit(), its seed, a hash key and a rough cost.
make_fit_tasks <- function(trials, traits, genotype, environment, settings,
                           seed) {
  tasks <- list()
  for (t in seq_along(trials$rows)) {
    label <- trials$table$trial[t]
    for (r in seq_len(nrow(traits))) {
      trait <- traits$trait[r]
      d <- data_of_trial(trials, t, trait, genotype, environment)
      if (!nrow(d)) {
        stop_arg("`response` ", trait, " has no observed value in trial ",
                 label, "; leave the trait out of that trial's data or ",
                 "out of `response`.")
      }
      fit_seed <- fit_seed(seed, label, trait)
      args <- c(list(response = trait, genotype = genotype,
                     environment = environment, K = traits$K[r],
                     model = traits$model[r]),
                settings, list(seed = fit_seed))
      key <- hash_object(list(data = d, args = args,
                              version = as.character(
                                utils::packageVersion("quenvale"))))
      tasks[[length(tasks) + 1L]] <- list(
        trial = label, trait = trait, trial_index = t,
        K = traits$K[r], model = traits$model[r],
        direction = traits$direction[r], data = d, args = args,
        seed = fit_seed, key = key,
        cost = as.double(nrow(d)) * (traits$K[r] + 1)
      )
    }
  }
  tasks
}

# The rows of trial t with a value of the trait, and only the columns the
# fit reads, with plain row names and only the factor levels present, so
# that the hash depends on this trial's data only (not on the genotypes of
# other trials).
data_of_trial <- function(trials, t, trait, genotype, environment) {
  d <- trials$data[trials$rows[[t]], c(genotype, environment, trait), drop = FALSE]
  d <- droplevels(d[!is.na(d[[trait]]), , drop = FALSE])
  rownames(d) <- NULL
  d
}

# A fit's seed from the collection's seed, the trial and the trait: the
# first 31 bits of the MD5 hash of the three, so that it does not depend on
# which other fits the collection holds.
fit_seed <- function(seed, trial, trait) {
  h <- hash_object(list(seed = as.integer(seed), trial = trial,
                        trait = trait))
  bits <- strtoi(strsplit(substr(h, 1L, 8L), "")[[1L]], 16L)
  sum(bits * 16^(7:0)) %% .Machine$integer.max
}

# The MD5 hash of an R object, through its serialisation written to a
# temporary file (tools::md5sum() reads files).
hash_object <- function(x) {
  file <- tempfile("quenvale-hash-")
  on.exit(unlink(file), add = TRUE)
  con <- file(file, "wb")
  serialize(x, con, version = 3L)
  close(con)
  unname(tools::md5sum(file))
}

# The fit saved for `task` by an earlier run, or NULL if there is none. A
# file that cannot be read, or that holds another task's fit (copied or
# edited by hand, or written by something else), is not used: the task runs
# again, with a message saying why.
load_saved_fit <- function(path, task) {
  if (!file.exists(path)) return(NULL)
  out <- tryCatch(readRDS(path), error = function(e) NULL)
  why <- if (!is.list(out) || !inherits(out$fit, "qnv_fit")) {
    "it does not hold a fit"
  } else {
    saved_fit_mismatch(out, task)
  }
  if (!is.null(why)) {
    message("The saved fit ", basename(path), " is not used: ", why,
            ". The fit of trait ", task$trait, " in trial ", task$trial,
            " runs again.")
    return(NULL)
  }
  out$resumed <- TRUE
  out
}

# Why a saved record is not the fit of `task`, or NULL when it is: the
# trial, trait and key written with it, the fit's trait, columns, K, model
# and seed, the arguments of its call, and the plots it was fitted to are
# each checked against the task.
saved_fit_mismatch <- function(record, task) {
  fit <- record$fit
  saved <- record$task
  if (!is.list(saved) || !identical(saved$trial, task$trial) ||
      !identical(saved$trait, task$trait)) {
    return(paste0("it was saved for ",
                  if (is.list(saved) && is.character(saved$trait) &&
                      is.character(saved$trial)) {
                    paste0("trait ", saved$trait, " in trial ", saved$trial)
                  } else "no known trial and trait"))
  }
  if (!identical(saved$key, task$key)) {
    return("it was saved for other data or settings")
  }
  tr <- fit$trial
  args <- task$args
  if (!identical(tr$response, task$trait) ||
      !identical(tr$genotype, args$genotype) ||
      !identical(tr$environment, args$environment)) {
    return(paste0("its fit is of trait ", format_value(tr$response)))
  }
  if (!identical(fit$K, as.integer(task$K)) ||
      !identical(fit$model, task$model) ||
      !isTRUE(as.double(fit$seed) == as.double(task$seed))) {
    return("its fit has another K, model or seed")
  }
  call_args <- tryCatch(as.list(fit$call)[-1L], error = function(e) NULL)
  call_args$data <- NULL
  if (!setequal(names(call_args), names(args)) ||
      !identical(call_args[sort(names(args))], args[sort(names(args))])) {
    return("its fit was made with other settings")
  }
  # the plots: the same values in the same cells, unless the fit was made
  # from cell means or without sparse levels, which change them
  if (!isTRUE(args$cell_means) && !isTRUE(args$drop_sparse) &&
      !same_plots(tr, task$data, task$trait, args$genotype,
                  args$environment)) {
    return("its fit was made from other data")
  }
  NULL
}

# Whether a fitted trial holds exactly the plots of `data`: genotype,
# environment and response of every plot, in any order.
same_plots <- function(trial, data, response, genotype, environment) {
  n <- length(trial$y)
  if (!is.numeric(trial$y) || n != nrow(data) ||
      length(trial$gen_index) != n || length(trial$env_index) != n) {
    return(FALSE)
  }
  fitted <- data.frame(g = trial$genotypes[trial$gen_index],
                       e = trial$environments[trial$env_index],
                       y = trial$y, stringsAsFactors = FALSE)
  given <- data.frame(g = as.character(data[[genotype]]),
                      e = as.character(data[[environment]]),
                      y = as.double(data[[response]]),
                      stringsAsFactors = FALSE)
  sorted <- function(d) {
    d <- d[order(d$g, d$e, d$y), , drop = FALSE]
    rownames(d) <- NULL
    d
  }
  isTRUE(all.equal(sorted(fitted), sorted(given), tolerance = 0))
}

# Runs the tasks as futures, in the order given, through run_in_workers():
# an interrupt stops every worker as it stops the chains of a fit. Returns
# the records in the same order. Each worker saves its own fit when `paths`
# is given, so a fit is kept even if this session dies before collecting
# it. A worker that dies costs the fit it was running, recorded with the
# failure of its own future; the fits left go to the live workers and to
# fresh ones.
run_fit_tasks <- function(tasks, paths = NULL) {
  labels <- vapply(tasks, function(t) paste(t$trial, t$trait, sep = " / "),
                   "")
  args <- lapply(seq_along(tasks), function(i) {
    list(task = tasks[[i]], path = paths[i])
  })
  seeds <- lapply(tasks, function(t) fit_stream(t$seed))
  out <- run_in_workers(length(tasks), "fit_task_piece", args, seeds = seeds,
                        failures = "record", each = TRUE, labels = labels)
  for (i in seq_along(out)) {
    if (inherits(out[[i]], "qnv_worker_failure")) {
      out[[i]] <- failed_record(out[[i]], NA_real_, worker = TRUE)
    }
  }
  out
}

# One task as a piece of run_in_workers().
fit_task_piece <- function(i, task, path) fit_task_worker(task, path)

# An L'Ecuyer-CMRG seed for the future of a fit: the fit itself sets its
# chains' streams from its integer seed, so this only keeps future from
# warning about random numbers drawn without a declared seed.
fit_stream <- function(seed) {
  with_rng_state({
    RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
    set.seed(seed)
    get(".Random.seed", envir = globalenv())
  })
}

# The work of one fit in a worker: qnv_fit() with the task's arguments,
# its warnings and messages kept, its error caught, and the finished fit
# saved to `path` (written to a temporary file and renamed, so that the
# file is either whole or absent).
fit_task_worker <- function(task, path = NULL) {
  started <- proc.time()[["elapsed"]]
  warnings <- character(0)
  messages <- character(0)
  env <- new.env(parent = asNamespace("quenvale"))
  env$data <- task$data
  call <- as.call(c(list(quote(qnv_fit), data = quote(data)), task$args))
  out <- tryCatch(
    withCallingHandlers(
      {
        fit <- eval(call, env)
        list(fit = fit, error = NULL)
      },
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        messages <<- c(messages, sub("\n$", "", conditionMessage(m)))
        invokeRestart("muffleMessage")
      }
    ),
    error = function(e) failed_record(e, NA_real_)
  )
  out$warnings <- warnings
  out$messages <- messages
  out$time <- proc.time()[["elapsed"]] - started
  out$resumed <- FALSE
  if (!is.null(out$fit)) {
    out$verdict <- verdict_label(out$fit)
    # what the saved file is the fit of, checked when it is loaded again
    out$task <- task[c("trial", "trait", "key")]
    if (!is.null(path) && !is.na(path)) save_fit_record(out, path)
  }
  out
}

failed_record <- function(e, time, worker = FALSE) {
  msg <- conditionMessage(e)
  if (worker) msg <- paste("the worker running this fit failed:", msg)
  list(fit = NULL, error = msg, warnings = character(0),
       messages = character(0), time = time, resumed = FALSE)
}

save_fit_record <- function(record, path) {
  tmp <- paste0(path, ".tmp-", Sys.getpid(), "-",
                basename(tempfile("")))
  saveRDS(record, tmp)
  if (!file.rename(tmp, path)) {
    unlink(tmp)
    warning("Could not save the fit to ", path, ".", call. = FALSE)
  }
  invisible(path)
}

# A short verdict: converged, or what falls short.
verdict_label <- function(fit) {
  v <- fit_verdict(fit)
  if (v$ok) return("converged")
  if (isTRUE(v$few)) return("not converged (too few draws)")
  sprintf("not converged (%s of %s)", worst_measure(v$worst),
          v$worst$variable)
}
