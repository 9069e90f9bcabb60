#' Prior distributions of a quenvale model
#'
#' Sets the hyperparameters of the priors. Every argument left at `NULL`
#' gets a weakly informative default that is scaled to the data when the
#' model is fitted, so the same call works for yields in kilograms per plot
#' and in tonnes per hectare.
#'
#' The model for replicate observations of genotype \eqn{i} in environment
#' \eqn{j} is normal with mean
#' \eqn{\mu + \tau_i + \delta_j + \sum_k \lambda_k \alpha_{ik} \gamma_{jk}}
#' and variance \eqn{\sigma^2} (or \eqn{\sigma^2_j}). The priors are
#' \itemize{
#'   \item \eqn{\mu \sim N(}`mu_mean`, `mu_sd`\eqn{^2)};
#'   \item the genotype effects \eqn{\tau} and environment effects
#'     \eqn{\delta} sum to zero; their coordinates in an orthonormal basis of
#'     sum-to-zero contrasts are independent \eqn{N(0,} `tau_sd`\eqn{^2)} and
#'     \eqn{N(0,} `delta_sd`\eqn{^2)} (under the GGE model there are no
#'     genotype effects and `tau_sd` is not used);
#'   \item each singular value \eqn{\lambda_k} is \eqn{N(}`lambda_mean`,
#'     `lambda_sd`\eqn{^2)} truncated to keep
#'     \eqn{\lambda_1 > \lambda_2 > \dots > 0};
#'   \item the score matrices are uniform on their sets of orthonormal
#'     columns (orthogonal to the vector of ones, except the environment
#'     scores of the GGE model);
#'   \item each residual variance has a scaled inverse chi-square prior with
#'     `nu` degrees of freedom and scale `s2`, so that
#'     \eqn{\nu s^2 / \sigma^2 \sim \chi^2_\nu}.
#' }
#'
#' Defaults, with \eqn{\bar y} and \eqn{s_y} the mean and standard deviation
#' of the observed responses, I genotypes and J environments:
#' `mu_mean` = \eqn{\bar y}; `mu_sd`, `tau_sd` and `delta_sd` =
#' \eqn{10 s_y}; `lambda_mean` = 0; `lambda_sd` = \eqn{10 s_y \sqrt{IJ}}
#' (the norm of an interaction table whose cells spread like the data is
#' about \eqn{s_y \sqrt{IJ}}); `nu` = 1; `s2` = the pooled within-cell
#' variance of the replicates, or, for a trial without replicates, the
#' residual mean square of the additive fit to the table of cell means.
#' `print()` of a fitted model's `$prior` shows the values used.
#'
#' @section What the defaults guarantee:
#' Every default is set on the standardised response, so the same call gives
#' the same conclusions whatever the units or the origin of the response.
#' The priors of the effects and singular values are an order of magnitude
#' wider than the spread of the data, so that with a trial of the usual size
#' the posterior is driven by the data; narrow them (smaller `*_sd`) to
#' shrink effects deliberately. The residual-variance prior with `nu = 1`
#' and `s2` from the data keeps every variance away from zero, even for an
#' environment whose plots are all equal; `nu = 0` is accepted only when the
#' data leave residual variation for every variance to rest on. The score
#' matrices always have uniform priors, which keeps the sign convention of
#' the terms (genotype scores turned towards the least-squares scores) a
#' symmetry of the posterior.
#'
#' @param mu_mean,mu_sd Mean and standard deviation of the normal prior of
#'   the grand mean.
#' @param tau_sd,delta_sd Standard deviations of the genotype and
#'   environment effects' contrast coordinates.
#' @param lambda_mean,lambda_sd Mean (a single value or one per term) and
#'   standard deviation of the truncated normal prior of the singular values.
#' @param nu Degrees of freedom of the residual-variance prior (0 gives the
#'   improper prior \eqn{1/\sigma^2}).
#' @param s2 Scale of the residual-variance prior: a single value, or one per
#'   environment (in the order of the fitted model's environments) for
#'   `variance = "environment"`.
#' @return An object of class `qnv_prior`: a named list of the arguments.
#' @seealso [qnv_fit()]
#' @examples
#' qnv_prior()
#' qnv_prior(lambda_sd = 50, nu = 3)
#' @export
qnv_prior <- function(mu_mean = NULL, mu_sd = NULL, tau_sd = NULL,
                      delta_sd = NULL, lambda_mean = 0, lambda_sd = NULL,
                      nu = 1, s2 = NULL) {
  check_prior_value(mu_mean, "mu_mean", positive = FALSE)
  for (arg in c("mu_sd", "tau_sd", "delta_sd", "lambda_sd")) {
    check_prior_value(get(arg), arg, positive = TRUE)
  }
  if (!is.numeric(lambda_mean) || length(lambda_mean) < 1L ||
      !all(is.finite(lambda_mean))) {
    stop_arg("`lambda_mean` must be a finite number or a vector of finite ",
             "numbers, one per multiplicative term.")
  }
  if (!is_number(nu) || nu < 0) {
    stop_arg("`nu` must be a single number of at least 0, not ",
             format_value(nu), ".")
  }
  if (!is.null(s2) && (!is.numeric(s2) || length(s2) < 1L ||
                       !all(is.finite(s2)) || any(s2 <= 0))) {
    stop_arg("`s2` must be NULL, a positive number, or one positive number ",
             "per environment.")
  }
  structure(
    list(mu_mean = mu_mean, mu_sd = mu_sd, tau_sd = tau_sd,
         delta_sd = delta_sd, lambda_mean = as.double(lambda_mean),
         lambda_sd = lambda_sd, nu = as.double(nu),
         s2 = if (!is.null(s2)) as.double(s2)),
    class = "qnv_prior", resolved = FALSE
  )
}

