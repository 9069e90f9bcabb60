# The summaries of selection, pairwise comparisons, stability, predictions
# and fitted values, computed from whole matrices a block of cells at a
# time, against the plain definitions they replaced: every cell of every
# draw formed at once, means by apply(), each row sorted, each quantile of a
# new plot found by uniroot(). Those definitions are kept here, written out
# as before, as the oracle.

# ---- the oracle: the straightforward computations ------------------------

old_epred <- function(object, newdata = NULL) {
  cells <- quenvale:::epred_cells(object, newdata)
  tr <- object$trial
  gge <- object$model == "gge"
  J <- tr$J
  I <- tr$I
  n_var <- if (object$variance == "environment") J else 1L
  per_chain <- lapply(object$draws, function(d) {
    s <- d$scalar
    mu <- s[, 1L]
    pos <- 1L + n_var
    if (gge) {
      tau <- matrix(object$start$tau, nrow(s), I, byrow = TRUE)
    } else {
      tau <- s[, pos + seq_len(I), drop = FALSE]
      pos <- pos + I
    }
    delta <- s[, pos + seq_len(J), drop = FALSE]
    pos <- pos + J
    n <- nrow(s)
    m <- length(cells$g)
    out <- mu + tau[, cells$g, drop = FALSE] + delta[, cells$e, drop = FALSE]
    for (k in seq_len(object$K)) {
      a <- matrix(d$alpha[, cells$g, k], n, m)
      g <- matrix(d$gamma[, cells$e, k], n, m)
      out <- out + s[, pos + k] * a * g
    }
    out
  })
  out <- do.call(rbind, per_chain)
  colnames(out) <- cells$label
  out
}

old_cells <- function(fit) {
  tr <- fit$trial
  array(old_epred(fit), c(draw_total(fit), tr$I, tr$J))
}

draw_total <- function(fit) sum(vapply(fit$draws, function(d) nrow(d$scalar), 0L))

old_interaction_variance <- function(cells) {
  d <- dim(cells)
  g_mean <- apply(cells, c(1L, 2L), mean)
  e_mean <- apply(cells, c(1L, 3L), mean)
  grand <- apply(cells, 1L, mean)
  ge <- cells - array(g_mean, d) -
    aperm(array(e_mean, d[c(1L, 3L, 2L)]), c(1L, 3L, 2L)) + grand
  apply(ge^2, c(1L, 2L), sum) / (d[3L] - 1L)
}

old_summary <- function(x, level, prefix = NULL) {
  q <- c((1 - level) / 2, (1 + level) / 2)
  out <- data.frame(
    mean = colMeans(x), sd = apply(x, 2L, stats::sd),
    lower = apply(x, 2L, stats::quantile, probs = q[1L], names = FALSE),
    upper = apply(x, 2L, stats::quantile, probs = q[2L], names = FALSE))
  if (!is.null(prefix)) names(out) <- paste(prefix, names(out), sep = "_")
  rownames(out) <- NULL
  out
}

old_top <- function(x, n) {
  if (n >= ncol(x)) return(matrix(TRUE, nrow(x), ncol(x)))
  threshold <- apply(x, 1L, function(row) sort(row, decreasing = TRUE)[n])
  x >= threshold
}

old_largest <- function(x) {
  tabulate(max.col(x, ties.method = "first"), ncol(x)) / nrow(x)
}

old_asv <- function(fit) {
  lambda <- quenvale:::stacked_lambda(fit)
  alpha <- quenvale:::stacked_alpha(fit)
  s1 <- sqrt(lambda[, 1L]) * alpha[, , 1L]
  s2 <- sqrt(lambda[, 2L]) * alpha[, , 2L]
  matrix(sqrt((lambda[, 1L]^2 / lambda[, 2L]^2 * s1)^2 + s2^2),
         dim(alpha)[1L], dim(alpha)[2L])
}

