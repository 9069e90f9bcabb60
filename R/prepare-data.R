# Turning a long data frame of plots into the cell summaries of a
# genotype-by-environment table.

# Checks the three column arguments and returns the trial in the form the
# sampler needs: the I x J cell totals, sums of squares and counts, the
# replicate count r of a complete cell, and the individual observations with
# the 0-based column-major index of their cell. Rows with a missing response
# are dropped with a message; empty cells are reported and left to the
# sampler's imputation of missing replicates.
prepare_trial <- function(data, response, genotype, environment,
                          call = NULL) {
  check_plot_columns(data, response, genotype, environment)
  if (length(unique(c(response, genotype, environment))) < 3L) {
    stop_arg("`response`, `genotype` and `environment` must name three ",
             "different columns.")
  }

  y <- data[[response]]
  if (!is.numeric(y) || is.complex(y)) {
    stop_arg("The response column \"", response, "\" must be numeric, not ",
             describe_object(y), ".")
  }
  y <- as.double(y)
  infinite <- is.infinite(y)
  if (any(infinite)) {
    stop_arg("The response column \"", response, "\" has ", sum(infinite),
             " infinite value", plural(sum(infinite)), " (first in row ",
             which(infinite)[1L], "); only finite values or NA can be fitted.")
  }

  check_response_size(y, response)

  gen <- data[[genotype]]
  env <- data[[environment]]
  check_level_column(gen, genotype, "genotype")
  check_level_column(env, environment, "environment")

  missing_y <- is.na(y)
  if (any(missing_y)) {
    n_miss <- sum(missing_y)
    # a genotype or environment whose every plot is missing leaves the
    # table with them: say so by name, for it no longer has a row
    lost <- function(x, what) {
      gone <- setdiff(unique(as.character(x[missing_y])),
                      as.character(x[!missing_y]))
      if (length(gone)) {
        paste0("; ", what, plural(length(gone)), " ", name_list(gone),
               if (length(gone) == 1L) " has" else " have",
               " no other plot and ", if (length(gone) == 1L) "is" else "are",
               " not fitted")
      }
    }
    message("Dropped ", n_miss, " row", plural(n_miss), " with a missing ",
            "value of \"", response, "\"", lost(gen, "genotype"),
            lost(env, "environment"), ".")
    y <- y[!missing_y]
    gen <- gen[!missing_y]
    env <- env[!missing_y]
  }

  gen <- as_level_factor(gen)
  env <- as_level_factor(env)
  genotypes <- levels(gen)
  environments <- levels(env)
  if (length(genotypes) < 2L) {
    stop_arg("The genotype column \"", genotype, "\" has ",
             length(genotypes), " genotype", plural(length(genotypes)),
             " with an observed response; at least two are needed.")
  }
  if (length(environments) < 2L) {
    stop_arg("The environment column \"", environment, "\" has ",
             length(environments), " environment",
             plural(length(environments)),
             " with an observed response; at least two are needed.")
  }

  gen_index <- as.integer(gen)
  env_index <- as.integer(env)
  check_response_varies(y, env_index, response)
  cells <- cell_summaries(y, gen_index, env_index,
                          length(genotypes), length(environments))
  dimnames(cells$cell_sum) <- dimnames(cells$cell_sumsq) <-
    dimnames(cells$cell_n) <- list(genotypes, environments)

  structure(
    c(cells,
      list(I = length(genotypes), J = length(environments),
           genotypes = genotypes, environments = environments,
           y = y, gen_index = gen_index, env_index = env_index,
           obs_cell = obs_cell_index(gen_index, env_index,
                                     length(genotypes)),
           response = response, genotype = genotype,
           environment = environment, n_dropped = sum(missing_y))),
    class = "qnv_trial"
  )
}

# The response is standardised before sampling, but variances are reported
# on its own scale: the residual variance is about the square of the
# response's spread, and beyond about 1e153 (squares near 1e306, a hundredth
# of the largest double) a variance draw overflows; below about 1e-153 it
# underflows towards zero. Either is refused before anything is sampled. A
# spread too small beside the values themselves is a constant response,
# refused later with its own message.
check_response_size <- function(y, response) {
  size <- suppressWarnings(max(abs(y), na.rm = TRUE))
  if (!is.finite(size) || size == 0) return(invisible())
  spread <- stats::sd(y / size, na.rm = TRUE) * size
  if (!is.finite(spread) || spread <= 1e-10 * size) spread <- NA_real_
  too_large <- size > sqrt(.Machine$double.xmax / 100)
  too_small <- !is.na(spread) && spread < sqrt(.Machine$double.xmin * 100)
  if (too_large || too_small) {
    row <- which(abs(y) == size)[1L]
    shift <- floor(log10(size)) - 2
    stop_arg("The response column \"", response, "\" has values ",
             if (too_large) "as large as " else "only as large as ",
             format(signif(y[row], 3)), " (row ", row, "): variances on ",
             "this scale ", if (too_large) "exceed" else "fall below",
             " what a double precision number can hold: divide the ",
             "response by a power of ten (for example by 1e", shift,
             ") and fit again.")
  }
  invisible()
}

