# The native Gibbs sampler against the pure-R reference (helper-reference.R):
# from the same seed both must produce the same chain, draw for draw, and leave
# R's random-number stream at the same place.

native_gibbs_symbol <- function() {
  ns <- asNamespace("quenvale")
  if (!exists("_quenvale_qnv_gibbs_cpp", envir = ns, inherits = FALSE)) {
    return(NULL)
  }
  get("_quenvale_qnv_gibbs_cpp", envir = ns, inherits = FALSE)
}

# Simulates a small trial and builds valid starting values from the SVD of the
# centred table of cell means (double-centred for AMMI, environment-centred
# for GGE), so that the scores are orthonormal and orthogonal to the ones
# vector where the model asks for it, and lambda is positive and decreasing.
make_chain_case <- function(I, J, r, K, gge = FALSE, env_var = FALSE,
                            cells = "balanced", conj = FALSE, n0 = 0,
                            scores_prior = FALSE, align = FALSE,
                            keep = "all", n_iter = 8, obs_loglik = FALSE,
                            with_mu = TRUE, s2_per_env = FALSE,
                            data = "sim", lambda_prior = "default",
                            lambda_start = "svd", gamma_start = "svd",
                            pass_obs = TRUE, data_seed = 1) {
  withr::with_seed(data_seed, {
    tau0 <- rnorm(I)
    tau0 <- tau0 - mean(tau0)
    delta0 <- 2 * rnorm(J)
    delta0 <- delta0 - mean(delta0)
    n_true <- min(I - 1, J - 1, 3)
    inter <- matrix(0, I, J)
    for (k in seq_len(n_true)) {
      a <- rnorm(I)
      a <- a - mean(a)
      g <- rnorm(J)
      g <- g - mean(g)
      inter <- inter + (4 / k) * outer(a / sqrt(sum(a^2)), g / sqrt(sum(g^2)))
    }
    cell_mean_true <- outer(tau0, delta0, "+") + inter
    sd_env <- if (env_var) seq(0.3, 0.8, length.out = J) else rep(0.5, J)

    cell_n <- matrix(r, I, J)
    if (cells %in% c("missing", "mixed") && r >= 2) {
      cell_n[1, 2] <- r - 1
      cell_n[I, J] <- r - 1
    }
    if (cells %in% c("empty", "mixed")) cell_n[2, 1] <- 0

    cell_sum <- matrix(0, I, J)
    cell_sumsq <- matrix(0, I, J)
    y_obs <- numeric(0)
    obs_cell <- integer(0)
    for (j in seq_len(J)) {
      for (i in seq_len(I)) {
        n_ij <- floor(cell_n[i, j])
        y <- cell_mean_true[i, j] + sd_env[j] * rnorm(n_ij)
        cell_sum[i, j] <- sum(y)
        cell_sumsq[i, j] <- sum(y^2)
        y_obs <- c(y_obs, y)
        obs_cell <- c(obs_cell, rep((i - 1) + I * (j - 1), n_ij))
      }
    }

    # Starting values from the observed cell means.
    ybar <- cell_sum / pmax(cell_n, 1)
    ybar[cell_n == 0] <- mean(ybar[cell_n > 0])
    mu_s <- mean(ybar)
    tau_s <- rowMeans(ybar) - mu_s
    delta_s <- colMeans(ybar) - mu_s
    centred <- if (gge) sweep(ybar, 2, colMeans(ybar)) else
      ybar - outer(rowMeans(ybar), colMeans(ybar), "+") + mu_s
    sv <- svd(centred)
    alpha_s <- sv$u[, seq_len(K), drop = FALSE]
    gamma_s <- sv$v[, seq_len(K), drop = FALSE]
    lambda_s <- sv$d[seq_len(K)]
    # Deliberately unordered singular values: the interval of a later term
    # can come out inverted, which the truncated normal answers with its
    # exponential step.
    if (lambda_start == "increasing") lambda_s <- seq_len(K)
    # A unit vector as environment score (valid only without the sum-to-zero
    # constraint) is an eigenvector of the diagonal quadratic term of the
    # Bingham step, whose coordinate update must then be skipped.
    if (gamma_start == "unit") gamma_s <- diag(J)[, seq_len(K), drop = FALSE]
    sigma2_s <- if (env_var) seq(0.2, 0.6, length.out = J) else c(0.35, 7)

    init_list <- list(sigma2 = sigma2_s, lambda = lambda_s, alpha = alpha_s,
                      gamma = gamma_s)
    if (with_mu) {
      init_list <- c(init_list, list(mu = mu_s, tau = tau_s, delta = delta_s))
    } else {
      init_list <- c(init_list, list(tau = rep(99, I)))
    }
    p0 <- if (scores_prior) matrix(rnorm(I * K), I, K) else matrix(0, I, K)
    q0 <- if (scores_prior) matrix(rnorm(J * K), J, K) else matrix(0, J, K)
    far <- lambda_prior == "far_below"
    prior_list <- list(
      mu_mean = 0.5, mu_var = 50, tau_var = 4, delta_var = 9,
      # "far_below" puts lambda's prior thousands of standard deviations
      # below zero: the truncated normal draws from its exponential tail.
      lambda_mean = if (far) rep(-1000, K) else seq(3, 1, length.out = K),
      lambda_var = if (far) 0.01 else 25, nu = 3,
      conj = conj, n0 = n0, P0 = p0, Q0 = q0,
      tau_mean = 0.2 * rnorm(I), delta_mean = 0.3 * rnorm(J),
      s2 = if (s2_per_env) seq(0.1, 0.5, length.out = J) else 0.3
    )
    alpha_ref <- if (align) {
      alpha_s + matrix(0.3 * rnorm(I * K), I, K)
    } else {
      matrix(0, 1, 1)
    }
  })
  if (data == "zero") {
    # An all-zero table: the score conditionals lose their mean direction,
    # so the samplers take their uniform branches.
    cell_sum[] <- 0
    cell_sumsq[] <- 0
    y_obs[] <- 0
  }
  if (!pass_obs) {
    y_obs <- numeric(0)
    obs_cell <- integer(0)
  }

  keep_mask <- switch(keep,
    all = rep(1L, n_iter),
    gaps = rep_len(c(1L, 0L, 0L, 1L, 1L), n_iter),
    none = rep(0L, n_iter),
    # Entries of 2 add rows that no store step reaches; they stay zero.
    weighted = rep_len(c(2L, 0L, 1L), n_iter),
    short = rep(1L, max(n_iter - 2L, 0L))
  )
  list(
    cell_sum = cell_sum, cell_sumsq = cell_sumsq, cell_n = cell_n,
    r = as.integer(r), K = as.integer(K), gge = gge, env_var = env_var,
    prior_list = prior_list, init_list = init_list, alpha_ref = alpha_ref,
    align_signs = align, n_iter = as.integer(n_iter), keep_mask = keep_mask,
    y_obs = y_obs, obs_cell = obs_cell, obs_loglik = obs_loglik
  )
}