old_waas <- function(fit) {
  lambda <- quenvale:::stacked_lambda(fit)
  alpha <- quenvale:::stacked_alpha(fit)
  weight <- lambda^2 / rowSums(lambda^2)
  out <- 0
  for (k in seq_len(fit$K)) {
    out <- out + abs(sqrt(lambda[, k]) * alpha[, , k]) * weight[, k]
  }
  matrix(out, dim(alpha)[1L], dim(alpha)[2L])
}

old_selection <- function(fit, intensity, direction, stability, level) {
  tr <- fit$trial
  n_sel <- max(1L, as.integer(floor(intensity * tr$I + 1e-8)))
  cells <- old_cells(fit)
  good <- if (direction == "higher") cells else -cells
  cell_tab <- do.call(rbind, lapply(seq_len(tr$J), function(j) {
    data.frame(old_summary(cells[, , j], level),
               p_best = old_largest(good[, , j]),
               p_selected = colMeans(old_top(good[, , j], n_sel)))
  }))
  means <- apply(cells, c(1L, 2L), mean)
  good_means <- if (direction == "higher") means else -means
  selected <- old_top(good_means, n_sel)
  stab <- if (stability == "variance") old_interaction_variance(cells)
          else old_asv(fit)
  stable <- old_top(-stab, n_sel)
  geno <- data.frame(
    old_summary(means, level), p_best = old_largest(good_means),
    p_selected = colMeans(selected),
    old_summary(stab, level, "stability")[
      c("stability_mean", "stability_lower", "stability_upper")],
    p_stable = colMeans(stable),
    p_selected_stable = colMeans(selected & stable))
  list(genotypes = geno, cells = cell_tab)
}

old_beats <- function(x) {
  I <- ncol(x)
  p <- matrix(NA_real_, I, I)
  for (a in seq_len(I)) p[a, ] <- colMeans(x[, a] > x)
  diag(p) <- NA_real_
  p
}

old_mixture_quantiles <- function(p, m, s, tol = NULL) {
  lo <- min(m - 10 * s)
  hi <- max(m + 10 * s)
  tol <- tol %||% (1e-8 * max(s, abs(hi - lo)))
  vapply(p, function(pp) {
    stats::uniroot(function(x) mean(stats::pnorm(x, m, s)) - pp,
                   c(lo, hi), tol = tol)$root
  }, numeric(1))
}

`%||%` <- function(x, y) if (is.null(x)) y else x

old_predict <- function(object, newdata = NULL, level = 0.95) {
  cells <- quenvale:::epred_cells(object, newdata)
  epred <- old_epred(object, newdata)
  sigma2 <- quenvale:::sigma2_draws(object)[, cells$e, drop = FALSE]
  cell <- old_summary(epred, level)
  q <- c((1 - level) / 2, (1 + level) / 2)
  plot_sd <- sqrt(colMeans(sweep(epred, 2L, cell$mean)^2) + colMeans(sigma2))
  plot_q <- vapply(seq_len(ncol(epred)), function(m) {
    old_mixture_quantiles(q, epred[, m], sqrt(sigma2[, m]))
  }, numeric(2))
  out <- data.frame(cell, plot_sd = plot_sd, plot_lower = plot_q[1L, ],
                    plot_upper = plot_q[2L, ])
  rownames(out) <- NULL
  out
}

# ---- fixed draws ----------------------------------------------------------

# AMMI with one variance per environment, GGE, and an additive fit, each in
# two chains; the draws are random but fixed. The GGE environment scores are
# not centred, so that the terms carry the genotype main effects.
fixture_fits <- local({
  par <- random_draws(S = 40, I = 6, J = 5, K = 2, seed = 21)
  env_var <- withr::with_seed(22, matrix(rexp(40 * 5) + 0.3, 40, 5))
  list(
    ammi = with(par, fake_fit(mu, env_var, tau, delta, lambda, alpha, gamma,
                              chains = 2)),
    gge = with(par, fake_fit(mu, sigma2, tau, delta, lambda, alpha,
                             gamma + 0.4, model = "gge", chains = 2)),
    additive = with(par, fake_fit(mu, sigma2, tau, delta, chains = 2))
  )
})

