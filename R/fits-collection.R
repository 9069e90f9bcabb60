# The collection of fits returned by qnv_fit_many(): a table with one row
# per trial and trait, and the record of each fit (the fit or its error,
# its warnings and messages, its time, whether it was loaded from `dir`).

new_qnv_fits <- function(tasks, results, seed, dir) {
  index <- data.frame(
    trial = vapply(tasks, `[[`, "", "trial"),
    trait = vapply(tasks, `[[`, "", "trait"),
    K = vapply(tasks, `[[`, 0L, "K"),
    model = vapply(tasks, `[[`, "", "model"),
    direction = vapply(tasks, `[[`, "", "direction"),
    seed = vapply(tasks, function(t) as.double(t$seed), 0),
    key = vapply(tasks, `[[`, "", "key"),
    stringsAsFactors = FALSE
  )
  names(results) <- paste(index$trial, index$trait, sep = " | ")
  structure(list(index = index, results = results, seed = seed, dir = dir),
            class = "qnv_fits")
}

fits_index <- function(x) .subset2(x, "index")
fits_results <- function(x) .subset2(x, "results")

#' @export
length.qnv_fits <- function(x) nrow(fits_index(x))

#' @export
names.qnv_fits <- function(x) names(fits_results(x))

#' Reach one fit of a collection
#'
#' @param x A `qnv_fits` collection from [qnv_fit_many()].
#' @param i The position of the fit, its name (`"trial | trait"`, as
#'   `names(x)` gives), or the trial's label when `j` is given.
#' @param j The trait, with `i` the trial.
#' @param ... Not used.
#' @return The `qnv_fit`. A fit that failed is an error that gives its
#'   message.
#' @export
`[[.qnv_fits` <- function(x, i, j, ...) {
  index <- fits_index(x)
  if (!missing(j)) i <- paste(i, j, sep = " | ")
  if (is.character(i)) {
    pos <- match(i, names(x))
    if (length(i) != 1L || is.na(pos)) {
      stop_arg("The collection has no fit ", format_value(i), "; it has ",
               paste(utils::head(names(x), 5L), collapse = ", "),
               if (length(x) > 5L) ", ...", ".")
    }
  } else {
    if (!is_count(i, 1) || i > length(x)) {
      stop_arg("`i` must be a fit's position (1 to ", length(x),
               ") or name, not ", format_value(i), ".")
    }
    pos <- as.integer(i)
  }
  rec <- fits_results(x)[[pos]]
  if (is.null(rec$fit)) {
    stop_arg("The fit of trait ", index$trait[pos], " in trial ",
             index$trial[pos], " failed: ", rec$error)
  }
  rec$fit
}

# One row per fit: what print() shows and the report's summary table.
fits_overview <- function(x) {
  index <- fits_index(x)
  res <- fits_results(x)
  fit_or <- function(f, default) {
    vapply(res, function(r) if (is.null(r$fit)) default else f(r$fit),
           default)
  }
  data.frame(
    trial = index$trial, trait = index$trait,
    model = toupper(index$model),
    genotypes = fit_or(function(f) f$trial$I, NA_integer_),
    environments = fit_or(function(f) f$trial$J, NA_integer_),
    plots = fit_or(function(f) length(f$trial$y), NA_integer_),
    K = index$K,
    verdict = vapply(res, function(r) {
      if (is.null(r$fit)) "FAILED" else r$verdict %||% verdict_label(r$fit)
    }, ""),
    seconds = vapply(res, function(r) as.double(r$time), 0),
    resumed = vapply(res, function(r) isTRUE(r$resumed), TRUE),
    error = vapply(res, function(r) r$error %||% NA_character_, ""),
    stringsAsFactors = FALSE
  )
}

