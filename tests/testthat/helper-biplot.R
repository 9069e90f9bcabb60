# Fixtures shared by the tests of the biplots and the views built on them.

# Cell means of every draw from the named draws, S x I x J.
named_cell_means <- function(fit) {
  d <- posterior::as_draws_matrix(fit)
  g <- fit$trial$genotypes
  e <- fit$trial$environments
  out <- array(0, c(nrow(d), length(g), length(e)))
  for (i in seq_along(g)) {
    for (j in seq_along(e)) {
      m <- d[, "mu"] + d[, sprintf("delta[%s]", e[j])]
      if (fit$model == "ammi") m <- m + d[, sprintf("tau[%s]", g[i])]
      for (k in seq_len(fit$K)) {
        m <- m + d[, sprintf("lambda[%d]", k)] *
          d[, sprintf("alpha[%s,%d]", g[i], k)] *
          d[, sprintf("gamma[%s,%d]", e[j], k)]
      }
      out[, i, j] <- m
    }
  }
  out
}