# Runs one sampler from `seed`, collecting warnings; returns the result, the
# warnings and the generator state left behind.
run_with_seed <- function(fun, args, seed) {
  set.seed(seed)
  warns <- character(0)
  res <- withCallingHandlers(
    do.call(fun, unname(args)),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  list(result = res, warnings = warns, seed = .Random.seed)
}

# Element-wise comparison with a short report of the first disagreement (the
# kept draw, the position inside it and both values) instead of a dump of two
# large arrays. Differences up to `tol`, relative to the larger of 1 and the
# reference value, are rounding: BLAS may sum in another order.
draw_mismatch <- function(actual, expected, tol) {
  if (!identical(dim(actual), dim(expected)) ||
      length(actual) != length(expected)) {
    return(sprintf("shape %s, reference shape %s",
                   paste(dim(actual), collapse = "x"),
                   paste(dim(expected), collapse = "x")))
  }
  a <- as.vector(actual)
  b <- as.vector(expected)
  same_special <- (is.na(a) & is.na(b)) | (is.infinite(a) & a == b)
  same_special[is.na(same_special)] <- FALSE
  close <- abs(a - b) <= tol * pmax(1, abs(b))
  close[is.na(close)] <- FALSE
  bad <- which(!(same_special | close))
  if (length(bad) == 0) return(NULL)
  first <- bad[1]
  where <- if (is.null(dim(expected))) {
    sprintf("element %d", first)
  } else {
    idx <- arrayInd(first, dim(expected))
    sprintf("[%s]", paste(idx, collapse = ", "))
  }
  sprintf("%d elements differ; first at %s: native %.17g, reference %.17g",
          length(bad), where, a[first], b[first])
}

expect_same_draws <- function(native, reference, label, tol = 1e-10) {
  expect_identical(names(native), names(reference), label = label)
  for (nm in names(reference)) {
    msg <- draw_mismatch(native[[nm]], reference[[nm]], tol)
    expect(is.null(msg), sprintf("%s: $%s %s", label, nm, msg))
  }
}

compare_chains <- function(args, seed, label) {
  sym <- native_gibbs_symbol()
  native <- run_with_seed(function(...) .Call(sym, ...), args, seed)
  ref <- run_with_seed(reference_gibbs, args, seed)
  expect_same_draws(native$result, ref$result, label)
  expect_identical(native$warnings, ref$warnings, label = paste(label, "warnings"))
  expect(identical(native$seed, ref$seed),
         sprintf("%s: native and reference leave .Random.seed in different states", label))
  invisible(list(native = native, ref = ref))
}

# Which parts of the sampler a case exercises.
case_features <- function(args) {
  K <- args$K
  I <- nrow(args$cell_sum)
  J <- ncol(args$cell_sum)
  og <- if (args$gge) 0 else 1
  c(
    imputation = !all(args$cell_n == args$r),
    terms = K >= 1,
    bingham = args$env_var && K >= 1,
    pairs = !args$env_var && K >= 2 && (I - 1 == K || J - og == K)
  )
}

# A tiny probe per feature, run once per file: a native routine that stops on
# a part still being written is skipped for that part rather than failed.
native_missing_features <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    sym <- native_gibbs_symbol()
    probes <- list(
      imputation = make_chain_case(3, 3, 2, 0, cells = "missing", n_iter = 1),
      terms = make_chain_case(4, 4, 1, 1, n_iter = 1),
      bingham = make_chain_case(4, 4, 1, 1, env_var = TRUE, n_iter = 1),
      pairs = make_chain_case(3, 3, 1, 2, n_iter = 1)
    )
    missing <- character(0)
    for (nm in names(probes)) {
      msg <- tryCatch({
        withr::with_seed(1, do.call(function(...) .Call(sym, ...),
                                    unname(probes[[nm]])))
        NULL
      }, error = function(e) conditionMessage(e))
      if (!is.null(msg) && grepl("not (yet )?implemented|unimplemented", msg,
                                 ignore.case = TRUE)) {
        missing <- c(missing, nm)
      }
    }
    cache <<- missing
    missing
  }
})

