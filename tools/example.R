# The main job: fit a real trial and print the summary and the WAIC.
# gauch.soy (agridat): 7 soybean genotypes in 55 New York environments,
# 2 to 4 replicates per cell. Run with: Rscript tools/example.R
library(quenvale)

data(gauch.soy, package = "agridat")

fit <- qnv_fit(gauch.soy, response = "yield", genotype = "gen",
               environment = "env", K = 2, chains = 4, iter = 2000,
               seed = 2024)
print(fit)
print(summary(fit))
print(waic(fit))
