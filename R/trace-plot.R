# The trace plot of plot(fit, type = "trace"): the draws of any quantity
# the summary or the verdict names, one line per chain, the quantities that
# converge worst first.

# Most quantities one trace plot draws: more panels are too thin to read.
max_traces <- 12L

# The trace figure, before the verdict is added. `pars` are names or
# regular expressions of quantities; NULL draws the grand mean, the first
# residual variance and the singular values of a converged fit, and the
# quantities the verdict finds worst of one that is not.
trace_plot <- function(fit, pars = NULL) {
  diag <- trace_catalogue(fit)
  if (is.null(pars)) {
    chosen <- default_traces(fit, diag)
    note <- NULL
  } else {
    matched <- match_quantities(pars, diag$variable)
    ranked <- matched[order_by_shortfall(diag[match(matched,
                                                    diag$variable), ])]
    chosen <- utils::head(ranked, max_traces)
    note <- if (length(ranked) > length(chosen)) {
      sprintf(paste("%d of %d quantities matching `pars` shown, those",
                    "furthest from converging."), length(chosen),
              length(ranked))
    }
  }
  rows <- diag[match(chosen, diag$variable), ]
  draws <- trace_draws(fit, rows)
  # the measure on a line of its own, so that long names fit two columns
  strip <- sprintf("%s\nR-hat %s, ESS %s", rows$variable,
                   formatC(rows$rhat, digits = 3, format = "f"),
                   as.character(round(pmin(rows$ess_bulk, rows$ess_tail))))
  d <- do.call(rbind, lapply(seq_along(draws), function(c) {
    m <- draws[[c]]
    data.frame(chain = factor(c, levels = seq_along(draws)),
               iteration = fit$warmup + fit$thin * seq_len(nrow(m)),
               variable = factor(rep(chosen, each = nrow(m)),
                                 levels = chosen),
               panel = factor(rep(strip, each = nrow(m)), levels = strip),
               value = as.vector(m))
  }))
  ggplot2::ggplot(d, ggplot2::aes(x = .data$iteration, y = .data$value,
                                  colour = .data$chain)) +
    ggplot2::geom_line(linewidth = 0.3, alpha = 0.8) +
    ggplot2::facet_wrap(ggplot2::vars(.data$panel), scales = "free_y",
                        ncol = if (length(chosen) <= 4L) 1L else 2L) +
    ggplot2::labs(x = "Iteration", y = NULL, colour = "Chain",
                  title = "Traces of the kept draws", caption = note) +
    ggplot2::theme_minimal()
}

# The diagnostics of every quantity that can be traced: those of summary()
# (main effects, variances, singular values, interaction cells, aligned
# scores) and the rotation-invariant quantities of terms that are not
# separated, which the verdict judges in their place.
trace_catalogue <- function(fit) {
  diag <- fit_diagnostics(fit)
  judged <- fit_verdict(fit)$diagnostics
  rbind(diag, judged[!judged$variable %in% diag$variable, , drop = FALSE])
}

# Rows of `diag` ordered from the furthest from converging, as the verdict
# judges: those whose R-hat falls short, largest first; then those whose
# ESS falls short, smallest first; then the rest by R-hat.
order_by_shortfall <- function(diag) {
  ess <- pmin(diag$ess_bulk, diag$ess_tail, na.rm = TRUE)
  ess[is.na(ess)] <- Inf
  rhat <- ifelse(is.na(diag$rhat), -Inf, diag$rhat)
  shortfall <- ifelse(rhat >= rhat_limit, 1L, ifelse(ess < ess_limit, 2L, 3L))
  order(shortfall, ifelse(shortfall == 2L, ess, -rhat))
}

# Without `pars`: the grand mean, the first residual variance and the
# singular values, after the four worst quantities when the verdict finds
# some falling short.
default_traces <- function(fit, diag) {
  first_sigma <- if (fit$variance == "common") "sigma2"
                 else sprintf("sigma2[%s]", fit$trial$environments[1L])
  basic <- c("mu", first_sigma,
             if (fit$K > 0L) sprintf("lambda[%d]", seq_len(fit$K)))
  v <- fit_verdict(fit)
  if (v$ok || isTRUE(v$few)) return(basic)
  judged <- v$diagnostics
  worst <- judged$variable[order_by_shortfall(judged)][seq_len(min(4L,
                                                         v$n_short))]
  utils::head(unique(c(worst, basic)), max_traces)
}

