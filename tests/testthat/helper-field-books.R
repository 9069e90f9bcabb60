# Small simulated field books, one environment each, for the stage-1 tests:
# genotype effects, strong design effects and plot error, laid out as the
# designs they are named for. Block, row and column labels repeat in every
# replicate, as field books usually number them.

field_genotypes <- function(n) sprintf("G%02d", seq_len(n))

# Complete blocks: every genotype once in each replicate.
rcbd_book <- function(env, n_gen = 8, n_rep = 3, seed = 1) {
  withr::with_seed(seed, {
    g <- stats::rnorm(n_gen, 0, 1)
    r <- stats::rnorm(n_rep, 0, 2)
    d <- expand.grid(gen = field_genotypes(n_gen), rep = seq_len(n_rep),
                     stringsAsFactors = FALSE)
    d$y <- 10 + g[match(d$gen, field_genotypes(n_gen))] + r[d$rep] +
      stats::rnorm(nrow(d), 0, 0.5)
  })
  data.frame(env = env, d)
}

# Alpha-lattice: each replicate a fresh random order of the genotypes, cut
# into incomplete blocks of `block_size` plots.
alpha_book <- function(env, n_gen = 12, n_rep = 2, block_size = 4,
                       seed = 2) {
  withr::with_seed(seed, {
    g <- stats::rnorm(n_gen, 0, 1)
    d <- do.call(rbind, lapply(seq_len(n_rep), function(r) {
      data.frame(gen = sample(field_genotypes(n_gen)), rep = r,
                 block = rep(seq_len(n_gen / block_size), each = block_size))
    }))
    rep_eff <- stats::rnorm(n_rep, 0, 2)
    block_eff <- stats::rnorm(n_rep * n_gen / block_size, 0, 1.5)
    block_id <- (d$rep - 1) * n_gen / block_size + d$block
    d$y <- 10 + g[match(d$gen, field_genotypes(n_gen))] + rep_eff[d$rep] +
      block_eff[block_id] + stats::rnorm(nrow(d), 0, 0.5)
  })
  data.frame(env = env, d)
}

# Row-column: each replicate a grid of `n_row` rows and `n_gen / n_row`
# columns, genotypes in a fresh random order.
rowcol_book <- function(env, n_gen = 12, n_rep = 2, n_row = 3, seed = 3) {
  n_col <- n_gen / n_row
  withr::with_seed(seed, {
    g <- stats::rnorm(n_gen, 0, 1)
    d <- do.call(rbind, lapply(seq_len(n_rep), function(r) {
      data.frame(gen = sample(field_genotypes(n_gen)), rep = r,
                 row = rep(seq_len(n_row), times = n_col),
                 col = rep(seq_len(n_col), each = n_row))
    }))
    row_eff <- stats::rnorm(n_rep * n_row, 0, 1.5)
    col_eff <- stats::rnorm(n_rep * n_col, 0, 1)
    d$y <- 10 + g[match(d$gen, field_genotypes(n_gen))] + 2 * d$rep +
      row_eff[(d$rep - 1) * n_row + d$row] +
      col_eff[(d$rep - 1) * n_col + d$col] + stats::rnorm(nrow(d), 0, 0.5)
  })
  data.frame(env = env, d)
}

# One plot per genotype, all in replicate 1.
unreplicated_book <- function(env, n_gen = 8, seed = 4, ...) {
  withr::with_seed(seed, {
    d <- data.frame(gen = field_genotypes(n_gen), rep = 1L,
                    y = 10 + stats::rnorm(n_gen))
  })
  data.frame(env = env, d)
}

# Rows of several books in one table: a design column a book lacks holds a
# single level there, as a field book of a trial without that structure
# would fill it.
bind_books <- function(...) {
  books <- list(...)
  cols <- unique(unlist(lapply(books, names)))
  do.call(rbind, lapply(books, function(b) {
    b[setdiff(cols, names(b))] <- 1L
    b[cols]
  }))
}
