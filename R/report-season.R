# The season page of a collection's report: the selection index over the
# traits of each trial, each trait's selection across its trials, and the
# fits' advice on their residual variance, all read from the collection.

report_season <- function(report) {
  x <- report$fits
  index <- fits_index(x)
  c("# Season {#season}", "",
    paste("Selection over the traits of each trial and over the trials of",
          "each trait. Fits that failed are left out. Each table gives the",
          "fits' convergence verdicts: probabilities from a fit that has",
          "not converged are provisional."), "",
    "## Selection across traits {#season-index}", "",
    season_index_section(x, index, report),
    "## Selection across trials {#season-trials}", "",
    season_trials_section(x, index, report),
    "## Residual variance {#season-variance}", "",
    season_variance_section(report))
}

# One index table per trial with two or more traits whose fits did not
# fail.
season_index_section <- function(x, index, report) {
  ok <- !vapply(fits_results(x), function(r) is.null(r$fit), TRUE)
  trials <- unique(index$trial)
  out <- character(0)
  for (trial in trials) {
    traits <- index$trait[index$trial == trial & ok]
    if (length(traits) < 2L) next
    weights <- report$weights
    if (!is.null(weights)) weights <- weights[names(weights) %in% traits]
    head <- sprintf("### Trial %s {#season-index-%d}", md_escape(trial),
                    match(trial, trials))
    ix <- tryCatch(
      suppressWarnings(qnv_index(x, weights = weights, trial = trial,
                                 intensity = report$intensity)),
      error = conditionMessage)
    if (is.character(ix)) {
      out <- c(out, head, "", sprintf("No index: %s", md_escape(ix)), "")
      next
    }
    out <- c(out, head, "", index_markdown(ix, report$top), "")
  }
  if (!length(out)) {
    out <- c("No trial has two or more traits fitted.", "")
  }
  c(paste("The index of each genotype is its weighted mean of standardised",
          "trait means (each trait less its genotypes' mean, over their",
          "standard deviation, negated where lower is better), in",
          "genotypic standard deviations. The traits were fitted",
          "separately, so their errors enter as independent: the",
          "probability of being selected on every trait is the product of",
          "the traits' probabilities, which understates it when the traits'",
          "plot errors are positively correlated."), "", out)
}

index_markdown <- function(ix, top) {
  tr <- ix$traits
  g <- utils::head(ix$genotypes, top)
  lead <- ix$genotypes[leading_rows(ix$genotypes$p_best), , drop = FALSE]
  tab <- data.frame(
    Genotype = md_escape(g$genotype),
    `Index (95% interval)` = sprintf("%s (%s to %s)",
                                     format_significant(g$mean, 2),
                                     format_significant(g$lower, 2),
                                     format_significant(g$upper, 2)),
    `P(best)` = format_probability(g$p_best),
    `P(selected)` = format_probability(g$p_selected),
    `P(selected on every trait)` = format_probability(g$p_selected_all),
    check.names = FALSE, stringsAsFactors = FALSE)
  for (t in tr$trait) {
    tab[[sprintf("P(selected on %s)", md_escape(t))]] <-
      format_probability(g[[paste0("p_selected_", t)]])
  }
  c(sprintf("* %s: weight %s, %s is better; %s", md_escape(tr$trait),
            format_significant(tr$weight, 2), tr$direction,
            md_escape(tr$verdict)), "",
    sprintf("%d of %d genotypes selected; sorted by P(selected)%s.",
            ix$settings$n_selected, ix$settings$n_genotypes,
            if (nrow(ix$genotypes) > top) sprintf(" (top %d shown)", top)
            else ""), "",
    sprintf("**%s**", leader_sentence(lead)), "",
    md_table(tab))
}

# One table per trait fitted in two or more trials.
season_trials_section <- function(x, index, report) {
  traits <- unique(index$trait)
  out <- character(0)
  for (trait in traits) {
    if (sum(index$trait == trait) < 2L) next
    head <- sprintf("### %s {#season-trials-%d}", md_escape(trait),
                    match(trait, traits))
    at <- tryCatch(
      suppressWarnings(qnv_across_trials(x, trait = trait,
                                         intensity = report$intensity)),
      error = conditionMessage)
    if (is.character(at)) {
      out <- c(out, head, "", sprintf("No table: %s", md_escape(at)), "")
      next
    }
    out <- c(out, head, "", across_trials_markdown(at, report$top), "")
  }
  if (!length(out)) out <- c("No trait was fitted in two or more trials.", "")
  c(paste("P(selected) in each trial the genotype was tested in, in every",
          "one of them and in most of them (more than half), and a ranking",
          "over the series on the genotype's standardised mean averaged",
          "over its trials. A genotype tested in few trials is ranked on",
          "those trials alone: read the number of trials beside its rank."),
    "", out)
}

