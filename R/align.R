# Aligned biplot coordinates.
#
# The likelihood sees the multiplicative terms only through the interaction
# alpha diag(lambda) gamma'. The sampler fixes the sign of every term against
# reference scores, but where two singular values are close the terms can
# still swap or rotate into each other between draws and between chains: the
# interaction stays identified while the individual score columns do not.
# The biplot coordinates of a draw,
#   G = alpha diag(lambda^a),  E = gamma diag(lambda^(1 - a)),
# can be turned by any orthogonal R (G R, E R) without changing G E'. Here
# every draw gets the R, block diagonal over groups of terms whose singular
# values overlap, that brings its symmetric coordinates (a = 1/2) closest to
# a common reference (generalised orthogonal Procrustes); a block of one
# well separated term is just a sign.

# Columns of the scalar store before the singular values: mu, the
# variance(s), the genotype effects (AMMI only) and the environment effects.
lambda_column <- function(fit) {
  n_var <- if (fit$variance == "environment") fit$trial$J else 1L
  1L + n_var + (if (fit$model == "gge") 0L else fit$trial$I) + fit$trial$J
}

# Draws x K matrix of the singular values of one chain.
lambda_draws <- function(fit, chain) {
  fit$draws[[chain]]$scalar[, lambda_column(fit) + seq_len(fit$K),
                            drop = FALSE]
}

# Groups of consecutive terms whose central `level` posterior intervals of
# the singular values overlap, chained: terms 1 and 2 overlapping and terms 2
# and 3 overlapping put all three in one group.
term_groups <- function(fit, level = 0.95) {
  K <- fit$K
  if (K == 0L) return(list())
  lambda <- do.call(rbind, lapply(seq_len(fit$chains), lambda_draws,
                                  fit = fit))
  probs <- c((1 - level) / 2, (1 + level) / 2)
  q <- apply(lambda, 2L, stats::quantile, probs = probs, names = FALSE)
  q <- matrix(q, 2L, K)
  groups <- list(1L)
  for (k in seq_len(K - 1L)) {
    if (q[1L, k] <= q[2L, k + 1L]) {
      groups[[length(groups)]] <- c(groups[[length(groups)]], k + 1L)
    } else {
      groups[[length(groups) + 1L]] <- k + 1L
    }
  }
  groups
}

# Symmetric coordinates of every draw of one chain, genotypes stacked over
# environments: an array [draws, I + J, K].
stacked_coordinates <- function(fit, chain) {
  d <- fit$draws[[chain]]
  root <- sqrt(lambda_draws(fit, chain))
  n <- nrow(root)
  X <- array(0, c(n, fit$trial$I + fit$trial$J, fit$K))
  rows_g <- seq_len(fit$trial$I)
  rows_e <- fit$trial$I + seq_len(fit$trial$J)
  for (k in seq_len(fit$K)) {
    X[, rows_g, k] <- d$alpha[, , k] * root[, k]
    X[, rows_e, k] <- d$gamma[, , k] * root[, k]
  }
  X
}

# Rotation of one group's block for every draw: the orthogonal R that
# minimises ||X_s R - M|| is U V' for the singular value decomposition
# U D V' of X_s' M. For a single term that is the sign of X_s' M.
procrustes_block <- function(X, M, idx) {
  n <- dim(X)[1L]
  m <- length(idx)
  # C[s, a, b] = sum over rows of X[s, , idx[a]] * M[, idx[b]]
  C <- array(0, c(n, m, m))
  for (a in seq_len(m)) {
    Xa <- array_slice(X, idx[a])
    C[, a, ] <- Xa %*% M[, idx, drop = FALSE]
  }
  if (m == 1L) {
    return(array(ifelse(C[, 1L, 1L] < 0, -1, 1), c(n, 1L, 1L)))
  }
  if (m == 2L) return(polar_2x2(C))
  R <- array(0, c(n, m, m))
  for (s in seq_len(n)) {
    sv <- svd(C[s, , ])
    R[s, , ] <- sv$u %*% t(sv$v)
  }
  R
}

# The orthogonal factor U V' of every 2 x 2 matrix C[s, , ] = U D V', in
# closed form for all draws at once. Of the rotations [c -s; s c] the one
# maximising tr(R' C) has (c, s) along (C11 + C22, C21 - C12); of the
# reflections [c s; s -c] the one along (C11 - C22, C12 + C21). The larger
# of the two norms wins, the rotation exactly when det C > 0, as for U V'.
polar_2x2 <- function(C) {
  a <- C[, 1L, 1L]
  b <- C[, 1L, 2L]
  c <- C[, 2L, 1L]
  d <- C[, 2L, 2L]
  rot <- a * d - b * c > 0
  p <- ifelse(rot, a + d, a - d)
  q <- ifelse(rot, c - b, b + c)
  r <- sqrt(p^2 + q^2)
  p <- p / r
  q <- q / r
  # C = 0 (no information): the identity, as svd() gives
  zero <- r == 0
  rot[zero] <- TRUE
  p[zero] <- 1
  q[zero] <- 0
  R <- array(0, dim(C))
  R[, 1L, 1L] <- p
  R[, 2L, 1L] <- q
  R[, 1L, 2L] <- ifelse(rot, -q, q)
  R[, 2L, 2L] <- ifelse(rot, p, -p)
  R
}