# A response that does not vary, or varies only between environments,
# leaves nothing for genotype effects, interaction or residual variance to
# describe: the fit would rest on the prior alone. `env_index` gives each
# observed response's environment.
#
# Values count as the same when they differ by no more than rounding makes
# among numbers of their size: a few units in the last place of the largest.
# Any spread beyond that is real variation, however far the values lie from
# zero (yields plus 1e12 vary in their fourth decimal), and the fit, made on
# the standardised response, does not depend on the offset.
check_response_varies <- function(y, env_index, response) {
  size <- max(abs(y))
  u <- if (size > 0) y / size else y
  tol <- 64 * .Machine$double.eps
  if (max(u) - min(u) <= tol) {
    stop_arg("The response column \"", response, "\" has the same value, ",
             format(signif(y[1L], 6)), ", in every plot: there is no ",
             "variation for the model to describe.")
  }
  spread <- vapply(split(u, env_index), function(v) max(v) - min(v), 0)
  if (all(spread <= tol)) {
    stop_arg("The response column \"", response, "\" does not vary within ",
             "any environment: every plot of an environment has the same ",
             "value, so the genotypes do not differ anywhere and there is ",
             "no genotype effect, interaction or residual variation to ",
             "fit. Check that the column holds plot values, not ",
             "environment means.")
  }
  invisible()
}

# Cell totals, sums of squares and counts of an I x J table from observations
# y with 1-based genotype and environment indices; r is the largest count.
cell_summaries <- function(y, gen_index, env_index, I, J) {
  cell <- gen_index + I * (env_index - 1L)
  cell_f <- factor(cell, levels = seq_len(I * J))
  cell_n <- matrix(as.double(tabulate(cell, nbins = I * J)), I, J)
  cell_sum <- matrix(vapply(split(y, cell_f), sum, numeric(1)), I, J)
  cell_sumsq <- matrix(vapply(split(y * y, cell_f), sum, numeric(1)), I, J)
  list(cell_sum = cell_sum, cell_sumsq = cell_sumsq, cell_n = cell_n,
       r = as.integer(max(cell_n)))
}

# 0-based column-major index i + I * j of the cell of each observation, from
# 1-based genotype and environment indices.
obs_cell_index <- function(gen_index, env_index, I) {
  as.double((gen_index - 1L) + I * (env_index - 1L))
}

# A factor of the values that occur, keeping the order of an existing factor's
# levels and sorting anything else as factor() does.
as_level_factor <- function(x) {
  if (is.factor(x)) droplevels(x) else factor(x)
}

# Table of cell means with NA for empty cells.
cell_mean_table <- function(trial) {
  out <- trial$cell_sum / trial$cell_n
  out[trial$cell_n == 0] <- NA_real_
  out
}

# One sentence per empty cell, in the user's names, at most `max` of them.
describe_empty_cells <- function(trial, max = 5L) {
  empty <- which(trial$cell_n == 0, arr.ind = TRUE)
  if (nrow(empty) == 0L) return(character())
  empty <- empty[order(empty[, 2L], empty[, 1L]), , drop = FALSE]
  shown <- utils::head(empty, max)
  lines <- sprintf("environment %s has no observations of genotype %s",
                   trial$environments[shown[, 2L]],
                   trial$genotypes[shown[, 1L]])
  if (nrow(empty) > max) {
    lines <- c(lines, sprintf("... and %d more empty cells",
                              nrow(empty) - max))
  }
  lines
}

# The column named by a column argument of a user verb, given as a string or
# unquoted, as in `qnv_fit(d, yield, gen, env)`. `value` is the verb's
# argument, still a promise, and `expr` its expression from substitute().
# Forcing the promise evaluates the expression where the user wrote it, also
# through wrappers and `...`: a single string (a literal, or a variable or
# call giving one) is the column's name. Otherwise a bare name stands for
# the column of that name, whether it names no object, as usual, or one
# that is not a string (`environment` is also a base function). Any other
# value is left to check_column_arg() to describe.
column_arg <- function(value, expr, arg) {
  if (identical(expr, quote(expr = ))) {
    stop_arg("`", arg, "` is missing: give the name of its column of ",
             "`data`, as a string or unquoted.")
  }
  value <- tryCatch(value, error = function(e) e)
  if (is.character(value) && length(value) == 1L && !is.na(value)) {
    return(value)
  }
  if (is.symbol(expr)) return(as.character(expr))
  if (inherits(value, "error")) stop(value)
  value
}

