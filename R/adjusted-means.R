#' Adjusted genotype means per environment: stage 1 of a two-stage analysis
#'
#' Fits a linear mixed model to the plots of each environment separately,
#' with [lme4::lmer()], to remove the field design's effects, and returns
#' the genotypes' adjusted means with their standard errors: one value per
#' genotype and environment, ready for [qnv_fit()] (stage 2).
#'
#' In every environment the genotypes are fixed effects. The design is given
#' by its columns, and the usual resolvable designs are fitted by default:
#'
#' * `rep` alone: complete blocks, replicates fixed;
#' * `rep` and `block`: incomplete blocks within replicates (alpha-lattice),
#'   replicates fixed and blocks within replicates random;
#' * `rep`, `row` and `col`: row-column designs, replicates fixed and rows and
#'   columns within replicates random.
#'
#' Without `rep`, blocks, rows and columns are random effects of their own.
#' `random` replaces the default random terms by a one-sided formula of
#' lme4 random-effect terms over columns of `data`, such as
#' `~ (1 | rep:block) + (1 | col)`; replicates named by `rep` stay fixed.
#' Block labels may be unique across the field or repeated in every
#' replicate (blocks 1 to s of each replicate); blocks are nested within
#' replicates either way. A block label found in some but not all
#' replicates is refused as a design that is not nested.
#'
#' A term is used in an environment only where that environment can
#' estimate it: replicates and random terms with one level there, random
#' terms with a level for every plot, and random terms that only repeat the
#' replicates, the genotypes or an earlier term are left out there, and the
#' environment's `note` says so. An environment where no genotype has more
#' than one plot is not fitted: its means are the plots' values, without
#' standard errors, and its note says so. When the mixed model of an
#' environment fails, that environment is named in a warning, its
#' `status` reads `"failed"` with lme4's message, and its genotypes have no
#' rows in the table; the other environments are not affected. A fit on the
#' boundary (a variance estimated as zero) is kept and marked `"singular"`.
#'
#' `mean` is the estimated marginal mean of the genotype: the fixed part of
#' the model predicted in every replicate and averaged over the replicates
#' with equal weights. `se` is its standard error from the covariance of the
#' fixed effects, [vcov()] of the fit, without small-sample adjustment.
#'
#' Beside the table, the attribute `"environments"` holds one row per
#' environment: the terms fitted, the number of plots, the residual
#' variance, the generalised heritability of Cullis et al. (2006),
#' \deqn{H^2 = 1 - \bar v_\Delta / (2 \sigma^2_g),}
#' where \eqn{\bar v_\Delta} is the mean prediction error variance of the
#' differences between two genotypes' BLUPs and \eqn{\sigma^2_g} the
#' genotypic variance, both from a second fit of the same model with
#' genotypes random, and the number of outlying plots. The attribute
#' `"outliers"` lists the plots whose internally studentised residual in
#' the genotypes-fixed model exceeds `outlier_cut` in absolute value, with
#' their row of `data`.
#'
#' Stage 2 is [qnv_fit()] on this table, with `response = "mean"` and
#' `variance = "environment"`. It fits one value per cell and has no
#' per-cell weights: the standard errors are not passed to it, and the
#' precision of the means enters the model only through the environments'
#' residual variances, which absorb each environment's error of the means
#' together with the interaction the terms leave out. Means of unequal
#' precision within an environment (unequal replication, missing plots,
#' plots dropped as outliers) are treated as equally precise.
#'
#' @param data A data frame with one row per plot.
#' @param response,genotype,environment The columns of `data` holding the
#'   trait (numeric), the genotype and the environment, named as strings or
#'   unquoted, as in [qnv_fit()].
#' @param rep,block,row,col Optional columns of the design: replicates
#'   (complete blocks), incomplete blocks, and rows and columns of the
#'   field, named as strings or unquoted.
#' @param random `NULL` for the design's default random terms, or a
#'   one-sided formula of lme4 random-effect terms over columns of `data`.
#' @param outlier_cut Plots whose studentised residual exceeds this in
#'   absolute value are listed as outliers (they are kept in the fit).
#' @return A data frame of class `qnv_adjusted_means` with one row per
#'   genotype and environment: the columns `genotype` and `environment`
#'   (under the names they have in `data`), `mean` and `se`; and the
#'   attributes `"environments"` and `"outliers"` described above, shown by
#'   [print()].
#' @references Cullis, B. R., Smith, A. B. and Coombes, N. E. (2006). On the
#'   design of early generation variety trials with correlated data.
#'   *Journal of Agricultural, Biological, and Environmental Statistics*
#'   11, 381-393.
#' @seealso [qnv_fit()] for stage 2.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   means <- qnv_adjusted_means(qnv_example, yield, genotype, environment,
#'                               rep = rep)
#'   means
#'   fit <- qnv_fit(means, mean, genotype, environment, K = 1,
#'                  variance = "environment", chains = 2, iter = 200,
#'                  seed = 1, until_converged = FALSE)
#' }
#' @export
qnv_adjusted_means <- function(data, response, genotype, environment,
                               rep = NULL, block = NULL, row = NULL,
                               col = NULL, random = NULL, outlier_cut = 3.5) {
  response <- column_arg(response, substitute(response), "response")
  genotype <- column_arg(genotype, substitute(genotype), "genotype")
  environment <- column_arg(environment, substitute(environment),
                            "environment")
  design <- list(
    rep = optional_column_arg(rep, substitute(rep), "rep"),
    block = optional_column_arg(block, substitute(block), "block"),
    row = optional_column_arg(row, substitute(row), "row"),
    col = optional_column_arg(col, substitute(col), "col")
  )
  design <- design[!vapply(design, is.null, TRUE)]
  if (!requireNamespace("lme4", quietly = TRUE)) {
    stop_arg("qnv_adjusted_means() fits its models with lme4, which is not ",
             "installed: install it (Debian: r-cran-lme4) and call again.")
  }
  plots <- check_field_book(data, response, genotype, environment, design)
  if (xor(is.null(design$row), is.null(design$col))) {
    stop_arg("`row` and `col` go together: a row-column design needs ",
             "both, or give the field's terms in `random`.")
  }
  if (!is_number(outlier_cut) || outlier_cut <= 0) {
    stop_arg("`outlier_cut` must be a single positive number, not ",
             format_value(outlier_cut), ".")
  }
  bars <- design_random_terms(design, random, data)
  if (is.null(random) && !is.null(design$rep)) {
    for (inner in intersect(c("block", "row", "col"), names(design))) {
      check_nested(plots, inner, design[[inner]])
    }
  }

  envs <- split(seq_len(nrow(plots)), plots$.qnv_env)
  stage1 <- lapply(names(envs), function(e) {
    adjust_environment(plots[envs[[e]], , drop = FALSE], e, bars,
                       outlier_cut)
  })

  summaries <- do.call(rbind, lapply(stage1, `[[`, "summary"))
  rownames(summaries) <- NULL
  failed <- summaries$status == "failed"
  failures <- paste0(summaries$environment[failed], ": ",
                     summaries$note[failed], collapse = "; ")
  if (all(failed)) {
    stop_arg("The stage-1 model failed in every environment: ", failures)
  }
  if (any(failed)) {
    warning("The stage-1 model failed in environment", plural(sum(failed)),
            " ", name_list(summaries$environment[failed], Inf), ", which ",
            if (sum(failed) == 1L) "has" else "have", " no adjusted means: ",
            failures, call. = FALSE)
  }
  means <- do.call(rbind, lapply(stage1, `[[`, "means"))
  out <- data.frame(
    factor(means$genotype, levels(plots$.qnv_gen)),
    factor(means$environment, levels(plots$.qnv_env)),
    mean = means$mean, se = means$se
  )
  names(out)[1:2] <- c(genotype, environment)
  rownames(out) <- NULL
  outliers <- do.call(rbind, lapply(stage1, `[[`, "outliers"))
  rownames(outliers) <- NULL
  singular <- summaries$environment[summaries$status == "singular"]
  if (length(singular)) {
    message("Stage-1 fit", plural(length(singular)), " on the boundary (a ",
            "variance of the design estimated at zero) in environment",
            plural(length(singular)), " ", name_list(singular, Inf), ": ",
            "the means are those of the model without that variance.")
  }
  structure(out, class = c("qnv_adjusted_means", "data.frame"),
            environments = summaries, outliers = outliers,
            response = response)
}

