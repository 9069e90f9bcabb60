#' A selection index over traits measured on the same genotypes
#'
#' Combines the fits of several traits of one trial into a selection index
#' and the probabilities a breeder selects on. In every joint draw (draw
#' \eqn{s} of each trait's fit) each genotype's mean over the environments
#' is standardised within its trait: less the mean of the genotypes, over
#' their standard deviation in that draw (the trait's genotypic spread),
#' and negated when lower values are better. The index is the weighted sum
#' of these scores, the weights scaled to sum to one, so that it reads in
#' genotypic standard deviations whatever the traits' units.
#'
#' In each joint draw the `n_selected` genotypes with the highest index are
#' selected (exactly that many: a tie goes to the genotype listed first).
#' From the draws come, per genotype, the index's posterior mean and
#' interval, `p_best` (the highest index), `p_selected` (among the
#' selected), `p_selected_<trait>` (among the `n_selected` best on that trait
#' alone) and `p_selected_all` (among them on every trait at once:
#' independent culling at the same share).
#'
#' **Separate fits are independent.** Each trait was fitted on its own, so
#' the joint draws are draws of the product of the traits' posteriors: the
#' genotypes' means of one trait carry no information about the errors of
#' another. What the data say about the genotypic correlation between the
#' traits is kept (each fit estimates every genotype's mean, and the index
#' combines those), but the correlation of the traits' errors on the same
#' plots is not. The index's mean is unaffected; its interval is too narrow
#' when the weighted traits' errors are positively correlated and too wide
#' when negatively. The probability of being selected on every trait is the
#' product of the traits' probabilities (up to Monte Carlo error): when the
#' errors of two traits are positively correlated a genotype's true chance
#' of passing both culls is larger than that product for the leading
#' genotypes, and smaller when they are negatively correlated. Fits made
#' with the same seed share their random numbers and so are not
#' independent; `qnv_index()` warns about them.
#'
#' @param fits A `qnv_fits` collection from [qnv_fit_many()], or a list of
#'   fits named by trait (unnamed fits take their response's name).
#' @param weights The weight of each trait, a non-negative numeric vector
#'   named by trait; traits left out are not used. A trait with weight zero
#'   enters only the culling (`p_selected_all`). `NULL` weighs every trait
#'   equally.
#' @param trial For a collection of several trials, the trial whose traits
#'   are combined.
#' @param intensity Fraction of the genotypes selected, in (0, 1], as in
#'   [qnv_selection()].
#' @param n_selected The number selected, instead of `intensity`.
#' @param direction `NULL` to take each trait's direction from the
#'   collection (`"higher"` for a list of fits), or `"higher"` / `"lower"`,
#'   one value or a vector named by trait.
#' @param level Probability of the central credible intervals.
#' @return An object of class `qnv_index`: a list with `genotypes` (one row
#'   per genotype, sorted by `p_selected`: `genotype`, `mean`, `sd`,
#'   `lower`, `upper` of the index, `p_best`, `p_selected`, `p_selected_all`
#'   and `p_selected_<trait>` for each trait), `traits` (one row per trait:
#'   its weight, direction, the posterior mean of its genotypic spread in
#'   its own units, and the fit's convergence verdict) and `settings`.
#' @seealso [qnv_selection()] for one trait, [qnv_across_trials()] for one
#'   trait over the trials of a series.
#' @examples
#' two <- transform(qnv_example, protein = 12 - 0.2 * yield +
#'                    rnorm(nrow(qnv_example), sd = 0.3))
#' fits <- qnv_fit_many(two, c("yield", "protein"), "genotype",
#'                      "environment", K = 1, chains = 2, iter = 200,
#'                      until_converged = FALSE, seed = 1)
#' ix <- qnv_index(fits, weights = c(yield = 2, protein = 1))
#' ix
#' @export
qnv_index <- function(fits, weights = NULL, trial = NULL, intensity = 0.2,
                      n_selected = NULL, direction = NULL, level = 0.95) {
  entries <- index_entries(fits, trial)
  traits <- vapply(entries, `[[`, "", "trait")
  weights <- check_weights(weights, traits)
  entries <- entries[match(names(weights), traits)]
  traits <- names(weights)
  failed <- vapply(entries, function(e) is.null(e$fit), TRUE)
  if (any(failed)) {
    stop_arg("`fits`: the fit of ", paste(traits[failed], collapse = ", "),
             " failed (", entries[[which(failed)[1L]]]$error, "); leave ",
             "it out of `weights`.")
  }
  directions <- entry_directions(entries, direction,
                                 list(what = "traits", names = traits))
  check_level(level)
  fit_list <- lapply(entries, `[[`, "fit")
  genotypes <- common_genotypes(fit_list, traits)
  n_sel <- selected_count(intensity, n_selected, length(genotypes))
  verdicts <- vapply(entries, `[[`, "", "verdict")
  warn_unconverged_entries(verdicts, traits, "qnv_index()")
  warn_shared_seeds(fit_list, traits, "qnv_index()")

  d <- index_draws(fit_list, genotypes, directions, weights)
  selected <- selected_in_draw(d$index, n_sel)
  on_all <- matrix(TRUE, nrow(selected), ncol(selected))
  per_trait <- list()
  for (t in seq_along(traits)) {
    on_t <- selected_in_draw(d$scores[[t]], n_sel)
    on_all <- on_all & on_t
    per_trait[[paste0("p_selected_", traits[t])]] <- colMeans(on_t)
  }
  geno <- data.frame(
    genotype = genotypes, column_summary(d$index, level),
    p_best = prob_largest(d$index), p_selected = colMeans(selected),
    p_selected_all = colMeans(on_all), per_trait,
    check.names = FALSE, stringsAsFactors = FALSE
  )
  geno <- geno[order(-geno$p_selected, -geno$mean), , drop = FALSE]
  rownames(geno) <- NULL
  trait_tab <- data.frame(
    trait = traits, weight = unname(weights / sum(weights)),
    direction = directions, spread = d$spread, verdict = verdicts,
    stringsAsFactors = FALSE
  )
  structure(
    list(genotypes = geno, traits = trait_tab,
         settings = list(trial = entries[[1L]]$trial, n_selected = n_sel,
                         n_genotypes = length(genotypes),
                         intensity = if (is.null(n_selected)) intensity,
                         level = level, draws = nrow(d$index))),
    class = "qnv_index"
  )
}

