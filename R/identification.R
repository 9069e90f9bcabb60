# What the data identify when singular values overlap.
#
# The likelihood sees a group of terms only through its contribution
#   C = alpha_g diag(lambda_g) gamma_g'
# to the interaction. Where the singular values of a group are close, the
# draws move between singular value decompositions of nearly the same C: the
# score columns turn into each other, within a chain and between chains, and
# the individual scores of the group are not identified by the data. Every
# function of C is: the contribution of the group to every cell, the
# singular values themselves (the sampler keeps them ordered), their sum,
# and the lengths of the genotype and environment coordinates in the plane
# of the group. Because the scores of a draw are orthonormal columns, a draw
# is itself a singular value decomposition of its C, so that
#   sum_k lambda_k alpha_ik^2 = [(C C')^(1/2)]_ii,
#   sum_k lambda_k gamma_jk^2 = [(C' C)^(1/2)]_jj,
# the squared lengths of the symmetric biplot coordinates of genotype i and
# environment j in the group's plane, are functions of C alone.

# Groups of two or more terms whose singular values overlap.
unseparated_groups <- function(groups) {
  Filter(function(g) length(g) > 1L, groups)
}

# Name of a group of terms, as in "1+2".
group_name <- function(g) paste(g, collapse = "+")

# Convergence diagnostics of the rotation-invariant quantities of every
# group of overlapping terms: a data frame like diagnose_fit()'s, of group
# "identified" (NULL when every term is separated). The group's contribution
# to the cells is left out when the group holds every term, for it is then
# the interaction, diagnosed already; like the interaction, it is diagnosed
# on the observed cells. Cells are formed a block of genotypes at a time,
# about `cells` numbers each, so that large trials stay within memory.
diagnose_identified <- function(fit, groups = term_groups(fit),
                                cells = 2^22) {
  multi <- unseparated_groups(groups)
  if (!length(multi)) return(NULL)
  tr <- fit$trial
  n <- vapply(fit$draws, function(d) nrow(d$scalar), 0L)
  m <- fit$chains
  lambda <- lapply(seq_len(m), lambda_draws, fit = fit)
  # iterations x chains x variables from one n x V matrix per chain
  as_array <- function(mats, names) {
    V <- ncol(mats[[1L]])
    arr <- array(unlist(mats, use.names = FALSE), c(n[1L], V, m))
    arr <- aperm(arr, c(1L, 3L, 2L))
    dimnames(arr) <- list(NULL, NULL, names)
    arr
  }
  diagnosed <- function(mats, names) {
    d <- diagnose_array(as_array(mats, names))
    data.frame(group = "identified", variable = names, d,
               stringsAsFactors = FALSE, row.names = NULL)
  }
  rows <- list()
  for (g in multi) {
    name <- group_name(g)
    rows[[length(rows) + 1L]] <- diagnosed(
      lapply(lambda, function(l) matrix(rowSums(l[, g, drop = FALSE]))),
      sprintf("lambda_sum[%s]", name))
    coordinate_length <- function(scores, labels, what) {
      mats <- lapply(seq_len(m), function(c) {
        s <- fit$draws[[c]][[scores]]
        out <- 0
        for (k in g) out <- out + s[, , k]^2 * lambda[[c]][, k]
        matrix(sqrt(out), n[c])
      })
      diagnosed(mats, sprintf("%s_length[%s,%s]", what, labels, name))
    }
    rows[[length(rows) + 1L]] <- coordinate_length("alpha", tr$genotypes,
                                                    "genotype")
    rows[[length(rows) + 1L]] <- coordinate_length("gamma", tr$environments,
                                                   "environment")
    if (length(g) < fit$K) {
      per_block <- max(1L, floor(cells / max(sum(n) * tr$J, 1)))
      seen <- tr$cell_n > 0
      for (b in split(seq_len(tr$I), ceiling(seq_len(tr$I) / per_block))) {
        # the observed cells of these genotypes, environment by environment
        at <- which(seen[b, , drop = FALSE]) - 1L
        i <- b[at %% length(b) + 1L]
        j <- at %/% length(b) + 1L
        if (!length(i)) next
        rows[[length(rows) + 1L]] <- diagnosed(
          lapply(seq_len(m), group_contribution, fit = fit, g = g,
                 cells = i + tr$I * (j - 1L), lambda = lambda),
          sprintf("group_interaction[%s,%s,%s]", tr$genotypes[i],
                  tr$environments[j], name))
      }
    }
  }
  do.call(rbind, rows)
}

# Draws x cells matrix of one chain: the contribution
# sum_{k in g} lambda_k alpha_ik gamma_jk of the terms g to the cells
# `cells` (1-based column-major indices of the table).
group_contribution <- function(fit, chain, g, cells, lambda) {
  d <- fit$draws[[chain]]
  I <- fit$trial$I
  i <- (cells - 1L) %% I + 1L
  j <- (cells - 1L) %/% I + 1L
  n <- nrow(d$scalar)
  out <- matrix(0, n, length(cells))
  for (k in g) {
    a <- matrix(d$alpha[, , k], n) * lambda[[chain]][, k]
    gam <- matrix(d$gamma[, , k], n)
    out <- out + a[, i, drop = FALSE] * gam[, j, drop = FALSE]
  }
  out
}

# The diagnostics a verdict rests on: every quantity but the individual
# scores of terms that are not separated, which the data do not identify;
# the invariants of their group stand in for them.
identified_diagnostics <- function(diag, groups) {
  multi <- unlist(unseparated_groups(groups))
  if (!length(multi)) return(diag[diag$group != "identified", , drop = FALSE])
  unidentified <- diag$group == "scores" &
    variable_term(diag$variable) %in% multi
  diag[!unidentified, , drop = FALSE]
}
