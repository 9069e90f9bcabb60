# Posterior draws of the quantities a breeder reads (cell means, genotype
# means, interactions, residual variances), all chains stacked, and the
# checks of the arguments shared by the functions that summarise them.
#
# Draws become summaries here: whole draws x quantities matrices go through
# vectorised operations, and quantities over the cells of a large trial are
# formed a block of columns at a time, never as one draws x cells matrix.

# The number of numbers in one draws x columns block: 2e6 doubles, 16 MB.
# Larger blocks are slower as well as heavier (predict() of every cell of a
# 4 x 2000 gauch.soy fit took nearly twice as long with 8e6): each block and
# each of its working matrices is fresh memory, touched page by page, and
# far larger than the cache. The option is there to tune the memory of a
# large trial, and for the tests to cut a small one into many blocks.
block_size <- function() {
  getOption("quenvale.block_size", 2e6)
}

# Consecutive blocks of 1..n columns, each small enough that a draws x block
# matrix with `per_column` numbers per column holds about block_size()
# numbers.
column_blocks <- function(n, n_draws, per_column = 1) {
  size <- max(1L, floor(block_size() / max(1, n_draws * per_column)))
  split(seq_len(n), ceiling(seq_len(n) / size))
}

# The number of stored draws, all chains.
draw_count <- function(fit) {
  sum(vapply(fit$draws, function(d) nrow(d$scalar), 0L))
}

# Draws of a per-chain computation `f(chain)` (draws x columns), chains
# stacked.
stack_chains <- function(fit, f) {
  do.call(rbind, lapply(seq_len(fit$chains), f))
}

# The parameters of one chain's draws: mu (a vector), the genotype effects
# tau (draws x genotypes; under GGE the values they started from, which are
# not drawn), delta (draws x J), lambda (draws x K), the genotype scores
# (draws x genotypes x K) and the environment scores (draws x J x K), for
# the genotypes `genotypes` (all by default).
chain_terms <- function(fit, chain, genotypes = NULL) {
  d <- fit$draws[[chain]]
  s <- d$scalar
  tr <- fit$trial
  n <- nrow(s)
  gs <- genotypes %||% seq_len(tr$I)
  n_var <- if (fit$variance == "environment") tr$J else 1L
  pos <- 1L + n_var
  if (fit$model == "gge") {
    tau <- matrix(rep(fit$start$tau[gs], each = n), n, length(gs))
  } else {
    tau <- s[, pos + gs, drop = FALSE]
    pos <- pos + tr$I
  }
  alpha <- if (is.null(genotypes)) d$alpha
           else d$alpha[, gs, , drop = FALSE]
  list(n = n, mu = s[, 1L], tau = tau,
       delta = s[, pos + seq_len(tr$J), drop = FALSE],
       lambda = lambda_draws(fit, chain), alpha = alpha, gamma = d$gamma)
}

# The draws x genotypes matrices that every cell of the table is built
# from, chain by chain: mu + tau, and lambda_k alpha_k for each term.
table_terms <- function(fit) {
  lapply(seq_len(fit$chains), function(chain) {
    p <- chain_terms(fit, chain)
    list(n = p$n, base = p$mu + p$tau, delta = p$delta, gamma = p$gamma,
         scaled = lapply(seq_len(fit$K), function(k) {
           p$lambda[, k] * array_slice(p$alpha, k)
         }))
  })
}

# Draws (chains stacked) x cells matrix of the expected cell means of the
# cells `cols` of the table (genotypes varying fastest, as in
# posterior_epred()). Environment by environment, a column of cells is
#   (mu + tau) + delta_j + sum_k (lambda_k alpha_k) gamma_jk,
# from the matrices of table_terms() and draw vectors: the same operations,
# in the same order, as expected_cell_draws() does cell by cell, without
# gathering the parameters of every cell.
table_cell_draws <- function(fit, cols, terms = table_terms(fit)) {
  I <- fit$trial$I
  g <- (cols - 1L) %% I + 1L
  e <- (cols - 1L) %/% I + 1L
  runs <- split(seq_along(cols), e)
  out <- matrix(0, draw_count(fit), length(cols))
  at <- 0L
  for (p in terms) {
    rows <- at + seq_len(p$n)
    at <- at + p$n
    for (run in runs) {
      j <- e[run[1L]]
      pick <- g[run]
      # the whole column of genotypes, in their order, needs no subset
      whole <- length(pick) == I && !is.unsorted(pick, strictly = TRUE)
      x <- if (whole) p$base else p$base[, pick, drop = FALSE]
      x <- x + p$delta[, j]
      for (k in seq_along(p$scaled)) {
        a <- if (whole) p$scaled[[k]] else p$scaled[[k]][, pick, drop = FALSE]
        x <- x + a * p$gamma[, j, k]
      }
      out[rows, run] <- x
    }
  }
  out
}

