# Joint draws of fits made separately: the traits of one trial, or one trait
# in the trials of a series. Each fit is its own posterior, so draw s of
# one fit beside draw s of another is a draw of the product of the two
# posteriors: the fits' quantities are independent given their data. The
# verbs that combine fits (qnv_index(), qnv_across_trials()) and the season
# page of qnv_report() read them from here.

# The fits a season verb combines, as a list of entries (label, trial,
# trait, direction, fit, verdict), from a qnv_fits collection (its rows
# whose column `by` equals `value`, or all rows) or from a list of fits
# named by `by`'s other side. Failed fits of a collection are entries with
# fit = NULL and their error.
season_entries <- function(fits, arg = "fits") {
  if (inherits(fits, "qnv_fits")) {
    index <- fits_index(fits)
    res <- fits_results(fits)
    return(lapply(seq_along(res), function(i) {
      fit <- res[[i]]$fit
      list(trial = index$trial[i], trait = index$trait[i],
           direction = index$direction[i], fit = fit,
           error = res[[i]]$error,
           verdict = if (!is.null(fit)) {
             res[[i]]$verdict %||% verdict_label(fit)
           })
    }))
  }
  if (inherits(fits, "qnv_fit") || !is.list(fits) || !length(fits)) {
    stop_arg("`", arg, "` must be a qnv_fits collection from ",
             "qnv_fit_many() or a list of two or more fits, not ",
             describe_object(fits), ".")
  }
  bad <- which(!vapply(fits, inherits, TRUE, "qnv_fit"))
  if (length(bad)) {
    stop_arg("`", arg, "`: element ", bad[1L], " is ",
             describe_object(fits[[bad[1L]]]), ", not a fit made by ",
             "qnv_fit().")
  }
  nm <- names(fits)
  if (is.null(nm)) nm <- rep("", length(fits))
  nm[!nzchar(nm)] <- vapply(fits[!nzchar(nm)],
                            function(f) f$trial$response, "")
  if (anyDuplicated(nm)) {
    stop_arg("`", arg, "` holds two fits called ", nm[anyDuplicated(nm)],
             "; name the list's elements.")
  }
  lapply(seq_along(fits), function(i) {
    list(label = nm[i], trial = NA_character_, trait = nm[i],
         direction = "higher", fit = fits[[i]], error = NULL,
         verdict = verdict_label(fits[[i]]))
  })
}

# The direction of each entry: the collection's, or `direction` (one value,
# or a vector named by the entries' labels) where it is given.
entry_directions <- function(entries, direction, labels) {
  out <- vapply(entries, `[[`, "", "direction")
  if (is.null(direction)) return(out)
  if (!is.character(direction) || anyNA(direction) ||
      !all(direction %in% c("higher", "lower"))) {
    stop_arg("`direction` must be \"higher\" or \"lower\", one value or a ",
             "vector named by ", labels$what, ".")
  }
  if (is.null(names(direction))) {
    if (length(direction) != 1L) {
      stop_arg("`direction` must be one value or a vector named by ",
               labels$what, ".")
    }
    return(rep(direction, length(out)))
  }
  unknown <- setdiff(names(direction), labels$names)
  if (length(unknown)) {
    stop_arg("`direction` names ", paste(unknown, collapse = ", "),
             ", which ", if (length(unknown) > 1L) "are" else "is",
             " not among the ", labels$what, " (",
             paste(labels$names, collapse = ", "), ").")
  }
  given <- labels$names %in% names(direction)
  out[given] <- direction[labels$names[given]]
  out
}

# A warning when two fits share a seed: their chains then consumed the same
# random numbers, and their draws, paired by position, are not the
# independent draws the joint probabilities assume.
warn_shared_seeds <- function(fits, labels, what) {
  seeds <- vapply(fits, function(f) as.double(f$seed %||% NA), 0)
  dup <- !is.na(seeds) & (duplicated(seeds) | duplicated(seeds,
                                                         fromLast = TRUE))
  if (any(dup)) {
    warning(sprintf(paste(
      "%s: the fits of %s were made with the same seed, so their chains",
      "drew the same random numbers and their draws are not independent;",
      "the probabilities of joint events are then off. Fit them with",
      "different seeds (qnv_fit_many() gives every fit its own)."),
      what, paste(labels[dup], collapse = ", ")), call. = FALSE)
  }
  invisible(NULL)
}

# One warning naming every fit that has not converged.
warn_unconverged_entries <- function(verdicts, labels, what) {
  bad <- !startsWith(verdicts, "converged")
  if (!any(bad)) return(invisible(NULL))
  warning(structure(
    class = c("qnv_unconverged", "warning", "condition"),
    list(message = paste0(what, " rests on fits that have not converged: ",
                          paste0(labels[bad], ": ", verdicts[bad],
                                 collapse = "; "),
                          ". Run them longer, e.g. with qnv_continue()."),
         call = NULL)))
}

# The rows of each fit's stacked draws that make the joint draws: all draws
# of the shortest run, and as many evenly spaced draws of each longer one.
joint_draw_rows <- function(counts) {
  S <- min(counts)
  lapply(counts, function(n) {
    if (n == S) seq_len(n) else as.integer(round(seq(1, n, length.out = S)))
  })
}

# Draws x genotypes matrix of each genotype's standardised score: its mean
# less the mean of the genotypes, over their standard deviation (the
# trait's genotypic spread in that draw), negated when lower is better.
# A draw in which every genotype has the same mean scores them all zero.
standardised_scores <- function(means, direction) {
  centred <- means - rowMeans(means)
  spread <- sqrt(rowSums(centred^2) / (ncol(means) - 1))
  z <- centred / ifelse(spread > 0, spread, 1)
  oriented(z, direction)
}

# Indicator of the n best columns of each row, exactly n in every row: a
# tie at the n-th place goes to the column that comes first.
selected_in_draw <- function(x, n) {
  if (n >= ncol(x)) return(matrix(TRUE, nrow(x), ncol(x)))
  matrixStats::rowRanks(-x, ties.method = "first") <= n
}

# The number selected: `n_selected` when given (at most I), otherwise the
# best floor(intensity * I), at least one.
selected_count <- function(intensity, n_selected, I) {
  if (is.null(n_selected)) return(check_intensity(intensity, I))
  n <- check_count(n_selected, "n_selected", 1)
  min(n, I)
}

# Probabilities for tables: numbers in [0, 1] to two decimals.
format_probability <- function(p) {
  ifelse(is.na(p), "-", formatC(p, digits = 2, format = "f"))
}