# The quantities named by `pars`: each element is a quantity's name or, when
# no quantity has that name, a regular expression; every element must find
# something.
match_quantities <- function(pars, variables) {
  if (!is.character(pars) || !length(pars) || anyNA(pars)) {
    stop_arg("`pars` must be names or patterns of quantities, such as ",
             "\"lambda\" or \"genotype_score\\\\[G1,\", not ",
             describe_object(pars), ".")
  }
  found <- lapply(pars, function(p) {
    if (p %in% variables) return(p)
    invalid <- function(e) {
      stop_arg("`pars` element \"", p, "\" is not a valid regular ",
               "expression: ", conditionMessage(e))
    }
    hit <- tryCatch(grepl(p, variables), error = invalid, warning = invalid)
    variables[hit]
  })
  empty <- pars[lengths(found) == 0L]
  if (length(empty)) {
    stop_arg("`pars` names no quantity of this fit: ",
             paste0("\"", empty, "\"", collapse = ", "), ". Quantities are ",
             "named as in summary(), e.g. ",
             paste0("\"", utils::head(variables, 3L), "\"", collapse = ", "),
             ", \"interaction[g,e]\" and \"genotype_score[g,k]\".")
  }
  unique(unlist(found))
}

# One iterations x quantities matrix per chain of the rows of `rows` (a
# part of the catalogue), in their order, fetched group by group.
trace_draws <- function(fit, rows) {
  parts <- lapply(unique(rows$group), function(g) {
    wanted <- rows$variable[rows$group == g]
    if (g == "identified") return(identified_draws(fit, wanted))
    arr <- group_draws(fit, g)[, , wanted, drop = FALSE]
    lapply(seq_len(fit$chains), function(c) {
      matrix(arr[, c, ], dim(arr)[1L], length(wanted),
             dimnames = list(NULL, wanted))
    })
  })
  lapply(seq_len(fit$chains), function(c) {
    m <- do.call(cbind, lapply(parts, `[[`, c))
    m[, rows$variable, drop = FALSE]
  })
}

# One iterations x quantities matrix per chain of the rotation-invariant
# quantities named `wanted`, as the verdict defines them for each group of
# terms that are not separated: the sum of the group's singular values,
# the lengths of the genotype and environment coordinates in the group's
# plane, and the group's share of every cell's interaction.
identified_draws <- function(fit, wanted) {
  tr <- fit$trial
  lambda <- lapply(seq_len(fit$chains), lambda_draws, fit = fit)
  lapply(seq_len(fit$chains), function(c) {
    d <- fit$draws[[c]]
    n <- nrow(d$scalar)
    mats <- list()
    for (g in unseparated_groups(term_groups(fit))) {
      name <- group_name(g)
      mats <- c(mats, list(matrix(rowSums(lambda[[c]][, g, drop = FALSE]),
                                  n, 1L, dimnames = list(NULL, sprintf(
                                    "lambda_sum[%s]", name)))))
      for (set in c("genotype", "environment")) {
        scores <- if (set == "genotype") d$alpha else d$gamma
        labels <- if (set == "genotype") tr$genotypes else tr$environments
        out <- 0
        for (k in g) out <- out + scores[, , k]^2 * lambda[[c]][, k]
        mats <- c(mats, list(matrix(sqrt(out), n, length(labels),
                                    dimnames = list(NULL, sprintf(
                                      "%s_length[%s,%s]", set, labels,
                                      name)))))
      }
      shares <- sprintf("group_interaction[%s,%s,%s]",
                        rep(tr$genotypes, tr$J),
                        rep(tr$environments, each = tr$I), name)
      asked <- which(shares %in% wanted)
      if (length(asked)) {
        m <- group_contribution(fit, c, g, asked, lambda)
        colnames(m) <- shares[asked]
        mats <- c(mats, list(m))
      }
    }
    do.call(cbind, mats)[, wanted, drop = FALSE]
  })
}
