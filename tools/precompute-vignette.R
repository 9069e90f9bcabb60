# Knits the vignette's source, vignettes/quenvale.Rmd.orig, into
# vignettes/quenvale.Rmd with its printed results and figures
# (vignettes/quenvale-figures/) in place, so that R CMD build renders the
# walk-through in seconds instead of refitting the soybean trial for
# minutes. Run it from the repository root, with this version of quenvale
# installed, after any change that alters the vignette's results:
#
#   Rscript tools/precompute-vignette.R
#
# It also writes vignettes/quenvale-check.rds: the data, settings and
# per-chain posterior means of the vignette's main fit, which
# tests/testthat/test-vignette.R compares with a refit from the same seed,
# so that results that no longer match the code fail the tests.
library(quenvale)
stopifnot(file.exists("vignettes/quenvale.Rmd.orig"))
started <- proc.time()
old <- setwd("vignettes")
unlink("quenvale-figures", recursive = TRUE)
env <- new.env(parent = globalenv())
knitr::knit("quenvale.Rmd.orig", "quenvale.Rmd", envir = env, quiet = TRUE)
setwd(old)

fit <- env$fit
saveRDS(list(
  data = env$soy,
  settings = list(K = fit$K, chains = fit$chains, iter = fit$iter,
                  warmup = fit$warmup, thin = fit$thin, seed = fit$seed,
                  variance = fit$variance),
  means = lapply(fit$draws, function(d) colMeans(d$scalar)),
  quenvale = as.character(utils::packageVersion("quenvale"))
), "vignettes/quenvale-check.rds", version = 2)
used <- proc.time() - started
message(sprintf("Knitted the vignette in %.0f s (%.0f s of CPU).",
                used[["elapsed"]], used[["user.self"]] + used[["sys.self"]]))
