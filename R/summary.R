#' Summary of a quenvale fit
#'
#' Posterior mean, standard deviation, quantiles, R-hat and bulk and tail
#' effective sample sizes of the quantities of a fit, labelled by the
#' genotype and environment names, group by group:
#' * `"main"`: the grand mean `mu`, the genotype effects `tau` (AMMI only)
#'   and the environment effects `delta`;
#' * `"variance"`: the residual variance(s) `sigma2`;
#' * `"lambda"`: the singular values;
#' * `"interaction"`: the interaction effect of every observed
#'   genotype-environment cell, \eqn{\sum_k \lambda_k \alpha_{ik}
#'   \gamma_{jk}} (every cell of a complete table; [predict()][predict.qnv_fit]
#'   gives the empty cells of a sparse one with their R-hat and ESS);
#' * `"scores"`: the aligned symmetric biplot coordinates
#'   `genotype_score[genotype,k]` and `environment_score[environment,k]`
#'   (see [biplot_draws()]).
#'
#' R-hat is the rank-normalised split R-hat and the effective sample sizes
#' are the bulk and tail ESS of Vehtari et al. (2021), as the posterior
#' package computes them. A quantity is converged when its R-hat is below
#' 1.01 and both ESS are at least 400; the printed summary ends with a
#' verdict over every group, whichever are shown.
#'
#' The verdict leaves out the scores of genotypes observed in fewer than
#' \eqn{K + 2} environments, and of environments with fewer than
#' \eqn{K + 2} genotypes: their own main effect and K scores can follow
#' their few cells exactly, so the data do not place them in the
#' interaction. They are judged on their observed cells and main effects.
#' Their scores are still diagnosed; where a fit has such genotypes or
#' environments and scores are shown, the column `judged` marks the scores
#' left out of the verdict.
#'
#' @param object A `qnv_fit`.
#' @param probs The quantiles to report.
#' @param pars The groups to show: any of `"main"`, `"variance"`,
#'   `"lambda"`, `"interaction"` and `"scores"`. The interaction and the
#'   scores are long and shown on request.
#' @param ... Not used.
#' @return A data frame of class `qnv_summary`, one row per quantity, with
#'   columns `variable`, `mean`, `sd`, one per quantile (`q2.5`, `q97.5`),
#'   `rhat`, `ess_bulk` and `ess_tail`, and `judged` where some scores
#'   shown are left out of the verdict.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' summary(fit)
#' summary(fit, pars = c("lambda", "scores"))
#' @export
summary.qnv_fit <- function(object, probs = c(0.025, 0.975),
                            pars = c("main", "variance", "lambda"), ...) {
  check_fit(object, "object")
  if (!is.numeric(probs) || length(probs) < 1L || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    stop_arg("`probs` must be probabilities between 0 and 1.")
  }
  if (!is.character(pars) || !length(pars) || anyNA(pars) ||
      !all(pars %in% quantity_groups)) {
    stop_arg("`pars` must be one or more of ",
             paste0("\"", quantity_groups, "\"", collapse = ", "), ".")
  }
  pars <- quantity_groups[quantity_groups %in% pars]
  diag <- fit_diagnostics(object)
  parts <- c(list(intersect(pars, c("main", "variance", "lambda"))),
             as.list(intersect(pars, c("interaction", "scores"))))
  parts <- Filter(length, parts)
  tabs <- lapply(parts, function(g) {
    x <- group_draws(object, g)
    V <- dim(x)[3L]
    if (V == 0L) return(NULL)
    flat <- matrix(x, prod(dim(x)[1:2]), V)
    q <- apply(flat, 2L, posterior::quantile2, probs = probs)
    q <- matrix(q, length(probs), V,
                dimnames = list(names(posterior::quantile2(flat[, 1L],
                                                            probs = probs)),
                                NULL))
    d <- diag[match(dimnames(x)[[3L]], diag$variable), ]
    data.frame(variable = dimnames(x)[[3L]], mean = colMeans(flat),
               sd = apply(flat, 2L, stats::sd), t(q),
               rhat = d$rhat, ess_bulk = d$ess_bulk, ess_tail = d$ess_tail,
               stringsAsFactors = FALSE, check.names = FALSE,
               row.names = NULL)
  })
  tab <- do.call(rbind, tabs)
  left_out <- unjudged_variables(object)
  if (!is.null(tab) && any(tab$variable %in% left_out)) {
    tab$judged <- !tab$variable %in% left_out
  }
  if (is.null(tab)) {
    q <- names(posterior::quantile2(0, probs = probs))
    tab <- data.frame(variable = character(), mean = numeric(),
                      sd = numeric(), matrix(numeric(), 0L, length(q),
                                             dimnames = list(NULL, q)),
                      rhat = numeric(), ess_bulk = numeric(),
                      ess_tail = numeric(), check.names = FALSE)
  }
  structure(tab, class = c("qnv_summary", "data.frame"),
            header = fit_header(object),
            verdict = verdict_text(object))
}

