# Fuzzer of the sampler routine: mutated calls of the one .Call routine
# (wrong types and lengths, NA/NaN/Inf, extreme values, empty dimensions,
# mismatched K), each run guarded in a child R process, counting
#   crashes    the child process died during the call,
#   hangs      the call ran longer than --timeout seconds (then killed),
#   non-finite the call returned without an error but with a non-finite draw,
#   sanitizer  AddressSanitizer / UndefinedBehaviorSanitizer reports, when the
#              package in --lib was built with -fsanitize=address,undefined.
# Calls that end in an R error are the expected outcome of a bad call.
#
# Run by hand, never by the test suite:
#   Rscript bench/fuzz-routine.R --calls 10000 --lib /path/to/library
#   Rscript bench/fuzz-routine.R --calls 300 --lib /path/to/asan-library --asan
# Options: --calls N, --first N (index of the first call), --batch N (calls
# per child process), --timeout S, --lib DIR, --asan (preload libasan in the
# children), --out FILE (an .rds of every call's outcome).
# Call i is a function of i alone, so a reported call is reproduced with
#   Rscript bench/fuzz-routine.R --first i --calls 1 --lib ...
# and its arguments saved (as a list for do.call) with --first i --dump FILE.

options(warn = 1)
arg_value <- function(flag, default) {
  args <- commandArgs(TRUE)
  at <- match(flag, args)
  if (is.na(at)) default else args[at + 1L]
}
n_calls <- as.integer(arg_value("--calls", "200"))
first <- as.integer(arg_value("--first", "1"))
batch_size <- as.integer(arg_value("--batch", "250"))
timeout <- as.numeric(arg_value("--timeout", "30"))
lib <- arg_value("--lib", .libPaths()[1])
asan <- "--asan" %in% commandArgs(TRUE)
out_file <- arg_value("--out", file.path(tempdir(), "fuzz-routine.rds"))
stopifnot(requireNamespace("callr", quietly = TRUE))

