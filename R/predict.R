#' Predictions for genotype-environment combinations
#'
#' For each row of `newdata` (by default every cell of the trial, empty
#' cells included), the posterior mean, standard deviation and central
#' credible interval of the cell mean, and of the yield of a new plot of
#' that genotype in that environment: the cell mean plus a residual with
#' the fit's residual variance (common, or that of the environment).
#'
#' The new-plot distribution is the mixture over the draws of normal
#' distributions centred on the draw's cell mean with the draw's residual
#' variance; its standard deviation and quantiles are computed exactly from
#' that mixture, so `predict()` draws no random numbers and leaves R's
#' random stream untouched.
#'
#' Each predicted cell mean comes with its own R-hat and bulk and tail
#' effective sample sizes (as [summary()][summary.qnv_fit] computes them).
#' On a table with empty cells the fit's verdict covers the observed cells
#' only; the convergence of an empty cell is judged here, when it is asked
#' for.
#'
#' @param object A `qnv_fit`.
#' @param newdata A data frame with the fit's genotype and environment
#'   columns (other columns are kept), or `NULL` for every cell of the table.
#' @param level Probability of the central credible interval.
#' @param ... Not used.
#' @return A data frame: the columns of `newdata` (or the genotype and
#'   environment), `n` (the replicates observed in the trial; 0 for an empty
#'   cell), `mean`, `sd`, `lower`, `upper` for the cell mean,
#'   `plot_sd`, `plot_lower`, `plot_upper` for a new plot (whose mean is
#'   `mean`), and `rhat`, `ess_bulk`, `ess_tail`, the convergence of the
#'   cell mean's draws.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                chains = 2, iter = 400, seed = 1)
#' # G5 was not grown in E4
#' predict(fit, data.frame(genotype = c("G5", "G5"),
#'                         environment = c("E4", "E1")))
#' @export
predict.qnv_fit <- function(object, newdata = NULL, level = 0.95, ...) {
  check_fit(object, "object")
  warn_if_unconverged(object, "predict()")
  check_level(level)
  cells <- epred_cells(object, newdata)
  tr <- object$trial
  q <- interval_probs(level)
  S <- draw_count(object)
  # each block holds the cell means and a few working matrices of the root
  # finding; the residual sd of a draw is shared by all cells of an
  # environment (by all cells under a common variance)
  terms <- if (cells$table) table_terms(object)
  sd_env <- sqrt(sigma2_draws(object))
  common <- object$variance != "environment"
  n_chain <- nrow(object$draws[[1L]]$scalar)
  parts <- lapply(column_blocks(length(cells$g), S, per_column = 6),
                  function(cols) {
    epred <- cell_block_draws(object, cells, cols, terms)
    cell <- column_summary(epred, level)
    # the draws are the chains stacked, as the diagnosis reads them
    converged <- diagnose_draws(epred, n_chain, object$chains)
    plot_sd <- numeric(length(cols))
    plot_q <- matrix(0, 2L, length(cols))
    groups <- if (common) list(seq_along(cols))
              else split(seq_along(cols), cells$e[cols])
    for (g in groups) {
      m <- if (length(g) == length(cols)) epred else epred[, g, drop = FALSE]
      s <- sd_env[, cells$e[cols[g[1L]]]]
      moments <- mixture_moments(m, s)
      plot_sd[g] <- sqrt(moments$var)
      plot_q[, g] <- mixture_quantiles(q, m, s, moments)
    }
    data.frame(cell, plot_sd = plot_sd, plot_lower = plot_q[1L, ],
               plot_upper = plot_q[2L, ], rhat = converged[, 1L],
               ess_bulk = converged[, 2L], ess_tail = converged[, 3L])
  })
  summaries <- do.call(rbind, parts)
  if (!length(parts)) {
    # no cells asked for: the columns of the result, with no rows
    none <- numeric()
    summaries <- data.frame(mean = none, sd = none, lower = none,
                            upper = none, plot_sd = none, plot_lower = none,
                            plot_upper = none, rhat = none, ess_bulk = none,
                            ess_tail = none)
  }
  front <- if (is.null(newdata)) {
    out <- data.frame(tr$genotypes[cells$g], tr$environments[cells$e])
    names(out) <- c(tr$genotype, tr$environment)
    out
  } else {
    newdata
  }
  out <- data.frame(front, n = tr$cell_n[cbind(cells$g, cells$e)],
                    summaries, check.names = FALSE)
  rownames(out) <- NULL
  out
}

