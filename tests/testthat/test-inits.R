random_table <- function(I, J, seed) {
  withr::with_seed(seed, matrix(rnorm(I * J, 5, 2), I, J))
}

test_that("the additive least-squares fit is the two-way analysis of variance fit", {
  tab <- random_table(5, 4, 1)
  d <- data.frame(y = as.vector(tab), g = factor(row(tab)), e = factor(col(tab)))
  fit <- quenvale:::ls_fit(tab, K = 0)
  expect_equal(as.vector(fit$fitted), unname(fitted(lm(y ~ g + e, d))))
  expect_equal(sum(fit$tau), 0)
  expect_equal(sum(fit$delta), 0)
})

test_that("least-squares AMMI and GGE terms are the leading singular triples", {
  tab <- random_table(6, 5, 2)
  for (gge in c(FALSE, TRUE)) {
    resid <- if (gge) sweep(tab, 2, colMeans(tab)) else
      tab - outer(rowMeans(tab), colMeans(tab), "+") + mean(tab)
    full <- if (gge) min(5, 5) else min(5, 4)
    fit_full <- quenvale:::ls_fit(tab, K = full, gge = gge)
    expect_equal(fit_full$fitted, unname(tab), info = paste("gge", gge))
    fit2 <- quenvale:::ls_fit(tab, K = 2, gge = gge)
    s <- svd(resid)
    expect_equal(fit2$lambda, s$d[1:2])
    expect_equal(fit2$alpha %*% diag(fit2$lambda) %*% t(fit2$gamma),
                 s$u[, 1:2] %*% diag(s$d[1:2]) %*% t(s$v[, 1:2]))
    expect_equal(crossprod(fit2$alpha), diag(2))
    expect_equal(colSums(fit2$alpha), c(0, 0))
    if (!gge) expect_equal(colSums(fit2$gamma), c(0, 0))
    if (gge) expect_identical(fit2$tau, rep(0, 6))
    # signs: the largest entry of each genotype score column is positive
    expect_true(all(apply(fit2$alpha, 2, function(a) a[which.max(abs(a))]) > 0))
  }
})

test_that("empty cells of a low-rank table are filled with their true values", {
  I <- 6
  J <- 5
  a <- c(1, -2, 0.5, 0.5, 1, -1)
  g <- c(2, -1, 0, 1, -2)
  truth <- 3 + outer(seq_len(I) / 2, seq_len(J), "+") + outer(a - mean(a), g)
  tab <- truth
  tab[2, 3] <- NA
  tab[5, 1] <- NA
  filled <- quenvale:::impute_cell_means(tab, K = 1)
  expect_equal(filled, truth, tolerance = 1e-6)
  expect_identical(filled[!is.na(tab)], tab[!is.na(tab)])
})

test_that("orthonormalise() keeps directions and meets the constraints", {
  X <- cbind(c(3, 1, 0, -1, 2), c(1, 1, 1, 1, 1), c(0, 2, -1, 1, 0))
  Q <- quenvale:::orthonormalise(X, ones = TRUE)
  expect_equal(crossprod(Q), diag(3))
  expect_equal(colSums(Q), c(0, 0, 0))
  centred <- X[, 1] - mean(X[, 1])
  expect_equal(Q[, 1], centred / sqrt(sum(centred^2)))
  # the second column lies along the ones vector: it is replaced by a free
  # direction, and the third keeps its component orthogonal to the first two
  Q0 <- quenvale:::orthonormalise(X, ones = FALSE)
  expect_equal(crossprod(Q0), diag(3))
  expect_equal(Q0[, 1], X[, 1] / sqrt(sum(X[, 1]^2)))
})

test_that("singular values are made positive and strictly decreasing", {
  cases <- list(c(3, 1), c(1, 3), c(2, 2, 2), c(5, 0, 0), c(4, -1))
  for (l in cases) {
    o <- quenvale:::order_singular_values(l, floor = 1e-3)
    expect_true(all(o > 0) && all(diff(o) < 0), info = paste(l, collapse = " "))
    expect_equal(o[1], max(l))
  }
})

test_that("starting values of each chain satisfy the model's constraints", {
  d <- simulate_trial(I = 6, J = 5, r = 2, seed = 61)[-c(1, 2, 7), ]
  tr <- quenvale:::prepare_trial(d, "y", "gen", "env")
  for (gge in c(FALSE, TRUE)) for (env_var in c(FALSE, TRUE)) {
    info <- paste("gge", gge, "env_var", env_var)
    st <- quenvale:::least_squares_start(tr, K = 2, gge = gge, env_var = env_var)
    expect_length(st$init$sigma2, if (env_var) 5 else 1)
    expect_identical(st$alpha_ref, st$init$alpha)
    p <- withr::with_seed(3, quenvale:::perturb_start(st$init, tr, gge))
    expect_false(isTRUE(all.equal(p$alpha, st$init$alpha)), info = info)
    expect_equal(sum(p$delta), 0, info = info)
    if (gge) {
      expect_identical(p$tau, rep(0, 6), info = info)
    } else {
      expect_equal(sum(p$tau), 0, info = info)
    }
    expect_equal(crossprod(p$alpha), diag(2), info = info)
    expect_equal(crossprod(p$gamma), diag(2), info = info)
    expect_equal(colSums(p$alpha), c(0, 0), info = info)
    if (!gge) expect_equal(colSums(p$gamma), c(0, 0), info = info)
    expect_true(all(p$lambda > 0) && p$lambda[1] > p$lambda[2], info = info)
    expect_true(all(p$sigma2 > 0), info = info)
    # a small move: the perturbed scores still point along the reference
    expect_true(all(colSums(p$alpha * st$alpha_ref) > 0.5), info = info)
  }
})

test_that("default priors are scaled to the data", {
  d <- simulate_trial(I = 4, J = 3, r = 3, seed = 62)[-5, ]
  tr <- quenvale:::prepare_trial(d, "y", "gen", "env")
  p <- quenvale:::resolve_prior(qnv_prior(), tr, K = 2, env_var = FALSE)
  s_y <- sd(d$y)
  expect_equal(p$mu_mean, mean(d$y))
  expect_equal(c(p$mu_sd, p$tau_sd, p$delta_sd), rep(10 * s_y, 3))
  expect_equal(p$lambda_sd, 10 * s_y * sqrt(12))
  # pooled within-cell variance: the residual mean square of the cell-means model
  within <- anova(lm(y ~ interaction(gen, env), d))["Residuals", "Mean Sq"]
  expect_equal(p$s2, within)
  # without replicates: the residual mean square of the additive model
  d1 <- d[!duplicated(d[c("gen", "env")]), ]
  tr1 <- quenvale:::prepare_trial(d1, "y", "gen", "env")
  p1 <- quenvale:::resolve_prior(qnv_prior(), tr1, K = 1, env_var = FALSE)
  expect_equal(p1$s2, anova(lm(y ~ gen + env, d1))["Residuals", "Mean Sq"])
  # values given by the user are kept
  p2 <- quenvale:::resolve_prior(qnv_prior(mu_sd = 3, s2 = 1:3 / 10), tr,
                                 K = 2, env_var = TRUE)
  expect_identical(p2$mu_sd, 3)
  expect_identical(p2$s2, 1:3 / 10)
})
