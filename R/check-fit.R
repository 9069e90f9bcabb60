# The one check of a fit object that every verb makes before it reads one.
# A fit edited or cut short by hand (a chain's draws removed, `K` lowered,
# a draw array with a column dropped, another number of chains) would
# otherwise give silently wrong results, or a base-R error about subscripts
# far from the cause. The check compares the parts of the fit with one
# another and names the first that does not agree; it looks at lengths and
# dimensions only, so that it costs nothing beside the verb itself.

check_fit <- function(fit, arg = "fit") {
  if (!inherits(fit, "qnv_fit")) {
    stop_arg("`", arg, "` must be a qnv_fit, a fit made by qnv_fit(), not ",
             describe_object(fit), ".")
  }
  bad <- function(...) {
    stop_arg("`", arg, "` is not a consistent qnv_fit: ", ..., " Refit it ",
             "with qnv_fit() rather than editing its parts.")
  }
  part <- function(...) paste0("`", arg, "$", ..., "`")

  if (!identical(fit$model, "ammi") && !identical(fit$model, "gge")) {
    bad(part("model"), " must be \"ammi\" or \"gge\", not ",
        format_value(fit$model), ".")
  }
  if (!identical(fit$variance, "common") &&
      !identical(fit$variance, "environment")) {
    bad(part("variance"), " must be \"common\" or \"environment\", not ",
        format_value(fit$variance), ".")
  }
  for (what in c("chains", "iter", "thin")) {
    if (!is_count(fit[[what]], 1)) {
      bad(part(what), " must be a whole number of at least 1, not ",
          format_value(fit[[what]]), ".")
    }
  }
  if (!is_count(fit$warmup) || fit$warmup >= fit$iter) {
    bad(part("warmup"), " must be a whole number below ", part("iter"),
        " = ", fit$iter, ", not ", format_value(fit$warmup), ".")
  }

  tr <- check_fit_trial(fit$trial, function(x = "") part("trial", x), bad)
  I <- tr$I
  J <- tr$J
  gge <- fit$model == "gge"
  K <- fit$K
  most <- min(I - 1L, if (gge) J else J - 1L)
  if (!is_count(K) || K > most) {
    bad(part("K"), " must be a whole number from 0 to ", most, " for ",
        if (gge) "a GGE" else "an AMMI", " model of ", I, " genotypes and ", J,
        " environments, not ", format_value(K), ".")
  }

  chains <- fit$chains
  if (!is.list(fit$draws) || length(fit$draws) != chains) {
    bad(part("draws"), " holds the draws of ",
        if (is.list(fit$draws)) length(fit$draws) else 0L, " chain",
        plural(length(fit$draws)), ", but ", part("chains"), " is ", chains,
        ".")
  }
  n <- (fit$iter - 1L - fit$warmup) %/% fit$thin + 1L
  n_scalar <- length(scalar_names(tr, K, gge, fit$variance == "environment"))
  for (chain in seq_len(chains)) {
    d <- fit$draws[[chain]]
    where <- function(x = "") {
      part("draws[[", chain, "]]", if (nzchar(x)) "$", x)
    }
    if (!is.list(d) || is.null(d$scalar)) {
      bad(where(), " is ", describe_object(d), " without its draws.")
    }
    expect <- list(
      scalar = c(n, n_scalar), alpha = c(n, I, K), gamma = c(n, J, K),
      deviance = n
    )
    meaning <- list(
      scalar = sprintf("%d draws of %d parameters", n, n_scalar),
      alpha = sprintf("%d draws of %d genotypes' scores on K = %d terms",
                      n, I, K),
      gamma = sprintf("%d draws of %d environments' scores on K = %d terms",
                      n, J, K),
      deviance = sprintf("%d draws", n)
    )
    for (x in names(expect)) {
      v <- d[[x]]
      dims <- if (is.null(dim(v))) length(v) else dim(v)
      if (!is.numeric(v) || !identical(as.integer(dims),
                                       as.integer(expect[[x]]))) {
        bad(where(x), " must be ", paste(expect[[x]], collapse = " x "),
            " (", meaning[[x]], ", as ", part("iter"), ", ",
            part("warmup"), ", ", part("thin"), " and ", part("K"),
            " say), not ",
            if (is.numeric(v)) paste(dims, collapse = " x ")
            else describe_object(v), ".")
      }
    }
  }

  # what a continuation reads: one state and one random stream per chain
  for (what in c("last", "rng", "inits")) {
    x <- fit[[what]]
    if (!is.null(x) && (!is.list(x) || length(x) != chains)) {
      bad(part(what), " must hold one entry per chain (", chains, "), not ",
          if (is.list(x)) length(x) else describe_object(x), ".")
    }
  }
  p <- fit$pointwise
  if (!is.null(p)) {
    n_obs <- length(tr$y)
    for (x in c("lse", "lmean", "lm2")) {
      if (!is.numeric(p[[x]]) || length(p[[x]]) != n_obs) {
        bad(part("pointwise$", x), " must have one entry per plot (",
            n_obs, "), not ", length(p[[x]]), ".")
      }
    }
  }
  std <- fit$standardise
  if (!is.null(std) && (!is_number(std$centre) || !is_number(std$scale) ||
                        std$scale <= 0)) {
    bad(part("standardise"), " must hold a finite centre and a positive ",
        "scale.")
  }
  invisible(fit)
}

# The trial table: its sizes, labels and cell summaries must agree with one
# another and with the plots.
check_fit_trial <- function(tr, name, bad) {
  # `name(x)` labels the element x of the trial, `name()` the trial itself
  if (!is.list(tr) || !is_count(tr$I, 2) || !is_count(tr$J, 2)) {
    bad(name(), " must be the trial table of the fit, with at least two ",
        "genotypes (`I`) and two environments (`J`).")
  }
  I <- tr$I
  J <- tr$J
  if (length(tr$genotypes) != I || anyDuplicated(tr$genotypes)) {
    bad(name("$genotypes"), " must hold I = ", I, " distinct names, not ",
        length(tr$genotypes), ".")
  }
  if (length(tr$environments) != J || anyDuplicated(tr$environments)) {
    bad(name("$environments"), " must hold J = ", J, " distinct names, not ",
        length(tr$environments), ".")
  }
  for (x in c("cell_sum", "cell_sumsq", "cell_n")) {
    if (!is.matrix(tr[[x]]) || !is.numeric(tr[[x]]) ||
        !identical(dim(tr[[x]]), c(I, J))) {
      bad(name(paste0("$", x)), " must be a ", I, " x ", J, " matrix ",
          "(genotypes x environments), not ",
          if (is.matrix(tr[[x]])) paste(dim(tr[[x]]), collapse = " x ")
          else describe_object(tr[[x]]), ".")
    }
  }
  n <- tr$cell_n
  if (anyNA(n) || any(n < 0 | n != round(n)) || !is_count(tr$r, 1) ||
      max(n) != tr$r) {
    bad(name("$cell_n"), " must count the plots of every cell, whole numbers ",
        "from 0 to the largest, ", name("$r"), ".")
  }
  n_obs <- length(tr$y)
  if (!is.numeric(tr$y) || sum(n) != n_obs) {
    bad(name("$y"), " must hold the ", sum(n), " plots that ",
        name("$cell_n"), " counts, not ", n_obs, ".")
  }
  for (x in c("obs_cell", "gen_index", "env_index")) {
    if (length(tr[[x]]) != n_obs) {
      bad(name(paste0("$", x)), " must have one entry per plot (", n_obs,
          "), not ", length(tr[[x]]), ".")
    }
  }
  tr
}