# The matrix a[, , k] of a three-way array, copied once.
array_slice <- function(a, k) {
  d <- dim(a)
  n <- as.numeric(d[1L]) * d[2L]
  x <- a[seq.int((k - 1) * n + 1, length.out = n)]
  dim(x) <- d[1:2]
  x
}

# Draws x genotypes matrix of each genotype's mean over the environments
# `environments` (all of the trial by default), from the terms:
# mu + tau_i + mean_j delta_j + sum_k lambda_k alpha_ik mean_j gamma_jk.
genotype_means <- function(fit, environments = seq_len(fit$trial$J)) {
  out <- stack_chains(fit, function(chain) {
    p <- chain_terms(fit, chain)
    m <- p$mu + p$tau + rowMeans(p$delta[, environments, drop = FALSE])
    for (k in seq_len(fit$K)) {
      g <- array_slice(p$gamma, k)[, environments, drop = FALSE]
      m <- m + p$lambda[, k] * rowMeans(g) * array_slice(p$alpha, k)
    }
    m
  })
  colnames(out) <- fit$trial$genotypes
  out
}

# Draws x environments matrix of each environment's mean over the genotypes,
# from the terms: mean_i (mu + tau_i) + delta_j +
# sum_k lambda_k (mean_i alpha_ik) gamma_jk.
environment_means <- function(fit) {
  out <- stack_chains(fit, function(chain) {
    p <- chain_terms(fit, chain)
    m <- rowMeans(p$mu + p$tau) + p$delta
    for (k in seq_len(fit$K)) {
      m <- m + p$lambda[, k] * rowMeans(array_slice(p$alpha, k)) *
        array_slice(p$gamma, k)
    }
    m
  })
  colnames(out) <- fit$trial$environments
  out
}

# Draws x environments matrix of the genotype (its index) with the best
# expected cell mean in each environment, the first of ties: the largest
# mean, or the smallest when lower is better. The cells are built a block
# of environments at a time, genotype by genotype, so that one max.col()
# serves every draw of every environment of the block.
environment_winners <- function(fit, direction) {
  I <- fit$trial$I
  S <- draw_count(fit)
  terms <- table_terms(fit)
  parts <- lapply(column_blocks(fit$trial$J, S, per_column = 2 * I),
                  function(js) {
    x <- oriented(table_cell_draws(fit, cells_by_genotype(js, I), terms),
                  direction)
    dim(x) <- c(S * length(js), I)
    max.col(x, "first")
  })
  out <- matrix(unlist(parts, use.names = FALSE), S, fit$trial$J)
  colnames(out) <- fit$trial$environments
  out
}

# The cells of the environments `js`, genotype by genotype (the environment
# varying fastest). A draws x cells matrix formed in this order, read as a
# (draws x environments) x genotypes matrix, holds draw s of the block's
# environment b in row s + (b - 1) S.
cells_by_genotype <- function(js, I) {
  as.vector(outer((js - 1L) * I, seq_len(I), "+"))
}

# Draws x genotypes matrix of the interaction variance of each genotype
# across environments, sum_j ge_ij^2 / (J - 1), with ge the double-centred
# table of cell means. The main effects vanish in the double centring, so
# ge_ij = sum_k lambda_k a_ik c_jk with a and c the scores centred over
# genotypes and environments, and
#   sum_j ge_ij^2 = sum_kl lambda_k lambda_l a_ik a_il (sum_j c_jk c_jl):
# K x K products per genotype and draw instead of a sum over environments.
interaction_variance_draws <- function(fit) {
  I <- fit$trial$I
  J <- fit$trial$J
  K <- fit$K
  stack_chains(fit, function(chain) {
    p <- chain_terms(fit, chain)
    n <- p$n
    out <- matrix(0, n, I)
    if (K == 0L) return(out)
    a <- lapply(seq_len(K), function(k) {
      x <- array_slice(p$alpha, k)
      p$lambda[, k] * (x - rowMeans(x))
    })
    c <- lapply(seq_len(K), function(k) {
      x <- array_slice(p$gamma, k)
      x - rowMeans(x)
    })
    for (k in seq_len(K)) {
      out <- out + rowSums(c[[k]]^2) * a[[k]]^2
      for (l in seq_len(k - 1L)) {
        out <- out + 2 * rowSums(c[[k]] * c[[l]]) * a[[k]] * a[[l]]
      }
    }
    out / (J - 1L)
  })
}

# Draws x environments matrix of the residual variance of a plot: the common
# variance repeated, or one per environment.
sigma2_draws <- function(fit) {
  J <- fit$trial$J
  n_var <- if (fit$variance == "environment") J else 1L
  s2 <- do.call(rbind, lapply(fit$draws, function(d) {
    d$scalar[, 1L + seq_len(n_var), drop = FALSE]
  }))
  if (n_var == 1L) s2 <- matrix(s2, nrow(s2), J)
  colnames(s2) <- fit$trial$environments
  s2
}