# Mean, variance, skewness and excess kurtosis of the equal-weight mixtures
# of normal distributions, one mixture per column of `m` (means, draws in
# rows), with standard deviations `s`: a matrix like `m`, or a vector with
# one sd per draw shared by all columns. The mixture's central moments are
# those of the means plus the normal ones:
#   k2 = mean(d^2 + v), k3 = mean(d^3 + 3 d v),
#   k4 = mean(d^4 + 6 d^2 v + 3 v^2),
# with d the means' deviations from their average and v = s^2; with shared
# sds the sums over v are products of the draws' vector with d and d^2.
mixture_moments <- function(m, s) {
  m <- as.matrix(m)
  n <- nrow(m)
  centre <- colMeans(m)
  d <- m - rep(centre, each = n)
  d2 <- d * d
  v <- s * s
  if (is.matrix(s)) {
    k2 <- colMeans(d2) + colMeans(v)
    k3 <- colMeans(d2 * d) + 3 * colMeans(d * v)
    k4 <- colMeans(d2 * d2) + 6 * colMeans(d2 * v) + 3 * colMeans(v * v)
  } else {
    k2 <- colMeans(d2) + mean(v)
    k3 <- colMeans(d2 * d) + 3 * drop(crossprod(v, d)) / n
    k4 <- colMeans(d2 * d2) + 6 * drop(crossprod(v, d2)) / n +
      3 * mean(v * v)
  }
  list(centre = centre, var = k2, skew = k3 / k2^1.5, kurt = k4 / k2^2 - 3)
}