# The block size: the default (one block), small enough that every verb
# cuts this trial into many blocks, some of them ragged, and in between:
# two environments in each block of the selection's cells (40 draws x 3 x 6
# genotypes each), the last block holding one.
block_sizes <- list(default = NULL, small = 97, pairs = 40 * 3 * 6 * 2)

test_that("selection probabilities and summaries equal the definitions", {
  cases <- expand.grid(fit = c("ammi", "gge"), direction = c("higher", "lower"),
                       intensity = c(0.3, 1), block = names(block_sizes),
                       stringsAsFactors = FALSE)
  cases <- rbind(cases, data.frame(fit = "ammi", direction = "higher",
                                   intensity = 0.5, block = "small"))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    info <- paste(unlist(cs), collapse = " ")
    fit <- fixture_fits[[cs$fit]]
    withr::local_options(quenvale.block_size = block_sizes[[cs$block]])
    sel <- qnv_selection(fit, intensity = cs$intensity,
                         direction = cs$direction, level = 0.8)
    old <- old_selection(fit, cs$intensity, cs$direction, "variance", 0.8)
    cell_cols <- c("mean", "sd", "lower", "upper", "p_best", "p_selected")
    expect_equal(sel$cells[cell_cols], old$cells[cell_cols], tolerance = 1e-12,
                 info = info)
    geno <- sel$genotypes[match(fit$trial$genotypes, sel$genotypes$genotype),
                          names(old$genotypes)]
    rownames(geno) <- NULL
    expect_equal(geno, old$genotypes, tolerance = 1e-12, info = info)
  }
  # the AMMI stability value as the stability measure
  sel <- qnv_selection(fixture_fits$ammi, intensity = 0.5, stability = "asv")
  old <- old_selection(fixture_fits$ammi, 0.5, "higher", "asv", 0.95)
  geno <- sel$genotypes[match(sprintf("g%d", 1:6), sel$genotypes$genotype), ]
  for (col in c("stability_mean", "stability_lower", "p_stable",
                "p_selected_stable")) {
    expect_equal(geno[[col]], old$genotypes[[col]], tolerance = 1e-12,
                 info = col)
  }
})

test_that("the interaction variance of an additive fit is exactly zero", {
  # the double-centred table of an additive fit is zero up to rounding; from
  # the terms it is zero exactly, so every genotype ties as most stable
  sel <- qnv_selection(fixture_fits$additive, intensity = 0.3)
  expect_identical(sel$genotypes$stability_mean, rep(0, 6))
  expect_identical(sel$genotypes$p_stable, rep(1, 6))
  expect_equal(sel$genotypes$p_selected_stable, sel$genotypes$p_selected)
  old <- old_interaction_variance(old_cells(fixture_fits$additive))
  expect_lt(max(old), 1e-20)
})

test_that("ties count as the definitions count them", {
  # draws on a coarse grid: many rows hold equal values; more draws than
  # one block of rows of the pairwise counts
  x <- withr::with_seed(4, matrix(sample(0:3, 300 * 6, replace = TRUE), 300,
                                  6))
  expect_true(quenvale:::has_row_ties(x))
  expect_false(quenvale:::has_row_ties(matrix(rnorm(60), 10, 6)))
  for (n in c(1, 2, 5, 6)) {
    expect_identical(quenvale:::among_top(x, n), old_top(x, n), info = n)
    expect_identical(quenvale:::among_lowest(x, n), old_top(-x, n), info = n)
  }
  for (size in list(NULL, 120)) {
    withr::local_options(quenvale.block_size = size)
    expect_equal(quenvale:::beats_matrix(x), old_beats(x), tolerance = 1e-15)
    y <- x + 0.5 * col(x)
    expect_equal(quenvale:::beats_matrix(y), old_beats(y), tolerance = 1e-15)
  }
  expect_identical(quenvale:::beats_matrix(x[, 1, drop = FALSE]),
                   matrix(NA_real_, 1, 1))
})