# The sums over the draws s of the rotated coordinates X_s R_s (a points x K
# matrix), R_s block diagonal over the term groups and the identity on
# terms in none, formed a term at a time without the rotated array.
rotated_sums <- function(X, R, groups) {
  out <- matrix(0, dim(X)[2L], dim(X)[3L])
  for (k in setdiff(seq_len(dim(X)[3L]), unlist(groups))) {
    out[, k] <- colSums(array_slice(X, k))
  }
  for (idx in groups) {
    for (b in seq_along(idx)) {
      acc <- 0
      for (a in seq_along(idx)) {
        acc <- acc + array_slice(X, idx[a]) * R[, idx[a], idx[b]]
      }
      out[, idx[b]] <- colSums(acc)
    }
  }
  out
}

# One orthogonal matrix per draw and chain, block diagonal over the term
# groups, aligning all draws of all chains to a common reference. The
# reference starts at the posterior mean of the sampler's sign-aligned
# coordinates and is refined by alternating Procrustes fits and means until
# it settles.
align_rotations <- function(fit, groups = term_groups(fit),
                            max_iter = 20L, tol = 1e-8) {
  K <- fit$K
  chains <- seq_len(fit$chains)
  n <- vapply(fit$draws, function(d) nrow(d$scalar), 0L)
  if (K == 0L) return(lapply(n, function(m) array(0, c(m, 0L, 0L))))
  X <- lapply(chains, stacked_coordinates, fit = fit)
  M <- Reduce(`+`, lapply(X, colSums)) / sum(n)
  R <- NULL
  for (it in seq_len(max_iter)) {
    R <- lapply(X, function(x) {
      out <- array(0, c(dim(x)[1L], K, K))
      for (idx in groups) out[, idx, idx] <- procrustes_block(x, M, idx)
      out
    })
    M_new <- Reduce(`+`, Map(rotated_sums, X, R, list(groups))) / sum(n)
    change <- sqrt(sum((M_new - M)^2)) / max(sqrt(sum(M_new^2)), 1e-300)
    M <- M_new
    if (change < tol) break
  }
  orient <- orientation_signs(fit, M)
  # column k of every rotation times orient[k]
  lapply(R, function(r) r * rep(orient, each = dim(r)[1L] * K))
}

# The sign of each aligned term that puts the plot the way breeders read it.
# GGE: the average environment (the mean of the environment coordinates) on
# the positive side of every term, so that it points right and up. AMMI,
# whose environment scores sum to zero: the genotype with the highest
# posterior mean main effect on the positive side of every term. Turning a
# column of R by -1 turns the same coordinate of every genotype and
# environment of every draw, so the products are unchanged.
orientation_signs <- function(fit, M) {
  I <- fit$trial$I
  if (fit$model == "gge") {
    side <- colSums(M[I + seq_len(fit$trial$J), , drop = FALSE])
  } else {
    n_var <- if (fit$variance == "environment") fit$trial$J else 1L
    tau <- Reduce(`+`, lapply(fit$draws, function(d) {
      colSums(d$scalar[, 1L + n_var + seq_len(I), drop = FALSE])
    }))
    side <- M[which.max(tau), , drop = TRUE]
  }
  ifelse(side < 0, -1, 1)
}