# Stacked draws x K matrix of the singular values and draws x I x K array of
# the genotype scores, all chains.
stacked_lambda <- function(fit) {
  do.call(rbind, lapply(seq_len(fit$chains), lambda_draws, fit = fit))
}

stacked_alpha <- function(fit) {
  stack_arrays(lapply(fit$draws, `[[`, "alpha"))
}

# Binds arrays along their first (draws) extent.
stack_arrays <- function(arrays) {
  d <- dim(arrays[[1L]])
  n <- vapply(arrays, function(a) dim(a)[1L], 0L)
  out <- array(0, c(sum(n), d[-1L]))
  at <- 0L
  for (a in arrays) {
    rows <- at + seq_len(dim(a)[1L])
    out[rows, , ] <- a
    at <- at + dim(a)[1L]
  }
  out
}

# Posterior mean, sd and central interval of each column of a draws matrix.
column_summary <- function(x, level, prefix = NULL) {
  q <- column_quantiles(x, interval_probs(level))
  out <- data.frame(mean = unname(colMeans(x)), sd = column_sd(x),
                    lower = q[, 1L], upper = q[, 2L])
  if (!is.null(prefix)) names(out) <- paste(prefix, names(out), sep = "_")
  out
}

# Standard deviation of each column (NA with fewer than two draws).
column_sd <- function(x) {
  if (nrow(x) < 2L) return(rep(NA_real_, ncol(x)))
  matrixStats::colSds(x, useNames = FALSE)
}

# Columns x probs matrix of the quantiles of each column, as
# stats::quantile() (type 7) computes them: the order statistics at
# floor and ceiling of 1 + (S - 1) p, interpolated. The order statistics
# are found by selection, column by column in compiled code. A column with
# a missing value gets NA, as in posterior::quantile2().
column_quantiles <- function(x, probs) {
  n <- nrow(x)
  out <- matrix(NA_real_, ncol(x), length(probs))
  ok <- !matrixStats::colAnyNAs(x)
  if (n == 0L || !any(ok)) return(out)
  if (!all(ok)) x <- x[, ok, drop = FALSE]
  index <- 1 + (n - 1) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  for (p in seq_along(probs)) {
    q <- matrixStats::colOrderStats(x, which = lo[p], useNames = FALSE)
    if (hi[p] > lo[p]) {
      upper <- matrixStats::colOrderStats(x, which = hi[p], useNames = FALSE)
      h <- index[p] - lo[p]
      apart <- upper != q
      q[apart] <- (1 - h) * q[apart] + h * upper[apart]
    }
    out[ok, p] <- q
  }
  out
}

interval_probs <- function(level) {
  c((1 - level) / 2, (1 + level) / 2)
}

check_level <- function(level, arg = "level") {
  if (!is_number(level) || level <= 0 || level >= 1) {
    stop_arg("`", arg, "` must be a single probability strictly between 0 ",
             "and 1, not ", format_value(level), ".")
  }
  level
}

# The number of genotypes selected at a selection intensity: the best
# floor(intensity * I) genotypes, at least one.
check_intensity <- function(intensity, I) {
  if (!is_number(intensity) || intensity <= 0 || intensity > 1) {
    stop_arg("`intensity` must be the fraction of genotypes selected, a ",
             "single number in (0, 1], not ", format_value(intensity), ".")
  }
  max(1L, as.integer(floor(intensity * I + 1e-8)))
}

# Draws x genotypes matrix of the better-is-larger score: the values
# themselves, or their negatives when lower is better.
oriented <- function(x, direction) {
  if (direction == "higher") x else -x
}

# Indicator of being among the n largest values of a row (ties with the
# n-th largest included). The n-th largest of every row is found by
# selection in compiled code, not by sorting each row.
among_top <- function(x, n) {
  if (n >= ncol(x)) return(matrix(TRUE, nrow(x), ncol(x)))
  x >= matrixStats::rowOrderStats(x, which = ncol(x) - n + 1L,
                                  useNames = FALSE)
}

# Indicator of being among the n smallest values of a row.
among_lowest <- function(x, n) {
  if (n >= ncol(x)) return(matrix(TRUE, nrow(x), ncol(x)))
  x <= matrixStats::rowOrderStats(x, which = n, useNames = FALSE)
}

# Probability that each column holds the largest value of its row.
prob_largest <- function(x) {
  tabulate(max.col(x, ties.method = "first"), ncol(x)) / nrow(x)
}

# The genotype and environment labels of the trial, as factors with the
# trial's order, for tables.
label_factor <- function(x, levels) factor(x, levels = levels)
