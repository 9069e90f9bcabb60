# Time of the diagnostics of a default fit and of an until_converged run on
# gauch.soy (7 genotypes x 55 environments). Run with
#   Rscript bench/diagnostics.R [profile]
library(quenvale)
data(gauch.soy, package = "agridat")
soy <- subset(gauch.soy, !(gen == "Chip" & env %in% c("A80", "C77")) &
                !(gen == "Wilk" & env == "A85"))
fit <- qnv_fit(soy, "yield", "gen", "env", K = 2, seed = 2024)
diagnose_fit <- getFromNamespace("diagnose_fit", "quenvale")
align_rotations <- getFromNamespace("align_rotations", "quenvale")
group_draws <- getFromNamespace("group_draws", "quenvale")
cat("align_rotations:", system.time(align_rotations(fit))[1:3], "\n")
for (g in c("main", "variance", "lambda", "interaction", "scores")) {
  cat("group_draws", g, ":", system.time(group_draws(fit, g))[1:3], "\n")
}
if (identical(commandArgs(TRUE), "profile")) {
  Rprof(tf <- tempfile(), interval = 0.01)
  d <- diagnose_fit(fit)
  Rprof(NULL)
  print(head(summaryRprof(tf)$by.total, 30))
}
cat("diagnose_fit:", system.time(d <- diagnose_fit(fit))[1:3], "\n")
t <- system.time(
  uc <- qnv_fit(soy, "yield", "gen", "env", K = 2, seed = 2024,
                until_converged = TRUE, max_time = 120))
cat("until_converged:", t[1:3], "\n")
print(uc$until_converged$steps)