skip_unless_native_has <- function(args) {
  if (is.null(native_gibbs_symbol())) skip("native sampler not registered")
  feats <- case_features(args)
  need <- names(feats)[feats]
  gone <- intersect(need, native_missing_features())
  if (length(gone) > 0) {
    skip(paste("native sampler lacks:", paste(gone, collapse = ", ")))
  }
  if (feats[["bingham"]] && !ref_eig_available()) {
    skip("arma::eig_sym wrapper cannot be compiled")
  }
}

# One row of the case table; arguments of make_chain_case() with its defaults.
case_row <- function(I, J, r, K, gge = FALSE, env_var = FALSE,
                     cells = "balanced", conj = FALSE, n0 = 0,
                     scores_prior = FALSE, align = FALSE, keep = "all",
                     obs_loglik = FALSE, with_mu = TRUE, s2_per_env = FALSE,
                     data = "sim", lambda_prior = "default",
                     lambda_start = "svd", gamma_start = "svd",
                     pass_obs = TRUE, n_iter = 8) {
  data.frame(I = I, J = J, r = r, K = K, gge = gge, env_var = env_var,
             cells = cells, conj = conj, n0 = n0, scores_prior = scores_prior,
             align = align, keep = keep, obs_loglik = obs_loglik,
             with_mu = with_mu, s2_per_env = s2_per_env, data = data,
             lambda_prior = lambda_prior, lambda_start = lambda_start,
             gamma_start = gamma_start, pass_obs = pass_obs, n_iter = n_iter,
             stringsAsFactors = FALSE)
}

