# A cheap look at every observed cell before a screen of the run until
# converged. The screens rank-diagnose a few quantities; the cells, most of
# the quantities of a trial, are left to the full diagnosis, which on a
# large table costs more than the sampling it judges. When one cell is
# just short there, the whole diagnosis is thrown away with the draws it
# judged. So each screen also watches the cells whose plain split R-hat
# (the chains' halves' means and variances, without ranks) is near the
# limit: the rank-normalised R-hat of such a cell is found short by the
# screen, before the full diagnosis.
#
# The interaction of cell (i, j) in draw d is x_d = sum_k P_dik G_djk, with
# P = alpha diag(lambda) and G = gamma. Its sum over the draws of a split
# chain is sum_k P_k' G_k, and its sum of squares
# sum_{k, l} (P_k * P_l)' (G_k * G_l): a few matrix products give the
# moments of every cell of the table at once, without forming any cell's
# draws.

# Plain split R-hat of the interaction of every diagnosed cell, named by its
# variable; NULL where the table is sparse (the products cover every cell of
# the table, and a sparse table's observed cells are few beside them).
cell_split_rhat <- function(fit) {
  tr <- fit$trial
  cells <- diagnosed_cells(tr)
  K <- fit$K
  n <- nrow(fit$draws[[1L]]$scalar)
  h <- n %/% 2L
  if (K == 0L || h < 2L || 2L * length(cells) < tr$I * tr$J) return(NULL)
  halves <- list(seq_len(h), seq.int(n - h + 1L, n))
  sums <- squares <- vector("list", 2L * fit$chains)
  s <- 0L
  for (c in seq_len(fit$chains)) {
    lambda <- lambda_draws(fit, c)
    P <- lapply(seq_len(K), function(k) fit$draws[[c]]$alpha[, , k] *
                  lambda[, k])
    G <- lapply(seq_len(K), function(k) fit$draws[[c]]$gamma[, , k])
    for (r in halves) {
      s <- s + 1L
      sum1 <- sum2 <- 0
      for (k in seq_len(K)) {
        Pk <- P[[k]][r, , drop = FALSE]
        Gk <- G[[k]][r, , drop = FALSE]
        sum1 <- sum1 + crossprod(Pk, Gk)
        for (l in seq_len(k)) {
          term <- crossprod(Pk * P[[l]][r, , drop = FALSE],
                            Gk * G[[l]][r, , drop = FALSE])
          sum2 <- sum2 + if (l == k) term else 2 * term
        }
      }
      sums[[s]] <- sum1[cells]
      squares[[s]] <- sum2[cells]
    }
  }
  means <- do.call(cbind, sums) / h
  within <- (do.call(cbind, squares) - h * means * means) / (h - 1)
  W <- rowMeans(pmax(within, 0))
  B <- h * rowSums((means - rowMeans(means))^2) / (ncol(means) - 1L)
  rhat <- sqrt(((h - 1) / h * W + B / h) / W)
  g <- (cells - 1L) %% tr$I + 1L
  e <- (cells - 1L) %/% tr$I + 1L
  stats::setNames(rhat, sprintf("interaction[%s,%s]", tr$genotypes[g],
                                tr$environments[e]))
}

# The cells a screen watches beside those it was asked to: those whose
# plain split R-hat is at or above the watch line of watched_variables().
cells_near_limit <- function(fit) {
  rhat <- cell_split_rhat(fit)
  if (is.null(rhat)) return(character())
  names(rhat)[!is.na(rhat) & rhat >= 1 + (rhat_limit - 1) / 2]
}
