# The random variate generators and complement helpers have no R interface of
# their own (the package registers a single .Call routine), so their tests
# compile a small binding, native/generators_harness.cpp, against the package
# sources with Rcpp::sourceCpp. It is built once per test run and cached here.

native_cache <- new.env(parent = emptyenv())

# The package's src/ directory: in the source tree, or under R CMD check, where
# the sources are unpacked in 00_pkg_src next to the tests directory.
native_src_dir <- function() {
  candidates <- c(
    test_path("..", "..", "src"),
    test_path("..", "..", "00_pkg_src", "quenvale", "src")
  )
  for (dir in candidates) {
    if (file.exists(file.path(dir, "generators.h"))) return(normalizePath(dir))
  }
  NULL
}

# Environment holding the compiled h_* bindings; skips the calling test when
# the sources or the compiler tool chain are not available.
native <- function() {
  if (!is.null(native_cache$env)) return(native_cache$env)
  if (!is.null(native_cache$error)) stop(native_cache$error)
  skip_if_not_installed("Rcpp")
  skip_if_not_installed("RcppArmadillo")
  skip_if_not_installed("withr")
  src <- native_src_dir()
  if (is.null(src)) skip("package sources (src/) not found: native generator tests skipped")
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")

  env <- new.env()
  built <- tryCatch(
    withr::with_envvar(
      c(PKG_CPPFLAGS = paste0("-I", shQuote(src))),
      Rcpp::sourceCpp(test_path("native", "generators_harness.cpp"),
                      env = env, verbose = FALSE, showOutput = FALSE)
    ),
    error = function(e) e
  )
  if (inherits(built, "error")) {
    native_cache$error <- paste("compiling the generator harness failed:", conditionMessage(built))
    stop(native_cache$error)
  }
  native_cache$env <- env
  env
}

# Evaluates f() from the given seed; returns its value and the random-number
# state right after it, so that the draws a native call consumed can be matched
# against R's own generators run from the same seed.
value_and_state <- function(seed, f) {
  withr::with_seed(seed, {
    value <- f()
    list(value = value, state = get(".Random.seed", envir = globalenv()))
  })
}

# Batch-means standard error of the mean of a stationary series.
batch_se <- function(x, n_batches = 50) {
  n <- length(x) %/% n_batches
  means <- colMeans(matrix(x[seq_len(n * n_batches)], nrow = n))
  sd(means) / sqrt(n_batches)
}
