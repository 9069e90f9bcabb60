# What the design of a trial lets the model estimate, told to the user before
# fitting: genotypes or environments too sparsely observed to place them in
# the interaction, tables mostly made of imputed replicates, per-environment
# variances without replication, and models that cannot be fitted at all.

# Genotypes observed in fewer than two environments and environments with
# fewer than two genotypes, by name.
sparse_levels <- function(trial) {
  observed <- trial$cell_n > 0
  list(genotypes = trial$genotypes[rowSums(observed) < 2L],
       environments = trial$environments[colSums(observed) < 2L])
}

name_list <- function(x, max = 6L) {
  shown <- paste0("\"", utils::head(x, max), "\"")
  if (length(x) > max) shown <- c(shown, sprintf("and %d more", length(x) - max))
  paste(shown, collapse = ", ")
}

# The rows of `data` (observed responses only) left after sparse genotypes
# and environments are dropped, repeatedly, until none is left: dropping an
# environment can leave a genotype in a single one.
drop_sparse_rows <- function(data, genotype, environment) {
  keep <- rep(TRUE, nrow(data))
  gen <- as.character(data[[genotype]])
  env <- as.character(data[[environment]])
  dropped <- list(genotypes = character(), environments = character())
  repeat {
    cells <- unique(data.frame(g = gen[keep], e = env[keep]))
    n_env <- table(cells$g)
    n_gen <- table(cells$e)
    bad_g <- names(n_env)[n_env < 2L]
    bad_e <- names(n_gen)[n_gen < 2L]
    if (!length(bad_g) && !length(bad_e)) break
    dropped$genotypes <- c(dropped$genotypes, bad_g)
    dropped$environments <- c(dropped$environments, bad_e)
    keep <- keep & !(gen %in% bad_g) & !(env %in% bad_e)
  }
  n_g <- length(dropped$genotypes)
  n_e <- length(dropped$environments)
  if (n_g || n_e) {
    message("Dropped with `drop_sparse = TRUE`: ",
            if (n_g) paste0("genotype", plural(n_g), " ",
                            name_list(dropped$genotypes, Inf),
                            " (observed in fewer than two environments)"),
            if (n_g && n_e) "; ",
            if (n_e) paste0("environment", plural(n_e), " ",
                            name_list(dropped$environments, Inf),
                            " (fewer than two genotypes)"),
            ".")
  }
  data[keep, , drop = FALSE]
}

# A warning naming the genotypes and environments the interaction cannot
# place: a genotype seen in one environment has no interaction pattern of
# its own, only a cell that its effect and the interaction share, and the
# chains wander along that ridge.
warn_sparse_levels <- function(trial) {
  sparse <- sparse_levels(trial)
  parts <- c(
    if (length(sparse$genotypes))
      paste0(length(sparse$genotypes), " genotype",
             plural(length(sparse$genotypes)), " observed in fewer than two ",
             "environments: ", name_list(sparse$genotypes)),
    if (length(sparse$environments))
      paste0(length(sparse$environments), " environment",
             plural(length(sparse$environments)), " with fewer than two ",
             "genotypes: ", name_list(sparse$environments))
  )
  if (!length(parts)) return(invisible(sparse))
  warning(paste(parts, collapse = "; "), ". Their effects and scores rest ",
          "on a single cell each, which slows the mixing of the whole fit; ",
          "`drop_sparse = TRUE` leaves them out.", call. = FALSE)
  invisible(sparse)
}

# The groups of genotypes and environments that the observed cells link:
# the connected components of the bipartite graph whose nodes are the
# genotypes (1..I) and the environments (I + 1..I + J) and whose edges are
# the cells with plots. Every node holds the label of a node of its group
# (at first its own); each pass gives both ends of every cell the smaller
# of their labels, all cells at once (written largest first, so that the
# smallest label of a node is written last), and then follows the labels
# as pointers until they stop, so that a label crosses many cells in one
# pass. At the end every node holds the smallest node of its group. A list
# of groups, each a vector of nodes, the largest group first.
design_groups <- function(observed) {
  I <- nrow(observed)
  at <- which(observed) - 1L
  g <- at %% I + 1L
  e <- I + at %/% I + 1L
  label <- seq_len(I + ncol(observed))
  repeat {
    low <- pmin(label[g], label[e])
    o <- order(low, decreasing = TRUE)
    next_label <- label
    next_label[g[o]] <- low[o]
    next_label[e[o]] <- low[o]
    repeat {
      jumped <- next_label[next_label]
      if (identical(jumped, next_label)) break
      next_label <- jumped
    }
    if (identical(next_label, label)) break
    label <- next_label
  }
  groups <- unname(split(seq_along(label), label))
  groups[order(-lengths(groups), vapply(groups, min, 0L))]
}