# The entries of the traits of one trial: a collection's rows of `trial`
# (its only trial when NULL), or a list of fits.
index_entries <- function(fits, trial) {
  entries <- season_entries(fits)
  if (!inherits(fits, "qnv_fits")) {
    if (!is.null(trial)) {
      stop_arg("`trial` is for a qnv_fits collection; a list of fits is ",
               "one trial's traits.")
    }
    return(entries)
  }
  entries_of_level(entries, trial, "trial",
                   "whose traits the index combines")
}

# The weights named by trait, checked: numeric, named, known traits,
# non-negative and not all zero. NULL weighs every trait alike.
check_weights <- function(weights, traits) {
  if (is.null(weights)) return(stats::setNames(rep(1, length(traits)), traits))
  if (!is.numeric(weights) || !length(weights)) {
    stop_arg("`weights` must be numbers named by trait, not ",
             describe_object(weights), ".")
  }
  nm <- names(weights)
  if (is.null(nm) || anyNA(nm) || any(!nzchar(nm))) {
    stop_arg("`weights` must be named by trait (", paste(traits,
                                                         collapse = ", "),
             ").")
  }
  if (anyDuplicated(nm)) {
    stop_arg("`weights` names the trait ", nm[anyDuplicated(nm)], " twice.")
  }
  unknown <- setdiff(nm, traits)
  if (length(unknown)) {
    stop_arg("`weights` names ", paste(unknown, collapse = ", "), ", which ",
             if (length(unknown) > 1L) "are not traits" else
               "is not a trait", " of the fits; they hold ",
             paste(traits, collapse = ", "), ".")
  }
  if (any(!is.finite(weights)) || any(weights < 0)) {
    stop_arg("`weights` must be finite and not negative (a trait where ",
             "lower is better takes `direction = \"lower\"`), not ",
             paste(format(weights), collapse = ", "), ".")
  }
  if (all(weights == 0)) {
    stop_arg("`weights` are all zero: give at least one trait a positive ",
             "weight.")
  }
  weights
}