# Quantiles of the equal-weight mixtures of normal distributions, one
# mixture per column of `m` (means) and `s` (standard deviations: a matrix
# like `m`, or one per draw shared by all columns), draws in rows: a
# length(p) x columns matrix. All columns are solved at once by Halley's
# method on the mixture distribution function
#   F(x) = mean_s pnorm((x - m_s) / s_s),
# whose first two derivatives are mean_s phi(z_s) / s_s and
# -mean_s z_s phi(z_s) / s_s^2. The start is the Cornish-Fisher quantile
# from the mixture's first four moments, which is close for the
# near-normal mixtures of a posterior (within 1e-3 sd). With one sd per
# draw shared by the columns, the first evaluation adds F''', and a column
# whose cubic Taylor step from the start is provably within 1e-15 sd is
# done after one pass of pnorm and one of dnorm. The other columns need one
# Halley step and one Newton step whose density is extrapolated, not
# computed: two passes of pnorm and one of dnorm. Each evaluation narrows
# a bracket [lo, hi] that starts 10 sds beyond every component (where F is
# below 1e-23 or above 1 - 1e-23), and a step that leaves the bracket, or
# that does not halve the step before, bisects it instead. Halley's error
# after a step is of the order of the cube of the step, so a column is done
# once a Halley step is below 1e-5 of the mixture's sd (leaving an error of
# order 1e-15 sd), once the error of the cubic or of the extrapolated
# Newton step is below 1e-15 sd, or once the bracket is narrower than
# 1e-12 sd.
mixture_quantiles <- function(p, m, s, moments = mixture_moments(m, s),
                              max_iter = 200L) {
  m <- as.matrix(m)
  n <- nrow(m)
  shared <- !is.matrix(s)
  inv_s <- 1 / s
  if (shared) {
    inv_s2 <- inv_s * inv_s
    inv_s3 <- inv_s2 * inv_s
    # |F''''| <= max_z |(z^3 - 3z) phi(z)| mean(1 / s^4), with the maximum
    # 0.5506 at z = 0.7420
    f4_bound <- 0.5507 * mean(inv_s2 * inv_s2)
  }
  centre <- moments$centre
  spread <- sqrt(moments$var)
  skew <- moments$skew
  kurt <- moments$kurt
  widest <- if (shared) rep(max(s), ncol(m))
            else matrixStats::colMaxs(s, useNames = FALSE)
  range_m <- matrixStats::colRanges(m, useNames = FALSE)
  out <- matrix(NA_real_, length(p), ncol(m))
  for (i in seq_along(p)) {
    lo <- range_m[, 1L] - 10 * widest
    hi <- range_m[, 2L] + 10 * widest
    z <- stats::qnorm(p[i])
    w <- z + (z^2 - 1) * skew / 6 + (z^3 - 3 * z) * kurt / 24 -
      (2 * z^3 - 5 * z) * skew^2 / 36
    x <- centre + spread * w
    x <- ifelse(is.finite(x) & x > lo & x < hi, x, (lo + hi) / 2)
    active <- seq_len(ncol(m))
    last_step <- rep(Inf, ncol(m))
    # where the density and its slope were last computed, and whether the
    # step from there was a short Halley step
    x_at <- f_at <- f1_at <- numeric(ncol(m))
    short <- rep(FALSE, ncol(m))
    for (iter in seq_len(max_iter)) {
      if (!length(active)) break
      xa <- x[active]
      all_active <- length(active) == ncol(m)
      value_only <- all(short[active])
      # the scaled distances in one expression, so that the product is
      # written over the difference rather than into a new matrix
      ma <- if (all_active) m else m[, active, drop = FALSE]
      if (shared) {
        zz <- (rep(xa, each = n) - ma) * inv_s
        g <- colMeans(stats::pnorm(zz)) - p[i]
        if (!value_only) {
          phi <- stats::dnorm(zz)
          f <- drop(crossprod(inv_s, phi)) / n
          zphi <- zz * phi
          f1 <- -drop(crossprod(inv_s2, zphi)) / n
          # from the start, the third derivative too:
          # F''' = mean((z^2 - 1) phi(z) / s^3)
          f2 <- if (iter == 1L) drop(crossprod(inv_s3, zz * zphi - phi)) / n
          rm(zphi)
        }
      } else {
        inv <- if (all_active) inv_s else inv_s[, active, drop = FALSE]
        zz <- (rep(xa, each = n) - ma) * inv
        g <- colMeans(stats::pnorm(zz)) - p[i]
        if (!value_only) {
          phi <- stats::dnorm(zz) * inv
          f <- colMeans(phi)
          f1 <- -colMeans(zz * phi * inv)
        }
        rm(inv)
      }
      rm(zz, ma)
      if (!value_only) rm(phi)
      below <- g < 0
      lo[active[below]] <- xa[below]
      hi[active[!below]] <- xa[!below]
      if (value_only) {
        # after a short Halley step the density is extrapolated from where
        # it was computed, f + f' delta, with a relative error of the order
        # of (f' delta / f)^2, so that a Newton step costs one pass of
        # pnorm. Its error is the step times that relative error plus
        # Newton's own (f' / 2f) step^2.
        delta <- xa - x_at[active]
        f <- f_at[active] + f1_at[active] * delta
        step <- g / f
        halley <- rep(FALSE, length(active))
        error <- abs(step) * ((f1_at[active] * delta / f_at[active])^2 +
                                (delta / spread[active])^2) +
          abs(0.5 * f1_at[active] / f) * step^2
        converged <- !is.na(error) & error <= 1e-15 * spread[active]
      } else {
        newton <- g / f
        shrink <- 1 - 0.5 * newton * f1 / f
        halley <- is.finite(shrink) & shrink > 0.5
        step <- ifelse(halley, newton / shrink, newton)
        converged <- halley & abs(step) <= 1e-5 * spread[active]
        if (shared && iter == 1L) {
          # from a start as close as the Cornish-Fisher one, the root of the
          # cubic Taylor polynomial of F is the quantile to within the
          # remainder |F''''| d^4 / 24 over the density: two Newton steps on
          # the polynomial from Halley's step, and no second pass of pnorm
          d <- -step
          for (it in 1:2) {
            d <- d - (g + d * (f + d * (f1 / 2 + d * f2 / 6))) /
              (f + d * (f1 + d * f2 / 2))
          }
          bound <- f4_bound * d^4 / 24 / f
          cubic <- halley & is.finite(d) & abs(d) <= 1e-2 * spread[active] &
            !is.na(bound) & bound <= 1e-15 * spread[active]
          step[cubic] <- -d[cubic]
          converged <- converged | cubic
        }
        x_at[active] <- xa
        f_at[active] <- f
        f1_at[active] <- f1
      }
      to <- xa - step
      # a step that leaves the bracket, or that is not half the one before
      # (a slow approach or a cycle), bisects instead
      fast <- is.finite(to) & to >= lo[active] & to <= hi[active] &
        abs(step) <= 0.5 * last_step[active]
      mid <- (lo[active] + hi[active]) / 2
      to[!fast] <- mid[!fast]
      last_step[active] <- abs(to - xa)
      x[active] <- to
      short[active] <- fast & halley & abs(step) <= 1e-2 * spread[active]
      done <- g == 0 | (fast & converged) |
        hi[active] - lo[active] <= 1e-12 * spread[active]
      active <- active[!done]
    }
    out[i, ] <- x
  }
  out
}

