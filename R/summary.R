#' Summary of a quenvale fit
#'
#' Posterior mean, standard deviation, quantiles, R-hat and bulk and tail
#' effective sample sizes (computed by the posterior package) of the grand
#' mean `mu`, the residual variance(s) `sigma2`, the genotype effects `tau`
#' (AMMI only), the environment effects `delta` and the singular values
#' `lambda`, labelled by the genotype and environment names.
#'
#' @param object A `qnv_fit`.
#' @param probs The two quantiles to report.
#' @param ... Not used.
#' @return A data frame of class `qnv_summary`, one row per parameter, with
#'   columns `variable`, `mean`, `sd`, one per quantile (`q2.5`, `q97.5`),
#'   `rhat`, `ess_bulk` and `ess_tail`.
#' @examples
#' fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 1,
#'                chains = 2, iter = 200, seed = 1)
#' summary(fit)
#' @export
summary.qnv_fit <- function(object, probs = c(0.025, 0.975), ...) {
  if (!is.numeric(probs) || length(probs) < 1L || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    stop_arg("`probs` must be probabilities between 0 and 1.")
  }
  draws <- as_draws_array.qnv_fit(object, scores = FALSE)
  quantiles <- function(x) posterior::quantile2(x, probs = probs)
  tab <- posterior::summarise_draws(draws, mean = mean, sd = stats::sd,
                                    quantiles, rhat = posterior::rhat,
                                    ess_bulk = posterior::ess_bulk,
                                    ess_tail = posterior::ess_tail)
  tab <- as.data.frame(lapply(tab, function(col) {
    attributes(col) <- NULL
    col
  }), stringsAsFactors = FALSE)
  structure(tab, class = c("qnv_summary", "data.frame"),
            header = fit_header(object))
}

#' @export
print.qnv_summary <- function(x, digits = 3, ...) {
  if (!is.null(attr(x, "header"))) cat(attr(x, "header"), "", sep = "\n")
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(tab, "header") <- NULL
  rownames(tab) <- tab$variable
  tab$variable <- NULL
  num <- vapply(tab, is.numeric, logical(1))
  ess <- names(tab) %in% c("ess_bulk", "ess_tail")
  rhat <- names(tab) == "rhat"
  tab[num & !ess & !rhat] <- lapply(tab[num & !ess & !rhat],
                                    format_significant, digits = digits)
  tab[rhat] <- lapply(tab[rhat], formatC, digits = 2, format = "f")
  tab[ess] <- lapply(tab[ess], function(x) format(round(x)))
  print(tab, right = TRUE, ...)
  worst <- suppressWarnings(max(x$rhat, na.rm = TRUE))
  if (is.finite(worst) && worst > 1.01) {
    cat("\nSome R-hat values exceed 1.01: run longer chains before",
        "relying on these results.\n")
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
  cat("\nsummary() gives all effects with R-hat and effective sample sizes.\n")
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
