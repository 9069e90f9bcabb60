# Stage 1: adjusted means per environment against lme4 fitted by hand. The
# oracle parametrises the genotypes as cell means and the replicates with
# sum-to-zero contrasts, so that each genotype's coefficient is its mean
# averaged over the replicates with equal weights and its standard error is
# read off vcov(): no reference grid is formed.

skip_if_not_installed("lme4")

oracle_means <- function(book, random) {
  book$gen <- factor(book$gen)
  book$rep <- factor(book$rep)
  fixed <- if (nlevels(book$rep) > 1L) "y ~ 0 + gen + rep" else "y ~ 0 + gen"
  ctr <- if (nlevels(book$rep) > 1L) list(rep = "contr.sum")
  if (is.null(random)) {
    fit <- lm(stats::as.formula(fixed), book, contrasts = ctr)
    beta <- coef(fit)
  } else {
    fit <- lme4::lmer(stats::as.formula(paste(fixed, "+", random)), book,
                      contrasts = ctr)
    beta <- lme4::fixef(fit)
  }
  keep <- startsWith(names(beta), "gen")
  data.frame(gen = sub("^gen", "", names(beta)[keep]),
             mean = unname(beta[keep]),
             se = unname(sqrt(diag(as.matrix(vcov(fit))))[keep]))
}

design_cases <- list(
  list(name = "complete blocks", book = rcbd_book, args = list(rep = "rep"),
       random = NULL),
  list(name = "alpha-lattice", book = alpha_book,
       args = list(rep = "rep", block = "block"),
       random = "(1 | rep:block)"),
  list(name = "row-column", book = rowcol_book,
       args = list(rep = "rep", row = "row", col = "col"),
       random = "(1 | rep:row) + (1 | rep:col)")
)

test_that("adjusted means and standard errors equal lme4's on each design", {
  for (case in design_cases) {
    book <- bind_books(case$book("E1", seed = 13), case$book("E2", seed = 14),
                       unreplicated_book("U1"))
    means <- do.call(qnv_adjusted_means,
                     c(list(book, "y", "gen", "env"), case$args))
    expect_s3_class(means, "qnv_adjusted_means")
    expect_named(means, c("gen", "env", "mean", "se"))
    for (e in c("E1", "E2")) {
      want <- oracle_means(book[book$env == e, ], case$random)
      got <- means[means$env == e, ]
      expect_equal(as.character(got$gen), want$gen, label = case$name)
      expect_equal(got$mean, want$mean, tolerance = 1e-6, label = case$name)
      expect_equal(got$se, want$se, tolerance = 1e-6, label = case$name)
    }
    # the unreplicated environment: the plots' own values, no SE
    u <- book[book$env == "U1", ]
    got <- means[means$env == "U1", ]
    expect_equal(got$mean, u$y[match(as.character(got$gen), u$gen)],
                 label = case$name)
    expect_true(all(is.na(got$se)), label = case$name)
    envs <- attr(means, "environments")
    expect_equal(envs$status[envs$environment == "U1"], "unreplicated")
    expect_match(envs$note[envs$environment == "U1"], "plain means")
    expect_equal(envs$status[envs$environment != "U1"], c("fitted", "fitted"))
  }
})

test_that("unquoted design columns and a random formula give the same means", {
  book <- bind_books(alpha_book("E1", seed = 5), alpha_book("E2", seed = 6))
  by_column <- qnv_adjusted_means(book, y, gen, env, rep = rep, block = block)
  by_formula <- qnv_adjusted_means(book, "y", "gen", "env", rep = "rep",
                                   random = ~ (1 | rep:block))
  expect_equal(by_formula$mean, by_column$mean, tolerance = 1e-8)
  expect_equal(by_formula$se, by_column$se, tolerance = 1e-8)
})

test_that("blocks labelled uniquely or recycled in each replicate agree", {
  book <- bind_books(alpha_book("E1", seed = 7), alpha_book("E2", seed = 8))
  unique_labels <- book
  unique_labels$block <- paste0(book$rep, "-", book$block)
  a <- qnv_adjusted_means(book, y, gen, env, rep = rep, block = block)
  b <- qnv_adjusted_means(unique_labels, y, gen, env, rep = rep,
                          block = block)
  expect_equal(b$mean, a$mean, tolerance = 1e-8)
  expect_equal(b$se, a$se, tolerance = 1e-8)
})