# Pair sweeps run in the common-variance branch with K >= 2 when I = K + 1
# (genotype scores) or J - 1 = K (J = K with gge; environment scores); the
# Bingham step runs in the per-environment branch with K >= 1, with a
# one-column complement when J - 1 = K.
chain_cases <- rbind(
  case_row(I = 4, J = 5, r = 2, K = 0, obs_loglik = TRUE, n_iter = 12),
  case_row(I = 4, J = 5, r = 2, K = 0, env_var = TRUE, cells = "missing", keep = "gaps", obs_loglik = TRUE, with_mu = FALSE, s2_per_env = TRUE, n_iter = 10),
  case_row(I = 5, J = 4, r = 3, K = 1, cells = "missing", conj = TRUE, n0 = 0.5, scores_prior = TRUE, align = TRUE, obs_loglik = TRUE, n_iter = 8),
  case_row(I = 5, J = 4, r = 2, K = 2, cells = "empty", keep = "gaps", n_iter = 8),
  case_row(I = 3, J = 3, r = 2, K = 2, scores_prior = TRUE, align = TRUE, n_iter = 12),
  case_row(I = 3, J = 3, r = 2, K = 2, gge = TRUE, cells = "mixed", conj = TRUE, n0 = 2, align = TRUE, obs_loglik = TRUE, with_mu = FALSE, n_iter = 10),
  case_row(I = 4, J = 3, r = 2, K = 3, gge = TRUE, scores_prior = TRUE, keep = "gaps", n_iter = 8),
  case_row(I = 6, J = 5, r = 2, K = 3, env_var = TRUE, cells = "mixed", n0 = 1, align = TRUE, obs_loglik = TRUE, s2_per_env = TRUE, n_iter = 6),
  case_row(I = 4, J = 4, r = 1, K = 1, gge = TRUE, env_var = TRUE, keep = "gaps", n_iter = 12),
  case_row(I = 5, J = 6, r = 3, K = 2, env_var = TRUE, cells = "empty", scores_prior = TRUE, align = TRUE, obs_loglik = TRUE, with_mu = FALSE, n_iter = 6),
  case_row(I = 8, J = 7, r = 2, K = 3, conj = TRUE, n0 = 0.3, align = TRUE, keep = "short", n_iter = 10),
  case_row(I = 2, J = 3, r = 2, K = 1, cells = "missing", obs_loglik = TRUE, n_iter = 15),
  case_row(I = 3, J = 4, r = 2, K = 2, gge = TRUE, env_var = TRUE, cells = "missing", conj = TRUE, n0 = 1, scores_prior = TRUE, align = TRUE, keep = "gaps", s2_per_env = TRUE, n_iter = 8),
  case_row(I = 4, J = 3, r = 3, K = 2, env_var = TRUE, obs_loglik = TRUE, n_iter = 10),
  case_row(I = 5, J = 5, r = 2, K = 3, align = TRUE, lambda_start = "increasing", n_iter = 6),
  case_row(I = 7, J = 2, r = 2, K = 1, env_var = TRUE, keep = "short", obs_loglik = TRUE, s2_per_env = TRUE, n_iter = 20),
  case_row(I = 6, J = 8, r = 2, K = 2, gge = TRUE, cells = "mixed", scores_prior = TRUE, align = TRUE, obs_loglik = TRUE, n_iter = 6),
  case_row(I = 4, J = 5, r = 3, K = 1, gge = TRUE, env_var = TRUE, cells = "missing", conj = TRUE, n0 = 2, obs_loglik = TRUE, with_mu = FALSE, n_iter = 8),
  case_row(I = 5, J = 6, r = 2, K = 0, cells = "mixed", conj = TRUE, n0 = 1.5, keep = "none", obs_loglik = TRUE, n_iter = 5),
  case_row(I = 3, J = 4, r = 2, K = 2, env_var = TRUE, cells = "missing", align = TRUE, s2_per_env = TRUE, n_iter = 10),
  case_row(I = 5, J = 4, r = 3, K = 1, gge = TRUE, env_var = TRUE, align = TRUE, keep = "gaps", obs_loglik = TRUE, n_iter = 12),
  case_row(I = 6, J = 5, r = 2, K = 2, cells = "mixed", conj = TRUE, n0 = 0.7, scores_prior = TRUE, n_iter = 8),
  case_row(I = 4, J = 6, r = 1, K = 3, env_var = TRUE, align = TRUE, obs_loglik = TRUE, with_mu = FALSE, n_iter = 6),
  case_row(I = 5, J = 3, r = 3, K = 2, cells = "empty", scores_prior = TRUE, align = TRUE, keep = "gaps", obs_loglik = TRUE, n_iter = 10),
  # Uniform branches: a pair sweep with a zero parameter matrix (uniform
  # angle); von Mises-Fisher draws with a zero parameter vector (next row).
  case_row(I = 3, J = 3, r = 2, K = 2, data = "zero", align = TRUE, n_iter = 8),
  # Exponential steps of the truncated normal: an inverted interval, and a
  # prior far below zero in each branch.
  case_row(I = 5, J = 5, r = 2, K = 3, data = "zero", lambda_start = "increasing", n_iter = 6),
  case_row(I = 4, J = 4, r = 2, K = 1, lambda_prior = "far_below", obs_loglik = TRUE, n_iter = 6),
  case_row(I = 4, J = 5, r = 2, K = 1, env_var = TRUE, lambda_prior = "far_below", n_iter = 6),
  # Bingham step started from an eigenvector of its quadratic term.
  case_row(I = 4, J = 4, r = 2, K = 1, gge = TRUE, env_var = TRUE, gamma_start = "unit", n_iter = 6),
  # Mask entries above 1; no individual observations passed.
  case_row(I = 4, J = 4, r = 2, K = 1, cells = "missing", keep = "weighted", obs_loglik = TRUE, n_iter = 7),
  case_row(I = 3, J = 5, r = 2, K = 2, env_var = TRUE, keep = "gaps", obs_loglik = TRUE, pass_obs = FALSE, n_iter = 6)
)