#' @export
print.qnv_adjusted_means <- function(x, ...) {
  envs <- attr(x, "environments")
  outliers <- attr(x, "outliers")
  cat("Adjusted means of \"", attr(x, "response") %||% "the response",
      "\": ", nrow(x), " genotype-environment cells\n", sep = "")
  if (!is.null(envs)) {
    cat("\nStage-1 fit per environment (residual variance, Cullis ",
        "heritability H2):\n", sep = "")
    shown <- data.frame(
      environment = envs$environment, status = envs$status,
      model = envs$terms, plots = envs$plots, genotypes = envs$genotypes,
      residual_var = signif(envs$residual_var, 3),
      H2 = round(envs$heritability, 2), outliers = envs$outliers
    )
    print(shown, row.names = FALSE, right = FALSE)
    noted <- nzchar(envs$note)
    if (any(noted)) {
      cat("\n", paste0(envs$environment[noted], ": ", envs$note[noted],
                       collapse = "\n"), "\n", sep = "")
    }
  }
  if (!is.null(outliers) && nrow(outliers)) {
    cat("\n", nrow(outliers), " plot", plural(nrow(outliers)),
        " with a studentised residual beyond the cut (row of the data):\n",
        sep = "")
    shown <- outliers
    shown$studentised <- round(shown$studentised, 2)
    print(utils::head(shown, 10L), row.names = FALSE)
    if (nrow(outliers) > 10L) {
      cat("... and", nrow(outliers) - 10L, "more in attr(x, \"outliers\")\n")
    }
  }
  cat("\n")
  print(utils::head(data.frame(unclass(x)[names(x)]), 6L), row.names = FALSE)
  if (nrow(x) > 6L) cat("... ", nrow(x) - 6L, " more rows\n", sep = "")
  invisible(x)
}

