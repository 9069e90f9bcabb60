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
  check_fit(object, "object")
  cells <- epred_cells(object, newdata)
  S <- draw_count(object)
  # filled in place a block of cells at a time: the result is the only
  # draws x cells matrix held
  out <- matrix(0, S, length(cells$g), dimnames = list(NULL, cells$label))
  terms <- if (cells$table) table_terms(object)
  for (cols in column_blocks(length(cells$g), S)) {
    out[, cols] <- cell_block_draws(object, cells, cols, terms)
  }
  out
}

#' @rdname qnv_epred
#' @export
fitted.qnv_fit <- function(object, newdata = NULL,
                           probs = c(0.025, 0.975),
                           type = c("cell", "observation"), ...) {
  check_fit(object, "object")
  type <- match_choice(type)
  if (type == "observation") {
    if (!is.null(newdata)) {
      stop_arg("`newdata` is for `type = \"cell\"`; fitted values of the ",
               "observations are those of the trial.")
    }
    return(observation_fitted(object))
  }
  cells <- epred_cells(object, newdata)
  tr <- object$trial
  S <- draw_count(object)
  q_names <- names(posterior::quantile2(0, probs = probs))
  terms <- if (cells$table) table_terms(object)
  parts <- lapply(column_blocks(length(cells$g), S), function(cols) {
    epred <- cell_block_draws(object, cells, cols, terms)
    q <- column_quantiles(epred, probs)
    colnames(q) <- q_names
    data.frame(mean = colMeans(epred), sd = column_sd(epred), q,
               check.names = FALSE)
  })
  out <- data.frame(tr$genotypes[cells$g], tr$environments[cells$e],
                    n = tr$cell_n[cbind(cells$g, cells$e)],
                    do.call(rbind, parts), check.names = FALSE)
  names(out)[1:2] <- c(tr$genotype, tr$environment)
  rownames(out) <- NULL
  out
}

# The posterior mean of every cell of the table (genotypes varying
# fastest), a block of cells at a time.
cell_posterior_means <- function(object) {
  cells <- epred_cells(object, NULL)
  S <- draw_count(object)
  out <- numeric(length(cells$g))
  terms <- table_terms(object)
  for (cols in column_blocks(length(cells$g), S)) {
    out[cols] <- colMeans(table_cell_draws(object, cols, terms))
  }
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
  list(g = g, e = e, table = is.null(newdata), label = as.character(label))
}

# Draws x cells matrix of the cells `cols` of the cells asked for: the
# whole table is formed environment by environment from the matrices of
# table_terms(), other cells one by one.
cell_block_draws <- function(object, cells, cols, terms) {
  if (cells$table) return(table_cell_draws(object, cols, terms))
  expected_cell_draws(object, cells$g[cols], cells$e[cols])
}
