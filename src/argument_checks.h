#pragma once

#include <RcppArmadillo.h>

#include "sampler.h"

// Checks of the arguments that run before the first draw and before the draw
// store is allocated, so that a refused call leaves R's random stream where it
// was. Each refusal names the argument or list key at fault.

// The shapes of the three cell matrices, the replicate count r and the number
// of terms K against the table.
void check_table_and_terms(const sampler_setup& setup);

// Prior variances and scales finite and positive, prior means finite and of
// the lengths K, I and J ask for. The score prior matrices are checked only in
// the common-variance branch, the only one that reads them.
void check_priors(const model_priors& prior, const sampler_setup& setup);

// Starting values of the lengths and shapes the model gives them, finite, and
// starting variances positive (only those the chosen branch uses).
void check_starting_values(const chain_state& state, const sampler_setup& setup, bool has_mean);

// The observations and their cell indices, read only for the pointwise
// log-likelihood summaries.
void check_observations(const arma::vec& y_obs, const arma::uvec& obs_cell, bool obs_loglik,
                        const sampler_setup& setup);