# An optional column argument: NULL stays NULL, anything else is read as
# the required column arguments are.
optional_column_arg <- function(value, expr, arg) {
  if (is.null(expr)) return(NULL)
  value <- column_arg(value, expr, arg)
  if (is.null(value)) NULL else value
}

# The plots with an observed response, in internal columns beside the
# user's own (which `random` may name): the trait, genotype, environment
# and design factors, checked.
check_field_book <- function(data, response, genotype, environment, design) {
  check_plot_columns(data, response, genotype, environment)
  for (arg in names(design)) check_column_arg(design[[arg]], arg, data)
  used <- c(response, genotype, environment, unlist(design))
  if (anyDuplicated(used)) {
    stop_arg("`response`, `genotype`, `environment` and the design's ",
             "columns must name different columns; \"",
             used[anyDuplicated(used)], "\" is named twice.")
  }
  y <- data[[response]]
  if (!is.numeric(y) || is.complex(y)) {
    stop_arg("`response`: the trait column \"", response, "\" must be ",
             "numeric, not ", describe_object(y), ".")
  }
  if (any(is.infinite(y))) {
    stop_arg("`response`: the trait column \"", response, "\" has infinite ",
             "values (first in row ", which(is.infinite(y))[1L], ").")
  }
  check_level_column(data[[genotype]], genotype, "genotype")
  check_level_column(data[[environment]], environment, "environment")
  for (arg in names(design)) {
    check_level_column(data[[design[[arg]]]], design[[arg]], arg)
  }
  keep <- !is.na(y)
  plots <- data[keep, , drop = FALSE]
  plots$.qnv_plot <- which(keep)
  plots$.qnv_y <- as.double(y[keep])
  plots$.qnv_gen <- as_level_factor(plots[[genotype]])
  plots$.qnv_env <- as_level_factor(plots[[environment]])
  for (arg in names(design)) {
    f <- as_level_factor(plots[[design[[arg]]]])
    if (nlevels(f) < 2L) {
      stop_arg("`", arg, "`: the column \"", design[[arg]], "\" has ",
               if (nlevels(f)) "one level" else "no values", " among the ",
               "plots with an observed trait, so it describes no design; ",
               "leave `", arg, "` out.")
    }
    plots[[paste0(".qnv_", arg)]] <- f
  }
  if (nlevels(plots$.qnv_gen) < 2L) {
    stop_arg("`genotype`: the column \"", genotype, "\" has fewer than two ",
             "genotypes with an observed trait.")
  }
  plots
}