# Everything below `fuzz_child` runs in the child process: it builds call i,
# runs it and appends one line per call to the log, "start i" before and
# "end i <outcome> <detail>" after.
fuzz_child <- function(lib, indices, log_file, dump = NULL) {
  .libPaths(c(lib, .libPaths()))
  routine <- getFromNamespace("_quenvale_qnv_gibbs_cpp", "quenvale")

  scores <- function(n, K, centred) {
    if (K == 0) return(matrix(0, n, 0))
    X <- matrix(rnorm(n * K), n, K)
    if (centred) X <- cbind(1, X)
    Q <- qr.Q(qr(X))
    Q[, ncol(Q) - K + seq_len(K), drop = FALSE]
  }

  # A valid call on a small simulated trial.
  valid_call <- function() {
    I <- sample(2:6, 1)
    J <- sample(2:5, 1)
    gge <- runif(1) < 0.4
    env_var <- runif(1) < 0.5
    K <- sample(0:max(0, min(I - 1, if (gge) J else J - 1)), 1)
    r <- sample(1:3, 1)
    cell_n <- matrix(r, I, J)
    if (runif(1) < 0.5) cell_n[sample(I * J, 2)] <- sample(0:max(0, r - 1), 2, TRUE)
    y_cells <- matrix(rnorm(I * J, 10, 2), I, J)
    obs <- expand.grid(i = seq_len(I), j = seq_len(J), k = seq_len(r))
    obs <- obs[obs$k <= cell_n[cbind(obs$i, obs$j)], ]
    obs$y <- y_cells[cbind(obs$i, obs$j)] + rnorm(nrow(obs), sd = 0.5)
    cell <- obs$i + I * (obs$j - 1)
    cell_sum <- matrix(0, I, J)
    cell_sumsq <- matrix(0, I, J)
    for (o in seq_len(nrow(obs))) {
      cell_sum[cell[o]] <- cell_sum[cell[o]] + obs$y[o]
      cell_sumsq[cell[o]] <- cell_sumsq[cell[o]] + obs$y[o]^2
    }
    alpha <- scores(I, K, TRUE)
    n_iter <- sample(1:4, 1)
    list(
      cell_sum = cell_sum, cell_sumsq = cell_sumsq, cell_n = cell_n, r = r, K = K,
      gge = gge, env_var = env_var,
      prior_list = list(
        mu_mean = 0, mu_var = 100, tau_var = 10, delta_var = 10,
        lambda_mean = rep(0, K), lambda_var = 10, nu = 2, conj = runif(1) < 0.3, n0 = 1,
        P0 = matrix(0, I, K), Q0 = matrix(0, J, K),
        tau_mean = rep(0, I), delta_mean = rep(0, J), s2 = 0.25
      ),
      init_list = list(
        sigma2 = rep(0.5, if (env_var) J else 1), lambda = rev(seq_len(K)) + 1,
        alpha = alpha, gamma = scores(J, K, !gge)
      ),
      alpha_ref = alpha, align_signs = runif(1) < 0.7,
      n_iter = n_iter, keep_mask = rep(1L, n_iter),
      y_obs = obs$y, obs_cell = cell - 1, obs_loglik = runif(1) < 0.7
    )
  }

  pick <- function(x) x[[sample(length(x), 1)]]
  odd_values <- list(
    NULL, NA, NA_real_, NA_integer_, NaN, Inf, -Inf, 0, -1, 1e5, 1e10, 3e9, -3e9, 2.5, 1e308,
    -1e308, 1e-308, .Machine$integer.max, -.Machine$integer.max, "a", TRUE, c(1, 2),
    numeric(0), integer(0), list(), list(1), matrix(0, 0, 0), matrix(1, 0, 3),
    matrix(1, 3, 0), matrix(NaN, 2, 2), 1:3, complex(real = 1, imaginary = 1)
  )
  prior_keys <- c("mu_mean", "mu_var", "tau_var", "delta_var", "lambda_mean", "lambda_var",
                  "nu", "conj", "n0", "P0", "Q0", "tau_mean", "delta_mean", "s2")
  init_keys <- c("sigma2", "lambda", "alpha", "gamma", "mu", "tau", "delta")

  # One mutation of a valid call; `label` collects what was changed.
  label <- character(0)
  note <- function(...) label <<- c(label, paste0(...))
  mutate <- function(a) {
    # an earlier mutation may have emptied or replaced the table
    I <- max(1L, NROW(a$cell_sum))
    J <- max(1L, NCOL(a$cell_sum))
    kind <- sample(c("argument", "prior", "init", "cell", "K", "r", "obs", "mask",
                     "extreme", "empty", "scale"), 1,
                   prob = c(3, 3, 3, 2, 2, 1.5, 1, 1, 2, 1, 1))
    switch(kind,
      argument = {
        at <- sample(16, 1)
        value <- pick(odd_values)
        note("arg ", at, " = ", deparse1(value))
        a[at] <- list(value)
      },
      prior = {
        key <- sample(prior_keys, 1)
        value <- if (runif(1) < 0.15) "<removed>" else pick(odd_values)
        note("prior ", key, " = ", deparse1(value))
        if (identical(value, "<removed>")) a$prior_list[[key]] <- NULL else a$prior_list[key] <- list(value)
      },
      init = {
        key <- sample(init_keys, 1)
        if (runif(1) < 0.15) {
          note("init ", key, " removed")
          a$init_list[[key]] <- NULL
        } else {
          value <- pick(odd_values)
          note("init ", key, " = ", deparse1(value))
          a$init_list[key] <- list(value)
          if (key == "mu" && runif(1) < 0.5) a$init_list[c("tau", "delta")] <- list(rnorm(I), rnorm(J))
        }
      },
      cell = {
        what <- sample(c("cell_sum", "cell_sumsq", "cell_n"), 1)
        value <- pick(list(NA, NaN, Inf, -Inf, -1, 1e300, -1e300, 2.5, 1e9, 1e150))
        note(what, " cell = ", value)
        if (length(a[[what]]) > 0) a[[what]][sample(length(a[[what]]), 1)] <- value
      },
      K = {
        # a K that the starting values, priors or table do not share
        a$K <- pick(list(a$K + 1, a$K - 1, a$K + 2, 1e5, 1e9, I, J, J + 1, 2^31, -2^31))
        note("K = ", a$K)
      },
      r = {
        a$r <- pick(list(NA, NA_integer_, -1, 0, 0.5, 2.5, 1e5, 1e9, 2^31, 2^33, Inf, a$r + 1, 1e4))
        note("r = ", a$r)
      },
      obs = {
        n <- length(a$y_obs)
        if (n == 0) return(a)
        if (runif(1) < 0.5) {
          a$y_obs[sample(n, 1)] <- pick(list(NA, NaN, Inf, 1e300))
          note("y_obs entry changed")
        } else {
          a$obs_cell[sample(n, 1)] <- pick(list(-1, I * J, 1e12, NA, 0.5, 2^53))
          note("obs_cell entry changed")
        }
        a$obs_loglik <- TRUE
      },
      mask = {
        a$keep_mask <- pick(list(integer(0), c(NA_integer_, 1L), c(2L, -1L, 1L, 1L), rep(0L, 4),
                                 c(.Machine$integer.max, 0L), rep(1e6L, 4), -1L))
        note("keep_mask = ", deparse1(a$keep_mask))
      },
      extreme = {
        where <- sample(c("prior", "init"), 1)
        value <- pick(list(1e308, -1e308, 1e200, 1e-300, 1e150))
        if (where == "prior") {
          key <- sample(prior_keys, 1)
          note("prior ", key, " entry = ", value)
          x <- a$prior_list[[key]]
          if (is.numeric(x) && length(x) > 0) x[sample(length(x), 1)] <- value
          a$prior_list[[key]] <- x
        } else {
          key <- sample(c("sigma2", "lambda", "alpha", "gamma"), 1)
          note("init ", key, " entry = ", value)
          x <- a$init_list[[key]]
          if (length(x) > 0) x[sample(length(x), 1)] <- value
          a$init_list[[key]] <- x
        }
      },
      empty = {
        a$cell_sum <- pick(list(matrix(0, 0, J), matrix(0, I, 0), matrix(0, 0, 0)))
        note("cell_sum ", paste(dim(a$cell_sum), collapse = " x "))
      },
      scale = {
        # a whole table of huge or tiny values
        f <- pick(list(1e100, 1e150, 1e-150, -1e99))
        note("table scaled by ", f)
        a$cell_sum <- a$cell_sum * f
        a$cell_sumsq <- a$cell_sumsq * f^2
        a$y_obs <- a$y_obs * f
      }
    )
    a
  }

  make_call <- function(i) {
    set.seed(i)
    label <<- character(0)
    a <- valid_call()
    # about one call in ten is left valid, to see that valid calls run clean
    if (runif(1) < 0.9) for (m in seq_len(sample(1:3, 1, prob = c(6, 3, 1)))) a <- mutate(a)
    a
  }

  # Draws that a call stored: the mask entries of the iterations run.
  stored_draws <- function(a) {
    n_iter <- suppressWarnings(as.integer(a$n_iter))
    mask <- a$keep_mask
    if (length(n_iter) != 1 || is.na(n_iter) || n_iter <= 0 || !is.numeric(mask)) return(0)
    sum(mask[seq_len(min(n_iter, length(mask)))] != 0, na.rm = TRUE)
  }

  non_finite <- function(res, a) {
    parts <- c("scalar", "alpha", "gamma", "deviance", "lmean", "lm2")
    bad <- parts[vapply(parts, function(p) any(!is.finite(res[[p]])), logical(1))]
    # lse is the log of a sum over the stored draws, accumulated only with
    # obs_loglik: -Inf when none is stored or it is off
    if (isTRUE(as.logical(a$obs_loglik)) && stored_draws(a) > 0 && any(!is.finite(res$lse))) {
      bad <- c(bad, "lse")
    }
    bad
  }

  if (!is.null(dump)) return(saveRDS(make_call(indices[1]), dump))
  for (i in indices) {
    a <- tryCatch(make_call(i), error = function(e) e)
    if (inherits(a, "error")) {
      cat("start", i, "\nend", i, "fuzzer", conditionMessage(a), "\n", file = log_file, append = TRUE)
      next
    }
    what <- paste0("I=", NROW(a$cell_sum), " J=", NCOL(a$cell_sum), " K=", deparse1(a$K),
                   " gge=", deparse1(a$gge), " env_var=", deparse1(a$env_var), " | ",
                   paste(label, collapse = "; "))
    cat("start", i, gsub("[\n ]+", " ", what), "\n", file = log_file, append = TRUE)
    set.seed(i)
    res <- tryCatch(
      suppressWarnings(do.call(.Call, c(list(routine), unname(a)))),
      error = function(e) e
    )
    outcome <- if (inherits(res, "error")) {
      c("error", gsub("[\n ]+", " ", substr(conditionMessage(res), 1, 90)))
    } else {
      bad <- non_finite(res, a)
      if (length(bad)) c("nonfinite", paste(bad, collapse = ",")) else c("ok", "")
    }
    cat("end", i, outcome[1], outcome[2], "\n", file = log_file, append = TRUE)
  }
  invisible(NULL)
}

