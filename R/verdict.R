# The convergence verdict that every output of a fit carries: a warning
# from each verb given a fit that has not converged, and a caption on its
# figures.

# The verdict of a fit, judged on what the data identify: the individual
# scores of terms whose singular values overlap are left out, and the
# rotation-invariant quantities of their group are judged instead; so are
# the scores of genotypes and environments that the data barely reach
# (barely_reached()), judged on their cells and main effects. The list of
# convergence_verdict() with `groups` (all term groups), `unidentified`
# (the groups of two or more terms) and `unreached` (whether any scores
# were left out as barely reached) added.
fit_verdict <- function(fit) {
  diag <- fit_diagnostics(fit)
  groups <- if (fit$K > 0L) term_groups(fit) else list()
  multi <- unseparated_groups(groups)
  if (length(multi) && !any(diag$group == "identified")) {
    diag <- rbind(diag, diagnose_identified(fit, groups))
  }
  judged <- reached_diagnostics(identified_diagnostics(diag, groups), fit,
                                groups)
  v <- convergence_verdict(judged, groups)
  v$groups <- groups
  v$unidentified <- multi
  v$unreached <- length(unjudged_variables(fit, groups)) > 0L
  v$diagnostics <- judged
  v
}

# Kept draws per chain that would bring the quantity `row` (a row of the
# diagnostics) to the ESS threshold, at its present ESS per draw; a run
# with R-hat short of its threshold is asked to grow by half at least.
draws_needed <- function(row, kept) {
  ess <- min(row$ess_bulk, row$ess_tail, na.rm = TRUE)
  if (!is.finite(ess) || ess <= 0) return(NA_real_)
  need <- kept * ess_limit / ess * 1.2
  if (!is.na(row$rhat) && row$rhat >= rhat_limit) need <- max(need, 1.5 * kept)
  ceiling(need / 10) * 10
}

# The verdict in words: what falls short, what the data do not identify,
# and the advice that fits.
verdict_text <- function(fit, v = fit_verdict(fit)) {
  kept <- kept_per_chain(fit)
  lines <- character()
  if (v$ok || isTRUE(v$few)) {
    lines <- verdict_lines(v, kept)
    if (v$ok && (length(v$unidentified) || isTRUE(v$unreached))) {
      lines <- sub("^Converged: all",
                   "Converged on what the data identify: all", lines)
    }
  } else {
    w <- v$worst
    lines <- shortfall_line(v)
    need <- draws_needed(w, kept)
    if (!is.na(need)) {
      lines <- c(lines, sprintf(paste(
        "Run longer: about %d kept draws per chain (now %d), from the ESS",
        "per draw of %s; e.g. with qnv_continue()."), as.integer(need), kept,
        w$variable))
    } else {
      lines <- c(lines, "Run longer, e.g. with qnv_continue().")
    }
  }
  for (g in v$unidentified) {
    lines <- c(lines, sprintf(paste(
      "Terms %s are not separated (their singular values overlap): their",
      "individual scores are not separately identified and are not judged;",
      "their sum (lambda_sum[%s], their share of every cell's interaction)",
      "and the lengths of their coordinates are. Fit fewer terms (K = %d),",
      "or read the group's sum and its joint biplot."),
      paste(g, collapse = " and "), group_name(g), min(g)))
  }
  c(lines, reach_line(fit))
}

# A short verdict for the caption of a figure, with a note when the terms
# drawn are not separated.
verdict_caption <- function(fit, terms = NULL, v = fit_verdict(fit)) {
  head <- if (v$ok) {
    if (length(v$unidentified) || isTRUE(v$unreached)) {
      "Converged on what the data identify."
    } else {
      "Converged (R-hat < 1.01, ESS >= 400)."
    }
  } else if (isTRUE(v$few)) {
    "Not converged: too few draws to judge."
  } else {
    sprintf("Not converged: worst %s (%s).", v$worst$variable,
            worst_measure(v$worst))
  }
  notes <- character()
  for (g in v$unidentified) {
    drawn <- intersect(terms, g)
    if (length(drawn)) {
      notes <- c(notes, sprintf(paste(
        "Terms %s are not separated: %s not identified, only the",
        "plane of the group and the lengths within it."),
        paste(g, collapse = " and "),
        if (length(drawn) > 1L) "the axes drawn are"
        else "the axis drawn is"))
    }
  }
  # lines short enough for a figure of 6 or 7 inches
  paste(strwrap(c(head, notes), width = 80), collapse = "\n")
}

# `p` with the verdict of `fit` above the caption it already has.
with_verdict <- function(p, fit, terms = NULL) {
  add_caption(p, verdict_caption(fit, terms))
}

# `p` with `text` (a verdict kept by a table made from a fit) at the head of
# the caption it already has; `p` itself when there is no text.
add_caption <- function(p, text) {
  if (is.null(text)) return(p)
  p + ggplot2::labs(caption = paste(c(text, p$labels$caption),
                                    collapse = "\n")) +
    ggplot2::theme(plot.caption = ggplot2::element_text(hjust = 0))
}

# Whether a verb higher up the call stack has already judged the fit, so
# that plot() calling qnv_biplot() warns once.
verdict_state <- new.env(parent = emptyenv())
verdict_state$judged <- FALSE

verdict_release <- function() verdict_state$judged <- FALSE

# Warns, once per call of a user verb, when `fit` has not converged: `what`
# names the output, and the warning the worst quantity. The first verb on
# the call stack to ask judges; those it calls stay silent until it returns.
warn_if_unconverged <- function(fit, what, envir = parent.frame()) {
  if (verdict_state$judged || !inherits(fit, "qnv_fit")) {
    return(invisible(NULL))
  }
  do.call(on.exit, list(quote(verdict_release()), add = TRUE),
          envir = envir)
  verdict_state$judged <- TRUE
  v <- fit_verdict(fit)
  if (v$ok) return(invisible(v))
  text <- verdict_text(fit, v)
  warning(structure(
    class = c("qnv_unconverged", "warning", "condition"),
    list(message = paste0(what, " rests on a fit that has not converged. ",
                          paste(text, collapse = " ")),
         call = NULL)))
  invisible(v)
}