# The random terms (lme4 "bars") of the design, before any is dropped in an
# environment.
design_random_terms <- function(design, random, data) {
  if (!is.null(random)) {
    if (!inherits(random, "formula") || length(random) != 2L) {
      stop_arg("`random` must be NULL or a one-sided formula of lme4 ",
               "random-effect terms, such as ~ (1 | rep:block), not ",
               describe_object(random), ".")
    }
    bars <- lme4::findbars(random)
    if (!length(bars)) {
      stop_arg("`random` has no random-effect term of the form (1 | group); ",
               "write the design's terms as, for example, ",
               "~ (1 | rep:block).")
    }
    missing <- setdiff(all.vars(random), names(data))
    if (length(missing)) {
      stop_arg("`random` names ", name_list(missing, Inf), ", not ",
               if (length(missing) == 1L) "a column" else "columns",
               " of `data`.")
    }
    return(bars)
  }
  within_rep <- function(arg) {
    term <- if (is.null(design$rep)) {
      paste0("1 | .qnv_", arg)
    } else {
      paste0("1 | .qnv_rep:.qnv_", arg)
    }
    str2lang(term)
  }
  lapply(intersect(c("block", "row", "col"), names(design)), within_rep)
}

# Blocks (or rows, columns) nested within replicates: every label lies in
# one replicate, or the labels are recycled, each in every replicate of its
# environment. A label in some replicates but not all is neither.
check_nested <- function(plots, arg, column) {
  pairs <- unique(plots[c(".qnv_env", ".qnv_rep", paste0(".qnv_", arg))])
  names(pairs) <- c("env", "rep", "inner")
  env_reps <- tapply(pairs$rep, pairs$env, function(r) length(unique(r)))
  key <- paste(pairs$env, pairs$inner, sep = "\r")
  spread <- tapply(pairs$rep, key, function(r) length(unique(r)))
  env_of <- pairs$env[match(names(spread), key)]
  bad <- spread > 1L & spread < env_reps[as.character(env_of)]
  if (!any(bad)) return(invisible())
  first <- names(spread)[bad][1L]
  rows <- pairs[key == first, ]
  stop_arg("`", arg, "`: ", arg, " \"", rows$inner[1L], "\" (column \"",
           column, "\") of environment \"", rows$env[1L], "\" lies in ",
           "replicates ", name_list(as.character(sort(unique(rows$rep)))),
           " but not in every replicate, so the ", arg, "s are not nested ",
           "within replicates. Give each ", arg, " a label of its own, or ",
           "write the design's random terms in `random`.")
}

