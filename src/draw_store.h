#pragma once

#include <RcppArmadillo.h>

#include <cstdint>

#include "sampler.h"

// The individual observations, used only for the pointwise log-likelihood
// summaries of kept draws.
struct observations {
  const arma::vec& y;
  const arma::uvec& cell;  // column-major cell index i + I * j
  bool loglik;
};

// Draws of the kept iterations, one row each, and the running pointwise
// log-likelihood summaries.
struct draw_store {
  arma::uword n_var_cols = 1;
  arma::uword n_tau_cols = 0;
  arma::uword n_stored = 0;
  arma::mat scalar;
  arma::cube alpha;
  arma::cube gamma;
  arma::vec deviance;
  arma::vec lse;
  arma::vec lmean;
  arma::vec lm2;
};

// Number of kept draws: the sum of the mask as a 32-bit integer (NA when the
// mask holds NA).
int keep_count(const Rcpp::IntegerVector& keep_mask);

draw_store allocate_draw_store(const sampler_setup& setup, int n_keep, arma::uword n_obs);

// Writes the current state of iteration t into the next free row and records
// its fit; a draw that is not finite stops the run.
// The interaction alpha diag(lambda) gamma' of the current state comes from
// the residual-variance step of the same iteration.
void store_draw(draw_store& store, const chain_state& state, const sampler_setup& setup,
                const observations& obs, const arma::mat& interaction, std::int64_t t);

Rcpp::List draw_store_result(const draw_store& store);
