#' An HTML report of a fit or of a collection of fits
#'
#' Writes a self-contained HTML file (figures embedded, no other files) for
#' breeders and managers: for a collection, a summary page (every fit with
#' its size, verdict and time, the failures and why, and the leading
#' genotype of every fit by its probability of the best mean, ties named),
#' a season page (the selection index over the traits of each trial from
#' [qnv_index()], the selection of each trait across its trials from
#' [qnv_across_trials()], and each fit's advice on its residual variance),
#' then one section per fit with its convergence verdict, its biplots with
#' credible regions, which genotype won where, and the selection and
#' stability tables and figures. R-hat is printed to three decimals, or
#' more where three would round a failing value to the threshold.
#'
#' Rendering needs the rmarkdown package and pandoc.
#'
#' @param x A `qnv_fit` or a `qnv_fits` collection from [qnv_fit_many()].
#' @param file The HTML file to write.
#' @param title The report's title.
#' @param intensity Fraction of genotypes selected, as in [qnv_selection()].
#' @param direction For a single fit: `"higher"` or `"lower"`, whether large
#'   values are better. A collection carries each trait's direction.
#' @param top Most genotypes shown in the selection and stability tables of
#'   each fit and in the season page's tables (all are in the figures).
#' @param weights For a collection, the weights of the traits in the
#'   selection index of each trial, as in [qnv_index()]; `NULL` weighs every
#'   trait equally.
#' @param quiet Render without knitr's progress messages.
#' @return The path of the report, invisibly.
#' @examples
#' \donttest{
#' if (rmarkdown::pandoc_available()) {
#'   fit <- qnv_fit(qnv_example, "yield", "genotype", "environment", K = 2,
#'                  chains = 2, iter = 400, seed = 1)
#'   qnv_report(fit, file.path(tempdir(), "yield.html"))
#' }
#' }
#' @export
qnv_report <- function(x, file, title = NULL, intensity = 0.2,
                       direction = c("higher", "lower"), top = 15,
                       weights = NULL, quiet = TRUE) {
  if (!inherits(x, "qnv_fits")) check_fit(x, "x")
  direction <- match_choice(direction)
  if (!requireNamespace("rmarkdown", quietly = TRUE)) {
    stop_arg("qnv_report() needs the rmarkdown package.")
  }
  if (!rmarkdown::pandoc_available()) {
    stop_arg("qnv_report() needs pandoc, which rmarkdown cannot find.")
  }
  if (!is.character(file) || length(file) != 1L || is.na(file)) {
    stop_arg("`file` must be a single file path, not ",
             describe_object(file), ".")
  }
  if (!dir.exists(dirname(file))) {
    stop_arg("`file`: the directory ", dirname(file), " does not exist.")
  }
  if (!is.numeric(intensity) || length(intensity) != 1L ||
      is.na(intensity) || intensity <= 0 || intensity > 1) {
    stop_arg("`intensity` must be a number in (0, 1], not ",
             format_value(intensity), ".")
  }
  top <- check_count(top, "top", 1)
  report <- report_contents(x, title, direction)
  report$intensity <- intensity
  report$top <- top
  if (!is.null(weights) && !is.null(report$fits)) {
    check_weights(weights, unique(report$traits))
  }
  report$weights <- weights

  work <- tempfile("quenvale-report-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  template <- system.file("report", "report.Rmd", package = "quenvale")
  file.copy(template, work)
  report$figure_dir <- file.path(work, "figures")
  dir.create(report$figure_dir)
  env <- new.env(parent = globalenv())
  env$report <- report
  out <- rmarkdown::render(
    file.path(work, "report.Rmd"), output_file = "report.html",
    output_dir = work, intermediates_dir = work, knit_root_dir = work,
    envir = env, quiet = quiet,
    params = list(title = report$title)
  )
  if (!file.copy(out, file, overwrite = TRUE)) {
    stop_arg("`file` (", file, ") could not be written.")
  }
  invisible(file)
}

# What the report shows, the same for one fit and a collection: a list of
# entries (name, trial, trait, direction, fit or error), the overview table
# and the title.
report_contents <- function(x, title, direction) {
  if (inherits(x, "qnv_fit")) {
    entries <- list(list(name = x$trial$response, trial = NA_character_,
                         trait = x$trial$response, direction = direction,
                         fit = x, error = NULL, warnings = character(0)))
    overview <- NULL
    fits <- NULL
    title <- title %||% sprintf("Bayesian %s analysis of %s",
                                toupper(x$model), x$trial$response)
  } else if (inherits(x, "qnv_fits")) {
    index <- fits_index(x)
    res <- fits_results(x)
    entries <- lapply(seq_along(res), function(i) {
      if (!is.null(res[[i]]$fit)) {
        check_fit(res[[i]]$fit, paste0("x[[\"", names(res)[i], "\"]]"))
      }
      list(name = paste(index$trial[i], index$trait[i], sep = ": "),
           trial = index$trial[i], trait = index$trait[i],
           direction = index$direction[i], fit = res[[i]]$fit,
           error = res[[i]]$error, warnings = res[[i]]$warnings)
    })
    overview <- fits_overview(x)
    fits <- x
    title <- title %||% sprintf("Analysis of %d trial%s and %d trait%s",
                                length(unique(index$trial)),
                                plural(length(unique(index$trial))),
                                length(unique(index$trait)),
                                plural(length(unique(index$trait))))
  } else {
    stop_arg("`x` must be a qnv_fit or a qnv_fits collection, not ",
             describe_object(x), ".")
  }
  if (!is.character(title) || length(title) != 1L) {
    stop_arg("`title` must be a single string.")
  }
  list(entries = entries, overview = overview, title = title, fits = fits,
       traits = vapply(entries, `[[`, "", "trait"))
}

# The markdown of the whole report body.
report_body <- function(report) {
  out <- character(0)
  if (!is.null(report$overview)) {
    out <- c(out, report_summary(report), report_season(report))
  }
  for (i in seq_along(report$entries)) {
    out <- c(out, report_fit_section(report$entries[[i]], i, report))
  }
  out
}

# The summary page of a collection: every fit in one table, the failures,
# and the leading genotype of each fit.
report_summary <- function(report) {
  ov <- report$overview
  failed <- ov$verdict == "FAILED"
  tab <- data.frame(
    Fit = sprintf("[%s](#fit-%d)", md_escape(paste(ov$trial, ov$trait,
                                                   sep = ": ")),
                  seq_len(nrow(ov))),
    `I x J` = ifelse(failed, "-", paste(ov$genotypes, "x", ov$environments)),
    Plots = ifelse(failed, "-", ov$plots),
    Model = paste0(ov$model, " (K = ", ov$K, ")"),
    Verdict = md_escape(ov$verdict),
    Time = ifelse(ov$resumed, "saved", sprintf("%.1f s", ov$seconds)),
    check.names = FALSE
  )
  leaders <- lapply(seq_along(report$entries), function(i) {
    e <- report$entries[[i]]
    if (is.null(e$fit)) return(NULL)
    sel <- qnv_selection(e$fit, intensity = report$intensity,
                         direction = e$direction)$genotypes
    lead <- sel[leading_rows(sel$p_best), , drop = FALSE]
    data.frame(Fit = sprintf("[%s](#fit-%d)", md_escape(e$name), i),
               `Leader by P(best)` = leader_names(lead$genotype),
               `P(best)` = format_probability(lead$p_best[1L]),
               `P(selected)` = paste(format_probability(lead$p_selected),
                                     collapse = ", "),
               `Mean (95% interval)` = paste(sprintf(
                 "%s (%s to %s)", signif(lead$mean, 4),
                 signif(lead$lower, 4), signif(lead$upper, 4)),
                 collapse = "; "),
               Better = e$direction,
               check.names = FALSE)
  })
  leaders <- do.call(rbind, Filter(Negate(is.null), leaders))
  c("# Summary {#summary}", "",
    sprintf(paste("%d fits, %d converged, %d not converged, %d failed.",
                  "Each fit has its own section below; a fit that did not",
                  "converge needs longer chains before its figures are",
                  "trusted."),
            nrow(ov), sum(ov$verdict == "converged"),
            sum(!failed & ov$verdict != "converged"), sum(failed)), "",
    md_table(tab), "",
    if (any(failed)) {
      c("## Failed fits {#failed}", "",
        sprintf("* **%s: %s**: %s", md_escape(ov$trial[failed]),
                md_escape(ov$trait[failed]), md_escape(ov$error[failed])),
        "")
    },
    if (!is.null(leaders)) {
      c("## Leading genotypes {#leaders}", "",
        sprintf(paste("The genotype most likely to have the best mean",
                      "over each fit's environments (the largest P(best)),",
                      "with its probability of being among the best %g%%.",
                      "Genotypes whose P(best) are equal to the two",
                      "decimals shown are named together as tied: several",
                      "genotypes can be sure of selection (P(selected) =",
                      "1.00) while P(best) still tells them apart."),
                100 * report$intensity), "",
        md_table(leaders), "")
    })
}

# The section of one fit: verdict, biplots, which won where, selection and
# stability.
report_fit_section <- function(entry, i, report) {
  head <- sprintf("# %s {#fit-%d}", md_escape(entry$name), i)
  if (is.null(entry$fit)) {
    return(c(head, "", sprintf("**This fit failed:** %s",
                               md_escape(entry$error %||% "")), ""))
  }
  fit <- entry$fit
  tr <- fit$trial
  verdict <- verdict_label(fit)
  figure <- function(plot, what, width = 7.5, height = 6) {
    report_figure(plot, sprintf("%s of %s", what, entry$name),
                  report$figure_dir, width, height)
  }
  out <- c(head, "",
           sprintf(paste("%s model with K = %d multiplicative term%s;",
                         "%d genotypes, %d environments, %d plots;",
                         "%s values of %s are better."),
                   toupper(fit$model), fit$K, plural(fit$K), tr$I, tr$J,
                   length(tr$y),
                   if (entry$direction == "higher") "higher" else "lower",
                   md_escape(tr$response)),
           "",
           sprintf("**Convergence:** %s", md_escape(verdict)), "")
  if (verdict != "converged") {
    out <- c(out, paste("*The chains have not converged: intervals and",
                        "probabilities below are provisional.*"), "")
  }
  if (length(entry$warnings)) {
    out <- c(out, "Warnings of the fit:", "",
             paste0("* ", md_escape(entry$warnings)), "")
  }

  out <- c(out, sprintf("## Biplots {#fit-%d-biplots}", i), "")
  types <- report_biplot_types(fit)
  if (!length(types)) {
    out <- c(out, "An additive fit (K = 0) has no biplot.", "")
  }
  for (type in types) {
    p <- qnv_biplot(fit, type = type, direction = entry$direction)
    out <- c(out, figure(p, paste(type, "biplot")), "")
  }

  sel <- qnv_selection(fit, intensity = report$intensity,
                       direction = entry$direction)
  out <- c(out, sprintf("## Which won where {#fit-%d-www}", i), "",
           paste("The genotype most likely to have the",
                 if (entry$direction == "higher") "highest" else "lowest",
                 "mean in each environment, with that probability."), "",
           md_table(which_won_table(sel)), "",
           figure(plot(sel, type = "best"), "probability of the best mean",
                  height = max(4, 1.5 + 0.18 * min(tr$I, default_top))), "")

  g <- sel$genotypes
  shown <- utils::head(g, report$top)
  out <- c(out, sprintf("## Selection {#fit-%d-selection}", i), "",
           sprintf(paste("%d of %d genotypes selected (intensity %g);",
                         "sorted by the probability of being selected",
                         "(top %d shown)."),
                   sel$settings$n_selected, tr$I, report$intensity,
                   nrow(shown)), "",
           md_table(data.frame(
             Genotype = md_escape(as.character(shown$genotype)),
             Mean = signif(shown$mean, 4),
             `95% interval` = sprintf("%s to %s", signif(shown$lower, 4),
                                      signif(shown$upper, 4)),
             `P(best)` = sprintf("%.2f", shown$p_best),
             `P(selected)` = sprintf("%.2f", shown$p_selected),
             `P(stable)` = sprintf("%.2f", shown$p_stable),
             `P(selected and stable)` = sprintf("%.2f",
                                                shown$p_selected_stable),
             check.names = FALSE)), "",
           figure(plot(sel, type = "performance"), "selection ranking",
                  height = max(4, 1.5 + 0.2 * min(tr$I, default_top))), "",
           figure(plot(sel, type = "probability"), "selection probabilities",
                  height = max(4, 1.5 + 0.3 * min(tr$I, default_top))), "")

  st <- qnv_stability(fit)
  index <- attr(st, "ranked_by")
  column <- index_columns[[index]]
  st_tab <- as.data.frame(unclass(st))
  st_tab <- st_tab[order(st_tab[[paste0(column, "_rank_mean")]]), ,
                   drop = FALSE]
  st_tab <- utils::head(st_tab, report$top)
  out <- c(out, sprintf("## Stability {#fit-%d-stability}", i), "",
           sprintf(paste("The %d most stable genotypes by %s (small is",
                         "stable), with 95%% intervals, in the order of",
                         "their posterior mean rank; genotypes of one tier",
                         "cannot be told apart (see qnv_stability())."),
                   nrow(st_tab), stability_name(index)), "",
           md_table(data.frame(
             Genotype = md_escape(as.character(st_tab$genotype)),
             Mean = signif(st_tab$mean, 4),
             Index = signif(st_tab[[paste0(column, "_mean")]], 3),
             `95% interval` = sprintf(
               "%s to %s", signif(st_tab[[paste0(column, "_lower")]], 3),
               signif(st_tab[[paste0(column, "_upper")]], 3)),
             Tier = st_tab[[paste0(column, "_tier")]],
             check.names = FALSE)), "",
           figure(plot(st, index = index), "stability"), "")
  out
}

stability_name <- function(index) {
  switch(index, waas = "WAAS", asv = "the AMMI stability value",
         variance = "the interaction variance")
}

# The biplots a fit can draw.
report_biplot_types <- function(fit) {
  if (fit$K == 0L) return(character(0))
  if (fit$model == "gge") {
    if (fit$K >= 2L) c("gge", "which-won-where") else character(0)
  } else {
    c("ammi1", if (fit$K >= 2L) "ammi2")
  }
}

# The winner of each environment: the genotype with the largest
# probability of the best cell mean there.
which_won_table <- function(sel) {
  cl <- sel$cells
  envs <- unique(as.character(cl$environment))
  rows <- lapply(envs, function(e) {
    c_e <- cl[as.character(cl$environment) == e, , drop = FALSE]
    w <- which.max(c_e$p_best)
    data.frame(Environment = md_escape(e),
               Winner = md_escape(as.character(c_e$genotype[w])),
               `P(best)` = sprintf("%.2f", c_e$p_best[w]),
               `Cell mean` = signif(c_e$mean[w], 4),
               check.names = FALSE)
  })
  do.call(rbind, rows)
}

# Saves a ggplot as a PNG and returns the markdown image with its caption,
# which pandoc embeds in the self-contained page.
report_figure <- function(plot, caption, dir, width, height) {
  path <- tempfile("figure-", tmpdir = dir, fileext = ".png")
  ggplot2::ggsave(path, plot, width = width, height = min(height, 14),
                  dpi = 110, bg = "white")
  sprintf("![%s](%s){width=%dpx}", md_escape(caption), path,
          as.integer(round(width * 96)))
}

md_table <- function(df) {
  knitr::kable(df, format = "pipe", row.names = FALSE, align = "l")
}

# Characters that markdown would read as emphasis, code or HTML; a bar
# would end a table cell.
md_escape <- function(x) {
  x <- gsub("([\\\\`*<>])", "\\\\\\1", x, perl = TRUE)
  gsub("|", "/", x, fixed = TRUE)
}