# Stage 1 in one environment: the adjusted means, the environment's summary
# and its outlying plots. Never stops: a failure of the model is returned as
# the environment's status.
adjust_environment <- function(d, env, bars, outlier_cut) {
  d$.qnv_gen <- droplevels(d$.qnv_gen)
  notes <- character()
  fixed <- ".qnv_gen"
  if (!is.null(d$.qnv_rep)) {
    d$.qnv_rep <- droplevels(d$.qnv_rep)
    if (nlevels(d$.qnv_rep) > 1L) {
      fixed <- c(fixed, ".qnv_rep")
    } else {
      notes <- c(notes, "one replicate: replicates left out")
    }
  }
  kept <- estimable_terms(d, bars, fixed)
  notes <- c(notes, kept$notes)

  empty_outliers <- data.frame(environment = character(), row = integer(),
                               genotype = character(), value = double(),
                               studentised = double())
  summary_row <- function(status, terms, residual_var = NA_real_,
                          heritability = NA_real_, outliers = 0L) {
    data.frame(environment = env, status = status, terms = terms,
               plots = nrow(d), genotypes = nlevels(d$.qnv_gen),
               residual_var = residual_var, heritability = heritability,
               outliers = outliers, note = paste(notes, collapse = "; "))
  }

  single <- nlevels(d$.qnv_gen) < 2L
  if (single || !any(tabulate(d$.qnv_gen, nlevels(d$.qnv_gen)) > 1L)) {
    notes <- c(notes, paste0(
      if (single) "one genotype" else "no genotype replicated",
      ": plain means, no standard errors"))
    means <- tapply(d$.qnv_y, d$.qnv_gen, mean)
    return(list(
      means = data.frame(genotype = names(means), environment = env,
                         mean = as.double(means), se = NA_real_),
      summary = summary_row("unreplicated", "none"),
      outliers = empty_outliers
    ))
  }

  fixed_rhs <- paste(fixed, collapse = " + ")
  random_rhs <- vapply(kept$bars, function(b) {
    paste0("(", paste(deparse(b, width.cutoff = 500L), collapse = ""), ")")
  }, "")
  terms_label <- paste(c(sub(".qnv_gen", "genotype", sub(
    ".qnv_rep", "rep", fixed_rhs, fixed = TRUE), fixed = TRUE),
    gsub(".qnv_", "", random_rhs, fixed = TRUE)), collapse = " + ")
  formula <- stats::as.formula(paste(".qnv_y ~", paste(c(fixed_rhs, random_rhs),
                                                       collapse = " + ")))

  fit <- fit_stage1(formula, d, length(random_rhs) > 0L)
  if (inherits(fit, "error")) {
    notes <- c(notes, conditionMessage(fit))
    return(list(means = NULL, summary = summary_row("failed", terms_label),
                outliers = empty_outliers))
  }
  emm <- marginal_means(fit, d, fixed)
  if (is.null(emm)) {
    notes <- c(notes, paste("the genotypes' means are not estimable",
                            "beside the design's fixed terms"))
    return(list(means = NULL, summary = summary_row("failed", terms_label),
                outliers = empty_outliers))
  }
  status <- if (isTRUE(fit$singular)) "singular" else "fitted"
  if (status == "singular") {
    notes <- c(notes, "a variance of the design is estimated at zero")
  }
  if (length(fit$warnings)) {
    notes <- c(notes, paste("lme4:", fit$warnings))
  }
  h2 <- cullis_heritability(d, fixed, random_rhs)
  if (!is.null(h2$note)) notes <- c(notes, h2$note)
  flagged <- abs(fit$studentised) > outlier_cut
  flagged[is.na(flagged)] <- FALSE
  list(
    means = data.frame(genotype = levels(d$.qnv_gen), environment = env,
                       mean = emm$mean, se = emm$se),
    summary = summary_row(status, terms_label, fit$sigma^2, h2$value,
                          sum(flagged)),
    outliers = data.frame(environment = rep(env, sum(flagged)),
                          row = d$.qnv_plot[flagged],
                          genotype = as.character(d$.qnv_gen[flagged]),
                          value = d$.qnv_y[flagged],
                          studentised = fit$studentised[flagged])
  )
}

