#include "driver.h"

#include <cstdint>
#include <string>

#include "updates.h"

// Checking for an interrupt costs about 0.3 microseconds, a sixth of an
// iteration of a 4 x 3 table with one term: every eighth iteration keeps that
// below 2% there and answers within a few milliseconds on large trials.
static const std::int64_t iterations_between_interrupt_checks = 8;

// An iteration past the end of the mask has no entry: warn and store nothing.
static void warn_mask_too_short(std::int64_t t, R_xlen_t mask_length) {
  const std::string message = "subscript out of bounds (index " + std::to_string(t) +
                              " >= vector size " + std::to_string(mask_length) + ")";
  // Through R's own warning(), so that options(warn = 2) unwinds cleanly
  // through the sampler instead of jumping over it.
  Rcpp::Function warning("warning");
  warning(message, Rcpp::Named("call.") = false);
}

void run_iterations(chain_state& state, cell_summaries& cells, draw_store& store,
                    const sampler_setup& setup, const observations& obs, int n_iter,
                    const Rcpp::IntegerVector& keep_mask) {
  arma::mat additive_fit;
  arma::mat interaction;
  const R_xlen_t mask_length = keep_mask.size();

  for (std::int64_t t = 0; t < n_iter; ++t) {
    // Draws nothing from the random stream: an interrupt unwinds through the
    // destructors and the caller's RNGScope, which writes the stream back.
    if (t % iterations_between_interrupt_checks == 0) Rcpp::checkUserInterrupt();
    if (!setup.balanced) impute_missing_replicates(cells, state, setup);

    if (setup.env_var) {
      update_main_effects_env(state, setup, cells.cell_means, additive_fit);
      for (int k = 0; k < setup.K; ++k)
        update_term_env(state, setup, cells.cell_means, additive_fit, k);
      update_residual_variances_env(state, setup, cells, additive_fit, interaction);
    } else {
      update_main_effects_common(state, setup, cells.cell_means);
      for (int k = 0; k < setup.K; ++k) update_term_common(state, setup, cells.cell_means, k);
      if (setup.K >= 2) update_score_pairs(state, setup, cells.cell_means);
      update_residual_variances_common(state, setup, cells, interaction);
    }

    if (t >= mask_length) {
      warn_mask_too_short(t, mask_length);
    } else if (keep_mask[t] != 0) {
      store_draw(store, state, setup, obs, interaction, t);
      ++store.n_stored;
    }
  }
}
