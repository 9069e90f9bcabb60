# The public agridat trials of the convergence benchmarks: for each, the
# response, genotype and environment columns, and a loader that returns the
# trial as a data frame of those columns.

trials <- list(
  gauch.soy = c("yield", "gen", "env"),
  dasilva.maize = c("yield", "gen", "env"),
  crossa.wheat = c("yield", "gen", "loc"),
  ortiz.tomato.yield = c("yield", "gen", "env"),
  yan.winterwheat = c("yield", "gen", "env"),
  cornelius.maize = c("yield", "gen", "env")
)

load_trial <- function(name) {
  if (!requireNamespace("agridat", quietly = TRUE)) {
    stop("This benchmark needs the agridat package.")
  }
  env <- new.env()
  utils::data(list = name, package = "agridat", envir = env)
  as.data.frame(env[[name]])[trials[[name]]]
}
