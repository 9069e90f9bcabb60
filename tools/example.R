# The main job: fit a real trial, print the summary and the WAIC, and write
# the main figures of the vignette as PNG files.
# gauch.soy (agridat): 7 soybean genotypes in 55 New York environments,
# 2 to 4 replicates per cell.
# Run with: Rscript tools/example.R [folder]
# The figures go to the folder given, by default example-figures/ in the
# current directory; the script prints their paths.
library(quenvale)

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "example-figures"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

data(gauch.soy, package = "agridat")
# Two cells of Chip and one of Wilk are removed to show predictions for
# cells that were never grown.
soy <- subset(gauch.soy,
              !(gen == "Chip" & env %in% c("A80", "C77")) &
                !(gen == "Wilk" & env == "A85"))

# K = 2: a third term's singular value overlaps the second, so its scores
# are not identified (see the vignette). 6000 iterations: the length at
# which every quantity of this fit has converged.
fit <- qnv_fit(soy, response = "yield", genotype = "gen",
               environment = "env", K = 2, chains = 4, iter = 6000,
               warmup = 1000, seed = 2024)
print(fit)
print(summary(fit))
print(waic(fit))

# The GGE fit behind the which-won-where view mixes slowly (its genotype
# scores need some 200,000 draws per chain): it runs on until converged,
# thinned so that the stored draws stay few, with room for as long as that
# takes.
gge <- qnv_fit(soy, response = "yield", genotype = "gen",
               environment = "env", K = 2, model = "gge", chains = 4,
               iter = 20000, warmup = 2000, thin = 10, seed = 2024,
               max_time = 3600, max_iter = 1e6)
print(gge)
sel <- qnv_selection(fit, intensity = 0.3)
print(sel)
st <- qnv_stability(fit)
print(st)
print(predict(fit, data.frame(gen = c("Chip", "Chip", "Wilk"),
                              env = c("A80", "C77", "A85"))))

figures <- list(
  "ammi2-biplot" = list(qnv_biplot(fit, level = 0.9), 8, 7),
  "ammi1-biplot" = list(qnv_biplot(fit, type = "ammi1",
                                   regions = "genotype"), 8, 7),
  "which-won-where" = list(qnv_biplot(gge, type = "which-won-where",
                                      regions = "genotype"), 8, 7),
  "win-probabilities" = list(plot(sel, type = "best"), 10, 4),
  "selection-ranking" = list(plot(sel), 7, 4),
  "selection-probabilities" = list(plot(sel, type = "probability"), 7, 4),
  "pairwise" = list(plot(qnv_pairwise(fit)), 7, 5.5),
  "stability" = list(plot(st, index = "waas"), 7, 5.5),
  "traces" = list(plot(fit, type = "trace"), 7, 6)
)
for (name in names(figures)) {
  f <- figures[[name]]
  path <- file.path(out_dir, paste0(name, ".png"))
  grDevices::png(path, width = f[[2]], height = f[[3]], units = "in",
                 res = 100)
  print(f[[1]])
  grDevices::dev.off()
  cat("wrote", normalizePath(path), "\n")
}

# The GGE views and the mega-environments, from the GGE fit above.
gge_figures <- list(
  "mean-stability" = qnv_biplot(gge, type = "mean-stability"),
  "discriminativeness" = qnv_biplot(gge, type = "discriminativeness"),
  "ranking" = qnv_biplot(gge, type = "ranking"),
  "comparison" = qnv_biplot(gge, type = "comparison",
                            genotypes = c("Hodg", "Cors")),
  "mega-environments" = plot(qnv_mega_environments(gge))
)
for (name in names(gge_figures)) {
  path <- file.path(out_dir, paste0(name, ".png"))
  ggplot2::ggsave(path, gge_figures[[name]], width = 8.5, height = 7.5,
                  dpi = 100, bg = "white")
  cat("wrote", normalizePath(path), "\n")
}
