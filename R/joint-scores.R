# A Hamiltonian move of both sides' scores and the main effects at once,
# between sweeps.
#
# On a series whose cells are mostly empty, the genotypes and environments
# of one part of it (the late genotypes and the site-years they were tried
# in) share a weakly identified interaction: its scores wander, on both
# sides together, far from where either side alone, given the other, can
# go. Drawing each side given the other (score-blocks-observed.R) moves
# along that ridge by small steps. So does drawing the main effects given
# the interaction and the interaction given them, where a genotype or a
# site-year has few cells: its main effect and its scores share them. This
# move follows the gradient of the posterior given the observed plots in
# all of those coordinates together.
#
# Coordinates. U = alpha diag(lambda) (I x K, its columns summing to zero)
# as in the draw of one side, an environment matrix B (J x K, centred under
# AMMI), of which only the orthonormal polar factor G = B (B'B)^-1/2 enters
# the interaction U G', and the main effects mu, tau (not under GGE, whose
# terms carry the genotype effects) and delta, which sum to zero. B is
# given the standard normal density: its polar factor is then uniform over
# the orthonormal frames, independent of B'B. With G uniform and U given G
# of the density of the one-side draw,
#   pi = L prod_k N(lambda_k) exp(-|B|^2 / 2) p(mu) p(tau) p(delta) /
#        (prod_k lambda_k^(m - K) prod_k<l (lambda_k^2 - lambda_l^2)),
# lambda the singular values of U, m = I - 1, p the main effects' priors as
# the sampler uses them and L the likelihood of the observed plots with the
# variances held. Any lifted point maps to a state: U = P diag(lambda) Q'
# gives alpha = P and gamma = G Q, the same interaction; U and B uniform and
# normal map to the sampler's prior of uniform scores, so pi lifts the
# posterior exactly.
#
# The move. The state is lifted by drawing what the map forgets: a uniform
# rotation O of the K terms (U = alpha diag(lambda) O, G = gamma O) and
# B'B from its Wishart distribution. A trajectory of leapfrog steps under
# pi, with momenta of one mass per block, is accepted by its change of
# energy; the end point is mapped back and its terms aligned as the sampler
# aligns them (the posterior does not change when a term is negated).
# The trajectory keeps the columns' zero sums: its momenta and forces are
# centred.
#
# The masses read only what the move holds (the cells, the variances and
# the priors), so that they are the same at both ends of a trajectory. Per
# block, the mean over its rows of the likelihood's curvature plus the
# prior's: for U, of a row on one coordinate of a normalised frame, with
# the prior precision of uniform scores; for B, a quarter of it, plus the
# normal's; for each main effect, the weights of its cells. The scale of the
# singular values is taken from the cells' residuals from their additive
# fit. (The curvature of B, taken with U held, overstates its stiffness
# along the ridge where U follows it: on a simulated 200 x 150 series the
# cell means mixed best at a quarter. Masses of each row's own curvature
# mixed worse than one mass per block, both before the move carried the
# main effects and after: the default fit of that series then needed 14,120
# iterations per chain instead of 8,680.)
move_scores_jointly <- function(state, ctx) {
  # the density above is that of uniform scores
  if (any(ctx$prior$P0 != 0) || any(ctx$prior$Q0 != 0)) return(state)
  fixed <- joint_scores_fixed(state, ctx)
  x <- lift_scores(state, fixed)
  blocks <- names(x)
  p <- lapply(fixed$blocks, draw_momentum)
  eps <- joint_scores_tuning$step * stats::runif(1L, 0.8, 1.2)
  u <- stats::runif(1L)
  kinetic <- function(p) {
    0.5 * sum(vapply(blocks, function(b) sum(p[[b]]^2 / fixed$blocks[[b]]$mass),
                     0))
  }
  h_start <- joint_scores_energy(x, fixed) + kinetic(p)
  force <- joint_scores_force(x, fixed)
  for (l in seq_len(joint_scores_tuning$steps)) {
    for (b in blocks) {
      p[[b]] <- p[[b]] + 0.5 * eps * force[[b]]
      x[[b]] <- x[[b]] + eps * p[[b]] / fixed$blocks[[b]]$mass
    }
    force <- joint_scores_force(x, fixed)
    if (is.null(force)) return(state)
    for (b in blocks) p[[b]] <- p[[b]] + 0.5 * eps * force[[b]]
  }
  h_end <- joint_scores_energy(x, fixed) + kinetic(p)
  if (!is.finite(h_end) || log(u) >= h_start - h_end) return(state)
  scores_of_lift(state, ctx, x)
}