case_label <- function(row, cs) {
  defaults <- as.list(formals(case_row))
  extra <- character(0)
  for (nm in setdiff(names(cs), c("I", "J", "r", "K", "n_iter"))) {
    if (!identical(cs[[nm]], eval(defaults[[nm]]))) {
      extra <- c(extra, paste0(nm, "=", cs[[nm]]))
    }
  }
  sprintf("case %d (I=%d J=%d r=%d K=%d%s)", row, cs$I, cs$J, cs$r, cs$K,
          if (length(extra)) paste0(" ", paste(extra, collapse = " ")) else "")
}

for (row in seq_len(nrow(chain_cases))) {
  cs <- as.list(chain_cases[row, ])
  label <- case_label(row, cs)
  test_that(paste("native chain matches the R reference:", label), {
    skip_if_not_installed("withr")
    args <- do.call(make_chain_case, c(cs, list(data_seed = 100 + row)))
    skip_unless_native_has(args)
    compare_chains(args, seed = 1000 + row, label = label)
  })
}

# Starting values that resume a chain from kept draw `t` of a result.
resume_init <- function(res, t, args) {
  I <- nrow(args$cell_sum)
  J <- ncol(args$cell_sum)
  K <- args$K
  row <- res$scalar[t, ]
  n_var <- if (args$env_var) J else 1
  n_tau <- if (args$gge) 0 else I
  sigma2 <- args$init_list$sigma2
  sigma2[seq_len(n_var)] <- row[1 + seq_len(n_var)]
  tau <- if (args$gge) {
    # tau is not drawn (nor stored) without a genotype main effect.
    if ("mu" %in% names(args$init_list)) args$init_list$tau else numeric(I)
  } else {
    row[1 + n_var + seq_len(I)]
  }
  list(
    sigma2 = sigma2,
    lambda = row[1 + n_var + n_tau + J + seq_len(K)],
    alpha = matrix(res$alpha[t, , ], I, K),
    gamma = matrix(res$gamma[t, , ], J, K),
    mu = row[1], tau = tau, delta = row[1 + n_var + n_tau + seq_len(J)]
  )
}