#' Point estimates, fitted values and residuals of a quenvale fit
#'
#' `coef()` gives the posterior means of the model's parameters as a named
#' vector: `mu`, `tau[genotype]` (AMMI), `delta[environment]`,
#' `lambda[k]`, and with `scores = TRUE` the scores `alpha[genotype,k]`
#' and `gamma[environment,k]` (whose signs are those the sampler fixes
#' towards the least-squares scores). `residuals()` gives one residual per
#' observation used in the fit, in the order of the rows of the data with
#' an observed response: the response minus the posterior mean of its cell
#' mean (`type = "response"`), or that divided by the posterior mean of the
#' residual standard deviation (`type = "pearson"`). `fitted()` with
#' `type = "observation"` gives the matching posterior mean of each
#' observation's cell mean, so that fitted plus residuals is the response.
#'
#' @param object A `qnv_fit`.
#' @param scores Include the score matrices.
#' @param type For `residuals()`, `"response"` or `"pearson"`.
#' @param ... Not used.
#' @return A named numeric vector (`coef()`) or a numeric vector with one
#'   value per observation (`residuals()`).
#' @seealso [fitted()][fitted.qnv_fit] for the cell means with intervals,
#'   [predict()][predict.qnv_fit] for new plots.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' coef(fit)
#' summary(residuals(fit))
#' @name qnv_coef
NULL

#' @rdname qnv_coef
#' @export
coef.qnv_fit <- function(object, scores = FALSE, ...) {
  check_fit(object, "object")
  scores <- check_flag(scores, "scores")
  mats <- lapply(seq_len(object$chains), chain_matrix, fit = object,
                 scores = scores)
  out <- colMeans(do.call(rbind, mats))
  out[!grepl("^sigma2", names(out))]
}

#' @rdname qnv_coef
#' @export
residuals.qnv_fit <- function(object, type = c("response", "pearson"), ...) {
  check_fit(object, "object")
  type <- match_choice(type)
  tr <- object$trial
  res <- tr$y - observation_fitted(object)
  if (type == "pearson") {
    sd_env <- sqrt(colMeans(sigma2_draws(object)))
    res <- res / unname(sd_env[tr$env_index])
  }
  res
}

# The posterior mean of the cell mean of every observation used in the fit.
observation_fitted <- function(object) {
  tr <- object$trial
  cell_posterior_means(object)[tr$obs_cell + 1]
}