test_that("pairwise probabilities equal the definitions", {
  for (name in c("ammi", "gge")) {
    fit <- fixture_fits[[name]]
    cells <- old_cells(fit)
    for (block in names(block_sizes)) {
      withr::local_options(quenvale.block_size = block_sizes[[block]])
      pw <- qnv_pairwise(fit, direction = "lower")
      expect_equal(pw$p_beats, as.vector(old_beats(-apply(cells, c(1, 2), mean))),
                   tolerance = 1e-12, info = paste(name, block))
      within <- qnv_pairwise(fit, environment = c("e4", "e2"))
      expect_equal(within$p_beats,
                   c(as.vector(old_beats(cells[, , 4])),
                     as.vector(old_beats(cells[, , 2]))),
                   tolerance = 1e-12, info = paste(name, block))
    }
  }
})

test_that("stability indices equal the definitions", {
  for (block in names(block_sizes)) {
    withr::local_options(quenvale.block_size = block_sizes[[block]])
    fit <- fixture_fits$ammi
    st <- qnv_stability(fit, level = 0.9)
    cells <- old_cells(fit)
    perf <- old_summary(apply(cells, c(1, 2), mean), 0.9)
    expect_equal(st$mean, perf$mean, tolerance = 1e-12)
    expect_equal(st$upper, perf$upper, tolerance = 1e-12)
    indices <- list(interaction_variance = old_interaction_variance(cells),
                    asv = old_asv(fit), waas = old_waas(fit))
    for (nm in names(indices)) {
      old <- old_summary(indices[[nm]], 0.9, prefix = nm)
      cols <- paste0(nm, c("_mean", "_lower", "_upper"))
      expect_equal(as.list(st[cols]), as.list(old[cols]), tolerance = 1e-12,
                   info = paste(nm, block))
    }
  }
})

test_that("predictions and fitted values equal the definitions", {
  nd <- data.frame(env = c("e3", "e1", "e3"), gen = c("g2", "g6", "g2"))
  for (name in c("ammi", "gge", "additive")) {
    fit <- fixture_fits[[name]]
    for (block in names(block_sizes)) {
      info <- paste(name, block)
      withr::local_options(quenvale.block_size = block_sizes[[block]])
      for (newdata in list(NULL, nd)) {
        pr <- predict(fit, newdata, level = 0.9)
        old <- old_predict(fit, newdata, level = 0.9)
        expect_equal(pr[c("mean", "sd", "lower", "upper", "plot_sd")],
                     old[c("mean", "sd", "lower", "upper", "plot_sd")],
                     tolerance = 1e-12, info = info)
        expect_equal(pr[c("plot_lower", "plot_upper")],
                     old[c("plot_lower", "plot_upper")], tolerance = 1e-8,
                     info = info)
        expect_identical(posterior_epred(fit, newdata), old_epred(fit, newdata),
                         info = info)
      }
      fv <- fitted(fit, probs = c(0.1, 0.5, 0.975))
      epred <- old_epred(fit)
      expect_identical(names(fv), c("gen", "env", "n", "mean", "sd", "q10",
                                    "q50", "q97.5"))
      expect_equal(fv$sd, unname(apply(epred, 2, sd)), tolerance = 1e-12)
      old_q <- t(apply(epred, 2, posterior::quantile2,
                       probs = c(0.1, 0.5, 0.975)))
      expect_equal(unname(as.matrix(fv[c("q10", "q50", "q97.5")])),
                   unname(old_q), tolerance = 1e-14, info = info)
      one <- fitted(fit, nd, probs = 0.3)
      expect_identical(names(one), c("gen", "env", "n", "mean", "sd", "q30"))
      expect_equal(fitted(fit, type = "observation"),
                   unname(colMeans(epred)[fit$trial$obs_cell + 1]),
                   tolerance = 1e-14, info = info)
    }
  }
})

