# Aligned biplot coordinates: products unchanged, rotations orthogonal and
# block diagonal over the term groups, and the same draws without alignment.

# Interaction of each draw computed directly from the stored draws.
direct_interaction <- function(fit, chain, s) {
  d <- fit$draws[[chain]]
  lambda <- utils::tail(d$scalar[s, ], fit$K)
  matrix(d$alpha[s, , ], ncol = fit$K) %*%
    (lambda * t(matrix(d$gamma[s, , ], ncol = fit$K)))
}

test_that("aligned coordinates multiply to the interaction of every draw", {
  cases <- expand.grid(model = c("ammi", "gge"),
                       scaling = c("symmetric", "genotype", "environment"),
                       stringsAsFactors = FALSE)
  fits <- list(ammi = quick_fit(K = 2), gge = quick_fit(K = 2, model = "gge"))
  for (i in seq_len(nrow(cases))) {
    fit <- fits[[cases$model[i]]]
    xy <- biplot_draws(fit, scaling = cases$scaling[i])
    inter <- quenvale:::interaction_draws(fit)
    for (c in seq_len(fit$chains)) {
      for (s in c(1L, 17L, 40L)) {
        prod <- xy[[c]]$genotype[s, , ] %*% t(xy[[c]]$environment[s, , ])
        expect_equal(unname(prod), direct_interaction(fit, c, s),
                     tolerance = 1e-10, info = paste(cases[i, ], collapse = " "))
        expect_equal(unname(inter[[c]][s, , ]), unname(prod),
                     tolerance = 1e-10)
      }
    }
  }
})

test_that("rotations are orthogonal and act within term groups only", {
  fit <- quick_fit(K = 2)
  for (groups in list(list(1L, 2L), list(1:2))) {
    R <- quenvale:::align_rotations(fit, groups = groups)
    for (c in seq_along(R)) {
      for (s in seq_len(dim(R[[c]])[1L])) {
        Rs <- R[[c]][s, , ]
        expect_equal(crossprod(Rs), diag(2), tolerance = 1e-12)
        if (length(groups) == 2L) {
          expect_equal(Rs[1, 2], 0)
          expect_true(all(abs(diag(Rs)) == 1))
        }
      }
    }
  }
})

test_that("unaligned coordinates are the sampled scores scaled", {
  fit <- quick_fit(K = 2)
  raw <- biplot_draws(fit, aligned = FALSE)
  lambda <- fit$draws[[2]]$scalar[5, ncol(fit$draws[[2]]$scalar) - 1:0]
  expect_equal(unname(raw[[2]]$genotype[5, , ]),
               sweep(fit$draws[[2]]$alpha[5, , ], 2, sqrt(lambda), "*"))
  expect_equal(dimnames(raw[[1]]$genotype)[[2]], fit$trial$genotypes)
  expect_equal(dimnames(raw[[1]]$environment)[[2]], fit$trial$environments)
})

test_that("a flipped chain is turned back, and terms group by overlap", {
  fit <- quick_fit(K = 2, data = simulate_trial(I = 8, J = 6,
                                                lambda = c(8, 2), sd = 0.2),
                   iter = 200, warmup = 100)
  expect_equal(quenvale:::term_groups(fit), list(1L, 2L))
  # Flip both terms of chain 2: the same interactions, opposite scores.
  flipped <- fit
  flipped$draws[[2]]$alpha <- -fit$draws[[2]]$alpha
  flipped$draws[[2]]$gamma <- -fit$draws[[2]]$gamma
  a <- biplot_draws(fit)
  b <- biplot_draws(flipped)
  expect_equal(b[[2]]$genotype, a[[2]]$genotype, tolerance = 1e-12)
  overlap <- fit
  overlap$draws <- lapply(fit$draws, function(d) {
    k <- ncol(d$scalar) - 1:0
    u <- seq_len(nrow(d$scalar)) / nrow(d$scalar)
    d$scalar[, k] <- cbind(5 + 0.2 * u, 4.9 + 0.2 * rev(u))
    d
  })
  expect_equal(quenvale:::term_groups(overlap), list(1:2))
})

test_that("a fit without terms has empty coordinates", {
  fit <- quick_fit(K = 0)
  xy <- biplot_draws(fit)
  expect_equal(dim(xy[[1]]$genotype), c(40L, 6L, 0L))
  expect_true(all(quenvale:::interaction_draws(fit)[[1]] == 0))
  expect_error(biplot_draws(list()), "must be a qnv_fit")
})