# The random terms an environment can estimate: a grouping factor with at
# least two levels, fewer levels than plots, and a partition of the plots
# that is not that of a fixed term or of a term kept before it.
estimable_terms <- function(d, bars, fixed) {
  kept <- list()
  notes <- character()
  partitions <- lapply(fixed, function(f) d[[f]])
  for (b in bars) {
    label <- gsub(".qnv_", "", paste(deparse(b[[3]]), collapse = ""),
                  fixed = TRUE)
    group <- tryCatch(grouping_factor(b[[3]], d), error = function(e) NULL)
    reason <- if (is.null(group)) {
      "cannot be formed"
    } else if (nlevels(group) < 2L) {
      "has one level"
    } else if (nlevels(group) >= nrow(d)) {
      "has a level for every plot"
    } else if (any(vapply(partitions, same_partition, TRUE, group))) {
      "repeats a term fitted before it"
    }
    if (is.null(reason)) {
      kept <- c(kept, list(b))
      partitions <- c(partitions, list(group))
    } else {
      notes <- c(notes, paste0(label, " ", reason, ": left out"))
    }
  }
  list(bars = kept, notes = notes)
}

# The grouping factor of a random term as lme4 forms it: `a:b` is the
# interaction of a and b, whatever their types.
grouping_factor <- function(expr, d) {
  if (is.call(expr) && identical(expr[[1L]], as.name(":"))) {
    return(droplevels(interaction(grouping_factor(expr[[2L]], d),
                                  grouping_factor(expr[[3L]], d),
                                  drop = TRUE)))
  }
  droplevels(as.factor(eval(expr, d, baseenv())))
}

# TRUE when two factors split the plots into the same groups.
same_partition <- function(a, b) {
  n <- nlevels(droplevels(interaction(a, b, drop = TRUE)))
  n == nlevels(droplevels(as.factor(a))) &&
    n == nlevels(droplevels(as.factor(b)))
}

# The genotypes-fixed model of one environment: lmer with random terms, lm
# without. Returns the pieces the means need, or the error.
fit_stage1 <- function(formula, d, mixed) {
  tryCatch({
    if (mixed) {
      singular <- FALSE
      warned <- character()
      fit <- withCallingHandlers(
        lme4::lmer(formula, data = d, REML = TRUE),
        message = function(m) {
          if (grepl("singular", conditionMessage(m))) singular <<- TRUE
          # a rank-deficient design is caught below, by its dropped columns
          invokeRestart("muffleMessage")
        },
        warning = function(w) {
          # the optimiser's doubts about convergence (often on a boundary
          # fit) stay with the environment's note, in lme4's own words
          warned <<- c(warned, conditionMessage(w))
          invokeRestart("muffleWarning")
        }
      )
      beta <- lme4::fixef(fit)
      hat <- stats::hatvalues(fit)
      sigma <- stats::sigma(fit)
      list(beta = beta, vcov = as.matrix(stats::vcov(fit)), sigma = sigma,
           singular = singular || lme4::isSingular(fit),
           studentised = stats::residuals(fit) / (sigma * sqrt(1 - hat)),
           warnings = unique(warned),
           rank_deficient = ncol(lme4::getME(fit, "X")) <
             ncol(stats::model.matrix(lme4::nobars(formula), d)))
    } else {
      fit <- stats::lm(formula, data = d)
      if (fit$df.residual < 1L) {
        stop("no residual degrees of freedom are left for the error",
             call. = FALSE)
      }
      beta <- stats::coef(fit)
      list(beta = beta[!is.na(beta)], vcov = stats::vcov(fit),
           sigma = stats::sigma(fit), singular = FALSE,
           studentised = stats::rstandard(fit),
           rank_deficient = anyNA(beta))
    }
  }, error = function(e) e)
}

