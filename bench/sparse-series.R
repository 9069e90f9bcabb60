# The simulated sparse series of a breeding programme, shared by the
# benchmarks of sparse tables (bench/observed-plot-updates.R,
# bench/sparse-series-default.R).

# The series: genotype i enters at a year-like position and is tried in
# 3 + Geometric site-years (at most 30) among the 40 site-years after it;
# a site-year seen by fewer than two genotypes gets more. Main effects sd 1
# (genotypes) and 2 (site-years), terms of singular values 0.8 sqrt(I J) and
# 0.5 sqrt(I J) on centred orthonormal scores of the whole table (cells of
# the two terms spread with sd about 0.8 and 0.5), residual sd 0.7.
sparse_series <- function(I = 200, J = 150, seed = 1) {
  set.seed(seed)
  entry <- sort(sample.int(J - 39L, I, replace = TRUE))
  seen <- matrix(FALSE, I, J)
  for (i in seq_len(I)) {
    n_i <- min(30L, 3L + stats::rgeom(1L, 1 / 5))
    seen[i, entry[i] - 1L + sample.int(40L, n_i)] <- TRUE
  }
  for (j in which(colSums(seen) < 2L)) {
    near <- order(abs(entry - j))[1:2]
    seen[near, j] <- TRUE
  }
  centred <- function(n) qr.Q(qr(cbind(1, matrix(rnorm(n * 2), n, 2))))[, 2:3]
  tau <- rnorm(I)
  tau <- tau - mean(tau)
  delta <- 2 * rnorm(J)
  delta <- delta - mean(delta)
  lambda <- sqrt(I * J) * c(0.8, 0.5)
  means <- 10 + outer(tau, delta, "+") + centred(I) %*% (lambda * t(centred(J)))
  cells <- which(seen)
  g <- (cells - 1L) %% I + 1L
  e <- (cells - 1L) %/% I + 1L
  list(data = data.frame(y = means[cells] + rnorm(length(cells), 0, 0.7),
                         gen = sprintf("g%03d", g), env = sprintf("s%03d", e)),
       tau = stats::setNames(tau, sprintf("g%03d", seq_len(I))),
       means = stats::setNames(means[cells],
                               paste(sprintf("g%03d", g), sprintf("s%03d", e))))
}