test_that("closed-form 2 x 2 rotations are the orthogonal factors svd() gives", {
  set.seed(3)
  C <- array(rnorm(4 * 200), c(200, 2, 2))
  # rotations (det > 0), reflections (det < 0), a zero matrix and a diagonal
  # one with a negative entry
  C[199, , ] <- 0
  C[200, , ] <- diag(c(2, -1))
  got <- quenvale:::polar_2x2(C)
  for (s in seq_len(dim(C)[1L])) {
    sv <- svd(C[s, , ])
    expect_equal(got[s, , ], sv$u %*% t(sv$v), tolerance = 1e-12,
                 info = paste("draw", s))
  }
  # and the block Procrustes of a pair of terms uses it
  X <- array(rnorm(50 * 6 * 2), c(50, 6, 2))
  M <- matrix(rnorm(12), 6, 2)
  R <- quenvale:::procrustes_block(X, M, 1:2)
  for (s in c(1, 17, 50)) {
    sv <- svd(crossprod(X[s, , ], M))
    expect_equal(R[s, , ], sv$u %*% t(sv$v), tolerance = 1e-12)
  }
})

test_that("orientation follows the convention whatever signs were sampled", {
  trial <- simulate_trial(I = 7, J = 6, lambda = c(4, 2), seed = 5)
  for (model in c("ammi", "gge")) {
    fit <- quick_fit(K = 2, model = model, data = trial, iter = 120,
                     warmup = 60)
    # the same posterior with the first term's scores negated everywhere
    flipped <- fit
    flipped$draws <- lapply(fit$draws, function(d) {
      d$alpha[, , 1] <- -d$alpha[, , 1]
      d$gamma[, , 1] <- -d$gamma[, , 1]
      d
    })
    a <- biplot_draws(fit)
    b <- biplot_draws(flipped)
    for (c in seq_along(a)) {
      expect_equal(b[[c]], a[[c]], tolerance = 1e-10, info = model)
    }
    G <- do.call(rbind, lapply(a, function(x) apply(x$genotype, c(2, 3), mean)))
    E <- Reduce(`+`, lapply(a, function(x) apply(x$environment, c(2, 3),
                                                 mean))) / length(a)
    if (model == "gge") {
      # the average environment points right and up
      expect_true(all(colMeans(E) > 0), info = model)
    } else {
      # the genotype with the highest mean is on the positive side
      d <- posterior::as_draws_matrix(fit)
      tau <- colMeans(d[, sprintf("tau[%s]", fit$trial$genotypes)])
      best <- fit$trial$genotypes[which.max(tau)]
      Gm <- Reduce(`+`, lapply(a, function(x) {
        apply(x$genotype, c(2, 3), mean)
      })) / length(a)
      expect_true(all(Gm[best, ] > 0), info = model)
    }
  }
})

test_that("the coordinates of chosen terms are biplot_draws()' draw by draw", {
  # two close singular values, so that terms 2 and 3 rotate as a group
  trial <- simulate_trial(I = 7, J = 6, lambda = c(4, 1.2, 1.1), seed = 9)
  fits <- list(ammi = quick_fit(K = 3, data = trial, chains = 3, iter = 50,
                                warmup = 20),
               gge = quick_fit(K = 2, model = "gge", data = trial, iter = 50,
                               warmup = 20))
  expect_true(any(lengths(quenvale:::term_groups(fits$ammi)) > 1L))
  cases <- data.frame(fit = c("ammi", "ammi", "ammi", "gge", "gge"),
                      first = c(1, 3, 2, 2, 1), second = c(2, 1, NA, 1, 2),
                      scaling = c("symmetric", "genotype", "environment",
                                  "symmetric", "environment"))
  for (r in seq_len(nrow(cases))) {
    fit <- fits[[cases$fit[r]]]
    terms <- stats::na.omit(c(cases$first[r], cases$second[r]))
    info <- paste(unlist(cases[r, ]), collapse = " ")
    xy <- biplot_draws(fit, scaling = cases$scaling[r])
    got <- quenvale:::aligned_term_draws(fit, terms, cases$scaling[r])
    expect_length(got, length(terms))
    for (t in seq_along(terms)) {
      want <- do.call(rbind, lapply(xy, function(c) {
        cbind(c$genotype[, , terms[t]], c$environment[, , terms[t]])
      }))
      expect_identical(got[[t]], unname(want), info = info)
    }
  }
})

test_that("sums of rotated coordinates are those of X_s R_s draw by draw", {
  withr::local_seed(4)
  n <- 30
  X <- array(rnorm(n * 5 * 3), c(n, 5, 3))
  for (groups in list(list(1L, 2:3), list(1:2), list(1:3))) {
    R <- array(0, c(n, 3, 3))
    full <- vector("list", n)
    for (s in seq_len(n)) {
      Rs <- diag(3)
      for (idx in groups) {
        Rs[idx, idx] <- qr.Q(qr(matrix(rnorm(length(idx)^2), length(idx))))
      }
      full[[s]] <- Rs
      # terms in no group are left as they are, whatever R holds there
      R[s, , ] <- Rs
      R[s, -unlist(groups), ] <- 7
    }
    want <- Reduce(`+`, lapply(seq_len(n), function(s) X[s, , ] %*% full[[s]]))
    expect_equal(quenvale:::rotated_sums(X, R, groups), want,
                 tolerance = 1e-12, info = deparse(groups))
  }
})