# The genotypes' estimated marginal means: the fixed part predicted for
# every genotype in every replicate, averaged over the replicates with equal
# weights (L beta), with standard errors sqrt(diag(L V L')).
marginal_means <- function(fit, d, fixed) {
  if (fit$rank_deficient) return(NULL)
  grid <- expand.grid(.qnv_gen = levels(d$.qnv_gen),
                      .qnv_rep = if (".qnv_rep" %in% fixed)
                        levels(d$.qnv_rep) else NA,
                      KEEP.OUT.ATTRS = FALSE)
  grid$.qnv_gen <- factor(grid$.qnv_gen, levels(d$.qnv_gen))
  if (".qnv_rep" %in% fixed) {
    grid$.qnv_rep <- factor(grid$.qnv_rep, levels(d$.qnv_rep))
  }
  X <- stats::model.matrix(stats::reformulate(fixed), grid)
  X <- X[, names(fit$beta), drop = FALSE]
  L <- rowsum(X, grid$.qnv_gen, reorder = FALSE) /
    as.vector(table(grid$.qnv_gen))
  list(mean = drop(L %*% fit$beta),
       se = sqrt(rowSums((L %*% fit$vcov) * L)))
}

# Cullis heritability from the same model with genotypes random: one minus
# the mean prediction error variance of BLUP differences over twice the
# genotypic variance. The prediction error variances come from the inverse
# of the mixed model equations in lme4's spherical random effects v, with
# u = Lambda v and v ~ N(0, sigma^2 I): C = [X'X, X'W; W'X, W'W + I] with
# W = Z Lambda, PEV(v) = sigma^2 C^vv and PEV(u) = Lambda PEV(v) Lambda'.
# The equations are of the size of the effects, not of the plots, and need
# no inverse of a variance that may be estimated at zero.
cullis_heritability <- function(d, fixed, random_rhs) {
  rhs <- c(setdiff(fixed, ".qnv_gen"), "(1 | .qnv_gen)", random_rhs)
  if (length(rhs) == 1L) rhs <- c("1", rhs)
  formula <- stats::as.formula(paste(".qnv_y ~", paste(rhs, collapse = " + ")))
  fit <- tryCatch(
    suppressMessages(suppressWarnings(lme4::lmer(formula, data = d,
                                                 REML = TRUE))),
    error = function(e) e
  )
  if (inherits(fit, "error")) {
    return(list(value = NA_real_,
                note = paste("heritability not estimated:",
                             conditionMessage(fit))))
  }
  sigma2 <- stats::sigma(fit)^2
  Lt <- as.matrix(lme4::getME(fit, "Lambdat"))
  W <- t(as.matrix(Lt %*% lme4::getME(fit, "Zt")))
  X <- lme4::getME(fit, "X")
  p <- ncol(X)
  C <- crossprod(cbind(X, W))
  diag(C)[-seq_len(p)] <- diag(C)[-seq_len(p)] + 1
  pev_v <- sigma2 * solve(C)[-seq_len(p), -seq_len(p), drop = FALSE]
  gp <- lme4::getME(fit, "Gp")
  which_gen <- match(".qnv_gen", names(lme4::getME(fit, "cnms")))
  idx <- seq(gp[which_gen] + 1L, gp[which_gen + 1L])
  # genotype effects are their own block of Lambda
  lambda_g <- Lt[idx, idx, drop = FALSE]
  pev <- crossprod(lambda_g, pev_v[idx, idx, drop = FALSE] %*% lambda_g)
  sigma2_g <- sigma2 * lambda_g[1L, 1L]^2
  n <- length(idx)
  mean_vd <- 2 * (n * sum(diag(pev)) - sum(pev)) / (n * (n - 1))
  if (sigma2_g <= 0) {
    return(list(value = 0, note = "genotypic variance estimated at zero"))
  }
  list(value = 1 - mean_vd / (2 * sigma2_g), note = NULL)
}
