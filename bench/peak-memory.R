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
