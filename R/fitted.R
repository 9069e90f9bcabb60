# Posterior draws and summaries of the expected cell means.

#' Expected cell means of a quenvale fit
#'
#' `posterior_epred()` returns the posterior draws of the expected response
#' \eqn{\mu + \tau_i + \delta_j + \sum_k \lambda_k \alpha_{ik} \gamma_{jk}}
#' of genotype-environment cells; `fitted()` summarises them. Both cover
#' every cell of the table by default, empty cells included.
#'
#' @param object A `qnv_fit`.
#' @param newdata Optional data frame with the fit's genotype and
#'   environment columns; one result per row. By default every cell of the
#'   table, genotypes varying fastest.
#' @param probs Quantiles of the interval.
#' @param type `"cell"` for the table of cells described below;
#'   `"observation"` for a plain vector with the posterior mean of the cell
#'   mean of every observation used in the fit, in the order of
#'   [residuals()][residuals.qnv_fit].
#' @param ... Not used.
#' @return `posterior_epred()`: a draws x cells matrix (chains stacked).
#'   `fitted()`: a data frame with the genotype and environment, the number
#'   of observed replicates `n`, the posterior `mean` and `sd`, and the
#'   quantiles (`q2.5`, `q97.5`); with `type = "observation"`, a numeric
#'   vector.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' head(fitted(fit))
#' dim(posterior_epred(fit))
#' @name qnv_epred
NULL

#' @rdname qnv_epred
#' @export
posterior_epred <- function(object, ...) {
  UseMethod("posterior_epred")
}

#' @rdname qnv_epred
#' @export
posterior_epred.qnv_fit <- function(object, newdata = NULL, ...) {
  cells <- epred_cells(object, newdata)
  tr <- object$trial
  gge <- object$model == "gge"
  J <- tr$J
  I <- tr$I
  K <- object$K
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
    for (k in seq_len(K)) {
      a <- matrix(d$alpha[, cells$g, k], n, m)
      g <- matrix(d$gamma[, cells$e, k], n, m)
      out <- out + s[, pos + k] * a * g
    }
    out
  })
  out <- do.call(rbind, per_chain)
  dim(out) <- c(sum(vapply(per_chain, nrow, 0L)), length(cells$g))
  colnames(out) <- cells$label
  out
}

#' @rdname qnv_epred
#' @export
fitted.qnv_fit <- function(object, newdata = NULL,
                           probs = c(0.025, 0.975),
                           type = c("cell", "observation"), ...) {
  type <- match.arg(type)
  if (type == "observation") {
    if (!is.null(newdata)) {
      stop_arg("`newdata` is for `type = \"cell\"`; fitted values of the ",
               "observations are those of the trial.")
    }
    return(observation_fitted(object))
  }
  epred <- posterior_epred.qnv_fit(object, newdata)
  cells <- epred_cells(object, newdata)
  tr <- object$trial
  q <- t(apply(epred, 2L, posterior::quantile2, probs = probs))
  if (length(probs) == 1L) {
    q <- t(q)
    colnames(q) <- names(posterior::quantile2(epred[, 1L], probs = probs))
  }
  out <- data.frame(tr$genotypes[cells$g], tr$environments[cells$e],
                    n = tr$cell_n[cbind(cells$g, cells$e)],
                    mean = colMeans(epred),
                    sd = apply(epred, 2L, stats::sd),
                    q, check.names = FALSE)
  names(out)[1:2] <- c(tr$genotype, tr$environment)
  rownames(out) <- NULL
  out
}

# The cells asked for: 1-based genotype and environment indices and labels.
epred_cells <- function(object, newdata) {
  tr <- object$trial
  if (is.null(newdata)) {
    g <- rep(seq_len(tr$I), tr$J)
    e <- rep(seq_len(tr$J), each = tr$I)
  } else {
    cells <- newdata_cells(newdata, tr)
    g <- cells$g
    e <- cells$e
  }
  # paste0() of no cells would still give one label, ":"
  label <- if (length(g)) paste0(tr$genotypes[g], ":", tr$environments[e])
  list(g = g, e = e, label = as.character(label))
}
