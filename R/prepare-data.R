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
  if (!is.data.frame(data)) {
    stop_arg("`data` must be a data frame with one row per plot, not ",
             describe_object(data), ".")
  }
  check_column_arg(response, "response", data)
  check_column_arg(genotype, "genotype", data)
  check_column_arg(environment, "environment", data)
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

  gen <- data[[genotype]]
  env <- data[[environment]]
  for (col in list(list(genotype, gen, "genotype"),
                   list(environment, env, "environment"))) {
    if (anyNA(col[[2L]])) {
      stop_arg("The ", col[[3L]], " column \"", col[[1L]], "\" has ",
               sum(is.na(col[[2L]])), " missing value",
               plural(sum(is.na(col[[2L]]))), "; every plot needs a ",
               col[[3L]], ".")
    }
  }

  missing_y <- is.na(y)
  if (any(missing_y)) {
    n_miss <- sum(missing_y)
    message("Dropped ", n_miss, " row", plural(n_miss), " with a missing ",
            "value of \"", response, "\".")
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

check_column_arg <- function(value, arg, data) {
  if (!is.character(value) || length(value) != 1L || is.na(value)) {
    stop_arg("`", arg, "` must be the name of a column of `data`, given as ",
             "a single string.")
  }
  if (!value %in% names(data)) {
    hint <- utils::head(agrep(value, names(data), value = TRUE,
                              max.distance = 0.3, ignore.case = TRUE), 1L)
    stop_arg("Column \"", value, "\" (the `", arg, "` argument) is not in ",
             "`data`.",
             if (length(hint)) paste0(" Did you mean \"", hint, "\"?")
             else paste0(" Its columns are: ",
                         paste0("\"", names(data), "\"", collapse = ", "),
                         "."))
  }
}