# Draws the lifted coordinates of a state given what the map back forgets:
# a uniform rotation O of the terms and B'B, Wishart with n_B degrees of
# freedom. The coordinates: U, B, and the main effects that the move
# carries along (mu, the genotype effects but under GGE, the environment
# effects), each a matrix.
lift_scores <- function(state, fixed) {
  K <- length(state$lambda)
  O <- haar_rotation(K)
  x <- list(U = (state$alpha * rep(state$lambda, each = nrow(state$alpha))) %*%
              O,
            B = state$gamma %*% O %*% wishart_root(K, fixed$n_B),
            mu = matrix(state$mu, 1L, 1L))
  if (!fixed$gge) x$tau <- matrix(state$tau, ncol = 1L)
  x$delta <- matrix(state$delta, ncol = 1L)
  x
}

# The state of lifted coordinates x, its other parts those of `state`:
# U = P diag(lambda) Q' gives alpha = P and gamma = G Q, G the polar factor
# of B, with the terms aligned as the sampler aligns them; the main effects
# as they stand in x.
scores_of_lift <- function(state, ctx, x) {
  K <- ctx$K
  split <- svd(x$U, nu = K, nv = K)
  state$alpha <- split$u
  state$lambda <- split$d[seq_len(K)]
  state$gamma <- polar_frame(x$B)$G %*% split$v
  state$mu <- x$mu[[1L]]
  if (!ctx$gge) state$tau <- drop(x$tau)
  state$delta <- drop(x$delta)
  align_pair(state, ctx, seq_len(K))
}

# Leapfrog steps per trajectory and their mean size (in units of the rows'
# posterior spread, which the mass sets to about one).
joint_scores_tuning <- list(steps = 60L, step = 0.2)

# What a trajectory holds fixed: the cells and their variances (and the
# genotype effects under GGE, which its terms carry), the priors, and each
# block's size, mass and whether its columns sum to zero.
joint_scores_fixed <- function(state, ctx) {
  K <- ctx$K
  I <- ctx$I
  J <- ctx$J
  s <- cell_variances(state, ctx)
  w <- ctx$n / s
  m <- I - 1L
  n_B <- J - if (ctx$gge) 0L else 1L
  v <- prior_variances(ctx$prior, state, I, J, ctx$env_var)
  # mean square of a singular value: the interaction's mean square over
  # the cells is sum(lambda^2) / (I J)
  lambda_sq <- max(ctx$interaction_ms * I * J / K, 1e-8)
  held <- if (ctx$gge) state$tau[ctx$gen] else 0
  # each cell's rows of U and of G with a column of ones, all K + 1
  # columns (column-major positions), its weight n / s, and the part of its
  # residual the move holds, (S - n tau_i) / s under GGE, S / s otherwise
  cols <- rep(0:K, each = length(ctx$gen))
  block <- function(rows, cols, mass, centred) {
    list(rows = rows, cols = cols, mass = mass, centred = centred)
  }
  # the mean weight of a genotype's and of an environment's cells
  w_gen <- sum(w) / I
  w_env <- sum(w) / J
  blocks <- list(
    U = block(I, K, w_gen / n_B + (m - K) / lambda_sq, TRUE),
    B = block(J, K, 1 + 0.25 * w_env * lambda_sq / (m * n_B), !ctx$gge),
    mu = block(1L, 1L, sum(w) + 1 / v$mu, FALSE),
    tau = if (!ctx$gge) block(I, 1L, w_gen + 1 / v$tau, TRUE),
    delta = block(J, 1L, w_env + 1 / v$delta, TRUE))
  list(K = K, gge = ctx$gge, gen = ctx$gen, env = ctx$env, n = ctx$n,
       total = ctx$total, sumsq = ctx$sumsq, by_gen = ctx$by_gen,
       by_env = ctx$by_env, gen_rows = ctx$gen + cols * I,
       env_rows = ctx$env + cols * J, weight = w,
       held = (ctx$total - ctx$n * held) / s, main_held = held,
       s = s, m = m, n_B = n_B, prior = ctx$prior, var = v,
       lambda_mean = ctx$prior$lambda_mean[seq_len(K)],
       lambda_var = lambda_prior_var(state, ctx),
       blocks = blocks[!vapply(blocks, is.null, TRUE)])
}

