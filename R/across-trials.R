#' Selection of one trait across the trials of a series
#'
#' For one trait fitted in several trials (years, regions, ...), gives per
#' genotype its probability of being selected in each trial it was tested
#' in, of being selected in every one of them and in most of them (more
#' than half), and a combined ranking over the series that holds genotypes
#' tested in some trials only.
#'
#' In each trial the genotypes are ranked on their mean over the trial's
#' environments and the best `n_selected` (or the share `intensity` of the
#' trial's genotypes) are selected, as in [qnv_selection()]. The trials
#' were fitted separately, so draw \eqn{s} of each trial's fit together
#' make a joint draw of independent posteriors, and the probabilities of
#' being selected in every or most trials are fractions of joint draws.
#'
#' **Combined ranking.** In every joint draw a genotype's score in a trial
#' is its mean less the mean of the trial's genotypes, over their standard
#' deviation (negated when lower is better); its combined score is the
#' average of its scores over the trials it was tested in. The genotypes
#' of the whole series are ranked on it and the share `intensity` of them
#' (or `n_selected`) selected. A genotype tested in few trials has a score
#' that rests on few trials: its interval carries the uncertainty of those
#' trials' fits, not how much a genotype's standing changes from one trial
#' to the next, and its score is measured against the genotypes of those
#' trials only. Read `trials` beside the ranking.
#'
#' @param fits A `qnv_fits` collection from [qnv_fit_many()], or a list of
#'   fits of one trait named by trial.
#' @param trait For a collection of several traits, the trait to follow.
#' @param intensity Fraction of the genotypes selected in each trial (and
#'   over the series), in (0, 1].
#' @param n_selected The number selected in each trial (at most the
#'   trial's genotypes) and over the series, instead of `intensity`.
#' @param direction `NULL` to take the trait's direction from the
#'   collection (`"higher"` for a list), or `"higher"` / `"lower"`.
#' @param level Probability of the central credible intervals.
#' @return An object of class `qnv_across_trials`: a list with `genotypes`
#'   (one row per genotype of the series, ranked on the combined score:
#'   `genotype`, `trials` (how many it was tested in), `p_selected_<trial>`
#'   for each trial (`NA` where not tested), `p_selected_every`,
#'   `p_selected_most`, the combined score's `mean`, `sd`, `lower`, `upper`,
#'   `p_selected` over the series and `rank`), `trials` (one row per trial:
#'   genotypes, number selected, verdict; failed fits are left out and
#'   listed) and `settings`.
#' @seealso [qnv_index()] for several traits of one trial.
#' @examples
#' two <- rbind(transform(qnv_example, site = "north"),
#'              transform(qnv_example, site = "south",
#'                        yield = yield + rnorm(nrow(qnv_example))))
#' two <- two[!(two$site == "south" & two$genotype == "G1"), ]
#' fits <- qnv_fit_many(two, "yield", "genotype", "environment", by = "site",
#'                      K = 1, chains = 2, iter = 200,
#'                      until_converged = FALSE, seed = 1)
#' qnv_across_trials(fits, intensity = 0.25)
#' @export
qnv_across_trials <- function(fits, trait = NULL, intensity = 0.2,
                              n_selected = NULL, direction = NULL,
                              level = 0.95) {
  entries <- trial_entries(fits, trait)
  labels <- vapply(entries, `[[`, "", "trial")
  failed <- vapply(entries, function(e) is.null(e$fit), TRUE)
  left_out <- data.frame(trial = labels[failed],
                         error = vapply(entries[failed],
                                        function(e) e$error %||% "", ""),
                         stringsAsFactors = FALSE)
  entries <- entries[!failed]
  labels <- labels[!failed]
  if (!length(entries)) {
    stop_arg("`fits`: every fit of trait ", trait %||% "", " failed.")
  }
  direction <- unique(entry_directions(entries, direction,
                                       list(what = "trials",
                                            names = labels)))
  if (length(direction) != 1L) {
    stop_arg("`direction`: one trait has one direction in every trial.")
  }
  check_level(level)
  fit_list <- lapply(entries, `[[`, "fit")
  verdicts <- vapply(entries, `[[`, "", "verdict")
  warn_unconverged_entries(verdicts, labels, "qnv_across_trials()")
  warn_shared_seeds(fit_list, labels, "qnv_across_trials()")

  sets <- lapply(fit_list, function(f) as.character(f$trial$genotypes))
  genotypes <- unique(unlist(sets))
  G <- length(genotypes)
  rows <- joint_draw_rows(vapply(fit_list, draw_count, 0L))
  S <- length(rows[[1L]])
  tested <- numeric(G)
  times_selected <- matrix(0, S, G)
  score_sum <- matrix(0, S, G)
  p_trial <- matrix(NA_real_, G, length(fit_list))
  n_sel <- integer(length(fit_list))
  for (t in seq_along(fit_list)) {
    cols <- match(sets[[t]], genotypes)
    m <- genotype_means(fit_list[[t]])[rows[[t]], , drop = FALSE]
    n_sel[t] <- selected_count(intensity, n_selected, ncol(m))
    sel <- selected_in_draw(oriented(m, direction), n_sel[t])
    p_trial[cols, t] <- colMeans(sel)
    times_selected[, cols] <- times_selected[, cols] + sel
    score_sum[, cols] <- score_sum[, cols] +
      standardised_scores(m, direction)
    tested[cols] <- tested[cols] + 1
    rm(m, sel)
  }
  tested_by_draw <- matrix(tested, S, G, byrow = TRUE)
  every <- colMeans(times_selected == tested_by_draw)
  most <- colMeans(times_selected > tested_by_draw / 2)
  combined <- score_sum / tested_by_draw
  rm(score_sum, times_selected, tested_by_draw)
  n_all <- selected_count(intensity, n_selected, G)
  colnames(p_trial) <- paste0("p_selected_", labels)
  geno <- data.frame(
    genotype = genotypes, trials = as.integer(tested),
    as.data.frame(p_trial, optional = TRUE),
    p_selected_every = every, p_selected_most = most,
    column_summary(combined, level),
    p_selected = colMeans(selected_in_draw(combined, n_all)),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  geno <- geno[order(-geno$mean), , drop = FALSE]
  geno$rank <- seq_len(G)
  rownames(geno) <- NULL
  structure(
    list(genotypes = geno,
         trials = data.frame(trial = labels,
                             genotypes = lengths(sets),
                             n_selected = n_sel, verdict = verdicts,
                             stringsAsFactors = FALSE),
         left_out = left_out,
         settings = list(trait = entries[[1L]]$trait, direction = direction,
                         intensity = if (is.null(n_selected)) intensity,
                         n_selected = n_all, level = level, draws = S)),
    class = "qnv_across_trials"
  )
}

# The entries of one trait in every trial: a collection's rows of `trait`
# (its only trait when NULL), or a list of fits named by trial.
trial_entries <- function(fits, trait) {
  entries <- season_entries(fits)
  if (!inherits(fits, "qnv_fits")) {
    if (!is.null(trait)) {
      stop_arg("`trait` is for a qnv_fits collection; a list of fits is ",
               "one trait's trials.")
    }
    for (i in seq_along(entries)) entries[[i]]$trial <- entries[[i]]$label
    responses <- unique(vapply(entries, function(e) e$fit$trial$response,
                               ""))
    for (i in seq_along(entries)) entries[[i]]$trait <- responses[1L]
    return(entries)
  }
  entries_of_level(entries, trait, "trait", "to follow across its trials")
}

# The entries of a collection whose `key` ("trial" or "trait") is `value`;
# `value` may be left NULL when the collection holds one. `purpose` says in
# the error what the level is chosen for.
entries_of_level <- function(entries, value, key, purpose) {
  levels <- unique(vapply(entries, `[[`, "", key))
  if (is.null(value)) {
    if (length(levels) > 1L) {
      stop_arg("`", key, "`: the collection holds ", length(levels), " ",
               key, "s (", paste(levels, collapse = ", "), "); name the ",
               "one ", purpose, ".")
    }
    value <- levels
  }
  if (!is.character(value) || length(value) != 1L || !value %in% levels) {
    stop_arg("`", key, "` must name one ", key, " of the collection (",
             paste(levels, collapse = ", "), "), not ", format_value(value),
             ".")
  }
  entries[vapply(entries, `[[`, "", key) == value]
}

#' @export
print.qnv_across_trials <- function(x, digits = 3, top = 20, ...) {
  s <- x$settings
  tr <- x$trials
  cat(sprintf(paste("Selection of %s across %d trial%s (%s is better);",
                    "%d of %d genotypes selected over the series;",
                    "%d joint draws.\n"),
              s$trait, nrow(tr), plural(nrow(tr)), s$direction,
              s$n_selected, nrow(x$genotypes), s$draws))
  cat(sprintf("  %s: %d genotypes, %d selected; %s\n", tr$trial,
              tr$genotypes, tr$n_selected, tr$verdict), sep = "")
  if (nrow(x$left_out)) {
    cat(sprintf("  %s: left out, its fit failed (%s)\n", x$left_out$trial,
                x$left_out$error), sep = "")
  }
  cat("\n")
  tab <- utils::head(x$genotypes, top)
  num <- vapply(tab, is.double, logical(1))
  tab[num] <- lapply(tab[num], format_significant, digits = digits)
  print(tab, right = TRUE, row.names = FALSE)
  if (nrow(x$genotypes) > top) {
    more <- nrow(x$genotypes) - top
    cat(sprintf("... and %d more genotype%s.\n", more, plural(more)))
  }
  partial <- sum(x$genotypes$trials < nrow(tr))
  if (partial) {
    cat("", strwrap(sprintf(paste(
      "%d genotype%s tested in fewer than all %d trials: %s combined score",
      "rests on those trials only (column trials)."), partial,
      plural(partial), nrow(tr), if (partial > 1L) "their" else "its")),
      sep = "\n")
  }
  invisible(x)
}

#' @export
as.data.frame.qnv_across_trials <- function(x, ...) x$genotypes
