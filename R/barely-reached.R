# Genotypes and environments that the data barely reach.
#
# A genotype observed in n environments has n cell means to place its main
# effect and its K scores. With n <= K + 1 those K + 1 parameters of its own
# can follow its cells exactly: no cell is left over to hold its scores to
# the pattern that the other genotypes share, and where its scores lie is
# decided by the prior, the constraints and the cells imputed from the
# scores themselves. The chains wander along that freedom however long
# they run, while its cells and its main effect, which the plots measure,
# settle. So a genotype seen in fewer than K + 2 environments is barely
# reached: its aligned scores are diagnosed and shown but not judged by the
# verdict, which judges it on its observed cells and its main effect. The
# same holds for an environment seen with fewer than K + 2 genotypes. A
# genotype seen in every environment is never barely reached (the limit is
# at most the number of environments), so complete tables are judged on
# every score, as the model identifies them.

# The genotypes observed in fewer than `genotype_limit` environments and
# the environments observed with fewer than `environment_limit` genotypes,
# by name (none without multiplicative terms, which have no scores).
barely_reached <- function(trial, K) {
  observed <- trial$cell_n > 0
  genotype_limit <- min(K + 2L, trial$J)
  environment_limit <- min(K + 2L, trial$I)
  if (K == 0L) {
    return(list(genotypes = character(), environments = character(),
                genotype_limit = genotype_limit,
                environment_limit = environment_limit))
  }
  list(genotypes = trial$genotypes[rowSums(observed) < genotype_limit],
       environments = trial$environments[colSums(observed) <
                                           environment_limit],
       genotype_limit = genotype_limit,
       environment_limit = environment_limit)
}

# The names of the quantities of the barely reached genotypes and
# environments that the verdict leaves out: their aligned scores, and the
# lengths of their coordinates in the plane of each group of overlapping
# terms (functions of their scores too).
unjudged_variables <- function(fit, groups = list()) {
  reach <- barely_reached(fit$trial, fit$K)
  if (!length(reach$genotypes) && !length(reach$environments)) {
    return(character())
  }
  lengths_in <- function(what, labels) {
    unlist(lapply(unseparated_groups(groups), function(g) {
      sprintf("%s_length[%s,%s]", what, labels, group_name(g))
    }))
  }
  c(score_names("genotype_score", reach$genotypes, fit$K),
    score_names("environment_score", reach$environments, fit$K),
    lengths_in("genotype", reach$genotypes),
    lengths_in("environment", reach$environments))
}

# The diagnostics a verdict rests on, without the quantities of barely
# reached genotypes and environments.
reached_diagnostics <- function(diag, fit, groups = list()) {
  left_out <- unjudged_variables(fit, groups)
  if (!length(left_out)) return(diag)
  diag[!diag$variable %in% left_out, , drop = FALSE]
}

# The sentence of the verdict that names the barely reached genotypes and
# environments (a few names each and how many more), or nothing.
reach_line <- function(fit) {
  reach <- barely_reached(fit$trial, fit$K)
  n_g <- length(reach$genotypes)
  n_e <- length(reach$environments)
  if (!n_g && !n_e) return(character())
  parts <- c(
    if (n_g) sprintf("%d genotype%s observed in fewer than %d %s (%s)",
                     n_g, plural(n_g), reach$genotype_limit, "environments",
                     name_list(reach$genotypes, 4L)),
    if (n_e) sprintf("%d environment%s with fewer than %d genotypes (%s)",
                     n_e, plural(n_e), reach$environment_limit,
                     name_list(reach$environments, 4L)))
  sprintf("Barely reached by the data (scores not judged): %s.",
          paste(parts, collapse = " and "))
}
