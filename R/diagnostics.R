# Convergence of every quantity a user reads: the main effects, the residual
# variances, the singular values, the interaction effect of every observed
# cell and the aligned biplot coordinates; and the one verdict that print()
# gives.
#
# The interaction is diagnosed on the cells with plots. On a complete table
# that is every cell; on a sparse series (a breeding programme's years, most
# cells empty) it keeps the diagnosis to the size of the data, draws x
# observed cells, rather than of the table. An empty cell's interaction is
# the product of scores that the observed cells carry, and predict() of that
# cell diagnoses its mean when a user asks for it.

# Thresholds of a converged fit.
rhat_limit <- 1.01
ess_limit <- 400

# The groups that can be diagnosed and summarised, in order.
quantity_groups <- c("main", "variance", "lambda", "interaction", "scores")

# Draws of one group as an iterations x chains x variables array with the
# variables named (of several of the groups main, variance and lambda at
# once, in the order of the sampler's store). "interaction" holds the
# observed cells (see diagnosed_cells()), "scores" the aligned symmetric
# biplot coordinates, "raw_scores" the sampled score columns.
group_draws <- function(fit, group) {
  tr <- fit$trial
  chains <- seq_len(fit$chains)
  to_array <- function(mats) {
    arr <- array(unlist(mats, use.names = FALSE),
                 c(nrow(mats[[1L]]), ncol(mats[[1L]]), length(mats)))
    arr <- aperm(arr, c(1L, 3L, 2L))
    dimnames(arr) <- list(NULL, NULL, colnames(mats[[1L]]))
    arr
  }
  scalar <- intersect(group, c("main", "variance", "lambda"))
  if (length(scalar)) {
    # in the order of the sampler's store: mu, sigma2, tau, delta, lambda
    mats <- lapply(chains, chain_matrix, fit = fit, scores = FALSE)
    v <- colnames(mats[[1L]])
    kind <- ifelse(grepl("^sigma2", v), "variance",
                   ifelse(grepl("^lambda", v), "lambda", "main"))
    keep <- kind %in% scalar
    return(to_array(lapply(mats, function(m) m[, keep, drop = FALSE])))
  }
  if (fit$K == 0L) {
    # no multiplicative terms: no interaction and no scores
    return(array(0, c(nrow(fit$draws[[1L]]$scalar), fit$chains, 0L)))
  }
  if (group == "interaction") {
    # the observed cells, formed from the scores without the draws x I x J
    # array of the whole table; chains stacked in the rows
    built <- interaction_blocks(fit)
    flat <- built$block_of(seq_along(built$variables))
    n <- nrow(fit$draws[[1L]]$scalar)
    return(array(flat, c(n, fit$chains, length(built$variables)),
                 dimnames = list(NULL, NULL, built$variables)))
  }
  xy <- biplot_draws(fit, aligned = group == "scores")
  mats <- lapply(xy, function(c) {
    n <- dim(c$genotype)[1L]
    cbind(matrix(c$genotype, n, tr$I * fit$K,
                 dimnames = list(NULL, score_names("genotype_score",
                                                   tr$genotypes, fit$K))),
          matrix(c$environment, n, tr$J * fit$K,
                 dimnames = list(NULL, score_names("environment_score",
                                                   tr$environments,
                                                   fit$K))))
  })
  to_array(mats)
}

# R-hat and bulk and tail ESS of the groups asked for: a data frame with
# columns group, variable, rhat, ess_bulk, ess_tail. The observed
# interaction cells and the aligned scores are formed and diagnosed a block
# of variables at a time, so that a large trial never holds a draws x cells
# matrix of the whole fit: blocks of about `cells` numbers. `known`: rows
# already diagnosed on the same draws (columns variable, rhat, ess_bulk,
# ess_tail, and group "identified" for the invariants of overlapping terms),
# taken as they are (see known_diagnostics()).
diagnose_fit <- function(fit, groups = quantity_groups, cells = 2^17,
                         known = NULL) {
  rows <- lapply(groups, function(g) {
    if (g %in% c("interaction", "scores")) {
      if (fit$K == 0L) return(NULL)
      built <- if (g == "interaction") interaction_blocks(fit)
               else score_blocks(fit)
      d <- diagnose_blocks(built$variables, built$block_of,
                           n = nrow(fit$draws[[1L]]$scalar), m = fit$chains,
                           cells = cells, known = known)
      return(data.frame(group = g, variable = built$variables, d,
                        stringsAsFactors = FALSE, row.names = NULL))
    }
    x <- group_draws(fit, g)
    if (dim(x)[3L] == 0L) return(NULL)
    d <- known_diagnostics(dimnames(x)[[3L]], known, function(idx) {
      diagnose_array(x[, , idx, drop = FALSE])
    })
    data.frame(group = g, variable = dimnames(x)[[3L]], d,
               stringsAsFactors = FALSE, row.names = NULL)
  })
  # the invariants of overlapping terms, judged in place of their scores
  if ("scores" %in% groups) {
    identified <- if (!is.null(known) && any(known$group == "identified")) {
      known[known$group == "identified", c("group", "variable", "rhat",
                                           "ess_bulk", "ess_tail")]
    } else {
      diagnose_identified(fit)
    }
    if (!is.null(identified)) rownames(identified) <- NULL
    rows <- c(rows, list(identified))
  }
  do.call(rbind, rows)
}