# The genotypes every fit holds, in the first fit's order; an error naming
# the genotypes that some fits lack.
common_genotypes <- function(fits, labels) {
  sets <- lapply(fits, function(f) as.character(f$trial$genotypes))
  all <- unique(unlist(sets))
  lacks <- lapply(sets, function(s) setdiff(all, s))
  short <- lengths(lacks) > 0L
  if (any(short)) {
    shown <- function(g) {
      paste0(paste(utils::head(g, 6L), collapse = ", "),
             if (length(g) > 6L) sprintf(" and %d more", length(g) - 6L))
    }
    stop_arg("`fits` must hold the same genotypes: ",
             paste0("the fit of ", labels[short], " lacks ",
                    vapply(lacks[short], shown, ""), collapse = "; "),
             ".")
  }
  sets[[1L]]
}

# The index of every joint draw (draws x genotypes) and its parts: each
# trait's standardised scores and the posterior mean of its genotypic
# spread. The genotypes' means come from the fits' draws as in
# qnv_selection(), their columns in the order of `genotypes`.
index_draws <- function(fits, genotypes, directions, weights) {
  counts <- vapply(fits, draw_count, 0L)
  rows <- joint_draw_rows(counts)
  w <- weights / sum(weights)
  index <- 0
  scores <- vector("list", length(fits))
  spread <- numeric(length(fits))
  for (t in seq_along(fits)) {
    m <- genotype_means(fits[[t]])[rows[[t]], genotypes, drop = FALSE]
    spread[t] <- mean(matrixStats::rowSds(m))
    scores[[t]] <- standardised_scores(m, directions[t])
    rm(m)
    if (w[t] > 0) index <- index + w[t] * scores[[t]]
  }
  colnames(index) <- genotypes
  list(index = index, scores = scores, spread = spread)
}

#' @export
print.qnv_index <- function(x, digits = 3, top = 20, ...) {
  s <- x$settings
  tr <- x$traits
  cat(sprintf(paste("Selection index over %d trait%s%s: %d of %d genotypes",
                    "selected; %d joint draws; %g%% intervals.\n"),
              nrow(tr), plural(nrow(tr)),
              if (!is.na(s$trial)) paste0(" in trial ", s$trial) else "",
              s$n_selected, s$n_genotypes, s$draws, 100 * s$level))
  cat(sprintf("  %s: weight %s, %s is better, genotypic sd %s; %s\n",
              tr$trait, format_significant(tr$weight, 2), tr$direction,
              format_significant(tr$spread, 3), tr$verdict), sep = "")
  cat("\n")
  tab <- utils::head(x$genotypes, top)
  num <- vapply(tab, is.numeric, logical(1))
  tab[num] <- lapply(tab[num], format_significant, digits = digits)
  print(tab, right = TRUE, row.names = FALSE)
  if (nrow(x$genotypes) > top) {
    more <- nrow(x$genotypes) - top
    cat(sprintf("... and %d more genotype%s.\n", more, plural(more)))
  }
  cat("", strwrap(paste(
    "The traits were fitted separately: the joint probabilities treat",
    "their errors as independent (see ?qnv_index).")), sep = "\n")
  invisible(x)
}

#' @export
as.data.frame.qnv_index <- function(x, ...) x$genotypes