# Stops, naming them, when the genotypes and environments fall into groups
# that share no cell: the main effects of one group are then compared with
# another's through the prior and the imputed cells alone, and a selection
# across the groups would rank them on nothing the trial measured.
check_connected <- function(trial) {
  groups <- design_groups(trial$cell_n > 0)
  if (length(groups) < 2L) return(invisible())
  I <- trial$I
  describe <- function(nodes) {
    gen <- trial$genotypes[nodes[nodes <= I]]
    env <- trial$environments[nodes[nodes > I] - I]
    paste0("genotype", plural(length(gen)), " ", name_list(gen, 4L),
           " and environment", plural(length(env)), " ", name_list(env, 4L))
  }
  shown <- utils::head(groups[-1L], 4L)
  parts <- vapply(shown, describe, "")
  parts[1L] <- paste(parts[1L], "form a group that shares no cell with the",
                     "rest")
  substr(parts[1L], 1L, 1L) <- "G"
  if (length(parts) > 1L) parts[-1L] <- paste(parts[-1L], "form another")
  more <- length(groups) - 1L - length(shown)
  largest <- groups[[1L]]
  stop_arg(
    "The design is not connected: its genotypes and environments fall into ",
    length(groups), " groups that share no cell, so the effects of one ",
    "group cannot be compared with another's. ",
    paste(parts, collapse = "; "),
    if (more) sprintf("; and %d more group%s", more, plural(more)),
    sprintf(". The largest group has %d genotype%s and %d environment%s. ",
            sum(largest <= I), plural(sum(largest <= I)),
            sum(largest > I), plural(sum(largest > I))),
    "Fit each group on its own, or add plots that link them.")
}

# Share of the replicate slots of the completed table that the sampler
# imputes on every iteration.
imputed_share <- function(trial) {
  slots <- length(trial$cell_n) * trial$r
  missing <- sum(pmax(trial$r - trial$cell_n, 0))
  list(missing = missing, slots = slots, share = missing / slots)
}

# Augmented designs (checks replicated many times, new lines once) make the
# sampler draw most of the table anew on every iteration, which slows mixing
# far more than it adds information.
message_imputed_share <- function(trial, threshold = 0.5) {
  s <- imputed_share(trial)
  if (s$share <= threshold || trial$r < 2L) return(invisible(s))
  message(sprintf(paste0(
    "%s of the %s replicate slots of the table (%.0f%%) have no plot and ",
    "are imputed on every iteration: the most replicated cell has %d plots ",
    "and every cell is completed to that number. This mixes slowly; ",
    "`cell_means = TRUE` fits one mean per observed cell instead."),
    format(s$missing, big.mark = ","), format(s$slots, big.mark = ","),
    100 * s$share, trial$r))
  invisible(s)
}

# Data frame of the cell means: one row per observed genotype-environment
# cell, with the factor levels of the original columns.
collapse_to_cell_means <- function(data, response, genotype, environment) {
  rows <- !is.na(data[[response]])
  d <- data[rows, c(genotype, environment, response), drop = FALSE]
  key <- paste(as.integer(factor(d[[genotype]])),
               as.integer(factor(d[[environment]])), sep = "\r")
  first <- !duplicated(key)
  out <- d[first, c(genotype, environment), drop = FALSE]
  means <- tapply(d[[response]], key, mean)
  out[[response]] <- as.double(means[key[first]])
  rownames(out) <- NULL
  out
}