# Diagnostics of `variables` whose draws `block_of(idx)` forms, as an
# (n m) x variables matrix of the m chains stacked, for blocks of variable
# indices of about `cells` numbers each; those in `known` are taken from it.
diagnose_blocks <- function(variables, block_of, n, m, cells = 2^17,
                            known = NULL) {
  size <- max(1L, floor(cells / max(n * m, 1)))
  known_diagnostics(variables, known, function(todo) {
    out <- matrix(NA_real_, length(todo), 3L,
                  dimnames = list(NULL, c("rhat", "ess_bulk", "ess_tail")))
    for (b in split(seq_along(todo), ceiling(seq_along(todo) / size))) {
      out[b, ] <- diagnose_draws(block_of(todo[b]), n, m)
    }
    out
  })
}

# The cells whose interaction is diagnosed: those with plots (every cell of
# a complete table), as 1-based column-major indices, genotypes varying
# fastest within environments.
diagnosed_cells <- function(trial) {
  which(trial$cell_n > 0)
}

# The interaction cells sum_k lambda_k alpha_ik gamma_jk (genotypes within
# environments) of the cells `cells` (1-based column-major indices; by
# default the observed ones), as variable names and a maker of blocks of
# their draws. Only the draws of the cells of a block are formed.
interaction_blocks <- function(fit, cells = diagnosed_cells(fit$trial)) {
  tr <- fit$trial
  chains <- seq_len(fit$chains)
  cell <- as.integer(cells) - 1L
  g <- cell %% tr$I + 1L
  e <- cell %/% tr$I + 1L
  # the chains stacked, one matrix of draws per term
  lambda <- do.call(rbind, lapply(chains, lambda_draws, fit = fit))
  n <- nrow(fit$draws[[1L]]$scalar)
  stacked <- function(scores, k) {
    do.call(rbind, lapply(chains, function(c) {
      matrix(fit$draws[[c]][[scores]][, , k], n)
    }))
  }
  alpha <- lapply(seq_len(fit$K), stacked, scores = "alpha")
  gamma <- lapply(seq_len(fit$K), stacked, scores = "gamma")
  block_of <- function(idx) {
    acc <- matrix(0, nrow(lambda), length(idx))
    for (k in seq_len(fit$K)) {
      # (lambda alpha) gamma, in the order interaction_draws() multiplies
      acc <- acc + alpha[[k]][, g[idx], drop = FALSE] * lambda[, k] *
        gamma[[k]][, e[idx], drop = FALSE]
    }
    acc
  }
  list(variables = sprintf("interaction[%s,%s]", tr$genotypes[g],
                           tr$environments[e]),
       block_of = block_of)
}

# The aligned symmetric biplot coordinates of the genotypes and then of the
# environments, as variable names and a maker of blocks of their draws.
# The draws are aligned at the first block asked for: not at all when
# every score is known already.
score_blocks <- function(fit) {
  tr <- fit$trial
  xy <- NULL
  block_of <- function(idx) {
    if (is.null(xy)) {
      xy <<- do.call(rbind, lapply(biplot_draws(fit, aligned = TRUE),
                                   function(c) {
        n <- dim(c$genotype)[1L]
        cbind(matrix(c$genotype, n), matrix(c$environment, n))
      }))
    }
    xy[, idx, drop = FALSE]
  }
  list(variables = c(score_names("genotype_score", tr$genotypes, fit$K),
                     score_names("environment_score", tr$environments,
                                 fit$K)),
       block_of = block_of)
}

# The diagnostics of a fit: those stored with it, or computed now.
fit_diagnostics <- function(fit) {
  fit$diagnostics %||% diagnose_fit(fit)
}

# The term of a singular value or score variable, NA for other variables.
variable_term <- function(variable) {
  k <- rep(NA_integer_, length(variable))
  lam <- grepl("^lambda\\[", variable)
  k[lam] <- as.integer(sub("^lambda\\[(\\d+)\\]$", "\\1", variable[lam]))
  sc <- grepl("_score\\[", variable)
  k[sc] <- as.integer(sub("^.*,(\\d+)\\]$", "\\1", variable[sc]))
  k
}