# Long chains. Two runs of one chain part company when a rejection test tips
# the other way or when a step drifts (a basis losing accuracy, state carried
# between iterations that the result does not show). The per-environment
# branch also amplifies the last-bit differences of BLAS sums along the chain
# (its Bingham step moves from the previous score column), so the chain is
# compared transition by transition: every iteration is run once by each
# implementation from the native state of the iteration before and from the
# same generator state. The native chain run in one call must equal the same
# chain run one iteration per call. In the common-variance branch, which does
# not amplify rounding, the two whole chains are compared as well.
long_cases <- list(
  common = list(I = 6, J = 5, r = 2, K = 2, env_var = FALSE, gge = FALSE,
                cells = "mixed", align = TRUE, scores_prior = TRUE),
  common_pairs = list(I = 4, J = 4, r = 2, K = 3, env_var = FALSE, gge = FALSE,
                      cells = "missing", align = TRUE, scores_prior = FALSE),
  per_environment = list(I = 6, J = 5, r = 2, K = 2, env_var = TRUE,
                         gge = FALSE, cells = "mixed", align = TRUE,
                         scores_prior = FALSE),
  per_environment_gge = list(I = 5, J = 4, r = 2, K = 2, env_var = TRUE,
                             gge = TRUE, cells = "balanced", align = FALSE,
                             scores_prior = FALSE)
)

for (nm in names(long_cases)) {
  lc <- long_cases[[nm]]
  test_that(paste("native and reference chains agree over 300 iterations:", nm), {
    skip_if_not_installed("withr")
    n_iter <- 300L
    args <- make_chain_case(
      lc$I, lc$J, lc$r, lc$K, gge = lc$gge, env_var = lc$env_var,
      cells = lc$cells, align = lc$align, scores_prior = lc$scores_prior,
      keep = "all", n_iter = n_iter, obs_loglik = TRUE, data_seed = 7
    )
    skip_unless_native_has(args)
    sym <- native_gibbs_symbol()
    native_call <- function(...) .Call(sym, ...)
    label <- paste("long", nm)

    full <- run_with_seed(native_call, args, 77)
    if (!lc$env_var) {
      ref_full <- run_with_seed(reference_gibbs, args, 77)
      expect_same_draws(full$result, ref_full$result, label)
      expect(identical(full$seed, ref_full$seed),
             sprintf("%s: native and reference leave .Random.seed in different states",
                     label))
    }

    set.seed(77)
    step <- args
    step$n_iter <- 1L
    step$keep_mask <- 1L
    step_failures <- character(0)
    chunk_failures <- character(0)
    for (t in seq_len(n_iter)) {
      seed_before <- .Random.seed
      native <- do.call(native_call, unname(step))
      seed_native <- .Random.seed
      assign(".Random.seed", seed_before, envir = globalenv())
      ref <- do.call(reference_gibbs, unname(step))
      if (!identical(.Random.seed, seed_native)) {
        step_failures <- c(step_failures, sprintf("iteration %d: .Random.seed", t))
      }
      for (el in names(ref)) {
        msg <- draw_mismatch(native[[el]], ref[[el]], 1e-10)
        if (!is.null(msg)) {
          step_failures <- c(step_failures,
                             sprintf("iteration %d: $%s %s", t, el, msg))
        }
      }
      for (el in c("scalar", "alpha", "gamma", "deviance")) {
        whole <- if (el %in% c("alpha", "gamma")) {
          full$result[[el]][t, , , drop = FALSE]
        } else {
          full$result[[el]][t, , drop = FALSE]
        }
        if (!identical(native[[el]], whole)) {
          chunk_failures <- c(chunk_failures, sprintf("iteration %d: $%s", t, el))
        }
      }
      assign(".Random.seed", seed_native, envir = globalenv())
      step$init_list <- resume_init(native, 1, args)
    }
    expect(length(step_failures) == 0,
           sprintf("%s: %d transitions differ; first: %s", label,
                   length(step_failures), step_failures[1]))
    expect(length(chunk_failures) == 0,
           sprintf("%s: one call and one call per iteration differ; first: %s",
                   label, chunk_failures[1]))
  })
}