test_that("Cullis heritability is the entry-mean one on complete blocks", {
  # balanced complete blocks: 1 - mean PEV of differences / (2 sigma2_g)
  # reduces to sigma2_g / (sigma2_g + sigma2_e / r)
  book <- bind_books(rcbd_book("E1", n_gen = 10, n_rep = 4, seed = 21),
                     rcbd_book("E2", n_gen = 10, n_rep = 4, seed = 22))
  means <- qnv_adjusted_means(book, y, gen, env, rep = rep)
  envs <- attr(means, "environments")
  for (e in c("E1", "E2")) {
    d <- book[book$env == e, ]
    d$rep <- factor(d$rep)
    fit <- lme4::lmer(y ~ rep + (1 | gen), d)
    vc <- as.data.frame(lme4::VarCorr(fit))
    s2g <- vc$vcov[vc$grp == "gen"]
    s2e <- vc$vcov[vc$grp == "Residual"]
    expect_equal(envs$heritability[envs$environment == e],
                 s2g / (s2g + s2e / 4), tolerance = 1e-6)
    resid_var <- summary(lm(y ~ factor(gen) + rep, d))$sigma^2
    expect_equal(envs$residual_var[envs$environment == e], resid_var,
                 tolerance = 1e-8)
  }
})

test_that("Cullis heritability of alpha-lattices matches the marginal PEV", {
  # the oracle forms the prediction error variances of the genotype BLUPs
  # from the marginal covariance V = Z G Z' + sigma^2 I of the plots:
  # PEV = G - G Z' P Z G, P = V^-1 - V^-1 X (X' V^-1 X)^-1 X' V^-1
  book <- bind_books(alpha_book("E1", seed = 91), alpha_book("E2", seed = 92))
  means <- qnv_adjusted_means(book, y, gen, env, rep = rep, block = block)
  envs <- attr(means, "environments")
  for (e in c("E1", "E2")) {
    d <- book[book$env == e, ]
    d$rep <- factor(d$rep)
    d$block <- factor(d$block)
    fit <- lme4::lmer(y ~ rep + (1 | gen) + (1 | rep:block), d)
    vc <- as.data.frame(lme4::VarCorr(fit))
    s2g <- vc$vcov[vc$grp == "gen"]
    s2b <- vc$vcov[vc$grp == "rep:block"]
    s2e <- vc$vcov[vc$grp == "Residual"]
    Zg <- model.matrix(~ 0 + factor(gen), d)
    Zb <- model.matrix(~ 0 + interaction(rep, block, drop = TRUE), d)
    X <- model.matrix(~ rep, d)
    V <- s2g * tcrossprod(Zg) + s2b * tcrossprod(Zb) + diag(s2e, nrow(d))
    Vi <- solve(V)
    P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
    pev <- s2g * diag(ncol(Zg)) - s2g^2 * t(Zg) %*% P %*% Zg
    n <- ncol(Zg)
    vd <- outer(diag(pev), diag(pev), "+") - 2 * pev
    h2 <- 1 - mean(vd[upper.tri(vd)]) / (2 * s2g)
    expect_equal(envs$heritability[envs$environment == e], h2,
                 tolerance = 1e-6)
  }
})

test_that("a planted outlier is flagged with its row and residual", {
  book <- bind_books(rcbd_book("E1", seed = 31), rcbd_book("E2", seed = 32))
  planted <- which(book$env == "E2")[5]
  book$y[planted] <- book$y[planted] + 10
  means <- qnv_adjusted_means(book, y, gen, env, rep = rep)
  out <- attr(means, "outliers")
  expect_equal(out$row, planted)
  d <- book[book$env == "E2", ]
  r <- rstandard(lm(y ~ factor(gen) + factor(rep), d))
  expect_equal(out$studentised, unname(r[as.character(planted)]))
  expect_equal(attr(means, "environments")$outliers, c(0L, 1L))
})

test_that("terms an environment cannot estimate are left out there", {
  # in E2 every replicate is a single block: blocks repeat the replicates
  a <- alpha_book("E1", seed = 41)
  b <- rcbd_book("E2", n_gen = 12, n_rep = 2, seed = 42)
  b$block <- 1L
  book <- bind_books(a, b)
  means <- qnv_adjusted_means(book, y, gen, env, rep = rep, block = block)
  envs <- attr(means, "environments")
  expect_match(envs$note[envs$environment == "E2"], "rep:block .* left out")
  expect_equal(envs$terms[envs$environment == "E2"], "genotype + rep")
  want <- oracle_means(book[book$env == "E2", ], NULL)
  got <- means[means$env == "E2", ]
  expect_equal(got$mean, want$mean, tolerance = 1e-6)
  expect_equal(got$se, want$se, tolerance = 1e-6)
})