check_prior_value <- function(x, arg, positive) {
  if (is.null(x)) return(invisible())
  if (!is_number(x) || (positive && x <= 0)) {
    stop_arg("`", arg, "` must be NULL or a single ",
             if (positive) "positive" else "finite", " number, not ",
             format_value(x), ".")
  }
  invisible()
}

# Fills the defaults from the data and checks the lengths that depend on the
# trial and the model.
resolve_prior <- function(prior, trial, K, env_var, gge = FALSE) {
  check_prior_object(prior)
  y <- trial$y
  s_y <- if (length(y) > 1L) stats::sd(y) else 0
  if (!is.finite(s_y) || s_y <= 0) s_y <- max(abs(mean(y)), 1)
  scale <- 10 * s_y
  out <- prior
  out$mu_mean <- prior$mu_mean %||% mean(y)
  out$mu_sd <- prior$mu_sd %||% scale
  out$tau_sd <- prior$tau_sd %||% scale
  out$delta_sd <- prior$delta_sd %||% scale
  out$lambda_sd <- prior$lambda_sd %||% (scale * sqrt(trial$I * trial$J))
  out$s2 <- prior$s2 %||% default_residual_scale(trial)

  if (length(out$lambda_mean) != 1L && length(out$lambda_mean) != K) {
    stop_arg("`lambda_mean` of the prior has ", length(out$lambda_mean),
             " values; give one value or one per term (K = ", K, ").")
  }
  if (length(out$s2) != 1L && !(env_var && length(out$s2) == trial$J)) {
    stop_arg("`s2` of the prior has ", length(out$s2), " values; give one ",
             "value", if (env_var) paste0(" or one per environment (",
                                          trial$J, ")"), ".")
  }
  attr(out, "resolved") <- TRUE
  attr(out, "data_scale") <- s_y
  attr(out, "gge") <- gge
  out
}

check_prior_object <- function(prior) {
  if (!inherits(prior, "qnv_prior")) {
    stop_arg("`prior` must be made by qnv_prior(), not ",
             describe_object(prior), ".")
  }
  invisible(prior)
}