test_that("biplot probabilities and mega-environments equal the definitions", {
  # the oracle: every cell of every draw at once, as the biplots and the
  # mega-environments used to read them
  for (name in c("ammi", "gge")) {
    fit <- fixture_fits[[name]]
    cells <- old_cells(fit)
    dimnames(cells)[2:3] <- list(fit$trial$genotypes, fit$trial$environments)
    for (direction in c("higher", "lower")) {
      good <- if (direction == "higher") cells else -cells
      winners <- apply(good, c(1L, 3L), which.max)
      for (block in names(block_sizes)) {
        info <- paste(name, direction, block)
        withr::local_options(quenvale.block_size = block_sizes[[block]])
        me <- suppressWarnings(qnv_mega_environments(fit, direction))
        same <- outer(seq_len(5), seq_len(5), Vectorize(function(a, b) {
          mean(winners[, a] == winners[, b])
        }))
        expect_equal(unname(me$probability), same, tolerance = 1e-14,
                     info = info)
        env <- me$environments[match(fit$trial$environments,
                                     me$environments$environment), ]
        best_share <- unname(apply(winners, 2L, function(w) max(tabulate(w, 6))))
        expect_equal(env$p_winner, best_share / nrow(winners),
                     tolerance = 1e-14, info = info)
        for (m in seq_len(nrow(me$mega))) {
          members <- which(env$mega == m)
          on_mean <- apply(good[, , members, drop = FALSE], c(1L, 2L), mean)
          p <- tabulate(apply(on_mean, 1L, which.max), 6) / nrow(on_mean)
          won <- match(me$mega$winner[m], fit$trial$genotypes)
          expect_equal(me$mega$p_best_on_mean[m], p[won], tolerance = 1e-14,
                       info = info)
        }

        if (name != "gge") next
        www <- biplot_data(fit, "which-won-where", direction = direction)
        ep <- www$points[www$points$set == "environment", ]
        won <- match(ep$winner, fit$trial$genotypes)
        expect_equal(ep$p_winner,
                     unname(colMeans(winners ==
                                       rep(won, each = nrow(winners)))),
                     tolerance = 1e-14, info = info)

        cmp <- biplot_data(fit, "comparison", direction = direction,
                           genotypes = c("g4", "g1"))
        ep <- cmp$points[cmp$points$set == "environment", ]
        expect_equal(ep$p_first_beats,
                     unname(colMeans(good[, "g4", ] > good[, "g1", ])),
                     tolerance = 1e-14, info = info)
      }
    }
    # AMMI1: genotypes and environments at their mean cell over the other
    if (name != "ammi") next
    a1 <- biplot_data(fit, "ammi1")$points
    expect_equal(a1$x, unname(c(colMeans(apply(cells, c(1L, 2L), mean)),
                                colMeans(apply(cells, c(1L, 3L), mean)))),
                 tolerance = 1e-12, info = name)
  }
})

