#pragma once

#include <RcppArmadillo.h>

#include "draw_store.h"
#include "sampler.h"

// Runs n_iter Gibbs iterations from the given state, storing the iterations
// that keep_mask selects.
void run_iterations(chain_state& state, cell_summaries& cells, draw_store& store,
                    const sampler_setup& setup, const observations& obs, int n_iter,
                    const Rcpp::IntegerVector& keep_mask);
