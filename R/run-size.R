# What a run asks of the machine, estimated from its sizes alone before any
# work starts, so that a limit reached by mistake (a million chains, two
# billion iterations) is refused at once rather than found after minutes of
# allocation or sampling. The verdict depends on the sizes and the options
# only, never on the speed or load of the machine.

# Processor seconds per unit of sampler work (one plot or one cell-term
# update of one iteration of one chain), a fixed figure measured by
# bench/run-size.R (11 ns on the development machine for trials of 100 x 30
# and 400 x 20), and the units of the fixed work of an iteration. The time
# in messages is that of an ordinary machine; no verdict depends on the
# machine at hand.
seconds_per_work_unit <- 1.2e-8
work_units_per_iteration <- 200

# The memory and processor time of a run of `chains` chains of `iter`
# iterations on a trial of I genotypes, J environments and `n_plots` plots
# with K terms. Memory: the kept draws of every chain, held twice (the
# sampler's scale and the user's), and the chunk schedule (a keep flag per
# iteration, with its working copies), and what every chain carries.
# Work: a pass over the plots and over
# the cells of every term and the main effects, per iteration and chain.
run_size <- function(chains, iter, warmup, thin, max_draws, I, J, K,
                     n_plots, gge, env_var) {
  chains <- as.double(chains)
  iter <- as.double(iter)
  kept <- min(floor((iter - warmup - 1) / thin) + 1, max_draws)
  scalars <- 1 + (if (env_var) J else 1) + (if (gge) 0 else I) + J + K
  per_draw <- scalars + (I + J) * K + 1
  draws <- 2 * 8 * chains * kept * per_draw
  # every chain also carries its own objects whatever it keeps: its start,
  # its last state and its random stream (a few copies of one draw), and
  # the lists and future that run it (about 4 KB)
  per_chain <- chains * (4 * 8 * per_draw + 4096)
  schedule <- 16 * iter
  work <- chains * iter *
    (work_units_per_iteration + n_plots + I * J * (K + 1))
  list(bytes = draws + per_chain + schedule,
       seconds = work * seconds_per_work_unit)
}

# Stops when the estimated memory of a run is beyond the limit (4 GB unless
# the option `quenvale.max_memory_gb` says otherwise), and warns when its
# estimated sampling time is beyond an hour. `what` names the fit in the
# messages.
check_run_size <- function(size, what = "This fit") {
  limit <- getOption("quenvale.max_memory_gb", 4)
  if (!is_number(limit) || limit <= 0) {
    stop_arg("The option `quenvale.max_memory_gb` must be a positive ",
             "number of gigabytes, not ", format_value(limit), ".")
  }
  gb <- size$bytes / 1e9
  if (gb > limit) {
    stop_arg(what, " would need about ", format_amount(gb), " GB of memory ",
             "(its kept draws, its chains' states and its schedule of ",
             "iterations), more than the ",
             "limit of ", format_amount(limit), " GB. Ask for fewer `chains` ",
             "or `iter`, keep fewer draws (`thin`, `max_draws`), or raise ",
             "the limit with options(quenvale.max_memory_gb = ...).")
  }
  if (size$seconds > 3600) {
    warning(what, " would sample for about ", format_duration(size$seconds),
            " of processor time on an ordinary machine; `chains` and ",
            "`iter` set its length.", call. = FALSE)
  }
  invisible(size)
}

format_amount <- function(x) format(signif(x, 2), big.mark = ",",
                                    scientific = FALSE)

format_duration <- function(seconds) {
  units <- c(year = 365.25 * 86400, day = 86400, hour = 3600)
  unit <- names(units)[which(seconds >= units)[1L]]
  n <- signif(seconds / units[[unit]], 2)
  paste0(format_amount(n), " ", unit, plural(n))
}
