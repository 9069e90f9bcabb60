# A small season for the tests of qnv_fit_many(): three trials of simulated
# data (site A and B of 6 genotypes x 5 environments, site C with only two
# environments) and two traits.
many_trials <- function() {
  a <- simulate_trial(seed = 1)
  b <- simulate_trial(seed = 2)
  c <- simulate_trial(J = 2, lambda = 1, seed = 3)
  a$site <- "A"
  b$site <- "B"
  c$site <- "C"
  d <- rbind(a, b, c)
  d$height <- withr::with_seed(4, 50 + rnorm(nrow(d), sd = 3)) +
    as.integer(factor(d$gen))
  d
}

# qnv_fit_many() with short chains and no convergence loop.
quick_many <- function(data = many_trials(), response = c("y", "height"),
                       by = "site", ..., iter = 60, warmup = 30,
                       seed = 7) {
  qnv_fit_many(data, response, "gen", "env", by = by, ..., chains = 2,
               iter = iter, warmup = warmup, until_converged = FALSE,
               seed = seed)
}

# The fits of a collection (or the error of a failed one), without what
# depends on the run (time, whether it was loaded from a directory).
collection_fits <- function(x) {
  lapply(x$results, function(r) if (is.null(r$fit)) r$error else r$fit)
}
