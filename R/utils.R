# Small helpers shared by the R functions.

# An error for a bad argument: the message alone, without the internal call.
stop_arg <- function(...) {
  stop(paste0(...), call. = FALSE)
}

plural <- function(n, suffix = "s") {
  if (length(n) == 1L && n == 1) "" else suffix
}

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(paste("a", typeof(x), "matrix"))
  if (is.list(x)) return("a list")
  if (is.character(x)) return("a character vector")
  if (is.logical(x)) return("a logical vector")
  paste0("an object of class \"", class(x)[1L], "\"")
}

# TRUE for a single finite number.
is_number <- function(x) {
  is.numeric(x) && length(x) == 1L && is.finite(x)
}

# TRUE for a single whole number, optionally at least `min`.
is_count <- function(x, min = 0) {
  is_number(x) && x == round(x) && x >= min && x <= .Machine$integer.max
}

check_count <- function(x, arg, min) {
  if (!is_count(x, min)) {
    stop_arg("`", arg, "` must be a single whole number of at least ", min,
             ", not ", format_value(x), ".")
  }
  as.integer(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg("`", arg, "` must be TRUE or FALSE, not ", format_value(x), ".")
  }
  x
}

format_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) != 1L) {
    return(paste0(describe_object(x), " of length ", length(x)))
  }
  if (is.atomic(x) && is.na(x)) return("NA")
  if (is.character(x)) return(paste0("\"", x, "\""))
  if (is.atomic(x)) return(format(x))
  describe_object(x)
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# Runs `expr` and puts R's random-number generator back as it was: the same
# kind and the same stream position (or no seed at all).
with_rng_state <- function(expr) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_seed <- if (had_seed) get(".Random.seed", envir = globalenv())
  old_kind <- RNGkind()
  on.exit({
    suppressWarnings(RNGkind(old_kind[1L], old_kind[2L], old_kind[3L]))
    if (had_seed) {
      assign(".Random.seed", old_seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  }, add = TRUE)
  expr
}

# The value of an enumerated argument, found as match.arg() finds it (the
# first choice when the argument was left at its default, a unique
# abbreviation accepted), with a message that names the argument and its
# choices. `choices` defaults to the vector in the calling function's
# formals.
match_choice <- function(x, choices = NULL, arg = deparse(substitute(x))) {
  if (is.null(choices)) {
    caller <- sys.parent()
    choices <- eval(formals(sys.function(caller))[[arg]],
                    envir = sys.frame(caller))
  }
  if (is.null(x) || identical(x, choices)) return(choices[1L])
  if (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)) {
    hit <- pmatch(x, choices)
    if (!is.na(hit)) return(choices[hit])
  }
  quoted <- paste0("\"", choices, "\"")
  listed <- if (length(choices) == 2L) {
    paste(quoted, collapse = " or ")
  } else {
    paste0("one of ", paste(utils::head(quoted, -1L), collapse = ", "),
           " or ", quoted[length(quoted)])
  }
  stop_arg("`", arg, "` must be ", listed, ", not ", format_value(x), ".")
}