# Checks that `value` names exactly one column of `data`; `data_arg` is the
# name the user gave the data frame (`data`, or `newdata` for predictions).
check_column_arg <- function(value, arg, data, data_arg = "data",
                             role = paste0("the `", arg, "` argument")) {
  if (!is.character(value) || length(value) != 1L || is.na(value)) {
    stop_arg("`", arg, "` must be the name of a column of `", data_arg,
             "`, given as a string or unquoted, not ", format_value(value),
             ".")
  }
  if (!value %in% names(data)) {
    hint <- closest_name(value, names(data))
    stop_arg("Column \"", value, "\" (", role, ") is not in `", data_arg,
             "`.",
             if (length(hint)) paste0(" Did you mean \"", hint, "\"?")
             else paste0(" Its columns are: ",
                         paste0("\"", names(data), "\"", collapse = ", "),
                         "."))
  }
  # With duplicated names `data[[value]]` silently takes the first column.
  same <- which(names(data) == value)
  if (length(same) > 1L) {
    stop_arg("`", data_arg, "` has ", length(same), " columns named \"",
             value, "\" (columns ", paste(same, collapse = " and "), "), ",
             "so ", role, " is ambiguous; give the columns unique names.")
  }
}

# The name a misspelt or shortened column name most likely meant: one that
# starts with it, or one a few edits away; character() if none is close.
closest_name <- function(value, names) {
  names <- names[!is.na(names) & nzchar(names)]
  if (!length(names)) return(character())
  starts <- names[startsWith(tolower(names), tolower(value))]
  if (length(starts)) return(starts[1L])
  dist <- drop(utils::adist(value, names, ignore.case = TRUE))
  best <- which.min(dist)
  if (dist[best] <= ceiling(nchar(value) / 3)) names[best] else character()
}

# Stops, naming the column, when a genotype or environment column has a
# missing or empty value: such a plot belongs to no genotype or
# environment, and "" would otherwise become a level printed as blank.
check_level_column <- function(x, column, what, data_arg = "data") {
  x_chr <- as.character(x)
  missing <- is.na(x_chr)
  blank <- !missing & !nzchar(trimws(x_chr))
  for (bad in list(list(missing, "missing"), list(blank, "empty"))) {
    n <- sum(bad[[1L]])
    if (n) {
      stop_arg("The ", what, " column \"", column, "\" has ", n, " ",
               bad[[2L]], " value", plural(n), " (first in row ",
               which(bad[[1L]])[1L], " of `", data_arg, "`); every ",
               if (data_arg == "data") "plot" else "row", " needs ",
               if (what == "environment") "an " else "a ", what, ".")
    }
  }
}

# The cells asked for by a `newdata` of predictions: the 1-based genotype
# and environment indices of its rows in the fitted trial. Every message
# names `newdata`, the argument the user passed.
newdata_cells <- function(newdata, trial) {
  if (!is.data.frame(newdata)) {
    stop_arg("`newdata` must be a data frame, not ",
             describe_object(newdata), ".")
  }
  for (what in c("genotype", "environment")) {
    check_column_arg(trial[[what]], what, newdata, "newdata",
                     role = paste("the fit's", what, "column"))
  }
  gen <- newdata[[trial$genotype]]
  env <- newdata[[trial$environment]]
  check_level_column(gen, trial$genotype, "genotype", "newdata")
  check_level_column(env, trial$environment, "environment", "newdata")
  g <- match(as.character(gen), trial$genotypes)
  e <- match(as.character(env), trial$environments)
  for (miss in list(list(g, gen, "genotypes"), list(e, env, "environments"))) {
    unknown <- unique(as.character(miss[[2L]][is.na(miss[[1L]])]))
    if (length(unknown)) {
      stop_arg("`newdata` has ", miss[[3L]], " that are not in the fit: ",
               name_list(unknown), ".")
    }
  }
  list(g = g, e = e)
}

# `data` is a data frame of plots and the three arguments each name one of
# its columns.
check_plot_columns <- function(data, response, genotype, environment) {
  if (!is.data.frame(data)) {
    stop_arg("`data` must be a data frame with one row per plot, not ",
             describe_object(data), ".")
  }
  check_column_arg(response, "response", data)
  check_column_arg(genotype, "genotype", data)
  check_column_arg(environment, "environment", data)
}