# A guess of the residual variance that does not depend on the model: the
# pooled within-cell variance when cells have replicates, else the residual
# mean square of the additive fit to the cell means.
default_residual_scale <- function(trial) {
  df_within <- sum(pmax(trial$cell_n - 1, 0))
  if (df_within > 0) {
    within <- sum(trial$cell_sumsq - ifelse(trial$cell_n > 0,
                                            trial$cell_sum^2 / trial$cell_n,
                                            0))
    s2 <- within / df_within
  } else {
    table <- impute_cell_means(cell_mean_table(trial), K = 0L)
    resid <- double_centre(table)
    df <- (trial$I - 1) * (trial$J - 1)
    s2 <- sum(resid^2) / max(df, 1)
  }
  if (!is.finite(s2) || s2 <= 0) {
    s2 <- max(stats::var(trial$y), 1e-8 * max(1, mean(trial$y)^2),
              na.rm = TRUE)
  }
  s2
}

# The hyperparameter list of the sampler. The sampler also offers a
# conjugate form of the priors of mu, tau, delta and lambda (prior variances
# proportional to the residual variance, weight n0), matrix von Mises-Fisher
# priors on the scores (P0, Q0), and non-zero starting genotype effects
# under GGE. None is used here:
# - with one residual variance, the variance draw does not account for the
#   conjugate priors or for non-zero P0/Q0, whose densities depend on the
#   variance, so the chain would not target the stated posterior;
# - under GGE, the one-variance updates of the singular values and scores do
#   not subtract the genotype effects, which is only right when they are 0;
# - the sign alignment of the terms against reference scores is a symmetry
#   of the posterior only when P0 and Q0 are zero.
sampler_prior_list <- function(prior, I, J, K) {
  list(
    mu_mean = prior$mu_mean,
    mu_var = prior$mu_sd^2,
    tau_var = prior$tau_sd^2,
    delta_var = prior$delta_sd^2,
    lambda_mean = rep_len(prior$lambda_mean, max(K, 1L)),
    lambda_var = prior$lambda_sd^2,
    nu = prior$nu,
    conj = FALSE,
    n0 = 1,
    P0 = matrix(0, I, K),
    Q0 = matrix(0, J, K),
    tau_mean = rep(0, I),
    delta_mean = rep(0, J),
    s2 = prior$s2
  )
}

#' @export
print.qnv_prior <- function(x, digits = 4, ...) {
  resolved <- isTRUE(attr(x, "resolved"))
  show <- function(value, default) {
    if (is.null(value)) return(default)
    paste(format(signif(value, digits), trim = TRUE), collapse = ", ")
  }
  cat(if (resolved) "Priors used in the fit\n" else "quenvale priors\n")
  rows <- c(
    "mu" = sprintf("normal(mean = %s, sd = %s)",
                   show(x$mu_mean, "mean of y"), show(x$mu_sd, "10 * sd(y)")),
    "tau (contrasts)" = sprintf("normal(0, sd = %s)",
                                show(x$tau_sd, "10 * sd(y)")),
    "delta (contrasts)" = sprintf("normal(0, sd = %s)",
                                  show(x$delta_sd, "10 * sd(y)")),
    "lambda" = sprintf("normal(mean = %s, sd = %s), ordered and positive",
                       show(x$lambda_mean, "0"),
                       show(x$lambda_sd, "10 * sd(y) * sqrt(I * J)")),
    "alpha, gamma" = "uniform on orthonormal scores",
    "sigma2" = sprintf("scaled inverse chi-square(nu = %s, s2 = %s)",
                       show(x$nu, "1"),
                       show(x$s2, "within-cell variance"))
  )
  if (isTRUE(attr(x, "gge"))) {
    rows[["tau (contrasts)"]] <- "not used: the GGE model has no genotype effects"
  }
  width <- max(nchar(names(rows)))
  cat(paste0("  ", formatC(names(rows), width = -width), "  ", rows,
             collapse = "\n"), "\n", sep = "")
  if (!resolved) {
    cat("Values shown as formulas are set from the data when the model is",
        "fitted.\n")
  }
  invisible(x)
}
