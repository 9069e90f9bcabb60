# A season at once: 40 trial x trait fits with qnv_fit_many(), six agridat
# trials and fourteen simulated ones (7 x 10 to 400 x 30 genotypes x
# environments), two traits each. Runs the collection sequentially, then on
# one multisession worker and on two in turn, and reports the wall times,
# the median speed-up of two workers over one, the overhead per fit of the
# future backend (one worker against sequential, divided by the number of
# fits) and what two processes gain on this machine at all.
#
#   Rscript bench/season.R          # after installing the package
#   QUENVALE_BENCH_ITER=600 Rscript bench/season.R
#   QUENVALE_BENCH_REPEATS=5 Rscript bench/season.R   # turns of 1 and 2 workers
#
# The fits use short chains (iter from QUENVALE_BENCH_ITER, default 300,
# half of it warm-up; two chains; K = 2): this measures the scheduling of
# fits, not convergence.

library(quenvale)
source(file.path("bench", "agridat-trials.R"))

iter <- as.integer(Sys.getenv("QUENVALE_BENCH_ITER", "300"))

simulated_trial <- function(I, J, r = 2, seed = 1) {
  set.seed(seed)
  a <- qr.Q(qr(cbind(1, matrix(rnorm(I * 2), I, 2))))[, 2:3]
  g <- qr.Q(qr(cbind(1, matrix(rnorm(J * 2), J, 2))))[, 2:3]
  means <- 10 + outer(rnorm(I), 2 * rnorm(J), "+") +
    a %*% (c(3, 1.5) * t(g)) * sqrt(I * J) / 4
  d <- expand.grid(rep = seq_len(r), gen = sprintf("G%03d", seq_len(I)),
                   env = sprintf("E%02d", seq_len(J)),
                   stringsAsFactors = FALSE)
  d$yield <- means[cbind(match(d$gen, sprintf("G%03d", seq_len(I))),
                         match(d$env, sprintf("E%02d", seq_len(J))))] +
    rnorm(nrow(d))
  d[c("yield", "gen", "env")]
}

sizes <- rbind(c(7, 10), c(10, 5), c(15, 8), c(20, 10), c(25, 12),
               c(30, 6), c(40, 10), c(50, 15), c(60, 8), c(80, 12),
               c(100, 20), c(150, 10), c(200, 25), c(400, 30))

pieces <- list()
for (name in names(trials)) {
  d <- load_trial(name)
  names(d) <- c("yield", "gen", "env")
  d$trial <- name
  pieces[[name]] <- d
}
for (s in seq_len(nrow(sizes))) {
  d <- simulated_trial(sizes[s, 1], sizes[s, 2], seed = s)
  d$trial <- sprintf("sim %dx%d", sizes[s, 1], sizes[s, 2])
  pieces[[d$trial[1]]] <- d
}
season <- do.call(rbind, pieces)
rownames(season) <- NULL
season$gen <- as.character(season$gen)
season$env <- as.character(season$env)
# a second trait on every trial: a noisy genotype effect
set.seed(99)
gen_effect <- stats::setNames(rnorm(length(unique(season$gen))),
                              unique(season$gen))
season$height <- 100 + 3 * gen_effect[season$gen] +
  rnorm(nrow(season), sd = 2)

run <- function() {
  started <- proc.time()[["elapsed"]]
  fits <- qnv_fit_many(season, c("yield", "height"), "gen", "env",
                       by = "trial", K = 2, chains = 2, iter = iter,
                       warmup = iter %/% 2, until_converged = FALSE,
                       seed = 2024)
  list(fits = fits, wall = proc.time()[["elapsed"]] - started)
}

cat(sprintf("%d fits, %d plots, chains of %d iterations\n",
            length(unique(season$trial)) * 2L, nrow(season), iter))

# The machine is shared and its speed drifts by some 10% from minute to
# minute, so one worker and two take turns, `repeats` times, and each pair
# of neighbouring runs gives one speed-up.
repeats <- as.integer(Sys.getenv("QUENVALE_BENCH_REPEATS", "3"))
with_workers <- function(workers) {
  future::plan("multisession", workers = workers)
  on.exit(future::plan("sequential"))
  # the workers are started before the clock runs
  invisible(future::value(lapply(seq_len(workers),
                                 function(i) future::future(NULL))))
  run()
}

future::plan("sequential")
seq_run <- run()
one <- two <- list()
for (r in seq_len(repeats)) {
  one[[r]] <- with_workers(1L)
  two[[r]] <- with_workers(2L)
}
one_wall <- vapply(one, `[[`, 0, "wall")
two_wall <- vapply(two, `[[`, 0, "wall")
speed_up <- one_wall / two_wall

ov <- as.data.frame(seq_run$fits, what = "fits")
fit_seconds <- sum(ov$seconds, na.rm = TRUE)
same <- all(vapply(two, function(t) {
  identical(lapply(seq_run$fits$results, function(r) r$fit$draws),
            lapply(t$fits$results, function(r) r$fit$draws))
}, logical(1)))

n <- nrow(ov)
result <- data.frame(
  run = c("sequential", sprintf("multisession, 1 worker (run %d)",
                                seq_len(repeats)),
          sprintf("multisession, 2 workers (run %d)", seq_len(repeats))),
  wall_s = round(c(seq_run$wall, one_wall, two_wall), 1)
)
print(result, row.names = FALSE)
cat(sprintf(paste("\nspeed-up of 2 workers over 1: median %.2f (runs: %s)\n"),
            stats::median(speed_up),
            paste(sprintf("%.2f", speed_up), collapse = ", ")))
cat(sprintf(paste("failed fits: %d; sum of fit times (sequential): %.1f s;",
                  "overhead per fit of one multisession worker over",
                  "sequential: %.2f s (median run); same draws with 2",
                  "workers as sequential: %s\n"),
            sum(ov$verdict == "FAILED"), fit_seconds,
            (stats::median(one_wall) - seq_run$wall) / n, same))
# What two processes can give on this machine at all: the largest fit run
# once alone, then twice at the same time in two forked processes. Two
# cores that shared nothing would give a throughput of 2.
largest <- season[season$trial == ov$trial[which.max(ov$plots)], ]
one_fit <- function() {
  qnv_fit(largest, "yield", "gen", "env", K = 2, chains = 2, iter = iter,
          warmup = iter %/% 2, until_converged = FALSE, seed = 1,
          progress = FALSE)
  NULL
}
alone <- system.time(one_fit())[["elapsed"]]
together <- system.time(parallel::mclapply(1:2, function(i) one_fit(),
                                           mc.cores = 2L))[["elapsed"]]
cat(sprintf(paste("\ntwo copies of the largest fit at once: %.1f s, one",
                  "alone: %.1f s; throughput of two processes: %.2f",
                  "(the most two workers can gain here)\n"),
            together, alone, 2 * alone / together))

cat("\nslowest fits (sequential):\n")
print(utils::head(ov[order(-ov$seconds),
                     c("trial", "trait", "genotypes", "environments",
                       "plots", "seconds")], 5), row.names = FALSE)
cat(sprintf("\nload average at the end: %s\n",
            paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1L]],
                              3L), collapse = " ")))