#' Biplot coordinates of the draws of a quenvale fit
#'
#' The genotype coordinates \eqn{\alpha_{ik} \lambda_k^a} and environment
#' coordinates \eqn{\gamma_{jk} \lambda_k^{1-a}} of every kept draw, whose
#' products sum to the interaction \eqn{\sum_k \lambda_k \alpha_{ik}
#' \gamma_{jk}}. With `scaling = "symmetric"` (the default) \eqn{a = 1/2};
#' `"genotype"` puts the singular values on the genotypes (\eqn{a = 1}),
#' `"environment"` on the environments (\eqn{a = 0}).
#'
#' Score columns are identified only up to sign, and terms whose singular
#' values are close only up to a rotation among themselves: draws and chains
#' may differ by such a rotation while describing the same interaction. With
#' `aligned = TRUE` each draw's genotype and environment coordinates are
#' turned by the same orthogonal matrix, block diagonal over groups of terms
#' whose singular values overlap (a sign for a well separated term), to a
#' common reference found by generalised orthogonal Procrustes on the
#' symmetric coordinates. The products, and so every cell mean, are
#' unchanged.
#'
#' **Orientation.** The sign of each aligned term is then fixed the way
#' breeders read biplots, on all draws alike: in a GGE fit the average
#' environment (the mean of the environment coordinates) has a positive
#' coordinate on every term, so it points to the right and up; in an AMMI
#' fit, whose environment scores sum to zero, the genotype with the highest
#' posterior mean main effect has a positive coordinate on every term.
#'
#' @param fit A `qnv_fit`.
#' @param scaling `"symmetric"`, `"genotype"` or `"environment"`.
#' @param aligned Align the draws (`TRUE`) or return them as sampled.
#' @return A list with one element per chain, each a list of `genotype`
#'   (draws x genotypes x terms) and `environment` (draws x environments x
#'   terms) arrays.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 200, seed = 1)
#' xy <- biplot_draws(fit)
#' dim(xy[[1]]$genotype)
#' @export
biplot_draws <- function(fit, scaling = c("symmetric", "genotype",
                                          "environment"),
                         aligned = TRUE) {
  check_fit(fit)
  scaling <- match_choice(scaling)
  aligned <- check_flag(aligned, "aligned")
  a <- switch(scaling, symmetric = 0.5, genotype = 1, environment = 0)
  K <- fit$K
  tr <- fit$trial
  R <- if (aligned && K > 0L) align_rotations(fit)
  terms <- as.character(seq_len(K))
  lapply(seq_len(fit$chains), function(c) {
    d <- fit$draws[[c]]
    lambda <- lambda_draws(fit, c)
    n <- nrow(lambda)
    G <- array(0, c(n, tr$I, K))
    E <- array(0, c(n, tr$J, K))
    for (k in seq_len(K)) {
      G[, , k] <- d$alpha[, , k] * lambda[, k]^a
      E[, , k] <- d$gamma[, , k] * lambda[, k]^(1 - a)
    }
    if (!is.null(R)) {
      G <- rotate_draws(G, R[[c]])
      E <- rotate_draws(E, R[[c]])
    }
    dimnames(G) <- list(NULL, tr$genotypes, terms)
    dimnames(E) <- list(NULL, tr$environments, terms)
    list(genotype = G, environment = E)
  })
}

# The aligned coordinates of biplot_draws() on the terms `terms` only, all
# chains stacked: for each term a draws x (genotypes, then environments)
# matrix, written straight into place. Each coordinate is the same sum
# sum_a (score_a lambda_a^power) R[, a, b], in the same order, as
# biplot_draws() forms and rotate_draws() turns, without the draws x points
# x K arrays of every term, their rotated copies and their stacking.
aligned_term_draws <- function(fit, terms, scaling = "symmetric") {
  a <- switch(scaling, symmetric = 0.5, genotype = 1, environment = 0)
  K <- fit$K
  I <- fit$trial$I
  cols_g <- seq_len(I)
  cols_e <- I + seq_len(fit$trial$J)
  R <- align_rotations(fit)
  out <- lapply(terms, function(b) {
    matrix(0, draw_count(fit), I + fit$trial$J)
  })
  at <- 0L
  for (c in seq_len(fit$chains)) {
    d <- fit$draws[[c]]
    lambda <- lambda_draws(fit, c)
    rows <- at + seq_len(nrow(lambda))
    at <- at + nrow(lambda)
    G <- lapply(seq_len(K), function(k) {
      array_slice(d$alpha, k) * lambda[, k]^a
    })
    E <- lapply(seq_len(K), function(k) {
      array_slice(d$gamma, k) * lambda[, k]^(1 - a)
    })
    for (t in seq_along(terms)) {
      g <- 0
      e <- 0
      for (k in seq_len(K)) {
        turn <- R[[c]][, k, terms[t]]
        g <- g + G[[k]] * turn
        e <- e + E[[k]] * turn
      }
      out[[t]][rows, cols_g] <- g
      out[[t]][rows, cols_e] <- e
    }
  }
  out
}

# Y_s R_s for every draw s of a [draws, rows, K] array and [draws, K, K]
# rotations.
rotate_draws <- function(Y, R) {
  K <- dim(Y)[3L]
  out <- array(0, dim(Y))
  for (b in seq_len(K)) {
    acc <- 0
    for (a in seq_len(K)) acc <- acc + Y[, , a] * R[, a, b]
    out[, , b] <- acc
  }
  out
}

# The multiplicative interaction sum_k lambda_k alpha_ik gamma_jk of every
# draw: a list over chains of [draws, I, J] arrays. It needs draws x I x J
# doubles per chain; callers working on large trials should ask for one
# chain at a time.
interaction_draws <- function(fit, chains = seq_len(fit$chains)) {
  tr <- fit$trial
  lapply(chains, function(c) {
    d <- fit$draws[[c]]
    lambda <- lambda_draws(fit, c)
    n <- nrow(lambda)
    out <- array(0, c(n, tr$I, tr$J),
                 dimnames = list(NULL, tr$genotypes, tr$environments))
    for (k in seq_len(fit$K)) {
      a <- d$alpha[, , k, drop = FALSE] * lambda[, k]
      g <- d$gamma[, , k, drop = FALSE]
      for (j in seq_len(tr$J)) {
        out[, , j] <- out[, , j] + a[, , 1L] * g[, j, 1L]
      }
    }
    out
  })
}
