# The draws of a fit in the formats of the posterior and coda packages.

# Names of the columns of the sampler's scalar store, in the user's labels.
scalar_names <- function(trial, K, gge, env_var) {
  c("mu",
    if (env_var) sprintf("sigma2[%s]", trial$environments) else "sigma2",
    if (!gge) sprintf("tau[%s]", trial$genotypes),
    sprintf("delta[%s]", trial$environments),
    if (K > 0L) sprintf("lambda[%d]", seq_len(K)))
}

score_names <- function(symbol, labels, K) {
  if (K == 0L) return(character())
  sprintf("%s[%s,%d]", symbol, rep(labels, K), rep(seq_len(K),
                                                   each = length(labels)))
}

# Draws x variables matrix of one chain: the scalar parameters, then the
# genotype scores and the environment scores when `scores` is TRUE.
chain_matrix <- function(fit, chain, scores = TRUE) {
  d <- fit$draws[[chain]]
  tr <- fit$trial
  n <- nrow(d$scalar)
  out <- d$scalar
  colnames(out) <- scalar_names(tr, fit$K, fit$model == "gge",
                                fit$variance == "environment")
  if (scores && fit$K > 0L) {
    a <- matrix(d$alpha, n, tr$I * fit$K,
                dimnames = list(NULL, score_names("alpha", tr$genotypes,
                                                  fit$K)))
    g <- matrix(d$gamma, n, tr$J * fit$K,
                dimnames = list(NULL, score_names("gamma", tr$environments,
                                                  fit$K)))
    out <- cbind(out, a, g)
  }
  out
}

#' Draws of a quenvale fit in the formats of posterior and coda
#'
#' The kept draws of every chain, one variable per parameter: `mu`,
#' `sigma2` (or `sigma2[environment]`), `tau[genotype]` (AMMI only),
#' `delta[environment]`, `lambda[k]`, and with `scores = TRUE` the genotype
#' scores `alpha[genotype,k]` and environment scores `gamma[environment,k]`.
#'
#' @param x A `qnv_fit`.
#' @param scores Include the score matrices.
#' @param ... Not used.
#' @return A `draws_array` or `draws_df` (posterior), or an `mcmc.list`
#'   (coda).
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' draws <- as_draws_array(fit)
#' posterior::summarise_draws(posterior::subset_draws(draws, "lambda"))
#' @name qnv_draws
NULL

#' @rdname qnv_draws
#' @importFrom posterior as_draws_array
#' @export
as_draws_array.qnv_fit <- function(x, scores = TRUE, ...) {
  check_fit(x, "x")
  mats <- lapply(seq_len(x$chains), chain_matrix, fit = x, scores = scores)
  arr <- array(unlist(mats, use.names = FALSE),
               c(nrow(mats[[1L]]), ncol(mats[[1L]]), length(mats)))
  arr <- aperm(arr, c(1L, 3L, 2L))
  dimnames(arr) <- list(iteration = NULL, chain = NULL,
                        variable = colnames(mats[[1L]]))
  posterior::as_draws_array(arr)
}

#' @rdname qnv_draws
#' @importFrom posterior as_draws_df
#' @export
as_draws_df.qnv_fit <- function(x, scores = TRUE, ...) {
  check_fit(x, "x")
  posterior::as_draws_df(as_draws_array.qnv_fit(x, scores = scores))
}

#' @rdname qnv_draws
#' @usage \method{as.mcmc.list}{qnv_fit}(x, scores = TRUE, ...)
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.qnv_fit <- function(x, scores = TRUE, ...) {
  check_fit(x, "x")
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop_arg("as.mcmc.list() needs the coda package.")
  }
  coda::mcmc.list(lapply(seq_len(x$chains), function(c) {
    coda::mcmc(chain_matrix(x, c, scores), start = x$warmup + 1L,
               thin = x$thin)
  }))
}

#' @export
posterior::as_draws_array

#' @export
posterior::as_draws_df

#' @rdname qnv_draws
#' @importFrom posterior as_draws_matrix
#' @method as_draws_matrix qnv_fit
#' @export
as_draws_matrix.qnv_fit <- function(x, scores = TRUE, ...) {
  check_fit(x, "x")
  posterior::as_draws_matrix(as_draws_array.qnv_fit(x, scores = scores))
}

#' @rdname qnv_draws
#' @importFrom posterior as_draws_list
#' @method as_draws_list qnv_fit
#' @export
as_draws_list.qnv_fit <- function(x, scores = TRUE, ...) {
  check_fit(x, "x")
  posterior::as_draws_list(as_draws_array.qnv_fit(x, scores = scores))
}

#' @rdname qnv_draws
#' @details `as_draws_rvars()` gathers the indexed variables into arrays:
#'   `tau` and `delta` are vectors over genotypes and environments, `alpha`
#'   and `gamma` genotype (or environment) x term matrices, each named by
#'   the trial's labels.
#' @importFrom posterior as_draws_rvars
#' @method as_draws_rvars qnv_fit
#' @export
as_draws_rvars.qnv_fit <- function(x, scores = TRUE, ...) {
  check_fit(x, "x")
  tr <- x$trial
  scalar <- do.call(rbind, lapply(x$draws, `[[`, "scalar"))
  n_var <- if (x$variance == "environment") tr$J else 1L
  gge <- x$model == "gge"
  rv <- function(a, names = NULL) {
    v <- posterior::rvar(a, nchains = x$chains)
    if (!is.null(names)) dimnames(v) <- names
    v
  }
  out <- list(mu = rv(scalar[, 1L]))
  out$sigma2 <- if (n_var == 1L) rv(scalar[, 2L])
                else rv(scalar[, 1L + seq_len(n_var)], list(tr$environments))
  pos <- 1L + n_var
  if (!gge) {
    out$tau <- rv(scalar[, pos + seq_len(tr$I)], list(tr$genotypes))
    pos <- pos + tr$I
  }
  out$delta <- rv(scalar[, pos + seq_len(tr$J)], list(tr$environments))
  pos <- pos + tr$J
  if (x$K > 0L) {
    terms <- as.character(seq_len(x$K))
    out$lambda <- rv(scalar[, pos + seq_len(x$K), drop = FALSE], list(terms))
    if (scores) {
      out$alpha <- rv(stacked_alpha(x), list(tr$genotypes, terms))
      out$gamma <- rv(stack_arrays(lapply(x$draws, `[[`, "gamma")),
                      list(tr$environments, terms))
    }
  }
  posterior::as_draws_rvars(out)
}

#' @rdname qnv_draws
#' @param row.names,optional Not used.
#' @details `as.data.frame()` gives the same table as `as_draws_df()` as a
#'   plain data frame: one row per draw, with columns `.chain`,
#'   `.iteration` and `.draw` followed by one column per parameter.
#' @export
as.data.frame.qnv_fit <- function(x, row.names = NULL, optional = FALSE,
                                  scores = TRUE, ...) {
  check_fit(x, "x")
  df <- as_draws_df.qnv_fit(x, scores = scores)
  meta <- c(".chain", ".iteration", ".draw")
  vars <- posterior::variables(df)
  out <- data.frame(unclass(df)[c(meta, vars)], check.names = FALSE)
  rownames(out) <- NULL
  out
}

#' @export
posterior::as_draws_matrix

#' @export
posterior::as_draws_list

#' @export
posterior::as_draws_rvars
