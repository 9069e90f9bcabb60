# Progress of the chains: every sampler call of a chain signals a progressr
# progression whose message says which chain it is and how far it has got;
# the text handler below draws one bar per chain from those messages, with
# the time left, on one line of the console.

progress_message <- function(chain, done, total, warmup) {
  sprintf("chain %d: %d/%d%s", chain, done, total,
          if (warmup) " warm-up" else "")
}

parse_progress_message <- function(message) {
  m <- regmatches(message,
                  regexec("^chain ([0-9]+): ([0-9]+)/([0-9]+)( warm-up)?$",
                          message))[[1L]]
  if (!length(m)) return(NULL)
  list(chain = as.integer(m[2L]), done = as.integer(m[3L]),
       total = as.integer(m[4L]), warmup = nzchar(m[5L]))
}

# Whether to show the chains' progress: NULL shows it in interactive
# sessions only.
check_progress <- function(progress) {
  if (is.null(progress)) return(interactive())
  check_flag(progress, "progress")
}

# A line such as
#   chain 1 [=====>    ] 52%  chain 2 [====>     ] 47% warm-up  ~12 s left
format_progress_line <- function(chains, elapsed, width = 10L) {
  bars <- vapply(chains, function(ch) {
    share <- if (ch$total > 0) ch$done / ch$total else 0
    filled <- floor(share * width)
    bar <- paste0(strrep("=", filled), if (filled < width) ">" else "",
                  strrep(" ", max(0L, width - filled - 1L)))
    sprintf("chain %d [%s] %3d%%%s", ch$chain, bar, floor(100 * share),
            if (ch$warmup && ch$done < ch$total) " warm-up" else "")
  }, character(1))
  done <- sum(vapply(chains, `[[`, 0, "done"))
  totals <- vapply(chains, `[[`, 0, "total")
  # chains that have not reported yet (they run one after another without a
  # parallel plan) will run as long as the others
  totals[totals == 0] <- max(totals)
  total <- sum(totals)
  left <- if (done > 0 && total > done) {
    secs <- elapsed * (total - done) / done
    if (secs >= 90) sprintf("  ~%.0f min left", secs / 60)
    else sprintf("  ~%.0f s left", secs)
  } else ""
  paste0(paste(bars, collapse = "  "), left)
}

# The progressr handler that draws the line above on the console.
progress_handler <- function(n_chains, file = stderr()) {
  chains <- NULL
  started <- NULL
  last_width <- 0L
  reset <- function() {
    chains <<- lapply(seq_len(n_chains), function(c) {
      list(chain = c, done = 0, total = 0, warmup = TRUE)
    })
    started <<- proc.time()[["elapsed"]]
  }
  draw <- function() {
    line <- format_progress_line(chains, proc.time()[["elapsed"]] - started)
    pad <- strrep(" ", max(0L, last_width - nchar(line)))
    cat("\r", line, pad, sep = "", file = file)
    last_width <<- nchar(line)
  }
  reporter <- list(
    initiate = function(config, state, progression, ...) reset(),
    update = function(config, state, progression, ...) {
      if (is.null(chains)) reset()
      p <- parse_progress_message(paste(progression$message, collapse = ""))
      if (is.null(p) || p$chain > n_chains) return(invisible())
      chains[[p$chain]] <<- p
      draw()
    },
    finish = function(config, state, progression, ...) {
      if (!is.null(chains)) cat("\n", file = file)
      chains <<- NULL
    }
  )
  progressr::make_progression_handler("quenvale", reporter, enable = TRUE,
                                      target = "terminal")
}

# Runs the chains with their progress shown by the handler above.
with_chain_progress <- function(expr, n_chains) {
  progressr::with_progress(expr, handlers = progress_handler(n_chains),
                           enable = TRUE)
}