test_that("new-plot quantiles solve the mixture's distribution function", {
  # mixtures a posterior can give and some it rarely does: near-normal,
  # a scale mixture with heavy tails, two separated modes, one draw, and
  # identical draws
  mixtures <- withr::with_seed(9, list(
    near_normal = list(m = rnorm(400, 5, 0.2), s = rep(1, 400)),
    heavy = list(m = rnorm(400), s = exp(rnorm(400, 0, 1.5))),
    bimodal = list(m = c(rnorm(200, -6, 0.1), rnorm(200, 6, 0.1)),
                   s = rep(0.5, 400)),
    lopsided = list(m = c(rep(0, 390), rep(40, 10)), s = rep(1, 400)),
    one_draw = list(m = 3, s = 2),
    identical = list(m = rep(-2, 400), s = rep(3, 400))
  ))
  probs <- c(1e-9, 0.025, 0.3, 0.5, 0.975, 1 - 1e-9)
  m <- do.call(cbind, lapply(mixtures, function(x) rep_len(x$m, 400)))
  s <- do.call(cbind, lapply(mixtures, function(x) rep_len(x$s, 400)))
  got <- quenvale:::mixture_quantiles(probs, m, s)
  for (c in seq_along(mixtures)) {
    mm <- mixtures[[c]]$m
    ss <- mixtures[[c]]$s
    cdf <- function(x) mean(pnorm(x, mm, ss))
    density <- function(x) mean(dnorm(x, mm, ss))
    exact <- old_mixture_quantiles(probs, mm, ss, tol = 1e-14)
    scale <- sqrt(mean((mm - mean(mm))^2 + ss^2))
    info <- names(mixtures)[c]
    expect_lt(max(abs(vapply(got[, c], cdf, 0) - probs)), 1e-14,
              label = info)
    # where the density is small the quantile is ill-conditioned (in a gap
    # between modes every point solves F(x) = p), so the error allowed grows
    # with the rounding of F divided by the density
    allowed <- 1e-10 * scale + 1e-13 / vapply(exact, density, 0)
    expect_true(all(abs(got[, c] - exact) <= allowed), label = info)
  }
  expect_equal(got[, 6], -2 + 3 * qnorm(probs), tolerance = 1e-12)
})

test_that("new-plot quantiles with one residual sd per draw shared by the cells", {
  # the cells of an environment share the draw's residual sd: the sd is a
  # vector, and the quantiles must solve each column's mixture as tightly
  # as with a full matrix of sds
  S <- 500
  s <- withr::with_seed(31, exp(rnorm(S, 0, 0.1)))
  m <- withr::with_seed(32, cbind(
    near_normal = rnorm(S, 3, 0.3),
    posterior_like = rnorm(S, 50, 0.3),
    mild_skew = 10 + rgamma(S, 200) / 50,
    wide_means = rnorm(S, -2, 4),
    skewed = rexp(S) * 3,
    offset = 1e4 + rnorm(S, 0, 0.5),
    identical = rep(7, S),
    # skewed a little or a lot: the Cornish-Fisher start is near the
    # quantiles or far from them, so that both the one-pass cubic step and
    # the Halley iterations are taken
    gamma5 = rgamma(S, 5),
    gamma80 = rgamma(S, 80) / 4,
    gamma1000 = rgamma(S, 1000) / 16
  ))
  probs <- c(0.001, 0.005, 0.025, 0.3, 0.5, 0.9, 0.975)
  got <- quenvale:::mixture_quantiles(probs, m, s)
  full <- quenvale:::mixture_quantiles(probs, m, matrix(s, S, ncol(m)))
  expect_equal(got, full, tolerance = 1e-13)
  for (c in seq_len(ncol(m))) {
    info <- colnames(m)[c]
    cdf <- function(x) mean(pnorm(x, m[, c], s))
    density <- function(x) mean(dnorm(x, m[, c], s))
    # near 1e4 the doubles are 2e-12 apart: F cannot come closer to p than
    # the density times that spacing
    spacing <- 4 * .Machine$double.eps * abs(got[, c])
    allowed <- 1e-14 + vapply(got[, c], density, 0) * spacing
    expect_true(all(abs(vapply(got[, c], cdf, 0) - probs) <= allowed),
                label = info)
    exact <- old_mixture_quantiles(probs, m[, c], s, tol = 1e-14)
    expect_equal(got[, c], exact, tolerance = 1e-10, info = info)
  }
  moments <- quenvale:::mixture_moments(m, s)
  expect_equal(moments$var, colMeans(sweep(m, 2, colMeans(m))^2) + mean(s^2),
               tolerance = 1e-12)
})
