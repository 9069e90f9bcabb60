# The README's job: fit a real trial as a breeder would, print what a
# breeder reads (each fit with its convergence verdict, one short table of
# the genotypes, the predictions for cells never grown) and write the main
# figures of the vignette as PNG files, printing their paths.
#
# gauch.soy (agridat): 7 soybean genotypes in 55 New York environments,
# 2 to 4 replicates per cell, for the AMMI fit and what is read from it.
# yan.winterwheat (agridat): 18 winter wheat cultivars in 9 Ontario
# locations in 1993, the trial the GGE biplot was shown on, for the GGE
# views. (A GGE fit of the soybean trial mixes slowly: its genotype scores
# need some 130,000 iterations per chain, minutes rather than seconds.)
#
# Run with: Rscript tools/example.R [folder]
# The figures go to the folder given, by default example-figures/ in the
# current directory.
#
# Each group of figures is built by one function below, returning a named
# list of figure(plot, width, height); add a group by writing one more such
# function and listing it in `figures`.
library(quenvale)

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "example-figures"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# On a terminal the chains show a progress bar with the time left.
show_progress <- interactive() || isatty(stderr())

step <- function(...) cat("\n==", ..., "==\n\n")

data(gauch.soy, package = "agridat")
# Two cells of Chip and one of Wilk are removed to show predictions for
# cells that were never grown.
soy <- subset(gauch.soy,
              !(gen == "Chip" & env %in% c("A80", "C77")) &
                !(gen == "Wilk" & env == "A85"))

# K = 2: a third term's singular value overlaps the second, so its scores
# are not identified (see the vignette). 6000 iterations: the length at
# which every quantity of this fit has converged. The variance model is the
# default's choice (one per environment here, as the print says), and a
# run until converged keeps at most 2000 draws in all, thinning evenly:
# everything read from the fit costs little, and every quantity still has
# at least 400 effective draws.
step("AMMI fit of gauch.soy, K = 2: 4 chains of 6000 iterations")
fit <- qnv_fit(soy, yield, gen, env, K = 2, chains = 4, iter = 6000,
               warmup = 1000, seed = 2024, progress = show_progress)
print(fit)

# PSIS-LOO rather than WAIC: WAIC's own check (p_waic above 0.4 for some
# plots) fails on trials like this one, LOO's Pareto k check says whether
# its estimate holds.
step("Expected log predictive density (PSIS-LOO)")
print(loo(fit))

# The GGE fit behind the which-won-where view and the other GGE views, as
# a breeder would call it: with the defaults, which run the chains on until
# every quantity has converged.
data(yan.winterwheat, package = "agridat")
step("GGE fit of yan.winterwheat, K = 2: run until converged")
gge <- qnv_fit(yan.winterwheat, yield, gen, env, K = 2, model = "gge",
               seed = 2024, progress = show_progress)
print(gge)

sel <- qnv_selection(fit, intensity = 0.3)
st <- qnv_stability(fit)

# One row per genotype, best first: mean yield over the environments of the
# trial with its 95% interval, the probabilities of being the best and of
# being among the selected, and the weighted average of absolute scores
# (WAAS, small is stable).
genotype_table <- function(sel, st) {
  g <- as.data.frame(sel)
  s <- as.data.frame(unclass(st))[match(g$genotype, st$genotype), ]
  interval <- function(m, lo, hi) {
    sprintf("%.0f (%.0f to %.0f)", m, lo, hi)
  }
  data.frame(
    genotype = g$genotype,
    `mean yield (95% interval)` = interval(g$mean, g$lower, g$upper),
    `P(best)` = sprintf("%.2f", g$p_best),
    `P(selected)` = sprintf("%.2f", g$p_selected),
    `WAAS (95% interval)` = interval(s$waas_mean, s$waas_lower,
                                     s$waas_upper),
    check.names = FALSE)
}
step(sprintf("Genotypes, most likely selected first (selecting %d of %d)",
             sel$settings$n_selected, nrow(sel$genotypes)))
print(genotype_table(sel, st), row.names = FALSE, right = FALSE)

step("Predicted yield of the three cells removed from the trial")
pred <- predict(fit, data.frame(gen = c("Chip", "Chip", "Wilk"),
                                env = c("A80", "C77", "A85")))
print(data.frame(pred[c("gen", "env")],
                 `mean` = round(pred$mean),
                 `95% interval` = sprintf("%.0f to %.0f", pred$lower,
                                          pred$upper),
                 `new plot, 95% interval` =
                   sprintf("%.0f to %.0f", pred$plot_lower, pred$plot_upper),
                 check.names = FALSE),
      row.names = FALSE, right = FALSE)

figure <- function(plot, width, height) {
  list(plot = plot, width = width, height = height)
}

biplot_figures <- function(fit, gge) {
  list(
    "ammi2-biplot" = figure(qnv_biplot(fit, level = 0.9), 8, 7),
    "ammi1-biplot" = figure(qnv_biplot(fit, type = "ammi1",
                                       regions = "genotype"), 8, 7),
    "which-won-where" = figure(qnv_biplot(gge, type = "which-won-where",
                                          regions = "genotype"), 8, 7)
  )
}

selection_figures <- function(fit, sel) {
  list(
    "win-probabilities" = figure(plot(sel, type = "best"), 10, 4),
    "selection-ranking" = figure(plot(sel), 7, 4),
    "selection-probabilities" = figure(plot(sel, type = "probability"), 7, 4),
    "pairwise" = figure(plot(qnv_pairwise(fit)), 7, 5.5)
  )
}

stability_figures <- function(st) {
  list("stability" = figure(plot(st, index = "waas"), 7, 5.5))
}

# The GGE views and the mega-environments, from the GGE fit.
gge_figures <- function(gge) {
  list(
    "mean-stability" = figure(qnv_biplot(gge, type = "mean-stability"),
                              8.5, 7.5),
    "discriminativeness" = figure(qnv_biplot(gge,
                                             type = "discriminativeness"),
                                  8.5, 7.5),
    "ranking" = figure(qnv_biplot(gge, type = "ranking"), 8.5, 7.5),
    "comparison" = figure(qnv_biplot(gge, type = "comparison",
                                     genotypes = c("Fun", "Cas")),
                          8.5, 7.5),
    "mega-environments" = figure(plot(qnv_mega_environments(gge)), 8.5, 7.5)
  )
}

diagnostic_figures <- function(fit) {
  list("traces" = figure(plot(fit, type = "trace"), 7, 6))
}

# Draws one figure into a PNG file and returns the warnings it gave.
draw_png <- function(f, path) {
  notes <- character()
  grDevices::png(path, width = f$width, height = f$height, units = "in",
                 res = 100)
  on.exit(grDevices::dev.off())
  withCallingHandlers(print(f$plot), warning = function(w) {
    notes <<- c(notes, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  unique(notes)
}

# Writes each figure and prints its path. A warning while drawing (ggrepel
# leaves out labels that would overlap) is printed as a note under the
# figure it concerns.
write_figures <- function(figures, dir) {
  for (name in names(figures)) {
    path <- file.path(dir, paste0(name, ".png"))
    notes <- draw_png(figures[[name]], path)
    cat(" ", normalizePath(path), "\n")
    if (length(notes)) cat(paste0("    note: ", notes), sep = "\n")
  }
}

figures <- c(
  biplot_figures(fit, gge),
  selection_figures(fit, sel),
  stability_figures(st),
  gge_figures(gge),
  diagnostic_figures(fit)
)
step("Figures (PNG)")
write_figures(figures, out_dir)