# The model and variance choices that the data cannot carry. A table of
# adjusted means from qnv_adjusted_means() has one value per cell by
# design: there, per-environment variances are the stage-2 model, carrying
# each environment's precision of the means, and are not warned about.
check_design <- function(trial, K, gge, env_var, adjusted_means = FALSE) {
  check_connected(trial)
  if (gge && K == 0L) {
    stop_arg("A GGE model needs at least one multiplicative term: with ",
             "`K = 0` it has no genotype effects at all. Use `K >= 1`, or ",
             "`model = \"ammi\"` with `K = 0` for the additive model.")
  }
  if (env_var && trial$r < 2L && !adjusted_means) {
    warning("No cell of the trial is replicated, so with `variance = ",
            "\"environment\"` each environment's variance is estimated from ",
            "the residuals of the model alone, and the variances can absorb ",
            "the interaction that the multiplicative terms should carry. ",
            "`variance = \"common\"` is the safer choice for this trial.",
            call. = FALSE)
  }
  invisible()
}

# With nu = 0 the prior of a residual variance is 1 / sigma^2, and its
# posterior is proper only when the data leave residual variation that the
# model cannot absorb. With one variance, the least-squares residuals tell:
# they are zero when the plots of each cell are equal and the terms
# reproduce the table of cell means, as with as many terms as the table
# allows and no replicates (a response without variation is refused
# earlier). With one variance per
# environment, the terms can bend towards any one environment, so each
# environment needs variation between its replicates. Without it a variance
# collapses towards zero and the chain ends in NaN, so nu = 0 is refused.
# With nu > 0 the prior keeps every variance proper, but a variance without
# residual variation of its own rests on the prior alone: the user is told.
# `resid` holds the least-squares residuals of the observations on the
# internal scale.
check_residual_variation <- function(prior, trial, resid, env_var) {
  tiny <- 1e-20
  exact <- sum(resid^2) <= tiny * length(resid)
  if (prior$nu > 0) {
    if (exact) {
      warning("The model fits every plot exactly (the plots of each cell ",
              "are equal and the terms reproduce the table of cell ",
              "means), so the residual variance rests on its prior alone. ",
              "Check that the response holds plot values, or fit fewer ",
              "terms.", call. = FALSE)
    } else if (env_var) {
      flat <- flat_environments(trial)
      if (length(flat)) {
        warning("Environment", plural(length(flat)), " ", name_list(flat),
                " ha", if (length(flat) == 1L) "s" else "ve", " the same ",
                "response in every plot, so with `variance = ",
                "\"environment\"` ", if (length(flat) == 1L) "its" else
                "their", " residual variance rests on the prior alone. ",
                "Check the data, or use `variance = \"common\"`.",
                call. = FALSE)
      }
    }
    return(invisible())
  }
  if (env_var) {
    within <- ifelse(trial$cell_n > 0,
                     trial$cell_sumsq - trial$cell_sum^2 / pmax(trial$cell_n, 1),
                     0)
    ss <- colSums(pmax(within, 0))
    flat <- trial$environments[ss <= tiny * pmax(colSums(trial$cell_n), 1)]
    if (length(flat)) {
      stop_arg("`nu = 0` in the prior needs variation between replicates ",
               "in every environment when each has its own variance; ",
               "environment", plural(length(flat)), " ", name_list(flat),
               " ha", if (length(flat) == 1L) "s" else "ve", " none, so ",
               "the variance would collapse to zero. Use `nu > 0`, or ",
               "`variance = \"common\"`.")
    }
  } else if (exact) {
    stop_arg("`nu = 0` in the prior leaves the residual variance without ",
             "any residual variation to rest on: the model fits every ",
             "observation exactly (the plots of each cell are equal and the ",
             "terms reproduce the table of cell means), so the variance ",
             "would collapse to zero. Use `nu > 0`.")
  }
  invisible()
}

# The environments whose observed responses are all equal.
flat_environments <- function(trial) {
  spread <- vapply(split(trial$y, factor(trial$env_index,
                                         seq_along(trial$environments))),
                   function(v) if (length(v)) max(v) - min(v) else Inf, 0)
  scale <- max(abs(trial$y))
  trial$environments[spread <= 1e-10 * scale]
}