# Mean square of the observed cells' means about their additive fit
# (genotype and environment effects; environment effects alone under GGE,
# whose terms carry the genotype effects), by fifty rounds of backfitting,
# near enough for a mass: the scale of the interaction, from the data
# alone.
additive_residual_ms <- function(ctx) {
  y <- ctx$total / ctx$n
  per_gen <- pmax(tabulate(ctx$gen, ctx$I), 1L)
  per_env <- pmax(tabulate(ctx$env, ctx$J), 1L)
  res <- y - mean(y)
  for (round in seq_len(if (ctx$gge) 1L else 50L)) {
    res <- res - (tabulate_sum(res, ctx$env, ctx$J) / per_env)[ctx$env]
    if (!ctx$gge) {
      res <- res - (tabulate_sum(res, ctx$gen, ctx$I) / per_gen)[ctx$gen]
    }
  }
  mean(res^2)
}

# Polar factor G = B (B'B)^-1/2 of B, with the eigen decomposition of B'B
# that the force needs.
polar_frame <- function(B) {
  e <- small_eigen(crossprod(B))
  root <- sqrt(nonnegative(e$values))
  inv_root <- e$vectors %*% (t(e$vectors) / root)
  list(G = B %*% inv_root, vectors = e$vectors, root = root,
       inv_root = inv_root)
}

# Eigen decomposition of a small symmetric matrix, values decreasing: of a
# 2 x 2 matrix in closed form (a leapfrog step takes two, and eigen()'s
# checks cost more than the decomposition), else by eigen().
small_eigen <- function(S) {
  if (nrow(S) != 2L) return(eigen(S, symmetric = TRUE))
  half_diff <- 0.5 * (S[1L, 1L] - S[2L, 2L])
  radius <- sqrt(half_diff^2 + S[1L, 2L]^2)
  centre <- 0.5 * (S[1L, 1L] + S[2L, 2L])
  # the first eigenvector at angle theta, tan(2 theta) = 2 S12 / (S11 - S22)
  theta <- 0.5 * atan2(S[1L, 2L], half_diff)
  c <- cos(theta)
  s <- sin(theta)
  list(values = c(centre + radius, centre - radius),
       vectors = matrix(c(c, s, -s, c), 2L, 2L))
}

# The observed cells' rows of U and of G, each with a column of ones
# after its K columns, stacked, and the cells' interaction U_i G_j'.
cell_rows <- function(U, G, fixed) {
  U_cells <- cbind(U, 1)[fixed$gen_rows]
  G_cells <- cbind(G, 1)[fixed$env_rows]
  n <- length(fixed$weight)
  list(U = U_cells, G = G_cells,
       interaction = .rowSums(U_cells * G_cells, n, fixed$K + 1L) - 1)
}