read_log <- function(log_file) {
  if (!file.exists(log_file)) return(character(0))
  readLines(log_file, warn = FALSE)
}

# Runs calls[...] in child processes, a batch at a time; a child that dies
# or overruns the timeout of its current call is replaced by a new one
# starting after that call.
run_fuzz <- function(calls) {
  outcome <- rep(NA_character_, length(calls))
  detail <- rep("", length(calls))
  described <- rep("", length(calls))
  names(outcome) <- calls
  work <- tempfile("fuzz-")
  dir.create(work)
  env <- callr::rcmd_safe_env()
  if (asan) {
    env <- c(env,
             LD_PRELOAD = system2("gcc", "-print-file-name=libasan.so", stdout = TRUE),
             ASAN_OPTIONS = "detect_leaks=0:abort_on_error=0:halt_on_error=0",
             UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=0")
  }
  sanitizer_lines <- character(0)
  todo <- calls
  n_children <- 0
  while (length(todo)) {
    batch <- utils::head(todo, batch_size)
    n_children <- n_children + 1
    log_file <- file.path(work, sprintf("log-%d.txt", n_children))
    err_file <- file.path(work, sprintf("stderr-%d.txt", n_children))
    child <- callr::r_bg(fuzz_child, args = list(lib = lib, indices = batch, log_file = log_file),
                         env = env, stdout = "|", stderr = err_file, supervise = TRUE)
    current <- NA
    current_since <- Sys.time()
    repeat {
      child$wait(500)
      while (length(child$read_output_lines())) NULL
      # whether it was alive is taken before the log is read, so that a
      # child that wrote its last line and ended is not counted as crashed
      alive <- child$is_alive()
      lines <- read_log(log_file)
      starts <- grep("^start ", lines, value = TRUE)
      ends <- grep("^end ", lines, value = TRUE)
      for (st in starts) {
        key <- sub("^start ([0-9]+).*", "\\1", st)
        described[match(key, calls)] <- sub("^start [0-9]+ ", "", st)
      }
      for (e in ends) {
        parts <- strsplit(e, " ", fixed = TRUE)[[1]]
        key <- parts[2]
        if (is.na(outcome[key])) {
          outcome[key] <- parts[3]
          detail[match(key, calls)] <- paste(parts[-(1:3)], collapse = " ")
        }
      }
      last_start <- if (length(starts)) sub("^start ([0-9]+).*", "\\1", utils::tail(starts, 1)) else NA
      if (!identical(last_start, current)) {
        current <- last_start
        current_since <- Sys.time()
      }
      if (!alive) {
        if (is.na(current)) {
          stop("a child process ended before its first call:\n",
               paste(read_log(err_file), collapse = "\n"))
        }
        if (is.na(outcome[current])) {
          outcome[current] <- "crash"
          detail[match(current, calls)] <- paste("exit status", child$get_exit_status())
        }
        break
      }
      if (!is.na(current) && is.na(outcome[current]) &&
          as.numeric(difftime(Sys.time(), current_since, units = "secs")) > timeout) {
        child$kill()
        outcome[current] <- "hang"
        detail[match(current, calls)] <- sprintf("over %g s", timeout)
        break
      }
    }
    if (file.exists(err_file)) {
      err <- readLines(err_file, warn = FALSE)
      sanitizer_lines <- c(sanitizer_lines,
                           grep("runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer",
                                err, value = TRUE))
    }
    todo <- calls[is.na(outcome)]
    # the outcomes so far, for a look at a long run before it ends
    saveRDS(list(outcome = outcome, detail = detail, call = described,
                 sanitizer = sanitizer_lines, children = n_children), out_file)
    # calls of the batch that a dead or killed child never started run again
  }
  list(outcome = outcome, detail = detail, call = described, sanitizer = sanitizer_lines,
       children = n_children)
}

# --dump FILE: save the sixteen arguments of call --first to FILE and stop.
dump <- arg_value("--dump", NA)
if (!is.na(dump)) {
  fuzz_child(lib, first, NULL, dump)
  quit(save = "no")
}

calls <- as.character(seq(first, length.out = n_calls))
started <- Sys.time()
result <- run_fuzz(calls)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
saveRDS(result, out_file)

counts <- table(factor(result$outcome,
                       levels = c("ok", "error", "nonfinite", "crash", "hang", "fuzzer")))
cat(sprintf("%d calls in %.0f s (%d child processes), library %s%s\n", n_calls, elapsed,
            result$children, lib, if (asan) " with ASan/UBSan" else ""))
print(counts)
cat("sanitizer reports:", length(result$sanitizer), "\n")
if (length(result$sanitizer)) print(utils::head(unique(result$sanitizer), 20))
for (kind in c("crash", "hang", "nonfinite")) {
  at <- which(result$outcome == kind)
  if (length(at)) {
    cat(kind, "calls:\n")
    for (a in utils::head(at, 20)) {
      cat(sprintf("  %s [%s] %s\n", calls[a], result$detail[a], result$call[a]))
    }
  }
}
errors <- result$detail[result$outcome == "error"]
cat("most frequent error messages:\n")
print(utils::head(sort(table(errors), decreasing = TRUE), 15))