# How far each quantity is from the thresholds: a list with `ok`, the worst
# quantity and what is short.
convergence_verdict <- function(diag, groups = list()) {
  if (nrow(diag) && all(is.na(diag$ess_bulk))) {
    # every quantity varies (the residual variance at least), so no ESS at
    # all means chains too short to split and measure
    return(list(ok = FALSE, few = TRUE, n_short = nrow(diag),
                n = nrow(diag), min_ess = NA_real_))
  }
  short_rhat <- !is.na(diag$rhat) & diag$rhat >= rhat_limit
  short_ess <- (!is.na(diag$ess_bulk) & diag$ess_bulk < ess_limit) |
    (!is.na(diag$ess_tail) & diag$ess_tail < ess_limit)
  ok <- !any(short_rhat | short_ess)
  out <- list(ok = ok, n_short = sum(short_rhat | short_ess),
              n = nrow(diag))
  if (ok) return(out)
  if (any(short_rhat)) {
    w <- which.max(ifelse(is.na(diag$rhat), -Inf, diag$rhat))
  } else {
    ess <- pmin(diag$ess_bulk, diag$ess_tail, na.rm = TRUE)
    w <- which.min(ifelse(is.na(ess), Inf, ess))
  }
  out$worst <- diag[w, ]
  k <- variable_term(diag$variable[w])
  hit <- if (!is.na(k)) Filter(function(g) k %in% g, groups) else list()
  group <- if (length(hit)) hit[[1L]] else k
  out$unseparated <- if (length(group) > 1L) group
  out$min_ess <- min(c(diag$ess_bulk, diag$ess_tail), na.rm = TRUE)
  out
}

# The sentence of an unconverged verdict: how many quantities fall short and
# the worst of them.
shortfall_line <- function(v) {
  w <- v$worst
  what <- if (!is.na(w$rhat) && w$rhat >= rhat_limit) {
    sprintf("R-hat %.3f", w$rhat)
  } else {
    sprintf("bulk ESS %.0f, tail ESS %.0f", w$ess_bulk, w$ess_tail)
  }
  sprintf(paste("Not converged: %d of %d quantities fall short",
                "(R-hat < %.2f, ESS >= %d); the worst is %s with %s."),
          v$n_short, v$n, rhat_limit, ess_limit, w$variable, what)
}

# The short measure of the worst quantity, for captions and one-line
# labels: its R-hat when that falls short, otherwise its lower ESS.
worst_measure <- function(w) {
  if (!is.na(w$rhat) && w$rhat >= rhat_limit) {
    paste("R-hat", format_rhat(w$rhat))
  } else {
    sprintf("ESS %.0f", min(w$ess_bulk, w$ess_tail, na.rm = TRUE))
  }
}

# R-hat to three decimals, and to more where three would put the printed
# value on the other side of the threshold than the value itself (1.00996
# as "1.010"): a failing R-hat never reads as a passing one or as the
# threshold rounded (1.013, not "1.01").
format_rhat <- function(x) {
  out <- formatC(x, digits = 3, format = "f")
  for (d in 4:12) {
    printed <- suppressWarnings(as.numeric(out))
    wrong <- !is.na(x) & (printed < rhat_limit) != (x < rhat_limit)
    if (!any(wrong)) break
    out[wrong] <- formatC(x[wrong], digits = d, format = "f")
  }
  out[is.na(x)] <- "NA"
  out
}

# The verdict in words, with the advice that fits the case.
verdict_lines <- function(v, kept_per_chain) {
  if (v$ok) {
    return(sprintf(paste("Converged: all %d quantities have R-hat < %.2f and",
                         "bulk and tail ESS >= %d."),
                   v$n, rhat_limit, ess_limit))
  }
  if (isTRUE(v$few)) {
    return(sprintf(paste("Not converged: %d kept draws per chain are too few",
                         "to estimate R-hat and effective sample sizes; run",
                         "longer."), kept_per_chain))
  }
  head <- shortfall_line(v)
  if (!is.null(v$unseparated)) {
    k <- v$unseparated
    terms <- paste(k, collapse = " and ")
    advice <- sprintf(paste("Terms %s are not separated (their singular",
                            "values overlap): read their sum, the",
                            "interaction, rather than each term's scores,",
                            "or fit fewer terms (K = %d)."), terms, min(k))
  } else {
    factor <- max(1, ess_limit / max(v$min_ess, 1))
    advice <- sprintf(paste("Run longer: about %d kept draws per chain",
                            "(now %d), e.g. with qnv_continue()."),
                      as.integer(ceiling(kept_per_chain * factor * 1.2 / 10) *
                                   10),
                      kept_per_chain)
  }
  c(head, advice)
}
