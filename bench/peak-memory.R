# The peak resident memory of this process so far (VmHWM of Linux's
# /proc/self/status) in MB, NA where there is no such file; and a counter
# of the CPU seconds spent in the package's diagnoses (every full diagnosis
# and screen of a run until converged), by wrapping them in its namespace.
peak_rss_mb <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_real_)
  line <- grep("^VmHWM:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

time_diagnoses <- function() {
  counter <- new.env()
  counter$seconds <- 0
  ns <- asNamespace("quenvale")
  for (f in c("diagnose_fit", "screen_fit")) {
    timed <- local({
      inner <- get(f, ns)
      function(...) {
        t0 <- cpu_seconds()
        on.exit(counter$seconds <- counter$seconds + cpu_seconds() - t0)
        inner(...)
      }
    })
    unlockBinding(f, ns)
    assign(f, timed, envir = ns)
    lockBinding(f, ns)
  }
  counter
}

# The default qnv_fit() of a sparse series, K = 2, seed 1: the fit, its CPU,
# and the CPU of its diagnoses (time_diagnoses() must wrap them first);
# warnings are printed as they come, messages left out.
timed_default_fit <- function(d, response, genotype, environment, diag_cpu) {
  start <- cpu_seconds()
  fit <- withCallingHandlers(
    qnv_fit(d, response, genotype, environment, K = 2, seed = 1,
            progress = FALSE),
    warning = function(w) {
      cat("warning:", conditionMessage(w), "\n")
      invokeRestart("muffleWarning")
    },
    message = function(m) invokeRestart("muffleMessage"))
  list(fit = fit, cpu = cpu_seconds() - start, diag_cpu = diag_cpu$seconds)
}