# The main effects of the observed cells that the move carries:
# mu + tau_i + delta_j, without tau_i under GGE.
lifted_main_effects <- function(x, fixed) {
  main <- x$mu[[1L]] + x$delta[fixed$env]
  if (!fixed$gge) main <- main + x$tau[fixed$gen]
  main
}

# -log pi(x) up to a constant; Inf where U or B lose rank.
joint_scores_energy <- function(x, fixed) {
  lambda <- svd(x$U, nu = 0L, nv = 0L)$d[seq_len(fixed$K)]
  log_lambda <- singular_values_log_density(lambda, fixed$lambda_mean,
                                            fixed$lambda_var, fixed$m)
  if (!is.finite(log_lambda)) return(Inf)
  frame <- polar_frame(x$B)
  if (any(!is.finite(frame$G))) return(Inf)
  cells <- cell_rows(x$U, frame$G, fixed)
  m <- fixed$main_held + lifted_main_effects(x, fixed) + cells$interaction
  -(plots_loglik(m, fixed$s, fixed) + log_lambda + main_log_prior(x, fixed) -
      0.5 * sum(x$B * x$B))
}

# The log density of the main effects' priors, up to a constant: on the
# plane of the zero sums, the normal of the contrast coordinates differs
# from N(mean, var I) by a constant.
main_log_prior <- function(x, fixed) {
  prior <- fixed$prior
  v <- fixed$var
  out <- -0.5 * ((x$mu[[1L]] - prior$mu_mean)^2 / v$mu +
                   sum((x$delta - prior$delta_mean)^2) / v$delta)
  if (!fixed$gge) out <- out - 0.5 * sum((x$tau - prior$tau_mean)^2) / v$tau
  out
}

# The gradient of log pi in the lifted coordinates, projected on the zero
# column sums; NULL where it is not finite. Through the polar factor: with
# F the gradient in G and S = (B'B)^1/2 = V diag(r) V', the gradient in B
# is F S^-1 - B (N + N'), N = S^-1 X S^-1 with X solving S X + X S = B'F
# (the derivative of S solves S dS + dS S = d(B'B)); in the eigenbasis of
# S, V' (N + N') V = (C + C') / (r_k r_l (r_k + r_l)), C = V' B'F V.
joint_scores_force <- function(x, fixed) {
  K <- fixed$K
  U <- x$U
  B <- x$B
  prior <- fixed$prior
  v <- fixed$var
  frame <- polar_frame(B)
  cells <- cell_rows(U, frame$G, fixed)
  r <- fixed$held - fixed$weight *
    (lifted_main_effects(x, fixed) + cells$interaction)
  # the genotypes' and the environments' sums of the residuals times the
  # other side's K scores, and of the residuals
  by_gen <- group_sums(r * cells$G, fixed$by_gen)
  by_env <- group_sums(r * cells$U, fixed$by_env)
  terms <- seq_len(K)
  grad_U <- by_gen[, terms, drop = FALSE]
  grad_G <- by_env[, terms, drop = FALSE]
  V <- frame$vectors
  root <- frame$root
  C <- crossprod(V, crossprod(B, grad_G) %*% V)
  root_l <- rep(root, each = K)
  sym <- (C + t(C)) / (root * root_l * (root + root_l))
  grad_B <- grad_G %*% frame$inv_root - B %*% (V %*% sym %*% t(V)) - B
  # U = P diag(lambda) V' from the eigen decomposition of U'U; the gradient
  # of a function of the singular values is P diag(d) V' = U V diag(d /
  # lambda) V'
  e <- small_eigen(crossprod(U))
  lambda <- sqrt(nonnegative(e$values))
  d_lambda <- singular_values_gradient(lambda, fixed$lambda_mean,
                                       fixed$lambda_var) -
    (fixed$m - K) / lambda
  grad_U <- grad_U + U %*% (e$vectors %*% (d_lambda / lambda * t(e$vectors)))
  force <- list(
    U = project_momentum(grad_U, fixed$blocks$U),
    B = project_momentum(grad_B, fixed$blocks$B),
    mu = matrix(sum(r) - (x$mu - prior$mu_mean) / v$mu, 1L, 1L))
  if (!fixed$gge) {
    force$tau <- project_momentum(
      by_gen[, K + 1L, drop = FALSE] - (x$tau - prior$tau_mean) / v$tau,
      fixed$blocks$tau)
  }
  force$delta <- project_momentum(
    by_env[, K + 1L, drop = FALSE] - (x$delta - prior$delta_mean) / v$delta,
    fixed$blocks$delta)
  if (!all(is.finite(unlist(force, use.names = FALSE)))) return(NULL)
  force
}