#' @export
print.qnv_fits <- function(x, ...) {
  ov <- fits_overview(x)
  failed <- ov$verdict == "FAILED"
  cat(sprintf("%d fit%s of %d trial%s and %d trait%s; %d failed%s\n",
              nrow(ov), plural(nrow(ov)), length(unique(ov$trial)),
              plural(length(unique(ov$trial))), length(unique(ov$trait)),
              plural(length(unique(ov$trait))), sum(failed),
              if (any(ov$resumed)) {
                sprintf("; %d loaded from %s", sum(ov$resumed),
                        fits_index_dir(x))
              } else ""))
  show <- data.frame(
    trial = ov$trial, trait = ov$trait,
    `I x J` = ifelse(failed, "-",
                     paste(ov$genotypes, "x", ov$environments)),
    plots = ifelse(failed, "-", ov$plots),
    K = ov$K, model = ov$model,
    verdict = ov$verdict,
    time = ifelse(ov$resumed, "saved",
                  ifelse(is.na(ov$seconds), "-",
                         sprintf("%.1f s", ov$seconds))),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  # padded by hand, so that a long verdict never wraps the table
  cells <- rbind(names(show), as.matrix(show))
  width <- apply(nchar(cells), 2L, max)
  lines <- apply(cells, 1L, function(row) {
    paste(mapply(formatC, row, width = width, flag = "-"), collapse = "  ")
  })
  cat(paste0(" ", sub(" +$", "", lines)), sep = "\n")
  if (any(failed)) {
    cat("\nFailed:\n")
    for (w in which(failed)) {
      cat(strwrap(sprintf("%s | %s: %s", ov$trial[w], ov$trait[w],
                          ov$error[w]), indent = 2, exdent = 4), sep = "\n")
    }
  }
  invisible(x)
}

fits_index_dir <- function(x) .subset2(x, "dir") %||% "dir"

#' Tables of a collection of fits in one data frame
#'
#' Computes one table for every fit that did not fail and stacks them, with
#' the trial and the trait in front.
#'
#' @param x A `qnv_fits` collection from [qnv_fit_many()].
#' @param row.names,optional Not used.
#' @param what `"selection"` (the genotype table of [qnv_selection()], with
#'   the trait's direction), `"stability"` ([qnv_stability()]),
#'   `"predictions"` ([predict()][predict.qnv_fit] of every cell) or
#'   `"fits"` (one row per fit: size, K, verdict, time and error).
#' @param ... Passed on to the verb, for example `intensity` or `level`.
#' @return A data frame with columns `trial` and `trait` followed by the
#'   columns of the table. The genotype and environment columns are called
#'   `genotype` and `environment` whatever the data called them.
#' @export
as.data.frame.qnv_fits <- function(x, row.names = NULL, optional = FALSE,
                                   ...,
                                   what = c("selection", "stability",
                                            "predictions", "fits")) {
  what <- match_choice(what)
  if (what == "fits") return(fits_overview(x))
  index <- fits_index(x)
  res <- fits_results(x)
  tables <- lapply(seq_along(res), function(i) {
    fit <- res[[i]]$fit
    if (is.null(fit)) return(NULL)
    tab <- switch(what,
      selection = as.data.frame(qnv_selection(
        fit, direction = index$direction[i], ...)),
      stability = as.data.frame(unclass(qnv_stability(fit, ...)),
                                stringsAsFactors = FALSE),
      predictions = {
        p <- stats::predict(fit, ...)
        names(p)[match(c(fit$trial$genotype, fit$trial$environment),
                       names(p))] <- c("genotype", "environment")
        p
      }
    )
    tab <- as.data.frame(tab, stringsAsFactors = FALSE)
    for (col in intersect(c("genotype", "environment"), names(tab))) {
      tab[[col]] <- as.character(tab[[col]])
    }
    rownames(tab) <- NULL
    cbind(data.frame(trial = rep(index$trial[i], nrow(tab)),
                     trait = rep(index$trait[i], nrow(tab)),
                     stringsAsFactors = FALSE), tab)
  })
  tables <- Filter(Negate(is.null), tables)
  if (!length(tables)) {
    return(data.frame(trial = character(0), trait = character(0)))
  }
  bind_rows_fill(tables)
}

# Stacks data frames whose columns may differ (stability indices depend on
# the model and K), filling the columns a table lacks with NA.
bind_rows_fill <- function(tables) {
  cols <- unique(unlist(lapply(tables, names)))
  tables <- lapply(tables, function(t) {
    for (col in setdiff(cols, names(t))) t[[col]] <- rep(NA, nrow(t))
    t[cols]
  })
  out <- do.call(rbind, tables)
  rownames(out) <- NULL
  out
}