across_trials_markdown <- function(at, top) {
  tr <- at$trials
  g <- utils::head(at$genotypes, top)
  tab <- data.frame(
    Rank = g$rank, Genotype = md_escape(g$genotype),
    Trials = sprintf("%d&nbsp;of&nbsp;%d", g$trials, nrow(tr)),
    check.names = FALSE, stringsAsFactors = FALSE)
  for (t in tr$trial) {
    tab[[sprintf("P(selected in %s)", md_escape(t))]] <-
      format_probability(g[[paste0("p_selected_", t)]])
  }
  tab[["P(selected in every trial)"]] <- format_probability(g$p_selected_every)
  tab[["P(selected in most)"]] <- format_probability(g$p_selected_most)
  tab[["Combined score (95% interval)"]] <- sprintf(
    "%s (%s to %s)", format_significant(g$mean, 2),
    format_significant(g$lower, 2), format_significant(g$upper, 2))
  tab[["P(selected over the series)"]] <- format_probability(g$p_selected)
  partial <- sum(at$genotypes$trials < nrow(tr))
  c(sprintf("* %s: %d genotypes, %d selected; %s", md_escape(tr$trial),
            tr$genotypes, tr$n_selected, md_escape(tr$verdict)),
    if (nrow(at$left_out)) {
      sprintf("* %s: left out, its fit failed", md_escape(at$left_out$trial))
    }, "",
    sprintf(paste("%s is better; %d of the series' %d genotypes selected",
                  "overall; %d tested in fewer than all %d trials%s."),
            if (at$settings$direction == "higher") "Higher" else "Lower", at$settings$n_selected,
            nrow(at$genotypes), partial, nrow(tr),
            if (nrow(at$genotypes) > top) sprintf("; top %d shown", top)
            else ""), "",
    md_table(tab))
}

# Each fit's residual variance and what its plots say about it.
season_variance_section <- function(report) {
  rows <- lapply(seq_along(report$entries), function(i) {
    e <- report$entries[[i]]
    if (is.null(e$fit)) return(NULL)
    fit <- e$fit
    advice <- variance_advice(fit)
    judged <- !is.null(environment_variances(fit$trial))
    data.frame(
      Fit = sprintf("[%s](#fit-%d)", md_escape(e$name), i),
      `Residual variance` = if (fit$variance == "common") "one for the trial"
                            else "one per environment",
      Advice = if (length(advice)) md_escape(paste(advice, collapse = " "))
               else if (length(variance_choice_line(fit)))
                 md_escape(variance_choice_line(fit))
               else if (fit$variance != "common") "-"
               else if (!judged) paste("Cannot be judged: fewer than two",
                                       "environments have replicated cells.")
               else paste("One variance fits: no environment's plots spread",
                          "plainly differently."),
      check.names = FALSE, stringsAsFactors = FALSE)
  })
  rows <- Filter(Negate(is.null), rows)
  if (!length(rows)) return(c("No fit to judge.", ""))
  c(md_table(do.call(rbind, rows)), "")
}

# The rows of the genotypes whose P(best), to the two decimals shown, is
# the largest: one leader, or several tied.
leading_rows <- function(p_best) {
  shown <- round(p_best, 2)
  which(shown == max(shown))
}

leader_names <- function(genotype) {
  names <- md_escape(as.character(genotype))
  if (length(names) == 1L) return(names)
  paste(paste(names, collapse = ", "), "(tied)")
}

leader_sentence <- function(lead) {
  g <- md_escape(as.character(lead$genotype))
  p <- format_probability(lead$p_best[1L])
  if (length(g) == 1L) {
    return(sprintf("Leader by P(best): %s (P(best) = %s).", g, p))
  }
  sprintf("Leaders tied on P(best) = %s: %s.", p, paste(g, collapse = ", "))
}