# Centres the columns of p (a momentum or a force) of a block whose columns
# sum to zero: with one mass for all its rows, the velocity p / mass then
# sums to zero too.
project_momentum <- function(p, block) {
  if (!block$centred) return(p)
  d <- dim(p)
  shift <- .colMeans(p, d[[1L]], d[[2L]])
  if (d[[2L]] == 1L) p - shift else p - rep(shift, each = d[[1L]])
}

# Eigenvalues of a product's cross-product, which rounding can leave a hair
# below zero, set to zero there (pmax() checks its arguments at a cost that
# a leapfrog step notices).
nonnegative <- function(x) x * (x > 0)

# Momenta of a block: normal with the mass as variance, conditioned on a
# zero-sum velocity where the columns sum to zero.
draw_momentum <- function(block) {
  project_momentum(matrix(stats::rnorm(block$rows * block$cols), block$rows) *
                     sqrt(block$mass), block)
}

# A uniform K x K orthogonal matrix: the Q factor of a standard normal
# matrix, its columns signed so that R has a positive diagonal.
haar_rotation <- function(K) {
  decomposition <- qr(matrix(stats::rnorm(K * K), K, K))
  qr.Q(decomposition) %*% diag(sign(diag(qr.R(decomposition))), K)
}

# The symmetric square root of a Wishart(n, I_K) draw, from its Bartlett
# factor: chi-square diagonal (n, n - 1, ... degrees of freedom), standard
# normal below it.
wishart_root <- function(K, n) {
  bartlett <- matrix(0, K, K)
  for (k in seq_len(K)) {
    bartlett[k, k] <- sqrt(stats::rchisq(1L, n - k + 1))
  }
  if (K > 1L) bartlett[lower.tri(bartlett)] <- stats::rnorm(K * (K - 1L) / 2)
  e <- eigen(tcrossprod(bartlett), symmetric = TRUE)
  e$vectors %*% (sqrt(e$values) * t(e$vectors))
}

# The cells grouped by their genotype (or environment) index `g` of n, for
# sums over K columns of cell values stacked in one vector: where each
# group's run ends in the stacked values (every group of every column, in
# order), and the order that sorts them by group (NULL where `g` is
# sorted, as the environments of cells in column-major order are).
cell_groups <- function(g, n, K) {
  N <- length(g)
  shift <- rep((seq_len(K) - 1L) * N, each = n)
  list(order = if (is.unsorted(g)) {
         rep(order(g), K) + rep((seq_len(K) - 1L) * N, each = N)
       },
       ends = cumsum(tabulate(g, n)) + shift, n = n, K = K,
       # groups without cells before the first cell end at 0
       leading_empty = !(1L %in% g))
}

# Sums by the groups of `groups` (cell_groups()) of K columns of cell values
# stacked in x, one row per group: differences of one running sum, taken
# where the groups end, in the groups' order (rowsum() spends most of its
# time finding the groups again).
group_sums <- function(x, groups) {
  if (!is.null(groups$order)) x <- x[groups$order]
  ends <- groups$ends
  at_ends <- if (groups$leading_empty) c(0, cumsum(x))[ends + 1L]
             else cumsum(x)[ends]
  matrix(at_ends - c(0, at_ends[-length(at_ends)]), groups$n, groups$K)
}