# Kept draws of the shortest chain.
kept_per_chain <- function(fit) {
  min(vapply(fit$draws, function(d) nrow(d$scalar), 0L))
}

#' @export
print.qnv_summary <- function(x, digits = 3, ...) {
  if (!is.null(attr(x, "header"))) cat(attr(x, "header"), "", sep = "\n")
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(tab, "header") <- NULL
  attr(tab, "verdict") <- NULL
  rownames(tab) <- tab$variable
  tab$variable <- NULL
  num <- vapply(tab, is.numeric, logical(1))
  ess <- names(tab) %in% c("ess_bulk", "ess_tail")
  rhat <- names(tab) == "rhat"
  tab[num & !ess & !rhat] <- lapply(tab[num & !ess & !rhat],
                                    format_significant, digits = digits)
  tab[rhat] <- lapply(tab[rhat], format_rhat)
  tab[ess] <- lapply(tab[ess], function(x) format(round(x)))
  if (is.logical(tab$judged)) tab$judged <- ifelse(tab$judged, "yes", "no")
  print(tab, right = TRUE, ...)
  if (!is.null(attr(x, "verdict"))) {
    cat("", strwrap(attr(x, "verdict"), exdent = 2), sep = "\n")
  }
  invisible(x)
}

# A few lines describing the model, the data and the sampling.
fit_header <- function(fit) {
  tr <- fit$trial
  incomplete <- sum(tr$cell_n < tr$r & tr$cell_n > 0)
  empty <- sum(tr$cell_n == 0)
  c(sprintf("Bayesian %s model with K = %d multiplicative term%s, %s",
            toupper(fit$model), fit$K, plural(fit$K),
            if (fit$variance == "common") "one residual variance"
            else "one residual variance per environment"),
    sprintf(paste(" data: %s by %s and %s: %d genotypes, %d environments,",
                  "%d observations"),
            tr$response, tr$genotype, tr$environment, tr$I, tr$J,
            length(tr$y)),
    replication_line(tr, incomplete, empty),
    sprintf(paste(" draws: %d chain%s of %d iterations (warm-up %d, thin %d),",
                  "%d kept draws in all"),
            fit$chains, plural(fit$chains), fit$iter, fit$warmup, fit$thin,
            sum(vapply(fit$draws, function(d) nrow(d$scalar), 0L))))
}

# How the cells are replicated, in words that fit both a trial with unequal
# replication by design and one that lost plots.
replication_line <- function(tr, incomplete, empty) {
  observed <- tr$cell_n[tr$cell_n > 0]
  reps <- if (min(observed) == tr$r) {
    sprintf("%d replicate%s per cell", tr$r, plural(tr$r))
  } else {
    sprintf("%d to %d replicates per cell (%d cell%s with fewer than %d)",
            as.integer(min(observed)), tr$r, incomplete, plural(incomplete),
            tr$r)
  }
  paste0("       ", reps, "; ",
         if (empty) sprintf("%d empty cell%s", empty, plural(empty))
         else "no empty cells",
         if (incomplete + empty > 0) sprintf("; imputed up to %d", tr$r))
}

#' @export
print.qnv_fit <- function(x, digits = 3, ...) {
  check_fit(x, "x")
  cat(fit_header(x), sep = "\n")
  draws <- as_draws_array.qnv_fit(x, scores = FALSE)
  keep <- c("mu", if (x$variance == "common") "sigma2",
            if (x$K > 0L) sprintf("lambda[%d]", seq_len(x$K)))
  sub <- posterior::subset_draws(draws, variable = keep)
  tab <- posterior::summarise_draws(sub, median = stats::median,
                                    mad_sd = stats::mad)
  out <- data.frame(median = format_significant(tab$median, digits),
                    mad_sd = format_significant(tab$mad_sd, digits),
                    row.names = tab$variable)
  cat("\n")
  print(out)
  if (x$variance == "environment") {
    s2 <- stats::median(unlist(lapply(x$draws, function(d) {
      d$scalar[, 1L + seq_len(x$trial$J)]
    })))
    cat("sigma2: one per environment, median over environments and draws",
        format_significant(s2, digits), "\n")
  }
  cat("\nsummary() gives all effects with R-hat and effective sample sizes.",
      "", strwrap(c(verdict_text(x), budget_lines(x),
                    variance_choice_line(x), variance_advice(x)),
                  exdent = 2),
      sep = "\n")
  invisible(x)
}

# Numbers to `digits` significant digits in fixed notation, for tables whose
# rows differ in scale.
format_significant <- function(x, digits) {
  x <- as.numeric(unclass(x))
  out <- formatC(signif(x, digits), digits = digits, format = "fg")
  out[is.na(x)] <- "NA"
  trimws(out)
}