test_that("an environment of one genotype keeps its plain mean", {
  book <- bind_books(rcbd_book("E1", seed = 95), rcbd_book("E2", seed = 96))
  book <- book[book$env == "E1" | book$gen == "G03", ]
  means <- qnv_adjusted_means(book, y, gen, env, rep = rep)
  got <- means[means$env == "E2", ]
  expect_equal(got$mean, mean(book$y[book$env == "E2"]))
  expect_true(is.na(got$se))
  envs <- attr(means, "environments")
  expect_match(envs$note[envs$environment == "E2"], "one genotype")
})

test_that("a failed environment is named and the others are still fitted", {
  # in E2 the replicates hold disjoint sets of genotypes: genotype and
  # replicate effects cannot be told apart
  good <- rcbd_book("E1", seed = 51)
  bad <- rcbd_book("E2", seed = 52)
  bad <- bad[(bad$rep == 1 & bad$gen %in% field_genotypes(4)) |
               (bad$rep == 2 & !bad$gen %in% field_genotypes(4)) |
               bad$rep == 3 & bad$gen %in% field_genotypes(4), ]
  book <- bind_books(good, bad)
  expect_warning(
    means <- qnv_adjusted_means(book, y, gen, env, rep = rep),
    "failed in environment \"E2\""
  )
  envs <- attr(means, "environments")
  expect_equal(envs$status, c("fitted", "failed"))
  expect_setequal(as.character(unique(means$env)), "E1")
  want <- oracle_means(good, NULL)
  expect_equal(means$mean, want$mean, tolerance = 1e-6)
  # with every environment failing there is no table to return
  only_bad <- bind_books(bad, transform(bad, env = "E3"))
  expect_error(qnv_adjusted_means(only_bad, y, gen, env, rep = rep),
               "failed in every environment: E2: .*; E3: ")
})

test_that("bad design input is refused with the argument named", {
  book <- bind_books(alpha_book("E1", seed = 61), alpha_book("E2", seed = 62))
  char_trait <- book
  char_trait$y <- as.character(book$y)
  one_level <- book
  one_level$block <- 1L
  # three replicates in E1, where block "B3" lies in replicates 1 and 2
  # but not in 3: neither one block per label nor labels recycled
  crossed <- bind_books(alpha_book("E1", n_rep = 3, seed = 63),
                        alpha_book("E2", seed = 62))
  crossed$block <- paste0("B", crossed$block)
  crossed$block[crossed$env == "E1" & crossed$rep == 3 &
                  crossed$block == "B3"] <- "B9"
  cases <- list(
    list(data = book, args = list(rep = "rep", block = "plot_block"),
         error = "plot_block.*`block`"),
    list(data = one_level, args = list(rep = "rep", block = "block"),
         error = "`block`.*one level"),
    list(data = crossed, args = list(rep = "rep", block = "block"),
         error = "`block`.*not nested within replicates"),
    list(data = char_trait, args = list(rep = "rep"),
         error = "`response`.*numeric"),
    list(data = book, args = list(rep = "rep", row = "block"),
         error = "`row` and `col`"),
    list(data = book, args = list(rep = "rep", random = ~ (1 | plot)),
         error = "`random` names \"plot\""),
    list(data = book, args = list(rep = "rep", random = ~ block),
         error = "`random` has no random-effect term")
  )
  for (case in cases) {
    expect_error(do.call(qnv_adjusted_means,
                         c(list(case$data, "y", "gen", "env"), case$args)),
                 case$error)
  }
})

test_that("stage 2 fits the table of means with a variance per environment", {
  book <- bind_books(rcbd_book("E1", seed = 71), rcbd_book("E2", seed = 72),
                     rcbd_book("E3", seed = 73), rcbd_book("E4", seed = 74))
  means <- qnv_adjusted_means(book, y, gen, env, rep = rep)
  expect_no_warning(
    fit <- qnv_fit(means, mean, gen, env, K = 1, variance = "environment",
                   chains = 1, iter = 100, seed = 1,
                   until_converged = FALSE, progress = FALSE)
  )
  expect_equal(fit$trial$r, 1L)
  cell_means <- tapply(means$mean, list(means$gen, means$env), mean)
  expect_equal(fit$trial$cell_sum, cell_means[rownames(fit$trial$cell_sum),
                                              colnames(fit$trial$cell_sum)])
})

test_that("the print shows each environment's stage-1 fit", {
  book <- bind_books(alpha_book("E1", seed = 81), alpha_book("E2", seed = 82),
                     unreplicated_book("U1"))
  book$y[30] <- book$y[30] + 8
  expect_message(
    means <- qnv_adjusted_means(book, y, gen, env, rep = rep, block = block),
    "on the boundary .* environment \"E2\""
  )
  expect_snapshot(print(means))
})
